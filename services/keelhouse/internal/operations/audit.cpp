// The connection audit intake of the service: validation and normalisation of the two
// records portlatch posts for a provider call, and the workspace audit list.
#include "services/keelhouse/internal/operations/audit.hpp"

#include <initializer_list>

#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::operations {
namespace {

using qor::Fail;

// Identifiers that storage indexes; a longer one would be refused by the index.
constexpr std::size_t kMaxIndexedIdBytes = 256;
// The cap handed to canonicalObjectWithLimit for event metadata, 1 MiB.
constexpr std::size_t kMaxMetadataBytes = 1048576;
// The largest page Audit accepts.
constexpr int64_t kMaxAuditLimit = 500;

// Treats an empty string and one of only whitespace alike.
bool Blank(std::string_view s) { return qor::text::TrimSpace(s).empty(); }

// Non-blank and at most 256 bytes. Surrounding whitespace is not trimmed from the value itself, so
// " x" passes.
bool IndexedId(std::string_view s) { return !Blank(s) && s.size() <= kMaxIndexedIdBytes; }

bool OneOf(std::string_view s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (s == v) return true;
  }
  return false;
}

// Exactly 64 characters for a 32-byte SHA-256 digest, lower-case only; "AB…" is refused.
bool LowerHexHash(std::string_view s) {
  if (s.size() != 2 * qor::crypto::kSha256Size) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every validation failure here is ErrConflict carrying a short reason naming the field.
std::unexpected<qor::Error> Conflict(std::string_view why) {
  return Fail(domain::ErrConflict, why);
}

// Null when the repository does not implement AuditRepository; callers turn that into an internal
// error.
AuditRepository* AuditStorage(Repository& repository) {
  return dynamic_cast<AuditRepository*>(&repository);
}

std::unexpected<qor::Error> NoAuditStorage() {
  return Fail(qor::ErrorKind::kInternal, "connection audit storage is not configured");
}

}  // namespace

// An empty workspace_id or actor_user_id leaves its key out. Metadata is written raw, so it must
// already be valid JSON text.
void WriteJson(qor::json::Writer& w, const AuditRecord& r) {
  w.BeginObject();
  w.Key("id").Int(r.id);
  if (!r.workspace_id.empty()) w.Key("workspaceId").String(r.workspace_id);
  if (!r.actor_user_id.empty()) w.Key("actorUserId").String(r.actor_user_id);
  w.Key("actorType").String(r.actor_type);
  w.Key("actorId").String(r.actor_id);
  w.Key("action").String(r.action);
  w.Key("resourceType").String(r.resource_type);
  w.Key("resourceId").String(r.resource_id);
  w.Key("metadata").Raw(r.metadata);
  w.Key("occurredAt").Time(r.occurred_at);
  w.EndObject();
}

// A "user" actor needs a UUID id, and "workspace_agent" needs the literal id "workspace-agent".
// Any other type is refused.
bool validInternalActor(std::string_view type, std::string_view id) {
  if (type == "user") return MatchUUID(id);
  if (type == "workspace_agent") return id == "workspace-agent";
  return false;
}

// Checks run in field order, and the first failure returns.
Status validateInternalAudit(const domain::InternalAuditEvent& e) {
  if (!IndexedId(e.event_id)) return Conflict("audit event id");
  if (!IndexedId(e.invocation_id)) return Conflict("audit invocation id");
  if (!IndexedId(e.idempotency_key)) return Conflict("audit idempotency key");
  if (!validInternalActor(e.actor.type, e.actor.id)) return Conflict("audit actor");
  if (!OneOf(e.capability, {"ads", "files", "media", "social", "commerce", "outreach"})) {
    return Conflict("audit capability");
  }
  if (!MatchIdentifier(e.provider)) return Conflict("audit provider");
  if (!MatchIdentifier(e.operation)) return Conflict("audit operation");
  if (!OneOf(e.risk, {"read", "draft", "write", "publish", "spend", "destructive", "raw"})) {
    return Conflict("audit risk");
  }
  if (e.phase != "provider_started") return Conflict("audit phase");
  if (!LowerHexHash(e.payload_hash)) return Conflict("audit payload hash");
  // The zero time counts as unset and is refused.
  if (e.occurred_at == qor::Time{}) return Conflict("audit time");
  return qor::Ok();
}

// The three identifiers share one reason, so the error does not say which of them failed.
Status validateUsageOutcome(const domain::UsageOutcome& o) {
  if (!IndexedId(o.outcome_id) || !IndexedId(o.invocation_id) || !IndexedId(o.idempotency_key)) {
    return Conflict("usage outcome identifiers");
  }
  if (!MatchIdentifier(o.operation)) return Conflict("usage outcome operation");
  if (!OneOf(o.outcome, {"succeeded", "provider_error", "transport_error"})) {
    return Conflict("usage outcome");
  }
  // The provider status must lie in 0..999 and the attempt count in 1..100.
  if (o.provider_status < 0 || o.provider_status > 999) return Conflict("usage provider status");
  if (o.attempt_count < 1 || o.attempt_count > 100) return Conflict("usage attempt count");
  // A finish time equal to the start time passes; only an earlier finish is refused.
  if (o.started_at == qor::Time{} || o.finished_at < o.started_at) {
    return Conflict("usage outcome times");
  }
  if (o.request_bytes < 0 || o.response_bytes < 0) return Conflict("usage outcome sizes");
  return qor::Ok();
}

// The steps run in order: validate, canonicalize the metadata, decode the hash, digest the nonce,
// stamp the receipt time, then look up storage. Bad input is therefore reported as a conflict even
// when no audit storage is configured.
Status Service::AppendInternalAudit(const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view reference,
                                    const domain::InternalAuditEvent& event) {
  if (Status s = validateInternalAudit(event); !s) return s;
  AuditEventAppend in;
  in.event = event;
  // Fails on metadata that is not an object or is over the cap. The canonical text replaces what
  // the caller sent.
  auto metadata = canonicalObjectWithLimit(event.metadata.text, kMaxMetadataBytes);
  if (!metadata) return Conflict("audit metadata");
  in.event.metadata.text = std::move(*metadata);
  // Turns the validated hex into the 32 raw bytes storage receives.
  auto hash = qor::crypto::HexDecode(event.payload_hash);
  if (!hash) return Conflict("audit payload hash");
  in.payload_hash = std::move(*hash);
  // An empty nonce leaves nonce_digest unset.
  if (!event.execution_nonce.empty()) in.nonce_digest = qor::crypto::Sha256(event.execution_nonce);
  in.received_at = Now();
  AuditRepository* storage = AuditStorage(repository_);
  if (storage == nullptr) return NoAuditStorage();
  return storage->AppendInternalAudit(ctx, workspace_id, reference, in);
}

Status Service::AppendUsageOutcome(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view reference,
                                   const domain::UsageOutcome& outcome) {
  // Unlike audit events, outcomes go to storage as received once they pass validation.
  if (Status s = validateUsageOutcome(outcome); !s) return s;
  AuditRepository* storage = AuditStorage(repository_);
  if (storage == nullptr) return NoAuditStorage();
  return storage->AppendUsageOutcome(ctx, workspace_id, reference, outcome);
}

Result<std::vector<AuditRecord>> Service::Audit(const Ctx& ctx, std::string_view workspace_id,
                                                int64_t before_id, int64_t limit) {
  // A before_id of 0 lists from the newest row. The limit must be 1..500, so 501 is a conflict and
  // the int cast cannot truncate.
  if (before_id < 0 || limit < 1 || limit > kMaxAuditLimit) return Conflict("audit page");
  AuditRepository* storage = AuditStorage(repository_);
  if (storage == nullptr) return NoAuditStorage();
  return storage->ListAudit(ctx, workspace_id, before_id, static_cast<int>(limit));
}

}  // namespace keelhouse::operations
