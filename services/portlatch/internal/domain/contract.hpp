#pragma once
// The provider contract: the records the tool service, the keelhouse client and every adapter
// exchange, with their validators. Plain values; nothing here stores state or performs I/O.
// Raw JSON fields hold JSON text (empty means absent); times are UTC.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/credential.hpp"
#include "services/portlatch/internal/domain/enums.hpp"

namespace portlatch::domain {

// A workspace's connection to a provider as keelhouse hands it out.
struct Connection {
  std::string ID;
  std::string WorkspaceID;
  domain::Capability Capability;
  std::string Provider;
  std::string DisplayName;
  std::string ExternalID;
  std::vector<std::string> Scopes;  // "scopes" omitted when empty
  std::string Config;               // raw JSON; "config" omitted when empty
  bool Enabled = false;
  bool LifecycleCleanup = false;  // "lifecycle_cleanup" omitted when false

  // The first failure of: identity, workspace and capability match and enabled ("invalid or
  // disabled connection"), scopes ("invalid connection scopes"), config of at most 262144
  // bytes of JSON ("invalid connection config"). Plain errors (kind invalid argument).
  qor::Status Validate(std::string_view workspaceID, const domain::Capability& capability) const;
};

struct RetryPolicy {
  std::int64_t MaxAttempts = 0;      // "max_attempts", 1 to 5
  std::int64_t BaseDelayMillis = 0;  // "base_delay_ms", 0 to 30000
  bool SupportsIdempotency = false;  // "supports_idempotency"
};

struct ActionPreview {
  std::string Method;   // "method"
  std::string Path;     // "path"
  std::string Summary;  // "summary"
};

// One tool as the catalog lists it.
struct Operation {
  std::string Name;
  std::string Description;
  domain::Capability Capability;
  std::string Provider;
  domain::Risk Risk;
  OperationMode Mode;
  std::string InputSchema;                  // raw JSON, "inputSchema"
  std::vector<std::string> RequiredScopes;  // "required_scopes" omitted when empty
  bool InternalOnly = false;                // never written
  RetryPolicy Retry;
  ActionPreview Preview;

  // "invalid provider operation" for a bad name (":" counts as "_"), capability, provider,
  // risk, mode, schema or scope set; then "invalid retry policy".
  qor::Status Validate() const;
};

// The authenticated caller of a tool-service request.
struct Principal {
  std::string WorkspaceID;
  std::string AgentID;    // omitted when empty
  std::string SessionID;  // omitted when empty
  std::string ProjectID;  // omitted when empty
  std::string ChannelID;  // omitted when empty
  std::string ActorType;  // omitted when empty
  std::string ActorID;
  std::string Role;
  std::string BoundConnectionID;       // omitted when empty
  std::vector<std::string> ToolScope;  // omitted when empty
};

// One call handed to an adapter; it has no JSON form.
struct Invocation {
  std::string ID;
  domain::Principal Principal;
  domain::Connection Connection;  // already validated
  domain::Credential Credential;
  domain::Operation Operation;
  std::string Arguments;  // raw JSON object
  qor::Time RequestedAt{};
  std::string Idempotency;  // may be empty
};

// What a successful call returns.
struct Result {
  std::string Data;                 // raw JSON; "data" omitted when absent
  std::string ProviderID;           // "provider_request_id" omitted when empty
  std::int64_t ProviderStatus = 0;  // omitted when zero
  std::int64_t Attempts = 0;
  std::int64_t RequestBytes = 0;                // omitted when zero
  std::int64_t ResponseBytes = 0;               // omitted when zero
  std::map<std::string, std::string> Metadata;  // omitted when empty
};

struct Actor {
  std::string Type;  // "type"
  std::string ID;    // "id"
};

struct ApprovalRequest {
  std::string InvocationID;
  std::string IdempotencyKey;
  domain::Actor Actor;
  domain::Capability Capability;
  std::string Provider;
  std::string Operation;
  domain::Risk Risk;
  std::string Payload;      // raw JSON: the call's canonical arguments
  std::string PayloadHash;  // SHA-256 of Payload, 64 lower-case hex digits
  ActionPreview Preview;
  qor::Time RequestedAt{};
  qor::Time ExpiresAt{};
};

struct ApprovalDecision {
  std::string Decision;        // "allowed" or "denied"
  std::string ApprovalID;      // omitted when empty
  std::string ExecutionNonce;  // omitted when empty
  std::string Reason;          // omitted when empty
};

struct AuditEvent {
  std::string EventID;
  std::string InvocationID;
  std::string IdempotencyKey;
  domain::Actor Actor;
  domain::Capability Capability;
  std::string Provider;
  std::string Operation;
  domain::Risk Risk;
  std::string Phase;           // keelhouse accepts "provider_started" only
  std::string ApprovalID;      // omitted when empty
  std::string ExecutionNonce;  // omitted when empty
  std::string PayloadHash;
  qor::Time OccurredAt{};
  std::map<std::string, std::string> Metadata;  // omitted when empty
  bool ProviderRetrySafe = false;
};

struct UsageOutcome {
  std::string OutcomeID;
  std::string InvocationID;
  std::string IdempotencyKey;
  std::string Operation;
  std::string Outcome;              // "succeeded", "provider_error" or "transport_error"
  std::int64_t ProviderStatus = 0;  // omitted when zero
  std::string ProviderRequestID;    // omitted when empty
  std::int64_t AttemptCount = 0;
  qor::Time StartedAt{};
  qor::Time FinishedAt{};
  std::int64_t RequestBytes = 0;   // omitted when zero
  std::int64_t ResponseBytes = 0;  // omitted when zero
};

struct ConnectorInstallationAuditRequest {
  std::string ProjectedToken;  // never written; sent as the caller's workload token
  std::string ActorContext;
  std::string AgentID;
  std::string SessionID;
  std::string ProjectID;
  AuditEvent Event;
};

struct ConnectorInstallationOutcomeRequest {
  std::string ProjectedToken;  // never written; sent as the caller's workload token
  std::string ActorContext;
  std::string AgentID;
  std::string SessionID;
  std::string ProjectID;
  UsageOutcome Outcome;
};

struct ProviderCallReservation {
  std::string Provider;
  std::string Source;  // "sync" or "interactive"
  std::string Operation;
};

struct ProviderCallAllowance {
  bool Allowed = false;
  std::int64_t Used = 0;
  std::int64_t Limit = 0;
  qor::Time ResetAt{};
  std::int64_t SyncUsed = 0;
  std::int64_t SyncLimit = 0;
};

}  // namespace portlatch::domain
