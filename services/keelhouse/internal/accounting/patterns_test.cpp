/*
 * Checks that the accounting patterns compile and that each matcher accepts and refuses the listed
 * text, giving the shared pattern test helper one table of cases per matcher. The refused lists
 * probe wrong case, one character too few or too many, and a trailing line feed.
 */
#include "services/keelhouse/internal/accounting/patterns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/pattern/testing.hpp"
#include "services/keelhouse/internal/accounting/records.hpp"

namespace keelhouse::accounting {
namespace {

using qor::pattern::testing::MatchCase;

TEST(Patterns, Compile) { EXPECT_TRUE(CompilePatterns()); }

TEST(Patterns, AcceptAndRefuse) {
  const std::string hex64(64, 'a');
  // Lengths sit on the limits: an identifier of 128 characters ("a" plus 127) passes and one of
  // 129 fails; decimals allow 22 integer and 8 fraction digits, so 23 digits or a ninth fraction
  // digit fails.
  const MatchCase kCases[] = {
      {"currency", MatchCurrency, {"EUR", "USD"}, {"", "eur", "EU", "EURO", "EUR\n", "E1R"}},
      {"identifier",
       MatchIdentifier,
       {"a", "shopify", "orders.net_sales", "ga4-sessions_v2", "a" + std::string(127, '9')},
       {"", "Shopify", "1abc", "_x", "a b", "a:b", "a" + std::string(128, 'b'), "abc\n"}},
      {"fact key",
       MatchFactKey,
       {"acf_" + hex64, "acf_0123456789abcdef" + std::string(48, '0')},
       {"acf_", "acf_" + std::string(63, 'a'), "acf_" + std::string(65, 'a'),
        "acf_" + std::string(64, 'A'), "ACF_" + hex64, "acf_" + hex64 + "\n"}},
      {"decimal",
       MatchDecimal,
       {"0", "-1", "12.5", "-0.00000001", "9999999999999999999999.99999999"},
       {"", "-", "+1", "1.", ".5", "1.123456789", std::string(23, '1'), "1e5", "1,5", "1\n",
        "--1"}},
      {"amount",
       MatchAmount,
       {"0", "100", "0.01", "1111111111111111111111.12345678"},
       {"", "-1", "+1", "1.", "1.123456789", std::string(23, '1'), " 1", "1\n"}},
  };
  qor::pattern::testing::ExpectMatches(kCases);
}

}  // namespace
}  // namespace keelhouse::accounting
