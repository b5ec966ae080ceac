#pragma once
// Test support for the installation MCP routes: a keelhouse stand-in that answers the
// identity, installation, connection, credential, audit and outcome routes from a script
// and writes every step into one order log; recording adapters; and a Server hosted on
// loopback with an MCP client helper. Header-only, for test binaries.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/portlatch/internal/custommcp/guard.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/gateway/server.hpp"

namespace portlatch::gateway::testing {

using qor::StrCat;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

inline constexpr const char* kUser = "0b6e1c1e-2f4a-4c1d-9a3e-5d2b8c7f1a20";
inline constexpr const char* kWorkspace = "ws_1";
inline constexpr const char* kAgent = "agent-1";
inline constexpr const char* kSession = "sess-1";
// The only workspace token the runtime-identity route reports as active; any other value gets
// {"active":false}.
inline constexpr const char* kAgentToken = "agent-token";
// The agent-context route answers this actor token with session kSession and kManagementActor with
// an empty session_id; any other token gets 401.
inline constexpr const char* kSessionActor = "qor_actor_session";
inline constexpr const char* kManagementActor = "qor_actor_sessionless";

// The steps of a call in the order they happened, shared by keelhouse and the adapters.
class OrderLog {
 public:
  void Add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy, so the caller can inspect it while requests keep logging.
  std::vector<std::string> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::size_t Count(std::string_view step) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(steps_.begin(), steps_.end(), step));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    steps_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;  // guarded by mu_
};

inline StandinReply Json(int status, std::string body) {
  StandinReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// An installation access record as keelhouse writes it.
struct Installation {
  std::string id = "inst-1";
  std::string capability = "files";
  std::string provider = "google_drive";
  std::string connection = "conn-1";
  std::string kind = "legacy_connection";
  std::string endpoint;
  std::vector<std::string> tools;
  std::vector<std::string> writeTools;
  std::string accessClass;  // empty: "write" exactly when some write grant exists
  std::string project;

  // Arrays are built by hand: the comma test out.size() > 1 skips the separator after the opening
  // bracket, so {"a","b"} becomes ["a","b"] and an empty list becomes [].
  std::string JSON() const {
    auto list = [](const std::vector<std::string>& names) {
      std::string out = "[";
      for (const auto& n : names) out += StrCat(out.size() > 1 ? "," : "", "\"", n, "\"");
      return out + "]";
    };
    // When accessClass is empty the class is derived: tools {"list"} with no writeTools gives
    // "read", while a tools entry of qor_custom_mcp_all_tools or any write tool gives "write".
    std::string access = accessClass;
    if (access.empty()) {
      const bool all =
          std::find(tools.begin(), tools.end(), "qor_custom_mcp_all_tools") != tools.end();
      access = writeTools.empty() && !all ? "read" : "write";
    }
    // connection_id is written empty for the custom_mcp kind whatever connection holds;
    // workspace_id is always kWorkspace.
    return StrCat(
        R"({"installation_id":")", id, R"(","workspace_id":")", kWorkspace, R"(","project_id":")",
        project, R"(","capability":")", capability, R"(","provider":")", provider,
        R"(","connection_id":")", kind == "custom_mcp" ? "" : connection, R"(","execution_kind":")",
        kind, R"(","endpoint":")", endpoint, R"(","tool_names":)", list(tools),
        R"(,"write_tool_names":)", list(writeTools), R"(,"access_class":")", access, "\"}");
  }
};

// A connection record as keelhouse writes it.
struct ConnectionRecord {
  std::string id = "conn-1";
  std::string capability = "files";
  std::string provider = "google_drive";
  std::string displayName = "Team drive";
  std::string externalID = "drive-1";
  std::vector<std::string> scopes;
  std::string config;  // raw JSON or empty

  // config is spliced in as raw JSON text and the key is omitted when it is empty; enabled is
  // always true.
  std::string JSON() const {
    std::string s = "[";
    for (const auto& n : scopes) s += StrCat(s.size() > 1 ? "," : "", "\"", n, "\"");
    s += "]";
    return StrCat(R"({"id":")", id, R"(","workspace_id":")", kWorkspace, R"(","capability":")",
                  capability, R"(","provider":")", provider, R"(","display_name":")", displayName,
                  R"(","external_id":")", externalID, R"(","scopes":)", s,
                  config.empty() ? "" : StrCat(R"(,"config":)", config), R"(,"enabled":true})");
  }
};

// keelhouse's internal routes the MCP endpoints use. Fields may be changed between
// requests under mu (Lock()).
class KeelhouseStandin {
 public:
  explicit KeelhouseStandin(OrderLog& log) : log_(log) {
    http_.SetHandler([this](const StandinRequest& r) { return Answer(r); });
  }
  qor::Status Start() { return http_.Start(); }
  void Stop() { http_.Stop(); }
  std::string base_url() const { return http_.base_url(); }

  // Holding this lock blocks Answer at its next mu_ section, so release it before waiting on a
  // reply.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  // guarded by mu_
  std::map<std::string, Installation> installations;
  // What the credential route states about the connection (empty: the listed one).
  std::optional<ConnectionRecord> credentialConnection;
  ConnectionRecord connection;
  // Status overrides by step ("resolve", "inspect", "connections", "credential", "audit",
  // "outcome"); absent: success.
  std::map<std::string, int> statusOf;
  // Called with each step before it is answered (outside mu_).
  std::function<void(const std::string& step, int occurrence)> onStep;
  std::vector<std::string> audits, outcomes;  // bodies as received

  std::vector<StandinRequest> requests() const { return http_.requests(); }

 private:
  // The two introspect routes return before any step is counted or logged, so they never appear in
  // the OrderLog and statusOf does not affect them.
  StandinReply Answer(const StandinRequest& req) {
    const std::string target = req.target;
    std::string step;
    if (target == "/internal/v1/runtime-identity/introspect") {
      const std::string token(req.Header("X-QOR-Workspace-Token").value_or(""));
      if (token == kAgentToken) {
        return Json(200, StrCat(R"({"active":true,"workspace_id":")", kWorkspace,
                                R"(","agent_id":")", kAgent, R"(","token_id":"t"})"));
      }
      return Json(200, R"({"active":false})");
    }
    if (target == "/internal/v1/agent-context/introspect") {
      auto body = qor::json::Parse(req.body);
      const qor::json::Value* token = body ? body->Find("token") : nullptr;
      const std::string t = token && token->is_string() ? token->string_value() : "";
      auto actor = [&](std::string_view session) {
        return Json(200, StrCat(R"({"active":true,"workspace_id":")", kWorkspace,
                                R"(","actor_type":"user","actor_id":")", kUser,
                                R"(","role":"member","agent_id":")", kAgent, R"(","session_id":")",
                                session, R"(","project_id":""})"));
      };
      if (t == kSessionActor) return actor(kSession);
      if (t == kManagementActor) return actor("");
      return Json(401, "{}");
    }
    // For a target such as /internal/v1/connector-installations/inst-1/resolve, installation_id
    // becomes inst-1 and step becomes resolve.
    constexpr std::string_view kInstallations = "/internal/v1/connector-installations/";
    std::string installation_id;
    if (target.starts_with(kInstallations)) {
      std::string rest = target.substr(kInstallations.size());
      const auto slash = rest.find('/');
      installation_id = rest.substr(0, slash);
      step = rest.substr(slash + 1);  // "resolve" or "inspect"
    } else if (target.find("/connector-installations/") != std::string::npos) {
      step = target.ends_with("/audit-events") ? "audit" : "outcome";
    } else if (target.starts_with(StrCat("/internal/v1/workspaces/", kWorkspace, "/connections"))) {
      if (target.ends_with("/credential")) {
        step = "credential";
      } else if (target.ends_with("/audit-events")) {
        step = "audit";
      } else if (target.ends_with("/usage-outcomes")) {
        step = "outcome";
      } else {
        step = "connections";
      }
    } else {
      // Unmatched paths get 404 without being counted or logged.
      return Json(404, "{}");
    }
    // occurrence is per step and starts at 1, so a hook can act on, say, only the second resolve.
    int occurrence = 0;
    std::function<void(const std::string&, int)> hook;
    {
      std::lock_guard lock(mu_);
      occurrence = ++counts_[step];
      // The hook is copied under mu_ and called after the lock is released, so it may call Lock()
      // or block without deadlocking other requests.
      hook = onStep;
    }
    // The step is logged before the hook runs, so a hook that records its own entry lands after
    // it.
    log_.Add(step);
    if (hook) hook(step, occurrence);
    // Overrides and records are read only after the hook, so a hook can change statusOf or
    // installations and affect the very reply it was called for.
    std::lock_guard lock(mu_);
    // An override answers with an empty object and skips everything below, including recording
    // audit and outcome bodies.
    if (auto it = statusOf.find(step); it != statusOf.end()) return Json(it->second, "{}");
    // Both resolve and inspect answer from the same map, keyed by the id taken from the path; an
    // unknown id gives 404.
    if (step == "resolve" || step == "inspect") {
      auto it = installations.find(installation_id);
      return it == installations.end() ? Json(404, "{}") : Json(200, it->second.JSON());
    }
    if (step == "connections") {
      return Json(200, StrCat(R"({"connections":[)", connection.JSON(), "]}"));
    }
    // credentialConnection, when set, replaces only the connection reported here; the connections
    // route keeps returning connection.
    if (step == "credential") {
      return Json(
          200,
          StrCat(
              R"({"connection":)", credentialConnection.value_or(connection).JSON(),
              R"(,"credential":{"kind":"api_token","secret":"s3cr3t-token","header":"Authorization","scheme":"Bearer","version":"v1"}})"));
    }
    (step == "audit" ? audits : outcomes).push_back(req.body);
    return Json(200, "{}");
  }

  OrderLog& log_;
  qor::testkit::StandinHttp http_;
  std::mutex mu_;
  std::map<std::string, int> counts_;  // guarded by mu_
};

// An adapter whose calls are counted and logged; answers from its script.
class RecordingAdapter : public domain::Adapter, public domain::ActionPreviewer {
 public:
  RecordingAdapter(OrderLog& log, std::string capability, std::string provider,
                   std::vector<domain::Operation> ops)
      : log_(log),
        capability_(std::move(capability)),
        provider_(std::move(provider)),
        ops_(std::move(ops)) {}
  domain::Capability Capability() const override { return capability_; }
  std::string Provider() const override { return provider_; }
  std::vector<domain::Operation> Operations() const override { return ops_; }
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation&) const override {
    // Counted and logged on every call, so tests can tell previews apart from provider calls in
    // the order log.
    ++previews;
    log_.Add("preview");
    return domain::ActionPreview{"GET", "/v1/items", "List items"};
  }
  // The invocation is stored before gate runs, so a test holding the call in gate can already
  // inspect lastInvocation.
  qor::Result<domain::Result> Invoke(const qor::Ctx& ctx,
                                     const domain::Invocation& invocation) const override {
    ++calls;
    log_.Add("provider");
    {
      std::lock_guard lock(mu_);
      lastInvocation = invocation;
    }
    // gate runs without mu_ held, so it can block indefinitely while the test reads or changes the
    // other fields under mu_.
    if (gate) gate(ctx);
    std::lock_guard lock(mu_);
    // A set failure takes precedence over result.
    if (failure) return qor::Fail(*failure);
    return result;
  }

  mutable std::atomic<int> previews{0};
  mutable std::atomic<int> calls{0};
  mutable std::mutex mu_;
  domain::Result result{R"({"items":[1,2]})", "req-1", 200, 1, 10, 20, {{"page", "1"}}};
  std::optional<qor::Error> failure;
  mutable domain::Invocation lastInvocation;
  std::function<void(const qor::Ctx&)> gate;  // runs inside Invoke, e.g. to hold the call

 private:
  OrderLog& log_;
  std::string capability_, provider_;
  std::vector<domain::Operation> ops_;
};

// Retry is filled positionally; risk and mode default to read and typed.
inline domain::Operation Op(std::string name, std::string capability, std::string provider,
                            std::string risk = "read", std::string mode = "typed") {
  domain::Operation o;
  o.Name = std::move(name);
  o.Description = "A tool";
  o.Capability = std::move(capability);
  o.Provider = std::move(provider);
  o.Risk = std::move(risk);
  o.Mode = std::move(mode);
  o.InputSchema = o.Mode == "raw" ? R"({"type":"object"})" : R"({"type":"object"})";
  o.Retry = {1, 0, false};
  return o;
}

// A Server on loopback with the stand-in behind it.
class MCPHost {
 public:
  MCPHost() : keelhouse(log) {}
  ~MCPHost() { Stop(); }

  // Starts keelhouse, builds the server from options (keelhouse's client filled in).
  void Start(std::vector<const domain::Adapter*> adapters,
             std::function<void(ServerOptions&)> adjust = nullptr) {
    ASSERT_TRUE(keelhouse.Start().has_value());
    char dir_template[] = "/tmp/portlatch-mcp-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    // The service token is written to a file in a fresh temporary directory and fed to the client
    // through FileSecretSource; Stop removes both.
    const std::string token = dir_ + "/token";
    FILE* f = fopen(token.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("service-secret", f);
    fclose(f);
    auto client =
        NewHTTPKeelhouse(keelhouse.base_url(), std::make_shared<FileSecretSource>(token), nullptr);
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    ServerOptions o;
    o.Authenticator = client_.get();
    o.ActorContexts = client_.get();
    o.Installations = client_.get();
    o.Connections = client_.get();
    o.Credentials = client_.get();
    o.Actions = client_.get();
    o.Adapters = std::move(adapters);
    o.Now = &clock;
    // adjust runs after the defaults are filled in, so it can replace any of them, including the
    // adapters and clock.
    if (adjust) adjust(o);
    auto server = NewServer(std::move(o));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    qor::net::ServerOptions listen;
    // Each request's body limit is delegated to the built Server, which is why server_ must
    // outlive the listener.
    listen.body_limit_for = [this](const qor::net::Request& r) { return server_->BodyLimitFor(r); };
    qor::net::Handler handler = server_->AsHandler();
    // observe is read only here, so setting it after Start has no effect.
    if (observe) {
      handler = [inner = std::move(handler), seen = observe](qor::net::Request& req) {
        qor::net::Response r = inner(req);
        seen(req, r);
        return r;
      };
    }
    auto http = qor::net::Server::Listen(listen, std::move(handler));
    ASSERT_TRUE(http.has_value());
    http_ = std::move(*http);
    http_->Start();
    qor::net::ClientOptions copts;
    copts.timeout = std::chrono::seconds(20);
    auto c = qor::net::Client::Create(copts);
    ASSERT_TRUE(c.has_value());
    mcp_ = std::move(*c);
  }
  void Stop() {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(1));
    http_.reset();
    keelhouse.Stop();
    if (!dir_.empty()) {
      std::remove((dir_ + "/token").c_str());
      rmdir(dir_.c_str());
      dir_.clear();
    }
  }

  std::string url() const { return StrCat("http://", http_->address()); }

  struct Call {
    std::string method = "POST";
    std::string path = "/mcp/installations/inst-1";
    std::string body;
    // Defaults describe a session-bound call; set session to nullopt or actor to empty to drop
    // that header.
    std::optional<std::string> session = "sess-mcp-1";
    std::string actor = kSessionActor;
    qor::net::HeaderFields extra;
  };
  // The agent bearer token and JSON content type are always sent; extra headers come last and are
  // appended, not substituted.
  qor::net::ClientResponse Send(const Call& c, qor::Ctx ctx = qor::Ctx::Background()) {
    qor::net::ClientRequest r;
    r.method = c.method;
    r.url = url() + c.path;
    r.headers = {{"Authorization", StrCat("Bearer ", kAgentToken)},
                 {"Content-Type", "application/json"}};
    if (!c.actor.empty()) r.headers.push_back({"X-QOR-Actor-Context", c.actor});
    if (c.session) r.headers.push_back({"MCP-Session-Id", *c.session});
    for (const auto& h : c.extra) r.headers.push_back(h);
    r.body = c.body;
    auto got = mcp_->Do(ctx, r);
    // A transport failure yields a default ClientResponse rather than an error, so tests see it
    // only through its empty fields.
    if (!got) return qor::net::ClientResponse{};
    return std::move(*got);
  }
  // Shorthand for Send with every other Call default kept.
  qor::net::ClientResponse Post(std::string body, std::string path = "/mcp/installations/inst-1") {
    Call c;
    c.body = std::move(body);
    c.path = std::move(path);
    return Send(c);
  }

  Server& server() { return *server_; }

  OrderLog log;
  KeelhouseStandin keelhouse;
  // Sees every request and answer of the server, when set before Start.
  std::function<void(const qor::net::Request&, const qor::net::Response&)> observe;
  qor::FakeClock clock{qor::Time(std::chrono::seconds(1767225600))};

 private:
  std::string dir_;
  std::unique_ptr<HTTPKeelhouse> client_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<qor::net::Server> http_;
  std::unique_ptr<qor::net::Client> mcp_;
};

// A tools/call message.
inline std::string ToolCall(std::string_view id, std::string_view name,
                            std::string_view arguments) {
  return StrCat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":"tools/call","params":{"name":")",
                name, "\"", arguments.empty() ? "" : StrCat(R"(,"arguments":)", arguments), "}}");
}

// The member at path (objects by name) of a JSON text; null Value when absent.
inline qor::json::Value At(std::string_view json, std::initializer_list<std::string_view> path) {
  // Unparseable text, a non-object along the way and a missing member all give the same null
  // Value; an empty path returns the whole document.
  auto v = qor::json::Parse(json);
  if (!v) return qor::json::Value();
  const qor::json::Value* cur = &*v;
  for (std::string_view p : path) {
    cur = cur->is_object() ? cur->Find(p) : nullptr;
    if (cur == nullptr) return qor::json::Value();
  }
  return *cur;
}

// The tool names of a tools/list answer, in order.
inline std::vector<std::string> ToolNames(std::string_view body) {
  std::vector<std::string> out;
  auto tools = At(body, {"result", "tools"});
  if (!tools.is_array()) return out;
  for (const auto& t : tools.elements()) {
    const qor::json::Value* name = t.Find("name");
    // A tool whose name is missing or not a string contributes "" so positions still match the
    // tools array.
    out.push_back(name != nullptr && name->is_string() ? name->string_value() : "");
  }
  return out;
}

// The host name of the custom MCP servers in tests.
inline constexpr const char* kCustomMCPHost = "mcp.example.com";

// Resolves kCustomMCPHost to a public address that the guard checks and never dials (its
// loopback override connects instead).
class TableResolver final : public custommcp::Resolver {
 public:
  qor::Result<std::vector<std::string>> LookupNetIP(const qor::Ctx&, std::string_view,
                                                    std::string_view host) const override {
    // Any other host fails as unavailable.
    if (host != kCustomMCPHost) return qor::Fail(qor::ErrorKind::kUnavailable, "no such host");
    return std::vector<std::string>{"93.184.216.34"};
  }
};

// Returns 0 when the error code is missing or not a number, so 0 also means no error object.
inline std::int64_t ErrorCode(std::string_view json) {
  auto v = At(json, {"error", "code"});
  return v.is_number() ? v.AsInt64().value_or(0) : 0;
}
// Returns "" when there is no reason_code string under error.data.
inline std::string ReasonCode(std::string_view json) {
  auto v = At(json, {"error", "data", "reason_code"});
  return v.is_string() ? v.string_value() : "";
}

}  // namespace portlatch::gateway::testing
