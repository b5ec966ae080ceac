/*
 * Checks, compares and serializes Principal and Scope values. One table pairs each narrower Scope
 * member with its JSON key, and that table drives validation, containment, event filtering,
 * writing and decoding. As a result, the order of error checks and emitted keys always follows it.
 * Contains treats an empty narrower member as a wildcard, and AllowsEvent reverses that rule for
 * agent and session. validRealtimeGrantScope separately restricts which narrower members may
 * appear together.
 */
#include "services/tidewire/scope.hpp"

#include <array>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/event.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire {
namespace {

using qor::ErrorKind;
using qor::Fail;

// A pointer-to-member plus its key, so that one loop can read or write any narrower member through
// this->*field.
struct Member {
  std::string Scope::*field;
  std::string_view key;
};

// The narrower members in their JSON order.
constexpr std::array<Member, 7> kNarrower = {{
    {&Scope::project_id, "projectId"},
    {&Scope::channel_id, "channelId"},
    {&Scope::conversation_id, "conversationId"},
    {&Scope::document_id, "documentId"},
    {&Scope::agent_id, "agentId"},
    {&Scope::session_id, "sessionId"},
    {&Scope::connector_installation_id, "connectorInstallationId"},
}};

// An empty broad value matches anything, including an empty narrow one, but not the reverse: ("",
// "ch1") gives true and ("ch1", "") gives false.
bool EmptyOrEqual(const std::string& broad, const std::string& narrow) {
  return broad.empty() || broad == narrow;
}

}  // namespace

// user_id must pass validIdentifier even when empty, so an empty user fails. identity_id is
// checked only when present.
qor::Status Principal::Validate() const {
  if (!validIdentifier(user_id)) {
    return Fail(ErrorKind::kInvalidArgument, "principal userId is invalid");
  }
  if (!identity_id.empty() && !validIdentifier(identity_id)) {
    return Fail(ErrorKind::kInvalidArgument, "principal identityId is invalid");
  }
  return qor::Ok();
}

// The workspace is checked first, then members in table order, and the first failure wins. A scope
// with an invalid channel and an invalid agent therefore reports "scope channelId is invalid".
qor::Status Scope::Validate() const {
  if (!validIdentifier(workspace_id)) {
    return Fail(ErrorKind::kInvalidArgument, "scope workspaceId is invalid");
  }
  for (const Member& m : kNarrower) {
    const std::string& value = this->*m.field;
    if (!value.empty() && !validIdentifier(value)) {
      return Fail(ErrorKind::kInvalidArgument, qor::StrCat("scope ", m.key, " is invalid"));
    }
  }
  return qor::Ok();
}

// The workspace must match exactly. For example, {W, project P} contains {W, P, channel C},
// because its empty channel matches "C". The reverse fails, because channel "C" does not match "".
bool Scope::Contains(const Scope& candidate) const {
  if (workspace_id != candidate.workspace_id) return false;
  for (const Member& m : kNarrower) {
    if (!EmptyOrEqual(this->*m.field, candidate.*m.field)) return false;
  }
  return true;
}

bool Scope::AllowsEvent(const EventEnvelope& event) const {
  const tidewire::Scope c = event.Scope();
  if (workspace_id != c.workspace_id) return false;
  for (const Member& m : kNarrower) {
    // Agent and session point the other way: an event that names one reaches only sockets
    // limited to that same one.
    bool reversed = m.field == &Scope::agent_id || m.field == &Scope::session_id;
    // With agent "A" on the socket and none on the event, the reversed check is EmptyOrEqual("",
    // "A"), which is true. With no agent on the socket and agent "A" on the event, it is
    // EmptyOrEqual("A", ""), which is false.
    bool ok = reversed ? EmptyOrEqual(c.*m.field, this->*m.field)
                       : EmptyOrEqual(this->*m.field, c.*m.field);
    if (!ok) return false;
  }
  return true;
}

// The branches run in priority order: document, connector installation, session, agent. The first
// member present decides the result. A session allows a channel but needs an agent, while an agent
// without a session forbids a channel. Project and workspace are never read.
bool validRealtimeGrantScope(const Scope& s) {
  if (!s.document_id.empty()) {
    return s.channel_id.empty() && s.conversation_id.empty() && s.agent_id.empty() &&
           s.session_id.empty() && s.connector_installation_id.empty();
  }
  if (!s.connector_installation_id.empty()) {
    return s.channel_id.empty() && s.conversation_id.empty() && s.agent_id.empty() &&
           s.session_id.empty();
  }
  if (!s.session_id.empty()) {
    return !s.agent_id.empty() && s.conversation_id.empty();
  }
  if (!s.agent_id.empty()) {
    return s.channel_id.empty() && s.conversation_id.empty();
  }
  return true;
}

void WriteJson(qor::json::Writer& w, const Principal& p) {
  w.BeginObject();
  w.Key("userId").String(p.user_id);
  if (!p.identity_id.empty()) w.Key("identityId").String(p.identity_id);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, Principal& p) {
  o.Field("userId", p.user_id);
  o.Field("identityId", p.identity_id);
}

// The workspace is always written, even when empty. Empty narrower members are skipped, so
// decoding the output gives back an equal scope.
void WriteJson(qor::json::Writer& w, const Scope& s) {
  w.BeginObject();
  w.Key("workspaceId").String(s.workspace_id);
  for (const Member& m : kNarrower) {
    const std::string& value = s.*m.field;
    if (!value.empty()) w.Key(m.key).String(value);
  }
  w.EndObject();
}

// Offers the same keys that WriteJson emits, which is what makes the round trip in the tests hold.
void DecodeJson(qor::json::ObjectReader& o, Scope& s) {
  o.Field("workspaceId", s.workspace_id);
  for (const Member& m : kNarrower) o.Field(m.key, s.*m.field);
}

}  // namespace tidewire
