#include "services/keelhouse/internal/agentproxy/proxy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libs/testkit/standin_http.hpp"
#include "services/keelhouse/internal/agentproxy/internal/test_support.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {
namespace {

using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;
using test_support::FixedResolver;
using test_support::kWorkspace;

class ProxyCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_TRUE in SetUp ends the test if the server cannot start, before any target is built
    // from its URL.
    ASSERT_TRUE(runtime_.Start());
    // These are the values the header test expects back; token_generation 3 arrives as the header
    // text "3".
    resolver_.target = {.url = runtime_.base_url(),
                        .token = "tok",
                        .agent_id = "agent-1",
                        .token_generation = 3,
                        .service_account = "sa",
                        .service_account_uid = "uid-1"};
    proxy_ = NewProxy(&resolver_, qor::log::Logger(), {}).value();
  }

  // Every call uses the same workspace, agent "agent-1", POST method and path. Only the body
  // varies, and it is empty by default.
  qor::Result<CallAnswer> Call(std::string_view body = "") {
    return proxy_->Call(qor::Ctx::Background(), kWorkspace, "agent-1", "POST", "/api/v1/x", body);
  }

  qor::testkit::StandinHttp runtime_;
  FixedResolver resolver_;
  std::unique_ptr<Proxy> proxy_;
};

// Each case breaks one field of a good target, and every one must fail with the same message
// before a request leaves. The zero request count at the end checks this across all cases at once.
TEST_F(ProxyCallTest, IncompleteBindingsSendNothing) {
  struct Case {
    const char* name;
    void (*spoil)(Target&);
  };
  // The "other agent" case differs from the requested id only in letter case, so the id must match
  // exactly.
  const Case cases[] = {
      {"no url", [](Target& t) { t.url.clear(); }},
      {"no token", [](Target& t) { t.token.clear(); }},
      {"other agent", [](Target& t) { t.agent_id = "Agent-1"; }},
      {"generation 0", [](Target& t) { t.token_generation = 0; }},
      {"no service account", [](Target& t) { t.service_account.clear(); }},
      {"no service account uid", [](Target& t) { t.service_account_uid.clear(); }},
  };
  const Target good = resolver_.target;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring the good target first keeps each case down to its one spoiled field.
    resolver_.target = good;
    c.spoil(resolver_.target);
    auto answer = Call("{}");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Message(), "resolved AgentRuntime binding is incomplete");
  }
  EXPECT_EQ(runtime_.request_count(), 0u);
}

// A resolver error comes back with the same error kind. A proxy built with a null resolver fails
// with its own message instead.
TEST_F(ProxyCallTest, ResolverErrorsPassUnchanged) {
  resolver_.error = qor::Error(domain::ErrAgentNotReady);
  auto answer = Call();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(domain::ErrAgentNotReady));
  auto none = NewProxy(nullptr, qor::log::Logger(), {}).value();
  auto unresolved = none->Call(qor::Ctx::Background(), kWorkspace, "agent-1", "GET", "/", "");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Message(), "agent proxy resolver is unavailable");
}

// A 500 from the runtime is an answer, not an error: Call succeeds and hands back the status and
// body as they came.
TEST_F(ProxyCallTest, IdentityHeadersAndNoActorContext) {
  runtime_.SetDefaultReply(StandinReply::Text(500, "boom"));
  auto answer = Call("{\"a\":1}");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "boom");
  auto requests = runtime_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const StandinRequest& r = requests[0];
  EXPECT_EQ(r.target, "/api/v1/x");
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("X-Harrow-Token"), "tok");
  EXPECT_EQ(r.Header("X-Harrow-Handle"), "qora:agent-1:workspace");
  EXPECT_EQ(r.Header("X-QOR-Workspace"), kWorkspace);
  EXPECT_EQ(r.Header("X-QOR-Agent-ID"), "agent-1");
  EXPECT_EQ(r.Header("X-QOR-Agent-Token-Generation"), "3");
  EXPECT_EQ(r.Header("X-QOR-Agent-Service-Account"), "sa");
  EXPECT_EQ(r.Header("X-QOR-Agent-Service-Account-UID"), "uid-1");
  // No actor context header is sent on these calls.
  EXPECT_FALSE(r.Header("X-QOR-Actor-Context"));
  // With an empty body, the forwarded request carries no Content-Type header.
  auto empty = Call();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(runtime_.requests().back().Header("Content-Type"));
}

// A body 1024 bytes over the limit still gives a successful 200 answer, with the body cut to
// exactly kMaxCallAnswerBytes.
TEST_F(ProxyCallTest, LongAnswerIsCutWithoutError) {
  runtime_.SetDefaultReply(StandinReply::Oversized(kMaxCallAnswerBytes + 1024));
  auto answer = Call();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.size(), kMaxCallAnswerBytes);
}

}  // namespace
}  // namespace keelhouse::agentproxy
