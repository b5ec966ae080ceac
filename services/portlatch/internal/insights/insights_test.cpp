/*
 * Tests the insights adapter through NewAdapter, Preview and Invoke, using a FakeReader that
 * records every read call and returns a reply the test can set. One table runs each argument
 * string through both Preview and Invoke and compares what reached the reader. Another feeds
 * different reader replies and checks either the encoded data or the invalid-response error. The
 * remaining tests cover construction, and the connection, name and provider refusals plus passing
 * a reader failure through unchanged.
 */
#include "services/portlatch/internal/insights/insights.hpp"

#include <gtest/gtest.h>

#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::insights {
namespace {

// op records which Reader method Invoke chose, as "accounting" or "overview".
struct ReadCall {
  std::string op, workspace, from, to;
  int horizon = 0;
};

class FakeReader final : public Reader {
 public:
  // Starts as a small valid object, so a test that never sets a reply still gets a successful
  // Invoke. A test may assign a failure instead.
  qor::Result<std::string> reply = std::string(R"({"total":1})");
  std::vector<ReadCall> calls;
  qor::Result<std::string> ReadAccountingSummary(const qor::Ctx&, std::string_view ws,
                                                 std::string_view from, std::string_view to,
                                                 int horizon) override {
    calls.push_back({"accounting", std::string(ws), std::string(from), std::string(to), horizon});
    return reply;
  }
  qor::Result<std::string> ReadBusinessOverview(const qor::Ctx&, std::string_view ws,
                                                std::string_view from, std::string_view to,
                                                int horizon) override {
    calls.push_back({"overview", std::string(ws), std::string(from), std::string(to), horizon});
    return reply;
  }
};

// Builds an invocation that passes every Invoke check: principal and connection share workspace
// ws-1, and both connection and operation are qor insights. Tests change one field to trigger one
// refusal.
domain::Invocation Call(std::string_view op, std::string_view args) {
  domain::Invocation inv;
  inv.Principal.WorkspaceID = "ws-1";
  inv.Connection.WorkspaceID = "ws-1";
  inv.Connection.Capability = "insights";
  inv.Connection.Provider = "qor";
  inv.Operation.Name = std::string(op);
  inv.Operation.Capability = "insights";
  inv.Operation.Provider = "qor";
  inv.Arguments = std::string(args);
  return inv;
}

TEST(InsightsAdapter, Construction) {
  auto none = NewAdapter(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "workspace insights reader is required");
  FakeReader reader;
  auto a = NewAdapter(&reader);
  ASSERT_TRUE(a) << a.error().Message();
  const auto ops = (*a)->Operations();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].Name, kAccountingSummary);
  EXPECT_EQ(ops[1].Name, kBusinessOverview);
  EXPECT_EQ(ops[1].Preview.Path, "/internal/v1/workspaces/{workspace_id}/business-overview");
  EXPECT_EQ((*a)->Provider(), "qor");
  EXPECT_EQ((*a)->Capability(), "insights");
  EXPECT_NE(dynamic_cast<const domain::WorkspaceReadAdapter*>(a->get()), nullptr);
}

TEST(InsightsAdapter, ArgumentTable) {
  // from and to default to empty and horizon to 30. These are the values parseArguments produces
  // when those keys are absent.
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* from = "";
    const char* to = "";
    int horizon = 30;
  };
  // "horizon 0" passes because zero becomes 30. "no such day" fails because 2026 is not a leap
  // year. "one-digit month" fails on length.
  const Case cases[] = {
      {"empty", "", true},
      {"blank", "  \n", true},
      {"null", "null", true},
      {"dates", R"({"from":"2026-01-01","to":"2026-01-31","horizon_days":7})", true, "2026-01-01",
       "2026-01-31", 7},
      {"equal dates", R"({"from":"2026-02-28","to":"2026-02-28"})", true, "2026-02-28", "2026-02-28"},
      {"key in another case", R"({"Horizon_Days":90})", true, "", "", 90},
      {"horizon 0", R"({"horizon_days":0})", true},
      {"from only", R"({"from":"2026-01-01"})", false},
      {"to only", R"({"to":"2026-01-01"})", false},
      {"from after to", R"({"from":"2026-02-01","to":"2026-01-31"})", false},
      {"no such day", R"({"from":"2026-02-29","to":"2026-03-01"})", false},
      {"one-digit month", R"({"from":"2026-1-01","to":"2026-01-02"})", false},
      {"horizon 14", R"({"horizon_days":14})", false},
      {"horizon 30.5", R"({"horizon_days":30.5})", false},
      {"horizon as text", R"({"horizon_days":"30"})", false},
      {"extra key", R"({"limit":3})", false},
      {"trailing value", R"({} {})", false},
      {"an array", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader and adapter for each case keep the expected call count at exactly one per
    // successful Invoke.
    FakeReader reader;
    auto a = NewAdapter(&reader);
    ASSERT_TRUE(a);
    auto preview = (*a)->Preview(Call(kAccountingSummary, c.args));
    auto result = (*a)->Invoke(qor::Ctx::Background(), Call(kAccountingSummary, c.args));
    if (!c.ok) {
      ASSERT_FALSE(preview);
      EXPECT_TRUE(preview.error().Is(domain::ErrInvalidArguments));
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(domain::ErrInvalidArguments));
      // Bad arguments must stop Invoke before it calls the reader, and Preview must not call it
      // either.
      EXPECT_TRUE(reader.calls.empty());
      continue;
    }
    ASSERT_TRUE(preview) << preview.error().Message();
    EXPECT_EQ(preview->Method, "GET");
    ASSERT_TRUE(result) << result.error().Message();
    // Exactly one call is expected, from Invoke; Preview adds none.
    ASSERT_EQ(reader.calls.size(), 1u);
    EXPECT_EQ(reader.calls[0].workspace, "ws-1");
    EXPECT_EQ(reader.calls[0].from, c.from);
    EXPECT_EQ(reader.calls[0].to, c.to);
    EXPECT_EQ(reader.calls[0].horizon, c.horizon);
  }
}

TEST(InsightsAdapter, ReplyTable) {
  struct Case {
    const char* name;
    const char* reply;
    const char* data;  // nullptr: the invalid-response error
  };
  // A 25-digit integer is beyond 64-bit integers and double precision, and 1.50 keeps its trailing
  // zero. So this case shows numbers are written back from their source text while the space after
  // the colon is dropped.
  const Case cases[] = {
      {"25-digit integer", R"({"revenue": 1234567890123456789012345, "x":[1.50]})",
       R"({"revenue":1234567890123456789012345,"x":[1.50]})"},
      {"null", "null", nullptr},
      {"array", "[1]", nullptr},
      {"scalar", "7", nullptr},
      {"trailing text", R"({"a":1} x)", nullptr},
      {"second object", R"({"a":1}{"b":2})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader;
    reader.reply = std::string(c.reply);
    auto a = NewAdapter(&reader);
    ASSERT_TRUE(a);
    // Uses the overview operation with an empty object, so every case reaches the reader once
    // whatever the reply is.
    auto result = (*a)->Invoke(qor::Ctx::Background(), Call(kBusinessOverview, "{}"));
    ASSERT_EQ(reader.calls.size(), 1u);
    EXPECT_EQ(reader.calls[0].op, "overview");
    if (c.data == nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), "keelhouse returned an invalid insights response");
      continue;
    }
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Data, c.data);
    EXPECT_EQ(result->ProviderStatus, 200);
    EXPECT_EQ(result->Attempts, 1);
    EXPECT_EQ(result->Metadata, (std::map<std::string, std::string>{{"source", "qor-keelhouse"}}));
  }
}

TEST(InsightsAdapter, InvocationChecks) {
  FakeReader reader;
  auto a = NewAdapter(&reader);
  ASSERT_TRUE(a);
  // The connection belongs to another workspace. Preview still succeeds because it ignores the
  // connection, while Invoke refuses it.
  domain::Invocation other = Call(kAccountingSummary, "{}");
  other.Connection.WorkspaceID = "ws-2";
  EXPECT_TRUE((*a)->Preview(other));  // the connection is not looked at
  auto refused = (*a)->Invoke(qor::Ctx::Background(), other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrInvalidArguments));

  domain::Invocation unknown = Call("insights.qor.other", "{}");
  EXPECT_TRUE((*a)->Invoke(qor::Ctx::Background(), unknown).error().Is(domain::ErrUnsupported));
  EXPECT_TRUE((*a)->Preview(unknown).error().Is(domain::ErrUnsupported));
  domain::Invocation foreign = Call(kAccountingSummary, "{}");
  // Only Preview is tried here, since it checks the operation's provider and Invoke checks the
  // connection's instead.
  foreign.Operation.Provider = "shopify";
  EXPECT_TRUE((*a)->Preview(foreign).error().Is(domain::ErrUnsupported));

  // A reader failure must keep its error identity. The single recorded call also shows that the
  // refused invocations above never reached the reader.
  reader.reply = qor::Fail(domain::ErrNotFound);
  auto missing = (*a)->Invoke(qor::Ctx::Background(), Call(kAccountingSummary, "{}"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  EXPECT_TRUE(reader.calls.size() == 1u);
}

}  // namespace
}  // namespace portlatch::insights
