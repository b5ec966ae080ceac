/*
 * Builds three anchored RE2 patterns, each a function-local static compiled on its first call and
 * aborting through Compiled if it fails, and whole-text validators on top of them.
 */
#include "services/tidewire/patterns.hpp"

#include <re2/re2.h>

#include <cstdlib>

#include "libs/text/text.hpp"

namespace tidewire {
namespace {

// A pattern that does not compile is a programming error and stops the program.
const RE2& Compiled(const RE2& re) {
  if (!re.ok()) std::abort();
  return re;
}

bool Full(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

constexpr std::size_t kMaxDottedName = 128;

}  // namespace

const RE2& identifierRE() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$");
  return Compiled(re);
}

const RE2& aggregateIDRE() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_/-]{0,255}$");
  return Compiled(re);
}

const RE2& capabilityIDRE() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$");
  return Compiled(re);
}

bool MatchIdentifier(std::string_view s) { return Full(identifierRE(), s); }
bool MatchAggregateID(std::string_view s) { return Full(aggregateIDRE(), s); }
bool MatchCapabilityID(std::string_view s) { return Full(capabilityIDRE(), s); }

bool validIdentifier(std::string_view s) { return MatchIdentifier(s); }

bool validCapabilityID(std::string_view s) {
  // The text goes through qor::text::TrimSpace before the match; the other matchers see it
  // untrimmed.
  return MatchCapabilityID(qor::text::TrimSpace(s));
}

bool validDottedName(std::string_view s) {
  if (s.empty() || s.size() > kMaxDottedName || s.front() == '.' || s.back() == '.') {
    return false;
  }
  // Checks one dot-separated piece per pass: "a.b" checks "a", then "b" with no dot left; "a..b"
  // fails on the empty middle piece, since an identifier needs at least one character.
  while (true) {
    std::size_t dot = s.find('.');
    if (!validIdentifier(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace tidewire
