// The direct-message MCP server "qor.dm": from the activity it runs in, an agent lists who it
// may write to privately, writes to them as itself, and reads its conversation with the
// person whose turn it runs. Where the agent writes from comes only from the verified actor
// context, never from the tool arguments, and why a tool failed is never told to the agent.
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/collaboration/agent_dms.hpp"
#include "services/keelhouse/internal/collaboration/message_cursor.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_mcp.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

// 2 << 20 is 2097152 bytes (2 MiB). The same constant limits the route body and the read in
// ReadAgentMCPCall, so both cut off at the same size.
constexpr std::size_t kAgentDMBodyLimit = 2 << 20;
// Upper bound in bytes on a dm_send idempotency key. AgentDMTool refuses a longer key, and also an
// empty one, before the audit.
constexpr std::size_t kAgentDMMaxIdempotencyKey = 128;
constexpr std::string_view kServerName = "qor.dm";
// The one text sent to the agent for every failed tool call, whatever the cause, so no failure
// reason reaches the agent.
constexpr std::string_view kFailureText =
    "DM operation denied or unavailable. Check recipient, current permissions and arguments.";

// One catalogue entry. DMToolList types every listed property as a string, puts required in the
// schema's required array, and turns read_only into the readOnlyHint annotation.
struct DMTool {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> properties;
  std::vector<std::string_view> required;
  bool read_only = false;
};

// Built once on first use. Its order is the order in which tools/list reports the tools.
const std::vector<DMTool>& DMTools() {
  static const std::vector<DMTool> tools = {
      {"dm_recipients",
       "List workspace users who may receive a DM with context from this activity.",
       {},
       {},
       true},
      {"dm_read",
       "Read this private DM's history, only while executing in that DM. Follow nextCursor for "
       "subsequent pages.",
       {"cursor"},
       {},
       true},
      {"dm_send",
       "Send a private message as this agent to an authorized user. It opens or reuses this "
       "agent's continuous DM with that user. Put the relevant context of the current activity "
       "into the body, so that the user's reply can continue in the DM. Give every message its "
       "own unique idempotencyKey and reuse it only when retrying that message. Sending neither "
       "resumes the source activity nor starts another agent turn.",
       {"userId", "body", "idempotencyKey"},
       {"userId", "body", "idempotencyKey"},
       false},
  };
  return tools;
}

// Builds the tools/list result as {"tools":[...]}. Each tool carries its name, its description, an
// object inputSchema that lists its properties, its required keys and additionalProperties false,
// and a single readOnlyHint annotation.
std::string DMToolList() {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("tools").BeginArray();
  for (const DMTool& tool : DMTools()) {
    w.BeginObject().Key("name").String(tool.name).Key("description").String(tool.description);
    w.Key("inputSchema").BeginObject().Key("type").String("object");
    w.Key("properties").BeginObject();
    for (std::string_view p : tool.properties) {
      w.Key(p).BeginObject().Key("type").String("string").EndObject();
    }
    w.EndObject().Key("required").BeginArray();
    for (std::string_view r : tool.required) w.String(r);
    w.EndArray().Key("additionalProperties").Bool(false).EndObject();
    w.Key("annotations").BeginObject().Key("readOnlyHint").Bool(tool.read_only).EndObject();
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// Serialises any value that has a WriteJson(Writer&, const T&) overload into a fresh string, which
// becomes the tool's result text.
template <class T>
std::string JsonText(const T& value) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, value);
  return out;
}

}  // namespace

// The "arguments" of a tools/call; every key optional.
struct AgentDMArguments {
  // Filled from the userId, body, idempotencyKey and cursor keys; a key that is absent leaves its
  // field empty. dm_send uses the first three and dm_read uses only cursor.
  std::string user_id;
  std::string body;
  std::string idempotency_key;
  std::string cursor;
};

// The body limit given here matches the one ReadAgentMCPCall enforces, so an oversized body is cut
// off at the same size on both paths.
void Server::RegisterAgentDMMCPRoutes(qor::net::Mux& root) {
  AddWithBodyLimit(
      root, "POST /internal/v1/agent-dm/mcp",
      ServiceHandler([this](qor::net::Request& r) { return AgentDMMCP(r); }, {"portlatch"}),
      kAgentDMBodyLimit);
}

qor::net::Response Server::AgentDMMCP(qor::net::Request& req) {
  // Both are filled by the reader callback during ReadAgentMCPCall and read later by the dispatch
  // lambda, which captures them by reference.
  std::string tool;
  AgentDMArguments args;
  // Checks the workload and the actor context and parses the envelope. Any failure comes back as a
  // finished HTTP response, which is returned unchanged, so no tool runs.
  auto call = ReadAgentMCPCall(req, kAgentDMBodyLimit, *workload_introspector_, *agent_proxy_,
                               [&](qor::json::ObjectReader& p) {
                                 p.Field("name", tool);
                                 p.Object("arguments", [&](qor::json::ObjectReader& a) {
                                   a.Field("userId", args.user_id);
                                   a.Field("body", args.body);
                                   a.Field("idempotencyKey", args.idempotency_key);
                                   a.Field("cursor", args.cursor);
                                 });
                               });
  if (!call) return std::move(call.error());
  // Where the agent writes from is the verified turn, never anything the agent sent.
  const ActorContextClaims& actor = call->caller.actor;
  // Every field comes from the verified actor claims. None of the tool arguments can change the
  // workspace, agent, session, project or channel that a DM is written from.
  const collaboration::AgentDMSource source{.workspace_id = actor.workspace_id,
                                            .agent_id = actor.agent_id,
                                            .session_id = actor.session_id,
                                            .user_id = actor.user_id,
                                            .project_id = actor.project_id,
                                            .channel_id = actor.channel_id};

  return DispatchAgentMCP(
      call->rpc, {.server_name = kServerName,
                  .tools = DMToolList,
                  .call = [&](const JsonRpcRequest& rpc) {
                    // Lets AgentDMTool replace the whole reply, for example with the audit
                    // refusal. In that case the reply is sent as it is, without a JSON-RPC result
                    // wrapper.
                    std::optional<qor::net::Response> responded;
                    auto result = AgentDMTool(req, responded, source, tool, args);
                    if (responded) return std::move(*responded);
                    // The agent is never told why; the log is.
                    if (!result && !IsExpectedDomainError(result.error())) {
                      logger_.Error("agent direct message failed",
                                    {{"error", result.error()},
                                     {"tool", tool},
                                     {"requestId", RequestID(req.ctx)}});
                    }
                    // Both outcomes return HTTP 200 with a JSON-RPC result: a success carries the
                    // tool's JSON text, and a failure carries the fixed text with isError set.
                    const std::string content = result
                                                    ? MCPTextToolResult(*result, false)
                                                    : MCPTextToolResult(kFailureText, true);
                    return WriteJson(200, JsonRpcResult(rpc.id, content));
                  }});
}

qor::Result<std::string> Server::AgentDMTool(const qor::net::Request& req,
                                             std::optional<qor::net::Response>& responded,
                                             const collaboration::AgentDMSource& source,
                                             std::string_view tool,
                                             const AgentDMArguments& args) {
  // Tool names are compared exactly, so "DM_SEND" or "dm_Send" fall through to the not-found
  // branch below.
  if (tool == "dm_recipients") {
    auto recipients = collaboration_->AgentDMRecipients(req.ctx, source);
    if (!recipients) return qor::Fail(recipients.error());
    std::string out;
    qor::json::Writer w(out);
    w.BeginArray();
    for (const collaboration::AgentDMRecipient& r : *recipients) WriteJson(w, r);
    w.EndArray();
    return out;
  }
  if (tool == "dm_read") {
    // An empty cursor, as sent when no cursor key is given, is accepted. A cursor that cannot be
    // decoded fails the call before any read happens.
    auto decoded = collaboration::DecodeMessageCursor(args.cursor);
    if (!decoded) return qor::Fail(decoded.error());
    auto page = collaboration_->ReadAgentDM(req.ctx, source, *decoded);
    if (!page) return qor::Fail(page.error());
    return JsonText(*page);
  }
  // Any other name, including an empty one, fails here before the audit, so no audit row is
  // written for it.
  if (tool != "dm_send") return qor::Fail(domain::ErrNotFound, "no such tool");
  // The key is the caller's own and kept as sent; a bad one is refused before the audit.
  if (args.idempotency_key.empty() || args.idempotency_key.size() > kAgentDMMaxIdempotencyKey) {
    return qor::Fail(domain::ErrConflict, "invalid idempotency key");
  }
  // The attempt is recorded before anything is sent, and nothing is sent without it.
  if (auto refusal = AuditRequired(
          req, source.workspace_id, source.user_id, "agent.dm.send", "agent", source.agent_id,
          {{"sessionId", qor::json::Value::String(source.session_id)},
           {"recipientId", qor::json::Value::String(args.user_id)}})) {
    // The caller returns responded before it looks at the result, so this conflict is never shown
    // to the agent.
    responded = std::move(*refusal);
    return qor::Fail(domain::ErrConflict, "audit unavailable");
  }
  // Every attempt, a retry included, has already been audited at this point. The service receives
  // the key as the mutation's idempotency key and decides whether this is a repeat or a clash.
  auto sent = collaboration_->SendAgentDM(req.ctx, source, args.user_id, args.body,
                                          collaboration::Mutation{args.idempotency_key});
  if (!sent) return qor::Fail(sent.error());
  return JsonText(sent->value);
}

}  // namespace keelhouse::httpapi
