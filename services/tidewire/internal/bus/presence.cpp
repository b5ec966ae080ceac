/*
 * Validates presence and typing states, keeps them in an in-memory tracker and maps both records
 * to and from JSON. Each Apply method checks a state against the tracker clock's now while holding
 * the one mutex. It then keys the state (workspace/user/session for presence,
 * workspace/channel/user for typing) and inserts, replaces or erases the record. Presence keeps
 * the record with the latest expiry, while typing keeps whatever arrived last. Snapshot is the
 * only place that removes expired records that no later state has replaced.
 */
#include "services/tidewire/internal/bus/presence.hpp"

#include <chrono>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/patterns.hpp"
#include "services/tidewire/scope.hpp"

namespace tidewire::bus {
namespace {

using qor::Fail;

// Heartbeats set 30 s; the rest allows for clocks that run apart.
constexpr std::chrono::seconds kProtocolTTL{35};

// Reuses the shared Scope rules for a workspace/project/channel triple; the status's bool
// conversion is true when Validate succeeds. The tests show that an empty project with a channel
// passes, and so does an empty voice pair.
bool ValidScope(std::string_view workspace, std::string_view project, std::string_view channel) {
  Scope s{.workspace_id = std::string(workspace),
          .project_id = std::string(project),
          .channel_id = std::string(channel)};
  return static_cast<bool>(s.Validate());
}

// The key holds workspace, user and session only, so a new channel or status for the same session
// replaces the earlier record. An empty session is a key of its own, e.g. "ws1/u1/" beside
// "ws1/u1/s1".
std::string PresenceKey(const PresenceState& s) {
  return s.workspace_id + "/" + s.user_id + "/" + s.session_id;
}

std::string TypingKey(const TypingState& s) {
  return s.workspace_id + "/" + s.channel_id + "/" + s.user_id;
}

}  // namespace

// The voice location goes through the same scope check as the main one. A voice project needs a
// voice channel, but a voice channel alone is allowed. An unset expiry is refused, while one at or
// before now passes so that an expired state can still remove a record.
qor::Status PresenceState::Validate(qor::Time now) const {
  const bool valid =
      ValidScope(workspace_id, project_id, channel_id) &&
      ValidScope(workspace_id, voice_project_id, voice_channel_id) &&
      (session_id.empty() || validIdentifier(session_id)) &&
      (voice_project_id.empty() || !voice_channel_id.empty()) && validIdentifier(user_id) &&
      (status == "online" || status == "away" || status == "offline") &&
      expires_at != qor::Time{};
  if (!valid) return Fail(qor::ErrorKind::kInvalidArgument, "presence state is invalid");
  // Boundary: with now = T, an expiry of T+35 s passes and T+36 s fails.
  if (expires_at > now + kProtocolTTL) {
    return Fail(qor::ErrorKind::kInvalidArgument, "presence expiry exceeds the protocol TTL");
  }
  return qor::Ok();
}

// Unlike presence, a typing state needs a non-empty channel, because the channel is part of its
// key.
qor::Status TypingState::Validate(qor::Time now) const {
  if (!ValidScope(workspace_id, project_id, channel_id) || channel_id.empty() ||
      !validIdentifier(user_id) || expires_at == qor::Time{}) {
    return Fail(qor::ErrorKind::kInvalidArgument, "typing state is invalid");
  }
  if (expires_at > now + kProtocolTTL) {
    return Fail(qor::ErrorKind::kInvalidArgument, "typing expiry exceeds the protocol TTL");
  }
  return qor::Ok();
}

void WriteJson(qor::json::Writer& w, const PresenceState& s) {
  w.BeginObject();
  w.Key("workspaceId").String(s.workspace_id);
  if (!s.project_id.empty()) w.Key("projectId").String(s.project_id);
  if (!s.channel_id.empty()) w.Key("channelId").String(s.channel_id);
  if (!s.session_id.empty()) w.Key("sessionId").String(s.session_id);
  if (!s.voice_project_id.empty()) w.Key("voiceProjectId").String(s.voice_project_id);
  if (!s.voice_channel_id.empty()) w.Key("voiceChannelId").String(s.voice_channel_id);
  w.Key("userId").String(s.user_id);
  w.Key("status").String(s.status);
  w.Key("expiresAt").Time(s.expires_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, PresenceState& s) {
  o.Field("workspaceId", s.workspace_id);
  o.Field("projectId", s.project_id);
  o.Field("channelId", s.channel_id);
  o.Field("sessionId", s.session_id);
  o.Field("voiceProjectId", s.voice_project_id);
  o.Field("voiceChannelId", s.voice_channel_id);
  o.Field("userId", s.user_id);
  o.Field("status", s.status);
  o.Field("expiresAt", s.expires_at);
}

void WriteJson(qor::json::Writer& w, const TypingState& s) {
  w.BeginObject();
  w.Key("workspaceId").String(s.workspace_id);
  if (!s.project_id.empty()) w.Key("projectId").String(s.project_id);
  w.Key("channelId").String(s.channel_id);
  w.Key("userId").String(s.user_id);
  w.Key("typing").Bool(s.typing);
  w.Key("expiresAt").Time(s.expires_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, TypingState& s) {
  o.Field("workspaceId", s.workspace_id);
  o.Field("projectId", s.project_id);
  o.Field("channelId", s.channel_id);
  o.Field("userId", s.user_id);
  o.Field("typing", s.typing);
  o.Field("expiresAt", s.expires_at);
}

void PresenceTracker::ApplyPresence(const PresenceState& state) {
  std::lock_guard lock(mu_);
  const qor::Time now = clock_->Now();
  // Validate's status is used only for its bool conversion; its message is discarded.
  if (!state.Validate(now)) return;
  const std::string key = PresenceKey(state);
  auto it = presence_.find(key);
  // A later expiry on record means this state is older and arrived late.
  if (it != presence_.end() && it->second.expires_at > state.expires_at) return;
  // The age check above is strict, so a state with the same expiry as the record replaces it. An
  // expiry at or before now that got this far means the record's expiry is no later, so the erase
  // only ever drops an already expired record.
  if (state.expires_at > now) {
    // Offline states are stored like any other, which lets them refuse older online states;
    // Snapshot keeps them out of its copy.
    presence_.insert_or_assign(key, state);
  } else if (it != presence_.end()) {
    presence_.erase(it);
  }
}

bool PresenceTracker::IsCurrentPresence(const PresenceState& state) const {
  std::lock_guard lock(mu_);
  auto it = presence_.find(PresenceKey(state));
  // Compares the two expiries only, not the clock, so an expired record that has not yet been
  // purged can still make this false.
  return it == presence_.end() || !(it->second.expires_at > state.expires_at);
}

void PresenceTracker::ApplyTyping(const TypingState& state) {
  std::lock_guard lock(mu_);
  const qor::Time now = clock_->Now();
  if (!state.Validate(now)) return;
  const std::string key = TypingKey(state);
  // There is no age check: an expired or false state erases the key whether or not a record
  // exists.
  if (state.typing && state.expires_at > now) {
    typing_.insert_or_assign(key, state);
  } else {
    typing_.erase(key);
  }
}

// Not const because it erases. An expiry equal to now counts as expired, matching the "expires_at
// > now" test used when storing.
PresenceSnapshot PresenceTracker::Snapshot(std::string_view workspace_id) {
  std::lock_guard lock(mu_);
  const qor::Time now = clock_->Now();
  PresenceSnapshot out;
  for (auto it = presence_.begin(); it != presence_.end();) {
    if (!(it->second.expires_at > now)) {
      it = presence_.erase(it);
      continue;
    }
    // Offline records stay in the map, because they still refuse older states, but they are left
    // out of the copy.
    if (it->second.workspace_id == workspace_id && it->second.status != "offline") {
      out.presence.push_back(it->second);
    }
    ++it;
  }
  for (auto it = typing_.begin(); it != typing_.end();) {
    if (!(it->second.expires_at > now)) {
      it = typing_.erase(it);
      continue;
    }
    if (it->second.workspace_id == workspace_id) out.typing.push_back(it->second);
    ++it;
  }
  return out;
}

}  // namespace tidewire::bus
