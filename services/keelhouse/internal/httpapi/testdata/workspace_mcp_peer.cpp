// keelhouse's side of the MCP SDK test: the real handler chain over a fresh test database
// with the real collaboration model, serving the workspace MCP endpoint on a loopback port.
// The workload and actor-context checks get the test's own identities (one owner's turn of
// one agent). Prints one JSON line {"url", "serviceToken", "workloadToken", "actorContext",
// "workspaceId"} and serves until standard input closes or two minutes pass.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "libs/json/writer.hpp"
#include "libs/log/log.hpp"
#include "libs/net/server.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/store.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/runtimeidentity/service_auth.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace {

using namespace std::chrono_literals;
namespace kh = keelhouse;

class NoBrowserSessions final : public kh::auth::KratosResolver {
 public:
  qor::Result<kh::auth::KratosIdentity> Resolve(const qor::Ctx&,
                                                const qor::net::Request&) override {
    return qor::Fail(kh::domain::ErrUnauthenticated);
  }
};

int Fail(std::string_view what, const qor::Error& err) {
  std::cerr << what << ": " << err.Message() << "\n";
  return 1;
}

int Run() {
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(60s);
  auto pool = kh::database::FreshTestPool(8);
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

  // The one place that stands in for the runtime identity and the actor-context issuer.
  kh::httpapi::apitest::TestIntrospector introspector;
  kh::httpapi::apitest::TestIssuer issuer;
  const std::string workload_token = "wl-sdk";
  const std::string actor_context = "qor_actor_sdk";
  introspector.Set(workload_token,
                   {ws->id, "agt_sdk", "system:serviceaccount:qor-ws:agent-sdk-identity", "t1"});
  kh::httpapi::ActorContextClaims claims;
  claims.workspace_id = ws->id;
  claims.agent_id = "agt_sdk";
  claims.session_id = "ses_sdk";
  claims.actor_type = "user";
  claims.user_id = owner->id;
  claims.role = "owner";
  issuer.Set(actor_context, claims);

  qor::log::LoggerOptions log_options;
  log_options.sink = [](std::string_view line) { std::cerr << line; };
  kh::httpapi::Server server(store, authenticator, qor::log::Logger(log_options), {});
  server.WithRuntimeIdentity(*service_auth);
  server.WithCollaboration(**collab);
  server.WithWorkloadIntrospector(introspector);
  server.WithAgentProxy(issuer);
  qor::net::Handler handler = server.Handler();
  qor::net::ServerOptions options;
  options.worker_threads = 4;
  server.ConfigureListener(options);
  auto listener = qor::net::Server::Listen(options, std::move(handler));
  if (!listener) return Fail("listen", listener.error());
  (*listener)->Start();

  std::string line;
  qor::json::Writer w(line);
  w.BeginObject().Key("url").String("http://" + (*listener)->address() +
                                    "/internal/v1/workspace/mcp");
  w.Key("serviceToken").String(service_token).Key("workloadToken").String(workload_token);
  w.Key("actorContext").String(actor_context).Key("workspaceId").String(ws->id).EndObject();
  std::cout << line << std::endl;

  // Standard input closing ends the peer; a watchdog bounds a forgotten one.
  std::thread watchdog([] {
    std::this_thread::sleep_for(120s);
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

int main() { return Run(); }
