/*
 * Converts three connector records (an actor, an audit event and a usage outcome) to and from JSON
 * with matching key names, and answers questions about credential connectors from a fixed table.
 * Each WriteJson emits one object, and each DecodeJson reads the same keys back through an
 * ObjectReader, so a key renamed in one must be renamed in the other. The table maps a provider
 * name to its credential kind and the capability it serves.
 */
#include "services/keelhouse/internal/domain/connector_records.hpp"

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::domain {

void WriteJson(qor::json::Writer& w, const InternalActor& a) {
  w.BeginObject();
  w.Key("type").String(a.type);
  w.Key("id").String(a.id);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, InternalActor& a) {
  o.Field("type", a.type);
  o.Field("id", a.id);
}

void WriteJson(qor::json::Writer& w, const InternalAuditEvent& e) {
  w.BeginObject();
  w.Key("event_id").String(e.event_id);
  w.Key("invocation_id").String(e.invocation_id);
  w.Key("idempotency_key").String(e.idempotency_key);
  w.Key("actor");
  // The actor is nested as an object written by the InternalActor overload above.
  WriteJson(w, e.actor);
  w.Key("capability").String(e.capability);
  w.Key("provider").String(e.provider);
  w.Key("operation").String(e.operation);
  w.Key("risk").String(e.risk);
  w.Key("phase").String(e.phase);
  // The approval and nonce keys are left out when empty; every other key is always written.
  if (!e.approval_id.empty()) w.Key("approval_id").String(e.approval_id);
  if (!e.execution_nonce.empty()) w.Key("execution_nonce").String(e.execution_nonce);
  w.Key("payload_hash").String(e.payload_hash);
  w.Key("occurred_at").Time(e.occurred_at);
  // Raw inserts metadata unchanged, so it must already hold a complete JSON value.
  w.Key("metadata").Raw(e.metadata);
  w.Key("provider_retry_safe").Bool(e.provider_retry_safe);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, InternalAuditEvent& e) {
  o.Field("event_id", e.event_id);
  o.Field("invocation_id", e.invocation_id);
  o.Field("idempotency_key", e.idempotency_key);
  o.Field("actor", e.actor);
  o.Field("capability", e.capability);
  o.Field("provider", e.provider);
  o.Field("operation", e.operation);
  o.Field("risk", e.risk);
  o.Field("phase", e.phase);
  o.Field("approval_id", e.approval_id);
  o.Field("execution_nonce", e.execution_nonce);
  o.Field("payload_hash", e.payload_hash);
  o.Field("occurred_at", e.occurred_at);
  o.Field("metadata", e.metadata);
  o.Field("provider_retry_safe", e.provider_retry_safe);
}

void WriteJson(qor::json::Writer& w, const UsageOutcome& u) {
  w.BeginObject();
  w.Key("outcome_id").String(u.outcome_id);
  w.Key("invocation_id").String(u.invocation_id);
  w.Key("idempotency_key").String(u.idempotency_key);
  w.Key("operation").String(u.operation);
  w.Key("outcome").String(u.outcome);
  // The status, attempt count and byte sizes are written as JSON integers.
  w.Key("provider_status").Int(u.provider_status);
  w.Key("provider_request_id").String(u.provider_request_id);
  w.Key("attempt_count").Int(u.attempt_count);
  w.Key("started_at").Time(u.started_at);
  w.Key("finished_at").Time(u.finished_at);
  w.Key("request_bytes").Int(u.request_bytes);
  w.Key("response_bytes").Int(u.response_bytes);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, UsageOutcome& u) {
  o.Field("outcome_id", u.outcome_id);
  o.Field("invocation_id", u.invocation_id);
  o.Field("idempotency_key", u.idempotency_key);
  o.Field("operation", u.operation);
  o.Field("outcome", u.outcome);
  o.Field("provider_status", u.provider_status);
  o.Field("provider_request_id", u.provider_request_id);
  o.Field("attempt_count", u.attempt_count);
  o.Field("started_at", u.started_at);
  o.Field("finished_at", u.finished_at);
  o.Field("request_bytes", u.request_bytes);
  o.Field("response_bytes", u.response_bytes);
}

namespace {

struct CredentialProvider {
  std::string_view provider;
  std::string_view kind;
  std::string_view capability;
};

// Four providers with distinct names, each with its credential kind and one capability; lookups
// scan in order and return the matching entry.
constexpr CredentialProvider kCredentialProviders[] = {
    {"vantro", "token", "outreach"},
    {"imap_smtp", "credentials", "outreach"},
    {"pipeboard", "token", "ads"},
    {"ledgerwhale", "token", "commerce"},
};

const CredentialProvider* FindCredentialProvider(std::string_view provider) {
  for (const CredentialProvider& p : kCredentialProviders) {
    if (p.provider == provider) return &p;
  }
  return nullptr;
}

}  // namespace

// Returns the table's kind for the provider, not the provider name, and an empty view when the
// provider is not listed.
std::string_view CredentialConnectorProvider(std::string_view provider) {
  const CredentialProvider* p = FindCredentialProvider(provider);
  return p == nullptr ? std::string_view() : p->kind;
}

bool CredentialConnectorBindingValid(std::string_view catalog_id, std::string_view provider,
                                     std::string_view capability) {
  const CredentialProvider* p = FindCredentialProvider(provider);
  // Valid only for a listed provider whose catalog id is the provider name itself and whose
  // capability is the table's. For a listed provider p with capability "ads", (p, p, "ads")
  // passes, while (q, p, "ads") and (p, p, "outreach") fail.
  return p != nullptr && catalog_id == provider && capability == p->capability;
}

}  // namespace keelhouse::domain
