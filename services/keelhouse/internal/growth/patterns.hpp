#pragma once
// The validation patterns of growth records (outreach rules, media jobs, agent settings),
// compiled once when the process starts. Every match is of the whole text (a trailing line
// feed does not match); "\s" is space, tab, line feed, form feed or carriage return.
// Thread-safe.

#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::growth {

// Compiles the patterns; the first one that does not compile is the error, naming it.
// Start-up calls this before anything else so that a bad pattern stops the process. Later
// calls return the same outcome.
qor::Status CompilePatterns();

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$: a media job's idempotency key.
bool MatchMediaIdempotencyKey(std::string_view s);
// A UUID in lower-case hex, any version: the user a media job is for.
bool MatchMediaUserID(std::string_view s);
// ^[A-Z]{3}$: a currency code.
bool MatchCurrency(std::string_view s);
// ^(?:[01][0-9]|2[0-3]):[0-5][0-9]$: a 24-hour local time, 00:00 to 23:59.
bool MatchLocalTime(std::string_view s);
// ^\+[1-9][0-9]{6,14}$: an E.164 telephone number.
bool MatchE164(std::string_view s);
// ^[^@\s]+@[^@\s]+\.[^@\s]+$: an e-mail address, loosely.
bool MatchEmail(std::string_view s);
// ^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?$: a lower-case domain name.
bool MatchDomain(std::string_view s);
// ^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$: a model name.
bool MatchModel(std::string_view s);

}  // namespace keelhouse::growth
