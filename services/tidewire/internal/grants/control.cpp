/*
 * Sends the POSTs that cut connections on the media server and the documents server. Removing a
 * participant is signed with a short-lived room-admin token; disconnecting a grant carries a fixed
 * bearer token. Each factory checks its configuration, cuts the control URL down to scheme, host
 * and port through Origin, and takes the internal default client when given none. After that the
 * objects only read their fields. Both calls check identifiers before building a JSON body, send
 * it through Post, and map the status to success or an unavailable error; transport errors pass
 * through unchanged.
 */
#include "services/tidewire/internal/grants/control.hpp"

#include <chrono>

#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/internal/config/internal_client.hpp"
#include "services/tidewire/internal/config/internal_url.hpp"
#include "services/tidewire/internal/grants/grants.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::grants {
namespace {

using qor::Fail;

constexpr std::string_view kRemovePath = "/twirp/livekit.RoomService/RemoveParticipant";
constexpr std::string_view kDisconnectPath = "/internal/disconnect";
// A longer reply is cut rather than failed (SizeRule::kCut), so a 1 MiB reply still yields its
// status.
constexpr std::int64_t kReplyLimit = 64 * 1024;
// Admin tokens are valid from 5 s before signing to 60 s after: now 1800000000 gives nbf
// 1799999995 and exp 1800000060.
constexpr std::chrono::seconds kAdminTTL{60};
constexpr std::chrono::seconds kNotBeforeSkew{5};

// The configured URL's scheme and authority; its path, query and fragment are never used.
qor::Result<std::string> Origin(std::string_view raw, std::string_view label) {
  auto u = config::parseInternalURL(raw, label);
  if (!u) return Fail(u.error());
  std::string origin = u->scheme + "://" + u->host;
  if (!u->port.empty()) origin += ":" + u->port;
  return origin;
}

qor::Result<std::unique_ptr<qor::net::Client>> OrDefault(std::unique_ptr<qor::net::Client> c) {
  // A caller's client is used as is; otherwise the internal client's creation error, if any, is
  // returned.
  if (c != nullptr) return c;
  return config::NewInternalClient();
}

// The status of a POST whose reply is read no further than the limit and never parsed.
qor::Result<int> Post(qor::net::Client& client, const qor::Ctx& ctx, std::string url,
                      std::string bearer, std::string body) {
  qor::net::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.response_limit = qor::net::ResponseLimit{kReplyLimit, qor::net::SizeRule::kCut};
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Only the status leaves this function; any body read is discarded.
  return resp->status();
}

}  // namespace

qor::Result<std::unique_ptr<HTTPLiveKitControl>> NewHTTPLiveKitControl(
    std::string_view control_url, std::string_view api_key, std::string_view api_secret,
    std::unique_ptr<qor::net::Client> client, const qor::Clock& clock) {
  // The order of checks decides which error a caller sees when several inputs are bad: URL, then
  // secret, then API key.
  auto origin = Origin(control_url, "LiveKit control");
  if (!origin) return Fail(origin.error());
  auto signer = newTokenSigner(api_secret, clock);
  if (!signer) return Fail(signer.error());
  if (!validIdentifier(api_key)) {
    return Fail(qor::ErrorKind::kInvalidArgument, "LiveKit API key is invalid");
  }
  auto c = OrDefault(std::move(client));
  if (!c) return Fail(c.error());
  return std::unique_ptr<HTTPLiveKitControl>(new HTTPLiveKitControl(
      std::move(*origin), std::string(api_key), std::move(*signer), std::move(*c)));
}

qor::Status HTTPLiveKitControl::RemoveParticipant(const qor::Ctx& ctx, std::string_view room,
                                                  std::string_view identity) const {
  // Rejected identifiers such as "room.1" fail here, before any token is signed or request sent.
  if (!validIdentifier(room) || !validIdentifier(identity)) {
    return Fail(qor::ErrorKind::kInvalidArgument, "LiveKit room or identity is invalid");
  }
  const qor::Time now = signer_.Now();
  VoiceClaims admin;
  admin.issuer = api_key_;
  admin.subject = "tidewire";
  // Derived from room and identity, so repeated removals of one participant reuse the id: room1
  // and ident1 give "admin_room1_ident1".
  admin.jti = "admin_" + std::string(room) + "_" + std::string(identity);
  admin.issued_at = UnixSeconds(now);
  admin.not_before = UnixSeconds(now - kNotBeforeSkew);
  admin.expires_at = UnixSeconds(now + kAdminTTL);
  // room_join is left false, so the written grant carries roomAdmin without roomJoin.
  admin.video.room_admin = true;
  admin.video.room = std::string(room);
  auto token = signer_.Sign(admin);
  if (!token) return Fail(token.error());

  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("identity").String(identity);
  w.Key("room").String(room);
  w.EndObject();
  auto status = Post(*client_, ctx, origin_ + std::string(kRemovePath), *token, std::move(body));
  if (!status) return Fail(status.error());
  // 404 means the participant is already gone and counts as done; redirects and every other status
  // fail as unavailable.
  if ((*status >= 200 && *status < 300) || *status == 404) return qor::Ok();
  return Fail(qor::ErrorKind::kUnavailable,
              "LiveKit remove participant returned " + std::to_string(*status));
}

qor::Result<std::unique_ptr<HTTPDocumentControl>> NewHTTPDocumentControl(
    std::string_view control_url, std::string_view control_token,
    std::unique_ptr<qor::net::Client> client) {
  auto origin = Origin(control_url, "Hocuspocus control");
  if (!origin) return Fail(origin.error());
  // Only blankness is checked on the trimmed form; the token is stored and sent untrimmed.
  if (qor::text::TrimSpace(control_token).empty()) {
    return Fail(qor::ErrorKind::kInvalidArgument, "Hocuspocus control token is required");
  }
  auto c = OrDefault(std::move(client));
  if (!c) return Fail(c.error());
  return std::unique_ptr<HTTPDocumentControl>(
      new HTTPDocumentControl(std::move(*origin), std::string(control_token), std::move(*c)));
}

qor::Status HTTPDocumentControl::DisconnectGrant(const qor::Ctx& ctx,
                                                 std::string_view grant_id) const {
  if (!validIdentifier(grant_id)) {
    return Fail(qor::ErrorKind::kInvalidArgument, "document grant id is invalid");
  }
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("grantId").String(grant_id);
  w.EndObject();
  auto status = Post(*client_, ctx, origin_ + std::string(kDisconnectPath), token_,
                     std::move(body));
  if (!status) return Fail(status.error());
  // Unlike removal, 404 is a failure here.
  if (*status >= 200 && *status < 300) return qor::Ok();
  return Fail(qor::ErrorKind::kUnavailable,
              "Hocuspocus disconnect returned " + std::to_string(*status));
}

}  // namespace tidewire::grants
