/*
 * Builds the Server: NewServer validates options and adapters, fills the capability and tool-name
 * operation table, copies dependencies, then registers routes on the mux. ServeHTTP runs each
 * request through PreFilter, which refuses retired paths, query strings and wrong methods based on
 * Classify, before the mux dispatches; both paths then get default security headers. Classify must
 * agree with the route table in routes(), since a path it calls unknown gets 404 before the mux
 * ever sees it. Route handlers capture this, so the Server must outlive the handler returned by
 * AsHandler.
 */
#include "services/portlatch/internal/gateway/server.hpp"

#include <array>
#include <chrono>
#include <set>
#include <utility>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"

namespace portlatch::gateway {
namespace {

using qor::net::Request;
using qor::net::Response;

// 2 MiB is the default MCP body limit, used when MaxRequestBytes is 0, and 32 MiB the largest
// allowed.
constexpr std::int64_t kServerMiB = 1 << 20;
constexpr std::int64_t kDefaultMaxRequestBytes = 2 * kServerMiB;
constexpr std::int64_t kMaxRequestBytes = 32 * kServerMiB;
// Bodies of requests that match no route are never read by anyone.
constexpr std::size_t kUnroutedBodyBytes = 64 << 10;

// The only managed-state operations; any other name below the prefix is classified unknown and
// answered 404.
constexpr std::array<std::string_view, 7> kManagedStateOperations = {
    "inspection", "watch", "snapshot", "observe", "authorize", "publish", "attachment"};

std::unexpected<qor::Error> ServerInvalid(const char* text) {
  return qor::Fail(domain::PlainError(text));
}

// Exact retired paths plus everything below "/runtime/agent-channels/"; these get 404 even when a
// query string is present, since this check comes first.
bool IsRetired(std::string_view path) {
  static const std::set<std::string_view> kRetired = {
      "/mcp/ads",     "/mcp/files",    "/mcp/media",    "/mcp/social",
      "/mcp/commerce", "/mcp/insights", "/mcp/outreach", "/runtime/agent-channels"};
  return kRetired.contains(path) || path.starts_with("/runtime/agent-channels/");
}

// "prefix" followed by exactly one resource identifier.
bool OneResourceBelow(std::string_view path, std::string_view prefix) {
  // The rest of the path after prefix must pass ValidResourceID, and an empty rest is left to that
  // check.
  return path.starts_with(prefix) && domain::ValidResourceID(path.substr(prefix.size()));
}

enum class PathClass { kGetOnly, kPostOnly, kMCP, kUnknown };

// kGetOnly and kPostOnly pin one method, kMCP admits GET, POST and DELETE, and kUnknown ends in
// 404.
PathClass Classify(std::string_view path) {
  if (path == "/healthz" || path == "/readyz") return PathClass::kGetOnly;
  if (path == "/runtime/actor-context/introspect" || path == "/runtime/automations/authorization") {
    return PathClass::kPostOnly;
  }
  constexpr std::string_view kManagedState = "/runtime/managed-state/";
  if (path.starts_with(kManagedState)) {
    const std::string_view op = path.substr(kManagedState.size());
    for (std::string_view known : kManagedStateOperations) {
      if (op == known) return PathClass::kPostOnly;
    }
    return PathClass::kUnknown;
  }
  if (path == "/mcp/computers" || path == "/mcp/dm" || path == "/mcp/workspace" ||
      path == "/mcp/inspection/computers" || OneResourceBelow(path, "/mcp/installations/") ||
      OneResourceBelow(path, "/mcp/inspection/installations/")) {
    return PathClass::kMCP;
  }
  return PathClass::kUnknown;
}

Response MethodNotAllowed(std::string_view allow) {
  Response r = problem(405, "method_not_allowed", "The HTTP method is not allowed");
  r.headers.Set("Allow", allow);
  return r;
}

// The pre-filter's answer, or nullopt to hand the request to the router.
std::optional<Response> PreFilter(const Request& req) {
  if (IsRetired(req.path)) return problem(404, "not_found", "Unknown endpoint");
  if (!req.raw_query.empty()) {
    return problem(400, "query_not_allowed", "Query parameters are not accepted");
  }
  switch (Classify(req.path)) {
    case PathClass::kGetOnly:
      if (req.method != "GET") return MethodNotAllowed("GET");
      return std::nullopt;
    case PathClass::kPostOnly:
      if (req.method != "POST") return MethodNotAllowed("POST");
      return std::nullopt;
    case PathClass::kMCP:
      // Any method other than GET, POST or DELETE is refused here with 405 before routing.
      if (req.method != "GET" && req.method != "POST" && req.method != "DELETE") {
        return MethodNotAllowed("POST");
      }
      return std::nullopt;
    case PathClass::kUnknown:
      break;
  }
  return problem(404, "not_found", "Unknown endpoint");
}

// kCallHandler lets an over-limit body still reach the handler, marked as too large.
qor::net::BodyLimit Limit(std::int64_t bytes) {
  return {static_cast<std::size_t>(bytes), qor::net::OverLimit::kCallHandler};
}

}  // namespace

// Checks run in order and the first failure is returned; Now and MaxRequestBytes are defaulted
// before the range check, so 0 becomes 2 MiB while a negative value or one above 32 MiB is
// refused.
qor::Result<std::unique_ptr<Server>> NewServer(ServerOptions options) {
  if (options.Authenticator == nullptr || options.Connections == nullptr ||
      options.Credentials == nullptr || options.Actions == nullptr) {
    return ServerInvalid(
        "workload auth, connection catalog, credential resolver, and action control are required");
  }
  if (options.Adapters.empty()) return ServerInvalid("at least one provider adapter is required");
  if (options.Now == nullptr) options.Now = &qor::DefaultClock();
  if (options.MaxRequestBytes == 0) options.MaxRequestBytes = kDefaultMaxRequestBytes;
  if (options.MaxRequestBytes < 1 || options.MaxRequestBytes > kMaxRequestBytes) {
    return ServerInvalid("MCP request body limit is invalid");
  }
  if (!options.CustomMCPClient) {
    options.CustomMCPClient = [](std::string_view endpoint) {
      return custommcp::Client(endpoint, nullptr);
    };
  }

  // The constructor is private, so the object is built directly here rather than through
  // make_unique.
  std::unique_ptr<Server> s(new Server());
  // Every adapter must also be an ActionPreviewer, and a workspace-read adapter is accepted only
  // with the insights capability and provider "qor".
  for (const domain::Adapter* adapter : options.Adapters) {
    if (adapter == nullptr || !adapter->Capability().Valid() || adapter->Provider().empty()) {
      return ServerInvalid("invalid provider adapter");
    }
    const auto* previewer = dynamic_cast<const domain::ActionPreviewer*>(adapter);
    if (previewer == nullptr)
      return ServerInvalid("provider adapter does not validate action previews");
    const bool workspace_read = dynamic_cast<const domain::WorkspaceReadAdapter*>(adapter) != nullptr;
    const domain::Capability capability = adapter->Capability();
    const std::string provider = adapter->Provider();
    if (workspace_read && (capability != domain::kCapabilityInsights || provider != "qor")) {
      return ServerInvalid("workspace read adapter is restricted to QOR insights");
    }
    for (domain::Operation& op : adapter->Operations()) {
      if (!op.Validate() || op.Provider != provider || op.Capability != capability) {
        return ServerInvalid("provider adapter returned an invalid operation manifest");
      }
      if (workspace_read && (op.Risk != domain::kRiskRead || op.Mode != domain::kModeTyped)) {
        return ServerInvalid("workspace insights operations must be typed reads");
      }
      // operator[] creates the capability's table on first use; tool names must be unique within
      // one capability, though two capabilities may share a name.
      auto& table = s->operations_[capability.value];
      if (table.contains(op.Name)) return ServerInvalid("duplicate provider operation");
      // The name is copied first because op is moved into the same emplace call, and argument
      // evaluation order is unspecified.
      std::string name = op.Name;
      table.emplace(std::move(name),
                    registeredOperation{std::move(op), adapter, previewer, workspace_read});
    }
  }
  // Dependencies are copied only after every adapter has passed, so a rejected configuration never
  // yields a Server.
  s->auth_ = options.Authenticator;
  s->actors_ = options.ActorContexts;
  s->installations_ = options.Installations;
  s->connections_ = options.Connections;
  s->credentials_ = options.Credentials;
  s->actions_ = options.Actions;
  s->now_ = options.Now;
  s->maxRequestBytes_ = options.MaxRequestBytes;
  s->enableShopifyPersistentAgent_ = options.EnableShopifyPersistentAgent;
  s->customMCPClient_ = std::move(options.CustomMCPClient);
  // routes() reads maxRequestBytes_ for its limits, so it has to run after that field is set.
  if (auto registered = s->routes(); !registered) return qor::Fail(registered.error());
  return s;
}

// Each bound handler captures this. Entries without a limit use the mux's own default; the
// installation patterns name no method, and PreFilter has already restricted them to GET, POST and
// DELETE.
qor::Status Server::routes() {
  using H = qor::net::Handler;
  auto bind = [this](Response (Server::*fn)(Request&) const) -> H {
    return [this, fn](Request& req) { return (this->*fn)(req); };
  };
  struct Route {
    const char* pattern;
    H handler;
    std::optional<qor::net::BodyLimit> limit;
  };
  // The computers, dm and workspace routes take a fixed 2 MiB whatever MaxRequestBytes is;
  // managed-state and automation authorization take 16 KiB, and introspection 8 KiB.
  const Route table[] = {
      {"GET /healthz", [](Request&) { return jsonResponse(200, R"({"status":"ok"})"); },
       std::nullopt},
      {"GET /readyz", bind(&Server::handleReadiness), std::nullopt},
      {"POST /runtime/managed-state/{operation}", bind(&Server::handleManagedState),
       Limit(16 << 10)},
      {"/mcp/installations/{installationID}", authenticate(bind(&Server::handleInstallationMCP)),
       Limit(maxRequestBytes_)},
      {"/mcp/inspection/installations/{installationID}",
       authenticate(bind(&Server::handleInstallationInspection)), Limit(maxRequestBytes_)},
      {"POST /mcp/computers", authenticate(bind(&Server::handleComputerMCP)),
       Limit(2 * kServerMiB)},
      {"POST /mcp/inspection/computers", authenticate(bind(&Server::handleComputerInspection)),
       Limit(maxRequestBytes_)},
      {"POST /mcp/dm", bind(&Server::authenticateAgentDMMCP), Limit(2 * kServerMiB)},
      {"POST /mcp/workspace", bind(&Server::authenticateWorkspaceMCP), Limit(2 * kServerMiB)},
      {"POST /runtime/actor-context/introspect",
       authenticate(bind(&Server::handleRuntimeActorContextIntrospect)), Limit(8 << 10)},
      {"POST /runtime/automations/authorization", bind(&Server::handleAutomationAuthorization),
       Limit(16 << 10)},
  };
  // The first registration the mux refuses stops the loop and fails NewServer.
  for (const Route& r : table) {
    auto added = r.limit ? mux_.Handle(r.pattern, r.handler, *r.limit)
                         : mux_.Handle(r.pattern, r.handler);
    if (!added) return qor::Fail(added.error(), "register routes");
  }
  return qor::Ok();
}

Response Server::ServeHTTP(Request& req) const {
  // Answers from the pre-filter and from the router both pass through the header defaults below.
  Response r = [&] {
    if (auto refused = PreFilter(req)) return std::move(*refused);
    return mux_.Serve(req);
  }();
  // Set before the handler in spirit: a handler's own value stands.
  if (!r.headers.Has("X-Content-Type-Options")) r.headers.Set("X-Content-Type-Options", "nosniff");
  if (!r.headers.Has("Cache-Control")) r.headers.Set("Cache-Control", "no-store");
  return r;
}

qor::net::Handler Server::AsHandler() const {
  return [this](Request& req) { return ServeHTTP(req); };
}

qor::net::BodyLimit Server::BodyLimitFor(const Request& req) const {
  // A request matching no route gets 64 KiB, since no handler would read its body.
  return mux_.BodyLimitFor(req, Limit(kUnroutedBodyBytes));
}

Response Server::handleReadiness(Request& req) const {
  // The readiness probe waits at most two seconds, within the request's own context, for the
  // authenticator to report ready.
  const qor::Ctx ctx = req.ctx.WithTimeout(std::chrono::seconds(2));
  if (!auth_->Ready(ctx)) {
    return problem(503, "dependency_unavailable", "Connector keelhouse is not ready");
  }
  return jsonResponse(200, R"({"status":"ready"})");
}

}  // namespace portlatch::gateway
