/*
 * Checks and rewrites the arguments of the Google Analytics operations and builds their manifest.
 * validateGoogleAnalyticsArguments checks the shared provider and connection_id arguments, applies
 * rules picked by operation name, and for the two report operations replaces body with the output
 * of normalizeAnalyticsReport; after that, any argument not allowed for the operation is refused.
 * normalizeAnalyticsReport decodes the body, checks counts, names, limit, offset and date ranges,
 * and writes a fresh JSON object holding only the known members. The regular expressions are
 * compiled once into a function-local static Patterns shared by every call.
 * googleAnalyticsManifest builds the four read-only operations, whose schemas repeat these bounds.
 */
#include "services/portlatch/internal/providers/analytics.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/arguments.hpp"
#include "services/portlatch/internal/providers/builtin_rows.hpp"
#include "services/portlatch/internal/providers/schema_values.hpp"
#include "services/portlatch/internal/providers/schemas.hpp"

namespace portlatch::providers {
namespace {

using qor::json::Value;

// Used by both the schema and the runtime check, so both accept the same property IDs: one to
// twenty digits with no leading zero.
constexpr std::string_view kPropertyIDPattern = "^[1-9][0-9]{0,19}$";
constexpr std::string_view kFieldNamePattern = "^[A-Za-z][A-Za-z0-9_:]{0,127}$";
// Serves both as the schema default and as the value written when a body omits limit.
constexpr std::string_view kDefaultLimit = "1000";

struct Patterns {
  RE2 property_id{std::string(kPropertyIDPattern)};
  RE2 field_name{std::string(kFieldNamePattern)};
  // At most ten digits with no leading zero, so any match fits in int64 before the range is
  // checked.
  RE2 decimal{"^(?:0|[1-9][0-9]{0,9})$"};
  // The day count has up to four digits, so "9999daysAgo" matches here and is refused only by the
  // 3650 check in analyticsDateValid.
  RE2 relative_date{"^(0|[1-9][0-9]{0,3})daysAgo$"};

  Patterns() { domain::RequireCompiled({&property_id, &field_name, &decimal, &relative_date}); }
};

// A function-local static: compiled on first use, initialised once even when callers race, and
// only read afterwards.
const Patterns& AnalyticsP() {
  static const Patterns patterns;
  return patterns;
}

std::unexpected<qor::Error> AnalyticsInvalid() { return qor::Fail(domain::ErrInvalidArguments); }

struct analyticsNamedField {
  std::string Name;
};
void DecodeJson(qor::json::ObjectReader& o, analyticsNamedField& f) { o.Field("name", f.Name); }

struct analyticsDateRange {
  std::string StartDate;
  std::string EndDate;
};
void DecodeJson(qor::json::ObjectReader& o, analyticsDateRange& r) {
  o.Field("startDate", r.StartDate);
  o.Field("endDate", r.EndDate);
}

// Optional members remember whether the body named them; nulls never get this far.
struct analyticsReport {
  std::vector<analyticsNamedField> Dimensions;
  std::vector<analyticsNamedField> Metrics;
  // nullopt marks an absent dateRanges, as distinct from an empty array. Realtime reports must
  // leave it out; other reports need one to four entries.
  std::optional<std::vector<analyticsDateRange>> DateRanges;
  std::optional<std::string> Limit;
  std::optional<std::string> Offset;
  std::optional<bool> KeepEmptyRows;
  std::optional<bool> ReturnPropertyQuota;
};
void DecodeJson(qor::json::ObjectReader& o, analyticsReport& r) {
  o.Field("dimensions", r.Dimensions);
  o.Field("metrics", r.Metrics);
  o.Field("dateRanges", r.DateRanges);
  o.Field("limit", r.Limit);
  o.Field("offset", r.Offset);
  o.Field("keepEmptyRows", r.KeepEmptyRows);
  o.Field("returnPropertyQuota", r.ReturnPropertyQuota);
}

// Stops at the first name that breaks the pattern or repeats an earlier one, so two metrics named
// "sessions" are refused. An empty list passes; the caller enforces any minimum count.
bool NamesValid(const std::vector<analyticsNamedField>& fields) {
  std::set<std::string_view> seen;
  for (const analyticsNamedField& f : fields) {
    if (!domain::FullMatch(AnalyticsP().field_name, f.Name) || !seen.insert(f.Name).second)
      return false;
  }
  return true;
}

// Accepts only the four-two-two digit form with real calendar values from year 2000 on. Each part
// must be all digits before from_chars reads it. February gets a 29th day only in leap years: year
// 2100, divisible by 100 but not by 400, has 28, while year 2400 has 29.
bool CalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const auto number = [&](std::size_t from, std::size_t length, int& out) {
    const char* first = text.data() + from;
    const char* last = first + length;
    if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::from_chars(first, last, out).ptr == last;
  };
  int year = 0, month = 0, day = 0;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return false;
  if (year < 2000 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

void WriteFields(qor::json::Writer& w, std::string_view key,
                 const std::vector<analyticsNamedField>& fields) {
  w.Key(key).BeginArray();
  for (const analyticsNamedField& f : fields)
    w.BeginObject().Key("name").String(f.Name).EndObject();
  w.EndArray();
}

// --- Schemas ---

using schema::Closed;
using schema::Obj;
using schema::PatternString;
using schema::Str;

std::string analyticsSchema(Value properties, const std::vector<std::string>& required) {
  return schema::Operation("google_analytics", std::move(properties), required);
}

// The realtime schema leaves out dateRanges, offset and keepEmptyRows and requires only metrics;
// the report schema also requires dateRanges. Metrics take one to ten items, dimensions up to
// nine, and limit is a string from 1 to 10000. These are the same bounds normalizeAnalyticsReport
// enforces.
std::string analyticsReportSchema(bool realtime) {
  const Value named = Closed(Obj({{"name", PatternString(kFieldNamePattern)}}), {"name"});
  Value body = Obj({
      {"metrics", Obj({{"items", named},
                       {"maxItems", Value::Int(10)},
                       {"minItems", Value::Int(1)},
                       {"type", Str("array")}})},
      {"dimensions", Obj({{"items", named}, {"maxItems", Value::Int(9)}, {"type", Str("array")}})},
      {"limit", Obj({{"default", Str(kDefaultLimit)},
                     {"pattern", Str("^(?:[1-9][0-9]{0,3}|10000)$")},
                     {"type", Str("string")}})},
      {"returnPropertyQuota", Obj({{"type", Str("boolean")}})},
  });
  if (!realtime) {
    const Value date =
        PatternString("^(?:[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{1,4}daysAgo|today|yesterday)$");
    body.Add("dateRanges", Obj({{"items", Closed(Obj({{"startDate", date}, {"endDate", date}}),
                                                 {"startDate", "endDate"})},
                                {"maxItems", Value::Int(4)},
                                {"minItems", Value::Int(1)},
                                {"type", Str("array")}}));
    body.Add("offset", PatternString("^(?:0|[1-9][0-9]{0,8}|1000000000)$"));
    body.Add("keepEmptyRows", Obj({{"type", Str("boolean")}}));
  }
  Value bodySchema = realtime ? Closed(std::move(body), {"metrics"})
                              : Closed(std::move(body), {"metrics", "dateRanges"});
  return analyticsSchema(
      Obj({{"property_id", PatternString(kPropertyIDPattern)}, {"body", std::move(bodySchema)}}),
      {"property_id", "body"});
}

// A missing argument yields an empty view rather than null.
std::string_view AnalyticsRaw(const ArgumentMap& arguments, std::string_view name) {
  const std::string_view* raw = findArgument(arguments, name);
  return raw == nullptr ? std::string_view() : std::string_view(*raw);
}

}  // namespace

// The canonical-digit pattern runs first, so "01", "-1" and "+1" fail before parsing; then the
// parsed value must lie within [minimum, maximum]. For limit with bounds 1 and 10000, "10000"
// passes and "10001" fails.
bool analyticsBoundedDecimal(std::string_view text, std::int64_t minimum, std::int64_t maximum) {
  if (!domain::FullMatch(AnalyticsP().decimal, text)) return false;
  std::int64_t n = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), n).ptr != text.data() + text.size()) {
    return false;
  }
  return n >= minimum && n <= maximum;
}

// "today" and "yesterday" pass as they are, "NdaysAgo" passes for N up to 3650, and anything else
// must be a calendar date.
bool analyticsDateValid(std::string_view text) {
  if (text == "today" || text == "yesterday") return true;
  std::string days;
  if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), AnalyticsP().relative_date,
                     &days)) {
    // The captured count has at most four digits, so stoi cannot overflow; "3651daysAgo" is
    // refused here.
    return std::stoi(days) <= 3650;
  }
  return CalendarDate(text);
}

// Returns newly written JSON instead of the caller's text, so only the seven known members can
// reach the provider.
qor::Result<std::string> normalizeAnalyticsReport(std::string_view raw, bool realtime) {
  analyticsReport report;
  // The raw body must satisfy analyticsNonNullJSON and also decode strictly into report; failing
  // either gives ErrInvalidArguments.
  if (!analyticsNonNullJSON(raw) || !strictJSON(raw, report)) return AnalyticsInvalid();
  // Metrics need one to ten entries and dimensions at most nine, and every name in each list must
  // be valid and unique.
  if (report.Metrics.empty() || report.Metrics.size() > 10 || report.Dimensions.size() > 9 ||
      !NamesValid(report.Metrics) || !NamesValid(report.Dimensions)) {
    return AnalyticsInvalid();
  }
  // An absent limit becomes "1000" and is always written, so the provider always receives an
  // explicit limit.
  const std::string limit = report.Limit.value_or(std::string(kDefaultLimit));
  if (!analyticsBoundedDecimal(limit, 1, 10000)) return AnalyticsInvalid();
  if (realtime) {
    // Presence alone refuses a realtime body, even an empty offset or keepEmptyRows set to false.
    if (report.DateRanges || report.Offset || report.KeepEmptyRows) return AnalyticsInvalid();
  } else {
    if (!report.DateRanges || report.DateRanges->empty() || report.DateRanges->size() > 4) {
      return AnalyticsInvalid();
    }
    if (report.Offset && !analyticsBoundedDecimal(*report.Offset, 0, 1000000000))
      return AnalyticsInvalid();
    // Every start and end date must be valid on its own before the pair is ordered.
    for (const analyticsDateRange& range : *report.DateRanges) {
      if (!analyticsDateValid(range.StartDate) || !analyticsDateValid(range.EndDate)) {
        return AnalyticsInvalid();
      }
      // ISO dates of one width order as text; relative dates are not compared.
      if (CalendarDate(range.StartDate) && CalendarDate(range.EndDate) &&
          range.StartDate > range.EndDate) {
        return AnalyticsInvalid();
      }
    }
  }

  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  // Dimensions are left out when empty, and metrics are always written because at least one is
  // required. Members are written in a fixed order: dimensions, metrics, dateRanges, limit,
  // offset, keepEmptyRows, returnPropertyQuota.
  if (!report.Dimensions.empty()) WriteFields(w, "dimensions", report.Dimensions);
  WriteFields(w, "metrics", report.Metrics);
  if (report.DateRanges && !report.DateRanges->empty()) {
    w.Key("dateRanges").BeginArray();
    for (const analyticsDateRange& range : *report.DateRanges) {
      w.BeginObject().Key("startDate").String(range.StartDate);
      w.Key("endDate").String(range.EndDate).EndObject();
    }
    w.EndArray();
  }
  w.Key("limit").String(limit);
  if (report.Offset && !report.Offset->empty()) w.Key("offset").String(*report.Offset);
  if (report.KeepEmptyRows) w.Key("keepEmptyRows").Bool(*report.KeepEmptyRows);
  if (report.ReturnPropertyQuota) w.Key("returnPropertyQuota").Bool(*report.ReturnPropertyQuota);
  w.EndObject();
  return out;
}

// Refuses any argument that is JSON null, then checks provider and connection_id only when they
// are present. The operation name decides which arguments are allowed and how each is checked, and
// an unrecognised name returns ErrUnsupported. For the report operations the body argument is
// overwritten with its normalised form, so later steps send the rewritten JSON.
qor::Status validateGoogleAnalyticsArguments(ArgumentMap& arguments,
                                             const OperationManifest& operation) {
  // Starts with the names every operation accepts; each branch below adds its own.
  std::set<std::string_view> allowed = {"connection_id", "provider"};
  for (const auto& [name, raw] : arguments) {
    if (!analyticsNonNullJSON(raw)) return AnalyticsInvalid();
  }
  if (arguments.contains("provider") &&
      jsonString(AnalyticsRaw(arguments, "provider")) != "google_analytics") {
    return AnalyticsInvalid();
  }
  if (arguments.contains("connection_id") &&
      !domain::ValidResourceID(jsonString(AnalyticsRaw(arguments, "connection_id")))) {
    return AnalyticsInvalid();
  }
  const std::string& name = operation.Name;
  if (name == "ads.google_analytics.account_summaries.list") {
    allowed.insert({"page_size", "page_token"});
    if (!optionalInteger(AnalyticsRaw(arguments, "page_size"), 1, 200) ||
        !optionalBoundedString(AnalyticsRaw(arguments, "page_token"), 2048)) {
      return AnalyticsInvalid();
    }
  } else if (name == "ads.google_analytics.metadata.get") {
    allowed.insert("property_id");
    const std::string property = jsonString(AnalyticsRaw(arguments, "property_id"));
    // Property "0" asks for universal metadata and is let through here, because the property
    // pattern requires a first digit from 1 to 9.
    if (property != "0" && !domain::FullMatch(AnalyticsP().property_id, property))
      return AnalyticsInvalid();
  } else if (name == "ads.google_analytics.reports.run" ||
             name == "ads.google_analytics.realtime.run") {
    allowed.insert({"property_id", "body"});
    if (!domain::FullMatch(AnalyticsP().property_id,
                           jsonString(AnalyticsRaw(arguments, "property_id")))) {
      return AnalyticsInvalid();
    }
    auto body = normalizeAnalyticsReport(AnalyticsRaw(arguments, "body"),
                                         name == "ads.google_analytics.realtime.run");
    if (!body) return qor::Fail(body.error());
    // insert_or_assign overwrites the caller's body in place with the normalised JSON.
    arguments.insert_or_assign("body", std::move(*body));
  } else {
    return qor::Fail(domain::ErrUnsupported);
  }
  // Runs after the branch has added its names, so an extra argument, such as body passed to
  // metadata.get, is refused here.
  for (const auto& [argument, raw] : arguments) {
    if (!allowed.contains(argument)) return AnalyticsInvalid();
  }
  return qor::Ok();
}

// Every operation is a read with the same retry rule and read scope. The row lambda gives a JSON
// body only to methods other than GET. The operations are stored in the order below; Operations()
// on an adapter sorts them by name.
Manifest googleAnalyticsManifest() {
  Manifest m =
      builtin::Header("google_analytics", domain::kCapabilityAds, "v1beta", kOriginFixed,
                      domain::kGoogleAnalyticsDataOrigin, "Authorization", "Bearer", 65536);
  m.MaxResponseBytes = 8388608;
  m.ReadOnly = true;
  const auto row = [](std::string_view name, std::string_view description, std::string_view method,
                      std::string_view path, std::vector<std::string> required,
                      std::string schema) {
    OperationManifest op;
    op.Name = name;
    op.Description = description;
    op.Risk = domain::kRiskRead;
    op.Method = method;
    op.Path = path;
    op.Required = std::move(required);
    op.Body = method == "GET" ? kBodyNone : kBodyJSON;
    op.InputSchema = std::move(schema);
    op.Retry = readRetry;
    op.RequiredScopes = {std::string(kGoogleAnalyticsReadScope)};
    return op;
  };
  OperationManifest summaries = row(
      "ads.google_analytics.account_summaries.list",
      "List accessible Analytics accounts and their GA4 property summaries; follow nextPageToken "
      "for subsequent pages",
      "GET", "/v1beta/accountSummaries", {},
      analyticsSchema(
          Obj({{"page_size", Obj({{"maximum", Value::Int(200)},
                                  {"minimum", Value::Int(1)},
                                  {"type", Str("integer")}})},
               {"page_token", Obj({{"maxLength", Value::Int(2048)}, {"type", Str("string")}})}}),
          {}));
  // Account summaries use the admin origin instead of the data origin passed to the header, and
  // its two arguments are sent as the pageSize and pageToken query parameters.
  summaries.Origin = domain::kGoogleAnalyticsAdminOrigin;
  summaries.Query = {{"page_size", "pageSize"}, {"page_token", "pageToken"}};
  OperationManifest reports = row(
      "ads.google_analytics.reports.run",
      "Read a bounded GA4 report with named metrics, dimensions and date ranges; default 1000 and "
      "maximum 10000 rows, paginate using body.offset and the returned rowCount",
      "POST", "/v1beta/properties/{property_id}:runReport", {"property_id", "body"},
      analyticsReportSchema(false));
  OperationManifest realtime = row(
      "ads.google_analytics.realtime.run",
      "Read a bounded GA4 realtime report for the provider default last 30 minutes; default 1000 "
      "and maximum 10000 rows",
      "POST", "/v1beta/properties/{property_id}:runRealtimeReport", {"property_id", "body"},
      analyticsReportSchema(true));
  OperationManifest metadata =
      row("ads.google_analytics.metadata.get",
          "Read available GA4 dimensions and metrics, including property-specific custom fields; "
          "property_id 0 returns universal metadata",
          "GET", "/v1beta/properties/{property_id}/metadata", {"property_id"},
          analyticsSchema(Obj({{"property_id", PatternString("^(?:0|[1-9][0-9]{0,19})$")}}),
                          {"property_id"}));
  m.Operations = {std::move(summaries), std::move(reports), std::move(realtime),
                  std::move(metadata)};
  return m;
}

}  // namespace portlatch::providers
