// Presence heartbeats and typing notices: checked with keelhouse, stamped with a short
// expiry and fanned out over the bus. Nothing here is stored.

#include <chrono>
#include <string>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/internal/server/server.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using qor::net::Request;
using qor::net::Response;

// Each published presence or typing state stops being current 30 seconds after it was stamped
// unless a newer one replaces it.
constexpr qor::Nanos kStateTTL = 30s;
// The workspace id is appended to each prefix, giving one subject per workspace. The realtime
// sockets subscribe to the same strings.
constexpr std::string_view kPresenceSubjectPrefix = "qx.collaboration.presence.";
constexpr std::string_view kTypingSubjectPrefix = "qx.collaboration.typing.";

struct presenceRequest {
  Principal principal;
  Scope scope;
  std::string status;
  std::string session_id;
  std::string voice_project_id;
  std::string voice_channel_id;
};
// Request keys are camelCase; the session and voice ids are optional and checked in
// validPresenceRequest.
void DecodeJson(qor::json::ObjectReader& o, presenceRequest& r) {
  o.Field("principal", r.principal);
  o.Field("scope", r.scope);
  o.Field("status", r.status);
  o.Field("sessionId", r.session_id);
  o.Field("voiceProjectId", r.voice_project_id);
  o.Field("voiceChannelId", r.voice_channel_id);
}

struct typingRequest {
  Principal principal;
  Scope scope;
  bool typing = false;
};
void DecodeJson(qor::json::ObjectReader& o, typingRequest& r) {
  o.Field("principal", r.principal);
  o.Field("scope", r.scope);
  o.Field("typing", r.typing);
}

// Presence and typing live at the workspace, project and channel levels only.
bool namesNothingNarrower(const Scope& s) {
  return s.conversation_id.empty() && s.document_id.empty() && s.agent_id.empty() &&
         s.session_id.empty() && s.connector_installation_id.empty();
}

// The voice scope takes its workspace from the request scope. When no voice ids are sent it is the
// bare workspace scope, so the Validate call below then depends only on the workspace id.
Scope voiceScope(const presenceRequest& r) {
  return Scope{.workspace_id = r.scope.workspace_id,
               .project_id = r.voice_project_id,
               .channel_id = r.voice_channel_id};
}

// Rejects a voice project given without a voice channel. For example, voiceProjectId "p1" with an
// empty voiceChannelId returns false before the voice scope is built.
bool validPresenceRequest(const presenceRequest& r) {
  if (!r.principal.Validate() || !r.scope.Validate() || !namesNothingNarrower(r.scope)) {
    return false;
  }
  if (r.status != "online" && r.status != "away" && r.status != "offline") return false;
  if (!r.session_id.empty() && !validIdentifier(r.session_id)) return false;
  if (!r.voice_project_id.empty() && r.voice_channel_id.empty()) return false;
  return static_cast<bool>(voiceScope(r).Validate());
}

// Serializes either state type through its WriteJson overload. The same text is both published and
// returned in the response body.
std::string stateJSON(const auto& state) {
  std::string text;
  qor::json::Writer w(text);
  WriteJson(w, state);
  return text;
}

}  // namespace

Response Server::handlePresence(Request& req) const {
  presenceRequest body;
  Response refusal;
  // On a decoding failure, decodeJSON has already written the error response into refusal.
  if (!decodeJSON(req, refusal, body)) return refusal;
  if (!validPresenceRequest(body)) {
    return writeProblem(400, "invalid_presence", "A valid presence heartbeat is required.");
  }
  if (!authorize(req.ctx, body.principal, "presence.heartbeat", body.scope).allowed) {
    return writeProblem(403, "forbidden", "Presence is not allowed in this scope.");
  }
  // Clearing the voice fields before the voice check means an offline heartbeat never needs
  // voice.join and never advertises a voice channel.
  if (body.status == "offline") {
    body.voice_project_id.clear();
    body.voice_channel_id.clear();
  }
  // voice.join is checked against the voice channel's own project and channel, which may differ
  // from the heartbeat scope.
  if (!body.voice_channel_id.empty() &&
      !authorize(req.ctx, body.principal, "voice.join", voiceScope(body)).allowed) {
    return writeProblem(403, "forbidden", "Voice presence is not allowed in this channel.");
  }
  const bus::PresenceState state{.workspace_id = body.scope.workspace_id,
                                 .project_id = body.scope.project_id,
                                 .channel_id = body.scope.channel_id,
                                 .session_id = body.session_id,
                                 .voice_project_id = body.voice_project_id,
                                 .voice_channel_id = body.voice_channel_id,
                                 .user_id = body.principal.user_id,
                                 .status = body.status,
                                 .expires_at = now() + kStateTTL};
  std::string payload = stateJSON(state);
  // When the publish fails, the request gets a 503 and the local tracker is left unchanged, so
  // this instance never shows state that other instances did not receive.
  if (!bus_.Publish(req.ctx, std::string(kPresenceSubjectPrefix) + state.workspace_id, payload)) {
    return writeProblem(503, "fanout_unavailable", "Presence fanout is unavailable.");
  }
  // The own subscription will apply it too; applying now lets this instance's next snapshot
  // see it without waiting for the bus.
  presence_.ApplyPresence(state);
  // Returns 202 with exactly the JSON that was published, including the stamped expires_at.
  return writeJSONText(202, std::move(payload));
}

Response Server::handleTyping(Request& req) const {
  typingRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  // Typing needs a channel id, so scopes at workspace or project level are rejected here even
  // though presence accepts them.
  if (!body.principal.Validate() || !body.scope.Validate() || body.scope.channel_id.empty() ||
      !namesNothingNarrower(body.scope)) {
    return writeProblem(400, "invalid_typing", "Typing state requires a channel scope.");
  }
  if (!authorize(req.ctx, body.principal, "typing.publish", body.scope).allowed) {
    return writeProblem(403, "forbidden", "Typing is not allowed in this channel.");
  }
  // Unlike presence, there are no voice fields, so one authorization against the channel scope is
  // enough.
  const bus::TypingState state{.workspace_id = body.scope.workspace_id,
                               .project_id = body.scope.project_id,
                               .channel_id = body.scope.channel_id,
                               .user_id = body.principal.user_id,
                               .typing = body.typing,
                               .expires_at = now() + kStateTTL};
  std::string payload = stateJSON(state);
  // Unlike presence, the local tracker learns typing only from its own subscription.
  if (!bus_.Publish(req.ctx, std::string(kTypingSubjectPrefix) + state.workspace_id, payload)) {
    return writeProblem(503, "fanout_unavailable", "Typing fanout is unavailable.");
  }
  // Returns 202 with the published payload.
  return writeJSONText(202, std::move(payload));
}

}  // namespace tidewire::server
