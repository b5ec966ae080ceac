/*
 * Table-driven tests for the Google Analytics argument check, the report normaliser, and the plans
 * the HTTP adapter builds from the Analytics rows. Each case decodes its argument text into an
 * ArgumentMap, capped at the manifest's MaxRequestBytes. It then validates the map against the
 * operation's row, as looked up by testing::RowOrBare, and compares the outcome. When a normalised
 * body is given, it also compares the rewritten "body" argument. The deep-value test passes a
 * prebuilt map and skips decoding. The plan test checks only the method, target and body that are
 * built, and confirms the scripted doer never receives a request.
 */
#include "services/portlatch/internal/providers/analytics.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/plan.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"
#include "services/portlatch/internal/providers/test_outcomes.hpp"

namespace portlatch::providers {
namespace {

// The four operations of the manifest. The cases use "ads.google_analytics.funnels.run" as a name
// the check does not know, which yields ErrUnsupported.
constexpr std::string_view kReport = "ads.google_analytics.reports.run";
constexpr std::string_view kRealtime = "ads.google_analytics.realtime.run";
constexpr std::string_view kMetadata = "ads.google_analytics.metadata.get";
constexpr std::string_view kSummaries = "ads.google_analytics.account_summaries.list";

// Body members without the surrounding braces, so StrCat can join them into any body. Neither one
// is a whole JSON value on its own.
constexpr std::string_view kMetric = R"("metrics":[{"name":"sessions"}])";
constexpr std::string_view kJanuary =
    R"("dateRanges":[{"startDate":"2026-01-01","endDate":"2026-01-31"}])";

// A JSON array of n distinct field objects. For example, Names(2) gives
// [{"name":"m0"},{"name":"m1"}]. The names are distinct so the repeated-name rule never fires, and
// only the count is tested against the ten-metric and nine-dimension bounds.
std::string Names(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += qor::StrCat(i == 0 ? "" : ",", R"({"name":"m)", i, "\"}");
  return out + "]";
}

// A report call on property 42 with the body's members.
std::string Report(std::string_view members) {
  // Only the body changes between cases. The property is always "42", which passes where the "0"
  // of the metadata cases is refused.
  return qor::StrCat(R"({"property_id":"42","body":{)", members, "}}");
}
// One metric and a single date range, so only the two dates decide the outcome.
std::string AnalyticsRange(std::string_view start, std::string_view end) {
  return qor::StrCat(kMetric, R"(,"dateRanges":[{"startDate":")", start, R"(","endDate":")", end,
                     R"("}])");
}

using testing::Outcome;

// One table row. An empty body means the normalised text is not compared.
struct AnalyticsCase {
  std::string name;
  std::string_view operation;
  std::string arguments;
  Outcome want;
  std::string body = {};  // the normalised body, when checked
};

// The arguments are taken by value because the check rewrites "body" in the map it is given. The
// body is compared only on success and only when the case supplies one.
void Check(const Manifest& m, const AnalyticsCase& c, ArgumentMap args) {
  qor::Status st = validateGoogleAnalyticsArguments(args, testing::RowOrBare(m, c.operation));
  testing::ExpectOutcome(st, c.want);
  if (st && !c.body.empty()) {
    EXPECT_EQ(args.at("body"), c.body);
  }
}

// The accepted rows spell out the canonical form. The order is dimensions, metrics, dateRanges,
// limit, offset, keepEmptyRows, returnPropertyQuota. An empty dimensions list is dropped, and a
// false flag is kept. Limit and offset must be quoted decimals with no leading zero. Realtime
// refuses dateRanges, offset and keepEmptyRows, even when empty or written in another letter case.
// A null anywhere is refused before the operation is looked up, so the unknown operation returns
// invalid rather than unsupported.
TEST(ValidateGoogleAnalyticsArguments, Cases) {
  const Manifest m = googleAnalyticsManifest();
  // base is the smallest accepted report body. normal is what it becomes: the same members in
  // order, with the default limit "1000" appended.
  const std::string base = qor::StrCat(kMetric, ",", kJanuary);
  const std::string normal = qor::StrCat("{", kMetric, ",", kJanuary, R"(,"limit":"1000"})");
  const AnalyticsCase kCases[] = {
      // Limits and offsets.
      {"limit defaults", kReport, Report(base), Outcome::kAccepted, normal},
      {"largest limit", kReport, Report(base + R"(,"limit":"10000")"), Outcome::kAccepted,
       qor::StrCat("{", kMetric, ",", kJanuary, R"(,"limit":"10000"})")},
      {"limit beyond", kReport, Report(base + R"(,"limit":"10001")"), Outcome::kInvalid},
      {"limit zero", kReport, Report(base + R"(,"limit":"0")"), Outcome::kInvalid},
      {"limit with a leading zero", kReport, Report(base + R"(,"limit":"01")"), Outcome::kInvalid},
      {"limit as a number", kReport, Report(base + R"(,"limit":1000)"), Outcome::kInvalid},
      {"largest offset", kReport, Report(base + R"(,"offset":"1000000000")"), Outcome::kAccepted,
       qor::StrCat("{", kMetric, ",", kJanuary, R"(,"limit":"1000","offset":"1000000000"})")},
      {"offset beyond", kReport, Report(base + R"(,"offset":"1000000001")"), Outcome::kInvalid},
      {"empty offset", kReport, Report(base + R"(,"offset":"")"), Outcome::kInvalid},
      // A letter-case variant is the same field and meets the same rule.
      {"offset in other letter case", kReport, Report(base + R"(,"Offset":"x")"),
       Outcome::kInvalid},
      // Metrics and dimensions.
      {"ten metrics", kReport, Report(qor::StrCat(R"("metrics":)", Names(10), ",", kJanuary)),
       Outcome::kAccepted},
      {"eleven metrics", kReport, Report(qor::StrCat(R"("metrics":)", Names(11), ",", kJanuary)),
       Outcome::kInvalid},
      {"no metrics", kReport, Report(qor::StrCat(R"("metrics":[],)", kJanuary)), Outcome::kInvalid},
      {"metrics missing", kReport, Report(kJanuary), Outcome::kInvalid},
      {"nine dimensions", kReport, Report(qor::StrCat(base, R"(,"dimensions":)", Names(9))),
       Outcome::kAccepted},
      {"ten dimensions", kReport, Report(qor::StrCat(base, R"(,"dimensions":)", Names(10))),
       Outcome::kInvalid},
      {"metric twice", kReport,
       Report(qor::StrCat(R"("metrics":[{"name":"sessions"},{"name":"sessions"}],)", kJanuary)),
       Outcome::kInvalid},
      {"name in both lists", kReport,
       Report(qor::StrCat(base, R"(,"dimensions":[{"name":"sessions"}])")), Outcome::kAccepted,
       qor::StrCat(R"({"dimensions":[{"name":"sessions"}],)", kMetric, ",", kJanuary,
                   R"(,"limit":"1000"})")},
      {"field name with a hyphen", kReport,
       Report(qor::StrCat(R"("metrics":[{"name":"active-users"}],)", kJanuary)), Outcome::kInvalid},
      {"custom field name", kReport,
       Report(qor::StrCat(R"("metrics":[{"name":"customEvent:plan_tier"}],)", kJanuary)),
       Outcome::kAccepted},
      {"undeclared body key", kReport, Report(base + R"(,"orderBys":[])"), Outcome::kInvalid},
      {"undeclared field key", kReport,
       Report(qor::StrCat(R"("metrics":[{"name":"sessions","expression":"x"}],)", kJanuary)),
       Outcome::kInvalid},
      {"empty dimensions dropped, false kept", kReport,
       Report(base + R"(,"dimensions":[],"keepEmptyRows":false,"returnPropertyQuota":true)"),
       Outcome::kAccepted,
       qor::StrCat("{", kMetric, ",", kJanuary,
                   R"(,"limit":"1000","keepEmptyRows":false,"returnPropertyQuota":true})")},
      // Realtime.
      {"realtime", kRealtime, Report(kMetric), Outcome::kAccepted,
       qor::StrCat("{", kMetric, R"(,"limit":"1000"})")},
      {"realtime with empty date ranges", kRealtime,
       Report(qor::StrCat(kMetric, R"(,"dateRanges":[])")), Outcome::kInvalid},
      {"realtime with date ranges in other case", kRealtime,
       Report(qor::StrCat(kMetric, R"(,"DateRanges":[{"startDate":"today","endDate":"today"}])")),
       Outcome::kInvalid},
      {"realtime with an offset", kRealtime, Report(qor::StrCat(kMetric, R"(,"offset":"0")")),
       Outcome::kInvalid},
      {"realtime keeping empty rows", kRealtime,
       Report(qor::StrCat(kMetric, R"(,"keepEmptyRows":false)")), Outcome::kInvalid},
      // Date ranges.
      {"no date ranges", kReport, Report(kMetric), Outcome::kInvalid},
      {"empty date ranges", kReport, Report(qor::StrCat(kMetric, R"(,"dateRanges":[])")),
       Outcome::kInvalid},
      {"five date ranges", kReport,
       Report(qor::StrCat(kMetric, R"(,"dateRanges":[)",
                          R"({"startDate":"today","endDate":"today"},)",
                          R"({"startDate":"today","endDate":"today"},)",
                          R"({"startDate":"today","endDate":"today"},)",
                          R"({"startDate":"today","endDate":"today"},)",
                          R"({"startDate":"today","endDate":"today"}])")),
       Outcome::kInvalid},
      {"start after end", kReport, Report(AnalyticsRange("2026-02-01", "2026-01-31")),
       Outcome::kInvalid},
      {"one day", kReport, Report(AnalyticsRange("2026-01-31", "2026-01-31")), Outcome::kAccepted},
      {"relative to calendar", kReport, Report(AnalyticsRange("30daysAgo", "2020-01-01")),
       Outcome::kAccepted},
      {"3650 days ago", kReport, Report(AnalyticsRange("3650daysAgo", "today")),
       Outcome::kAccepted},
      {"3651 days ago", kReport, Report(AnalyticsRange("3651daysAgo", "today")), Outcome::kInvalid},
      {"zero days ago", kReport, Report(AnalyticsRange("0daysAgo", "yesterday")),
       Outcome::kAccepted},
      {"padded days ago", kReport, Report(AnalyticsRange("07daysAgo", "today")), Outcome::kInvalid},
      {"1999", kReport, Report(AnalyticsRange("1999-12-31", "2026-01-01")), Outcome::kInvalid},
      {"30 February", kReport, Report(AnalyticsRange("2026-02-30", "2026-03-01")),
       Outcome::kInvalid},
      {"29 February of a leap year", kReport, Report(AnalyticsRange("2024-02-29", "2024-03-01")),
       Outcome::kAccepted},
      {"29 February of another year", kReport, Report(AnalyticsRange("2025-02-29", "2025-03-01")),
       Outcome::kInvalid},
      {"one-digit month", kReport, Report(AnalyticsRange("2026-1-01", "2026-01-31")),
       Outcome::kInvalid},
      {"missing end", kReport,
       Report(qor::StrCat(kMetric, R"(,"dateRanges":[{"startDate":"today"}])")), Outcome::kInvalid},
      // Nulls, before anything else.
      {"null keep-empty-rows", kReport, Report(base + R"(,"keepEmptyRows":null)"),
       Outcome::kInvalid},
      {"null inside a dimension", kReport, Report(base + R"(,"dimensions":[{"name":null}])"),
       Outcome::kInvalid},
      {"null in an unknown operation", "ads.google_analytics.funnels.run", R"({"x":{"y":[null]}})",
       Outcome::kInvalid},
      {"unknown operation", "ads.google_analytics.funnels.run", R"({"x":1})",
       Outcome::kUnsupported},
      // Properties.
      {"universal metadata", kMetadata, R"({"property_id":"0"})", Outcome::kAccepted},
      {"property metadata", kMetadata, R"({"property_id":"12345"})", Outcome::kAccepted},
      {"numeric property", kMetadata, R"({"property_id":12345})", Outcome::kInvalid},
      {"property with a leading zero", kMetadata, R"({"property_id":"012"})", Outcome::kInvalid},
      {"report on property 0", kReport, qor::StrCat(R"({"property_id":"0","body":{)", base, "}}"),
       Outcome::kInvalid},
      {"report on a numeric property", kReport,
       qor::StrCat(R"({"property_id":42,"body":{)", base, "}}"), Outcome::kInvalid},
      {"realtime on a numeric property", kRealtime,
       qor::StrCat(R"({"property_id":42,"body":{)", kMetric, "}}"), Outcome::kInvalid},
      {"metadata with a body", kMetadata, R"({"property_id":"1","body":{}})", Outcome::kInvalid},
      // Provider and connection.
      {"provider", kMetadata, R"({"property_id":"1","provider":"google_analytics"})",
       Outcome::kAccepted},
      {"another provider", kMetadata, R"({"property_id":"1","provider":"gmail"})",
       Outcome::kInvalid},
      {"empty provider", kMetadata, R"({"property_id":"1","provider":""})", Outcome::kInvalid},
      {"provider as a number", kMetadata, R"({"property_id":"1","provider":3})", Outcome::kInvalid},
      {"connection", kMetadata, R"({"property_id":"1","connection_id":"conn.1"})",
       Outcome::kAccepted},
      {"connection with a leading hyphen", kMetadata,
       R"({"property_id":"1","connection_id":"-conn"})", Outcome::kInvalid},
      // Account summaries.
      {"summaries", kSummaries, R"({"page_size":200,"page_token":"t"})", Outcome::kAccepted},
      {"summaries page beyond", kSummaries, R"({"page_size":201})", Outcome::kInvalid},
      {"summaries empty token", kSummaries, R"({"page_token":""})", Outcome::kInvalid},
  };
  // SCOPED_TRACE labels any failure with the case name. ASSERT_TRUE stops at a fixture that fails
  // to decode, so a broken fixture is never mistaken for a refusal.
  for (const AnalyticsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto args = decodeArguments(c.arguments, m.MaxRequestBytes);
    ASSERT_TRUE(args) << c.arguments;
    Check(m, c, std::move(*args));
  }
}

// The arguments map of a deep value, as the planner hands it over after decoding.
TEST(ValidateGoogleAnalyticsArguments, DeepValuesAreWalkedWithoutRecursion) {
  const Manifest m = googleAnalyticsManifest();
  // Depth d gives d opening brackets followed by d closing ones. For example, nested(2) is "[[]]",
  // an array nested d levels deep with no null in it.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // At 10,000 levels the null walk finds nothing, so the unknown operation is reached and yields
  // ErrUnsupported. At 200,000 levels the text is deeper than the decoder admits, so the non-null
  // check fails first and yields ErrInvalidArguments.
  const AnalyticsCase kCases[] = {
      {"10,000 levels", "ads.google_analytics.funnels.run", "", Outcome::kUnsupported},
      {"200,000 levels", "ads.google_analytics.funnels.run", "", Outcome::kInvalid},
  };
  // The depths line up with kCases by index.
  const std::size_t depths[] = {10000, 200000};
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    // The map is built directly under an undeclared name, which bypasses decodeArguments and its
    // size limit.
    Check(m, kCases[i], ArgumentMap{{"deep", nested(depths[i])}});
  }
}

// Two spellings of one report must normalise to the same text. They differ in member order, in the
// order of startDate and endDate, and in white space. The expected text puts startDate before
// endDate and keeps the given limit "50" instead of the default.
TEST(NormalizeAnalyticsReport, KeyOrderAndSpacingDoNotMatter) {
  auto a = normalizeAnalyticsReport(
      R"({"limit":"50","dateRanges":[{"endDate":"today","startDate":"7daysAgo"}],)"
      R"("metrics":[{"name":"sessions"}],"dimensions":[{"name":"country"}]})",
      false);
  auto b = normalizeAnalyticsReport(
      "{ \"dimensions\" : [ {\"name\":\"country\"} "
      "],\n \"metrics\":[{\"name\":\"sessions\"}], "
      "\"dateRanges\":[{\"startDate\":\"7daysAgo\", "
      "\"endDate\":\"today\"}], \"limit\":\"50\" }",
      false);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, R"({"dimensions":[{"name":"country"}],"metrics":[{"name":"sessions"}],)"
                R"("dateRanges":[{"startDate":"7daysAgo","endDate":"today"}],"limit":"50"})");
}

// Builds plans without sending anything. In the report, dateRanges is moved after metrics and
// limit "1000" is added. The summaries call carries page_size as the pageSize query parameter and
// has an empty body.
TEST(GoogleAnalyticsPlan, RequestsOfTheRows) {
  testing::ScriptedDoer doer;
  auto adapter = NewHTTPAdapterWithOptions(googleAnalyticsManifest(), &doer, {});
  ASSERT_TRUE(adapter) << adapter.error().Message();
  const Manifest& m = (*adapter)->manifest();
  auto report = (*adapter)->buildPlan(
      testing::Call(m, kReport,
                    qor::StrCat(R"({"property_id":"42","body":{ "dateRanges":)"
                                R"([{"startDate":"today","endDate":"today"}], )",
                                kMetric, "}}")));
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->method, "POST");
  EXPECT_EQ(report->target, "https://analyticsdata.googleapis.com/v1beta/properties/42:runReport");
  EXPECT_EQ(
      report->body,
      qor::StrCat("{", kMetric,
                  R"(,"dateRanges":[{"startDate":"today","endDate":"today"}],"limit":"1000"})"));
  auto summaries = (*adapter)->buildPlan(testing::Call(m, kSummaries, R"({"page_size":5})"));
  ASSERT_TRUE(summaries) << summaries.error().Message();
  EXPECT_EQ(summaries->target,
            "https://analyticsadmin.googleapis.com/v1beta/"
            "accountSummaries?pageSize=5");
  EXPECT_EQ(summaries->body, "");
  // Building a plan must not send a request through the doer.
  EXPECT_TRUE(doer.requests().empty());
}

}  // namespace
}  // namespace portlatch::providers
