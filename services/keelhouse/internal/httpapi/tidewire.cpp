/*
 * Builds and runs keelhouse's client of tidewire. NewTidewireProxy checks the internal origin and
 * the document URL, works out the host, authority and port from the normalized origin, and
 * prepares two reverse-proxy handlers that share the upstream, the error reply and the cookie
 * stripping but rewrite requests differently. The service token is read from the secret source on
 * every use: Token for outgoing posts and Authorized for incoming checks. Both refuse line breaks
 * and values under kMinTidewireTokenBytes. ForwardJSON carries every JSON post,
 * RevokeRealtimeAccess included, and the two pass-through methods only call the prebuilt handlers.
 */
#include "services/keelhouse/internal/httpapi/tidewire.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "libs/config/secret.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/client.hpp"
#include "libs/net/reverse_proxy.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::httpapi {

using namespace std::chrono_literals;
namespace {

constexpr std::string_view kOriginShape = "tidewire internal URL must be an HTTP(S) service origin";
constexpr std::string_view kOriginHost =
    "tidewire internal URL must use loopback or Kubernetes service DNS";
constexpr std::string_view kDocumentURL =
    "document collaboration public URL must be an HTTPS or WSS origin";
// Matched exactly in ForwardJSON to pick the larger reply cap.
constexpr std::string_view kInvokePath = "/internal/v1/computers/invoke";

// Every check in NewTidewireProxy and ParseTidewireOrigin fails with this invalid-argument kind.
qor::Error TidewireInvalid(std::string_view text) {
  return qor::Error(qor::ErrorKind::kInvalidArgument, std::string(text));
}

// Used on tokens and header values: a CR or LF anywhere refuses the value, because it could end a
// header line early.
bool TidewireHasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Trims, lowercases and drops one trailing dot, so " TW.NS.svc. " becomes "tw.ns.svc".
std::string NormalHost(std::string_view host) {
  std::string h = qor::text::ToLowerAscii(qor::text::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// Only IP literals can pass; a name, even "localhost", returns false here and is checked by its
// own rule.
bool IsLoopbackHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    default:
      return false;
  }
}

// "svc" as the last label, or "<name>.<namespace>.svc.<cluster domain>".
bool IsServiceName(std::string_view name) {
  // "tw.svc" passes here (more than ".svc" alone). "tw.ns.svc.cluster.local" passes below, with
  // the match at 5 and 10 < 23. at > 0 refuses ".svc.x", and at + 5 < size refuses a name that
  // ends right after ".svc.".
  if (name.size() > 4 && name.ends_with(".svc")) return true;
  const auto at = name.find(".svc.");
  return at != std::string_view::npos && at > 0 && at + 5 < name.size();
}

// The host part of "ip:port" or "[v6]:port".
std::string PeerHost(std::string_view addr) {
  // "[::1]:443" gives "::1"; with no closing bracket the rest after '[' is taken.
  if (addr.starts_with('[')) {
    const auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? addr.size() - 1 : end - 1));
  }
  const auto colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

}  // namespace

qor::Result<std::string> ParseTidewireOrigin(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(qor::text::TrimSpace(raw));
  if (!parsed) return qor::Fail(TidewireInvalid(kOriginShape));
  const boost::urls::url_view u = *parsed;
  const std::string scheme = qor::text::ToLowerAscii(u.scheme());
  const std::string_view path = u.encoded_path();
  // Only a scheme, a host and an optional port may be present; the path may be empty or "/" and
  // nothing longer.
  if (u.encoded_host().empty() || u.has_userinfo() || u.has_query() || u.has_fragment() ||
      (scheme != "http" && scheme != "https") || (!path.empty() && path != "/")) {
    return qor::Fail(TidewireInvalid(kOriginShape));
  }
  // IP literals must be loopback; names must be "localhost" or a service name after normalizing.
  if (u.host_type() == boost::urls::host_type::ipv4 ||
      u.host_type() == boost::urls::host_type::ipv6) {
    if (!IsLoopbackHost(u)) return qor::Fail(TidewireInvalid(kOriginHost));
  } else {
    const std::string name = NormalHost(u.host());
    if (name != "localhost" && !IsServiceName(name)) return qor::Fail(TidewireInvalid(kOriginHost));
  }
  std::string origin = scheme + "://" + std::string(u.encoded_host_and_port());
  return origin;
}

bool IsLocalDevelopmentHostname(std::string_view host) {
  std::string h = NormalHost(host);
  // Brackets come off so "[::1]" and "::1" are treated alike; a name with a colon is put back in
  // brackets below so the URL parser reads it as IPv6.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto parsed = boost::urls::parse_uri("http://" + (h.find(':') != std::string::npos
                                                        ? "[" + h + "]"
                                                        : h) + "/");
  return parsed && IsLoopbackHost(*parsed);
}

qor::Result<std::unique_ptr<TidewireProxy>> NewTidewireProxy(
    std::string_view raw_origin, std::string_view document_public_url,
    std::shared_ptr<const qor::config::SecretSource> secret,
    std::unique_ptr<qor::net::Client> client, bool local_development) {
  auto origin = ParseTidewireOrigin(raw_origin);
  if (!origin) return qor::Fail(origin.error());
  // Only the source's presence is checked here; its content is read and checked on every use.
  if (secret == nullptr) return qor::Fail(TidewireInvalid("tidewire service token is required"));

  std::string doc(qor::text::TrimSpace(document_public_url));
  if (!doc.empty() && doc.back() == '/') doc.pop_back();
  {
    auto parsed = boost::urls::parse_uri(doc);
    bool ok = false;
    if (parsed && !parsed->encoded_host().empty() && !parsed->has_userinfo() &&
        !parsed->has_query() && !parsed->has_fragment()) {
      const std::string scheme = qor::text::ToLowerAscii(parsed->scheme());
      // Plain ws is taken only when the flag is set and the host is localhost, under ".localhost"
      // or a loopback address.
      ok = scheme == "wss" || scheme == "https" ||
           (scheme == "ws" && local_development &&
            IsLocalDevelopmentHostname(parsed->encoded_host()));
    }
    if (!ok) return qor::Fail(TidewireInvalid(kDocumentURL));
  }

  std::unique_ptr<TidewireProxy> proxy(new TidewireProxy());
  proxy->origin_ = *origin;
  proxy->document_public_url_ = std::move(doc);
  proxy->secret_ = std::move(secret);
  // origin_ came from a successful parse of this same shape, so parsing it again succeeds.
  const boost::urls::url_view u = *boost::urls::parse_uri(proxy->origin_);
  // host_ keeps an IPv6 address without brackets; the upstream string below puts them back.
  proxy->host_ = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address())
                                                               : std::string(u.host());
  proxy->authority_ = std::string(u.encoded_host_and_port());
  if (client == nullptr) {
    qor::net::ClientOptions options;
    options.timeout = 8s;
    auto made = qor::net::Client::Create(options);
    if (!made) return qor::Fail(made.error());
    client = std::move(*made);
  }
  proxy->client_ = std::move(client);

  // The pass-through has no overall limit: an upgraded socket lives as long as both ends.
  const bool https = qor::text::ToLowerAscii(u.scheme()) == "https";
  // With no explicit port, https gets 443 and http gets 80.
  std::string port = u.has_port() ? std::string(u.port()) : (https ? "443" : "80");
  qor::net::ReverseProxyOptions ws;
  ws.upstream = (u.host_type() == boost::urls::host_type::ipv6 ? "[" + proxy->host_ + "]"
                                                               : proxy->host_) +
                ":" + port;
  // The proxy leaves X-Forwarded-For as the rewrite sets it: the realtime route writes its own and
  // the host route adds none.
  ws.forwarded_for = qor::net::ForwardedFor::kUnchanged;
  const std::string authority = proxy->authority_;
  // Both handlers get this, so no upstream cookie ever reaches the client.
  ws.rewrite_response = [](const qor::net::Request&, int, qor::net::Headers& headers) {
    headers.Remove("Set-Cookie");
  };
  ws.on_error = [](const qor::net::Request& in, const qor::Error&) {
    return WriteProblem(in, 503, "realtime-unavailable", "Realtime unavailable",
                        "The realtime connection could not be established.");
  };
  // Copied before ws gets its request rewrite, so the host handler shares the upstream, forwarding
  // rule, response rewrite and 503 reply but sets its own rewrite below.
  qor::net::ReverseProxyOptions host = ws;
  // The fixed target replaces the client's path and query. Credentials and every forwarding header
  // from the client are removed first, then set again from what this server saw.
  ws.rewrite_request = [authority](const qor::net::Request& in, qor::net::ProxyRequest& out) {
    out.target = "/v1/realtime/ws";
    out.headers.Set("Host", authority);
    for (std::string_view h : {"Authorization", "Cookie", "X-CSRF-Token", "Forwarded",
                               "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
                               "X-Forwarded-Port", "X-Forwarded-Prefix"}) {
      out.headers.Remove(h);
    }
    out.headers.Set("X-Forwarded-For", PeerHost(in.remote_addr));
    out.headers.Set("X-Forwarded-Host", in.host);
    // The listener speaks plain HTTP; TLS ends at the front listener.
    out.headers.Set("X-Forwarded-Proto", "http");
    return qor::Status();
  };
  auto handler = qor::net::NewReverseProxy(std::move(ws));
  if (!handler) return qor::Fail(handler.error());
  proxy->websocket_ = std::move(*handler);

  // The host ticket rides in the subprotocol list, which passes untouched; tidewire checks it.
  host.rewrite_request = [authority](const qor::net::Request&, qor::net::ProxyRequest& out) {
    out.target = "/v1/computers/host/ws";
    out.headers.Set("Host", authority);
    for (std::string_view h : {"Authorization", "Cookie", "X-CSRF-Token"}) out.headers.Remove(h);
    return qor::Status();
  };
  auto host_handler = qor::net::NewReverseProxy(std::move(host));
  if (!host_handler) return qor::Fail(host_handler.error());
  proxy->computer_host_ = std::move(*host_handler);
  return proxy;
}

TidewireProxy::~TidewireProxy() = default;

qor::Result<std::string> TidewireProxy::Token() const {
  auto raw = secret_->Read();
  // The check runs before trimming, so a secret ending in a single newline is refused too.
  if (!raw || TidewireHasLineBreak(*raw)) {
    return qor::Fail(qor::ErrorKind::kUnavailable, "tidewire service token is unavailable");
  }
  const std::string_view token = qor::text::TrimSpace(*raw);
  if (token.size() < kMinTidewireTokenBytes) {
    return qor::Fail(qor::ErrorKind::kUnavailable, "tidewire service token is unavailable");
  }
  // Returns the trimmed value, so the header carries no surrounding blanks.
  return qor::Result<std::string>(std::in_place, token);
}

bool TidewireProxy::Authorized(const qor::Ctx&, std::string_view authorization) const {
  // The prefix must be exactly "Bearer " with that case; the 7 characters after it are cut before
  // trimming.
  if (!authorization.starts_with("Bearer ") || TidewireHasLineBreak(authorization)) return false;
  const std::string_view presented = qor::text::TrimSpace(authorization.substr(7));
  auto raw = secret_->Read();
  if (!raw || TidewireHasLineBreak(*raw)) return false;
  const std::string_view expected = qor::text::TrimSpace(*raw);
  // Both lengths are checked, so a short secret never matches even an equal short token.
  if (presented.size() < kMinTidewireTokenBytes || expected.size() < kMinTidewireTokenBytes) {
    return false;
  }
  // Hashing gives two digests of one size whatever the token lengths. The loop ORs every byte
  // difference without stopping early, so how long it takes does not depend on where the tokens
  // differ.
  const secure::Digest a = secure::Hash(presented);
  const secure::Digest b = secure::Hash(expected);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

qor::Result<TidewireReply> TidewireProxy::ForwardJSON(const qor::Ctx& ctx, std::string_view path,
                                                      std::string json_body) const {
  auto token = Token();
  if (!token) return qor::Fail(token.error());
  qor::net::ClientRequest req;
  req.method = "POST";
  // path is appended as given, so it must begin with "/".
  req.url = origin_ + std::string(path);
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  req.body = std::move(json_body);
  // kFail turns an oversized body into an error rather than a cut body.
  req.response_limit = qor::net::ResponseLimit{
      static_cast<int64_t>(path == kInvokePath ? kTidewireInvokeReplyLimit : kTidewireReplyLimit),
      qor::net::SizeRule::kFail};
  auto res = client_->Do(ctx, req);
  if (!res) {
    // Only the size error is rewritten; every other client error is returned unchanged.
    if (res.error().Is(qor::net::ErrResponseTooLarge)) {
      return qor::Fail(qor::ErrorKind::kUnavailable, "tidewire returned an invalid response");
    }
    return qor::Fail(res.error());
  }
  // Any status counts as a reply here; callers judge it.
  TidewireReply reply;
  reply.status = res->status();
  reply.content_type = std::string(res->Header("Content-Type").value_or(""));
  reply.body = std::move(res->body);
  return reply;
}

qor::Status TidewireProxy::RevokeRealtimeAccess(
    const qor::Ctx& ctx, const domain::Principal& actor,
    const collaboration::RealtimeRevocation& revocation) {
  // An empty generation has nothing to revoke, so this succeeds without sending anything.
  if (revocation.generation.empty()) return qor::Status();
  if (revocation.revoked_at == qor::Time{}) {
    return qor::Fail(qor::ErrorKind::kInternal,
                     "collaboration revocation is missing its commit timestamp");
  }
  // The outbox id is reused when present, so repeated sends of one outbox entry carry the same id;
  // a random "rev_" id is made only when it is missing.
  std::string id = revocation.outbox_id;
  if (id.empty()) {
    auto fresh = secure::RandomToken("rev_", 16);
    if (!fresh) return qor::Fail(fresh.error());
    id = std::move(*fresh);
  }
  std::string body;
  qor::json::Writer w(body);
  // The body holds actor (userId, and identityId only when set), generation, id, revokedAt, scope
  // and targetUserId.
  w.BeginObject();
  w.Key("actor").BeginObject().Key("userId").String(actor.user_id);
  if (!actor.identity_id.empty()) w.Key("identityId").String(actor.identity_id);
  w.EndObject();
  w.Key("generation").String(revocation.generation);
  w.Key("id").String(id);
  w.Key("revokedAt").Time(revocation.revoked_at);
  w.Key("scope");
  collaboration::WriteJson(w, revocation.scope);
  w.Key("targetUserId").String(revocation.target_user_id);
  w.EndObject();
  auto reply = ForwardJSON(ctx, "/internal/v1/revocations", std::move(body));
  if (!reply) return qor::Fail(reply.error());
  // Any status outside 200..299 fails as unavailable and names the status, e.g. "collaboration
  // revocation returned 503".
  if (reply->status < 200 || reply->status > 299) {
    return qor::Fail(qor::ErrorKind::kUnavailable,
                     "collaboration revocation returned " + std::to_string(reply->status));
  }
  return qor::Status();
}

// Both handlers are built once in NewTidewireProxy and only called here.
qor::net::Response TidewireProxy::PassThrough(qor::net::Request& req) const {
  return websocket_(req);
}

qor::net::Response TidewireProxy::ComputerHostPassThrough(qor::net::Request& req) const {
  return computer_host_(req);
}

}  // namespace keelhouse::httpapi
