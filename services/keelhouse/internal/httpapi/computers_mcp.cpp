// The computer MCP server "qor-computers": an agent lists the computers its current session
// may use and has one operation carried out on one of them through tidewire. A session may
// use a computer only when everyone who can read the session could use it themselves;
// failures are JSON-RPC errors, and an uncertain outcome is never reported as a result.
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/computers/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_mcp.hpp"
#include "services/keelhouse/internal/httpapi/internal/computer_invoke.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"

namespace keelhouse::httpapi {
namespace {

// Serves one JSON-RPC route for agents. Before any method is dispatched, the workload token and
// the actor context must name the same workspace and agent, and the user must be allowed to read
// that agent. tools/list answers from ComputerTools. tools/call either lists the computers the
// session may use, or gets a ticket, writes an audit row and forwards one operation to tidewire.
// authorizeComputerSession gates both, and listing silently drops any computer it refuses. Tool
// failures are JSON-RPC errors with code -32000 inside HTTP 200, and tidewire's own error text
// never reaches the agent. The body limit 2 << 20 is 2 MiB.
constexpr std::size_t kComputerMCPBodyLimit = 2 << 20;
constexpr std::string_view kComputersMcpServerName = "qor-computers";
constexpr std::string_view kServerVersion = "2";
// Used for every tool failure and also handed to DispatchAgentMCP for unsupported methods, so an
// agent can tell these apart only by message.
constexpr int kComputerRpcError = -32000;

constexpr std::string_view kAccessDenied = "Computer access denied";
constexpr std::string_view kUnknownComputerTool = "Unknown computer tool";
// Sent for any AgentTicket refusal, so a stale generation, a disconnected computer and an unusable
// one all read the same to the agent.
constexpr std::string_view kSessionDenied =
    "Computer disconnected or access denied for this session and its audience";
// Sent when tidewire could not be reached or answered other than 200: the host may or may not have
// run the operation, so no result is given.
constexpr std::string_view kUncertain =
    "Computer operation failed; mutation outcome may be uncertain. Do not retry automatically.";
constexpr std::string_view kRevoked = "Computer access revoked";
constexpr std::string_view kOperationFailed = "Computer operation failed";
constexpr std::string_view kUnknownTool = "Unknown tool";

constexpr std::string_view kListDescription =
    "Discover currently connected computers authorized for this exact session. Always discover "
    "before execution; use the returned id as computerId, and generation. No fallback "
    "computer.";
constexpr std::string_view kExecuteDescription =
    "Operate one computer found by computers_list, naming its id as computerId and its "
    "generation. Tools and their args: read_file {path}; write_file {path, text}; shell "
    "{command, cwd}; computer {action, monitorId, ...}. For the computer tool call the action "
    "monitors first; the other actions are screenshot, move, click, double_click and drag (x "
    "and y normalised to 0..1), scroll (x, y, direction, amount), key (a key chord) and type "
    "(a text). Several computers may be used in one session. An operation whose outcome is "
    "uncertain must never be retried automatically.";

// Builds the tools/list result. Both input schemas set additionalProperties false. computers_list
// takes no properties, while computers_execute requires all four arguments, limits tool to four
// names and asks for a generation of at least 1.
std::string ComputerTools() {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("tools").BeginArray();
  w.BeginObject().Key("name").String("computers_list").Key("description").String(kListDescription);
  w.Key("inputSchema").BeginObject().Key("type").String("object");
  w.Key("properties").BeginObject().EndObject().Key("additionalProperties").Bool(false);
  w.EndObject().EndObject();
  w.BeginObject().Key("name").String("computers_execute");
  w.Key("description").String(kExecuteDescription);
  w.Key("inputSchema").BeginObject().Key("type").String("object");
  w.Key("required").BeginArray().String("computerId").String("generation").String("tool");
  w.String("args").EndArray();
  w.Key("properties").BeginObject();
  w.Key("computerId").BeginObject().Key("type").String("string").EndObject();
  w.Key("generation").BeginObject().Key("type").String("integer").Key("minimum").Int(1);
  w.EndObject();
  w.Key("tool").BeginObject().Key("type").String("string").Key("enum").BeginArray();
  w.String("read_file").String("write_file").String("shell").String("computer").EndArray();
  w.EndObject();
  w.Key("args").BeginObject().Key("type").String("object").EndObject();
  w.EndObject().Key("additionalProperties").Bool(false);
  w.EndObject().EndObject();
  w.EndArray().EndObject();
  return out;
}

// The "params" of a tools/call.
struct ComputerCall {
  // The tool name from params; it alone decides between listing and execution.
  std::string name;
  std::string computer_id;
  // Stays 0 when the arguments omit it, and that 0 is what AgentTicket then receives.
  std::int64_t generation = 0;
  std::string tool;
  // Kept as raw JSON and passed to InvokeBody without being parsed here.
  qor::json::Raw args;
};

// What tidewire returns for an operation.
struct ToolResult {
  // A reply without ok leaves this false, which counts as a failed operation.
  bool ok = false;
  qor::json::Raw value;
  // Decoded but never sent to the agent; only the fixed kOperationFailed message is.
  std::string error;
};
// Binds the three members of tidewire's reply; computerMCP decodes with default options.
void DecodeJson(qor::json::ObjectReader& o, ToolResult& r) {
  o.Field("ok", r.ok);
  o.Field("value", r.value);
  o.Field("error", r.error);
}

// Only the two members PngImage needs; PngImage ignores any other member of the value.
struct Screenshot {
  std::string mime_type;
  std::string data;
};

// A JSON-RPC failure still uses HTTP 200, and the request's id is echoed so the agent can match
// the reply.
qor::net::Response RpcError(const JsonRpcRequest& rpc, std::string_view message) {
  return WriteJson(200, JsonRpcError(rpc.id, kComputerRpcError, message));
}

qor::net::Response RpcResult(const JsonRpcRequest& rpc, std::string_view result) {
  return WriteJson(200, JsonRpcResult(rpc.id, result));
}

// The image of a PNG screenshot value; nullopt for any other value.
std::optional<std::string> PngImage(const qor::json::Raw& value) {
  // Empty means tidewire sent no value; the caller then reports the text null.
  if (value.empty()) return std::nullopt;
  Screenshot shot;
  qor::json::DecodeOptions options;
  // A screenshot value may carry more members than these two, and ignoring them keeps it eligible
  // for image output.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (!qor::json::DecodeObject(value.text, options, [&](qor::json::ObjectReader& o) {
        o.Field("mimeType", shot.mime_type);
        o.Field("data", shot.data);
      })) {
    return std::nullopt;
  }
  // A PNG with empty data, or any other type such as image/jpeg, gives nullopt, so the caller
  // returns the raw value as text.
  if (shot.mime_type != "image/png" || shot.data.empty()) return std::nullopt;
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("content").BeginArray().BeginObject().Key("type").String("image");
  w.Key("mimeType").String(shot.mime_type).Key("data").String(shot.data);
  w.EndObject().EndArray().EndObject();
  return out;
}

// Sets only the user id and leaves every other field at its default, so each authorization here is
// decided on the user id alone.
domain::Principal UserAlone(std::string_view user_id) {
  domain::Principal p;
  p.user_id = std::string(user_id);
  return p;
}

}  // namespace

void Server::RegisterComputerMCPRoutes(qor::net::Mux& root) {
  AddWithBodyLimit(
      root, "POST /internal/v1/computers/mcp",
      ServiceHandler([this](qor::net::Request& r) { return computerMCP(r); }, {"portlatch"}),
      kComputerMCPBodyLimit);
}

// Handles one MCP request in a fixed order: envelope decode, workload binding, actor check,
// JSON-RPC decode, agent.read authorization, then dispatch. A request refused at any of these
// steps gets an HTTP error rather than a JSON-RPC error and never reaches tool code.
qor::net::Response Server::computerMCP(qor::net::Request& req) {
  AgentMCPEnvelope envelope;
  if (auto refusal = DecodeAgentMCPEnvelope(req, kComputerMCPBodyLimit, envelope)) {
    return std::move(*refusal);
  }
  // A missing workload token header is passed on as an empty string, so the refusal comes from
  // BindAgentWorkload.
  auto workload = BindAgentWorkload(req.ctx, *workload_introspector_,
                                    req.headers.Get(kWorkloadTokenHeader).value_or(""));
  if (!workload) return WriteDomainError(req, workload.error());
  const ActorContextInspector* issuer = agent_proxy_->ActorContextIssuer();
  // Without an issuer no actor context can be checked, so every request is refused.
  if (issuer == nullptr) return WriteDomainError(req, domain::ErrForbidden);
  auto inspected = issuer->Inspect(envelope.actor_context);
  // The actor context must belong to a user with a non-empty id and name the same workspace and
  // agent as the workload. An actor context issued for another agent of the same workspace is
  // refused here.
  if (!inspected || inspected->actor_type != "user" ||
      inspected->workspace_id != workload->workspace_id ||
      inspected->agent_id != workload->agent_id || inspected->user_id.empty()) {
    return WriteDomainError(req, domain::ErrForbidden);
  }
  const ActorContextClaims& actor = *inspected;

  ComputerCall call;
  // Only name and the arguments object of params are read. call is filled here and read later by
  // the call callback, which captures it by reference.
  auto rpc = DecodeJsonRpcRequest(envelope.request.text, [&](qor::json::ObjectReader& p) {
    p.Field("name", call.name);
    p.Object("arguments", [&](qor::json::ObjectReader& a) {
      a.Field("computerId", call.computer_id);
      a.Field("generation", call.generation);
      a.Field("tool", call.tool);
      a.Field("args", call.args);
    });
  });
  // Any decode failure of the JSON-RPC request, such as a generation sent as a string or a body
  // that is not an object, becomes a computer validation error.
  if (!rpc) return computerError(req, computers::ErrInvalid);

  const domain::Principal principal = UserAlone(actor.user_id);
  collaboration::ResourceScope agent_scope;
  agent_scope.workspace_id = actor.workspace_id;
  agent_scope.agent_id = actor.agent_id;
  // This check runs before dispatch, so even initialize and tools/list require the user to be able
  // to read this agent.
  if (qor::Status st = collaboration_->Authorize(req.ctx, principal, "agent.read", agent_scope);
      !st) {
    return Fail(req, st.error());
  }

  return DispatchAgentMCP(
      *rpc,
      {.server_name = kComputersMcpServerName,
       .tools = ComputerTools,
       .call = [&](const JsonRpcRequest& message) -> qor::net::Response {
         // Which session may use a computer is the turn's, never the agent's word.
         if (actor.session_id.empty()) return WriteDomainError(req, domain::ErrForbidden);
         // Every claim comes from the verified actor context; the agent's arguments add only the
         // computer id and generation below.
         computers::Claims claims;
         claims.agent_id = actor.agent_id;
         claims.session_id = actor.session_id;
         claims.project_id = actor.project_id;
         claims.channel_id = actor.channel_id;
         claims.workspace_id = actor.workspace_id;
         claims.user_id = actor.user_id;

         if (call.name == "computers_list") {
           // List may return computers this session cannot use. Each one is filtered through
           // authorizeComputerSession, and a refused computer is left out rather than failing the
           // whole list.
           auto listed = computers_->List(req.ctx, principal, actor.workspace_id, actor.project_id);
           if (!listed) return RpcError(message, kAccessDenied);
           std::string text;
           qor::json::Writer w(text);
           w.BeginArray();
           for (const computers::Computer& c : *listed) {
             // Any non-OK status from the check, a store error as much as a refusal, only drops
             // that computer.
             if (authorizeComputerSession(req.ctx, claims, c)) computers::WriteJson(w, c);
           }
           w.EndArray();
           // The array goes back as text content, and an empty array means no usable computer.
           return RpcResult(message, MCPTextToolResult(text, false));
         }
         if (call.name != "computers_execute") return RpcError(message, kUnknownTool);

         // Checked before any ticket or audit row, so an unknown tool leaves no record.
         if (!computer::KnownTool(call.tool)) return RpcError(message, kUnknownComputerTool);
         claims.computer_id = call.computer_id;
         claims.generation = call.generation;
         // AgentTicket receives the full claims. A generation that no longer matches the computer,
         // such as 2 for a computer at 1, is refused here.
         auto ticket = computers_->AgentTicket(req.ctx, claims);
         if (!ticket) return RpcError(message, kSessionDenied);
         // The audit row is written before tidewire is contacted. If it cannot be written, the
         // refusal response is returned and the operation is never sent.
         if (auto refusal =
                 AuditRequired(req, actor.workspace_id, actor.user_id, "computer.agent_operation",
                               "computer", call.computer_id,
                               {{"agentId", qor::json::Value::String(actor.agent_id)},
                                {"sessionId", qor::json::Value::String(actor.session_id)},
                                {"tool", qor::json::Value::String(call.tool)},
                                {"generation", qor::json::Value::Int(call.generation)}})) {
           return std::move(*refusal);
         }
         auto reply = tidewire_->ForwardJSON(req.ctx, computer::kInvokePath,
                                             computer::InvokeBody(*ticket, call.tool, call.args));
         // A transport failure or any non-200 status is treated as uncertain, since the host may
         // have acted. Only transport failures are logged, and tidewire's body is dropped.
         if (!reply || reply->status != 200) {
           if (!reply) {
             logger_.Warn("computer operation failed",
                          {{"error", reply.error()}, {"requestId", RequestID(req.ctx)}});
           }
           return RpcError(message, kUncertain);
         }
         // Access may have ended while the host worked; the result is withheld then.
         if (!computers_->Inspect(req.ctx, *ticket)) return RpcError(message, kRevoked);
         ToolResult result;
         // A body that is not an object with these members, or one with ok false, gives
         // kOperationFailed, and tidewire's error text stays out of the reply.
         if (!qor::json::DecodeObject(reply->body, {},
                                      [&](qor::json::ObjectReader& o) { DecodeJson(o, result); }) ||
             !result.ok) {
           return RpcError(message, kOperationFailed);
         }
         // A PNG screenshot with data becomes image content; any other value is returned as text.
         if (auto image = PngImage(result.value)) return RpcResult(message, *image);
         // An absent value is shown as the text null.
         return RpcResult(
             message, MCPTextToolResult(result.value.empty() ? "null" : result.value.text, false));
       },
       .server_version = kServerVersion,
       .unsupported_code = kComputerRpcError,
       .unsupported_message = "Unsupported method",
       .notification_object = true});
}

// Decides whether a session may use one computer, in this order. The user must be able to write in
// the session, and the session must exist unarchived with the claims' project and channel. A
// project computer needs a project session, and the user must be able to use the computer.
// Finally, every workspace member who can read the session must be able to use it too. The first
// failing step's status is returned.
qor::Status Server::authorizeComputerSession(const qor::Ctx& ctx, const computers::Claims& claims,
                                             const computers::Computer& computer) const {
  // Refuses rather than skipping the checks when either service is missing.
  if (collaboration_ == nullptr || computers_ == nullptr) {
    return qor::Fail(domain::ErrForbidden, "computer session check is not configured");
  }
  const domain::Principal principal = UserAlone(claims.user_id);
  collaboration::ResourceScope scope;
  scope.workspace_id = claims.workspace_id;
  scope.project_id = claims.project_id;
  scope.channel_id = claims.channel_id;
  scope.agent_id = claims.agent_id;
  scope.session_id = claims.session_id;
  // message.write is checked on the full scope, so a user who may only read the session cannot
  // lend it a computer.
  if (qor::Status st = collaboration_->Authorize(ctx, principal, "message.write", scope); !st) {
    return st;
  }
  // Listed for the agent and searched one by one, so a matching id alone is not enough: an
  // archived session, or one with a different project or channel than the claims, does not match.
  auto sessions =
      collaboration_->ListSessions(ctx, principal, claims.workspace_id, claims.agent_id);
  if (!sessions) return qor::Fail(sessions.error());
  bool found = false;
  for (const collaboration::AgentSession& s : *sessions) {
    if (s.id == claims.session_id && !s.archived_at && s.project_id == claims.project_id &&
        s.channel_id == claims.channel_id) {
      found = true;
      break;
    }
  }
  if (!found) return qor::Fail(domain::ErrForbidden, "session does not match the ticket");
  // A computer not marked workspace-wide is usable only from a session with a project; CanUse
  // below receives that project id.
  if (!computer.workspace_wide && claims.project_id.empty()) {
    return qor::Fail(domain::ErrForbidden, "project computer outside a project session");
  }
  if (qor::Status st = computers_->CanUse(ctx, principal, computer, claims.project_id); !st) {
    return st;
  }
  // Every workspace member costs one message.read check and possibly one CanUse call. The cost
  // grows with the membership and repeats for each computer a listing filters.
  auto members = store_.ListMembers(ctx, claims.workspace_id);
  if (!members) return qor::Fail(members.error());
  for (const domain::Membership& m : *members) {
    const domain::Principal member = UserAlone(m.user_id);
    if (qor::Status reads = collaboration_->Authorize(ctx, member, "message.read", scope); !reads) {
      // Only a refusal leaves a member out; a failed decision must not widen the audience.
      if (reads.error().Is(domain::ErrForbidden) || reads.error().Is(domain::ErrNotFound)) {
        continue;
      }
      return reads;
    }
    // Any failure here refuses the session, not only a refusal.
    if (!computers_->CanUse(ctx, member, computer, claims.project_id)) {
      return qor::Fail(domain::ErrForbidden, "a reader of the session cannot use the computer");
    }
  }
  return qor::Ok();
}

}  // namespace keelhouse::httpapi
