/*
 * Speaks to the internal keelhouse service over HTTP. Each public method checks its inputs, builds
 * a path under /internal/v1 and calls doJSONWithLimits. That one routine reads the service token,
 * sends it as a bearer header along with any projected workspace token, and enforces size limits
 * on the request and the answer. It turns non-2xx statuses into errors that carry the status and
 * passes 2xx bodies to a decoder. Most callers then map 404 to not-found and 409/410 to conflict
 * via translateKeelhouseError, and validate the decoded record before returning it. Tokens, bodies
 * and answers are wiped on every exit.
 */
#include "services/portlatch/internal/gateway/keelhouse.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/ip.hpp"
#include "libs/net/router.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/domain/records_json.hpp"
#include "services/portlatch/internal/gateway/secret_file.hpp"

namespace portlatch::gateway {
namespace {

using domain::PlainError;
using domain::ValidResourceID;
using qor::ErrorKind;
using qor::Fail;
using qor::StrCat;
using qor::json::ObjectReader;
using qor::json::Writer;

// 1 << 20 = 1,048,576 bytes; almost every call uses one MiB as both its request and its response
// limit.
constexpr std::int64_t kMiB = 1 << 20;
// Upper bounds doJSONWithLimits accepts; 90 MiB is exactly the managed-state attachment response
// limit, the largest any caller here passes.
constexpr std::int64_t kMaxRequestLimit = 32 * kMiB;
constexpr std::int64_t kMaxResponseLimit = 90 * kMiB;
// Caps projected tokens in Authenticate and validInstallationActionScope, and the size ReadSecret
// allows for the service token file.
constexpr std::size_t kMaxTokenBytes = 65536;
// ListConnections rejects an answer holding more than 25 connections instead of truncating it.
constexpr std::size_t kMaxConnections = 25;
constexpr const char* kRejected = "keelhouse request was rejected";

// Peers' answers: members portlatch does not declare are ignored, a second value is not.
const qor::json::DecodeOptions kKeelhouseLenient{
    .unknown_members = qor::json::UnknownMembers::kIgnore,
    .repeated_members = qor::json::RepeatedMembers::kLastWins,
    .top_level_null = qor::json::TopLevelNull::kEmptyRecord,
};

// Only the address of this variable matters: StatusError files the HTTP status under it, and
// KeelhouseStatus reads it back with the same key.
constexpr char kStatusKey = 0;

// Refuse marks bad input or a bad answer as a plain error; Unavailable marks transport and
// credential trouble as kUnavailable.
qor::Error KeelhousePlain(std::string text) { return PlainError(std::move(text)); }
std::unexpected<qor::Error> Refuse(std::string text) {
  return Fail(KeelhousePlain(std::move(text)));
}
std::unexpected<qor::Error> Unavailable(const char* text) {
  return Fail(ErrorKind::kUnavailable, text);
}

// Example: a 404 answer becomes an unavailable error whose message is kRejected, with the int 404
// attached so translateKeelhouseError can turn it into ErrNotFound.
qor::Error StatusError(int status) {
  return qor::WithPayload(qor::Error(ErrorKind::kUnavailable, kRejected), &kStatusKey,
                          std::make_shared<const int>(status));
}

// Wipes a buffer on every way out of the scope that owns it.
struct WipeOnExit {
  // Held by reference, so the guard must be declared after the buffer it names; its destructor
  // then runs first and wipes the bytes in place.
  std::string& data;
  ~WipeOnExit() { qor::crypto::Wipe(data); }
};

// Path-escapes one segment (identifiers that passed their pattern come out unchanged).
std::string Escape(std::string_view segment) {
  // Everything outside the unreserved set is percent-encoded, so an installation ID such as "a/b"
  // becomes "a%2Fb" and cannot add path segments.
  return boost::urls::encode(segment, boost::urls::unreserved_chars);
}

// Example: ("w1", "c1", "/credential") gives
// "/internal/v1/workspaces/w1/connections/c1/credential"; nothing is escaped, so callers run
// ConnectionPathValid first.
std::string ConnectionPath(std::string_view workspaceID, std::string_view connectionID,
                           std::string_view suffix) {
  return StrCat("/internal/v1/workspaces/", workspaceID, "/connections/", connectionID, suffix);
}

bool ConnectionPathValid(std::string_view workspaceID, std::string_view connectionID) {
  return ValidWorkspaceID(workspaceID) && ValidResourceID(connectionID);
}

// Inclusive range of 15 to 300 seconds, shared by claim and heartbeat.
bool LeaseSecondsValid(std::int64_t s) { return s >= 15 && s <= 300; }

// Accepts only YYYY-MM-DD. The digit check runs before stoi, so the conversions cannot throw.
// Under the Gregorian leap rule, 1900-02-29 is refused because 1900 % 100 == 0 and 1900 % 400 !=
// 0, while 2000-02-29 is accepted.
bool CalendarDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = std::stoi(std::string(s.substr(5, 2)));
  const int day = std::stoi(std::string(s.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The token must be non-blank and at most 64 KiB. Agent and session must be valid resource IDs,
// while the project only needs to pass optionalResourceID.
bool validInstallationActionScope(std::string_view projectedToken, std::string_view actorContext,
                                  std::string_view agentID, std::string_view sessionID,
                                  std::string_view projectID) {
  return !qor::text::TrimSpace(projectedToken).empty() && projectedToken.size() <= kMaxTokenBytes &&
         ValidActorContextToken(actorContext) && ValidResourceID(agentID) &&
         ValidResourceID(sessionID) && optionalResourceID(projectID);
}

// Runs write against a Writer over a fresh string and returns the text; the callback must balance
// its Begin/End calls itself.
template <class F>
std::string Encode(F&& write) {
  std::string out;
  Writer w(out);
  write(w);
  return out;
}

template <class T>
std::string EncodeRecord(const T& v) {
  return domain::EncodeJson(v);
}

// Decoder for one record read with fn.
template <class F>
HTTPKeelhouse::Decoder Object(F&& fn) {
  // The callback is moved into the closure, so the Decoder owns it. Each answer is decoded as one
  // object with the lenient options above.
  return [fn = std::forward<F>(fn)](std::string_view answer) -> qor::Status {
    return qor::json::DecodeObject(answer, kKeelhouseLenient, fn);
  };
}

// The record is inserted raw, since EncodeRecord has already made it JSON; member is "event" for
// audits and "outcome" for usage outcomes.
std::string InstallationScopeBody(const std::string& actorContext, const std::string& agentID,
                                  const std::string& sessionID, const std::string& projectID,
                                  std::string_view member, const std::string& record) {
  return Encode([&](Writer& w) {
    w.BeginObject();
    w.Key("actor_context").String(actorContext);
    w.Key("agent_id").String(agentID);
    w.Key("session_id").String(sessionID);
    w.Key("project_id").String(projectID);
    w.Key(member).Raw(record);
    w.EndObject();
  });
}

// Unlike the snake_case bodies elsewhere, this envelope uses camelCase keys; request is an
// already-encoded JSON-RPC message placed verbatim.
std::string Envelope(std::string_view actor, std::string_view request) {
  return Encode([&](Writer& w) {
    w.BeginObject();
    w.Key("actorContext").String(actor);
    w.Key("request").Raw(request);
    w.EndObject();
  });
}

// A fresh copy of the one JSON value an answer holds, its bytes unchanged.
// Any JSON value, read for its syntax alone: nothing of it is kept.
struct AnyValue {};
// A no-op reader: Decode then checks only that the answer is one well-formed JSON value.
void DecodeInto(qor::json::Element, AnyValue&) {}

// A raw answer can be tens of MiB: it is checked in place and taken, trimmed, not copied.
qor::Status TakeValue(std::string& answer, std::string& out) {
  AnyValue any;
  // A syntax failure is returned as is, and doJSONWithLimits reports it as an invalid response.
  if (qor::Status decoded = qor::json::Decode(answer, any, kKeelhouseLenient); !decoded)
    return decoded;
  const std::string_view trimmed = qor::text::TrimSpace(answer);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - answer.data());
  // The tail is erased before the head, so begin still indexes the same byte. For "  {}\n", begin
  // is 2 and size is 2: the first erase leaves "  {}" and the second leaves "{}".
  answer.erase(begin + trimmed.size());
  answer.erase(0, begin);
  out = std::move(answer);
  return qor::Ok();
}

}  // namespace

std::string InternalServiceURL::Origin() const {
  return StrCat(scheme, "://", host, port.empty() ? "" : ":", port);
}

// An IP literal is accepted only if it is loopback and is never checked against the DNS suffixes.
// Names are lowercased with one trailing dot removed, then must end in "." plus a service suffix,
// so a bare suffix without a label does not match.
bool isInternalServiceHost(std::string_view host) {
  if (qor::text::EqualFoldAscii(host, "localhost")) return true;
  if (auto address = qor::net::ParseIP(host)) return qor::net::IsLoopback(*address);
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = qor::text::ToLowerAscii(host);
  return name.ends_with(StrCat(".", kServiceLabel)) ||
         name.ends_with(StrCat(".", kClusterServiceSuffix));
}

qor::Result<InternalServiceURL> parseInternalServiceURL(std::string_view text,
                                                        std::string_view label) {
  while (text.ends_with('/')) text.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(text);
  const std::string invalid = StrCat("invalid ", label, " URL");
  if (!parsed) return Refuse(invalid);
  const boost::urls::url_view& u = *parsed;
  InternalServiceURL out;
  out.scheme = qor::text::ToLowerAscii(std::string_view(u.scheme()));
  if (u.encoded_host().empty() || (out.scheme != "http" && out.scheme != "https")) {
    return Refuse(invalid);
  }
  const std::string_view path = u.encoded_path();
  // Any userinfo, query, fragment or path other than "/" is refused, leaving only scheme, host and
  // port.
  if (u.has_userinfo() || u.has_query() || u.has_fragment() || (path != "" && path != "/")) {
    return Refuse(StrCat(label,
                         " URL must be an internal origin without credentials, path, query, or "
                         "fragment"));
  }
  // The host is checked without its port.
  if (!isInternalServiceHost(std::string_view(u.encoded_host_address()))) {
    return Refuse(StrCat(label, " URL must use loopback or Kubernetes service DNS"));
  }
  out.host = std::string(u.encoded_host_and_port());
  // encoded_host_and_port includes ":port", so the port length plus the colon is cut off. For
  // "h:8080", size 6 minus 4 minus 1 leaves "h". The port is kept separately for Origin.
  if (u.has_port()) out.host.resize(out.host.size() - u.port().size() - 1);
  out.port = std::string(u.port());
  return out;
}

// The file is read on every call, so a replaced token file takes effect on the next request.
// Missing or unreadable files are reported as unavailable; a blank path, an oversized file or an
// empty token are plain refusals.
qor::Result<std::string> FileSecretSource::ReadSecret(const qor::Ctx&) const {
  if (qor::text::TrimSpace(Path).empty()) return Refuse("service token file is not configured");
  std::string token;
  switch (ReadBoundedSecretFile(Path, kMaxTokenBytes, token)) {
    case SecretFileRead::kOk:
      break;
    case SecretFileRead::kMissing:
    case SecretFileRead::kOpenFailed:
      return Unavailable("service token is unavailable");
    case SecretFileRead::kReadFailed:
      return Unavailable("service token is unreadable");
    case SecretFileRead::kTooLarge:
      return Refuse("service token is too large");
  }
  if (token.empty()) return Refuse("service token is empty");
  return token;
}

// Returns nullopt for errors without a status payload, such as transport failures or refusals
// raised before any request.
std::optional<int> KeelhouseStatus(const qor::Error& err) {
  const void* status = err.Payload(&kStatusKey);
  if (status == nullptr) return std::nullopt;
  return *static_cast<const int*>(status);
}

// Only 404, 409 and 410 are remapped; other statuses and all non-status errors pass through
// unchanged.
qor::Error translateKeelhouseError(const qor::Error& err) {
  const std::optional<int> status = KeelhouseStatus(err);
  if (status == 404) return qor::Error(domain::ErrNotFound);
  if (status == 409 || status == 410) return qor::Error(domain::ErrConflict);
  return err;
}

// The base URL is validated once here. Without an injected client, one is built with a 10 second
// timeout; a token source is mandatory.
qor::Result<std::unique_ptr<HTTPKeelhouse>> NewHTTPKeelhouse(
    std::string_view baseURL, std::shared_ptr<const SecretSource> serviceToken,
    std::shared_ptr<HTTPDoer> client) {
  auto base = parseInternalServiceURL(baseURL, "keelhouse");
  if (!base) return Fail(base.error());
  if (!serviceToken) return Refuse("service token source is required");
  if (!client) {
    qor::net::ClientOptions options;
    options.timeout = std::chrono::seconds(10);
    auto made = qor::net::Client::Create(std::move(options));
    if (!made) return Fail(made.error());
    client = std::make_shared<NetDoer>(std::move(*made));
  }
  return std::unique_ptr<HTTPKeelhouse>(
      new HTTPKeelhouse(std::move(*base), std::move(serviceToken), std::move(client)));
}

qor::Status HTTPKeelhouse::doJSONWithLimits(const qor::Ctx& ctx, std::string_view method,
                                            std::string_view endpoint, const Query* query,
                                            std::string_view projectedToken,
                                            const std::optional<std::string>& body,
                                            const Decoder& decode, std::int64_t requestLimit,
                                            std::int64_t responseLimit) {
  // Limits are checked before the token is read. Raw passes caller-chosen response limits, so
  // values outside 1 byte to 90 MiB are refused here.
  if (requestLimit < 1 || requestLimit > kMaxRequestLimit) {
    return Refuse("keelhouse request limit is invalid");
  }
  if (responseLimit < 1 || responseLimit > kMaxResponseLimit) {
    return Refuse("keelhouse response limit is invalid");
  }
  auto token = serviceToken_->ReadSecret(ctx);
  // Every token-source failure collapses into one unavailable error; the underlying reason is not
  // passed on.
  if (!token) return Unavailable("keelhouse service authentication is unavailable");
  // From here on the token is wiped on every return, including the body-size refusal just below.
  WipeOnExit wipe_token{*token};
  if (body && static_cast<std::int64_t>(body->size()) > requestLimit) {
    return Refuse("keelhouse request is invalid");
  }

  qor::net::ClientRequest request;
  request.method = std::string(method);
  request.url = StrCat(baseURL_.Origin(), qor::net::CleanPath(endpoint));
  if (query != nullptr && !query->empty()) {
    // A stable sort by key makes the URL deterministic. readWorkspaceInsight adds horizon, from
    // and to, which are sent as from, horizon, to; repeated keys keep their order.
    Query sorted = *query;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    request.url.push_back('?');
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) request.url.push_back('&');
      qor::text::AppendQueryEscaped(request.url, sorted[i].first);
      request.url.push_back('=');
      qor::text::AppendQueryEscaped(request.url, sorted[i].second);
    }
  }
  request.headers.push_back({"Authorization", StrCat("Bearer ", *token)});
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"User-Agent", "QOR-Portlatch/1"});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  // The workspace token header is sent only when a projected token is given; internal calls pass
  // "".
  if (!projectedToken.empty()) {
    request.headers.push_back({"X-QOR-Workspace-Token", std::string(projectedToken)});
  }
  // Answers over the limit make the client call itself fail, and that failure is reported below as
  // an invalid response, not as a request failure.
  request.response_limit = qor::net::ResponseLimit{responseLimit, qor::net::SizeRule::kFail};
  // Header values, including this copy of the bearer token, and the request body are wiped on
  // every return once the request is built.
  struct WipeRequest {
    qor::net::ClientRequest& r;
    ~WipeRequest() {
      for (auto& h : r.headers) qor::crypto::Wipe(h.value);
      qor::crypto::Wipe(r.body);
    }
  } wipe_request{request};

  auto response = client_->Do(ctx, request);
  if (!response) {
    if (response.error().Is(qor::net::ErrResponseTooLarge)) {
      return Unavailable("keelhouse response is invalid");
    }
    return Unavailable("keelhouse request failed");
  }
  WipeOnExit wipe_answer{response->body};
  // A second, independent check: an oversized body or a truncated header is refused even if the
  // client did not fail.
  if (static_cast<std::int64_t>(response->body.size()) > responseLimit ||
      response->head.truncated) {
    return Unavailable("keelhouse response is invalid");
  }
  const int status = response->status();
  // Non-2xx answers are never decoded; the status travels in the error for translateKeelhouseError
  // or KeelhouseStatus.
  if (status < 200 || status > 299) return Fail(StatusError(status));
  // No decoder, a 204 or a blank body all succeed without decoding, leaving the caller's record at
  // its default; ClaimProviderCleanup then returns no job.
  if (!decode || status == 204 || qor::text::TrimSpace(response->body).empty()) return qor::Ok();
  // Decoder detail is dropped; any decode failure becomes the same unavailable error.
  if (!decode(response->body)) return Unavailable("keelhouse response is invalid");
  return qor::Ok();
}

// The projected token goes only in the workspace token header, with no body. An inactive token and
// a failed call give the same refusal, and the identity is validated before it is returned.
qor::Result<WorkspaceIdentity> HTTPKeelhouse::Authenticate(const qor::Ctx& ctx,
                                                           std::string_view projectedToken) {
  if (qor::text::TrimSpace(projectedToken).empty() || projectedToken.size() > kMaxTokenBytes) {
    return Refuse("projected token is invalid");
  }
  bool active = false;
  WorkspaceIdentity id;
  auto status = doJSONWithLimits(
      ctx, "POST", "/internal/v1/runtime-identity/introspect", nullptr, projectedToken,
      std::nullopt, Object([&](ObjectReader& o) {
        o.Field("active", active);
        o.Field("workspace_id", id.WorkspaceID);
        o.Field("agent_id", id.AgentID);
        o.Field("token_id", id.TokenID);
      }),
      kMiB, kMiB);
  if (!status || !active) return Refuse("projected token was rejected");
  if (!id.Validate()) return Refuse("keelhouse returned an invalid workspace identity");
  return id;
}

// Has no decoder, so any 2xx answer means ready and its body is ignored.
qor::Status HTTPKeelhouse::Ready(const qor::Ctx& ctx) {
  return doJSONWithLimits(ctx, "GET", "/internal/v1/runtime-identity/healthz", nullptr, "",
                          std::nullopt, nullptr, kMiB, kMiB);
}

qor::Result<ActorIdentity> HTTPKeelhouse::ResolveActorContext(const qor::Ctx& ctx,
                                                              std::string_view token,
                                                              std::string_view workspaceID) {
  // Actor tokens must carry the qor_actor_ prefix and fit in 4096 bytes. The token travels in the
  // body rather than a header, and no projected token is sent.
  if (!token.starts_with("qor_actor_") || token.size() > 4096 || !ValidWorkspaceID(workspaceID)) {
    return Refuse("actor context is invalid");
  }
  const std::string body = Encode([&](Writer& w) {
    w.BeginObject();
    w.Key("token").String(token);
    w.Key("workspace_id").String(workspaceID);
    w.EndObject();
  });
  bool active = false;
  ActorIdentity actor;
  auto status = doJSONWithLimits(ctx, "POST", "/internal/v1/agent-context/introspect", nullptr,
                                 "", body, Object([&](ObjectReader& o) {
                                   o.Field("active", active);
                                   // The actor record is read from the same object as "active", so
                                   // an inactive answer may still fill it but is refused on the
                                   // next line.
                                   DecodeJson(o, actor);
                                 }),
                                 kMiB, kMiB);
  if (!status || !active) return Refuse("actor context was rejected");
  if (!actor.Validate(workspaceID)) return Refuse("keelhouse returned an invalid actor identity");
  return actor;
}

namespace {
// POST of {"actor_context"} to an installation's route under a workload token.
qor::Result<InstallationAccess> InstallationAccessCall(HTTPKeelhouse& k, const qor::Ctx& ctx,
                                                      std::string_view installationID,
                                                      std::string_view suffix,
                                                      std::string_view projectedToken,
                                                      std::string_view actorContext) {
  const std::string body = Encode([&](Writer& w) {
    w.BeginObject();
    w.Key("actor_context").String(actorContext);
    w.EndObject();
  });
  InstallationAccess access;
  auto status = k.doJSONWithLimits(
      ctx, "POST", StrCat("/internal/v1/connector-installations/", Escape(installationID), suffix),
      nullptr, projectedToken, body, Object([&](ObjectReader& o) { DecodeJson(o, access); }), kMiB,
      kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  return access;
}
}  // namespace

// Only the shape of the inputs is checked here; whether the installation exists or belongs to the
// caller is decided by keelhouse, and 404/409/410 are translated.
qor::Result<InstallationAccess> HTTPKeelhouse::ResolveInstallation(
    const qor::Ctx& ctx, std::string_view installationID, std::string_view projectedToken,
    std::string_view actorContext) {
  if (!ValidResourceID(installationID) || qor::text::TrimSpace(projectedToken).empty() ||
      !ValidActorContextToken(actorContext)) {
    return Refuse("connector installation context is invalid");
  }
  return InstallationAccessCall(*this, ctx, installationID, "/resolve", projectedToken,
                                actorContext);
}

// Same checks and call as ResolveInstallation but against /inspect, with the given token sent as
// the workspace token header.
qor::Result<InstallationAccess> HTTPKeelhouse::InspectInstallation(
    const qor::Ctx& ctx, std::string_view installationID, std::string_view workloadToken,
    std::string_view actorContext) {
  if (!ValidResourceID(installationID) || qor::text::TrimSpace(workloadToken).empty() ||
      !ValidActorContextToken(actorContext)) {
    return Refuse("invalid installation inspection identity");
  }
  return InstallationAccessCall(*this, ctx, installationID, "/inspect", workloadToken,
                                actorContext);
}

qor::Result<std::vector<domain::Connection>> HTTPKeelhouse::ListConnections(
    const qor::Ctx& ctx, std::string_view workspaceID, const domain::Capability& capability) {
  if (!ValidWorkspaceID(workspaceID) || !capability.Valid()) {
    return Refuse("invalid connection query");
  }
  // The capability is the only query parameter, so the URL is ".../connections?capability=<value>"
  // with the value query-escaped.
  const Query query = {{"capability", capability.value}};
  std::vector<domain::Connection> connections;
  auto status = doJSONWithLimits(
      ctx, "GET", StrCat("/internal/v1/workspaces/", workspaceID, "/connections"), &query, "",
      std::nullopt, Object([&](ObjectReader& o) { o.Field("connections", connections); }), kMiB,
      kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  // One failed check rejects the whole list: more than 25 entries, any entry invalid for this
  // workspace and capability, or a repeated ID.
  if (connections.size() > kMaxConnections) {
    return Refuse("keelhouse returned too many connections");
  }
  std::set<std::string> ids;
  for (const domain::Connection& c : connections) {
    if (!c.Validate(workspaceID, capability)) {
      return Refuse("keelhouse returned an invalid connection");
    }
    if (!ids.insert(c.ID).second) return Refuse("keelhouse returned duplicate connections");
  }
  return connections;
}

namespace {
// {"connection", "credential"}; the credential is checked as it is read, and its text is
// wiped afterwards.
HTTPKeelhouse::Decoder CredentialBinding(domain::ResolvedCredential& out) {
  return Object([&out](ObjectReader& o) {
    o.Field("connection", out.Connection);
    o.Each("credential", [&](qor::json::Element e) {
      std::string raw = e.CompactText();
      WipeOnExit wipe{raw};
      if (!out.Credential.UnmarshalJSON(raw)) e.Fail("invalid credential");
    });
  });
}
}  // namespace

qor::Result<domain::ResolvedCredential> HTTPKeelhouse::ResolveConnectionCredential(
    const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID) {
  if (!ConnectionPathValid(workspaceID, connectionID)) return Refuse("invalid connection path");
  domain::ResolvedCredential out;
  auto status =
      doJSONWithLimits(ctx, "GET", ConnectionPath(workspaceID, connectionID, "/credential"),
                       nullptr, "", std::nullopt, CredentialBinding(out), kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  const domain::Connection& c = out.Connection;
  // The capability is taken from the returned connection itself, so the check ties the record to
  // the requested ID and workspace rather than to a capability the caller chose.
  if (c.ID != connectionID || !c.Capability.Valid() || !c.Validate(workspaceID, c.Capability)) {
    return Refuse("keelhouse returned an invalid credential binding");
  }
  return out;
}

qor::Result<domain::ResolvedCredential> HTTPKeelhouse::ResolveLifecycleCredential(
    const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID) {
  if (!ConnectionPathValid(workspaceID, connectionID)) return Refuse("invalid connection path");
  domain::ResolvedCredential out;
  auto status = doJSONWithLimits(
      ctx, "GET", ConnectionPath(workspaceID, connectionID, "/lifecycle-credential"), nullptr, "",
      std::nullopt, CredentialBinding(out), kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  const domain::Connection& c = out.Connection;
  // A lifecycle credential is accepted only for an enabled connection with lifecycle cleanup on,
  // matching workspace and ID, and a shopify or google_drive provider.
  if (!c.Enabled || !c.LifecycleCleanup || c.WorkspaceID != workspaceID || c.ID != connectionID ||
      (c.Provider != "shopify" && c.Provider != "google_drive")) {
    return Refuse("keelhouse returned an invalid lifecycle credential");
  }
  return out;
}

qor::Result<domain::ProviderLifecycle> HTTPKeelhouse::GetProviderLifecycle(
    const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID,
    std::string_view provider, bool includeRevoked) {
  if (!ConnectionPathValid(workspaceID, connectionID) ||
      (provider != "shopify" && provider != "google_drive")) {
    return Refuse("invalid provider lifecycle query");
  }
  Query query;
  // With includeRevoked false the query stays empty and no "?" is appended.
  if (includeRevoked) query.emplace_back("include_revoked", "true");
  domain::ProviderLifecycle lifecycle;
  auto status = doJSONWithLimits(
      ctx, "GET", ConnectionPath(workspaceID, connectionID, "/provider-lifecycle"), &query, "",
      std::nullopt, Object([&](ObjectReader& o) { DecodeJson(o, lifecycle); }), kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  if (!lifecycle.Validate(connectionID, provider)) {
    return Refuse("keelhouse returned an invalid provider lifecycle");
  }
  return lifecycle;
}

qor::Status HTTPKeelhouse::DeleteWebhook(const qor::Ctx& ctx, std::string_view workspaceID,
                                         std::string_view connectionID, std::string_view provider,
                                         std::string_view hookID) {
  // The IDs are not escaped into this path, so they are checked as resource IDs first and the
  // provider is limited to two literal values.
  if (!ValidResourceID(workspaceID) || !ValidResourceID(connectionID) ||
      !ValidResourceID(hookID) || (provider != "shopify" && provider != "google_drive")) {
    return Refuse("invalid webhook deletion");
  }
  auto status = doJSONWithLimits(
      ctx, "DELETE",
      StrCat("/internal/v1/provider-cleanup/workspaces/", workspaceID, "/connections/",
             connectionID, "/webhooks/", provider, "/", hookID),
      nullptr, "", std::nullopt, nullptr, kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  return qor::Ok();
}

qor::Result<std::optional<domain::ProviderCleanupJob>> HTTPKeelhouse::ClaimProviderCleanup(
    const qor::Ctx& ctx, std::string_view workerID, std::int64_t leaseSeconds) {
  if (!ValidResourceID(workerID) || !LeaseSecondsValid(leaseSeconds)) {
    return Refuse("invalid provider cleanup claim");
  }
  const std::string body = Encode([&](Writer& w) {
    w.BeginObject();
    w.Key("worker_id").String(workerID);
    w.Key("lease_seconds").Int(leaseSeconds);
    w.EndObject();
  });
  // Left empty when the answer has no job member or an empty body, which tells the caller there is
  // nothing to claim.
  std::optional<domain::ProviderCleanupJob> job;
  auto status = doJSONWithLimits(ctx, "POST", "/internal/v1/provider-cleanup/jobs/claim", nullptr,
                                 "", body, Object([&](ObjectReader& o) { o.Field("job", job); }),
                                 kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  if (job && !job->Validate()) return Refuse("keelhouse returned an invalid provider cleanup job");
  return job;
}

qor::Status HTTPKeelhouse::HeartbeatProviderCleanup(const qor::Ctx& ctx, std::string_view jobID,
                                                    std::string_view workerID,
                                                    std::string_view leaseToken,
                                                    std::int64_t leaseSeconds) {
  if (!ValidResourceID(jobID) || !ValidResourceID(workerID) ||
      !domain::ValidProviderCleanupToken(leaseToken) || !LeaseSecondsValid(leaseSeconds)) {
    return Refuse("invalid provider cleanup heartbeat");
  }
  std::string body = Encode([&](Writer& w) {
    w.BeginObject();
    w.Key("worker_id").String(workerID);
    w.Key("lease_token").String(leaseToken);
    w.Key("lease_seconds").Int(leaseSeconds);
    w.EndObject();
  });
  // The body holds the lease token, so it is wiped once the call returns; no answer is decoded.
  WipeOnExit wipe{body};
  auto status =
      doJSONWithLimits(ctx, "POST", StrCat("/internal/v1/provider-cleanup/jobs/", jobID, "/heartbeat"),
                       nullptr, "", body, nullptr, kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  return qor::Ok();
}

qor::Status HTTPKeelhouse::CompleteProviderCleanup(
    const qor::Ctx& ctx, std::string_view jobID, const domain::ProviderCleanupCompletion& c) {
  // The completion must name a worker and a valid lease token, a positive revision and a non-zero
  // completion time before it is sent.
  if (!ValidResourceID(jobID) || !ValidResourceID(c.WorkerID) ||
      !domain::ValidProviderCleanupToken(c.LeaseToken) || c.Revision <= 0 ||
      c.CompletedAt == qor::Time{}) {
    return Refuse("invalid provider cleanup completion");
  }
  std::string body = EncodeRecord(c);
  WipeOnExit wipe{body};
  auto status =
      doJSONWithLimits(ctx, "POST", StrCat("/internal/v1/provider-cleanup/jobs/", jobID, "/complete"),
                       nullptr, "", body, nullptr, kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  return qor::Ok();
}

qor::Result<domain::ProviderCleanupFailureDecision> HTTPKeelhouse::FailProviderCleanup(
    const qor::Ctx& ctx, std::string_view jobID, const domain::ProviderCleanupFailure& f) {
  // The error code must also pass the resource-ID pattern. The returned decision is checked by
  // ValidProviderCleanupFailure before it is handed back.
  if (!ValidResourceID(jobID) || !ValidResourceID(f.WorkerID) || !ValidResourceID(f.ErrorCode) ||
      !domain::ValidProviderCleanupToken(f.LeaseToken) || f.FailedAt == qor::Time{}) {
    return Refuse("invalid provider cleanup failure");
  }
  std::string body = EncodeRecord(f);
  WipeOnExit wipe{body};
  domain::ProviderCleanupFailureDecision decision;
  auto status = doJSONWithLimits(
      ctx, "POST", StrCat("/internal/v1/provider-cleanup/jobs/", jobID, "/fail"), nullptr, "",
      body, Object([&](ObjectReader& o) { DecodeJson(o, decision); }), kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  if (!domain::ValidProviderCleanupFailure(decision)) {
    return Refuse("keelhouse returned an invalid provider cleanup failure decision");
  }
  return decision;
}

// Sends nothing to keelhouse: after the scope checks and a cancelled-context check, read and draft
// risks are allowed and every other risk is denied.
qor::Result<domain::ApprovalDecision> HTTPKeelhouse::Authorize(
    const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID,
    const domain::ApprovalRequest& request) {
  if (!ValidWorkspaceID(workspaceID) || !ValidResourceID(connectionID)) {
    return Refuse("action scope is invalid");
  }
  if (auto err = ctx.Err()) return Fail(*err);
  domain::ApprovalDecision decision;
  if (request.Risk == domain::kRiskRead || request.Risk == domain::kRiskDraft) {
    decision.Decision = "allowed";
    decision.Reason = "safe explicit action";
  } else {
    decision.Decision = "denied";
    decision.Reason = "protected actions are unavailable while action controls are being redesigned";
  }
  return decision;
}

qor::Status HTTPKeelhouse::RecordAudit(const qor::Ctx& ctx, std::string_view workspaceID,
                                       std::string_view connectionID,
                                       const domain::AuditEvent& event) {
  // Audit events and usage outcomes below share one pattern: check the connection path, post the
  // encoded record, ignore the answer body.
  if (!ConnectionPathValid(workspaceID, connectionID)) return Refuse("invalid connection path");
  auto status = doJSONWithLimits(ctx, "POST",
                                 ConnectionPath(workspaceID, connectionID, "/audit-events"),
                                 nullptr, "", EncodeRecord(event), nullptr, kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  return qor::Ok();
}

qor::Status HTTPKeelhouse::RecordOutcome(const qor::Ctx& ctx, std::string_view workspaceID,
                                         std::string_view connectionID,
                                         const domain::UsageOutcome& outcome) {
  if (!ConnectionPathValid(workspaceID, connectionID)) return Refuse("invalid connection path");
  auto status = doJSONWithLimits(ctx, "POST",
                                 ConnectionPath(workspaceID, connectionID, "/usage-outcomes"),
                                 nullptr, "", EncodeRecord(outcome), nullptr, kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  return qor::Ok();
}

qor::Status HTTPKeelhouse::RecordInstallationAudit(
    const qor::Ctx& ctx, std::string_view workspaceID, std::string_view installationID,
    const domain::ConnectorInstallationAuditRequest& r) {
  // The projected token is validated as part of the scope and also sent as the workspace token
  // header; actor, agent, session and project go in the body.
  if (!ValidWorkspaceID(workspaceID) || !ValidResourceID(installationID) ||
      !validInstallationActionScope(r.ProjectedToken, r.ActorContext, r.AgentID, r.SessionID,
                                    r.ProjectID)) {
    return Refuse("invalid connector installation audit scope");
  }
  const std::string body = InstallationScopeBody(r.ActorContext, r.AgentID, r.SessionID,
                                                 r.ProjectID, "event", EncodeRecord(r.Event));
  auto status = doJSONWithLimits(
      ctx, "POST",
      StrCat("/internal/v1/workspaces/", workspaceID, "/connector-installations/",
             Escape(installationID), "/audit-events"),
      nullptr, r.ProjectedToken, body, nullptr, kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  return qor::Ok();
}

qor::Status HTTPKeelhouse::RecordInstallationOutcome(
    const qor::Ctx& ctx, std::string_view workspaceID, std::string_view installationID,
    const domain::ConnectorInstallationOutcomeRequest& r) {
  if (!ValidWorkspaceID(workspaceID) || !ValidResourceID(installationID) ||
      !validInstallationActionScope(r.ProjectedToken, r.ActorContext, r.AgentID, r.SessionID,
                                    r.ProjectID)) {
    return Refuse("invalid connector installation outcome scope");
  }
  const std::string body = InstallationScopeBody(r.ActorContext, r.AgentID, r.SessionID,
                                                 r.ProjectID, "outcome", EncodeRecord(r.Outcome));
  auto status = doJSONWithLimits(
      ctx, "POST",
      StrCat("/internal/v1/workspaces/", workspaceID, "/connector-installations/",
             Escape(installationID), "/usage-outcomes"),
      nullptr, r.ProjectedToken, body, nullptr, kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  return qor::Ok();
}

qor::Result<domain::ProviderCallAllowance> HTTPKeelhouse::ReserveProviderCall(
    const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID,
    const domain::ProviderCallReservation& reservation) {
  // Only pipeboard reservations from "sync" or "interactive" sources with a resource-ID operation
  // are sent.
  if (!ConnectionPathValid(workspaceID, connectionID) || reservation.Provider != "pipeboard" ||
      (reservation.Source != "sync" && reservation.Source != "interactive") ||
      !ValidResourceID(reservation.Operation)) {
    return Refuse("invalid provider call reservation");
  }
  domain::ProviderCallAllowance allowance;
  auto status = doJSONWithLimits(
      ctx, "POST", ConnectionPath(workspaceID, connectionID, "/provider-calls/reserve"), nullptr,
      "", EncodeRecord(reservation), Object([&](ObjectReader& o) { DecodeJson(o, allowance); }),
      kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  const auto& a = allowance;
  // The allowance must match fixed totals of 30 calls and 18 sync calls, with usage inside those
  // bounds and a reset time set. An answer with Used = 31 or SyncLimit = 20 is refused.
  if (a.Limit != 30 || a.SyncLimit != 18 || a.Used < 0 || a.Used > 30 || a.SyncUsed < 0 ||
      a.SyncUsed > 18 || a.ResetAt == qor::Time{}) {
    return Refuse("keelhouse returned an invalid provider call allowance");
  }
  return allowance;
}

qor::Result<domain::ShopifyComplianceResult> HTTPKeelhouse::SubmitShopifyCompliance(
    const qor::Ctx& ctx, const domain::ShopifyComplianceRequest& request) {
  if (auto valid = request.Validate(); !valid) return Fail(valid.error());
  domain::ShopifyComplianceResult result;
  auto status = doJSONWithLimits(ctx, "POST", "/internal/v1/shopify/compliance", nullptr, "",
                                 EncodeRecord(request),
                                 Object([&](ObjectReader& o) { DecodeJson(o, result); }), kMiB,
                                 kMiB);
  if (!status) {
    // Here 409 becomes ErrComplianceReplayConflict, and other errors are returned untranslated, so
    // a 404 keeps its status payload instead of becoming not-found.
    if (KeelhouseStatus(status.error()) == 409) {
      return Fail(qor::Error(domain::ErrComplianceReplayConflict));
    }
    return Fail(status.error());
  }
  if (result.EventID.empty() || result.Status.empty() || result.DeadlineAt == qor::Time{} ||
      result.TargetCount < 0 || result.RedactedResource < 0) {
    return Refuse("keelhouse returned an invalid compliance result");
  }
  return result;
}

qor::Status HTTPKeelhouse::SubmitShopifyAppUninstalled(const qor::Ctx& ctx,
                                                       const domain::ShopifyAppUninstalled& event) {
  if (auto valid = event.Validate(); !valid) return Fail(valid.error());
  // The status is returned as is, without translateKeelhouseError.
  return doJSONWithLimits(ctx, "POST", "/internal/v1/shopify/app-uninstalled", nullptr, "",
                          EncodeRecord(event), nullptr, kMiB, kMiB);
}

qor::Result<std::string> HTTPKeelhouse::readWorkspaceInsight(const qor::Ctx& ctx,
                                                             std::string_view workspaceID,
                                                             std::string_view suffix,
                                                             std::string_view from,
                                                             std::string_view to,
                                                             int horizonDays) {
  // The horizon must be 7, 30 or 90 days. from and to must be both set or both empty, so a request
  // with only from is refused.
  if (!ValidWorkspaceID(workspaceID) ||
      (horizonDays != 7 && horizonDays != 30 && horizonDays != 90)) {
    return Refuse("invalid workspace insights query");
  }
  if (from.empty() != to.empty()) return Refuse("invalid workspace insights date range");
  if (!from.empty() && !CalendarDate(from)) return Refuse("invalid workspace insights start date");
  if (!to.empty() && !CalendarDate(to)) return Refuse("invalid workspace insights end date");
  Query query = {{"horizon", std::to_string(horizonDays)}};
  if (!from.empty()) {
    query.emplace_back("from", std::string(from));
    query.emplace_back("to", std::string(to));
  }
  std::string raw;
  auto status = doJSONWithLimits(
      ctx, "GET", StrCat("/internal/v1/workspaces/", workspaceID, suffix), &query, "",
      std::nullopt,
      [&](std::string& answer) { return TakeValue(answer, raw); },
      kMiB, kMiB);
  if (!status) return Fail(translateKeelhouseError(status.error()));
  if (raw.empty()) return Refuse("keelhouse returned an empty workspace insights response");
  return raw;
}

qor::Result<std::string> HTTPKeelhouse::ReadAccountingSummary(const qor::Ctx& ctx,
                                                              std::string_view workspaceID,
                                                              std::string_view from,
                                                              std::string_view to,
                                                              int horizonDays) {
  return readWorkspaceInsight(ctx, workspaceID, "/accounting/summary", from, to, horizonDays);
}

qor::Result<std::string> HTTPKeelhouse::ReadBusinessOverview(const qor::Ctx& ctx,
                                                             std::string_view workspaceID,
                                                             std::string_view from,
                                                             std::string_view to,
                                                             int horizonDays) {
  return readWorkspaceInsight(ctx, workspaceID, "/business-overview", from, to, horizonDays);
}

qor::Result<std::string> HTTPKeelhouse::Raw(const qor::Ctx& ctx, std::string_view endpoint,
                                            std::string_view projected, std::string body,
                                            std::int64_t responseLimit) {
  // The body is wiped when the call returns. The request limit is fixed at 1 MiB while the
  // response limit comes from the caller, and errors are returned untranslated.
  WipeOnExit wipe{body};
  std::string out;
  auto status = doJSONWithLimits(
      ctx, "POST", endpoint, nullptr, projected, body,
      [&](std::string& answer) { return TakeValue(answer, out); },
      kMiB, responseLimit);
  if (!status) return Fail(status.error());
  return out;
}

qor::Result<std::string> HTTPKeelhouse::AgentDMMCP(const qor::Ctx& ctx, std::string_view projected,
                                                   std::string_view actor,
                                                   std::string_view request) {
  // Response limits differ by endpoint: 2 MiB here, 32 MiB for computers and 8 MiB for workspace
  // MCP.
  return Raw(ctx, "/internal/v1/agent-dm/mcp", projected, Envelope(actor, request), 2 * kMiB);
}

qor::Result<std::string> HTTPKeelhouse::ComputerMCP(const qor::Ctx& ctx,
                                                    std::string_view projected,
                                                    std::string_view actor,
                                                    std::string_view request) {
  return Raw(ctx, "/internal/v1/computers/mcp", projected, Envelope(actor, request), 32 * kMiB);
}

qor::Result<std::string> HTTPKeelhouse::WorkspaceMCP(const qor::Ctx& ctx,
                                                     std::string_view projected,
                                                     std::string_view actor,
                                                     std::string_view request) {
  return Raw(ctx, "/internal/v1/workspace/mcp", projected, Envelope(actor, request), 8 * kMiB);
}

qor::Result<std::string> HTTPKeelhouse::ManagedState(const qor::Ctx& ctx,
                                                     std::string_view projected,
                                                     std::string_view operation,
                                                     std::string_view input) {
  // The operation is placed unescaped into the path, so only these seven names are accepted.
  // attachment may answer up to 90 MiB, the maximum doJSONWithLimits allows; the rest are capped
  // at 2 MiB.
  static const std::set<std::string, std::less<>> kOperations = {
      "inspection", "watch", "snapshot", "observe", "authorize", "publish", "attachment"};
  if (!kOperations.contains(operation)) return Refuse("invalid managed state operation");
  return Raw(ctx, StrCat("/internal/v1/runtime/managed-state/", operation), projected,
             std::string(input), operation == "attachment" ? 90 * kMiB : 2 * kMiB);
}

qor::Result<std::string> HTTPKeelhouse::AutomationAuthorization(const qor::Ctx& ctx,
                                                                std::string_view projected,
                                                                std::string_view input) {
  // 16 << 10 = 16,384 bytes, so the authorization answer may be at most 16 KiB.
  return Raw(ctx, "/internal/v1/automations/authorization", projected, std::string(input),
             16 << 10);
}

}  // namespace portlatch::gateway
