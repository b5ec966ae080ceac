#pragma once
// Presence (who is online, away or offline, per session) and typing: short-lived facts kept
// in memory and shared between processes over the bus as the JSON of the records below.
// Each fact carries its own expiry; there is no timer, expired facts leave at the next
// snapshot or at the next state for their key.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace tidewire::bus {

// One user's presence in one session. JSON: "workspaceId", "projectId", "channelId",
// "sessionId", "voiceProjectId", "voiceChannelId" (these five omitted when empty), "userId",
// "status", "expiresAt".
struct PresenceState {
  std::string workspace_id{};
  std::string project_id{};
  std::string channel_id{};
  std::string session_id{};
  std::string voice_project_id{};
  std::string voice_channel_id{};
  std::string user_id{};
  std::string status{};  // "online", "away" or "offline"
  qor::Time expires_at{};

  // "presence state is invalid", then "presence expiry exceeds the protocol TTL" for an
  // expiry more than 35 s after now. A past expiry passes.
  qor::Status Validate(qor::Time now) const;
  friend bool operator==(const PresenceState&, const PresenceState&) = default;
};

// One user typing in one channel. JSON: "workspaceId", "projectId" (omitted when empty),
// "channelId", "userId", "typing", "expiresAt".
struct TypingState {
  std::string workspace_id{};
  std::string project_id{};
  std::string channel_id{};
  std::string user_id{};
  bool typing = false;
  qor::Time expires_at{};

  // "typing state is invalid", then "typing expiry exceeds the protocol TTL".
  qor::Status Validate(qor::Time now) const;
  friend bool operator==(const TypingState&, const TypingState&) = default;
};

void WriteJson(qor::json::Writer& w, const PresenceState& s);
void DecodeJson(qor::json::ObjectReader& o, PresenceState& s);
void WriteJson(qor::json::Writer& w, const TypingState& s);
void DecodeJson(qor::json::ObjectReader& o, TypingState& s);

struct PresenceSnapshot {
  std::vector<PresenceState> presence;  // current, not "offline", in no particular order
  std::vector<TypingState> typing;      // current, in no particular order
};

// The process's current presence and typing facts. Every operation holds one lock from start
// to end, so the tracker is safe from any number of threads. The clock is not owned.
class PresenceTracker {
 public:
  explicit PresenceTracker(const qor::Clock& clock = qor::DefaultClock()) : clock_(&clock) {}

  // Records a state unless it is invalid or older (an earlier expiry) than the one on record
  // for its workspace, user and session; an expired state removes the record. Invalid states
  // are dropped silently.
  void ApplyPresence(const PresenceState& state);
  // False only when the record for the state's key expires later than the state.
  bool IsCurrentPresence(const PresenceState& state) const;
  // Records a typing state that is true and unexpired; any other valid state ends the record
  // for its workspace, channel and user. The last one applied wins.
  void ApplyTyping(const TypingState& state);
  // Copies of the current facts of one workspace; expired records of every workspace are
  // removed on the way.
  PresenceSnapshot Snapshot(std::string_view workspace_id);

 private:
  const qor::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, PresenceState, std::less<>> presence_;  // guarded by mu_
  std::map<std::string, TypingState, std::less<>> typing_;      // guarded by mu_
};

}  // namespace tidewire::bus
