#pragma once
// The records portlatch posts for each connector tool call (the audit event before the
// provider is called and the usage outcome after it), and the credential-provider rules of
// connector connections. Shared by the collaboration model and the connector operations so
// that both read one copy. Pure; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/json/value.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace keelhouse::domain {

struct InternalActor {
  std::string type;
  std::string id;
};
// {"type", "id"}.
void WriteJson(qor::json::Writer& w, const InternalActor& a);
void DecodeJson(qor::json::ObjectReader& o, InternalActor& a);

struct InternalAuditEvent {
  std::string event_id;
  std::string invocation_id;
  std::string idempotency_key;
  InternalActor actor;
  std::string capability;
  std::string provider;
  std::string operation;
  std::string risk;
  std::string phase;
  std::string approval_id;      // omitted when empty
  std::string execution_nonce;  // omitted when empty
  std::string payload_hash;
  qor::Time occurred_at{};
  qor::json::Raw metadata;  // empty when absent
  bool provider_retry_safe = false;
};
// {"event_id", "invocation_id", "idempotency_key", "actor", "capability", "provider",
// "operation", "risk", "phase", "approval_id"?, "execution_nonce"?, "payload_hash",
// "occurred_at", "metadata", "provider_retry_safe"}; ? = left out when empty.
void WriteJson(qor::json::Writer& w, const InternalAuditEvent& e);
void DecodeJson(qor::json::ObjectReader& o, InternalAuditEvent& e);

struct UsageOutcome {
  std::string outcome_id;
  std::string invocation_id;
  std::string idempotency_key;
  std::string operation;
  std::string outcome;  // succeeded, provider_error, transport_error
  int64_t provider_status = 0;
  std::string provider_request_id;
  int64_t attempt_count = 0;
  qor::Time started_at{};
  qor::Time finished_at{};
  int64_t request_bytes = 0;
  int64_t response_bytes = 0;
};
// {"outcome_id", "invocation_id", "idempotency_key", "operation", "outcome",
// "provider_status", "provider_request_id", "attempt_count", "started_at", "finished_at",
// "request_bytes", "response_bytes"}.
void WriteJson(qor::json::Writer& w, const UsageOutcome& u);
void DecodeJson(qor::json::ObjectReader& o, UsageOutcome& u);

// The credential kind a provider's connections take when entered directly: "token" for
// vantro, pipeboard and ledgerwhale, "credentials" for imap_smtp, empty for every other.
std::string_view CredentialConnectorProvider(std::string_view provider);

// True for (vantro, outreach), (imap_smtp, outreach), (pipeboard, ads) and (ledgerwhale,
// commerce) as (provider, capability), with the catalog id equal to the provider.
bool CredentialConnectorBindingValid(std::string_view catalog_id, std::string_view provider,
                                     std::string_view capability);

}  // namespace keelhouse::domain
