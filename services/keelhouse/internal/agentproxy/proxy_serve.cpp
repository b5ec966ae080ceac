// ServeAs: users' REST requests and WebSockets passed through to an agent's runtime.
#include "services/keelhouse/internal/agentproxy/proxy.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "libs/base/strcat.hpp"
#include "libs/net/reverse_proxy.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/agentproxy/internal/transport.hpp"
#include "services/keelhouse/internal/agentproxy/ticket.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {
namespace {

using qor::Fail;
using qor::net::Headers;
using qor::net::Request;
using qor::net::Response;

// Every header through which a caller could speak as keelhouse, the agent or a proxy in
// front; removed before the proxy sets its own.
constexpr std::string_view kUntrustedHeaders[] = {
    "Authorization",
    "Cookie",
    "Proxy-Authorization",
    "Sec-WebSocket-Protocol",
    "X-Harrow-Token",
    "X-Harrow-Handle",
    "X-QOR-Workspace",
    "X-QOR-Agent-ID",
    "X-QOR-Agent-Token-Generation",
    "X-QOR-Session-ID",
    "X-QOR-Project-ID",
    "X-QOR-Channel-ID",
    "X-QOR-Agent-Service-Account",
    "X-QOR-Agent-Service-Account-UID",
    "X-QOR-Actor-Context",
    "X-QOR-Completed-Tool-Trace",
    "X-Forwarded-Client-Cert",
    "Forwarded",
    "X-Forwarded-For",
    "X-Real-IP",
};

// The two answers of the proxy itself: fixed texts, never the error behind them.
constexpr std::string_view kNotReadyBody =
    "{\"type\":\"https://qor.app/problems/agent-not-ready\",\"title\":\"Agent is not "
    "ready\",\"detail\":\"This agent starts automatically. Wait until it is ready before "
    "sending a message.\",\"status\":503}";
constexpr std::string_view kUnavailableBody =
    "{\"type\":\"https://qor.app/problems/agent-unavailable\",\"title\":\"Workspace agent "
    "unavailable\",\"status\":502}";
// Checks at compile time that both fixed bodies name their problem type under kProblemTypeBase; 9
// is the length of the text before the type's value, `{"type":"`. Changing the base without the
// bodies fails to compile.
static_assert(kNotReadyBody.substr(9, kProblemTypeBase.size()) == kProblemTypeBase);
static_assert(kUnavailableBody.substr(9, kProblemTypeBase.size()) == kProblemTypeBase);

// What the reverse proxy's hooks need of one ServeAs call; it travels in the request's ctx.
struct ServeCall {
  std::string host;  // address literal or name, without brackets
  // Taken from the runtime URL, or 80 when it names none; never 0, since ParseRuntimeURL refuses
  // that.
  uint16_t port = 0;
  std::string authority;  // the Host header: host and port as the runtime URL has them
  // The escaped runtime base path plus agent path, with the client's raw query appended only for
  // requests that are not upgrades.
  std::string target;     // escaped path and query
  // The identity headers Rewrite sets after removing kUntrustedHeaders, so these values replace
  // anything the client sent under the same names.
  Headers identity;
  // Empty for plain requests; FilterReply echoes it only on a 101.
  std::string subprotocol;  // the accepted one, for an upgrade
};

// ServeAs stores the ServeCall under this key in the request ctx. Rewrite and FilterReply are
// plain functions shared by every request, and they find their runtime only through this key.
const qor::CtxKey<ServeCall> kServeCall{"agentproxy.serve"};

struct RuntimeURL {
  std::string host;
  uint16_t port = 0;
  std::string authority;
  std::string path;  // decoded
};

// Accepts only an absolute http URL, with the scheme compared ignoring case, a host and no user
// info. https and anything else is refused with kUnavailable, which writeUnavailable turns into a
// 502.
qor::Result<RuntimeURL> ParseRuntimeURL(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || qor::text::ToLowerAscii(url->scheme()) != "http" || url->host().empty() ||
      url->has_userinfo()) {
    return Fail(qor::ErrorKind::kUnavailable, "agent runtime URL is not a plain http URL");
  }
  RuntimeURL out;
  out.host = url->host_address();
  out.authority = std::string(url->encoded_host_and_port());
  if (url->has_port()) {
    if (url->port_number() == 0) {
      return Fail(qor::ErrorKind::kUnavailable, "agent runtime URL has no usable port");
    }
    out.port = url->port_number();
  } else {
    // No port means the http default, 80.
    out.port = 80;
  }
  // The decoded base path, e.g. "/base/"; ServeAs joins it with the agent path and escapes the
  // whole.
  out.path = url->path();
  return out;
}

// Path escaping as a URL path writes it: letters, digits, "-_.~" and "$&+,/:;=@" stay, every
// other byte becomes %XX.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Cast first so a byte above 0x7F stays non-negative and c >> 4 indexes kHex within its 16
    // digits.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // Each byte becomes two uppercase hex digits of its value, so "/api/a b?#%" becomes
      // "/api/a%20b%3F%23%25". Because "?" and "#" are escaped too, the agent path cannot add a
      // query or fragment.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

qor::Status Rewrite(const Request& in, qor::net::ProxyRequest& out) {
  const ServeCall* call = in.ctx.Value(kServeCall);
  // Without a ServeCall there is no runtime to send to, so the request fails here instead of going
  // to the placeholder upstream.
  if (call == nullptr) return Fail(qor::ErrorKind::kInternal, "agent proxy: no runtime chosen");
  out.host = call->host;
  out.port = call->port;
  out.target = call->target;
  out.headers.Set("Host", call->authority);
  // Removal comes before the identity headers are set, since those names are on the untrusted
  // list; in the other order the proxy's own values would be stripped.
  for (std::string_view name : kUntrustedHeaders) out.headers.Remove(name);
  for (const Headers::Field& f : call->identity.fields()) out.headers.Set(f.name, f.value);
  // The reverse proxy appends the peer address after it, as a proxy does.
  out.headers.Set("X-Forwarded-For", remoteIP(in));
  return qor::Ok();
}

// Runs on every runtime reply head, including a 101.
void FilterReply(const Request& in, int status, Headers& headers) {
  headers.Remove("Set-Cookie");
  headers.Remove("Server");
  // Names are gathered first and removed afterwards, so the field list is not changed while it is
  // walked. Lowering the name catches any case, such as "access-control-allow-credentials".
  std::vector<std::string> cors;
  for (const Headers::Field& f : headers.fields()) {
    if (qor::text::ToLowerAscii(f.name).starts_with("access-control-")) cors.push_back(f.name);
  }
  for (const std::string& name : cors) headers.Remove(name);
  const ServeCall* call = in.ctx.Value(kServeCall);
  // Only a 101 reply to an upgrade that carried a ticket gets a subprotocol, and then it is the
  // client's ticket, not whatever the runtime chose; every other reply loses the header.
  if (status == 101 && call != nullptr && !call->subprotocol.empty()) {
    headers.Set("Sec-WebSocket-Protocol", call->subprotocol);
  } else {
    headers.Remove("Sec-WebSocket-Protocol");
  }
  // Set rather than added, so a runtime's own value is replaced and exactly one is sent.
  headers.Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

std::string remoteIP(const Request& req) {
  std::string_view addr = req.remote_addr;
  // Bracketed form: "[::1]:5000" gives "::1". "[::1]" with no port, or a port part that holds
  // brackets or colons, is returned whole.
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.substr(close + 2).find_first_of("[]:") == std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  // The unbracketed form splits only at a single colon. "host:80" gives "host", but "::1" and
  // "a:b:c" have two colons and are returned whole, as is an address with no colon.
  const std::size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos ||
      addr.substr(0, colon).find_first_of("[]") != std::string_view::npos) {
    return std::string(addr);
  }
  return std::string(addr.substr(0, colon));
}

qor::Status Proxy::BuildServe() {
  qor::net::ReverseProxyOptions options;
  // Every request names its runtime in the rewrite hook; this one is never reached.
  options.upstream = "127.0.0.1:9";
  options.forwarded_for = qor::net::ForwardedFor::kAppend;
  options.rewrite_request = Rewrite;
  options.rewrite_response = FilterReply;
  // Every reverse-proxy failure before the reply head becomes the fixed 502 or 503 problem through
  // writeUnavailable. The captured this ties the handler to this Proxy's lifetime.
  options.on_error = [this](const Request& in, const qor::Error& error) {
    return writeUnavailable(in, error);
  };
  // The same connection limits as the JSON transport, so both ways of reaching a runtime behave
  // alike.
  options.connect_timeout = internal::kConnectTimeout;
  options.response_header_timeout = internal::kResponseHeaderTimeout;
  options.max_idle_connections = internal::kMaxIdleConnections;
  options.max_idle_per_upstream = internal::kMaxIdlePerRuntime;
  auto handler = qor::net::NewReverseProxy(std::move(options));
  if (!handler) return Fail(handler.error());
  serve_ = std::move(*handler);
  return qor::Ok();
}

// The error text reaches only the log; the client always gets one of the two fixed bodies.
Response Proxy::writeUnavailable(const Request&, const qor::Error& error) const {
  logger_.Error("harrow proxy failed", {{"error", error}});
  Response res;
  res.headers.Set("Content-Type", "application/problem+json");
  res.headers.Set("Cache-Control", "no-store");
  // Is also matches a wrapped ErrAgentNotReady, e.g. one wrapped as "resolve agent runtime", which
  // still gives 503.
  const bool not_ready = error.Is(domain::ErrAgentNotReady);
  res.status = not_ready ? 503 : 502;
  res.body.assign(not_ready ? kNotReadyBody : kUnavailableBody);
  return res;
}

Response Proxy::ServeAs(Request& req, std::string_view workspace_id, std::string_view agent_id,
                        std::string_view agent_path, std::string_view handle,
                        std::string_view user_id, std::string_view role) const {
  // The actor context is issued before the runtime is resolved. Any refusal here returns the fixed
  // problem, and nothing reaches the runtime.
  if (actors_ == nullptr) {
    return writeUnavailable(
        req, qor::Error(qor::ErrorKind::kUnavailable, "actor context issuer is unavailable"));
  }
  auto actor_context = actors_->IssueForAgent(workspace_id, agent_id, user_id, role);
  if (!actor_context) return writeUnavailable(req, actor_context.error());
  if (resolver_ == nullptr) {
    return writeUnavailable(
        req, qor::Error(qor::ErrorKind::kUnavailable, "agent proxy resolver is unavailable"));
  }
  auto target = resolver_->Resolve(req.ctx, workspace_id, agent_id);
  // A resolver's not-ready error passes through unchanged, so writeUnavailable answers 503; every
  // other refusal on this path answers 502.
  if (!target) return writeUnavailable(req, target.error());
  if (!Usable(*target, agent_id)) {
    return writeUnavailable(req, qor::Error(qor::ErrorKind::kUnavailable,
                                            "resolved AgentRuntime binding is incomplete"));
  }
  auto url = ParseRuntimeURL(target->url);
  if (!url) return writeUnavailable(req, url.error());

  ServeCall call;
  // An upgrade is recognised only by an Upgrade value of "websocket", ignoring case and
  // surrounding spaces.
  const bool websocket = qor::net::EqualsIgnoreCase(
      qor::text::TrimSpace(req.headers.Get("Upgrade").value_or("")), "websocket");
  if (websocket) {
    // TicketFromSubprotocol's error refuses the upgrade. The subprotocol kept is rebuilt from the
    // prefix and the ticket, e.g. "qor-ticket.abc" from an offer of "chat, qor-ticket.abc ".
    auto ticket = TicketFromSubprotocol(req.headers.Get("Sec-WebSocket-Protocol").value_or(""));
    if (!ticket) return writeUnavailable(req, ticket.error());
    call.subprotocol = qor::StrCat(kTicketSubprotocolPrefix, *ticket);
  }
  call.host = std::move(url->host);
  call.port = url->port;
  call.authority = std::move(url->authority);
  std::string_view base = url->path;
  // One trailing "/" is dropped. Base "/base/" and agent path "/api/v1/x" join as
  // "/base/api/v1/x", and base "/" gives "/api/v1/x".
  if (base.ends_with('/')) base.remove_suffix(1);
  call.target = EscapePath(qor::StrCat(base, agent_path));
  // A ticket admits its route's path alone: nothing the client adds to it goes through.
  if (!websocket && req.has_query) qor::StrAppend(call.target, "?", req.raw_query);
  call.identity.Set("X-Harrow-Token", target->token);
  // The handle is the caller's argument, not one built by AgentHandle as in call.
  call.identity.Set("X-Harrow-Handle", handle);
  call.identity.Set("X-QOR-Workspace", workspace_id);
  call.identity.Set("X-QOR-Agent-ID", target->agent_id);
  call.identity.Set("X-QOR-Agent-Token-Generation", std::to_string(target->token_generation));
  call.identity.Set("X-QOR-Agent-Service-Account", target->service_account);
  call.identity.Set("X-QOR-Agent-Service-Account-UID", target->service_account_uid);
  call.identity.Set("X-QOR-Actor-Context", *actor_context);
  // Replaces req.ctx, which the header allows, so the hooks of serve_ find this call.
  req.ctx = req.ctx.WithValue(kServeCall, std::move(call));
  return serve_(req);
}

}  // namespace keelhouse::agentproxy
