/*
 * Keeps the media-provider resource-id pattern in a set that Patterns() compiles on first use.
 * CompilePatterns reports that compilation's status, and MatchResourceID full-matches text against
 * the kResourceID entry.
 */
#include "services/keelhouse/internal/mediaprovider/patterns.hpp"

#include "libs/pattern/pattern.hpp"

namespace keelhouse::mediaprovider {
namespace {

// Each enumerator is the position of its spec in kSpecs, so the two must stay in the same order.
enum Index { kResourceID };

constexpr qor::pattern::Spec kSpecs[] = {
    {"resourceID", R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)"},
};

const qor::pattern::Set& Patterns() {
  static const qor::pattern::Set set("mediaprovider", kSpecs);
  return set;
}

}  // namespace

qor::Status CompilePatterns() { return Patterns().status(); }

bool MatchResourceID(std::string_view s) { return Patterns().FullMatch(kResourceID, s); }

}  // namespace keelhouse::mediaprovider
