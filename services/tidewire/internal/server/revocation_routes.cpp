// Revocations from keelhouse: applied to this instance's live grants, to the stored voice
// and document grants of every instance, and published so every instance applies them.

#include <string>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/internal/server/server.hpp"
#include "services/tidewire/signer.hpp"

namespace tidewire::server {
namespace {

using qor::net::Request;
using qor::net::Response;

constexpr std::string_view kRevocationSubject = "qx.collaboration.revocations";

}  // namespace

qor::Status Server::disconnectPersistentGrant(const qor::Ctx& ctx,
                                              const PersistentGrant& grant) const {
  qor::Status ended;
  if (grant.kind == kPersistentVoiceGrant) {
    ended = media_control_.RemoveParticipant(ctx, grant.room, grant.identity);
  } else if (grant.kind == kPersistentDocumentGrant) {
    ended = document_control_.DisconnectGrant(ctx, grant.id);
  } else {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "active grant kind is invalid");
  }
  // The row is the durable record of the connection: it goes only once the connection did.
  if (!ended) return ended;
  return active_grants_.DeleteActiveGrant(ctx, grant.id);
}

qor::Status Server::revokePersistentAccess(const qor::Ctx& ctx,
                                           const Revocation& revocation) const {
  auto stored =
      active_grants_.ActiveGrants(ctx, revocation.scope.workspace_id, revocation.target_user_id);
  if (!stored) return qor::Fail(stored.error());
  std::vector<qor::Error> failures;
  for (const PersistentGrant& grant : *stored) {
    if (!revocationMatches(grant.principal, grant.authorized_at, grant.generation, revocation,
                           grant.scope)) {
      continue;
    }
    if (qor::Status s = disconnectPersistentGrant(ctx, grant); !s) {
      failures.push_back(s.error());
    }
  }
  if (failures.empty()) return qor::Ok();
  return qor::Fail(qor::Join(std::move(failures)));
}

Response Server::handleRevocation(Request& req) const {
  Revocation revocation;
  Response refusal;
  if (!decodeJSON(req, refusal, revocation)) return refusal;
  if (revocation.id.empty()) {
    // A failing random source leaves the id empty, which validation then refuses.
    revocation.id = randomID("rev_").value_or("");
  }
  if (revocation.revoked_at == qor::Time{}) revocation.revoked_at = now();
  if (!revocation.Validate()) {
    return writeProblem(400, "invalid_revocation",
                        "A valid revocation scope and generation are required.");
  }
  // Each step runs whatever the one before did: the registry refuses covered grants from the
  // moment it holds the revocation, and keelhouse repeats the whole delivery on a 503.
  const qor::Status applied = revocations_.Apply(req.ctx, revocation);
  const qor::Status stored = revokePersistentAccess(req.ctx, revocation);
  std::string payload;
  qor::json::Writer w(payload);
  WriteJson(w, revocation);
  if (!bus_.Publish(req.ctx, kRevocationSubject, payload)) {
    return writeProblem(503, "revocation_fanout_unavailable", "Revocation fanout is unavailable.");
  }
  if (!applied || !stored) {
    return writeProblem(503, "revocation_control_unavailable",
                        "Access is denied locally, but a downstream disconnect must be retried.");
  }
  return writeJSONText(202, std::move(payload));
}

}  // namespace tidewire::server
