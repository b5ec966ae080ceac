// keelhouse's side of the MCP SDK tests (and of bench/workspace-mcp.sh and
// bench/managed-state.sh): the real handler chain over a fresh test database with the real
// collaboration model, serving the workspace and direct-message MCP endpoints on a loopback
// port. The runtime identity service and the actor-context issuer are the real ones; only the
// local runtime behind the workload token is the test's own (one owner's turn of one agent),
// and so are the agents' runtimes, which leave every run queued. Prints one JSON line {"url",
// "dmUrl", "serviceToken", "workloadToken", "actorContext", "dmActorContext" (the owner's
// turn inside the agent's DM with the owner), "workspaceId", "userId", "agentId",
// "databaseUrl"} and serves until standard input closes or its time runs out (the first
// argument, in seconds; two minutes by default). With the second argument "managed" the
// turn's session is a real record, the workspace has a few more members, and the line adds
// "sessionId". With "computers" it also serves the computer MCP endpoint over the real computer
// service (its clock stands still, so its computers stay online) and a tidewire stand-in that
// answers each operation by its args' "case", and the line adds "computerUrl",
// "computerActorContext" (a private session of the owner's) and "computerSharedActorContext"
// (a session of a public project that a member who may not write there can read).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/log/log.hpp"
#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "libs/pg/pool.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/agent_message_hooks.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/agents.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/computers/postgres.hpp"
#include "services/keelhouse/internal/computers/service.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/proxy_actor_contexts.hpp"
#include "services/keelhouse/internal/httpapi/runtime_identity.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/store.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"
#include "services/keelhouse/internal/runtimeidentity/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/service_auth.hpp"
#include "services/keelhouse/internal/runtimeidentity/verifiers.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/runtimes.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace {

using namespace std::chrono_literals;
namespace kh = keelhouse;

class NoBrowserSessions final : public kh::auth::KratosResolver {
 public:
  qor::Result<kh::auth::KratosIdentity> Resolve(const qor::Ctx &,
                                                const qor::net::Request &) override {
    return qor::Fail(kh::domain::ErrUnauthenticated);
  }
};

// The local agent runtime as the token review and the binding check would see it: one live
// workload in the workspace's namespace, running for one agent.
class OneWorkload final : public kh::runtimeidentity::WorkspaceTokenVerifier,
                          public kh::runtimeidentity::WorkspaceRuntimeBindingVerifier {
 public:
  OneWorkload(std::string token, std::string workspace_id, std::string agent_id)
      : token_(std::move(token)),
        workspace_id_(std::move(workspace_id)),
        agent_id_(std::move(agent_id)) {}

  qor::Result<kh::runtimeidentity::TokenReviewIdentity> Verify(const qor::Ctx &,
                                                               std::string_view token) override {
    if (token != token_) return qor::Fail(kh::domain::ErrUnauthenticated);
    return kh::runtimeidentity::TokenReviewIdentity{
        .username = qor::StrCat(
            "system:serviceaccount:", kh::runtimeidentity::kDefaultWorkspaceNamespacePrefix,
            workspace_id_, ":", kAccount),
        .uid = std::string(kUid),
        .token_id = "t1"};
  }

  qor::Result<kh::runtimeidentity::RuntimeBinding> VerifyBinding(const qor::Ctx &,
                                                                 std::string_view workspace_id,
                                                                 std::string_view namespace_name,
                                                                 std::string_view service_account,
                                                                 std::string_view uid) override {
    if (workspace_id != workspace_id_ ||
        namespace_name !=
            qor::StrCat(kh::runtimeidentity::kDefaultWorkspaceNamespacePrefix, workspace_id_) ||
        service_account != kAccount || uid != kUid) {
      return qor::Fail(kh::domain::ErrUnauthenticated);
    }
    return kh::runtimeidentity::RuntimeBinding{.agent_id = agent_id_};
  }

 private:
  // An agent runtime's own service account, not the workspace-wide one.
  static constexpr std::string_view kAccount = "agent-sdk-identity";
  static constexpr std::string_view kUid = "0f7c2a4e-sdk-workload";
  std::string token_;
  std::string workspace_id_;
  std::string agent_id_;
};

// Every agent's runtime takes runs, and nothing dispatches them: a started run stays queued.
class QueuedRuns final : public kh::collaboration::AgentRunDispatcher {
 public:
  qor::Status DispatchRun(const qor::Ctx &, const kh::collaboration::AgentRunDispatch &) override {
    return qor::Ok();
  }
  qor::Result<bool> RuntimeReady(const qor::Ctx &, std::string_view, std::string_view) override {
    return true;
  }
  qor::Status StopRun(const qor::Ctx &, const kh::collaboration::AgentRunStop &) override {
    return qor::Fail(kh::domain::ErrConflict, "no runtime runs here");
  }
};

int Fail(std::string_view what, const qor::Error &err) {
  std::cerr << what << ": " << err.Message() << "\n";
  return 1;
}

// tidewire's answer to an operation, chosen by the args' "case"; "revoke" revokes the computer
// "spare" while the operation runs.
qor::testkit::StandinReply ScriptedOperation(qor::pg::Pool& pool,
                                             const qor::testkit::StandinRequest& r) {
  qor::testkit::StandinReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  auto body = qor::json::Parse(r.body);
  const qor::json::Value* args = body ? body->Find("args") : nullptr;
  const qor::json::Value* which = args != nullptr ? args->Find("case") : nullptr;
  const std::string c = which != nullptr && which->is_string() ? which->string_value() : "";
  if (c == "png") {
    reply.body = R"({"ok":true,"value":{"mimeType":"image/png","data":"iVBORw0KGgo="}})";
  } else if (c == "empty-png") {
    reply.body = R"({"ok":true,"value":{"mimeType":"image/png","data":""}})";
  } else if (c == "failed") {
    reply.body = R"({"ok":false,"error":"the host refused"})";
  } else if (c == "tidewire-error") {
    reply.status = 500;
    reply.body = R"({"code":"internal"})";
  } else if (c == "revoke") {
    (void)pool.Exec(qor::Ctx::Background().WithTimeout(10s),
                    "UPDATE computers SET enabled = false, generation = generation + 1 "
                    "WHERE id = 'spare'",
                    {});
    reply.body = R"({"ok":true,"value":"withheld"})";
  } else {
    reply.body = R"({"ok":true,"value":{"stdout":"hello\n"}})";
  }
  return reply;
}

int Run(std::chrono::seconds serve_for, bool managed, bool with_computers) {
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(60s);
  std::string database_url;
  // As the keelhouse program: one worker per pooled connection.
  constexpr int kPoolSize = 20;
  auto pool = kh::database::FreshTestPool(kPoolSize, &database_url);
  if (!pool) return Fail("test database", pool.error());
  kh::store::Postgres db(**pool);
  kh::httpapi::PostgresStore store(db);
  kh::auth::StoreUsers users(db);
  NoBrowserSessions resolver;
  kh::auth::Authenticator authenticator(users, resolver);

  const std::string service_token(40, 's');
  auto service_auth = kh::runtimeidentity::NewScopedServiceAuthenticator(
      {{"portlatch", kh::runtimeidentity::StaticSecretSource(service_token)}});
  if (!service_auth) return Fail("service authenticator", service_auth.error());

  kh::collaboration::Postgres collab_db(**pool);
  auto collab = kh::collaboration::Service::New(&collab_db, {});
  if (!collab) return Fail("collaboration", collab.error());
  (*collab)->DisableChannels();
  QueuedRuns runs;
  (*collab)->ConfigureAgentRunDispatcher(&runs);

  auto owner = kh::store::EnsureUser(db, ctx, "sdk-owner", "owner@example.com", "Owner");
  if (!owner) return Fail("owner", owner.error());
  kh::store::CreateWorkspaceParams params;
  params.owner_user_id = owner->id;
  params.name = "SDK workspace";
  params.slug = "sdk-" + std::to_string(::getpid());
  params.max_owned = 10;
  params.runtime_environment = "staging";
  auto ws = kh::store::CreateWorkspace(db, ctx, params);
  if (!ws) return Fail("workspace", ws.error());

  kh::collaboration::AgentDMs agent_dms;
  (*collab)->ConfigureAgentDMs(&agent_dms);
  // The calling agent is a real one: the runs it starts name it as their origin.
  kh::domain::Principal owner_principal;
  owner_principal.user_id = owner->id;
  kh::collaboration::CreateAgentInput agent_input;
  agent_input.name = "SDK agent";
  auto agent = (*collab)->CreateAgent(ctx, owner_principal, ws->id, agent_input, {});
  if (!agent) return Fail("agent", agent.error());
  const std::string agent_id = agent->value.id;
  kh::collaboration::CreateDirectMessageInput dm_input;
  dm_input.agent_id = agent_id;
  auto dm = (*collab)->CreateDirectMessage(ctx, owner_principal, ws->id, dm_input, {});
  if (!dm) return Fail("agent direct message", dm.error());
  std::string session_id = "ses_sdk";
  if (managed) {
    kh::collaboration::CreateSessionInput session_in;
    session_in.title = "Bench";
    session_in.visibility = "workspace";
    auto session =
        (*collab)->CreateSession(ctx, owner_principal, ws->id, agent_id, session_in, {});
    if (!session) return Fail("session", session.error());
    session_id = session->value.id;
    for (int i = 0; i < 5; ++i) {
      const std::string name = "member-" + std::to_string(i);
      auto user = kh::store::EnsureUser(db, ctx, name, name + "@example.com", "Member " + name);
      if (!user) return Fail("member", user.error());
      auto added = (*pool)->Exec(ctx,
                                 "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                                 "VALUES ($1, $2, 'member')",
                                 {ws->id, user->id});
      if (!added) return Fail("membership", added.error());
    }
  }

  // Only the local-runtime lookup is the test's own: one workload of the agent.
  const std::string workload_token = "wl-sdk";
  OneWorkload workload(workload_token, ws->id, agent_id);
  kh::store::RuntimeIdentityRepository identity_repository(db);
  auto identity = kh::runtimeidentity::NewRuntimeIdentityService(
      &identity_repository, &workload, kh::runtimeidentity::kDefaultWorkspaceRuntimeServiceAccount,
      kh::runtimeidentity::kDefaultWorkspaceNamespacePrefix, &workload);
  if (!identity) return Fail("runtime identity", identity.error());
  kh::httpapi::RuntimeIdentity introspector(*identity);

  auto proxy = kh::agentproxy::NewProxy(nullptr, qor::log::Logger(), {std::string(32, 'k')});
  if (!proxy) return Fail("agent proxy", proxy.error());
  kh::httpapi::ProxyActorContexts actor_contexts(**proxy);
  auto actor_context = (*proxy)->IssueScopedActorContext(ws->id, agent_id, session_id, "", "",
                                                         owner->id, "owner", 0);
  if (!actor_context) return Fail("actor context", actor_context.error());
  auto dm_actor_context = (*proxy)->IssueScopedActorContext(
      ws->id, agent_id, dm->value.agent_session_id, "", "", owner->id, "owner", 0);
  if (!dm_actor_context) return Fail("actor context", dm_actor_context.error());

  qor::log::LoggerOptions log_options;
  log_options.sink = [](std::string_view line) { std::cerr << line; };
  kh::httpapi::Server server(store, authenticator, qor::log::Logger(log_options), {});
  server.WithRuntimeIdentity(*service_auth);
  server.WithCollaboration(**collab);
  server.WithWorkloadIntrospector(introspector);
  server.WithAgentProxy(actor_contexts);

  // The computer endpoint's services, with their data.
  qor::testkit::StandinHttp tidewire;
  std::unique_ptr<kh::httpapi::TidewireProxy> tidewire_proxy;
  const qor::FakeClock frozen(std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now()));
  kh::computers::Postgres computer_store(**pool);
  kh::computers::CollaborationAuthorizer computer_authorizer(**collab);
  std::unique_ptr<kh::computers::Service> computers;
  std::string computer_actor, computer_shared_actor;
  if (with_computers) {
    if (auto st = tidewire.Start(); !st) return Fail("tidewire stand-in", st.error());
    tidewire.SetHandler([&pool = **pool](const qor::testkit::StandinRequest& r) {
      return ScriptedOperation(pool, r);
    });
    auto made_proxy = kh::httpapi::NewTidewireProxy(
        tidewire.base_url(), "wss://docs.example/documents",
        kh::runtimeidentity::StaticSecretSource(std::string(40, 't')), nullptr, false);
    if (!made_proxy) return Fail("tidewire proxy", made_proxy.error());
    tidewire_proxy = std::move(*made_proxy);
    auto made = kh::computers::NewService(&computer_store, &computer_authorizer, &frozen);
    if (!made) return Fail("computers", made.error());
    computers = std::move(*made);
    computers->WithSigningKey(std::string(32, 'c'));
    computers->WithAgentAuthorizer([&server](const qor::Ctx& c, const kh::computers::Claims& claims,
                                             const kh::computers::Computer& computer) {
      return server.authorizeComputerSession(c, claims, computer);
    });
    server.WithTidewire(*tidewire_proxy);
    server.WithComputers(*computers);

    kh::collaboration::CreateProjectInput project_in{"lab", "Lab", "", "public"};
    auto project = (*collab)->CreateProject(ctx, owner_principal, ws->id, project_in, {});
    if (!project) return Fail("project", project.error());
    kh::domain::Principal device = owner_principal;
    device.auth_method = std::string(kh::domain::kAuthMethodDevice);
    for (const auto& [id, project_id] :
         std::vector<std::pair<std::string, std::string>>{
             {"wide", ""}, {"spare", ""}, {"lab-desk", project->value.id}}) {
      kh::computers::Configuration cfg;
      cfg.name = "Desk " + id;
      cfg.platform = "linux";
      cfg.workspace_wide = project_id.empty();
      if (!project_id.empty()) cfg.project_ids = {project_id};
      cfg.consent_version = 2;
      auto computer = computers->Configure(ctx, device, ws->id, id, cfg);
      if (!computer) return Fail("computer", computer.error());
      auto beat = computers->Heartbeat(ctx, device, ws->id, id, 1);
      if (!beat) return Fail("computer heartbeat", beat.error());
    }
    // A member reads the public project's sessions but may not write in the project.
    auto member = kh::store::EnsureUser(db, ctx, "sdk-member", "member@example.com", "Member");
    if (!member) return Fail("member", member.error());
    auto added = (*pool)->Exec(ctx,
                               "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                               "VALUES ($1, $2, 'member')",
                               {ws->id, member->id});
    if (!added) return Fail("member membership", added.error());
    for (const auto& [project_id, out] : std::vector<std::pair<std::string, std::string*>>{
             {"", &computer_actor}, {project->value.id, &computer_shared_actor}}) {
      kh::collaboration::CreateSessionInput in;
      in.title = "Computers";
      in.visibility = project_id.empty() ? "private" : "project";
      in.project_id = project_id;
      auto session = (*collab)->CreateSession(ctx, owner_principal, ws->id, agent_id, in, {});
      if (!session) return Fail("session", session.error());
      auto context = (*proxy)->IssueScopedActorContext(
          ws->id, agent_id, session->value.id, project_id, "", owner->id, "owner", 0);
      if (!context) return Fail("actor context", context.error());
      *out = *context;
    }
  }

  qor::net::Handler handler = server.Handler();
  qor::net::ServerOptions options;
  options.worker_threads = kPoolSize;
  server.ConfigureListener(options);
  auto listener = qor::net::Server::Listen(options, std::move(handler));
  if (!listener) return Fail("listen", listener.error());
  (*listener)->Start();

  std::string line;
  qor::json::Writer w(line);
  const std::string origin = "http://" + (*listener)->address();
  w.BeginObject().Key("url").String(origin + "/internal/v1/workspace/mcp");
  w.Key("dmUrl").String(origin + "/internal/v1/agent-dm/mcp");
  w.Key("serviceToken").String(service_token).Key("workloadToken").String(workload_token);
  w.Key("actorContext").String(*actor_context).Key("dmActorContext").String(*dm_actor_context);
  w.Key("workspaceId").String(ws->id);
  w.Key("userId").String(owner->id).Key("agentId").String(agent_id);
  w.Key("databaseUrl").String(database_url);
  if (managed) w.Key("sessionId").String(session_id);
  if (with_computers) {
    w.Key("computerUrl").String(origin + "/internal/v1/computers/mcp");
    w.Key("computerActorContext").String(computer_actor);
    w.Key("computerSharedActorContext").String(computer_shared_actor);
  }
  w.EndObject();
  std::cout << line << std::endl;

  // Standard input closing ends the peer; a watchdog bounds a forgotten one.
  std::thread watchdog([serve_for] {
    std::this_thread::sleep_for(serve_for);
    std::_Exit(2);
  });
  watchdog.detach();
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  (void)(*listener)->Shutdown(5s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  const bool managed = argc > 2 && std::string_view(argv[2]) == "managed";
  const bool with_computers = argc > 2 && std::string_view(argv[2]) == "computers";
  return Run(seconds > 0 ? std::chrono::seconds(seconds) : 120s, managed, with_computers);
}
