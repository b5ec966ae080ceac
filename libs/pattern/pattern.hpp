#pragma once
// Named sets of regular expressions (RE2 syntax) matched against whole texts. A package
// builds its set once, checks it when the process starts, and matches through it afterwards;
// RE2 stays out of every header.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "libs/base/result.hpp"

namespace qor::pattern {

struct Spec {
  std::string_view name;        // as error texts show it
  std::string_view expression;  // RE2 syntax
};

// Immutable after construction; any number of threads may match at once.
class Set {
 public:
  // Compiles every spec, in order; a failure is kept for status(), never thrown.
  Set(std::string_view owner, std::span<const Spec> specs);
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Ok when every pattern compiled; otherwise the first failure (internal), as
  // "<owner> pattern <name> does not compile: <reason>".
  const Status& status() const;

  // Whether the whole text matches pattern `index` (the position of its spec). False when
  // that pattern did not compile. An index past the specs is a programming error.
  bool FullMatch(std::size_t index, std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::pattern
