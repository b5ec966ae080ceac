// Voice and document tokens. Each grant is authorized twice: once before it is minted and
// once after it is stored and registered, so an access change that lands in between is
// caught by one of the registry, the revocation callback or the generation comparison.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/internal/server/server.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using qor::net::Request;
using qor::net::Response;

// How long a stored grant may live before the expired-grant cleanup ends it.
constexpr qor::Nanos kGrantDisconnectAfter = 24h;

// The voice token request body, filled by the DecodeJson overload below; because decoding uses
// kRequestDecode, a body with any other member is refused before these fields are used.
struct scopedRequest {
  Principal principal;
  Scope scope;
};
void DecodeJson(qor::json::ObjectReader& o, scopedRequest& r) {
  o.Field("principal", r.principal);
  o.Field("scope", r.scope);
}

// The document token request body; validDocumentScope accepts only the exact strings "read" or
// "write" for mode, and handleDocumentToken overwrites scope.document_id from the path before that
// check.
struct documentRequest {
  Principal principal;
  Scope scope;
  std::string mode;
};
void DecodeJson(qor::json::ObjectReader& o, documentRequest& r) {
  o.Field("principal", r.principal);
  o.Field("scope", r.scope);
  o.Field("mode", r.mode);
}

struct introspectionRequest {
  std::string token;
};
void DecodeJson(qor::json::ObjectReader& o, introspectionRequest& r) { o.Field("token", r.token); }

// Holds a reference to the issued grant, so it is only usable while that grant lives;
// handleVoiceToken builds and writes it in one return expression.
struct voiceReply {
  const grants::IssuedGrant<grants::VoiceClaims>& grant;
  std::string_view url;
};
// Keys are written in alphabetical order, as in the other replies here; "sources" is an empty
// array when the claims list no publish sources.
void WriteJson(qor::json::Writer& w, const voiceReply& r) {
  w.BeginObject();
  w.Key("expiresAt").Time(r.grant.expires_at);
  w.Key("grantId").String(r.grant.claims.jti);
  w.Key("sources").BeginArray();
  for (const std::string& s : r.grant.claims.video.can_publish_sources) w.String(s);
  w.EndArray();
  w.Key("token").String(r.grant.token);
  w.Key("url").String(r.url);
  w.EndObject();
}

struct documentReply {
  const grants::IssuedGrant<grants::DocumentClaims>& grant;
};
void WriteJson(qor::json::Writer& w, const documentReply& r) {
  w.BeginObject();
  w.Key("canRead").Bool(r.grant.claims.can_read);
  w.Key("canWrite").Bool(r.grant.claims.can_write);
  w.Key("expiresAt").Time(r.grant.expires_at);
  w.Key("grantId").String(r.grant.claims.jti);
  w.Key("token").String(r.grant.token);
  w.EndObject();
}

struct introspectionReply {
  const grants::DocumentClaims& claims;
};
void WriteJson(qor::json::Writer& w, const introspectionReply& r) {
  w.BeginObject();
  // Always true, because this reply is only written after every check in
  // handleDocumentIntrospection has passed; refusals use problem bodies instead.
  w.Key("allowed").Bool(true);
  w.Key("canRead").Bool(r.claims.can_read);
  w.Key("canWrite").Bool(r.claims.can_write);
  w.Key("grantId").String(r.claims.jti);
  w.Key("scope");
  WriteJson(w, r.claims.scope);
  w.Key("userId").String(r.claims.subject);
  w.EndObject();
}

// Voice is channel-scoped only: both principal and scope must validate, channel_id must be set and
// every other id must be empty, so a scope naming a channel and a document is a 400.
bool validVoiceScope(const scopedRequest& r) {
  const Scope& s = r.scope;
  return r.principal.Validate() && s.Validate() && !s.channel_id.empty() &&
         s.conversation_id.empty() && s.document_id.empty() && s.agent_id.empty() &&
         s.session_id.empty() && s.connector_installation_id.empty();
}

// The document id must be set and every other id empty; since the handler copies the id from the
// path, an empty path value fails here; mode is case-sensitive, so "Write" is refused.
bool validDocumentScope(const documentRequest& r) {
  const Scope& s = r.scope;
  return r.principal.Validate() && s.Validate() && !s.document_id.empty() && s.channel_id.empty() &&
         s.conversation_id.empty() && s.agent_id.empty() && s.session_id.empty() &&
         s.connector_installation_id.empty() && (r.mode == "read" || r.mode == "write");
}

}  // namespace

// The answers of one grant kind where storing, registering and re-checking go wrong.
struct Server::grantTexts {
  // kind names the registration in the revocation registry; the remaining fields are, in order,
  // the 503 code and detail when storing fails, the detail when registering fails, the detail when
  // the re-check fails, and the log message when removing the stored record fails.
  std::string_view kind;
  std::string_view index_unavailable_code;
  std::string_view index_unavailable_detail;
  std::string_view revoked_detail;
  std::string_view changed_detail;
  std::string_view cleanup_failed_msg;
};

// Returns nullopt when the grant is stored, registered and still authorized, so the caller goes on
// to its 201; otherwise it returns the refusal and has already undone whatever earlier steps
// succeeded.
std::optional<Response> Server::storeAndConfirm(const qor::Ctx& ctx, const PersistentGrant& grant,
                                                std::string_view action,
                                                const grantTexts& texts) const {
  // Storing comes first; if it fails nothing else has happened, so there is nothing to undo.
  if (!active_grants_.PutActiveGrant(ctx, grant)) {
    return writeProblem(503, texts.index_unavailable_code, texts.index_unavailable_detail);
  }
  // The revoke callback captures this and a copy of grant, so a later revocation disconnects
  // exactly this stored grant; expires_at is left empty.
  qor::Status registered = revocations_.Register(activeGrant{
      .id = grant.id,
      .kind = std::string(texts.kind),
      .principal = grant.principal,
      .scope = grant.scope,
      .generation = grant.generation,
      .issued_at = grant.authorized_at,
      .expires_at = {},
      .revoke = [this, grant](const qor::Ctx& c) { return disconnectPersistentGrant(c, grant); },
  });
  // A refused registration is treated as a revocation: the stored record is removed, its result
  // ignored, and the client gets 403.
  if (!registered) {
    (void)active_grants_.DeleteActiveGrant(ctx, grant.id);
    return writeProblem(403, "revoked", texts.revoked_detail);
  }
  // The same action and the generation from the first decision are asked again; true means nothing
  // changed in between.
  if (authorizationStillCurrent(ctx, grant.principal, action, grant.scope, grant.generation)) {
    return std::nullopt;
  }
  // Both undo steps run even if deletion fails; a failed deletion is only logged and the client
  // still gets the 403.
  revocations_.Unregister(grant.id);
  if (qor::Status s = active_grants_.DeleteActiveGrant(ctx, grant.id); !s) {
    logger_.Error(texts.cleanup_failed_msg, {{"grantId", grant.id}, {"error", s.error()}});
  }
  return writeProblem(403, "revoked", texts.changed_detail);
}

// Decode, validate, authorize "voice.join", issue, then storeAndConfirm; answers 400 for bad
// bodies or scopes, 403 when forbidden or revoked, 503 when issuing or storing fails, and 201 with
// the token and room URL.
Response Server::handleVoiceToken(Request& req) const {
  scopedRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  if (!validVoiceScope(body)) {
    return writeProblem(400, "invalid_voice_scope", "Voice requires a channel-scoped room.");
  }
  Decision d = authorize(req.ctx, body.principal, "voice.join", body.scope);
  if (!d.allowed) {
    return writeProblem(403, "forbidden", "The principal cannot join this voice room.");
  }
  // The decision's generation and authorization time go into the token, so later checks compare
  // against the state it was minted under.
  auto issued =
      voice_.Issue(body.principal, body.scope, d.decision.generation, d.decision.authorized_at);
  if (!issued) {
    return writeProblem(503, "voice_token_unavailable", "A voice grant could not be issued.");
  }
  // The id is the token's jti, so the reply's grantId, the stored record and the registration
  // share one id; a grant issued at 10:00 becomes due for cleanup at 10:00 the next day.
  const PersistentGrant grant{.id = issued->claims.jti,
                              .kind = std::string(kPersistentVoiceGrant),
                              .principal = body.principal,
                              .scope = body.scope,
                              .generation = d.decision.generation,
                              .authorized_at = d.decision.authorized_at,
                              .room = issued->claims.video.room,
                              .identity = issued->claims.subject,
                              .disconnect_after = now() + kGrantDisconnectAfter};
  // The registration kind is kVoiceGrant, while the stored record above uses
  // kPersistentVoiceGrant.
  static constexpr grantTexts kVoiceTexts{
      kVoiceGrant,
      "voice_grant_index_unavailable",
      "A voice grant could not be persisted.",
      "Voice access was revoked.",
      "Voice membership changed during token issuance.",
      "stale voice grant cleanup failed",
  };
  if (auto failed = storeAndConfirm(req.ctx, grant, "voice.join", kVoiceTexts)) return *failed;
  return writeJSON(201, voiceReply{*issued, voice_.base_url()});
}

// Same flow as handleVoiceToken, except the action depends on the requested mode and the reply
// reports read and write access instead of a URL.
Response Server::handleDocumentToken(Request& req) const {
  documentRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  // The path names the document; a body naming another one does not count.
  body.scope.document_id = std::string(req.PathValue("documentID"));
  if (!validDocumentScope(body)) {
    return writeProblem(400, "invalid_document_scope",
                        "A valid document scope and read/write mode are required.");
  }
  // After validation mode is either "write" or "read", so anything not "write" here is "read".
  const bool write = body.mode == "write";
  const std::string_view action = write ? "document.write" : "document.read";
  Decision d = authorize(req.ctx, body.principal, action, body.scope);
  if (!d.allowed) {
    return writeProblem(403, "forbidden", "The principal cannot collaborate on this document.");
  }
  // The access level sets the claims' can_read and can_write, which the reply reports back.
  auto issued =
      documents_.Issue(body.principal, body.scope, d.decision.generation, d.decision.authorized_at,
                       write ? grants::DocumentAccess::kWrite : grants::DocumentAccess::kRead);
  if (!issued) {
    return writeProblem(503, "document_token_unavailable", "A document grant could not be issued.");
  }
  const PersistentGrant grant{.id = issued->claims.jti,
                              .kind = std::string(kPersistentDocumentGrant),
                              .principal = body.principal,
                              .scope = body.scope,
                              .generation = d.decision.generation,
                              .authorized_at = d.decision.authorized_at,
                              .room = {},
                              .identity = {},
                              .disconnect_after = now() + kGrantDisconnectAfter};
  static constexpr grantTexts kDocumentTexts{
      kDocumentGrant,
      "document_grant_index_unavailable",
      "A document grant could not be persisted.",
      "Document access was revoked.",
      "Document membership changed during token issuance.",
      "stale document grant cleanup failed",
  };
  // The action authorized above is passed on, so a write grant is re-checked as a write.
  if (auto failed = storeAndConfirm(req.ctx, grant, action, kDocumentTexts)) return *failed;
  return writeJSON(201, documentReply{*issued});
}

// Answers 400 for a missing token and 401 when the token fails verification, is revoked, or no
// longer matches current authorization; the reply's fields come from the token's claims.
Response Server::handleDocumentIntrospection(Request& req) const {
  introspectionRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  if (body.token.empty()) {
    return writeProblem(400, "invalid_document_token", "A document token is required.");
  }
  auto claims = documents_.Verify(body.token);
  if (!claims) {
    return writeProblem(401, "invalid_document_token", "The document token is invalid or expired.");
  }
  // The holder is rebuilt from the token subject alone, with an empty identity_id, for both the
  // revocation lookup and the re-check.
  const Principal holder{.user_id = claims->subject, .identity_id = ""};
  const qor::Time authorized_at{qor::Nanos(claims->authorized_at_ns)};
  // The registry is consulted first, before the live authorization check runs.
  if (revocations_.IsRevoked(holder, authorized_at, claims->scope, claims->generation)) {
    return writeProblem(401, "revoked", "Document access was revoked.");
  }
  // The token's own access is re-checked, never narrowed: a write token of a user who may
  // now only read is refused.
  const std::string_view action = claims->can_write ? "document.write" : "document.read";
  if (!authorizationStillCurrent(req.ctx, holder, action, claims->scope, claims->generation)) {
    return writeProblem(401, "revoked", "Document membership changed; reconnect with a new token.");
  }
  return writeJSON(200, introspectionReply{*claims});
}

}  // namespace tidewire::server
