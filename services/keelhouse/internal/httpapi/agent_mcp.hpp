#pragma once
// The steps every agent MCP endpoint shares before its own methods: the call envelope that
// portlatch posts ({"actorContext", "request"}), the binding of the agent's workload token
// and the turn's actor context, and the JSON-RPC 2.0 request record with its replies. Each
// endpoint chooses its body limit, how it answers a refusal and how it treats
// notifications. Stateless and thread-safe.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/net/http.hpp"
#include "services/keelhouse/internal/httpapi/agent_identity.hpp"

namespace keelhouse::httpapi {

inline constexpr std::string_view kWorkloadTokenHeader = "X-QOR-Workspace-Token";
inline constexpr std::string_view kMCPProtocolVersion = "2025-06-18";
inline constexpr int kJsonRpcMethodNotFound = -32601;

// The request body of an agent MCP call; `request` is the raw JSON-RPC message.
struct AgentMCPEnvelope {
  std::string actor_context;
  qor::json::Raw request;
};

// Reads the envelope strictly under `limit`: nullopt when read, else the answer (415
// "content-type"; 400 "invalid-json" for an undeclared key, a second value, an over-limit
// body and anything but one object, null included).
std::optional<qor::net::Response> DecodeAgentMCPEnvelope(const qor::net::Request& req,
                                                         std::size_t limit, AgentMCPEnvelope& out);

// The calling agent and the person whose turn it runs.
struct AgentMCPCaller {
  WorkloadIdentity workload;
  ActorContextClaims actor;
};

// The workload token's identity. domain::ErrUnauthenticated when it is refused or names no
// agent (a workspace-wide runtime). Blocks on introspection.
qor::Result<WorkloadIdentity> BindAgentWorkload(const qor::Ctx& ctx,
                                                const WorkloadIntrospector& introspector,
                                                std::string_view workload_token);

// The user on whose behalf the workload's agent acts. domain::ErrForbidden when the actor
// context is invalid or expired (or there is no issuer), is not a user's, or names another
// workspace or agent.
qor::Result<ActorContextClaims> BindAgentUser(const AgentProxyIssuer& proxy,
                                              const WorkloadIdentity& workload,
                                              std::string_view actor_context);

// The actor context of the turn the workload's agent runs: BindAgentUser's, also
// domain::ErrForbidden when it has no user or carries a tool scope.
qor::Result<ActorContextClaims> BindTurnActor(const AgentProxyIssuer& proxy,
                                              const WorkloadIdentity& workload,
                                              std::string_view actor_context);

// Binds the workload token and the actor context. Errors: domain::ErrUnauthenticated when
// the workload token is refused or names no agent; domain::ErrForbidden when the actor
// context is invalid or expired (or there is no issuer), is not a person's turn, names
// another workspace or agent, has no user or carries a tool scope. Blocks on introspection.
qor::Result<AgentMCPCaller> BindAgentMCPCaller(const qor::Ctx& ctx,
                                               const WorkloadIntrospector& introspector,
                                               const AgentProxyIssuer& proxy,
                                               std::string_view workload_token,
                                               std::string_view actor_context);

// One JSON-RPC request. `id` is the raw id text ("null" when absent).
struct JsonRpcRequest {
  std::string id = "null";
  bool has_id = false;
  std::string method;
};

// Decodes the message leniently (undeclared keys ignored); read_params declares the
// endpoint's "params" members. domain::ErrConflict for anything but an object, a member of
// the wrong type anywhere, or a "jsonrpc" other than exactly "2.0".
qor::Result<JsonRpcRequest> DecodeJsonRpcRequest(
    std::string_view text, const std::function<void(qor::json::ObjectReader&)>& read_params);

// A bound call: who calls, and its JSON-RPC request.
struct AgentMCPCall {
  AgentMCPCaller caller;
  JsonRpcRequest rpc;
};

// The shared steps in order: the envelope under `limit`, the binding of the caller, then the
// request (read_params declares its "params" members). Otherwise the answer to give: the
// envelope's refusal, or the domain-error answer of the binding (401, 403) or of the
// request (409). Blocks on introspection.
std::expected<AgentMCPCall, qor::net::Response> ReadAgentMCPCall(
    const qor::net::Request& req, std::size_t limit, const WorkloadIntrospector& introspector,
    const AgentProxyIssuer& proxy,
    const std::function<void(qor::json::ObjectReader&)>& read_params);

// {"jsonrpc": "2.0", "id": id, "result": result_json}. result_json comes from a
// qor::json::Writer with HTML escaping (every result of these servers does) and goes in as it
// is: a large tool result is not parsed again.
std::string JsonRpcResult(std::string_view id, std::string_view result_json);
// {"jsonrpc": "2.0", "id": id, "error": {"code", "message"}}.
std::string JsonRpcError(std::string_view id, int code, std::string_view message);
// The "initialize" result of a server with the tools capability only.
std::string MCPInitializeResult(std::string_view server_name, std::string_view version);
// A tool result of one text item: {"content": [{"type": "text", "text"}]}, with "isError"
// true after the content for a failure.
std::string MCPTextToolResult(std::string_view text, bool is_error);

// What an endpoint answers beyond the shared methods.
struct AgentMCPMethods {
  std::string_view server_name;
  std::function<std::string()> tools;  // the "tools/list" result
  // The whole answer to "tools/call".
  std::function<qor::net::Response(const JsonRpcRequest&)> call;
  std::string_view server_version = "1";
  // The error of any other method.
  int unsupported_code = kJsonRpcMethodNotFound;
  std::string_view unsupported_message = "Method not found";
  // "notifications/initialized" answers 200 with {} instead of an empty 202.
  bool notification_object = false;
};

// The method dispatch, exact names: "notifications/initialized" 202 without body (or 200
// {}); "initialize" the result with the server's version; "tools/list"; "tools/call";
// anything else (other notifications included) 200 with the endpoint's error (-32601
// "Method not found" unless set).
qor::net::Response DispatchAgentMCP(const JsonRpcRequest& rpc, const AgentMCPMethods& methods);

}  // namespace keelhouse::httpapi
