// portlatch's Server for the tools-list benchmark: one legacy installation granting N tools,
// with an in-process keelhouse stand-in (its own loopback listener answering the workload,
// actor-context and installation routes from memory) behind the real keelhouse client.
//   qor_bench_portlatch_tools_list [--address 127.0.0.1:0] [--tools 32] [--network-threads 1]
//                                  [--workers 4]
// Prints "listening <address>" once bound; stops on SIGINT or SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "libs/base/strcat.hpp"
#include "libs/net/client.hpp"
#include "libs/net/mux.hpp"
#include "libs/net/server.hpp"
#include "services/portlatch/internal/gateway/server.hpp"

namespace {

using qor::StrCat;

// Zero-pads to two digits: ToolName(3) is "files.bench.tool_03" and ToolName(12) is
// "files.bench.tool_12"; from 100 up, names have three digits.
std::string ToolName(int i) { return StrCat("files.bench.tool_", i < 10 ? "0" : "", i); }

// One object serves as both the adapter and the action previewer for the files capability of
// provider "bench".
class BenchAdapter final : public portlatch::domain::Adapter,
                           public portlatch::domain::ActionPreviewer {
 public:
  explicit BenchAdapter(int tools) : tools_(tools) {}
  portlatch::domain::Capability Capability() const override { return "files"; }
  std::string Provider() const override { return "bench"; }
  // Builds a fresh list on each call: tools_ operations that are identical except for their names,
  // all read-risk and typed with the same one-field schema.
  std::vector<portlatch::domain::Operation> Operations() const override {
    std::vector<portlatch::domain::Operation> out;
    for (int i = 0; i < tools_; ++i) {
      portlatch::domain::Operation o;
      o.Name = ToolName(i);
      o.Description = "Read one bench item";
      o.Capability = "files";
      o.Provider = "bench";
      o.Risk = "read";
      o.Mode = "typed";
      o.InputSchema =
          R"({"additionalProperties":false,"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})";
      o.Retry = {3, 250, false};
      out.push_back(std::move(o));
    }
    return out;
  }
  // Invocation and preview return fixed empty answers.
  qor::Result<portlatch::domain::Result> Invoke(
      const qor::Ctx&, const portlatch::domain::Invocation&) const override {
    return portlatch::domain::Result{};
  }
  qor::Result<portlatch::domain::ActionPreview> Preview(
      const portlatch::domain::Invocation&) const override {
    return portlatch::domain::ActionPreview{"GET", "/", ""};
  }

 private:
  int tools_;
};

}  // namespace

int main(int argc, char** argv) {
  qor::net::ServerOptions options;
  options.network_threads = 1;
  options.worker_threads = 4;
  int tools = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--address") {
      options.address = argv[i + 1];
    } else if (flag == "--tools") {
      tools = std::atoi(argv[i + 1]);
    } else if (flag == "--network-threads") {
      options.network_threads = std::atoi(argv[i + 1]);
    } else if (flag == "--workers") {
      options.worker_threads = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }

  // keelhouse from memory.
  std::string grants = "[";
  // Builds the granted tool list with the same names the adapter generates, for example tools = 2
  // gives ["files.bench.tool_00","files.bench.tool_01"].
  for (int i = 0; i < tools; ++i) grants += StrCat(i ? "," : "", "\"", ToolName(i), "\"");
  grants += "]";
  // The single installation grants every generated tool for reading and grants no write tools.
  const std::string installation = StrCat(
      R"({"installation_id":"inst-1","workspace_id":"ws_1","project_id":"","capability":"files",)"
      R"("provider":"bench","connection_id":"conn-1","execution_kind":"legacy_connection",)"
      R"("endpoint":"","tool_names":)",
      grants, R"(,"write_tool_names":[],"access_class":"read"})");
  qor::net::Mux keelhouse_routes;
  // Makes a handler that answers 200 with its own copy of the body for every request.
  auto answer = [](std::string body) {
    return [body = std::move(body)](qor::net::Request&) {
      return qor::net::Response::Json(200, body);
    };
  };
  // Three fixed answers: runtime-identity and agent-context introspection, both active for ws_1
  // and agent-1, and resolution of inst-1 to the installation above.
  for (
      auto [pattern, body] : std::initializer_list<std::pair<const char*, std::string>>{
          {"POST /internal/v1/runtime-identity/introspect",
           R"({"active":true,"workspace_id":"ws_1","agent_id":"agent-1","token_id":"t"})"},
          {"POST /internal/v1/agent-context/introspect",
           R"({"active":true,"workspace_id":"ws_1","actor_type":"user","actor_id":"0b6e1c1e-2f4a-4c1d-9a3e-5d2b8c7f1a20","role":"member","agent_id":"agent-1","session_id":"sess-1","project_id":""})"},
          {"POST /internal/v1/connector-installations/inst-1/resolve", installation}}) {
    // A pattern the mux rejects ends the program with 1.
    if (!keelhouse_routes.Handle(pattern, answer(body))) return 1;
  }
  qor::net::ServerOptions keelhouse_options;
  keelhouse_options.worker_threads = 2;
  auto keelhouse = qor::net::Server::Listen(keelhouse_options, keelhouse_routes.AsHandler());
  if (!keelhouse) return 1;
  (*keelhouse)->Start();

  // mkdtemp replaces the XXXXXX suffix in place, so dir holds the real path used for the token
  // file and for cleanup.
  char dir[] = "/tmp/portlatch-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string token = StrCat(dir, "/token");
  std::ofstream(token) << "bench-service-token";
  // The internal client as the program's start-up configures it.
  qor::net::ClientOptions internal;
  internal.connect_timeout = std::chrono::seconds(5);
  internal.tls_handshake_timeout = std::chrono::seconds(5);
  internal.response_header_timeout = std::chrono::seconds(8);
  internal.timeout = std::chrono::seconds(10);
  internal.max_idle_connections = 20;
  internal.max_idle_per_host = 20;
  internal.idle_timeout = std::chrono::seconds(60);
  auto net_client = qor::net::Client::Create(std::move(internal));
  if (!net_client) return 1;
  auto client = portlatch::gateway::NewHTTPKeelhouse(
      StrCat("http://", (*keelhouse)->address()),
      std::make_shared<portlatch::gateway::FileSecretSource>(token),
      std::make_shared<portlatch::gateway::NetDoer>(std::move(*net_client)));
  if (!client) return 1;
  BenchAdapter adapter(tools);
  portlatch::gateway::ServerOptions server_options;
  // The one keelhouse client fills all six lookup roles; it is owned by client, which outlives the
  // server.
  auto* k = client->get();
  server_options.Authenticator = k;
  server_options.ActorContexts = k;
  server_options.Installations = k;
  server_options.Connections = k;
  server_options.Credentials = k;
  server_options.Actions = k;
  server_options.Adapters = {&adapter};
  auto server = portlatch::gateway::NewServer(server_options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // The listener asks the gateway server for each request's body limit; s points into server,
  // which lives until main returns.
  options.body_limit_for = [s = server->get()](const qor::net::Request& r) {
    return s->BodyLimitFor(r);
  };
  auto http = qor::net::Server::Listen(options, (*server)->AsHandler());
  if (!http) {
    std::fprintf(stderr, "%s\n", http.error().Message().c_str());
    return 1;
  }
  (*http)->Start();
  std::printf("listening %s\n", (*http)->address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*http)->Shutdown(std::chrono::seconds(5));
  (void)(*keelhouse)->Shutdown(std::chrono::seconds(1));
  std::remove(token.c_str());
  rmdir(dir);
  return 0;
}
