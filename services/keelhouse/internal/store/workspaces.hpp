#pragma once
// Workspaces, memberships and invitations over the store core, two reads for the runtime
// plane, and the single-machine OAuth-bridge guard. Every call blocks on the database and is
// safe for concurrent use. Database errors go through Classify (so a malformed id is
// domain::ErrNotFound and a serialization failure domain::ErrConflict); nothing is retried.
// Multi-statement operations run serializable and return results only after commit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/runtimeplane/runtime.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::store {

struct CreateWorkspaceParams {
  std::string owner_user_id;
  std::string name;
  std::string slug;
  std::string client_timezone;  // blank: UTC with source "fallback"
  std::int64_t max_owned = 0;   // live workspaces the owner may own
  std::string runtime_environment;  // exactly "staging" selects staging, else production
};

struct CreateInvitationParams {
  std::string workspace_id;
  std::string email;  // trimmed and lower-cased by the database
  domain::Role role;
  std::string invited_by;
  domain::TokenHash token_hash{};  // SHA-256 of the invitation token
  qor::Time expires_at{};
  std::int64_t max_members = 0;
};

struct AcceptInvitationParams {
  domain::TokenHash token_hash{};
  std::string user_id;
  std::string email;  // the caller's; compared trimmed, ignoring letter case
  qor::Time now{};
  std::int64_t max_members = 0;
};

// The realtime revocation a membership change recorded: the row id, the member's generation
// from before the change and the database clock at the change. All empty (and the time zero)
// when nothing was revoked.
struct MemberRevocation {
  std::string revocation_id;
  std::string generation;
  qor::Time revoked_at{};
};

struct MemberRoleChange {
  domain::Membership membership;
  std::string revocation_id;
  std::string generation;
  qor::Time revoked_at{};
};

// Creates a live workspace (runtime status "stopped") with its owner membership, growth
// settings and non-legacy runtime row; the schema adds the "general" project and notifies
// the managed-state channel at commit. Returned with role "owner", member count 1, no logo.
// The owner already owning max_owned live workspaces: domain::ErrQuotaExceeded, nothing
// written. A slug in use (live or soft-deleted): ErrConflict naming workspaces_slug_key; a
// name or slug breaking its check: ErrConflict.
Result<domain::Workspace> CreateWorkspace(Postgres& db, const Ctx& ctx,
                                          const CreateWorkspaceParams& p);

// The live workspaces the user is a member of, newest first, with the user's role.
Result<std::vector<domain::Workspace>> ListWorkspaces(Postgres& db, const Ctx& ctx,
                                                      std::string_view user_id);

// One live workspace, without a role; absent or soft-deleted: ErrNotFound.
Result<domain::Workspace> GetWorkspace(Postgres& db, const Ctx& ctx, std::string_view workspace_id);

// Renames a live workspace. logo_change: empty keeps the logo, {nullopt} clears it, {id} sets
// it when id names a logo-worthy file of the workspace (workspace-level, not deleted, at most
// 2 MiB, PNG or JPEG, with a verified "workspace-logo" upload intent for its storage key).
// Absent, soft-deleted or an unqualified logo: ErrNotFound and nothing changes. A slug taken
// by another workspace: ErrConflict naming workspaces_slug_key. More than one logo entry:
// invalid argument.
Result<domain::Workspace> UpdateWorkspace(Postgres& db, const Ctx& ctx,
                                          std::string_view workspace_id, std::string_view name,
                                          std::string_view slug,
                                          const std::vector<std::optional<std::string>>& logo_change);

// The user's membership of a live workspace with the user's profile fields; absent:
// ErrNotFound. Every permission check starts here (one primary-key read).
Result<domain::Membership> GetMembership(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id, std::string_view user_id);

// Every membership of the workspace, oldest first, whether or not the workspace is live.
Result<std::vector<domain::Membership>> ListMembers(Postgres& db, const Ctx& ctx,
                                                    std::string_view workspace_id);

// Changes a member's role under a row lock on the membership. Demoting the only owner:
// domain::ErrLastOwner; no membership: ErrNotFound. A role equal to the current one changes
// nothing and revokes nothing (empty revocation). Otherwise the member's revocation row
// carries the generation locked before the change, the actor, scope {"workspaceId"} and the
// database clock after the change.
Result<MemberRoleChange> UpdateMemberRole(Postgres& db, const Ctx& ctx,
                                          std::string_view workspace_id,
                                          std::string_view actor_user_id,
                                          std::string_view user_id, const domain::Role& role);

// Removes a member; the revocation as for a role change. Removing the only owner:
// ErrLastOwner; no membership: ErrNotFound.
Result<MemberRevocation> RemoveMember(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                      std::string_view actor_user_id, std::string_view user_id);

// Revokes the workspace's expired open invitations, then invites. The e-mail of a member:
// ErrConflict; members plus open unexpired invitations not below max_members:
// ErrQuotaExceeded; an open invitation for the same e-mail: ErrConflict naming
// invitations_pending_email_idx.
Result<domain::Invitation> CreateInvitation(Postgres& db, const Ctx& ctx,
                                            const CreateInvitationParams& p);

// Every invitation of the workspace, newest first.
Result<std::vector<domain::Invitation>> ListInvitations(Postgres& db, const Ctx& ctx,
                                                        std::string_view workspace_id);

// Revokes an open invitation (expired or not) at now; none: ErrNotFound.
Status RevokeInvitation(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                        std::string_view invitation_id, qor::Time now);

// Accepts an open invitation by token digest and returns the new membership. None (unknown,
// accepted, revoked): ErrNotFound; expires_at not after now: ErrExpired; another e-mail:
// ErrForbidden; no seat: ErrQuotaExceeded; already a member: ErrConflict naming
// workspace_memberships_pkey. The workspace's deletion is not checked.
Result<domain::Membership> AcceptInvitation(Postgres& db, const Ctx& ctx,
                                            const AcceptInvitationParams& p);

// Ok when the workspace exists, is live and is not pending deletion; otherwise ErrNotFound.
Status WorkspaceActive(Postgres& db, const Ctx& ctx, std::string_view workspace_id);

// The runtime record of a live workspace's non-legacy runtime row: the intent as stored, the
// observation echoing its workspace, generations and phase with an empty list of conditions.
// No such row: ErrNotFound.
Result<runtimeplane::Runtime> NativeWorkspaceRuntime(Postgres& db, const Ctx& ctx,
                                                     std::string_view workspace_id);

// A context carrying the OAuth-bridge authority (the bridge's device session id and the
// SHA-256 digest of the bridge cookie, 32 raw bytes) for LockNativeOAuthBridge.
qor::Ctx WithNativeOAuthBridge(const Ctx& ctx, std::string_view session_id, std::string digest);

// Inside the caller's transaction: without a bridge authority in ctx, Ok. With one, Ok only
// for a live bridge of that cookie digest and device session, bound to oauth_state_id (empty
// never matches), whose user owns or administers the state's live workspace; those rows are
// share-locked until the transaction ends. No such bridge: domain::ErrUnauthenticated; other
// errors unchanged.
Status LockNativeOAuthBridge(const Ctx& ctx, qor::pg::Tx& tx, std::string_view oauth_state_id);

}  // namespace keelhouse::store
