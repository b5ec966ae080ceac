// The computer routes: the owner's device registers a computer and keeps its registration
// current, members list computers, get tickets, run single operations and remote-screen
// sessions through tidewire; the host socket passes through to tidewire, and tidewire has
// every computer ticket inspected here (reporting the host's heartbeats and its end).
#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/computers/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/internal/computer_invoke.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"

namespace keelhouse::httpapi {

namespace {

// Sent as "protocol" at the top of the list reply.
constexpr std::string_view kProtocol = "client-capabilities/2";
constexpr int kComputersHeartbeatIntervalSeconds = 10;
// The TTL is three heartbeat intervals; both values go to clients in the list reply.
constexpr int kComputersHeartbeatTTLSeconds = 30;
// 2 << 20 is 2,097,152 bytes (2 MiB); only the invoke route uses it, since the raw tool arguments
// can be large.
constexpr std::size_t kInvokeBodyLimit = 2 << 20;
// 16 << 10 is 16,384 bytes, for introspection bodies that carry only a ticket and an action.
constexpr std::size_t kIntrospectBodyLimit = 16 << 10;
// The tidewire path that every remote-screen start, renewal and stop is forwarded to.
constexpr std::string_view kRemotePath = "/internal/v1/computers/remote";

// Body of connect, disconnect, revoke and host-ticket; its generation goes to the service, and
// computerError maps ErrGeneration to 409.
struct GenerationBody {
  std::int64_t generation = 0;
};
void DecodeJson(qor::json::ObjectReader& o, GenerationBody& b) {
  o.Field("generation", b.generation);
}

// An empty remote_id marks a new session, which is the only case remoteComputer audits;
// monitor_id, remote_id and stop are forwarded unchanged.
struct RemoteBody {
  std::int64_t generation = 0;
  std::string monitor_id;
  std::string remote_id;
  bool stop = false;
};
void DecodeJson(qor::json::ObjectReader& o, RemoteBody& b) {
  o.Field("generation", b.generation);
  o.Field("monitorId", b.monitor_id);
  o.Field("remoteId", b.remote_id);
  o.Field("stop", b.stop);
}

// args stays raw JSON and is placed unparsed into the body forwarded to tidewire.
struct InvokeBody {
  std::int64_t generation = 0;
  std::string tool;
  qor::json::Raw args;
};
void DecodeJson(qor::json::ObjectReader& o, InvokeBody& b) {
  o.Field("generation", b.generation);
  o.Field("tool", b.tool);
  o.Field("args", b.args);
}

// token is the ticket tidewire asks about; an empty action only inspects it, while "heartbeat" or
// "disconnect" also acts for the host.
struct IntrospectBody {
  std::string token;
  std::string action;
};
void DecodeJson(qor::json::ObjectReader& o, IntrospectBody& b) {
  o.Field("token", b.token);
  o.Field("action", b.action);
}

// The handlers, over the server's helpers, the service and tidewire.
class ComputerRoutes {
 public:
  // Keeps references to the server and service, so both must outlive every handler that holds this
  // object; fail_ is the error mapping for service failures.
  ComputerRoutes(
      const Server& server, const computers::Service& service, const TidewireProxy* tidewire,
      std::function<qor::net::Response(const qor::net::Request&, const qor::Error&)> fail)
      : server_(server), service_(service), tidewire_(tidewire), fail_(std::move(fail)) {}

  // A missing projectId query is passed as "", and each computer is written into "items" between
  // the protocol and the heartbeat timings.
  qor::net::Response listComputers(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    // The principal lookup's error is already a complete response and is returned as is.
    if (!principal) return std::move(principal.error());
    auto list = service_.List(req.ctx, *principal, req.PathValue("workspaceID"),
                              QueryValue(req, "projectId").value_or(""));
    if (!list) return fail_(req, list.error());
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject().Key("protocol").String(kProtocol).Key("items").BeginArray();
    for (const computers::Computer& c : *list) computers::WriteJson(w, c);
    w.EndArray();
    w.Key("heartbeatIntervalSeconds").Int(kComputersHeartbeatIntervalSeconds);
    w.Key("heartbeatTtlSeconds").Int(kComputersHeartbeatTTLSeconds);
    w.EndObject();
    return WriteJson(200, std::move(body));
  }

  qor::net::Response getComputer(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    return ComputerReply(req, service_.Get(req.ctx, *principal, req.PathValue("workspaceID"),
                                           req.PathValue("computerID")));
  }

  qor::net::Response configureComputer(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    computers::Configuration in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    return ComputerReply(req, service_.Configure(req.ctx, *principal, req.PathValue("workspaceID"),
                                                 req.PathValue("computerID"), in));
  }

  qor::net::Response connectComputer(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    GenerationBody in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    return ComputerReply(req, service_.Connect(req.ctx, *principal, req.PathValue("workspaceID"),
                                               req.PathValue("computerID"), in.generation));
  }

  qor::net::Response disconnectComputer(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    GenerationBody in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    return NoContent(req, service_.Disconnect(req.ctx, *principal, req.PathValue("workspaceID"),
                                              req.PathValue("computerID"), in.generation));
  }

  qor::net::Response revokeComputer(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    GenerationBody in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    return NoContent(req, service_.Revoke(req.ctx, *principal, req.PathValue("workspaceID"),
                                          req.PathValue("computerID"), in.generation));
  }

  // The ticket is a host-kind ticket; expiresIn is always the fixed lifetime constant, not a time
  // read from the ticket.
  qor::net::Response computerHostTicket(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    GenerationBody in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    auto ticket = service_.Ticket(req.ctx, *principal, req.PathValue("workspaceID"),
                                  req.PathValue("computerID"), computers::kKindHost, in.generation);
    if (!ticket) return fail_(req, ticket.error());
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject().Key("token").String(*ticket);
    w.Key("expiresIn").Int(computers::kTicketLifetimeSeconds).EndObject();
    return WriteJson(200, std::move(body));
  }

  // An operator ticket is minted before the audit, but if auditing is refused the refusal is
  // returned and nothing goes to tidewire.
  qor::net::Response remoteComputer(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    RemoteBody in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    const std::string workspace_id(req.PathValue("workspaceID"));
    const std::string computer_id(req.PathValue("computerID"));
    auto ticket = service_.Ticket(req.ctx, *principal, workspace_id, computer_id,
                                  computers::kKindOperator, in.generation);
    if (!ticket) return fail_(req, ticket.error());
    // Only the start of a session is recorded; renewals and ends carry its id.
    if (in.remote_id.empty()) {
      if (auto refusal =
              server_.AuditRequired(req, workspace_id, principal->user_id,
                                    "computer.remote_started", "computer", computer_id,
                                    {{"generation", qor::json::Value::Int(in.generation)},
                                     {"monitorId", qor::json::Value::String(in.monitor_id)}})) {
        return std::move(*refusal);
      }
    }
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject().Key("token").String(*ticket).Key("monitorId").String(in.monitor_id);
    w.Key("remoteId").String(in.remote_id).Key("stop").Bool(in.stop).EndObject();
    return Forward(req, kRemotePath, std::move(body));
  }

  // The tool name is checked before a ticket is minted, so an unknown tool gets 422 with no ticket
  // and no audit entry.
  qor::net::Response invokeComputer(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    InvokeBody in;
    if (auto bad = DecodeJsonBody(req, kInvokeBodyLimit, in)) return std::move(*bad);
    if (!computer::KnownTool(in.tool)) return fail_(req, computers::ErrInvalid);
    const std::string workspace_id(req.PathValue("workspaceID"));
    const std::string computer_id(req.PathValue("computerID"));
    auto ticket = service_.Ticket(req.ctx, *principal, workspace_id, computer_id,
                                  computers::kKindOperator, in.generation);
    if (!ticket) return fail_(req, ticket.error());
    // Unlike remote sessions, every operation is audited with its tool and generation before it is
    // forwarded.
    if (auto refusal = server_.AuditRequired(
            req, workspace_id, principal->user_id, "computer.operation", "computer", computer_id,
            {{"tool", qor::json::Value::String(in.tool)},
             {"generation", qor::json::Value::Int(in.generation)}})) {
      return std::move(*refusal);
    }
    return Forward(req, computer::kInvokePath, computer::InvokeBody(*ticket, in.tool, in.args));
  }

  qor::net::Response computerHostProxy(qor::net::Request& req) const {
    // The host ticket travels in the subprotocol list; a query could carry it into logs.
    if (req.has_query) return WriteDomainError(req, domain::ErrForbidden);
    return tidewire_->ComputerHostPassThrough(req);
  }

  // Only callers tidewire authorizes may inspect; a failed Inspect is mapped by computerError, and
  // a successful reply always says active:true.
  qor::net::Response introspectComputer(qor::net::Request& req) const {
    if (!tidewire_->Authorized(req.ctx, req.headers.Get("Authorization").value_or(""))) {
      return WriteDomainError(req, domain::ErrUnauthenticated);
    }
    IntrospectBody in;
    if (auto bad = DecodeJsonBody(req, kIntrospectBodyLimit, in)) return std::move(*bad);
    auto claims = service_.Inspect(req.ctx, in.token);
    if (!claims) return fail_(req, claims.error());
    if (!in.action.empty()) {
      // Only a host-kind ticket may act; an operator ticket with an action gets 403, and an
      // unknown action becomes ErrInvalid and so 422.
      if (claims->kind != computers::kKindHost) return WriteDomainError(req, domain::ErrForbidden);
      // The host's device acts here; tidewire holds its socket.
      domain::Principal host;
      host.user_id = claims->user_id;
      host.auth_method = std::string(domain::kAuthMethodDevice);
      qor::Status done;
      // On success the heartbeat's result is discarded; only its error changes the reply.
      if (in.action == "heartbeat") {
        auto beat = service_.Heartbeat(req.ctx, host, claims->workspace_id, claims->computer_id,
                                       claims->generation);
        if (!beat) done = qor::Fail(beat.error());
      } else if (in.action == "disconnect") {
        done = service_.Disconnect(req.ctx, host, claims->workspace_id, claims->computer_id,
                                   claims->generation);
      } else {
        done = qor::Fail(computers::ErrInvalid);
      }
      if (!done) return fail_(req, done.error());
    }
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject().Key("active").Bool(true).Key("claims");
    computers::WriteJson(w, *claims);
    w.EndObject();
    return WriteJson(200, std::move(body));
  }

 private:
  // A failure goes through fail_, so computer errors get their 422 or 409 mapping; a success is
  // the encoded computer with 200.
  qor::net::Response ComputerReply(const qor::net::Request& req,
                                   const qor::Result<computers::Computer>& computer) const {
    if (!computer) return fail_(req, computer.error());
    return WriteJson(200, computers::EncodeComputer(*computer));
  }
  // A successful status is answered with an empty no-content reply.
  qor::net::Response NoContent(const qor::net::Request& req, const qor::Status& st) const {
    if (!st) return fail_(req, st.error());
    return WriteNoContent();
  }
  // tidewire's status, content type and body come back as they are; only a failed call is
  // ours to answer.
  qor::net::Response Forward(const qor::net::Request& req, std::string_view path,
                             std::string body) const {
    // A failed call to tidewire goes to server_.Fail rather than fail_, so the computer error
    // mapping does not apply to it.
    auto reply = tidewire_->ForwardJSON(req.ctx, path, std::move(body));
    if (!reply) return server_.Fail(req, reply.error());
    return server_.WriteTidewireResponse(req, reply->status, reply->content_type,
                                         std::move(reply->body), {});
  }

  const Server& server_;
  const computers::Service& service_;
  const TidewireProxy* tidewire_;  // null: the tidewire routes are not registered
  std::function<qor::net::Response(const qor::net::Request&, const qor::Error&)> fail_;
};

// Handlers capture the shared pointer, so the routes object lives as long as any registered
// handler; each registering method makes its own instance.
std::shared_ptr<const ComputerRoutes> MakeRoutes(
    const Server& server, const computers::Service& service, const TidewireProxy* tidewire,
    std::function<qor::net::Response(const qor::net::Request&, const qor::Error&)> fail) {
  return std::make_shared<const ComputerRoutes>(server, service, tidewire, std::move(fail));
}

}  // namespace

// Only the pointer is kept, so the service must outlive the server, and this must be called before
// registration, which dereferences computers_.
void Server::WithComputers(const computers::Service& service) { computers_ = &service; }

// ErrInvalid becomes 422 "computer-validation", a stale generation or offline computer becomes 409
// "conflict", and anything else uses the server's general mapping.
qor::net::Response Server::computerError(const qor::net::Request& req,
                                         const qor::Error& err) const {
  if (err.Is(computers::ErrInvalid)) {
    return WriteProblem(req, 422, "computer-validation", "Invalid computer configuration",
                        "Choose a name, supported platform and explicit workspace or project "
                        "scope.");
  }
  if (err.Is(computers::ErrGeneration) || err.Is(computers::ErrOffline)) {
    return WriteProblem(req, 409, "conflict", "Resource conflict",
                        "The request conflicts with the current resource state.");
  }
  return Fail(req, err);
}

void Server::RegisterComputerRoutes(qor::net::Mux& p) {
  using Routes = ComputerRoutes;
  using Method = qor::net::Response (Routes::*)(qor::net::Request&) const;
  auto routes = MakeRoutes(
      *this, *computers_, tidewire_,
      [this](const qor::net::Request& r, const qor::Error& e) { return computerError(r, e); });
  // audited and body are passed to AddWorkspaceRoute; tidewire routes need the proxy; limit 0
  // means the default body limit.
  struct Route {
    std::string_view method;
    std::string_view path;  // after ".../computers"
    Method handler;
    bool audited;
    bool body;
    bool tidewire;
    std::size_t limit;
  };
  static constexpr Route kRoutes[] = {
      {"GET", "", &Routes::listComputers, false, false, false, 0},
      {"GET", "/{computerID}", &Routes::getComputer, false, false, false, 0},
      {"PUT", "/{computerID}", &Routes::configureComputer, true, true, false, 0},
      {"POST", "/{computerID}/connect", &Routes::connectComputer, false, true, false, 0},
      {"POST", "/{computerID}/disconnect", &Routes::disconnectComputer, false, true, false, 0},
      {"POST", "/{computerID}/revoke", &Routes::revokeComputer, true, true, false, 0},
      {"POST", "/{computerID}/host-ticket", &Routes::computerHostTicket, false, true, true, 0},
      {"POST", "/{computerID}/remote", &Routes::remoteComputer, true, true, true, 0},
      {"POST", "/{computerID}/invoke", &Routes::invokeComputer, true, true, true, kInvokeBodyLimit},
  };
  for (const Route& route : kRoutes) {
    // Without a proxy the three tidewire routes (host-ticket, remote and invoke) are not
    // registered at all.
    if (route.tidewire && tidewire_ == nullptr) continue;
    // The pointer-to-member is called on the shared routes object that the lambda captures.
    qor::net::Handler handler = [routes, method = route.handler](qor::net::Request& r) {
      return (routes.get()->*method)(r);
    };
    // For example "POST /api/v1/workspaces/{workspaceID}/computers/{computerID}/invoke"; the list
    // route has an empty suffix.
    const std::string pattern =
        qor::StrCat(route.method, " /api/v1/workspaces/{workspaceID}/computers", route.path);
    // Only invoke has a non-zero limit; every other route is registered with its audited and body
    // flags.
    if (route.limit == 0) {
      AddWorkspaceRoute(p, pattern, std::move(handler), route.audited, route.body);
      continue;
    }
    // Here the audit wrapping and the workspace_routes_ record are done directly, and the route is
    // registered with its own body limit; the body flag is not read on this path.
    if (route.audited) handler = AuditMutationAttempt(std::move(handler));
    workspace_routes_.push_back(pattern);
    AddWithBodyLimit(p, pattern, std::move(handler), route.limit);
  }
}

// Registered on the root mux rather than under a workspace: the host's socket pass-through and
// tidewire's introspection with its 16 KiB body limit.
void Server::RegisterComputerRelayRoutes(qor::net::Mux& root) {
  auto routes = MakeRoutes(
      *this, *computers_, tidewire_,
      [this](const qor::net::Request& r, const qor::Error& e) { return computerError(r, e); });
  Add(root, "GET /v1/computers/host/ws",
      [routes](qor::net::Request& r) { return routes->computerHostProxy(r); });
  AddWithBodyLimit(
      root, "POST /internal/v1/computers/introspect",
      [routes](qor::net::Request& r) { return routes->introspectComputer(r); },
      kIntrospectBodyLimit);
}

}  // namespace keelhouse::httpapi
