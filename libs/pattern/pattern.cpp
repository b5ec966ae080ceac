/*
 * Compiles each spec into an RE2 with logging turned off. Every compiled object, good or broken,
 * is stored at its spec's position, so FullMatch can address patterns by index. status keeps only
 * the first compile failure.
 */
#include "libs/pattern/pattern.hpp"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "libs/base/strcat.hpp"

namespace qor::pattern {

struct Set::Impl {
  std::vector<std::unique_ptr<RE2>> patterns;
  Status status;
};

Set::Set(std::string_view owner, std::span<const Spec> specs) : impl_(std::make_unique<Impl>()) {
  RE2::Options options;
  // A bad pattern is reported through status(), not printed by RE2 itself.
  options.set_log_errors(false);
  impl_->patterns.reserve(specs.size());
  for (const Spec& spec : specs) {
    auto re = std::make_unique<RE2>(
        re2::StringPiece(spec.expression.data(), spec.expression.size()), options);
    // status stays true while no failure has been seen, so only the first is recorded: with specs
    // ok, bad1, bad2 the message names bad1.
    if (!re->ok() && impl_->status) {
      impl_->status = Fail(ErrorKind::kInternal, StrCat(owner, " pattern ", spec.name,
                                                        " does not compile: ", re->error()));
    }
    // Broken patterns are kept too, so that index i still means spec i.
    impl_->patterns.push_back(std::move(re));
  }
}

Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

const Status& Set::status() const { return impl_->status; }

bool Set::FullMatch(std::size_t index, std::string_view text) const {
  // at() throws std::out_of_range for an index past the specs.
  const RE2& re = *impl_->patterns.at(index);
  // A pattern that failed to compile always returns false here.
  return re.ok() && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace qor::pattern
