#pragma once
// Access decisions of the collaboration model: may this user perform this action on this
// resource scope? The resolver reads, in one consistent snapshot, what a decision needs
// about the user and the scope and checks that the scope's ids belong together; the
// authorizer applies the fixed decision procedure of the action to that snapshot.

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

using qor::Ctx;
using qor::Error;
using qor::Result;
using qor::Status;

class Postgres;

// The closed set of actions.
inline constexpr std::string_view kActionWorkspaceRead = "workspace.read";
inline constexpr std::string_view kActionWorkspaceWrite = "workspace.write";
inline constexpr std::string_view kActionWorkspaceContentWrite = "workspace.content.write";
inline constexpr std::string_view kActionProjectRead = "project.read";
inline constexpr std::string_view kActionProjectWrite = "project.write";
inline constexpr std::string_view kActionProjectManage = "project.manage";
inline constexpr std::string_view kActionChannelRead = "channel.read";
inline constexpr std::string_view kActionChannelWrite = "channel.write";
inline constexpr std::string_view kActionMessageRead = "message.read";
inline constexpr std::string_view kActionMessageWrite = "message.write";
inline constexpr std::string_view kActionDocumentRead = "document.read";
inline constexpr std::string_view kActionDocumentWrite = "document.write";
inline constexpr std::string_view kActionAgentRead = "agent.read";
inline constexpr std::string_view kActionAgentWrite = "agent.write";
inline constexpr std::string_view kActionConnectorRead = "connector.read";
inline constexpr std::string_view kActionConnectorWrite = "connector.write";

// True for the 16 actions above.
bool KnownAction(std::string_view action);
// True for the read actions, the only ones a guest may hold: workspace.read, project.read,
// channel.read, message.read, document.read, agent.read, connector.read.
bool ReadAction(std::string_view action);

// Collaboration roles of a workspace member and project roles.
inline constexpr std::string_view kWorkspaceRoleOwner = "owner";
inline constexpr std::string_view kWorkspaceRoleAdmin = "admin";
inline constexpr std::string_view kWorkspaceRoleMember = "member";
inline constexpr std::string_view kWorkspaceRoleGuest = "guest";
inline constexpr std::string_view kProjectRoleManager = "manager";
inline constexpr std::string_view kProjectRoleContributor = "contributor";
inline constexpr std::string_view kProjectRoleViewer = "viewer";

// The snapshot one decision is made on. Empty texts mean "none".
struct Access {
  std::string workspace_role;          // owner, admin, member, guest
  std::string realtime_generation;     // the member's realtime access generation
  qor::Time realtime_authorized_at{};  // database clock when the membership was read
  std::string project_role;            // stored role in the resolved project, empty when none
  std::string project_visibility;      // public / private of the resolved project
  std::string channel_visibility;      // of the resolved channel
  bool channel_member = false;
  bool conversation_member = false;
  std::string session_visibility;  // private, workspace, project, channel or custom
  bool session_participant = false;
  // The resolved agent may act in the resolved project (true without agent or project).
  bool agent_project_granted = false;
  std::string connector_scope_kind;  // workspace or project
  std::string connector_project_id;  // empty for a workspace-wide installation
  // The ids the resolution settled on (project and channel may come from the session,
  // conversation, channel, document or installation rather than from the scope).
  std::string resource_project_id;
  std::string resource_channel_id;
  std::string resource_conversation_id;
  std::string resource_document_id;
  std::string resource_agent_id;
  std::string resource_session_id;
  std::string resource_connector_installation_id;
};

// Reads the snapshot of a user and a scope. Errors: domain not found (not a workspace
// member; a named resource missing, archived, deleted or revoked), domain forbidden (ids of
// the scope that do not belong together), conflict, the context's error, database errors.
// Implementations must be safe for concurrent calls.
class AccessResolver {
 public:
  virtual ~AccessResolver() = default;
  virtual Result<Access> ResolveAccess(const Ctx& ctx, std::string_view user_id,
                                       const ResourceScope& scope) = 0;
  // The snapshots of several scopes for one user, one result per scope in order, each as
  // ResolveAccess would give it. The default resolves them one after the other.
  virtual std::vector<Result<Access>> ResolveAccessEach(const Ctx& ctx, std::string_view user_id,
                                                        std::span<const ResourceScope> scopes);
};

// Test seams of PostgresAccessResolver; empty functions mean the production behaviour.
struct AccessResolverHooks {
  // Runs at the start of every attempt (1, 2, 3) inside the attempt's repeatable-read
  // transaction, before its read; an error ends the attempt as a read error would. When
  // set, each attempt sends its transaction's statements one by one rather than together.
  std::function<Status(const Ctx& ctx, qor::pg::Tx& tx, int attempt)> before_attempt;
  // Waits between attempts (5 ms, then 10 ms); the default waits on the context and fails
  // with its error when it ends first.
  std::function<Status(const Ctx& ctx, qor::Nanos wait)> sleep;
};

// The database resolver: one repeatable-read transaction per attempt, holding one
// statement that reads every record the scope calls for (the membership row with a share
// lock); the transaction and its statement travel in one round trip, and ResolveAccessEach
// sends the first attempts of all its scopes together. A serialization failure (SQLSTATE
// 40001) is retried after 5 ms and then 10 ms; a third one is domain conflict. The context
// ending before or between attempts returns its error. Blocks on the database; holds no
// state of its own, so any number of calls may run at once. The repository must outlive
// the resolver.
class PostgresAccessResolver final : public AccessResolver {
 public:
  explicit PostgresAccessResolver(Postgres& db, AccessResolverHooks hooks = {});

  Result<Access> ResolveAccess(const Ctx& ctx, std::string_view user_id,
                               const ResourceScope& scope) override;
  std::vector<Result<Access>> ResolveAccessEach(const Ctx& ctx, std::string_view user_id,
                                                std::span<const ResourceScope> scopes) override;

 private:
  Result<Access> Attempt(const Ctx& ctx, std::string_view user_id, const ResourceScope& scope,
                         int attempt);
  // Retries the serialization failure of an attempt up to the third and maps the errors.
  Result<Access> Finish(const Ctx& ctx, std::string_view user_id, const ResourceScope& scope,
                        int attempt, Result<Access> access);

  Postgres& db_;
  AccessResolverHooks hooks_;
};

// One decision of AuthorizeEach.
struct AccessCheck {
  std::string_view action;
  ResourceScope scope;
};

// Applies the decision procedure of each action to the resolved snapshot. Thread-safe;
// DisableChannels is meant to be called once before serving. The resolver must outlive the
// authorizer.
class Authorizer {
 public:
  explicit Authorizer(AccessResolver& resolver) : resolver_(resolver) {}

  // The resolved snapshot when the principal may perform the action on the scope.
  // Otherwise an error: domain forbidden (refused, including an unknown action, a blank
  // user or workspace id, and channel access while channels are off, all without a
  // database read), or the resolver's error unchanged (not found, forbidden, conflict,
  // the context's error, database errors). Blocks on the resolver.
  Result<Access> AuthorizeAccess(const Ctx& ctx, const domain::Principal& principal,
                                 std::string_view action, const ResourceScope& scope) const;
  // The same decision without the snapshot.
  Status Authorize(const Ctx& ctx, const domain::Principal& principal, std::string_view action,
                   const ResourceScope& scope) const;
  // Several decisions for one principal with the outcome of making them one after the
  // other: the first refusal or error in their order, else success. Their snapshots are
  // resolved together (ResolveAccessEach).
  Status AuthorizeEach(const Ctx& ctx, const domain::Principal& principal,
                       std::span<const AccessCheck> checks) const;

  // Switches channels off: channel actions and channel-scoped access are refused from now.
  void DisableChannels() { channels_disabled_.store(true, std::memory_order_relaxed); }
  bool ChannelsDisabled() const { return channels_disabled_.load(std::memory_order_relaxed); }

 private:
  // The refusals made before any read; none when the scope must be resolved.
  std::optional<Error> Precheck(const domain::Principal& principal, std::string_view action,
                                const ResourceScope& scope) const;
  // The procedure of the action on a resolved snapshot.
  Status Decide(std::string_view action, const ResourceScope& scope, const Access& a) const;

  AccessResolver& resolver_;
  std::atomic<bool> channels_disabled_{false};
};

}  // namespace keelhouse::collaboration
