// The automation authorization route over the real handler chain, the collaboration model,
// the real actor-context issuer and PostgreSQL: register, validate and authorize with and
// without the person's actor context, the checks that come before any lookup, and the
// session a run is bound to.
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/httpapi/proxy_actor_contexts.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_mcp_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// The route the fixture's server registers; every request in these tests is a POST to it.
constexpr std::string_view kAutomationAuthorizationPath = "/internal/v1/automations/authorization";
// Two 64-character digests that differ, so a validate with kDigestB names a definition other than
// the one registered under kDigestA and is refused with 403.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// The real actor contexts, and claims the real issuer never mints, set by the test.
class WithForeignClaims final : public ActorContextInspector, public AgentProxyIssuer {
 public:
  // Holds only a reference to the real contexts, so the ProxyActorContexts must outlive this
  // object; the fixture declares actor_contexts_ before contexts_, so it is destroyed after it.
  explicit WithForeignClaims(const ProxyActorContexts& real) : real_(real) {}
  qor::Result<ActorContextClaims> Inspect(std::string_view token) const override {
    // A token known to the test issuer wins over the real one. This lets a step present claims
    // such as a tool scope under a plain name like "scoped". Any other token falls through to the
    // real inspection, where a forged one fails.
    if (auto claims = foreign.Inspect(token)) return claims;
    return real_.Inspect(token);
  }
  // Returning itself makes the server inspect incoming actor contexts through the foreign-first
  // Inspect above.
  const ActorContextInspector* ActorContextIssuer() const override { return this; }
  qor::Result<std::string> IssueScopedActorContext(
      std::string_view workspace_id, std::string_view agent_id, std::string_view session_id,
      std::string_view project_id, std::string_view channel_id, std::string_view user_id,
      std::string_view role, int chain_depth) const override {
    // Issuing stays with the real issuer, so the context an authorize returns is a real token that
    // proxy_->InspectActorContext can read back.
    return real_.IssueScopedActorContext(workspace_id, agent_id, session_id, project_id,
                                         channel_id, user_id, role, chain_depth);
  }
  // Public so a test can Set claims under a token name before posting that name.
  TestIssuer foreign;

 private:
  const ProxyActorContexts& real_;
};

class AutomationAuthorizationTest : public AgentApiTest {
 protected:
  void Configure(Server& server) override {
    AgentApiTest::Configure(server);
    // A proxy with a fixed 32-byte key of 'k' characters; the same proxy mints the fixture's
    // contexts and reads issued ones back.
    auto proxy = agentproxy::NewProxy(nullptr, qor::log::Logger(), {std::string(32, 'k')});
    // An ASSERT here only returns from Configure, leaving proxy_ null.
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = std::move(*proxy);
    actor_contexts_ = std::make_unique<ProxyActorContexts>(*proxy_);
    contexts_ = std::make_unique<WithForeignClaims>(*actor_contexts_);
    // The server reads workload tokens and actor contexts through fixture members, so both must
    // stay alive for the whole test.
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(*contexts_);
  }
  void SetUp() override {
    AgentApiTest::SetUp();
    // Stops before touching proxy_ or the database when the base setup already failed.
    if (HasFatalFailure()) return;
    ann_ = UserID("ann");
    bob_ = UserID("bob");
    agent_ = MakeAgent("Scheduler");
    // The workload "wl" is bound to the Scheduler agent; every request uses it unless the test
    // names another.
    introspector_.Set("wl", {ws_, agent_, "system:serviceaccount:qor-ws:agent-s-identity", "t1"});
    // A workload with an empty agent id, the workspace-wide runtime that the route must refuse
    // with 401 before reading the body.
    introspector_.Set("wl-wide", {ws_, "", "system:serviceaccount:qor-ws:runtime", "t2"});
    ann_session_ = MakeSession(agent_, "ann");
    bob_session_ = MakeSession(agent_, "bob");
    // Ann's context carries owner and Bob's member, so the role in an issued context shows whose
    // authority a run carries.
    ann_context_ = Mint(agent_, ann_session_, ann_, "owner");
    bob_context_ = Mint(agent_, bob_session_, bob_, "member");
  }

  std::string Mint(const std::string& agent, const std::string& session, const std::string& user,
                   std::string_view role) {
    auto token = proxy_->IssueScopedActorContext(ws_, agent, session, "", "", user, role, 0);
    // On failure the test is marked failed and an empty string comes back, which Body would then
    // leave out of a request altogether.
    EXPECT_TRUE(token) << token.error().Message();
    return token ? *token : "";
  }
  // Defaults to the agent-bound workload; a different workload name changes only the token header.
  Reply Post(std::string body, std::string workload = "wl") {
    return Do("POST", kAutomationAuthorizationPath, std::move(body),
              AgentMCPHeaders(std::move(workload)));
  }
  // A request body from key and value pairs; empty values are left out.
  static std::string Body(std::initializer_list<std::pair<std::string_view, std::string>> members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
      // Leaving empty values out makes an empty actor context absent from the JSON, which the
      // handler treats as no person; e.g. {{"action","validate"},{"actorContext",""}} gives
      // {"action":"validate"}.
      if (value.empty()) continue;
      // A comma goes before every member except the first, which is when out still holds only the
      // opening brace.
      if (out.size() > 1) out += ",";
      out += qor::StrCat(Quote(key), ":", Quote(value));
    }
    return out + "}";
  }
  static std::string Authorization(std::string action, std::string actor, std::string kind,
                                   std::string resource, std::string digest = kDigestA,
                                   std::string run = "", std::string session = "") {
    // Arguments follow the request keys in order; run and session default to empty and so are left
    // out of the body.
    return Body({{"action", std::move(action)},
                 {"actorContext", std::move(actor)},
                 {"kind", std::move(kind)},
                 {"resourceId", std::move(resource)},
                 {"definitionDigest", std::move(digest)},
                 {"runId", std::move(run)},
                 {"sessionId", std::move(session)}});
  }
  int64_t Sessions(const std::string& id) {
    // Counts session rows by id, to show that refused runs create none and repeated ones create
    // one.
    return Count("SELECT count(*) FROM agent_sessions WHERE id = $1", {id});
  }
  int64_t Executions(const std::string& run) {
    // Counts execution bindings of a run id.
    return Count("SELECT count(*) FROM agent_automation_executions WHERE run_id = $1", {run});
  }

  TestIntrospector introspector_;
  std::unique_ptr<agentproxy::Proxy> proxy_;
  std::unique_ptr<ProxyActorContexts> actor_contexts_;
  std::unique_ptr<WithForeignClaims> contexts_;
  std::string ann_, bob_, agent_, ann_session_, bob_session_, ann_context_, bob_context_;
};

// The steps share one database and run in order, so the automation registered in the fourth step
// is what later validate and authorize steps resolve.
TEST_F(AutomationAuthorizationTest, Matrix) {
  // The stored record as the handler writes it back: workspace and agent taken from the workload
  // token, version 1, and the newline that ends each JSON reply.
  const std::string registered =
      qor::StrCat("{\"workspaceId\":", Quote(ws_), ",\"agentId\":", Quote(agent_),
                  ",\"kind\":\"workflow\",\"resourceId\":\"wf-1\",\"definitionDigest\":",
                  Quote(kDigestA), ",\"version\":1}\n");
  // Ann's real context issued for another agent id; it is refused because the workload token names
  // agent_.
  const std::string other_agent = Mint("agt_other", ann_session_, ann_, "owner");
  // A real context for Bob in Ann's session, so registering with it is refused with 403.
  const std::string outsider = Mint(agent_, ann_session_, bob_, "member");
  // Only the token, the user actor, the workspace and the agent are checked here; a tool
  // scope narrows what the person's turn may call, not who set the automation up.
  auto scoped = [&](const std::string& agent) {
    ActorContextClaims c;
    c.workspace_id = ws_;
    c.agent_id = agent;
    c.session_id = ann_session_;
    c.actor_type = "user";
    c.actor_id = ann_;
    c.user_id = ann_;
    c.role = "owner";
    c.tool_scope = {"outreach.read"};
    return c;
  };
  // These names resolve only through the test issuer; "scoped-elsewhere" differs from "scoped"
  // only in its agent id.
  contexts_->foreign.Set("scoped", scoped(agent_));
  contexts_->foreign.Set("scoped-elsewhere", scoped("agt_other"));
  // The reply the tool-scoped registration must give, for a separate event automation so wf-1 is
  // left alone.
  const std::string registered_scoped =
      qor::StrCat("{\"workspaceId\":", Quote(ws_), ",\"agentId\":", Quote(agent_),
                  ",\"kind\":\"event\",\"resourceId\":\"ev-1\",\"definitionDigest\":",
                  Quote(kDigestA), ",\"version\":1}\n");
  struct Step {
    std::string name;
    std::string body;
    int status;
    std::string want;  // the whole reply of a 200 unless empty, else the slug
  };
  // In order: what a step stored is there for the steps after it.
  const std::vector<Step> steps = {
      {"register without the person", Authorization("register", "", "workflow", "wf-1"), 403,
       "forbidden"},
      {"register in capitals", Authorization("Register", ann_context_, "workflow", "wf-1"), 409,
       "conflict"},
      {"unknown action", Authorization("revoke", ann_context_, "workflow", "wf-1"), 409,
       "conflict"},
      {"register under the person", Authorization("register", ann_context_, "workflow", "wf-1"),
       200, registered},
      {"register without the person, now that one is stored",
       Authorization("register", "", "workflow", "wf-1"), 403, "forbidden"},
      {"register of a child", Authorization("register", ann_context_, "child", "wf-1"), 409,
       "conflict"},
      {"register from a session the person takes no part in",
       Authorization("register", outsider, "workflow", "wf-2"), 403, "forbidden"},
      {"register with another agent's context",
       Authorization("register", other_agent, "workflow", "wf-1"), 403, "forbidden"},
      {"register with a forged context",
       Authorization("register", "qor_actor_e30.AAAA", "workflow", "wf-1"), 403, "forbidden"},
      {"register under a person whose context carries a tool scope",
       Authorization("register", "scoped", "event", "ev-1"), 200, registered_scoped},
      {"register with a tool-scoped context of another agent",
       Authorization("register", "scoped-elsewhere", "event", "ev-2"), 403, "forbidden"},
      {"validate", Authorization("validate", "", "workflow", "wf-1"), 200,
       "{\"authorized\":true}\n"},
      {"validate with a run id, before any lookup",
       Authorization("validate", "", "workflow", "wf-none", kDigestA, "run-1"), 409, "conflict"},
      {"validate with a session id",
       Authorization("validate", "", "workflow", "wf-1", kDigestA, "", "ses-1"), 409, "conflict"},
      {"validate with the person", Authorization("validate", ann_context_, "workflow", "wf-1"),
       409, "conflict"},
      {"validate of another definition",
       Authorization("validate", "", "workflow", "wf-1", kDigestB), 403, "forbidden"},
      {"validate of an unknown automation", Authorization("validate", "", "workflow", "wf-none"),
       404, "not-found"},
      {"validate of a child", Authorization("validate", "", "child", "wf-1"), 403, "forbidden"},
      {"authorize a child without the person",
       Authorization("authorize", "", "child", "wf-1", kDigestA, "run-c", "ses-run-c"), 403,
       "forbidden"},
      {"authorize with a malformed run id",
       Authorization("authorize", "", "workflow", "wf-1", kDigestA, "-run", "ses-run-x"), 409,
       "conflict"},
  };
  // SCOPED_TRACE tags each failure with its step's name, because all steps share one loop.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Reply r = Post(s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    // A 200 is compared as the whole body; any other status is compared only by its problem slug.
    EXPECT_EQ(s.status == 200 ? r.body : r.Slug(), s.want);
    // Every reply, success or refusal, must carry no-store.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  // The two refused authorize steps named sessions that must not exist: the child one was refused
  // before any lookup, the malformed run after the stored wf-1 resolved.
  EXPECT_EQ(Sessions("ses-run-c"), 0);
  EXPECT_EQ(Sessions("ses-run-x"), 0);
}

// Registers task-1 under Ann first, so the first case can resolve the stored authorization without
// carrying a person.
TEST_F(AutomationAuthorizationTest, AuthorizeBindsOneSessionAndIssuesItsContext) {
  ASSERT_EQ(Post(Authorization("register", ann_context_, "scheduled_task", "task-1")).status, 200);
  struct Case {
    std::string name;
    std::string body;
    std::string run, session, user, role;
  };
  // The first case carries no actor context and takes Ann's user and role from the stored record;
  // the second carries Bob's context, which a child run needs, and takes his.
  const std::vector<Case> cases = {
      {"under the stored author",
       Authorization("authorize", "", "scheduled_task", "task-1", kDigestA, "run-1", "ses-run-1"),
       "run-1", "ses-run-1", ann_, "owner"},
      {"a child under the person of the turn",
       Authorization("authorize", bob_context_, "child", "parent-run", kDigestA, "run-2",
                     "ses-run-2"),
       "run-2", "ses-run-2", bob_, "member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same authorization twice: a context each time, one session and one binding.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Reply r = Post(c.body);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Str("sessionId"), c.session);
      // Reads the returned context with the real proxy, which works only because WithForeignClaims
      // hands issuing to the real issuer.
      auto claims = proxy_->InspectActorContext(r.Str("actorContext"));
      ASSERT_TRUE(claims) << claims.error().Message();
      EXPECT_EQ(claims->workspace_id, ws_);
      EXPECT_EQ(claims->agent_id, agent_);
      EXPECT_EQ(claims->session_id, c.session);
      EXPECT_EQ(claims->user_id, c.user);
      EXPECT_EQ(claims->role, c.role);
      // The handler always issues at chain depth 0.
      EXPECT_EQ(claims->chain_depth, 0);
    }
    // After two identical posts there is still one session and one execution binding, so authorize
    // can be repeated without creating more.
    EXPECT_EQ(Sessions(c.session), 1);
    EXPECT_EQ(Executions(c.run), 1);
    // The session is recorded as created by the person whose authority the run carries.
    EXPECT_EQ(Text("SELECT created_by::text FROM agent_sessions WHERE id = $1", {c.session}),
              c.user);
  }
}

TEST_F(AutomationAuthorizationTest, BodyAndWorkloadChecks) {
  // The body limit is 16 << 10 = 16384 bytes; the wrapper {"action":""} takes 13 bytes, so 16371
  // x's make exactly 16384.
  const std::string padded_16k =
      qor::StrCat("{\"action\":\"", std::string(16384 - 13, 'x'), "\"}");
  ASSERT_EQ(padded_16k.size(), 16384u);
  // One x more gives 16385 bytes, a single byte over the limit.
  const std::string over_16k =
      qor::StrCat("{\"action\":\"", std::string(16384 - 12, 'x'), "\"}");
  struct Case {
    std::string name;
    std::string body;
    std::string workload;
    int status;
    std::string slug;
  };
  // At the limit the body is read and the unknown action gives 409. One byte over, an undeclared
  // key or a wrong type each give 400 invalid-json. The last three fail the workload check with
  // 401, so their malformed bodies are never read.
  const std::vector<Case> cases = {
      {"16 KiB is read", padded_16k, "wl", 409, "conflict"},
      {"16 KiB + 1 byte", over_16k, "wl", 400, "invalid-json"},
      {"undeclared key", "{\"action\":\"validate\",\"agentId\":\"x\"}", "wl", 400,
       "invalid-json"},
      {"a number for a string", "{\"action\":1}", "wl", 400, "invalid-json"},
      {"workspace-wide runtime, body not read", "{not json", "wl-wide", 401, "unauthenticated"},
      {"unknown workload, body not read", "{not json", "wl-nope", 401, "unauthenticated"},
      {"no workload token", Authorization("validate", "", "workflow", "wf-1"), "", 401,
       "unauthenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post(c.body, c.workload);
    // Bodies are cut to 300 characters so the oversized cases do not flood the log.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(r.Slug(), c.slug);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  // Carries the workspace token header alone, without the headers AgentMCPHeaders adds, and is
  // refused with 401.
  Reply no_service =
      Do("POST", kAutomationAuthorizationPath, "{}", {{"X-QOR-Workspace-Token", "wl"}});
  EXPECT_EQ(no_service.status, 401);
}

}  // namespace
}  // namespace keelhouse::httpapi
