#pragma once
// The two realtime read paths: the decision the realtime gateway asks for each socket
// action, and the page of a workspace's event log filtered to what the caller could also
// receive over the socket.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::collaboration {

class Authorizer;

// The gateway's action names.
inline constexpr std::string_view kRealtimeSubscribe = "realtime.subscribe";
inline constexpr std::string_view kRealtimePublish = "realtime.publish";
inline constexpr std::string_view kPresenceHeartbeat = "presence.heartbeat";
inline constexpr std::string_view kRealtimeDocumentRead = "document.read";
inline constexpr std::string_view kRealtimeDocumentWrite = "document.write";
inline constexpr std::string_view kVoiceJoin = "voice.join";
inline constexpr std::string_view kTypingPublish = "typing.publish";
inline constexpr std::string_view kAccessRevoke = "access.revoke";

// The permission a gateway action needs on the scope: the narrowest id the scope names
// decides (document, conversation, channel, agent or session, connector installation,
// project, else the workspace). nullopt when no permission applies (an unknown action, or
// an action whose scope lacks the id it requires). Action text is compared exactly. Pure.
std::optional<std::string_view> RealtimeAction(std::string_view action,
                                               const ResourceScope& scope);

// The scope of a stored event: its workspace, project, channel and conversation, plus by
// scope kind the agent (and the payload's "sessionId"), the session (and the payload's
// "agentId", else "session"."agentId"), the document or the connector installation. Payload
// keys that are missing or do not decode as text count as empty. Pure.
ResourceScope EventResourceScope(const Event& event);

// What AuthorizeRealtime grants: the member's realtime access generation and the database
// time of the decision.
struct RealtimeGrant {
  std::string generation;
  qor::Time authorized_at{};
};

// Grants the action when a permission applies, the access decision allows it, the
// member has a realtime generation, and the scope names exactly the chain of ids the
// decision resolved (project, channel, conversation, document, agent, session, connector
// installation; empty equals empty). Errors: domain::ErrForbidden, or the decision's error
// unchanged (not found, forbidden, conflict, database errors). Blocks on the database.
Result<RealtimeGrant> AuthorizeRealtime(const Ctx& ctx, const Authorizer& authorizer,
                                        const domain::Principal& principal,
                                        std::string_view action, const ResourceScope& scope);

// Reads up to limit events after the cursor (Postgres::Events in production).
using EventPageReader =
    std::function<Result<EventPage>(const Ctx& ctx, std::string_view after, int limit)>;

// The workspace's events after `after` that the caller may receive as "realtime.subscribe",
// at most limit (1..500; any other value means 100). Needs "workspace.read" (its error is
// returned unchanged). The log is read in pages of 500 until the result is full or the log
// ends; events whose decision is forbidden or not found are skipped, any other decision
// error ends the call. next_cursor is set when the result is full (its last id), or, when
// nothing was visible up to the end of the log, to the last examined id; otherwise empty.
// An `after` that names no event of the workspace is domain::ErrNotFound (from the reader).
// Blocks on the database: one access decision per examined event.
Result<EventPage> VisibleEvents(const Ctx& ctx, const Authorizer& authorizer,
                                const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view after,
                                int limit, const EventPageReader& read);

}  // namespace keelhouse::collaboration
