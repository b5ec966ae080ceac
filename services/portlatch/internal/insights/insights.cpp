/*
 * Builds the two insights operations once, in NewAdapter, and serves Preview and Invoke from that
 * map by operation name. Preview and Invoke run the same argument parser. It accepts an empty or
 * null body, requires from and to together as real calendar dates in order, and turns a zero
 * horizon into 30. Invoke also checks that the principal's workspace matches a qor insights
 * connection. It then passes the parsed arguments to the Reader method chosen by name, and
 * re-encodes the reply only if it parses as one JSON object.
 */
#include "services/portlatch/internal/insights/insights.hpp"

#include <chrono>
#include <cstdint>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::insights {
namespace {

// Schema shared by both operations: an optional inclusive date range and a horizon of 7, 30 or 90,
// with no other keys. parseArguments checks these rules in code rather than reading this text, so
// a change here needs a matching change there.
constexpr std::string_view kInputSchema =
    R"j({"type":"object","properties":{"from":{"type":"string","format":"date",)j"
    R"j("description":"Inclusive start date (YYYY-MM-DD)"},"to":{"type":"string",)j"
    R"j("format":"date","description":"Inclusive end date (YYYY-MM-DD)"},)j"
    R"j("horizon_days":{"type":"integer","enum":[7,30,90],"default":30}},)j"
    R"j("additionalProperties":false})j";

// The two operations differ only in name, description and preview path. Each is a read-only, typed
// qor call whose retry policy allows one attempt and no idempotency support.
domain::Operation MakeOperation(std::string_view name, std::string_view description,
                                std::string_view path) {
  domain::Operation op;
  op.Name = std::string(name);
  op.Description = std::string(description);
  op.Capability = "insights";
  op.Provider = "qor";
  op.Risk = "read";
  op.Mode = "typed";
  op.InputSchema = std::string(kInputSchema);
  op.Retry = {.MaxAttempts = 1, .BaseDelayMillis = 0, .SupportsIdempotency = false};
  op.Preview = {.Method = "GET", .Path = std::string(path), .Summary = std::string(description)};
  return op;
}

std::vector<domain::Operation> BuiltOperations() {
  return {MakeOperation(kAccountingSummary,
                        "Read workspace accounting totals, daily series, COGS coverage, currency "
                        "exceptions and forecast",
                        "/internal/v1/workspaces/{workspace_id}/accounting/summary"),
          MakeOperation(kBusinessOverview,
                        "Read the cross-channel business overview, KPI series and supported "
                        "forecasts",
                        "/internal/v1/workspaces/{workspace_id}/business-overview")};
}

// Empty From and To mean no date range. A HorizonDays of zero means the key was absent or zero,
// and parseArguments replaces it with 30.
struct arguments {
  std::string From;
  std::string To;
  std::int64_t HorizonDays = 0;
};

// YYYY-MM-DD naming a real day.
bool CalendarDate(std::string_view text) {
  // Only the fixed layout is accepted: ten characters with dashes at index 4 and 7. So "2026-1-01"
  // fails on length before any digit is read.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < lengths[i]; ++j) {
      const char c = text[starts[i] + j];
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  // ok() checks the month range and the days in that month, leap years included. For example,
  // 2026-02-29 fails and 2024-02-29 passes.
  const std::chrono::year_month_day day{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  return day.ok();
}

qor::Result<arguments> parseArguments(std::string_view text) {
  // A blank body is read as an empty object, giving no date range and a 30-day horizon.
  if (qor::text::TrimSpace(text).empty()) text = "{}";
  arguments args;
  qor::json::DecodeOptions options;
  // Key names match without regard to case, preferring an exact match, and a repeated key keeps
  // its last value. The test table shows an unknown key is still rejected.
  options.member_names = qor::json::MemberNames::kIgnoreCaseExactPreferred;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  // A literal null body gives the same defaults as a blank one.
  options.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  auto st = qor::json::DecodeObject(text, options, [&](qor::json::ObjectReader& o) {
    o.Field("from", args.From);
    o.Field("to", args.To);
    o.Field("horizon_days", args.HorizonDays);
  });
  const auto invalid = qor::Fail(domain::ErrInvalidArguments);
  if (!st) return invalid;
  if (args.From.empty() != args.To.empty()) return invalid;
  if (!args.From.empty() &&
      (!CalendarDate(args.From) || !CalendarDate(args.To) || args.From > args.To)) {
    return invalid;
  }
  // Zero cannot be told apart from an absent key, so both become 30 before the 7/30/90 check.
  if (args.HorizonDays == 0) args.HorizonDays = 30;
  if (args.HorizonDays != 7 && args.HorizonDays != 30 && args.HorizonDays != 90) return invalid;
  return args;
}

}  // namespace

// The reader is stored but not owned. An operation that fails its own Validate stops construction,
// and the error gets the operation's name added.
qor::Result<std::unique_ptr<Adapter>> NewAdapter(Reader* reader) {
  if (reader == nullptr) return qor::Fail(domain::PlainError("workspace insights reader is required"));
  std::unique_ptr<Adapter> adapter(new Adapter(reader));
  for (domain::Operation& op : BuiltOperations()) {
    if (auto valid = op.Validate(); !valid) {
      return qor::Fail(qor::Wrap(valid.error(), qor::StrCat("invalid insights operation ", op.Name)));
    }
    adapter->operations_.emplace(op.Name, std::move(op));
  }
  return adapter;
}

std::vector<domain::Operation> Adapter::Operations() const {
  // The order is fixed here rather than taken from the map. at() finds both names because
  // NewAdapter stored them.
  return {operations_.at(std::string(kAccountingSummary)),
          operations_.at(std::string(kBusinessOverview))};
}

qor::Result<domain::ActionPreview> Adapter::Preview(const domain::Invocation& invocation) const {
  const auto found = operations_.find(invocation.Operation.Name);
  if (found == operations_.end() || invocation.Operation.Provider != "qor" ||
      invocation.Operation.Capability != "insights") {
    return qor::Fail(domain::ErrUnsupported);
  }
  // Arguments are parsed only to reject bad input; the stored preview does not depend on them.
  if (!parseArguments(invocation.Arguments)) return qor::Fail(domain::ErrInvalidArguments);
  return found->second.Preview;
}

qor::Result<domain::Result> Adapter::Invoke(const qor::Ctx& ctx,
                                            const domain::Invocation& invocation) const {
  // Invoke checks the connection, not the invocation's operation provider or capability. Preview
  // does the reverse.
  const std::string& workspace = invocation.Principal.WorkspaceID;
  if (workspace.empty() || workspace != invocation.Connection.WorkspaceID ||
      invocation.Connection.Capability != "insights" || invocation.Connection.Provider != "qor") {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  const std::string& name = invocation.Operation.Name;
  if (name != kAccountingSummary && name != kBusinessOverview) {
    return qor::Fail(domain::ErrUnsupported);
  }
  auto args = parseArguments(invocation.Arguments);
  if (!args) return qor::Fail(args.error());
  const int horizon = static_cast<int>(args->HorizonDays);
  auto reply = name == kBusinessOverview
                   ? reader_->ReadBusinessOverview(ctx, workspace, args->From, args->To, horizon)
                   : reader_->ReadAccountingSummary(ctx, workspace, args->From, args->To, horizon);
  if (!reply) return qor::Fail(reply.error());
  // Numbers stay as their source text, so no digit is lost to floating point.
  auto value = qor::json::Parse(*reply);
  // Trailing text, a second value, null, an array or a scalar all end here, as the reply table
  // shows.
  if (!value || !value->is_object()) {
    return qor::Fail(domain::PlainError("keelhouse returned an invalid insights response"));
  }
  domain::Result result;
  // Re-encoding drops whitespace but keeps numbers as written, so [1.50] stays 1.50.
  result.Data = qor::json::Encode(*value);
  result.ProviderStatus = 200;
  result.Attempts = 1;
  result.Metadata = {{"source", "qor-keelhouse"}};
  return result;
}

}  // namespace portlatch::insights
