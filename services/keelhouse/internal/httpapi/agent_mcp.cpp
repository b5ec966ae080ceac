/*
 * Implements the steps every agent MCP endpoint runs before its own methods. ReadAgentMCPCall
 * decodes the envelope, then binds the caller, then decodes the inner JSON-RPC message, and turns
 * the first failure into the HTTP answer it returns. Binding is layered: BindAgentMCPCaller binds
 * the workload token first, because BindTurnActor narrows BindAgentUser, which checks the actor
 * claims against that workload's workspace and agent. The writer helpers build the JSON-RPC and
 * MCP bodies, and DispatchAgentMCP routes a decoded method to them or to the endpoint's callbacks.
 * No state is kept between calls.
 */
#include "services/keelhouse/internal/httpapi/agent_mcp.hpp"

#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"

namespace keelhouse::httpapi {

std::optional<qor::net::Response> DecodeAgentMCPEnvelope(const qor::net::Request& req,
                                                         std::size_t limit, AgentMCPEnvelope& out) {
  // Any refusal from the limited decode (content type, over-limit or malformed body) is passed
  // through unchanged; the null check below runs only after a successful read.
  if (auto refusal = DecodeJsonWithLimit(req, limit, [&](qor::json::ObjectReader& o) {
        o.Field("actorContext", out.actor_context);
        o.Field("request", out.request);
      })) {
    return refusal;
  }
  // The shared reader takes null for an empty record; an envelope must be an object.
  if (qor::text::TrimSpace(req.body) == "null") {
    // The body is trimmed first, so " null\n" is caught too, and it gets the same 400
    // "invalid-json" answer as any other undecodable body.
    return WriteProblem(req, 400, "invalid-json", "Invalid JSON",
                        "The request body is not valid JSON.");
  }
  return std::nullopt;
}

qor::Result<WorkloadIdentity> BindAgentWorkload(const qor::Ctx& ctx,
                                                const WorkloadIntrospector& introspector,
                                                std::string_view workload_token) {
  auto workload = introspector.Introspect(ctx, workload_token);
  // Whatever error Introspect returns is replaced by domain::ErrUnauthenticated with a fixed
  // message, so its cause is not passed on to the caller.
  if (!workload) return qor::Fail(domain::ErrUnauthenticated, "workload token refused");
  // An identity with an empty agent_id is refused here, because the actor checks that follow
  // compare agent ids and need one particular agent.
  if (workload->agent_id.empty()) {
    return qor::Fail(domain::ErrUnauthenticated, "workload identity names no agent");
  }
  return workload;
}

qor::Result<ActorContextClaims> BindAgentUser(const AgentProxyIssuer& proxy,
                                              const WorkloadIdentity& workload,
                                              std::string_view actor_context) {
  const ActorContextInspector* issuer = proxy.ActorContextIssuer();
  // With no issuer nothing can be verified, so every actor context is refused before Inspect runs.
  if (issuer == nullptr) return qor::Fail(domain::ErrForbidden, "no actor context issuer");
  auto claims = issuer->Inspect(actor_context);
  // Expired and invalid tokens alike become domain::ErrForbidden here, so the two can no longer be
  // told apart.
  if (!claims) return qor::Fail(domain::ErrForbidden, "actor context refused");
  // All three must hold. For example, a user's actor context issued for agent A is refused when
  // the workload belongs to agent B, even inside the same workspace.
  if (claims->actor_type != "user" || claims->workspace_id != workload.workspace_id ||
      claims->agent_id != workload.agent_id) {
    return qor::Fail(domain::ErrForbidden, "actor context is not a user of this agent");
  }
  return claims;
}

qor::Result<ActorContextClaims> BindTurnActor(const AgentProxyIssuer& proxy,
                                              const WorkloadIdentity& workload,
                                              std::string_view actor_context) {
  auto claims = BindAgentUser(proxy, workload, actor_context);
  // Errors from BindAgentUser are forwarded as they are, so its refusals keep their own messages.
  if (!claims) return qor::Fail(claims.error());
  // A turn needs a named user and a full-rights context; any non-empty tool_scope is refused,
  // whatever the scopes are.
  if (claims->user_id.empty() || !claims->tool_scope.empty()) {
    return qor::Fail(domain::ErrForbidden, "actor context does not bind this agent's turn");
  }
  return claims;
}

qor::Result<AgentMCPCaller> BindAgentMCPCaller(const qor::Ctx& ctx,
                                               const WorkloadIntrospector& introspector,
                                               const AgentProxyIssuer& proxy,
                                               std::string_view workload_token,
                                               std::string_view actor_context) {
  // The workload is bound first because the actor check compares against it; a refused token
  // therefore answers 401 before the actor context is ever inspected.
  auto workload = BindAgentWorkload(ctx, introspector, workload_token);
  if (!workload) return qor::Fail(workload.error());
  auto claims = BindTurnActor(proxy, *workload, actor_context);
  if (!claims) return qor::Fail(claims.error());
  return AgentMCPCaller{std::move(*workload), std::move(*claims)};
}

qor::Result<JsonRpcRequest> DecodeJsonRpcRequest(
    std::string_view text, const std::function<void(qor::json::ObjectReader&)>& read_params) {
  JsonRpcRequest out;
  std::string version;
  qor::json::Raw id;
  qor::json::DecodeOptions options;
  // Undeclared members are ignored, unlike the strict envelope read, so extra JSON-RPC fields do
  // not fail the request.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  qor::Status st = qor::json::DecodeObject(text, options, [&](qor::json::ObjectReader& o) {
    o.Field("jsonrpc", version);
    o.Field("id", id);
    o.Field("method", out.method);
    o.Object("params", [&](qor::json::ObjectReader& p) { read_params(p); });
  });
  if (!st) return qor::Fail(domain::ErrConflict, "undecodable JSON-RPC request");
  // A missing "jsonrpc" leaves version empty and fails here too.
  if (version != "2.0") return qor::Fail(domain::ErrConflict, "not a JSON-RPC 2.0 request");
  // An absent id leaves id at "null" and has_id false. Otherwise the raw JSON text is kept, so
  // "id": 7 gives "7" and a string id keeps its quotes, and the reply can write it back unchanged.
  if (!id.empty()) {
    out.id = id.text;
    out.has_id = true;
  }
  return out;
}

std::expected<AgentMCPCall, qor::net::Response> ReadAgentMCPCall(
    const qor::net::Request& req, std::size_t limit, const WorkloadIntrospector& introspector,
    const AgentProxyIssuer& proxy,
    const std::function<void(qor::json::ObjectReader&)>& read_params) {
  AgentMCPEnvelope envelope;
  if (auto refusal = DecodeAgentMCPEnvelope(req, limit, envelope)) {
    return std::unexpected(std::move(*refusal));
  }
  // A missing header becomes an empty token, which the introspector refuses, so the answer is 401.
  auto caller = BindAgentMCPCaller(req.ctx, introspector, proxy,
                                   req.headers.Get(kWorkloadTokenHeader).value_or(""),
                                   envelope.actor_context);
  if (!caller) return std::unexpected(WriteDomainError(req, caller.error()));
  // Decoding the request only after binding means an unauthenticated caller gets 401 even when its
  // JSON-RPC message is also malformed.
  auto rpc = DecodeJsonRpcRequest(envelope.request.text, read_params);
  if (!rpc) return std::unexpected(WriteDomainError(req, rpc.error()));
  return AgentMCPCall{std::move(*caller), std::move(*rpc)};
}

std::string JsonRpcResult(std::string_view id, std::string_view result_json) {
  std::string body;
  qor::json::Writer w(body);
  // The id goes in raw, so it must already be JSON text, such as JsonRpcRequest::id or "null".
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Raw(id);
  w.Key("result").Encoded(result_json).EndObject();
  return body;
}

std::string JsonRpcError(std::string_view id, int code, std::string_view message) {
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Raw(id);
  w.Key("error").BeginObject().Key("code").Int(code).Key("message").String(message).EndObject();
  w.EndObject();
  return body;
}

std::string MCPInitializeResult(std::string_view server_name, std::string_view version) {
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("protocolVersion").String(kMCPProtocolVersion);
  // Declares the tools capability as an empty object and no other capability.
  w.Key("capabilities").BeginObject().Key("tools").BeginObject().EndObject().EndObject();
  w.Key("serverInfo").BeginObject().Key("name").String(server_name);
  w.Key("version").String(version).EndObject();
  w.EndObject();
  return body;
}

std::string MCPTextToolResult(std::string_view text, bool is_error) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("content").BeginArray().BeginObject().Key("type").String("text");
  w.Key("text").String(text).EndObject().EndArray();
  // "isError" is written only when true, so a successful result leaves the member out.
  if (is_error) w.Key("isError").Bool(true);
  w.EndObject();
  return out;
}

qor::net::Response DispatchAgentMCP(const JsonRpcRequest& rpc, const AgentMCPMethods& methods) {
  // Checked first and answered without a JSON-RPC body, since a notification carries no id to
  // reply to.
  if (rpc.method == "notifications/initialized") {
    if (methods.notification_object) return WriteJson(200, "{}");
    qor::net::Response accepted;
    accepted.status = 202;
    return accepted;
  }
  if (rpc.method == "initialize") {
    return WriteJson(200, JsonRpcResult(rpc.id, MCPInitializeResult(methods.server_name,
                                                                    methods.server_version)));
  }
  if (rpc.method == "tools/list") return WriteJson(200, JsonRpcResult(rpc.id, methods.tools()));
  // The endpoint builds the entire response, its errors included; nothing is wrapped here.
  if (rpc.method == "tools/call") return methods.call(rpc);
  // Any other method, including other notifications, gets HTTP 200 with a JSON-RPC error, and its
  // id stays "null" when the message had none.
  return WriteJson(200,
                   JsonRpcError(rpc.id, methods.unsupported_code, methods.unsupported_message));
}

}  // namespace keelhouse::httpapi
