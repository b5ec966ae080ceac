#pragma once
// Whole-value matching for the packages' compiled RE2 patterns; RE2's header stays in the
// .cpp files that compile them.

#include <initializer_list>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace portlatch::domain {

// Stops the program when a pattern did not compile: a programming error.
void RequireCompiled(std::initializer_list<const re2::RE2*> patterns);
// Whether the whole of s matches re (a trailing line break does not).
bool FullMatch(const re2::RE2& re, std::string_view s);

}  // namespace portlatch::domain
