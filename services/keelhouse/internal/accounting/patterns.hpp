#pragma once
// The validation patterns of accounting records, compiled once when the process starts.
// Every match is of the whole text (a trailing line feed does not match). Thread-safe.

#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::accounting {

// Compiles the patterns; the first one that does not compile is the error, naming it.
// Start-up calls this before anything else so that a bad pattern stops the process. Later
// calls return the same outcome.
qor::Status CompilePatterns();

// ^[A-Z]{3}$: a currency code.
bool MatchCurrency(std::string_view s);
// ^[a-z][a-z0-9_.-]{0,127}$: an identifier (category, provider, metric, unit).
bool MatchIdentifier(std::string_view s);
// ^acf_[0-9a-f]{64}$: the source key of a daily fact.
bool MatchFactKey(std::string_view s);
// ^-?[0-9]{1,22}(?:\.[0-9]{1,8})?$: a signed decimal.
bool MatchDecimal(std::string_view s);
// ^[0-9]{1,22}(?:\.[0-9]{1,8})?$: an unsigned decimal amount.
bool MatchAmount(std::string_view s);

}  // namespace keelhouse::accounting
