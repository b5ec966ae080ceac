/*
 * Keeps the growth validation regexes in one table, builds them into one named pattern set on
 * first use, and gives one whole-text match function per pattern. Each function picks its regex by
 * its position in the table. CompilePatterns reports the set's compile outcome, so start-up can
 * check every regex before any request needs one.
 */
#include "services/keelhouse/internal/growth/patterns.hpp"

#include "libs/pattern/pattern.hpp"

namespace keelhouse::growth {
namespace {

// Positions into kSpecs. Each enumerator must stay in the same order as the table rows, because
// FullMatch picks a pattern by this index; if the two orders differ, a matcher tests the wrong
// regex.
enum Index {
  kMediaIdempotency,
  kMediaUserID,
  kCurrency,
  kLocalTime,
  kE164,
  kEmail,
  kDomain,
  kModel,
};

constexpr qor::pattern::Spec kSpecs[] = {
    {"mediaIdempotencyPattern", R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)"},
    {"mediaUserIDPattern", R"(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)"},
    {"currencyPattern", R"(^[A-Z]{3}$)"},
    {"localTimePattern", R"(^(?:[01][0-9]|2[0-3]):[0-5][0-9]$)"},
    {"e164Pattern", R"(^\+[1-9][0-9]{6,14}$)"},
    {"emailPattern", R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"},
    {"domainPattern", R"(^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?$)"},
    {"modelPattern", R"(^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$)"},
};

// This is a function-local static, so the set is built once, on the first call from any matcher or
// from CompilePatterns. C++ makes that first initialization thread-safe. Every later call reuses
// the same set and the same compile status.
const qor::pattern::Set& Patterns() {
  static const qor::pattern::Set set("growth", kSpecs);
  return set;
}

}  // namespace

qor::Status CompilePatterns() { return Patterns().status(); }

bool MatchMediaIdempotencyKey(std::string_view s) {
  return Patterns().FullMatch(kMediaIdempotency, s);
}
bool MatchMediaUserID(std::string_view s) { return Patterns().FullMatch(kMediaUserID, s); }
bool MatchCurrency(std::string_view s) { return Patterns().FullMatch(kCurrency, s); }
bool MatchLocalTime(std::string_view s) { return Patterns().FullMatch(kLocalTime, s); }
bool MatchE164(std::string_view s) { return Patterns().FullMatch(kE164, s); }
bool MatchEmail(std::string_view s) { return Patterns().FullMatch(kEmail, s); }
bool MatchDomain(std::string_view s) { return Patterns().FullMatch(kDomain, s); }
bool MatchModel(std::string_view s) { return Patterns().FullMatch(kModel, s); }

}  // namespace keelhouse::growth
