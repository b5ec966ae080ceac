/*
 * Answers two realtime questions: which permission a socket action needs on a scope and whether to
 * grant it, and which events of a workspace's log a caller may receive. RealtimeAction maps an
 * action to a permission through NarrowestLevel. AuthorizeRealtime checks that permission with the
 * Authorizer and then insists that the caller's scope equals the chain of ids the decision
 * resolved. VisibleEvents checks workspace.read once, then walks the log page by page through the
 * supplied reader. It rebuilds each event's scope with EventResourceScope (which reads extra ids
 * from the JSON payload) and keeps only events that pass the same subscribe decision.
 */
#include "services/keelhouse/internal/collaboration/event_reads.hpp"

#include <utility>

#include "libs/json/decode.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Limits outside 1..kMaxLimit fall back to kDefaultLimit, so 0, -5 and 501 all become 100 while
// 500 is kept.
constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 500;
// The log is always read in pages of this size, whatever the caller's limit.
constexpr int kEventReadsReadPage = 500;

// The subscribe/heartbeat and publish rows of the action table differ only in the
// permissions they give.
struct LevelPermissions {
  // One permission per level, ordered from the narrowest (document) to the widest (workspace),
  // matching the checks in NarrowestLevel.
  std::string_view document, message, channel, agent, connector, project, workspace;
};
// Used for subscribe and heartbeat.
constexpr LevelPermissions kReadLevels{kActionDocumentRead, kActionMessageRead,
                                       kActionChannelRead,  kActionAgentRead,
                                       kActionConnectorRead, kActionProjectRead,
                                       kActionWorkspaceRead};
// Used for publish.
constexpr LevelPermissions kWriteLevels{kActionDocumentWrite, kActionMessageWrite,
                                        kActionChannelWrite,  kActionAgentWrite,
                                        kActionConnectorWrite, kActionProjectWrite,
                                        kActionWorkspaceWrite};

// The first non-empty id in the order document, conversation, channel, agent or session,
// connector, project picks the level. A scope with a project and a document yields the document
// permission. An empty scope, or one naming only a workspace, yields the workspace permission.
// Every path returns a value, so the read and write rows never give nullopt.
std::string_view NarrowestLevel(const LevelPermissions& p, const ResourceScope& s) {
  if (!s.document_id.empty()) return p.document;
  if (!s.conversation_id.empty()) return p.message;
  if (!s.channel_id.empty()) return p.channel;
  // A session id alone reaches the agent level, as does an agent id alone.
  if (!s.agent_id.empty() || !s.session_id.empty()) return p.agent;
  if (!s.connector_installation_id.empty()) return p.connector;
  if (!s.project_id.empty()) return p.project;
  return p.workspace;
}

// The three payload keys the scope of an event may take ids from.
struct PayloadIds {
  // Top-level "agentId".
  std::string agent_id;
  // Top-level "sessionId".
  std::string session_id;
  // "agentId" nested in the "session" object, used only when the top-level one is empty.
  std::string session_agent_id;
};

// Only a JSON string is copied; numbers, objects and other kinds leave out unchanged. For example,
// {"agentId":5} keeps agent_id empty.
void TextOf(qor::json::Element e, std::string& out) {
  if (e.kind() == qor::json::Kind::kString) out = std::string(e.text());
}

// Never fails: a payload or key that does not decode leaves its ids empty.
PayloadIds DecodePayloadIds(std::string_view payload) {
  PayloadIds ids;
  // An empty payload skips decoding entirely.
  if (payload.empty()) return ids;
  qor::json::DecodeOptions options;
  // Extra keys are ignored, a repeated key keeps its last value, and a top-level null decodes as
  // an empty object instead of failing.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  options.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  // Decoding fills a separate value so that a payload that fails midway cannot leave some ids set;
  // only a successful decode is copied into ids.
  PayloadIds read;
  qor::Status s = qor::json::DecodeObject(payload, options, [&](qor::json::ObjectReader& o) {
    o.Each("agentId", [&](qor::json::Element e) { TextOf(e, read.agent_id); });
    o.Each("sessionId", [&](qor::json::Element e) { TextOf(e, read.session_id); });
    // Only the "agentId" member of a "session" object is read; a "session" that is not an object
    // is ignored.
    o.Each("session", [&](qor::json::Element e) {
      if (e.kind() != qor::json::Kind::kObject) return;
      e.ForEachMember([&](std::string_view name, qor::json::Element member) {
        if (name == "agentId") TextOf(member, read.session_agent_id);
      });
    });
  });
  if (s) ids = std::move(read);
  return ids;
}

// Forbidden and not-found decisions only hide an event from VisibleEvents; any other error kind
// aborts the whole read.
bool Skippable(const Error& err) {
  return err.Is(domain::ErrForbidden) || err.Is(domain::ErrNotFound);
}

}  // namespace

std::optional<std::string_view> RealtimeAction(std::string_view action,
                                               const ResourceScope& scope) {
  if (action == kRealtimeSubscribe || action == kPresenceHeartbeat) {
    return NarrowestLevel(kReadLevels, scope);
  }
  if (action == kRealtimePublish) return NarrowestLevel(kWriteLevels, scope);
  // document.read and document.write apply only when the scope names a document; a project-only
  // scope gives nullopt.
  if (action == kRealtimeDocumentRead) {
    if (!scope.document_id.empty()) return kActionDocumentRead;
    return std::nullopt;
  }
  if (action == kRealtimeDocumentWrite) {
    if (!scope.document_id.empty()) return kActionDocumentWrite;
    return std::nullopt;
  }
  // Voice and typing always need channel read, and only when a channel is named.
  if (action == kVoiceJoin || action == kTypingPublish) {
    if (!scope.channel_id.empty()) return kActionChannelRead;
    return std::nullopt;
  }
  // Revoke asks for agent read when an agent or session is named, otherwise project manage for a
  // project, otherwise workspace write.
  if (action == kAccessRevoke) {
    if (!scope.agent_id.empty() || !scope.session_id.empty()) return kActionAgentRead;
    if (!scope.project_id.empty()) return kActionProjectManage;
    return kActionWorkspaceWrite;
  }
  // Unknown actions, the empty action and differently cased names all end here.
  return std::nullopt;
}

// Workspace, project, channel and conversation are always copied from the event's columns.
// scope_id fills one further field chosen by scope_kind, and the payload can add a partner agent
// or session id. Kinds other than the four handled here (project, workspace) add nothing, not even
// from the payload.
ResourceScope EventResourceScope(const Event& event) {
  ResourceScope scope;
  scope.workspace_id = event.workspace_id;
  scope.project_id = event.project_id;
  scope.channel_id = event.channel_id;
  scope.conversation_id = event.conversation_id;
  // Decoded for every kind, but only the agent and session branches use the result.
  PayloadIds ids = DecodePayloadIds(event.payload);
  if (event.scope_kind == "agent") {
    scope.agent_id = event.scope_id;
    scope.session_id = std::move(ids.session_id);
  } else if (event.scope_kind == "session") {
    scope.session_id = event.scope_id;
    // A session event takes the top-level agentId and falls back to session.agentId. With
    // {"agentId":"agt_1","session":{"agentId":"agt_2"}} the agent is agt_1.
    scope.agent_id = ids.agent_id.empty() ? std::move(ids.session_agent_id)
                                          : std::move(ids.agent_id);
  } else if (event.scope_kind == "document") {
    scope.document_id = event.scope_id;
  } else if (event.scope_kind == "connector") {
    scope.connector_installation_id = event.scope_id;
  }
  return scope;
}

Result<RealtimeGrant> AuthorizeRealtime(const Ctx& ctx, const Authorizer& authorizer,
                                        const domain::Principal& principal,
                                        std::string_view action, const ResourceScope& scope) {
  std::optional<std::string_view> permission = RealtimeAction(action, scope);
  // No applicable permission is refused without asking the authorizer.
  if (!permission) return Fail(Error(domain::ErrForbidden));
  auto access = authorizer.AuthorizeAccess(ctx, principal, *permission, scope);
  // The decision's own error (not found, forbidden or other) is returned unchanged.
  if (!access) return Fail(access.error());
  // The scope must name exactly the chain the resolution settled on, no more and no less.
  const bool exact = scope.project_id == access->resource_project_id &&
                     scope.channel_id == access->resource_channel_id &&
                     scope.conversation_id == access->resource_conversation_id &&
                     scope.document_id == access->resource_document_id &&
                     scope.agent_id == access->resource_agent_id &&
                     scope.session_id == access->resource_session_id &&
                     scope.connector_installation_id ==
                         access->resource_connector_installation_id;
  // The workspace id is not part of the exact comparison, but it must be non-empty. A member with
  // no realtime generation is refused even when access is allowed.
  if (scope.workspace_id.empty() || access->realtime_generation.empty() || !exact) {
    return Fail(Error(domain::ErrForbidden));
  }
  // access is this call's own result, so its generation can be moved into the grant.
  return RealtimeGrant{std::move(access->realtime_generation), access->realtime_authorized_at};
}

// Each returned event has passed the same decision a "realtime.subscribe" on its scope would need.
// The cursor advances past refused events too, so a later call never re-examines them.
Result<EventPage> VisibleEvents(const Ctx& ctx, const Authorizer& authorizer,
                                const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view after,
                                int limit, const EventPageReader& read) {
  ResourceScope workspace_scope;
  workspace_scope.workspace_id = std::string(workspace_id);
  // Checked before any log read, so a caller outside the workspace causes no reads at all.
  if (Status s = authorizer.Authorize(ctx, principal, kActionWorkspaceRead, workspace_scope);
      !s) {
    return Fail(s.error());
  }
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;

  EventPage result;
  std::string cursor(after);
  // Each pass reads one page of kEventReadsReadPage events after cursor. With 1199 hidden events
  // followed by one visible event, the reads return evt 0..499, 500..999 and 1000..1199. The third
  // page has no next_cursor, and the loop ends with one item.
  while (true) {
    auto page = read(ctx, cursor, kEventReadsReadPage);
    if (!page) return Fail(page.error());
    for (Event& event : page->items) {
      // Set before the decision so a skipped event still moves the cursor past it.
      cursor = event.id;
      ResourceScope scope = EventResourceScope(event);
      // Subscribe always yields a permission, because NarrowestLevel returns a value on every
      // path.
      std::optional<std::string_view> permission = RealtimeAction(kRealtimeSubscribe, scope);
      auto allowed = authorizer.Authorize(ctx, principal, *permission, scope);
      if (!allowed) {
        if (Skippable(allowed.error())) continue;
        return Fail(allowed.error());
      }
      result.items.push_back(std::move(event));
      // Stops mid-page as soon as the limit is met. next_cursor is the last returned id, and any
      // later events on the page stay unexamined.
      if (static_cast<int>(result.items.size()) == limit) {
        result.next_cursor = result.items.back().id;
        return result;
      }
    }
    // A page with no items ends the walk without setting next_cursor, as when after names the
    // newest event or the log is empty.
    if (page->items.empty()) break;
    if (page->next_cursor.empty()) {
      // Lets the caller skip a stretch of the log it cannot see.
      if (result.items.empty() && cursor != after) result.next_cursor = cursor;
      break;
    }
    // The reader's cursor for the next page, normally the id of the page's last item, which cursor
    // already holds.
    cursor = page->next_cursor;
  }
  return result;
}

}  // namespace keelhouse::collaboration
