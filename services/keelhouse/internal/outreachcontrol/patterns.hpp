#pragma once
// The validation patterns of outreach control (inbound deliveries, cached messages and
// attachments, mailbox cursors, recipients), compiled once when the process starts. Every
// match is of the whole text (a trailing line feed does not match); "\s" is space, tab, line
// feed, form feed or carriage return. Thread-safe.

#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::outreachcontrol {

// Compiles the patterns; the first one that does not compile is the error, naming it.
// Start-up calls this before anything else so that a bad pattern stops the process. Later
// calls return the same outcome.
qor::Status CompilePatterns();

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$: a provider resource id.
bool MatchResourceID(std::string_view s);
// ^oin_[0-9a-f]{32}$: an inbound delivery fingerprint.
bool MatchFingerprint(std::string_view s);
// ^omref_[0-9a-f]{32}$: a cached message reference.
bool MatchMessageRef(std::string_view s);
// ^oatt_[0-9a-f]{32}$: an attachment reference.
bool MatchAttachmentRef(std::string_view s);
// ^[0-9]{1,32}$: a mailbox history id.
bool MatchHistoryID(std::string_view s);
// ^[^@\s]+@[^@\s]+\.[^@\s]+$: an e-mail address, loosely.
bool MatchEmail(std::string_view s);
// ^\+[1-9][0-9]{6,14}$: an E.164 telephone number.
bool MatchE164(std::string_view s);
// ^[a-z0-9][a-z0-9_-]{0,127}$: a code safe to store and show (error and reason codes).
bool MatchSafeCode(std::string_view s);
// ^(?:[01][0-9]|2[0-3]):[0-5][0-9]$: a 24-hour clock time, 00:00 to 23:59.
bool MatchClock(std::string_view s);

}  // namespace keelhouse::outreachcontrol
