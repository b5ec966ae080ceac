// portlatch's connector installation routes: the binding of the workload token, the actor
// context and the envelope before the collaboration model decides, over the real handler
// chain with portlatch's token and a real PostgreSQL.
#include <map>

#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/connector_records.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;

// This stub satisfies the collaboration service's lifecycle dependency. Every RevokeConnection
// call succeeds and does nothing.
class NoLifecycle final : public collaboration::ConnectorLifecycle {
 public:
  qor::Status RevokeConnection(const qor::Ctx&, std::string_view, std::string_view) override {
    return qor::Ok();
  }
};

class InstallationRoutesTest : public ApiTest {
 protected:
  void Configure(Server& server) override {
    // The catalog is initialised before the service is built, because the installation created
    // below names the "clickup" catalog entry.
    ASSERT_TRUE(collaboration::InitConnectorCatalog());
    collab_db_ = std::make_unique<collaboration::Postgres>(*pool_);
    // The service keeps a pointer to collab_db_. collab_db_ is declared before collab_, so it is
    // destroyed after the service.
    auto collab = collaboration::Service::New(collab_db_.get(), {&lifecycle_});
    ASSERT_TRUE(collab) << collab.error().Message();
    collab_ = std::move(*collab);
    server.WithCollaboration(*collab_);
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(issuer_);

    // The process id in the names keeps the workspaces of separate test processes distinct on a
    // shared database.
    ws_ = Workspace("ann", "inst-" + std::to_string(::getpid()));
    other_ws_ = Workspace("ann", "inst-other-" + std::to_string(::getpid()));
    owner_ = UserID("ann");
    domain::Principal ann;
    ann.user_id = owner_;
    collaboration::CreateAgentInput agent;
    agent.name = "Helper";
    auto made = collab_->CreateAgent(Ctx(), ann, ws_, agent, {});
    ASSERT_TRUE(made) << made.error().Message();
    agent_ = made->value.id;
    agent.name = "Other";
    auto other = collab_->CreateAgent(Ctx(), ann, ws_, agent, {});
    ASSERT_TRUE(other) << other.error().Message();
    other_agent_ = other->value.id;
    // The session row and its participant row are inserted with plain SQL. The owner is a writing
    // participant of that session.
    session_ = Text(
        "INSERT INTO agent_sessions (workspace_id, agent_id, title, visibility, created_by) "
        "VALUES ($1::uuid, $2, 'S', 'workspace', $3::uuid) RETURNING id",
        {ws_, agent_, owner_});
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agent_session_participants (workspace_id, session_id, "
                            "user_id, can_write) VALUES ($1::uuid, $2, $3::uuid, true)",
                            {ws_, session_, owner_}));
    collaboration::CreateConnectorInstallationInput in;
    in.catalog_id = "clickup";
    in.scope_kind = "workspace";
    in.display_name = "Tasks";
    auto inst = collab_->CreateConnectorInstallation(Ctx(), ann, ws_, in, {});
    ASSERT_TRUE(inst) << inst.error().Message();
    installation_ = inst->value.id;
    // Bound to the installation by the connection trigger, as the connector operations do.
    auto tx = pool_->Begin(Ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Ctx(), "SELECT set_config('qor.connector_installation_id', $1, true)",
                         {installation_}));
    ASSERT_TRUE(tx->Exec(Ctx(),
                         "INSERT INTO connections (workspace_id, category, provider, "
                         "display_name, status, created_by) VALUES ($1::uuid, 'files', "
                         "'clickup', 'Tasks', 'connected', $2::uuid)",
                         {ws_, owner_}));
    ASSERT_TRUE(tx->Commit(Ctx()));

    // These two workload tokens are known to the introspector. Any other token, such as "wl-bad",
    // fails introspection, and "wl-no-agent" introspects without an agent id.
    introspector_.Set("wl-good", {ws_, agent_, "system:serviceaccount:x:y", "t1"});
    introspector_.Set("wl-no-agent", {ws_, "", "system:serviceaccount:x:y", "t2"});
    // Each actor-context token differs from ac-session in one claim: session, agent, actor type,
    // project, workspace or user. Each refusal case can therefore be traced to a single mismatch.
    Claims("ac-session", ws_, agent_, session_, "", "", "user", owner_);
    Claims("ac-plain", ws_, agent_, "", "", "", "user", owner_);
    Claims("ac-other-agent", ws_, other_agent_, session_, "", "", "user", owner_);
    Claims("ac-outreach", ws_, agent_, session_, "", "", "outreach", owner_);
    Claims("ac-project", ws_, agent_, session_, "prj_1", "", "user", owner_);
    Claims("ac-plain-project", ws_, agent_, "", "prj_1", "", "user", owner_);
    Claims("ac-other-ws", other_ws_, agent_, session_, "", "", "user", owner_);
    Claims("ac-no-user", ws_, agent_, session_, "", "", "user", "");
  }
  // The arguments are ordered token, workspace, agent, session, project, channel, actor type,
  // user, and the call registers those claims with the test issuer.
  void Claims(std::string token, std::string workspace, std::string agent, std::string session,
              std::string project, std::string channel, std::string type, std::string user) {
    ActorContextClaims c;
    c.workspace_id = std::move(workspace);
    c.agent_id = std::move(agent);
    c.session_id = std::move(session);
    c.project_id = std::move(project);
    c.channel_id = std::move(channel);
    c.actor_type = std::move(type);
    c.user_id = std::move(user);
    issuer_.Set(std::move(token), std::move(c));
  }

  // The portlatch bearer token is always sent. The workload header is left out when the token is
  // empty, which is how the "no workload token" case is built.
  static Fields Headers(std::string workload) {
    Fields f = {{"Authorization", "Bearer " + kPortlatchToken}};
    if (!workload.empty()) f.push_back({"X-QOR-Workspace-Token", std::move(workload)});
    return f;
  }
  Reply Access(std::string_view verb, std::string body, std::string workload = "wl-good") {
    return Do("POST",
              "/internal/v1/connector-installations/" + installation_ + "/" + std::string(verb),
              std::move(body), Headers(std::move(workload)));
  }
  // The token is spliced into the JSON without escaping. The C++ text "\\n" therefore reaches the
  // server as the JSON escape for a newline, which trimming later removes.
  static std::string ActorBody(std::string_view token) {
    return "{\"actor_context\":\"" + std::string(token) + "\"}";
  }

  // The invocation id and idempotency key are derived from the event id, so each call with a new
  // id records a distinct event.
  domain::InternalAuditEvent Event(std::string id) {
    domain::InternalAuditEvent e;
    e.event_id = id;
    e.invocation_id = "inv-" + id;
    e.idempotency_key = "key-" + id;
    e.actor = {"user", owner_};
    e.capability = "files";
    e.provider = "clickup";
    e.operation = "files.clickup.tasks.get";
    e.risk = "read";
    e.phase = "provider_started";
    e.payload_hash = std::string(64, 'a');
    e.occurred_at = clock_.Now();
    e.metadata.text = "{}";
    return e;
  }
  // By default the envelope carries ac-session but no agent, session or project. The workspace
  // field only builds the request path and is never written into the body.
  struct Envelope {
    std::string actor_context = "ac-session";
    std::string agent_id;
    std::string session_id;
    std::string project_id;
    std::string workspace;
  };
  // This envelope matches ac-session and wl-good in every field, so it passes binding.
  Envelope Bound() { return {"ac-session", agent_, session_, "", ws_}; }
  template <class T>
  Reply Record(std::string_view kind, const Envelope& env, const T& record,
               std::string workload = "wl-good") {
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject();
    w.Key("actor_context").String(env.actor_context);
    w.Key("agent_id").String(env.agent_id);
    w.Key("session_id").String(env.session_id);
    w.Key("project_id").String(env.project_id);
    // Any kind other than "audit-events" puts the record under the "outcome" key.
    w.Key(kind == "audit-events" ? "event" : "outcome");
    domain::WriteJson(w, record);
    w.EndObject();
    return Do("POST",
              "/internal/v1/workspaces/" + env.workspace + "/connector-installations/" +
                  installation_ + "/" + std::string(kind),
              std::move(body), Headers(std::move(workload)));
  }

  NoLifecycle lifecycle_;
  TestIntrospector introspector_;
  TestIssuer issuer_;
  std::unique_ptr<collaboration::Postgres> collab_db_;
  std::unique_ptr<collaboration::Service> collab_;
  std::string ws_;
  std::string other_ws_;
  std::string owner_;
  std::string agent_;
  std::string other_agent_;
  std::string session_;
  std::string installation_;
};

TEST_F(InstallationRoutesTest, ResolveAndInspectBinding) {
  struct Case {
    const char* name;
    const char* verb;
    std::string body;
    std::string workload;
    int status;
  };
  // The cases cover each claim mismatch, blank or unknown contexts, missing or agentless
  // workloads, and the token-before-body order for these two verbs.
  const Case kCases[] = {
      {"resolve in a session", "resolve", ActorBody("ac-session"), "wl-good", 200},
      {"inspect without session", "inspect", ActorBody(" ac-plain\\n"), "wl-good", 200},
      {"resolve without session id", "resolve", ActorBody("ac-plain"), "wl-good", 403},
      {"inspect with a session id", "inspect", ActorBody("ac-session"), "wl-good", 403},
      {"inspect with a project", "inspect", ActorBody("ac-plain-project"), "wl-good", 403},
      {"another agent's context", "resolve", ActorBody("ac-other-agent"), "wl-good", 403},
      {"actor type outreach", "resolve", ActorBody("ac-outreach"), "wl-good", 403},
      {"another workspace's context", "resolve", ActorBody("ac-other-ws"), "wl-good", 403},
      {"no user", "resolve", ActorBody("ac-no-user"), "wl-good", 403},
      {"unknown context", "resolve", ActorBody("qor_actor_forged"), "wl-good", 403},
      {"blank context", "resolve", ActorBody("  "), "wl-good", 401},
      {"no workload token", "resolve", ActorBody("ac-session"), "", 401},
      {"workload without agent", "inspect", ActorBody("ac-plain"), "wl-no-agent", 401},
      {"bad token before a malformed body", "resolve", "{not json", "wl-bad", 401},
      {"good token, malformed body", "resolve", "{not json", "wl-good", 400},
      {"undeclared field", "inspect", R"({"actor_context":"ac-plain","x":1})", "wl-good", 400},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // Each case uses its own verb, body and workload token against the fixture's installation.
    Reply r = Access(tc.verb, tc.body, tc.workload);
    EXPECT_EQ(r.status, tc.status) << r.body;
  }
  // Besides its status, a successful resolve is checked for the fields it returns.
  Reply ok = Access("resolve", ActorBody("ac-session"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Str("installation_id"), installation_);
  EXPECT_EQ(ok.Str("workspace_id"), ws_);
  // No project id is returned because ac-session has an empty project claim.
  EXPECT_EQ(ok.Json().Find("project_id"), nullptr);
  EXPECT_EQ(ok.Json().Find("endpoint"), nullptr);
  EXPECT_EQ(ok.Str("execution_kind"), "legacy_connection");
  // Without portlatch's token nothing is looked at.
  EXPECT_EQ(Do("POST", "/internal/v1/connector-installations/" + installation_ + "/resolve",
               ActorBody("ac-session"), {{"X-QOR-Workspace-Token", "wl-good"}})
                .status,
            401);
  // With the issuer turned off, both verbs answer 403, even for contexts that would otherwise be
  // accepted.
  issuer_.has_issuer = false;
  EXPECT_EQ(Access("resolve", ActorBody("ac-session")).status, 403);
  EXPECT_EQ(Access("inspect", ActorBody("ac-plain")).status, 403);
}

TEST_F(InstallationRoutesTest, AuditAndOutcomeBinding) {
  using Edit = std::function<void(Envelope&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string workload;
    int status;
  };
  // Each case edits one value of the bound envelope, or the workload token, and expects the same
  // status from both audit events and usage outcomes.
  const Case kCases[] = {
      {"another agent's context", [](Envelope& e) { e.actor_context = "ac-other-agent"; },
       "wl-good", 403},
      {"body names another agent", [&](Envelope& e) { e.agent_id = other_agent_; }, "wl-good", 403},
      {"actor type outreach", [](Envelope& e) { e.actor_context = "ac-outreach"; }, "wl-good", 403},
      {"project only in the context", [](Envelope& e) { e.actor_context = "ac-project"; },
       "wl-good", 403},
      {"project only in the body", [](Envelope& e) { e.project_id = "prj_1"; }, "wl-good", 403},
      {"another session in the body", [](Envelope& e) { e.session_id = "ses_other"; }, "wl-good",
       403},
      {"context without session", [](Envelope& e) { e.actor_context = "ac-plain"; }, "wl-good",
       403},
      {"another workspace in the path", [&](Envelope& e) { e.workspace = other_ws_; }, "wl-good",
       403},
      {"unknown context", [](Envelope& e) { e.actor_context = "qor_actor_forged"; }, "wl-good",
       403},
      {"blank context", [](Envelope& e) { e.actor_context = " "; }, "wl-good", 401},
      {"bad workload token", [](Envelope&) {}, "wl-bad", 401},
  };
  // The counter gives each case its own event and outcome ids, so a wrongly accepted record could
  // not be hidden as a duplicate.
  int n = 0;
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Envelope env = Bound();
    tc.edit(env);
    const std::string id = "bind-" + std::to_string(n++);
    EXPECT_EQ(Record("audit-events", env, Event(id), tc.workload).status, tc.status);
    domain::UsageOutcome o;
    o.outcome_id = id;
    EXPECT_EQ(Record("usage-outcomes", env, o, tc.workload).status, tc.status);
  }
  // None of the refused cases may leave an installation audit row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE resource_type = "
                  "'connector_installation'"),
            0);

  // The body is read first: a bad workload token and a malformed body answer 400.
  EXPECT_EQ(Do("POST",
               "/internal/v1/workspaces/" + ws_ + "/connector-installations/" + installation_ +
                   "/audit-events",
               "{not json", Headers("wl-bad"))
                .status,
            400);

  // The bound envelope is stored with 204 and an empty body, first as an audit event and then as
  // its matching outcome.
  Reply stored = Record("audit-events", Bound(), Event("call-1"));
  EXPECT_EQ(stored.status, 204) << stored.body;
  EXPECT_EQ(stored.body, "");
  domain::UsageOutcome o;
  o.outcome_id = "call-1-outcome";
  o.invocation_id = "inv-call-1";
  o.idempotency_key = "key-call-1";
  o.operation = "files.clickup.tasks.get";
  o.outcome = "succeeded";
  o.provider_status = 200;
  o.attempt_count = 1;
  o.started_at = clock_.Now();
  o.finished_at = clock_.Now() + 1s;
  Reply outcome = Record("usage-outcomes", Bound(), o);
  EXPECT_EQ(outcome.status, 204) << outcome.body;
  EXPECT_EQ(outcome.body, "");

  // With the issuer off, even the bound envelope is refused with 403 on both routes.
  issuer_.has_issuer = false;
  EXPECT_EQ(Record("audit-events", Bound(), Event("call-2")).status, 403);
  EXPECT_EQ(Record("usage-outcomes", Bound(), o).status, 403);
}

// A database failure of the collaboration operation is a 500 that is logged; a domain
// refusal is not.
TEST_F(InstallationRoutesTest, UnexpectedErrorsAreLogged) {
  // A first event is accepted. The second one, changed to phase "provider_finished", is refused by
  // the domain with 409 and must not log "request failed".
  EXPECT_EQ(Record("audit-events", Bound(), Event("refused-by-domain")).status, 204);
  domain::InternalAuditEvent bad = Event("refused-by-domain-2");
  bad.phase = "provider_finished";
  EXPECT_EQ(Record("audit-events", Bound(), bad).status, 409);
  EXPECT_EQ(Log().find("request failed"), std::string::npos) << Log();
  // Once inserts into audit_events are refused, the store call fails with 500 and logs "request
  // failed". The log still must not contain the actor-context or workload tokens.
  RefuseWrites("audit_events", "INSERT");
  Reply broken = Record("audit-events", Bound(), Event("broken"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(Log().find("request failed"), std::string::npos);
  EXPECT_EQ(Log().find("ac-session"), std::string::npos);
  EXPECT_EQ(Log().find("wl-good"), std::string::npos);
}

}  // namespace
}  // namespace keelhouse::httpapi
