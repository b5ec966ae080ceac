#pragma once
// The command-line flags of the supervisor and of the workspace administration command: a
// flag is written with one or two leading dashes, its value after "=" or as the next
// argument; a boolean may stand bare. Parsing stops at the first argument that is not a
// flag (or after a bare "--"), which is left over with all after it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"

namespace keelhouse::nativehost {

class FlagSet {
 public:
  // output receives the parser's message and the usage text on a bad flag or a help request.
  FlagSet(std::string name, std::function<void(std::string_view)> output);

  // Each target is set to its default now; it must outlive Parse.
  void String(std::string_view name, std::string* target, std::string def, std::string usage);
  void Bool(std::string_view name, bool* target, bool def, std::string usage);
  void Int(std::string_view name, std::int64_t* target, std::int64_t def, std::string usage);

  // The arguments left over after the flags. Errors (also written to the output, followed by
  // the usage): "flag provided but not defined: -x", "flag needs an argument: -x", "invalid
  // value \"v\" for flag -x: ...", "bad flag syntax: ---x", and "flag: help requested" for
  // -h, -help (and their two-dash forms) when no such flag is defined.
  qor::Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // "Usage of <name>:" and each flag in name order with its type, usage text and default.
  std::string Usage() const;

 private:
  enum class Type { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Type type;
    void* target;
    std::string def;  // as text; empty for a zero value, which the usage leaves out
    std::string usage;
  };
  const Flag* Find(std::string_view name) const;
  qor::Status Set(const Flag& flag, std::string_view value) const;
  qor::Error Failure(std::string message) const;

  std::string name_;
  std::function<void(std::string_view)> output_;
  std::vector<Flag> flags_;
};

}  // namespace keelhouse::nativehost
