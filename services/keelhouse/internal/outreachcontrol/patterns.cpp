/*
 * Keeps the nine outreach-control patterns in one table, builds them into a single shared set on
 * first use, and exposes one whole-text matcher per pattern plus a status check. Index picks a
 * spec by its position, so it and kSpecs must stay in step. Every public function goes through
 * Patterns(), so whichever is called first builds the set. CompilePatterns reports that same
 * build's status.
 */
#include "services/keelhouse/internal/outreachcontrol/patterns.hpp"

#include "libs/pattern/pattern.hpp"

namespace keelhouse::outreachcontrol {
namespace {

// Each enumerator is the position of its spec in kSpecs. Adding or reordering one without the
// other makes a matcher test the wrong pattern.
enum Index {
  kResourceID,
  kFingerprint,
  kMessageRef,
  kAttachmentRef,
  kHistoryID,
  kEmail,
  kE164,
  kSafeCode,
  kClock,
};

constexpr qor::pattern::Spec kSpecs[] = {
    {"resourceIDPattern", R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)"},
    {"fingerprintPattern", R"(^oin_[0-9a-f]{32}$)"},
    {"messageRefPattern", R"(^omref_[0-9a-f]{32}$)"},
    {"attachmentRefPattern", R"(^oatt_[0-9a-f]{32}$)"},
    {"historyIDPattern", R"(^[0-9]{1,32}$)"},
    {"emailPattern", R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"},
    {"e164Pattern", R"(^\+[1-9][0-9]{6,14}$)"},
    {"safeCodePattern", R"(^[a-z0-9][a-z0-9_-]{0,127}$)"},
    {"clockPattern", R"(^(?:[01][0-9]|2[0-3]):[0-5][0-9]$)"},
};

const qor::pattern::Set& Patterns() {
  // A function-local static is built once, on the first call from any thread. Every later call
  // shares that set and its compile status.
  static const qor::pattern::Set set("outreachcontrol", kSpecs);
  return set;
}

}  // namespace

// Returns the status recorded when the set was built, so a pattern that failed gives the same
// error on every call.
qor::Status CompilePatterns() { return Patterns().status(); }

// Each matcher passes its Index to FullMatch, tying it to the kSpecs entry at that position.
bool MatchResourceID(std::string_view s) { return Patterns().FullMatch(kResourceID, s); }
bool MatchFingerprint(std::string_view s) { return Patterns().FullMatch(kFingerprint, s); }
bool MatchMessageRef(std::string_view s) { return Patterns().FullMatch(kMessageRef, s); }
bool MatchAttachmentRef(std::string_view s) { return Patterns().FullMatch(kAttachmentRef, s); }
bool MatchHistoryID(std::string_view s) { return Patterns().FullMatch(kHistoryID, s); }
bool MatchEmail(std::string_view s) { return Patterns().FullMatch(kEmail, s); }
bool MatchE164(std::string_view s) { return Patterns().FullMatch(kE164, s); }
bool MatchSafeCode(std::string_view s) { return Patterns().FullMatch(kSafeCode, s); }
bool MatchClock(std::string_view s) { return Patterns().FullMatch(kClock, s); }

}  // namespace keelhouse::outreachcontrol
