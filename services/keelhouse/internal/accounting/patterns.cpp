/*
 * Validators for accounting text fields. Each function is a full match against one regular
 * expression, and all of them are compiled once into a shared set on first use. CompilePatterns
 * returns that set's compilation status.
 */
#include "services/keelhouse/internal/accounting/patterns.hpp"

#include "libs/pattern/pattern.hpp"

namespace keelhouse::accounting {
namespace {

// The enum order must match kSpecs, because each value indexes the set.
enum Index { kCurrency, kIdentifier, kFactKey, kDecimal, kAmount };

// Decimals allow an optional minus, 1 to 22 integer digits and up to 8 fraction digits; for
// example, "-12.5" matches and "1." does not. Amounts are the same without the sign.
constexpr qor::pattern::Spec kSpecs[] = {
    {"currencyPattern", R"(^[A-Z]{3}$)"},
    {"identifierPattern", R"(^[a-z][a-z0-9_.-]{0,127}$)"},
    {"factKeyPattern", R"(^acf_[0-9a-f]{64}$)"},
    {"decimalPattern", R"(^-?[0-9]{1,22}(?:\.[0-9]{1,8})?$)"},
    {"amountPattern", R"(^[0-9]{1,22}(?:\.[0-9]{1,8})?$)"},
};

const qor::pattern::Set& Patterns() {
  // A function-local static, built on the first call and reused afterwards.
  static const qor::pattern::Set set("accounting", kSpecs);
  return set;
}

}  // namespace

qor::Status CompilePatterns() { return Patterns().status(); }

bool MatchCurrency(std::string_view s) { return Patterns().FullMatch(kCurrency, s); }
bool MatchIdentifier(std::string_view s) { return Patterns().FullMatch(kIdentifier, s); }
bool MatchFactKey(std::string_view s) { return Patterns().FullMatch(kFactKey, s); }
bool MatchDecimal(std::string_view s) { return Patterns().FullMatch(kDecimal, s); }
bool MatchAmount(std::string_view s) { return Patterns().FullMatch(kAmount, s); }

}  // namespace keelhouse::accounting
