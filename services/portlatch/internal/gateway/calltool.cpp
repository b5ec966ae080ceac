// The tool-call pipeline: one MCP tools/call on an installation becomes at most one provider
// operation per invocation identity, with the audit event recorded before any provider
// traffic and the usage outcome recorded before any provider data is answered. Nothing here
// logs: the answers carry only the fixed JSON-RPC texts.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/lifecycle.hpp"
#include "services/portlatch/internal/domain/records_json.hpp"
#include "services/portlatch/internal/gateway/mcp.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"
#include "services/portlatch/internal/gateway/server.hpp"

namespace portlatch::gateway {
namespace {

using qor::net::Request;
using qor::net::Response;

constexpr std::string_view kIMAPSend = "outreach.imap.messages.send";
constexpr qor::Nanos kOutcomeTimeout = std::chrono::seconds(5);

using ArgumentMap = std::map<std::string, std::string>;  // name -> compact raw JSON

// Linear search for an exact match.
bool CalltoolContains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Re-parses already canonical JSON into a name -> compact value map; with kLastWins a repeated
// member keeps its last value, and anything but an object is ErrInvalidArguments.
qor::Result<ArgumentMap> DecodeArguments(std::string_view canonical) {
  qor::json::DecodeOptions options;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  auto value = qor::json::Parse(canonical, options);
  if (!value || !value->is_object()) return qor::Fail(qor::Error(domain::ErrInvalidArguments));
  ArgumentMap out;
  for (const auto& m : value->members()) out[m.name] = qor::json::Encode(m.value);
  return out;
}

// Canonical bytes of an argument map.
qor::Result<std::string> canonicalArgumentsFromMap(const ArgumentMap& arguments) {
  // Because ArgumentMap is a std::map, members are written in name order before
  // canonicalJSONObject runs, so adding a key and rebuilding is deterministic.
  std::string object;
  qor::json::Writer w(object);
  w.BeginObject();
  for (const auto& [name, raw] : arguments) w.Key(name).Raw(raw);
  w.EndObject();
  if (!w.status()) return qor::Fail(qor::Error(domain::ErrInvalidArguments));
  return canonicalJSONObject(object);
}

void setStringArgument(ArgumentMap& arguments, const std::string& key, std::string_view value) {
  // Stores the value as a JSON string literal and replaces any existing entry for the key.
  arguments[key] = qor::json::Quote(value);
}

// True only for legacy-connection installations whose provider, capability and tool list cover a
// typed, non-internal operation, and then only in the ClickUp files and IMAP/SMTP outreach cases
// below; every other operation gets false and goes through approval in callTool.
bool reviewedInstallationAction(const InstallationAccess& installation,
                                const registeredOperation& registered) {
  const domain::Operation& op = registered.operation;
  if (installation.ExecutionKind != "legacy_connection" || installation.Provider != op.Provider ||
      installation.Capability != op.Capability.value || op.Mode != domain::kModeTyped ||
      op.InternalOnly || !CalltoolContains(installation.ToolNames, op.Name)) {
    return false;
  }
  const bool write_grant =
      installation.AccessClass == "write" && CalltoolContains(installation.WriteToolNames, op.Name);
  // ClickUp files: reads always pass; write, publish and destructive operations need the write
  // access class and the operation listed in WriteToolNames.
  if (op.Provider == "clickup" && op.Capability == domain::kCapabilityFiles) {
    if (op.Risk == domain::kRiskRead) return true;
    return (op.Risk == domain::kRiskWrite || op.Risk == domain::kRiskPublish ||
            op.Risk == domain::kRiskDestructive) &&
           write_grant;
  }
  // IMAP/SMTP outreach allows three named reads, plus the send operation only as a publish with a
  // write grant.
  if (op.Provider == "imap_smtp" && op.Capability == domain::kCapabilityOutreach) {
    if (op.Risk == domain::kRiskRead) {
      return op.Name == "outreach.imap.messages.get" || op.Name == "outreach.imap.messages.list" ||
             op.Name == "outreach.imap.mailboxes.list";
    }
    return op.Name == kIMAPSend && op.Risk == domain::kRiskPublish && write_grant;
  }
  return false;
}

std::map<std::string, std::string> liveProviderProvenance(qor::Time fetchedAt,
                                                          const domain::Connection& c) {
  // Six fixed keys; fetched_at is the given time in RFC 3339 with nanoseconds, which callTool sets
  // to the provider call's finish time.
  return {{"connection_id", c.ID},       {"display_name", c.DisplayName},
          {"external_id", c.ExternalID}, {"fetched_at", qor::timefmt::FormatRFC3339Nano(fetchedAt)},
          {"provider", c.Provider},      {"source_type", "live_provider"}};
}

std::map<std::string, std::string> liveProviderMetadata(
    const std::map<std::string, std::string>& metadata,
    const std::map<std::string, std::string>& provenance) {
  // A provenance entry overwrites any provider metadata entry with the same key.
  std::map<std::string, std::string> out = metadata;
  for (const auto& [k, v] : provenance) out[k] = v;
  return out;
}

}  // namespace

qor::Result<domain::Connection> Server::resolveConnection(const qor::Ctx& ctx,
                                                          std::string_view workspaceID,
                                                          std::string_view capability,
                                                          std::string_view provider,
                                                          std::string_view connectionID) const {
  // Lists the workspace's connections for the capability and returns the first one that matches
  // both provider and ID; the result is ErrNotFound if none match, or the listing error unchanged.
  auto listed = connections_->ListConnections(ctx, workspaceID, domain::Capability(capability));
  if (!listed) return qor::Fail(listed.error());
  for (domain::Connection& c : *listed) {
    if (c.Provider == provider && c.ID == connectionID) return std::move(c);
  }
  return qor::Fail(qor::Error(domain::ErrNotFound));
}

Response Server::callTool(const Request& req, std::string_view capability,
                          std::string_view sessionMarker, const rpcRequest& rpc) const {
  const std::string& id = rpc.id;
  // Refusals made before the replay cache is acquired answer directly and leave no replay state.
  auto refuse = [&](const qor::Sentinel& s, std::string_view reason = "") {
    return rpcDomainErrorReason(id, qor::Error(s), reason);
  };

  // 1. Parameters.
  std::string name;
  std::optional<std::string> arguments;
  if (!readToolCallParams(rpc.params, name, arguments) || name.empty() || !arguments) {
    return refuse(domain::ErrInvalidArguments);
  }
  // 2-3. The operation.
  const bool discovery = capability != domain::kCapabilityInsights &&
                         name == qor::StrCat(capability, ".qor.connections.list");
  const registeredOperation* registered = nullptr;
  // Example: capability "files" makes "files.qor.connections.list" a discovery call, which skips
  // the operation lookup; insights has no discovery name.
  if (!discovery) {
    auto table = operations_.find(std::string(capability));
    if (table != operations_.end()) {
      auto it = table->second.find(name);
      if (it != table->second.end()) registered = &it->second;
    }
    // Internal-only operations, and Shopify operations that expose protected customer data, are
    // reported as unsupported, just like unknown names.
    if (registered == nullptr || registered->operation.InternalOnly ||
        domain::ShopifyOperationExposesProtectedCustomerData(registered->operation)) {
      return refuse(domain::ErrUnsupported);
    }
  }
  // 4. Canonical arguments.
  auto canonical = canonicalJSONObject(*arguments);
  if (!canonical) return refuse(domain::ErrInvalidArguments);
  auto args = DecodeArguments(*canonical);
  if (!args) return refuse(domain::ErrInvalidArguments);
  // A missing principal yields a plain error rather than a denial.
  const domain::Principal* principal = req.ctx.Value(kPrincipalKey);
  if (principal == nullptr) {
    return rpcDomainErrorReason(id, domain::PlainError("principal unavailable"), "");
  }
  // 5. Installation grant.
  const InstallationAccess* installation = req.ctx.Value(kInstallationAccessKey);
  // Discovery calls are denied here; testing discovery first also keeps registered, which is null
  // for them, from being dereferenced.
  if (discovery || installation == nullptr || installation->Capability != capability ||
      installation->Provider != registered->operation.Provider ||
      !installationAllowsOperation(*installation, registered->operation)) {
    return refuse(domain::ErrDenied);
  }
  const domain::Operation& op = registered->operation;
  // 6. Reviewed installation action.
  const bool reviewed = reviewedInstallationAction(*installation, *registered);
  const authMaterial* auth = req.ctx.Value(kAuthMaterialKey);
  // Reviewed actions skip approval, so they need auth material for the installation audit and
  // outcome scopes, plus an agent bound to a session.
  if (reviewed && (auth == nullptr || principal->AgentID.empty() || principal->SessionID.empty())) {
    return refuse(domain::ErrDenied);
  }
  // 7. Commerce persistence boundary.
  if (op.Provider == "shopify" && !enableShopifyPersistentAgent_) {
    return refuse(domain::ErrDenied, "shopify_persistence_boundary");
  }
  // 8. Connection binding.
  if (args->contains("connection_id") || args->contains("expected_external_id")) {
    return refuse(domain::ErrInvalidArguments, "installation_identity_override");
  }
  // Clients may not choose the connection or the expected store. Both come from server state, and
  // the arguments are re-canonicalised so the payload hash covers them.
  setStringArgument(*args, "connection_id", installation->LegacyConnectionID);
  canonical = canonicalArgumentsFromMap(*args);
  if (!canonical) return refuse(domain::ErrInvalidArguments);
  // 9. Request id.
  auto requestID = canonicalRPCRequestID(id);
  if (!requestID) return refuse(domain::ErrInvalidArguments);
  // 10. Workspace reads take no connection.
  if (registered->workspaceRead) return refuse(domain::ErrInvalidArguments);
  // 11. Connection.
  auto connection = resolveConnection(req.ctx, principal->WorkspaceID, capability, op.Provider,
                                      installation->LegacyConnectionID);
  if (!connection) return rpcDomainErrorReason(id, connection.error(), "");
  // 12. Commerce read binding.
  if (op.Provider == "shopify" && op.Risk == domain::kRiskRead && op.Mode == domain::kModeTyped &&
      !op.InternalOnly) {
    // Shopify typed reads are pinned to the connection's external ID; a connection whose ID fails
    // the format check is denied.
    if (!validShopifyExternalID(connection->ExternalID)) {
      return refuse(domain::ErrDenied, "embedded_connection_binding");
    }
    setStringArgument(*args, "expected_external_id", connection->ExternalID);
    canonical = canonicalArgumentsFromMap(*args);
    if (!canonical) return refuse(domain::ErrInvalidArguments);
  }
  // 13. Required scopes.
  auto scopes_granted = [&](const std::vector<std::string>& scopes) {
    return std::all_of(op.RequiredScopes.begin(), op.RequiredScopes.end(),
                       [&](const std::string& s) { return CalltoolContains(scopes, s); });
  };
  // The check passes when every required scope is granted, and an operation with no required
  // scopes always passes. It runs again at the credential step against the credential's
  // connection.
  if (!scopes_granted(connection->Scopes)) return refuse(domain::ErrUnsupported);

  // 14. Identity.
  const domain::Actor actor{"user", principal->ActorID};
  // The seed covers workspace, connection, tool, argument hash, request id, session marker and
  // actor, so a retry of the same request derives the same invocation identity.
  std::string seed =
      joinSeed({principal->WorkspaceID, connection->ID, name, qor::crypto::Sha256Hex(*canonical),
                *requestID, sessionMarker, actor.Type, actor.ID});
  if (reviewed) {
    // The NUL byte separates the two joined groups. Adding installation, agent, session, project
    // and channel gives the same call from another session a different identity.
    seed.push_back('\0');
    seed += joinSeed({installation->InstallationID, principal->AgentID, principal->SessionID,
                      principal->ProjectID, principal->ChannelID});
  }
  const invocationIdentity identity = deriveInvocationIdentity(seed, *canonical);
  const qor::Time requestedAt = now_->Now();

  // 15. Invocation.
  domain::Invocation invocation;
  invocation.ID = identity.invocationID;
  invocation.Principal = *principal;
  invocation.Connection = *connection;
  invocation.Operation = op;
  invocation.Arguments = *canonical;
  invocation.RequestedAt = requestedAt;
  invocation.Idempotency = identity.idempotencyKey;

  // 16. Replay.
  auto acquired = replays_->acquire(req.ctx, identity.invocationID, requestedAt);
  // acquire has three outcomes: an error, a stored snapshot of an earlier answer that is replayed
  // as is, or a fresh entry that this call owns.
  if (const auto* err = std::get_if<qor::Error>(&acquired)) {
    return rpcDomainErrorReason(id, *err, "");
  }
  if (const auto* stored = std::get_if<invocationReplayCache::SnapshotPtr>(&acquired)) {
    Response r;
    (*stored)->writeTo(r);
    return r;
  }
  // From here on, every answer is written into the owner's buffer and returned through Finish.
  replayOwner owner(*replays_, identity.invocationID,
                    std::get<invocationReplayCache::EntryPtr>(acquired), *now_,
                    rpcDomainErrorReason(id, domain::PlainError("connector operation failed"), ""));
  // Writes a JSON-RPC error into the owner's buffer and finishes.
  auto answer = [&](const qor::Error& err, std::string_view reason = "") {
    owner.buffer().Write(rpcDomainErrorReason(id, err, reason));
    return owner.Finish();
  };

  // 17. Preview.
  auto preview = registered->previewer->Preview(invocation);
  // A preview must name a method and a path; the path and the summary are each capped at 1024
  // bytes.
  if (!preview || preview->Method.empty() || preview->Path.empty() || preview->Path.size() > 1024 ||
      preview->Summary.size() > 1024) {
    return answer(qor::Error(domain::ErrInvalidArguments));
  }
  // 18. Admission.
  domain::ApprovalDecision decision;
  // Reviewed actions are admitted without calling Authorize, so their ApprovalID and
  // ExecutionNonce keep default values in the audit event.
  if (reviewed) {
    decision.Decision = "allowed";
  } else {
    domain::ApprovalRequest approval;
    approval.InvocationID = identity.invocationID;
    approval.IdempotencyKey = identity.idempotencyKey;
    approval.Actor = actor;
    approval.Capability = domain::Capability(capability);
    approval.Provider = connection->Provider;
    approval.Operation = name;
    approval.Risk = op.Risk;
    approval.Payload = *canonical;
    approval.PayloadHash = identity.payloadHash;
    approval.Preview = *preview;
    approval.RequestedAt = requestedAt;
    // Approval requests lapse 24 hours after the request time.
    approval.ExpiresAt = requestedAt + std::chrono::hours(24);
    auto decided = actions_->Authorize(req.ctx, principal->WorkspaceID, connection->ID, approval);
    if (!decided) return answer(decided.error());
    // Any decision other than "allowed" ends the call as denied.
    if (decided->Decision != "allowed") return answer(qor::Error(domain::ErrDenied));
    decision = std::move(*decided);
  }
  // 19. Credential.
  auto credential =
      credentials_->ResolveConnectionCredential(req.ctx, principal->WorkspaceID, connection->ID);
  // The credential must carry the same connection snapshot and still grant the required scopes;
  // its connection then replaces the one resolved earlier.
  if (!credential || !sameConnectionSnapshot(*connection, credential->Connection) ||
      !scopes_granted(credential->Connection.Scopes)) {
    return answer(domain::PlainError("credential binding unavailable"));
  }
  invocation.Connection = credential->Connection;
  invocation.Credential = std::move(credential->Credential);

  // 20. Audit.
  domain::AuditEvent event;
  event.EventID = identity.auditEventID;
  event.InvocationID = identity.invocationID;
  event.IdempotencyKey = identity.idempotencyKey;
  event.Actor = actor;
  event.Capability = domain::Capability(capability);
  event.Provider = invocation.Connection.Provider;
  event.Operation = name;
  event.Risk = op.Risk;
  // Recorded before any provider traffic; if this write fails, the adapter is never called.
  event.Phase = "provider_started";
  event.ApprovalID = decision.ApprovalID;
  event.ExecutionNonce = decision.ExecutionNonce;
  event.PayloadHash = identity.payloadHash;
  event.OccurredAt = now_->Now();
  event.Metadata = {{"method", preview->Method}, {"path", preview->Path}};
  event.ProviderRetrySafe = op.Retry.SupportsIdempotency;
  qor::Status audited = qor::Ok();
  if (reviewed) {
    event.Metadata["installation_id"] = installation->InstallationID;
    auto request = installationActionScope<domain::ConnectorInstallationAuditRequest>(
        auth->projectedToken, auth->actorContext, *principal);
    request.Event = std::move(event);
    audited = actions_->RecordInstallationAudit(req.ctx, principal->WorkspaceID,
                                                installation->InstallationID, request);
  } else {
    audited = actions_->RecordAudit(req.ctx, principal->WorkspaceID, connection->ID, event);
  }
  if (!audited) {
    // For a reviewed IMAP send, a conflict means the request was already admitted, and the answer
    // says so with a distinct reason.
    if (reviewed && name == kIMAPSend && audited.error().Is(domain::ErrConflict)) {
      return answer(audited.error(), "smtp_request_already_admitted");
    }
    return answer(audited.error());
  }
  // Reached only once the audit is recorded; every earlier return finishes the owner without
  // keep().
  owner.keep();

  // 21. Provider call.
  const qor::Time started = now_->Now();
  std::optional<domain::Result> result;
  std::optional<qor::Error> failure;
  if (reviewed) {
    // Reviewed installations are checked again just before the call. A failure here is treated
    // like a provider failure, so an outcome is still recorded.
    if (auto fresh = revalidateCustomMCPInstallation(req, *installation, *principal); !fresh) {
      failure = fresh.error();
    }
  }
  if (!failure) {
    auto invoked = registered->adapter->Invoke(req.ctx, invocation);
    if (invoked) {
      result = std::move(*invoked);
    } else {
      failure = invoked.error();
    }
  }
  const qor::Time finished = now_->Now();

  // 22. Outcome, recorded even when the client has gone.
  const domain::UsageOutcome outcome = buildOutcome(
      result ? &*result : nullptr, invocation, failure ? &*failure : nullptr, started, finished);
  // Detached from the request's cancellation and bounded to 5 seconds, so a client that
  // disconnects does not stop the outcome write.
  const qor::Ctx record_ctx = req.ctx.WithoutCancel().WithTimeout(kOutcomeTimeout);
  qor::Status recorded = qor::Ok();
  if (reviewed) {
    auto request = installationActionScope<domain::ConnectorInstallationOutcomeRequest>(
        auth->projectedToken, auth->actorContext, *principal);
    request.Outcome = outcome;
    recorded = actions_->RecordInstallationOutcome(record_ctx, principal->WorkspaceID,
                                                   installation->InstallationID, request);
  } else {
    recorded = actions_->RecordOutcome(record_ctx, principal->WorkspaceID, connection->ID, outcome);
  }
  // 23. Without a recorded outcome the provider's data never reaches the client.
  if (!recorded) {
    const domain::ProviderError* pe = failure ? domain::AsProviderError(*failure) : nullptr;
    // For a reviewed IMAP send that either succeeded or failed with delivery unknown, a lost
    // outcome is reported as smtp_delivery_unknown with one attempt instead of a plain failure.
    if (reviewed && name == kIMAPSend &&
        (!failure || (pe != nullptr && pe->Kind == "smtp_delivery_unknown"))) {
      domain::ProviderError unknown;
      unknown.Kind = "smtp_delivery_unknown";
      unknown.Attempts = 1;
      return answer(domain::MakeProviderError(unknown));
    }
    return answer(domain::PlainError("connector outcome was not recorded"));
  }
  // 24. Provider failure.
  if (failure) return answer(*failure);

  // 25. Success.
  const auto provenance = liveProviderProvenance(finished, invocation.Connection);
  result->Metadata = liveProviderMetadata(result->Metadata, provenance);
  // The text content is {"_qor": provenance, "data": provider data}, with data written raw, or as
  // null when empty.
  std::string text;
  {
    qor::json::Writer w(text);
    w.BeginObject().Key("_qor").BeginObject();
    for (const auto& [k, v] : provenance) w.Key(k).String(v);
    w.EndObject();
    w.Key("data");
    if (result->Data.empty()) {
      w.Null();
    } else {
      w.Raw(result->Data);
    }
    w.EndObject();
    if (!w.status()) return answer(domain::PlainError("provider response could not be encoded"));
  }
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  // The JSON-RPC id is echoed raw, exactly as it arrived.
  w.Key("id").Raw(id);
  w.Key("result").BeginObject();
  w.Key("content").BeginArray().BeginObject();
  w.Key("text").String(text).Key("type").String("text");
  w.EndObject().EndArray();
  w.Key("structuredContent");
  // structuredContent is the full result, including its metadata merged with provenance above.
  domain::WriteJson(w, *result);
  w.EndObject();
  w.EndObject();
  if (!w.status()) return answer(domain::PlainError("provider response could not be encoded"));
  owner.buffer().Write(jsonResponse(200, body));
  return owner.Finish();
}

}  // namespace portlatch::gateway
