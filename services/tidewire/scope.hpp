#pragma once
// Who (Principal) and which part of a workspace (Scope): the records every realtime decision
// is made over, their checks and their containment rule. Everything here is a pure function
// over values and safe from any number of threads.

#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace tidewire {

struct EventEnvelope;

// {"userId", "identityId" (omitted when empty)}.
struct Principal {
  std::string user_id;
  std::string identity_id;

  // "principal userId is invalid" or "principal identityId is invalid" (invalid argument).
  qor::Status Validate() const;
  friend bool operator==(const Principal&, const Principal&) = default;
};

// A workspace and optionally narrower parts of it; empty members are absent. JSON: the
// workspace always, the others omitted when empty, in the order declared here. (The empty
// initializers let designated initializers leave members out without a warning.)
struct Scope {
  std::string workspace_id{};               // "workspaceId"
  std::string project_id{};                 // "projectId"
  std::string channel_id{};                 // "channelId"
  std::string conversation_id{};            // "conversationId"
  std::string document_id{};                // "documentId"
  std::string agent_id{};                   // "agentId"
  std::string session_id{};                 // "sessionId"
  std::string connector_installation_id{};  // "connectorInstallationId"

  // "scope workspaceId is invalid", or "scope <key> is invalid" naming one invalid narrower
  // member (invalid argument).
  qor::Status Validate() const;
  // True when this scope is broader than or equal to the candidate: the same workspace, and
  // every narrower member of this scope empty or equal to the candidate's.
  bool Contains(const Scope& candidate) const;
  // True when a socket limited to this scope may receive the (enriched) event: as Contains,
  // except that an event naming an agent or a session needs this scope to name the same one.
  bool AllowsEvent(const EventEnvelope& event) const;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// The scope shapes a realtime ticket may carry: workspace; channel; conversation with or
// without its channel; agent; agent with session, with or without a channel; document;
// connector installation; each with or without a project. The workspace is not looked at.
bool validRealtimeGrantScope(const Scope& scope);

void WriteJson(qor::json::Writer& w, const Principal& p);
void DecodeJson(qor::json::ObjectReader& o, Principal& p);
void WriteJson(qor::json::Writer& w, const Scope& s);
void DecodeJson(qor::json::ObjectReader& o, Scope& s);

}  // namespace tidewire
