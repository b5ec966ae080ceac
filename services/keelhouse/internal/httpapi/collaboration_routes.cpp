// The collaboration routes of the API core: custom screens, the profile and avatar routes,
// the realtime grant routes that tidewire decides through the authorization callback, the
// callback itself and the realtime socket pass-through, and the revocation fast path.
#include <charconv>

#include "libs/crypto/token.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/profiles.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"

namespace keelhouse::httpapi {
namespace {

// 3 << 20 is 3,145,728 bytes. The same limit is given both to the route registration and to the
// body decode in UpdateUserProfile.
constexpr std::size_t kProfileBodyLimit = 3 << 20;
// The ticket route returns this path to clients as "url", and it must name the socket route
// registered in RegisterRealtimeRootRoutes.
constexpr std::string_view kRealtimeSocketPath = "/api/v1/realtime/ws";

// The ticket route uses this when expectedGeneration is present but is neither null nor a string.
qor::net::Response InvalidJson(const qor::net::Request& req) {
  return WriteProblem(req, 400, "invalid-json", "Invalid JSON",
                      "The request body is not valid JSON.");
}

// The escape of one path segment: unreserved characters and "$&+=:@" stay.
std::string PathSegmentEscape(std::string_view s) {
  // Each byte outside the kept set becomes '%' plus two uppercase hex digits, the high nibble
  // first. For example, "doc 1/a" becomes "doc%201%2Fa", and the two UTF-8 bytes of "é" become
  // "%C3%A9". So a document id cannot add segments to the tidewire path built from it.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+=:@").find(static_cast<char>(c)) !=
                          std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The body of a grant request: the principal, the scope, then what extra writes.
template <class Extra>
std::string GrantPayload(const domain::Principal& p, const collaboration::ResourceScope& scope,
                         Extra extra) {
  // identityId is left out when it is empty, and the fields that extra writes come last. For a
  // typing request this gives {"principal":{"userId":…},"scope":{…},"typing":true}.
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("principal").BeginObject().Key("userId").String(p.user_id);
  if (!p.identity_id.empty()) w.Key("identityId").String(p.identity_id);
  w.EndObject();
  w.Key("scope");
  collaboration::WriteJson(w, scope);
  extra(w);
  w.EndObject();
  return payload;
}

// These are the eight scope keys that the authorize callback reads. Unlike the public grant
// routes, this one takes workspaceId from the body, since the callback has no workspace path
// value.
void ReadScope(qor::json::ObjectReader& o, collaboration::ResourceScope& s) {
  o.Field("workspaceId", s.workspace_id);
  o.Field("projectId", s.project_id);
  o.Field("channelId", s.channel_id);
  o.Field("conversationId", s.conversation_id);
  o.Field("documentId", s.document_id);
  o.Field("agentId", s.agent_id);
  o.Field("sessionId", s.session_id);
  o.Field("connectorInstallationId", s.connector_installation_id);
}

}  // namespace

std::optional<domain::Principal> Server::CollaborationPrincipal(const qor::net::Request& req) {
  // This is empty when the request context carries no principal; each handler then falls back to
  // an empty Principal.
  return auth::PrincipalFrom(req.ctx);
}

qor::net::Response Server::CollaborationFail(const qor::net::Request& req,
                                             const qor::Error& err) const {
  // A stale bootstrap gets its own 409 body with code "bootstrap_stale", written with its keys in
  // alphabetical order. Every other error goes through Fail.
  if (err.Is(collaboration::ErrBootstrapStale)) {
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject()
        .Key("code")
        .String("bootstrap_stale")
        .Key("detail")
        .String("Workspace access changed while loading. Fetch a fresh bootstrap before "
                "reconnecting.")
        .Key("status")
        .Int(409)
        .Key("type")
        .String(std::string(kProblemTypeBase) + std::string("bootstrap_stale"))
        .EndObject();
    return WriteJson(409, std::move(body));
  }
  return Fail(req, err);
}

qor::Status Server::RevokeCollaborationAccess(
    const qor::Ctx& ctx, const domain::Principal& actor,
    const collaboration::RealtimeRevocation& revocation) const {
  // Without tidewire there is no realtime access to revoke, so the call succeeds and no outbox
  // entry is marked.
  if (tidewire_ == nullptr) return qor::Ok();
  if (qor::Status st = tidewire_->RevokeRealtimeAccess(ctx, actor, revocation); !st) return st;
  // The outbox entry is marked delivered only after tidewire accepted the revocation. A revocation
  // with an empty outbox_id has nothing to mark.
  if (collaboration_ != nullptr && !revocation.outbox_id.empty()) {
    return collaboration_->MarkRealtimeRevocationDelivered(ctx, revocation.outbox_id);
  }
  return qor::Ok();
}

qor::Status Server::RevokeCollaborationAccesses(
    const qor::Ctx& ctx, const domain::Principal& actor,
    const std::vector<collaboration::RealtimeRevocation>& revocations) const {
  // A failure does not stop the loop, so each revocation is tried. One error comes back as it is
  // and several are joined; for example, 2 failures out of 3 give one joined error holding both.
  std::vector<qor::Error> errors;
  for (const collaboration::RealtimeRevocation& r : revocations) {
    if (qor::Status st = RevokeCollaborationAccess(ctx, actor, r); !st) {
      errors.push_back(st.error());
    }
  }
  if (errors.empty()) return qor::Ok();
  if (errors.size() == 1) return qor::Fail(std::move(errors.front()));
  return qor::Fail(qor::Join(std::move(errors)));
}

qor::net::Response Server::WriteTidewireResponse(
    const qor::net::Request& req, int status, std::string_view content_type, std::string body,
    const std::map<std::string, qor::json::Value>& additions) const {
  // An empty upstream content type is reported as JSON.
  std::string type(content_type.empty() ? "application/json" : content_type);
  // Additions are merged only into 2xx replies; any other status passes its body and content type
  // through unchanged.
  if (!additions.empty() && status >= 200 && status <= 299) {
    auto value = qor::json::Parse(body);
    // A successful reply that is not a JSON object cannot take the extra keys, so it becomes a
    // 502.
    if (!value || !value->is_object()) {
      return WriteProblem(req, 502, "invalid-realtime-response", "Invalid realtime response",
                          "The realtime service returned an invalid response.");
    }
    for (const auto& [key, added] : additions) {
      // An added key replaces the value tidewire sent under the same name; a new key is appended.
      // The object is then written back in sorted key order, so {"b":1} plus a url comes out as
      // {"b":1,"url":…}.
      if (qor::json::Value* existing = value->Find(key)) {
        *existing = added;
      } else {
        value->members().push_back({key, added});
      }
    }
    body.clear();
    qor::json::Writer w(body);
    w.SortedValue(*value);
    type = "application/json";
  }
  qor::net::Response res;
  res.status = status;
  res.headers.Set("Content-Type", type);
  // Every realtime reply, merged or not, is marked no-store.
  res.headers.Set("Cache-Control", "no-store");
  res.body = std::move(body);
  return res;
}

void Server::RegisterRealtimeRootRoutes(qor::net::Mux& root) {
  // Both routes sit on the root mux rather than under the workspace prefix: the authorize callback
  // is called by tidewire, and the socket path is fixed.
  Add(
      root, "POST /internal/v1/authorize",
      [this](qor::net::Request& r) { return TidewireAuthorize(r); }, true);
  Add(root, "GET /api/v1/realtime/ws",
      [this](qor::net::Request& r) { return CollaborationRealtimeWebSocket(r); });
}

void Server::RegisterProfileRoutes(qor::net::Mux& p) {
  // The profile update is wrapped in AuditMutationAttempt, and its larger body limit is set here
  // as well as inside the handler.
  AddWithBodyLimit(
      p, "PATCH /api/v1/account/profile",
      AuditMutationAttempt([this](qor::net::Request& r) { return UpdateUserProfile(r); }),
      kProfileBodyLimit);
  Add(p, "GET /api/v1/users/{userID}/avatar",
      [this](qor::net::Request& r) { return UserAvatar(r); });
}

// Custom screens.

qor::net::Response Server::CustomScreens(qor::net::Request& req) {
  // GET and HEAD list the screens; any other method that reaches this handler is treated as a
  // create and answers 201.
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  const std::string workspace_id(req.PathValue("workspaceID"));
  if (req.method == "GET" || req.method == "HEAD") {
    auto list = collaboration_->ListCustomScreens(req.ctx, principal, workspace_id);
    if (!list) return CollaborationFail(req, list.error());
    return WriteItems(*list);
  }
  collaboration::CreateCustomScreenInput input;
  if (auto refusal = DecodeJsonWithLimit(req, kScreenBodyLimit, [&](qor::json::ObjectReader& o) {
        collaboration::DecodeJson(o, input);
      })) {
    return std::move(*refusal);
  }
  auto screen = collaboration_->CreateCustomScreen(req.ctx, principal, workspace_id, input);
  if (!screen) return CollaborationFail(req, screen.error());
  return WriteJson(201, collaboration::EncodeRecord(*screen));
}

qor::net::Response Server::CustomScreen(qor::net::Request& req) {
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  const std::string workspace_id(req.PathValue("workspaceID"));
  const std::string screen_id(req.PathValue("screenID"));
  // The result starts as an internal "unsupported method" failure, so a method outside GET, HEAD,
  // PUT and DELETE ends at CollaborationFail with that error.
  qor::Result<collaboration::CustomScreen> screen =
      qor::Fail(qor::ErrorKind::kInternal, "unsupported method");
  if (req.method == "GET" || req.method == "HEAD") {
    screen = collaboration_->GetCustomScreen(req.ctx, principal, workspace_id, screen_id);
  } else if (req.method == "PUT") {
    collaboration::UpdateCustomScreenInput input;
    if (auto refusal =
            DecodeJsonWithLimit(req, kScreenBodyLimit, [&](qor::json::ObjectReader& o) {
              collaboration::DecodeJson(o, input);
            })) {
      return std::move(*refusal);
    }
    screen = collaboration_->UpdateCustomScreen(req.ctx, principal, workspace_id, screen_id, input);
  } else if (req.method == "DELETE") {
    const std::string text = QueryValue(req, "version").value_or("");
    std::int64_t version = 0;
    // The version must be a positive base-10 integer that fills the whole query value. "3" passes,
    // while "", "3a", "0", "-1" and "+3" all end as a conflict, because from_chars accepts no
    // leading '+'.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || version <= 0) {
      return CollaborationFail(req, domain::ErrConflict);
    }
    if (qor::Status st = collaboration_->DeleteCustomScreen(req.ctx, principal, workspace_id,
                                                            screen_id, version);
        !st) {
      return CollaborationFail(req, st.error());
    }
    return WriteNoContent();
  }
  if (!screen) return CollaborationFail(req, screen.error());
  return WriteJson(200, collaboration::EncodeRecord(*screen));
}

qor::net::Response Server::CustomScreenData(qor::net::Request& req) {
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  // The value is kept as raw JSON text and handed on untouched, so any JSON type can be stored;
  // the version comes from the body, not the query.
  qor::json::Raw value;
  std::int64_t version = 0;
  if (auto refusal = DecodeJsonWithLimit(req, kScreenBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("value", value);
        o.Field("version", version);
      })) {
    return std::move(*refusal);
  }
  auto screen = collaboration_->SetCustomScreenData(
      req.ctx, principal, req.PathValue("workspaceID"), req.PathValue("screenID"),
      req.PathValue("dataKey"), value.text, version);
  if (!screen) return CollaborationFail(req, screen.error());
  return WriteJson(200, collaboration::EncodeRecord(*screen));
}

// Profiles.

qor::net::Response Server::UpdateUserProfile(qor::net::Request& req) {
  // Without a collaboration service the route answers as though it did not exist.
  if (collaboration_ == nullptr) return WriteDomainError(req, domain::ErrNotFound);
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  collaboration::UpdateUserProfileInput input;
  if (auto refusal = DecodeJsonWithLimit(req, kProfileBodyLimit, [&](qor::json::ObjectReader& o) {
        collaboration::DecodeJson(o, input);
      })) {
    return std::move(*refusal);
  }
  auto profile = collaboration_->UpdateUserProfile(req.ctx, principal, input);
  if (!profile) {
    if (profile.error().Is(collaboration::ErrInvalidUserProfile)) {
      return WriteProblem(req, 400, "invalid-profile", "Invalid profile",
                          "Use a name and title up to 120 characters and a PNG or JPEG up to 2 "
                          "MB and 4096 pixels per side.");
    }
    // Through Fail, so that an unexpected failure is logged rather than a silent 500.
    return Fail(req, profile.error());
  }
  // The audit record is written only after the update succeeds; a refused or failed update returns
  // earlier.
  Audit(req, std::nullopt, "user.profile.updated", "user", principal.user_id);
  return WriteJson(200, collaboration::EncodeRecord(*profile));
}

qor::net::Response Server::UserAvatar(qor::net::Request& req) {
  if (collaboration_ == nullptr) return WriteDomainError(req, domain::ErrNotFound);
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  // The service gets both the caller's user id and the one from the path, along with the version
  // query, or "" when none was given.
  auto jpeg = collaboration_->UserAvatar(req.ctx, principal.user_id, req.PathValue("userID"),
                                         QueryValue(req, "version").value_or(""));
  if (!jpeg) return Fail(req, jpeg.error());
  qor::net::Response res;
  res.status = 200;
  res.headers.Set("Content-Type", "image/jpeg");
  // The avatar is served as JPEG, kept out of shared caches and storage, and marked nosniff so the
  // browser does not guess another type.
  res.headers.Set("Cache-Control", "private, no-store");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::move(*jpeg);
  return res;
}

// Realtime.

qor::net::Response Server::TidewireAuthorize(qor::net::Request& req) {
  // The caller's Authorization header is checked before the body is read, so an unauthorised
  // caller learns nothing from decode errors.
  if (!tidewire_->Authorized(req.ctx, req.headers.Get("Authorization").value_or(""))) {
    return WriteDomainError(req, domain::ErrUnauthenticated);
  }
  domain::Principal principal;
  std::string action;
  collaboration::ResourceScope scope;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Object("principal", [&](qor::json::ObjectReader& p) {
          p.Field("userId", principal.user_id);
          p.Field("identityId", principal.identity_id);
        });
        o.Field("action", action);
        o.Object("scope", [&](qor::json::ObjectReader& s) { ReadScope(s, scope); });
      })) {
    return std::move(*refusal);
  }
  // Surrounding whitespace is trimmed from the ids and the action before they are passed to
  // AuthorizeRealtime.
  principal.user_id = std::string(qor::text::TrimSpace(principal.user_id));
  principal.identity_id = std::string(qor::text::TrimSpace(principal.identity_id));
  action = std::string(qor::text::TrimSpace(action));
  auto grant = collaboration_->AuthorizeRealtime(req.ctx, principal, action, scope);
  if (!grant) {
    const qor::Error& err = grant.error();
    // Forbidden, not-found and unauthenticated all become the same 403, so tidewire cannot tell a
    // missing scope from a denied one. Other errors go through Fail.
    if (err.Is(domain::ErrForbidden) || err.Is(domain::ErrNotFound) ||
        err.Is(domain::ErrUnauthenticated)) {
      return WriteProblem(req, 403, "forbidden", "Forbidden",
                          "The principal cannot access this collaboration scope.");
    }
    return Fail(req, err);
  }
  std::string body;
  qor::json::Writer w(body);
  // A grant reply always carries allowed=true with the generation and time that AuthorizeRealtime
  // returned; refusals never reach this point.
  w.BeginObject()
      .Key("allowed")
      .Bool(true)
      .Key("generation")
      .String(grant->generation)
      .Key("authorizedAt")
      .Time(grant->authorized_at)
      .EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response Server::CollaborationRealtimeWebSocket(qor::net::Request& req) {
  // The ticket travels in Sec-WebSocket-Protocol; a query could carry it into access logs.
  const std::string_view protocol =
      qor::text::TrimSpace(req.headers.Get("Sec-WebSocket-Protocol").value_or(""));
  // Any query string is refused, even one unrelated to the ticket, as is a protocol header that is
  // empty after trimming.
  if (req.has_query || protocol.empty()) {
    return WriteDomainError(req, domain::ErrUnauthenticated);
  }
  return tidewire_->PassThrough(req);
}

qor::net::Response Server::ForwardCollaborationGrant(
    const qor::net::Request& req, std::string_view path, std::string payload,
    const std::map<std::string, qor::json::Value>& additions) const {
  // A workspace id that is no UUID names no workspace; tidewire is not asked about it.
  if (!qor::crypto::IsUuidText(req.PathValue("workspaceID"),
                               {.letter_case = qor::crypto::UuidRule::Case::kEither})) {
    return WriteDomainError(req, domain::ErrNotFound);
  }
  // Only requests whose workspace path value is a UUID in either letter case reach tidewire.
  auto reply = tidewire_->ForwardJSON(req.ctx, path, std::move(payload));
  if (!reply) {
    // A transport failure is logged and reported as 503. Any status tidewire itself returns passes
    // on through WriteTidewireResponse.
    logger_.Error("tidewire request failed", {{"error", reply.error()}});
    return WriteProblem(req, 503, "collaboration-unavailable", "Collaboration unavailable",
                        "The realtime grant service is unavailable.");
  }
  return WriteTidewireResponse(req, reply->status, reply->content_type, std::move(reply->body),
                               additions);
}

qor::net::Response Server::CollaborationRealtimeTicket(qor::net::Request& req) {
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  collaboration::ResourceScope scope;
  std::string cursor;
  // expectedGeneration is read as a generic JSON value so that absent or null can be told apart
  // from a string; a number or object gives 400.
  qor::json::Value expected;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("projectId", scope.project_id);
        o.Field("channelId", scope.channel_id);
        o.Field("conversationId", scope.conversation_id);
        o.Field("documentId", scope.document_id);
        o.Field("agentId", scope.agent_id);
        o.Field("sessionId", scope.session_id);
        o.Field("connectorInstallationId", scope.connector_installation_id);
        o.Field("cursor", cursor);
        o.Field("expectedGeneration", expected);
      })) {
    return std::move(*refusal);
  }
  if (!expected.is_null() && !expected.is_string()) return InvalidJson(req);
  // The workspace always comes from the path; the body's fields never set it.
  scope.workspace_id = std::string(req.PathValue("workspaceID"));
  std::string payload = GrantPayload(principal, scope, [&](qor::json::Writer& w) {
    // An empty cursor is left out of the payload, and expectedGeneration is sent only when it was
    // a string.
    if (!cursor.empty()) w.Key("cursor").String(cursor);
    if (expected.is_string()) w.Key("expectedGeneration").String(expected.string_value());
  });
  return ForwardCollaborationGrant(req, "/internal/v1/realtime/tickets", std::move(payload),
                                   {{"url", qor::json::Value::String(std::string(
                                                kRealtimeSocketPath))}});
}

qor::net::Response Server::CollaborationPresenceHeartbeat(qor::net::Request& req) {
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  collaboration::ResourceScope scope;
  std::string status, session_id, voice_project_id, voice_channel_id;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("projectId", scope.project_id);
        o.Field("channelId", scope.channel_id);
        o.Field("status", status);
        o.Field("sessionId", session_id);
        o.Field("voiceProjectId", voice_project_id);
        o.Field("voiceChannelId", voice_channel_id);
      })) {
    return std::move(*refusal);
  }
  scope.workspace_id = std::string(req.PathValue("workspaceID"));
  std::string payload = GrantPayload(principal, scope, [&](qor::json::Writer& w) {
    // status is always sent, even when empty; the session and voice fields are sent only when
    // non-empty.
    w.Key("status").String(status);
    if (!session_id.empty()) w.Key("sessionId").String(session_id);
    if (!voice_project_id.empty()) w.Key("voiceProjectId").String(voice_project_id);
    if (!voice_channel_id.empty()) w.Key("voiceChannelId").String(voice_channel_id);
  });
  return ForwardCollaborationGrant(req, "/internal/v1/presence/heartbeat", std::move(payload), {});
}

qor::net::Response Server::CollaborationTyping(qor::net::Request& req) {
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  collaboration::ResourceScope scope;
  bool typing = false;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("projectId", scope.project_id);
        o.Field("channelId", scope.channel_id);
        o.Field("typing", typing);
      })) {
    return std::move(*refusal);
  }
  scope.workspace_id = std::string(req.PathValue("workspaceID"));
  std::string payload = GrantPayload(principal, scope, [&](qor::json::Writer& w) {
    // typing is always written as a JSON boolean.
    w.Key("typing").Bool(typing);
  });
  return ForwardCollaborationGrant(req, "/internal/v1/typing", std::move(payload), {});
}

qor::net::Response Server::CollaborationVoiceToken(qor::net::Request& req) {
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  collaboration::ResourceScope scope;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("projectId", scope.project_id);
        o.Field("channelId", scope.channel_id);
      })) {
    return std::move(*refusal);
  }
  scope.workspace_id = std::string(req.PathValue("workspaceID"));
  // A voice token needs only the principal and the project and channel scope, so no extra fields
  // are written.
  std::string payload = GrantPayload(principal, scope, [](qor::json::Writer&) {});
  return ForwardCollaborationGrant(req, "/internal/v1/voice/tokens", std::move(payload), {});
}

qor::net::Response Server::CollaborationDocumentToken(qor::net::Request& req) {
  const domain::Principal principal = CollaborationPrincipal(req).value_or(domain::Principal{});
  collaboration::ResourceScope scope;
  std::string mode;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("projectId", scope.project_id);
        o.Field("mode", mode);
      })) {
    return std::move(*refusal);
  }
  scope.workspace_id = std::string(req.PathValue("workspaceID"));
  // The document comes from the path, and it is escaped before it is put into the tidewire path
  // below.
  scope.document_id = std::string(req.PathValue("documentID"));
  std::string payload = GrantPayload(principal, scope, [&](qor::json::Writer& w) {
    w.Key("mode").String(mode);
  });
  return ForwardCollaborationGrant(
      req, "/internal/v1/documents/" + PathSegmentEscape(scope.document_id) + "/tokens",
      std::move(payload),
      {{"url", qor::json::Value::String(tidewire_->document_public_url())}});
}

}  // namespace keelhouse::httpapi
