/*
 * Authenticates gateway requests and answers actor-context introspection. bearerToken extracts the
 * token from the Authorization header. Server::authenticate wraps a handler: it checks each
 * request's token against auth_, may narrow the result with an actor context resolved through
 * actors_, and passes the request on with a Principal and the raw auth material stored in the
 * request context. handleRuntimeActorContextIntrospect runs behind that wrapper, reads the stored
 * Principal, and reports the user actor that a submitted token resolves to.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/gateway/mcp.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"
#include "services/portlatch/internal/gateway/server.hpp"

namespace portlatch::gateway {
namespace {

using qor::net::Request;
using qor::net::Response;

// Upper bound, in bytes, on the token field alone; a longer token is refused before it reaches the
// authenticator.
constexpr std::size_t kMaxBearerBytes = 65536;
constexpr std::string_view kWorkloadPrincipalActor = "workspace-agent";

Response Unauthenticated(std::string_view detail) {
  return problem(401, "unauthenticated", detail);
}

}  // namespace

std::optional<std::string> bearerToken(std::string_view authorization) {
  // Fields split at runs of Unicode white space; a third field is enough to refuse.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  // Decodes one rune at the offset and reports its byte length through size, so both scans advance
  // by whole code points; a rune that fails to decode counts as non-space and joins the current
  // field.
  auto space_at = [&](std::size_t at, std::size_t& size) {
    const qor::text::Rune r = qor::text::DecodeRune(authorization.substr(at));
    size = r.size;
    return r.valid && qor::text::IsSpace(r.cp);
  };
  // Example: "bearer   abc" gives the fields "bearer" and "abc" and returns "abc", because the
  // scheme match ignores ASCII case; "Bearer a b" reaches three fields and is refused.
  while (i < authorization.size() && fields.size() < 3) {
    std::size_t size = 0;
    while (i < authorization.size() && space_at(i, size)) i += size;
    const std::size_t start = i;
    while (i < authorization.size() && !space_at(i, size)) i += size;
    if (i > start) fields.push_back(authorization.substr(start, i - start));
  }
  if (fields.size() != 2 || !qor::text::EqualFoldAscii(fields[0], "Bearer") ||
      fields[1].size() > kMaxBearerBytes) {
    return std::nullopt;
  }
  return std::string(fields[1]);
}

qor::net::Handler Server::authenticate(qor::net::Handler next) const {
  return [this, next = std::move(next)](Request& req) -> Response {
    // Read before the headers are replaced below; an absent header becomes empty, which means no
    // actor context.
    const std::string actor_context(req.headers.Get("X-QOR-Actor-Context").value_or(""));
    const auto token = bearerToken(req.headers.Get("Authorization").value_or(""));
    if (!token) return Unauthenticated("Invalid workspace workload identity");
    auto identity = auth_->Authenticate(req.ctx, *token);
    if (!identity || !identity->Validate()) {
      return Unauthenticated("Invalid workspace workload identity");
    }
    // Defaults for a bare workload identity; a resolved actor context replaces all of them except
    // WorkspaceID and AgentID.
    domain::Principal principal;
    principal.WorkspaceID = identity->WorkspaceID;
    principal.AgentID = identity->AgentID;
    principal.ActorType = "workspace_agent";
    principal.ActorID = std::string(kWorkloadPrincipalActor);
    principal.Role = "agent";
    const bool inspection = managementMCPInspectionPath(req.path);
    if (!actor_context.empty()) {
      if (actors_ == nullptr) return Unauthenticated("Invalid actor context");
      auto actor = actors_->ResolveActorContext(req.ctx, actor_context, identity->WorkspaceID);
      // The actor context must resolve within the token's workspace and name the same agent as the
      // token, so one agent cannot present another agent's context.
      if (!actor || !actor->Validate(identity->WorkspaceID) ||
          actor->AgentID != identity->AgentID) {
        return Unauthenticated("Invalid actor context");
      }
      // An agent identity that presents an actor context must bind a session, except on management
      // MCP inspection paths.
      if (!identity->AgentID.empty() && actor->SessionID.empty() && !inspection) {
        return Unauthenticated("Invalid agent session scope");
      }
      principal.SessionID = actor->SessionID;
      principal.ProjectID = actor->ProjectID;
      principal.ChannelID = actor->ChannelID;
      principal.ActorType = actor->ActorType;
      principal.ActorID = actor->ActorID;
      principal.Role = actor->Role;
      principal.BoundConnectionID = actor->ConnectionID;
      principal.ToolScope = actor->ToolScope;
    }
    // Without an actor context SessionID stays empty, so an agent identity on any /mcp/ path that
    // is not an inspection path is refused here.
    if (req.path.starts_with("/mcp/") && !identity->AgentID.empty() &&
        principal.SessionID.empty() && !inspection) {
      return Unauthenticated("An authenticated agent session is required");
    }

    // Downstream handlers see only the listed headers; Authorization and the actor context header
    // are dropped and travel only as authMaterial in the context.
    Request clone = req;
    clone.ctx = req.ctx.WithValue(kPrincipalKey, std::move(principal))
                    .WithValue(kAuthMaterialKey, authMaterial{*token, actor_context});
    clone.headers.Clear();
    for (std::string_view name :
         {"Content-Type", "Accept", "MCP-Protocol-Version", "MCP-Session-Id", "Last-Event-ID"}) {
      const auto value = req.headers.Get(name);
      if (value && !value->empty()) clone.headers.Set(name, *value);
    }
    return next(clone);
  };
}

Response Server::handleRuntimeActorContextIntrospect(Request& req) const {
  if (actors_ == nullptr) {
    return problem(503, "dependency_unavailable", "Actor context introspection is not available");
  }
  // Only principals whose ActorID and Role still hold the workload defaults from authenticate
  // pass, so a request whose actor context replaced them is refused.
  const domain::Principal* principal = req.ctx.Value(kPrincipalKey);
  if (principal == nullptr || !ValidWorkspaceID(principal->WorkspaceID) ||
      principal->ActorID != kWorkloadPrincipalActor || principal->Role != "agent") {
    return Unauthenticated("Invalid workspace workload identity");
  }
  // A malformed or oversized body, or a token that fails the format check, gets a 400; a
  // well-formed token that does not resolve or does not qualify gets a 401.
  const Response invalid_body = problem(400, "actor_context_invalid", "The actor context is invalid");
  std::string token;
  if (req.body_too_large ||
      !qor::json::DecodeObject(req.body, qor::json::DecodeOptions{},
                               [&](qor::json::ObjectReader& o) { o.Field("actorContext", token); })) {
    return invalid_body;
  }
  if (!ValidActorContextToken(token)) return invalid_body;
  const Response refused = problem(401, "actor_context_invalid", "The actor context is invalid");
  auto actor = actors_->ResolveActorContext(req.ctx, token, principal->WorkspaceID);
  if (!actor || !actor->Validate(principal->WorkspaceID)) return refused;
  // Only user actors bound to the calling agent are reported. A session, when present, must be
  // valid, and an actor without a session may not carry a project or channel.
  if (actor->ActorType != "user") return refused;
  if (principal->AgentID.empty() || principal->AgentID != actor->AgentID ||
      (!actor->SessionID.empty() && !domain::ValidSessionID(actor->SessionID))) {
    return refused;
  }
  if (actor->SessionID.empty() && (!actor->ProjectID.empty() || !actor->ChannelID.empty())) {
    return refused;
  }
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("actorId").String(actor->ActorID);
  w.Key("actorType").String(actor->ActorType);
  w.Key("agentId").String(actor->AgentID);
  w.Key("channelId").String(actor->ChannelID);
  w.Key("projectId").String(actor->ProjectID);
  w.Key("sessionId").String(actor->SessionID);
  w.Key("workspaceId").String(actor->WorkspaceID);
  w.EndObject();
  return jsonResponse(200, body);
}

}  // namespace portlatch::gateway
