/*
 * Converts the contract records to JSON text through a streaming `Writer`, and reads a subset of
 * them back through an `ObjectReader`. The small helpers in the anonymous namespace carry the
 * omission rules. A value is left out when it is empty, zero or absent, so a reader cannot tell
 * such a value apart from a missing member. Each `WriteJson` opens an object, writes members in a
 * fixed order and closes it. Nested records are written by writing the key first and then calling
 * the nested record's own `WriteJson`. Each `DecodeJson` only lists the members it reads into the
 * record; the object reader, supplied by the caller, does the parsing.
 */
#include "services/portlatch/internal/domain/records_json.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace portlatch::domain {
namespace {

using qor::json::Element;
using qor::json::ObjectReader;
using qor::json::Writer;

// An empty string is dropped entirely instead of being written as "".
void StringUnlessEmpty(Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

// A zero value is left out, so a count or status of 0 looks the same as one that was never set.
void IntUnlessZero(Writer& w, std::string_view key, std::int64_t value) {
  if (value != 0) w.Key(key).Int(value);
}

void TimeUnlessAbsent(Writer& w, std::string_view key, const std::optional<qor::Time>& value) {
  if (value) w.Key(key).Time(*value);
}

// Always writes an array, even when it is empty (`[]`); the callers decide whether to omit it.
void Strings(Writer& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const std::string& s : values) w.String(s);
  w.EndArray();
}

void StringsUnlessEmpty(Writer& w, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  w.Key(key);
  Strings(w, values);
}

void MapUnlessEmpty(Writer& w, std::string_view key,
                    const std::map<std::string, std::string>& values) {
  if (values.empty()) return;
  // `SortedObject` writes members in ascending key order. For example, the test's
  // {"z":"1","a":"2"} comes out as {"a":"2","z":"1"}.
  w.Key(key).SortedObject(values, [](Writer& out, const std::string& s) { out.String(s); });
}

// A raw member kept as its compact text; null stays "null".
void RawField(ObjectReader& o, std::string_view name, std::string& out) {
  // `out` is assigned only inside the callback, so it keeps its previous value unless the member
  // is visited.
  o.Each(name, [&](Element e) { out = e.CompactText(); });
}

}  // namespace

void WriteJson(Writer& w, const Connection& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("workspace_id").String(v.WorkspaceID);
  w.Key("capability").String(v.Capability.value);
  w.Key("provider").String(v.Provider);
  w.Key("display_name").String(v.DisplayName);
  w.Key("external_id").String(v.ExternalID);
  StringsUnlessEmpty(w, "scopes", v.Scopes);
  // `Raw` inserts the stored text as JSON rather than as a quoted string, in compact form. An
  // empty `Config` leaves the member out.
  if (!v.Config.empty()) w.Key("config").Raw(v.Config);
  w.Key("enabled").Bool(v.Enabled);
  // Only true is ever written here; false and absent read back the same way.
  if (v.LifecycleCleanup) w.Key("lifecycle_cleanup").Bool(true);
  w.EndObject();
}

void WriteJson(Writer& w, const RetryPolicy& v) {
  w.BeginObject();
  w.Key("max_attempts").Int(v.MaxAttempts);
  w.Key("base_delay_ms").Int(v.BaseDelayMillis);
  w.Key("supports_idempotency").Bool(v.SupportsIdempotency);
  w.EndObject();
}

void WriteJson(Writer& w, const ActionPreview& v) {
  w.BeginObject();
  w.Key("method").String(v.Method);
  w.Key("path").String(v.Path);
  w.Key("summary").String(v.Summary);
  w.EndObject();
}

void WriteJson(Writer& w, const Operation& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("description").String(v.Description);
  w.Key("capability").String(v.Capability.value);
  w.Key("provider").String(v.Provider);
  w.Key("risk").String(v.Risk.value);
  w.Key("mode").String(v.Mode.value);
  // The key is camelCase, unlike the other members. The schema is written raw and is always
  // present. Members of `Operation` not listed here, such as `InternalOnly`, never reach the
  // output.
  w.Key("inputSchema").Raw(v.InputSchema);
  StringsUnlessEmpty(w, "required_scopes", v.RequiredScopes);
  w.Key("retry");
  WriteJson(w, v.Retry);
  w.Key("preview");
  WriteJson(w, v.Preview);
  w.EndObject();
}

void WriteJson(Writer& w, const Result& v) {
  w.BeginObject();
  if (!v.Data.empty()) w.Key("data").Raw(v.Data);
  StringUnlessEmpty(w, "provider_request_id", v.ProviderID);
  IntUnlessZero(w, "provider_status", v.ProviderStatus);
  // `attempts` is the only member written unconditionally, so an empty `Result` encodes as
  // {"attempts":0}.
  w.Key("attempts").Int(v.Attempts);
  IntUnlessZero(w, "request_bytes", v.RequestBytes);
  IntUnlessZero(w, "response_bytes", v.ResponseBytes);
  MapUnlessEmpty(w, "metadata", v.Metadata);
  w.EndObject();
}

void WriteJson(Writer& w, const Principal& v) {
  w.BeginObject();
  w.Key("workspace_id").String(v.WorkspaceID);
  StringUnlessEmpty(w, "agent_id", v.AgentID);
  StringUnlessEmpty(w, "session_id", v.SessionID);
  StringUnlessEmpty(w, "project_id", v.ProjectID);
  StringUnlessEmpty(w, "channel_id", v.ChannelID);
  StringUnlessEmpty(w, "actor_type", v.ActorType);
  // `actor_id` and `role` are written even when empty, unlike the optional identity members around
  // them.
  w.Key("actor_id").String(v.ActorID);
  w.Key("role").String(v.Role);
  StringUnlessEmpty(w, "bound_connection_id", v.BoundConnectionID);
  StringsUnlessEmpty(w, "tool_scope", v.ToolScope);
  w.EndObject();
}

void WriteJson(Writer& w, const Actor& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  w.Key("id").String(v.ID);
  w.EndObject();
}

void WriteJson(Writer& w, const ApprovalRequest& v) {
  w.BeginObject();
  w.Key("invocation_id").String(v.InvocationID);
  w.Key("idempotency_key").String(v.IdempotencyKey);
  w.Key("actor");
  WriteJson(w, v.Actor);
  w.Key("capability").String(v.Capability.value);
  w.Key("provider").String(v.Provider);
  w.Key("operation").String(v.Operation);
  w.Key("risk").String(v.Risk.value);
  // The payload is written raw and always present, alongside its hash.
  w.Key("payload").Raw(v.Payload);
  w.Key("payload_hash").String(v.PayloadHash);
  w.Key("preview");
  WriteJson(w, v.Preview);
  w.Key("requested_at").Time(v.RequestedAt);
  w.Key("expires_at").Time(v.ExpiresAt);
  w.EndObject();
}

void WriteJson(Writer& w, const ApprovalDecision& v) {
  w.BeginObject();
  w.Key("decision").String(v.Decision);
  StringUnlessEmpty(w, "approval_id", v.ApprovalID);
  StringUnlessEmpty(w, "execution_nonce", v.ExecutionNonce);
  StringUnlessEmpty(w, "reason", v.Reason);
  w.EndObject();
}

void WriteJson(Writer& w, const AuditEvent& v) {
  w.BeginObject();
  w.Key("event_id").String(v.EventID);
  w.Key("invocation_id").String(v.InvocationID);
  w.Key("idempotency_key").String(v.IdempotencyKey);
  w.Key("actor");
  WriteJson(w, v.Actor);
  w.Key("capability").String(v.Capability.value);
  w.Key("provider").String(v.Provider);
  w.Key("operation").String(v.Operation);
  w.Key("risk").String(v.Risk.value);
  w.Key("phase").String(v.Phase);
  StringUnlessEmpty(w, "approval_id", v.ApprovalID);
  StringUnlessEmpty(w, "execution_nonce", v.ExecutionNonce);
  w.Key("payload_hash").String(v.PayloadHash);
  w.Key("occurred_at").Time(v.OccurredAt);
  MapUnlessEmpty(w, "metadata", v.Metadata);
  // Always written, true or false, as the last member.
  w.Key("provider_retry_safe").Bool(v.ProviderRetrySafe);
  w.EndObject();
}

void WriteJson(Writer& w, const UsageOutcome& v) {
  w.BeginObject();
  w.Key("outcome_id").String(v.OutcomeID);
  w.Key("invocation_id").String(v.InvocationID);
  w.Key("idempotency_key").String(v.IdempotencyKey);
  w.Key("operation").String(v.Operation);
  w.Key("outcome").String(v.Outcome);
  IntUnlessZero(w, "provider_status", v.ProviderStatus);
  StringUnlessEmpty(w, "provider_request_id", v.ProviderRequestID);
  w.Key("attempt_count").Int(v.AttemptCount);
  // Both timestamps are always written; the test shows 250 ms rendered as a fractional second.
  w.Key("started_at").Time(v.StartedAt);
  w.Key("finished_at").Time(v.FinishedAt);
  IntUnlessZero(w, "request_bytes", v.RequestBytes);
  IntUnlessZero(w, "response_bytes", v.ResponseBytes);
  w.EndObject();
}

// The caller's identity members shared by installation audits and outcomes; the projected
// token travels in a header, never in the body.
template <class Request, class Record>
void WriteInstallationRequest(Writer& w, const Request& v, std::string_view key,
                              const Record& record) {
  w.BeginObject();
  // These four identity members are written even when empty. `key` names the nested record member:
  // "event" for audits, "outcome" for outcomes.
  w.Key("actor_context").String(v.ActorContext);
  w.Key("agent_id").String(v.AgentID);
  w.Key("session_id").String(v.SessionID);
  w.Key("project_id").String(v.ProjectID);
  w.Key(key);
  WriteJson(w, record);
  w.EndObject();
}

void WriteJson(Writer& w, const ConnectorInstallationAuditRequest& v) {
  WriteInstallationRequest(w, v, "event", v.Event);
}

void WriteJson(Writer& w, const ConnectorInstallationOutcomeRequest& v) {
  WriteInstallationRequest(w, v, "outcome", v.Outcome);
}

void WriteJson(Writer& w, const ProviderCallReservation& v) {
  w.BeginObject();
  w.Key("provider").String(v.Provider);
  w.Key("source").String(v.Source);
  w.Key("operation").String(v.Operation);
  w.EndObject();
}

void WriteJson(Writer& w, const ProviderCallAllowance& v) {
  w.BeginObject();
  w.Key("allowed").Bool(v.Allowed);
  w.Key("used").Int(v.Used);
  w.Key("limit").Int(v.Limit);
  w.Key("reset_at").Time(v.ResetAt);
  w.Key("sync_used").Int(v.SyncUsed);
  w.Key("sync_limit").Int(v.SyncLimit);
  w.EndObject();
}

void WriteJson(Writer& w, const ProviderLifecycle& v) {
  w.BeginObject();
  w.Key("connection_id").String(v.ConnectionID);
  w.Key("provider").String(v.Provider);
  w.Key("desired_state").String(v.DesiredState);
  w.Key("status").String(v.Status);
  w.Key("generation").Int(v.Generation);
  // Unlike `Connection::Config`, this raw member is written without an emptiness check.
  w.Key("metadata").Raw(v.Metadata);
  // Written only when the optional holds a time.
  TimeUnlessAbsent(w, "reconcile_after", v.ReconcileAfter);
  StringUnlessEmpty(w, "last_error_code", v.LastErrorCode);
  w.Key("updated_at").Time(v.UpdatedAt);
  w.EndObject();
}

void WriteJson(Writer& w, const ProviderCleanupJob& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("workspace_id").String(v.WorkspaceID);
  w.Key("connection_id").String(v.ConnectionID);
  w.Key("capability").String(v.Capability.value);
  w.Key("provider").String(v.Provider);
  w.Key("revision").Int(v.Revision);
  w.Key("attempt").Int(v.Attempt);
  w.Key("max_attempts").Int(v.MaxAttempts);
  w.Key("lease_token").String(v.LeaseToken);
  w.Key("requested_at").Time(v.RequestedAt);
  w.EndObject();
}

void WriteJson(Writer& w, const ProviderCleanupCompletion& v) {
  w.BeginObject();
  w.Key("worker_id").String(v.WorkerID);
  w.Key("lease_token").String(v.LeaseToken);
  w.Key("revision").Int(v.Revision);
  w.Key("completed_at").Time(v.CompletedAt);
  w.EndObject();
}

void WriteJson(Writer& w, const ProviderCleanupFailure& v) {
  w.BeginObject();
  w.Key("worker_id").String(v.WorkerID);
  w.Key("lease_token").String(v.LeaseToken);
  w.Key("retryable").Bool(v.Retryable);
  w.Key("error_code").String(v.ErrorCode);
  w.Key("failed_at").Time(v.FailedAt);
  w.EndObject();
}

void WriteJson(Writer& w, const ProviderCleanupFailureDecision& v) {
  w.BeginObject();
  w.Key("status").String(v.Status);
  w.Key("attempt").Int(v.Attempt);
  TimeUnlessAbsent(w, "next_attempt_at", v.NextAttemptAt);
  w.EndObject();
}

void WriteJson(Writer& w, const ShopifyComplianceRequest& v) {
  w.BeginObject();
  w.Key("event_id").String(v.EventID);
  w.Key("body_sha256").String(v.BodySHA256);
  w.Key("topic").String(v.Topic.value);
  w.Key("shop_domain").String(v.ShopDomain);
  w.Key("shop_id").String(v.ShopID);
  StringUnlessEmpty(w, "customer_id", v.CustomerID);
  StringUnlessEmpty(w, "customer_email", v.CustomerEmail);
  // The key is always written. An absent optional produces null, while a present but empty list
  // produces [], so a reader can tell the two apart.
  w.Key("order_ids");
  if (v.OrderIDs) {
    Strings(w, *v.OrderIDs);
  } else {
    w.Null();
  }
  StringUnlessEmpty(w, "data_request_id", v.DataRequestID);
  w.EndObject();
}

void WriteJson(Writer& w, const ShopifyComplianceResult& v) {
  w.BeginObject();
  w.Key("event_id").String(v.EventID);
  w.Key("status").String(v.Status);
  w.Key("deadline_at").Time(v.DeadlineAt);
  w.Key("duplicate").Bool(v.Duplicate);
  w.Key("target_count").Int(v.TargetCount);
  w.Key("redacted_resource_count").Int(v.RedactedResource);
  w.EndObject();
}

void WriteJson(Writer& w, const ShopifyAppUninstalled& v) {
  w.BeginObject();
  // This record uses camelCase keys, unlike the snake_case keys of the other records.
  w.Key("eventId").String(v.EventID);
  w.Key("shopDomain").String(v.ShopDomain);
  w.Key("occurredAt").Time(v.OccurredAt);
  w.Key("bodySHA256").String(v.BodySHA256);
  w.EndObject();
}

void DecodeJson(ObjectReader& o, Connection& v) {
  o.Field("id", v.ID);
  o.Field("workspace_id", v.WorkspaceID);
  // The capability is a string enumeration, read as its text through the `DecodeInto` overload for
  // `StringEnum`.
  o.Field("capability", v.Capability);
  o.Field("provider", v.Provider);
  o.Field("display_name", v.DisplayName);
  o.Field("external_id", v.ExternalID);
  o.Field("scopes", v.Scopes);
  // The config object is kept as compact text, so encoding the record again reproduces the same
  // member.
  RawField(o, "config", v.Config);
  o.Field("enabled", v.Enabled);
  o.Field("lifecycle_cleanup", v.LifecycleCleanup);
}

void DecodeJson(ObjectReader& o, ProviderCallAllowance& v) {
  o.Field("allowed", v.Allowed);
  o.Field("used", v.Used);
  o.Field("limit", v.Limit);
  o.Field("reset_at", v.ResetAt);
  o.Field("sync_used", v.SyncUsed);
  o.Field("sync_limit", v.SyncLimit);
}

void DecodeJson(ObjectReader& o, ProviderLifecycle& v) {
  o.Field("connection_id", v.ConnectionID);
  o.Field("provider", v.Provider);
  o.Field("desired_state", v.DesiredState);
  o.Field("status", v.Status);
  o.Field("generation", v.Generation);
  RawField(o, "metadata", v.Metadata);
  // An optional time stays empty when the member is missing.
  o.Field("reconcile_after", v.ReconcileAfter);
  o.Field("last_error_code", v.LastErrorCode);
  o.Field("updated_at", v.UpdatedAt);
}

void DecodeJson(ObjectReader& o, ProviderCleanupJob& v) {
  o.Field("id", v.ID);
  o.Field("workspace_id", v.WorkspaceID);
  o.Field("connection_id", v.ConnectionID);
  o.Field("capability", v.Capability);
  o.Field("provider", v.Provider);
  o.Field("revision", v.Revision);
  o.Field("attempt", v.Attempt);
  o.Field("max_attempts", v.MaxAttempts);
  o.Field("lease_token", v.LeaseToken);
  o.Field("requested_at", v.RequestedAt);
}

void DecodeJson(ObjectReader& o, ProviderCleanupFailureDecision& v) {
  o.Field("status", v.Status);
  o.Field("attempt", v.Attempt);
  o.Field("next_attempt_at", v.NextAttemptAt);
}

void DecodeJson(ObjectReader& o, ShopifyComplianceResult& v) {
  o.Field("event_id", v.EventID);
  o.Field("status", v.Status);
  o.Field("deadline_at", v.DeadlineAt);
  o.Field("duplicate", v.Duplicate);
  o.Field("target_count", v.TargetCount);
  o.Field("redacted_resource_count", v.RedactedResource);
}

}  // namespace portlatch::domain
