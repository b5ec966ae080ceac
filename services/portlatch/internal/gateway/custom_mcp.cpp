// The filtering proxy to a customer's own MCP server: handshake and catalog messages pass
// (the catalog cut down to the granted tools), a tool call is checked, audited at keelhouse
// before anything is sent, checked against the remote catalog and keelhouse's current view,
// forwarded and closed with an outcome. All traffic goes through the egress guard; the
// internal error texts never reach the agent.

#include <algorithm>
#include <chrono>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/gateway/mcp.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"
#include "services/portlatch/internal/gateway/server.hpp"

namespace portlatch::gateway {
namespace {

using qor::net::Request;
using qor::net::Response;

// Largest accepted answer body: 4 << 20 = 4194304 bytes. The tests pass exactly this size and fail
// at one byte more.
constexpr std::int64_t kMaxAnswerBytes = 4 << 20;
// Upper bound on a forwarded MCP-Protocol-Version or MCP-Session-Id value, in either direction.
constexpr std::size_t kMaxForwardedHeaderBytes = 1024;
// A catalog listing more tools than this is rejected as a whole, not truncated.
constexpr std::size_t kMaxCatalogTools = 1024;
// Time allowed for recording an outcome on a context detached from the agent's cancellation.
constexpr qor::Nanos kCustomMcpOutcomeTimeout = std::chrono::seconds(5);
// The catalog request used as a probe. It is 57 bytes, which is the whole request count when the
// probe leads to a denial and the call is never sent.
constexpr std::string_view kCatalogProbe =
    R"({"jsonrpc":"2.0","id":"qor-policy","method":"tools/list"})";

// Lenient decoding for remote JSON: unknown members are skipped and a repeated member keeps its
// last value. Repeated tool names are caught separately by duplicateJSONObjectKey.
const qor::json::DecodeOptions kLenient{
    .unknown_members = qor::json::UnknownMembers::kIgnore,
    .repeated_members = qor::json::RepeatedMembers::kLastWins,
};

// Wraps a fixed text as a plain domain error. handleCustomMCP answers such errors with a generic
// response, so the text itself is not sent to the agent.
std::unexpected<qor::Error> Plain(const char* text) { return qor::Fail(domain::PlainError(text)); }

// A header value is copied only when it is non-empty, at most 1024 bytes and free of CR and LF, so
// it cannot add or split headers. A value like "with\rcr" is dropped.
bool ForwardableHeaderValue(std::string_view v) {
  return !v.empty() && v.size() <= kMaxForwardedHeaderBytes &&
         v.find_first_of("\r\n") == std::string_view::npos;
}

// The single response for every egress, transport, remote or recording failure, so the agent
// cannot tell these causes apart.
Response CustomMcpUnavailable() {
  return problem(502, "custom_mcp_unavailable", "The custom MCP endpoint is unavailable");
}

}  // namespace

// Counts members named wanted across members() and returns true at the second match. Input that is
// not JSON, or not an object, is an error rather than false.
qor::Result<bool> duplicateJSONObjectKey(std::string_view raw, std::string_view wanted) {
  auto value = qor::json::Parse(raw, kLenient);
  if (!value) return Plain("custom MCP tool object is invalid");
  if (!value->is_object()) return Plain("custom MCP tool must be an object");
  std::size_t seen = 0;
  for (const auto& m : value->members()) {
    if (m.name == wanted && ++seen > 1) return true;
  }
  return false;
}

// Parses a tools/list answer into its tools and keeps each tool's compact JSON in Raw for
// re-emission. The answer needs an object result holding a tools array; null fails. Any tool that
// is not an object, has a repeated or invalid name, or shares a name with another tool fails the
// whole catalog, so no entry is silently dropped.
qor::Result<std::vector<customMCPTool>> customMCPTools(std::string_view body) {
  std::vector<std::string> raws;
  bool has_tools = false;
  auto read = qor::json::DecodeObject(body, kLenient, [&](qor::json::ObjectReader& o) {
    o.Each("result", [&](qor::json::Element result) {
      if (result.kind() != qor::json::Kind::kObject) return result.TypeError("object");
      result.ReadRecord([&](qor::json::ObjectReader& r) {
        r.Each("tools", [&](qor::json::Element tools) {
          if (tools.kind() != qor::json::Kind::kArray) return tools.TypeError("array");
          has_tools = true;
          tools.ForEachElement([&](qor::json::Element t) { raws.push_back(t.CompactText()); });
        });
      });
    });
  });
  // A missing result or tools member leaves has_tools false. An empty array passes and yields no
  // tools.
  if (!read || !has_tools || raws.size() > kMaxCatalogTools) {
    return Plain("custom MCP tool catalog is invalid");
  }
  std::vector<customMCPTool> out;
  std::set<std::string> names;
  for (std::string& raw : raws) {
    // Repeated name members are checked first because the lenient decode below would keep only the
    // last name.
    auto duplicate = duplicateJSONObjectKey(raw, "name");
    customMCPTool tool;
    bool well_formed = duplicate && !*duplicate;
    if (well_formed) {
      well_formed =
          static_cast<bool>(qor::json::DecodeObject(raw, kLenient, [&](qor::json::ObjectReader& o) {
            o.Field("name", tool.Name);
            o.Each("annotations", [&](qor::json::Element a) {
              // A null annotations member is handled like an absent one, leaving ReadOnly as the
              // tool was constructed.
              if (a.is_null()) return;
              a.ReadRecord(
                  [&](qor::json::ObjectReader& ann) { ann.Field("readOnlyHint", tool.ReadOnly); });
            });
          }));
    }
    // A name that fails validCustomMCPRemoteToolName rejects the catalog; the tests use "-x" and
    // the reserved all-tools marker.
    if (!well_formed || !validCustomMCPRemoteToolName(tool.Name)) {
      return Plain("custom MCP tool identity is invalid");
    }
    // Two tools with the same name reject the catalog, so each name has exactly one read-only
    // hint.
    if (!names.insert(tool.Name).second) return Plain("custom MCP tool identity is duplicated");
    tool.Raw = std::move(raw);
    out.push_back(std::move(tool));
  }
  return out;
}

// Re-encodes the tools/list answer with result.tools cut to what the installation grants. A tool
// stays when it is granted and is either write-granted or hinted read-only. For example,
// read.hinted (hint true) and write.tool (write grant) stay, and read.unhinted (hint false) goes.
// Every other member is copied, but all objects are rewritten by the writer with members in byte
// order.
qor::Result<std::string> filterCustomMCPTools(std::string_view body,
                                              const InstallationAccess& installation) {
  auto catalog = customMCPTools(body);
  if (!catalog) return qor::Fail(catalog.error());
  // The answer is parsed again as a tree so that members other than tools can be copied.
  auto answer = qor::json::Parse(body, kLenient);
  if (!answer || !answer->is_object()) return Plain("custom MCP response is invalid");
  const qor::json::Value* result = answer->Find("result");
  if (result == nullptr || !result->is_object()) return Plain("custom MCP response is invalid");

  std::string tools = "[";
  for (const customMCPTool& t : *catalog) {
    if (!installationHasTool(installation, t.Name) ||
        !(installationHasWriteTool(installation, t.Name) || t.ReadOnly)) {
      continue;
    }
    // The opening "[" is the only content until the first kept tool, so every tool except the
    // first gets a leading comma, and keeping none gives "[]".
    if (tools.size() > 1) tools.push_back(',');
    tools += t.Raw;
  }
  tools.push_back(']');

  // Objects as maps: the last of a repeated member holds, members in byte order.
  auto members = [](const qor::json::Value& v) {
    // Assigning into the map lets a later repeated member replace an earlier one, and orders keys
    // by bytes, for example "id" before "jsonrpc" before "result".
    std::map<std::string_view, const qor::json::Value*> out;
    for (const auto& m : v.members()) out[m.name] = &m.value;
    return out;
  };
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, value] : members(*answer)) {
    w.Key(name);
    if (name != "result") {
      w.Value(*value);
      continue;
    }
    w.BeginObject();
    for (const auto& [rname, rvalue] : members(*value)) {
      w.Key(rname);
      // The filtered array is spliced in as raw text built from each tool's own compact JSON.
      if (rname == "tools") {
        w.Raw(tools);
      } else {
        w.Value(*rvalue);
      }
    }
    w.EndObject();
  }
  w.EndObject();
  // Writer errors are checked only here, after the whole answer has been written.
  if (!w.status()) return Plain("custom MCP response is invalid");
  return out;
}

qor::Status Server::customMCPRoundTrip(const Request& req, std::string_view endpoint,
                                       std::string_view body, bool notification,
                                       customMCPRoundTripResult& out) const {
  // Request bytes are counted before any check, so a failed trip still records what was attempted.
  out.requestBytes += static_cast<std::int64_t>(body.size());
  auto client = customMCPClient_(endpoint);
  // The client comes from the per-endpoint factory; a failed or null client counts as unavailable
  // egress.
  if (!client || !*client) return Plain("custom MCP egress is unavailable");
  qor::net::ClientRequest request;
  request.method = "POST";
  request.url = std::string(endpoint);
  request.body = std::string(body);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  // These two agent headers are the only ones passed on; nothing else the agent sent reaches the
  // remote.
  for (std::string_view name : {"MCP-Protocol-Version", "MCP-Session-Id"}) {
    const auto value = req.headers.Get(name);
    if (value && ForwardableHeaderValue(*value))
      request.headers.push_back({std::string(name), std::string(*value)});
  }
  // The limit is one byte over the maximum, with cutting. An oversized answer therefore arrives as
  // kMaxAnswerBytes + 1 bytes and is caught by the size check below instead of failing the read.
  request.response_limit = qor::net::ResponseLimit{kMaxAnswerBytes + 1, qor::net::SizeRule::kCut};
  auto answer = (*client)->Do(req.ctx, request);
  if (!answer) return Plain("custom MCP request failed");
  out.status = answer->status();
  out.header = answer->head.headers;
  const auto size = static_cast<std::int64_t>(answer->body.size());
  // Only a message without an id may receive the empty 202. The same reply to a ping with an id
  // falls through and fails the checks below.
  if (notification && out.status == 202 && answer->body.empty()) {
    out.accepted202 = true;
    out.body.clear();
    return qor::Ok();
  }
  // Content-Type is lowercased and compared by prefix, so "application/json; charset=utf-8" passes
  // and "text/event-stream" fails, even though Accept offers it.
  const std::string content_type =
      qor::text::ToLowerAscii(answer->Header("Content-Type").value_or(""));
  if (out.status < 200 || out.status > 299 || !content_type.starts_with("application/json")) {
    // For a rejected answer the counted bytes are capped at kMaxAnswerBytes.
    out.responseBytes += std::min(size, kMaxAnswerBytes);
    return Plain("custom MCP response was rejected");
  }
  // A 2xx JSON answer is counted in full, including the extra byte of an oversized one, before the
  // size and JSON checks.
  out.responseBytes += size;
  if (size > kMaxAnswerBytes || !domain::ValidJSON(answer->body)) {
    return Plain("custom MCP response is invalid");
  }
  // The body is kept byte for byte; only tools/list answers are re-encoded afterwards.
  out.body = std::move(answer->body);
  return qor::Ok();
}

namespace {

// Of the remote's headers, only a forwardable MCP-Session-Id reaches the agent. The status is
// either 202 with no body or 200 with the body, labelled application/json whatever the remote
// sent.
Response writeCustomMCPResponse(const customMCPRoundTripResult& rt) {
  Response r;
  if (const auto session = qor::net::FindHeader(rt.header, "MCP-Session-Id");
      session && ForwardableHeaderValue(*session)) {
    r.headers.Set("MCP-Session-Id", *session);
  }
  if (rt.accepted202) {
    r.status = 202;
    return r;
  }
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.body = rt.body;
  return r;
}

}  // namespace

// Handles agent messages to a custom installation. Handshake, ping and tools/list are relayed
// without audit, with tools/list filtered. tools/call goes through invokeCustomMCPTool, and every
// other method is refused without contacting the remote.
Response Server::handleCustomMCP(Request& req, const InstallationAccess& installation) const {
  if (req.method != "POST") {
    Response r = problem(405, "method_not_allowed", "Custom MCP installations accept POST only");
    r.headers.Set("Allow", "POST");
    return r;
  }
  // An oversized body is refused as an HTTP problem before any parsing.
  if (req.body_too_large) {
    return problem(400, "invalid_mcp_request", "The custom MCP request is invalid");
  }
  rpcRequest rpc;
  // A batch array is answered here with a parse error (-32700 in the tests).
  if (!readRPCRequest(req.body, rpc)) return rpcParseError(rpc.id);
  // The body is forwarded as received: a repeated member name could make the server read
  // another method, tool or argument than the one checked and audited here.
  if (!qor::json::Parse(req.body)) return rpcParseError("");

  const std::string& m = rpc.method;
  // A message without an id is relayed as a notification, and only a notification may come back as
  // an empty 202.
  if (m == "initialize" || m == "ping" || m == "notifications/initialized" || m == "tools/list") {
    customMCPRoundTripResult rt;
    if (!customMCPRoundTrip(req, installation.Endpoint, req.body, rpc.id.empty(), rt)) {
      return CustomMcpUnavailable();
    }
    // A 202 carries no catalog to filter. A catalog that fails to parse gets its own 502 code and
    // is never passed on unfiltered.
    if (m == "tools/list" && !rt.accepted202) {
      auto filtered = filterCustomMCPTools(rt.body, installation);
      if (!filtered) {
        return problem(502, "custom_mcp_invalid_response",
                       "The custom MCP endpoint returned an invalid tool catalog");
      }
      rt.body = std::move(*filtered);
    }
    return writeCustomMCPResponse(rt);
  }
  // Any other method, such as resources/list, gets the unsupported RPC error (-32601 in the
  // tests).
  if (m != "tools/call")
    return rpcDomainErrorReason(rpc.id, qor::Error(domain::ErrUnsupported), "");

  std::string name;
  std::optional<std::string> arguments;
  // Unreadable params and tools not granted both get the denied error (-32003 in the tests),
  // before anything is recorded.
  if (!readToolCallParams(rpc.params, name, arguments) ||
      !installationHasTool(installation, name)) {
    return rpcDomainErrorReason(rpc.id, qor::Error(domain::ErrDenied), "");
  }
  // Missing arguments are invalid rather than an empty object, and a non-object such as [] fails
  // canonicalJSONObject. The canonical form is hashed and recorded, while the body forwarded is
  // the original.
  auto canonical =
      arguments ? canonicalJSONObject(*arguments)
                : qor::Result<std::string>(qor::Fail(qor::Error(domain::ErrInvalidArguments)));
  if (!canonical) return rpcDomainErrorReason(rpc.id, qor::Error(domain::ErrInvalidArguments), "");
  auto called = invokeCustomMCPTool(req, installation, rpc, name, *canonical, req.body);
  if (!called) {
    // Denied and invalid-argument errors keep their RPC codes; every other error becomes the
    // generic 502.
    if (called.error().Is(domain::ErrDenied) || called.error().Is(domain::ErrInvalidArguments)) {
      return rpcDomainErrorReason(rpc.id, called.error(), "");
    }
    return CustomMcpUnavailable();
  }
  return writeCustomMCPResponse(*called);
}

// Fetches the installation again with the caller's projected token and actor context. It passes
// only if the installation still validates for the principal's workspace and agent, matches the
// principal's project when it names one, and grants the same access as expected. Every failure,
// including a missing auth context or installation store, is reported as denied without its cause.
qor::Status Server::revalidateCustomMCPInstallation(const Request& req,
                                                    const InstallationAccess& expected,
                                                    const domain::Principal& principal) const {
  const qor::Error denied(domain::ErrDenied);
  const authMaterial* auth = req.ctx.Value(kAuthMaterialKey);
  if (auth == nullptr || installations_ == nullptr) return qor::Fail(denied);
  auto fresh = installations_->ResolveInstallation(req.ctx, expected.InstallationID,
                                                   auth->projectedToken, auth->actorContext);
  // An installation with an empty ProjectID is accepted for whatever project the principal has.
  if (!fresh ||
      !fresh->Validate(expected.InstallationID, principal.WorkspaceID, principal.AgentID) ||
      (!fresh->ProjectID.empty() && fresh->ProjectID != principal.ProjectID) ||
      !sameInstallationAccess(expected, *fresh)) {
    return qor::Fail(denied);
  }
  return qor::Ok();
}

// Runs one tool call with a keelhouse audit first and an outcome last. Failures up to the first
// revalidation return with nothing recorded. After the audit is recorded, every path, denials
// included, ends by recording an outcome, and if that record fails the call returns an error.
qor::Result<customMCPRoundTripResult> Server::invokeCustomMCPTool(
    const Request& req, const InstallationAccess& installation, const rpcRequest& rpc,
    std::string_view toolName, std::string_view canonicalArguments, std::string_view body) const {
  const qor::Error denied(domain::ErrDenied);
  // 1-2. Caller and identity inputs.
  const domain::Principal* principal = req.ctx.Value(kPrincipalKey);
  const authMaterial* auth = req.ctx.Value(kAuthMaterialKey);
  // A call needs an agent and a session; without them it is denied before any lookup.
  if (principal == nullptr || auth == nullptr || principal->AgentID.empty() ||
      principal->SessionID.empty()) {
    return qor::Fail(denied);
  }
  // The RPC id and the MCP session header must both have canonical forms. The tests reject null,
  // 1.5 and true as ids, and a missing session header, all as invalid arguments.
  auto requestID = canonicalRPCRequestID(rpc.id);
  auto marker = canonicalMCPSessionID(req.headers);
  if (!requestID || !marker) return qor::Fail(qor::Error(domain::ErrInvalidArguments));
  // 3. First revalidation: nothing is recorded yet.
  if (auto fresh = revalidateCustomMCPInstallation(req, installation, *principal); !fresh) {
    return qor::Fail(fresh.error());
  }
  // 4. Identifiers.
  const domain::Actor actor{"user", principal->ActorID};
  const std::string payload_hash = qor::crypto::Sha256Hex(canonicalArguments);
  // The identity seed joins the principal and installation fields with the tool, the argument
  // hash, the request id, the session marker and the actor. The arguments themselves enter only
  // through their hash.
  const invocationIdentity identity = deriveInvocationIdentity(
      joinSeed({principal->WorkspaceID, installation.InstallationID, principal->AgentID,
                principal->SessionID, principal->ProjectID, principal->ChannelID,
                installation.Capability, installation.Provider, toolName, payload_hash, *requestID,
                *marker, actor.Type, actor.ID}),
      canonicalArguments);
  const std::string& invocation_id = identity.invocationID;
  const std::string& idempotency_key = identity.idempotencyKey;
  const std::string& event_id = identity.auditEventID;
  const qor::Time requested_at = now_->Now();
  // Risk follows the write grant, not the remote's hint, so a hinted read-only tool that is
  // granted for writing is recorded as a write.
  const bool write = installationHasWriteTool(installation, toolName);
  const domain::Risk risk = write ? domain::kRiskWrite : domain::kRiskRead;
  // 5. The invocation, for the outcome.
  domain::Invocation invocation;
  invocation.ID = invocation_id;
  invocation.Principal = *principal;
  invocation.Operation.Name = std::string(toolName);
  invocation.Operation.Capability = domain::Capability(installation.Capability);
  invocation.Operation.Provider = installation.Provider;
  invocation.Operation.Risk = risk;
  invocation.Arguments = std::string(canonicalArguments);
  invocation.RequestedAt = requested_at;
  invocation.Idempotency = idempotency_key;
  // 6. Audit, before the server hears of the call.
  auto audit = installationActionScope<domain::ConnectorInstallationAuditRequest>(
      auth->projectedToken, auth->actorContext, *principal);
  domain::AuditEvent& event = audit.Event;
  event.EventID = event_id;
  event.InvocationID = invocation_id;
  event.IdempotencyKey = idempotency_key;
  event.Actor = actor;
  event.Capability = domain::Capability(installation.Capability);
  event.Provider = installation.Provider;
  event.Operation = std::string(toolName);
  event.Risk = risk;
  event.Phase = "provider_started";
  event.PayloadHash = payload_hash;
  event.OccurredAt = requested_at;
  event.Metadata = {{"method", "POST"}, {"installation_id", installation.InstallationID}};
  event.ProviderRetrySafe = false;
  // The audit, marked provider started and not retry-safe, is recorded before any request reaches
  // the remote. If it cannot be recorded, the call stops here with no outcome.
  if (!actions_->RecordInstallationAudit(req.ctx, principal->WorkspaceID,
                                         installation.InstallationID, audit)) {
    return Plain("custom MCP audit was not recorded");
  }
  // 7-10. From here every path records an outcome.
  const qor::Time started = now_->Now();
  // rt accumulates the byte counts of the probe and the call, and holds the status of the last
  // trip made.
  customMCPRoundTripResult rt;
  std::optional<qor::Error> failure;
  const bool all_tools = customMCPAllToolsGranted(installation);
  // The catalog is probed for every call under the all-tools grant and for every tool granted only
  // for reading. An explicitly write-granted tool is sent without a probe.
  if (all_tools || !write) {
    customMCPRoundTripResult probe;
    // The probe is sent as a request, not a notification, so an empty 202 answer fails it.
    auto probed = customMCPRoundTrip(req, installation.Endpoint, kCatalogProbe, false, probe);
    rt.requestBytes += probe.requestBytes;
    rt.responseBytes += probe.responseBytes;
    rt.status = probe.status;
    if (!probed) {
      failure = probed.error();
    } else if (auto catalog = customMCPTools(probe.body); !catalog) {
      failure = catalog.error();
    } else {
      auto it = std::find_if(catalog->begin(), catalog->end(),
                             [&](const customMCPTool& t) { return t.Name == toolName; });
      // Under all-tools, any listed tool passes; otherwise the tool must be listed with a true
      // read-only hint. For example, read.unhinted is denied after one probe, and its outcome
      // shows provider status 200 and 57 request bytes.
      if (it == catalog->end() || (!all_tools && !it->ReadOnly)) failure = denied;
    }
  }
  // The second revalidation runs after the probe and right before forwarding, so an installation
  // that changed meanwhile, for example by gaining a tool, stops the call.
  if (!failure) {
    if (auto fresh = revalidateCustomMCPInstallation(req, installation, *principal); !fresh) {
      failure = fresh.error();
    }
  }
  if (!failure) {
    customMCPRoundTripResult call;
    // The agent's own body is forwarded; the strict parse in handleCustomMCP is what rules out
    // repeated members in it.
    auto called = customMCPRoundTrip(req, installation.Endpoint, body, false, call);
    rt.requestBytes += call.requestBytes;
    rt.responseBytes += call.responseBytes;
    rt.status = call.status;
    rt.body = std::move(call.body);
    rt.header = std::move(call.header);
    if (!called) failure = called.error();
  }
  // 11-12. Outcome.
  const qor::Time finished = now_->Now();
  // The result always reports one attempt and the combined bytes, whether or not the call
  // succeeded.
  domain::Result result;
  result.ProviderStatus = rt.status;
  result.Attempts = 1;
  result.RequestBytes = rt.requestBytes;
  result.ResponseBytes = rt.responseBytes;
  // Denials stay denied so the agent gets the denied RPC error. Every other failure is recorded
  // and returned as a response_error provider error carrying the last status and byte counts.
  if (failure && !failure->Is(domain::ErrDenied)) {
    domain::ProviderError pe;
    pe.Kind = "response_error";
    pe.StatusCode = rt.status;
    pe.Attempts = 1;
    pe.RequestBytes = rt.requestBytes;
    pe.ResponseBytes = rt.responseBytes;
    failure = domain::MakeProviderError(pe);
  }
  auto outcome = installationActionScope<domain::ConnectorInstallationOutcomeRequest>(
      auth->projectedToken, auth->actorContext, *principal);
  outcome.Outcome =
      buildOutcome(&result, invocation, failure ? &*failure : nullptr, started, finished);
  // Recording ignores the agent's cancellation but has its own 5-second bound, so an audited call
  // still gets an outcome after the agent disconnects.
  const qor::Ctx record_ctx = req.ctx.WithoutCancel().WithTimeout(kCustomMcpOutcomeTimeout);
  // 13-14.
  if (!actions_->RecordInstallationOutcome(record_ctx, principal->WorkspaceID,
                                           installation.InstallationID, outcome)) {
    return Plain("custom MCP outcome was not recorded");
  }
  // The failure is returned only after the outcome is recorded; success returns the remote's
  // status, headers and body.
  if (failure) return qor::Fail(*failure);
  return rt;
}

}  // namespace portlatch::gateway
