/*
 * The HTTP routes' storage contract and its PostgreSQL implementation. Store is an abstract
 * interface whose pure virtual calls cover health and audit, device authorizations and sessions,
 * workspaces, members and invitations, and a workspace's runtime. PostgresStore overrides each of
 * those calls over a store::Postgres held by reference in db_. Every call takes a qor::Ctx first
 * and reports failure through qor::Status or qor::Result. LogoChange, built by ParseLogoChange
 * from the request's raw "logoFileId", carries the keep, clear or set decision into
 * UpdateWorkspace. Because every member is virtual, another implementation can replace
 * PostgresStore wherever a Store is expected.
 */
#pragma once
// The storage the API routes need, declared here by its consumer, and its implementation
// over keelhouse's store. Every call blocks on the database (worker threads only) and is safe
// for concurrent use. Errors are the store's classified domain errors.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/domain/records.hpp"
#include "services/keelhouse/internal/runtimeplane/runtime.hpp"
#include "services/keelhouse/internal/store/devices.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::store {
// A forward declaration is enough here, because PostgresStore only keeps a reference to it.
class Postgres;
}

namespace keelhouse::httpapi {

// How an update treats the workspace logo: kept, cleared, or set to a file id.
struct LogoChange {
  // Three states are needed because JSON separates an absent field from null, and a bool plus a
  // string could not tell keep from clear.
  enum class Kind { kKeep, kClear, kSet };
  // Defaults to kKeep, so a default-constructed LogoChange leaves the stored logo as it is.
  Kind kind = Kind::kKeep;
  std::string file_id;  // for kSet
};

// The change an undecoded "logoFileId" asks for: absent keeps, null clears, a string that is
// not blank and under 256 bytes sets it (untrimmed); nullopt for anything else.
std::optional<LogoChange> ParseLogoChange(const qor::json::Raw& logo_file_id);

// The abstract contract. Callers reach the database only through these virtual calls, so another
// implementation can be substituted without touching the routes.
class Store {
 public:
  // A virtual destructor lets an implementation be destroyed through a Store pointer.
  virtual ~Store() = default;

  virtual qor::Status Ping(const qor::Ctx& ctx) = 0;
  virtual qor::Status AppendAudit(const qor::Ctx& ctx, const domain::AuditEvent& event) = 0;
  // ErrNotFound when not a member, the workspace is deleted or an id is malformed.
  virtual qor::Result<domain::Membership> Membership(const qor::Ctx& ctx,
                                                     std::string_view workspace_id,
                                                     std::string_view user_id) = 0;

  virtual qor::Status CreateDeviceAuthorization(const qor::Ctx& ctx,
                                                const domain::DeviceAuthorization& a) = 0;
  // Returns the new session together with its user as one pair, so the caller needs no second
  // lookup; the inputs arrive bundled in store::ExchangeDeviceParams.
  virtual qor::Result<std::pair<domain::DeviceSession, domain::User>> ExchangeDeviceAuthorization(
      const qor::Ctx& ctx, const store::ExchangeDeviceParams& p) = 0;
  // Returns the same session-and-user pair as the exchange, here for a session being rotated.
  virtual qor::Result<std::pair<domain::DeviceSession, domain::User>> RotateDeviceSession(
      const qor::Ctx& ctx, const store::RotateDeviceParams& p) = 0;
  // Keyed by user id alone; workspaces play no part in device sessions.
  virtual qor::Result<std::vector<domain::DeviceSession>> ListDeviceSessions(
      const qor::Ctx& ctx, std::string_view user_id) = 0;
  // Takes both the owning user id and the session id, and the revocation time comes from the
  // caller's clock through now.
  virtual qor::Status RevokeDeviceSession(const qor::Ctx& ctx, std::string_view user_id,
                                          std::string_view session_id, qor::Time now) = 0;

  virtual qor::Result<std::vector<domain::Workspace>> ListWorkspaces(const qor::Ctx& ctx,
                                                                     std::string_view user_id) = 0;
  // Looks up by workspace id only; whether the caller belongs to it is a separate Membership call.
  virtual qor::Result<domain::Workspace> GetWorkspace(const qor::Ctx& ctx,
                                                      std::string_view workspace_id) = 0;
  // Returns the workspace as it stands after the update; logo carries the keep, clear or set
  // choice made by ParseLogoChange.
  virtual qor::Result<domain::Workspace> UpdateWorkspace(const qor::Ctx& ctx,
                                                         std::string_view workspace_id,
                                                         std::string_view name,
                                                         std::string_view slug,
                                                         const LogoChange& logo) = 0;
  // Checks a deletion proof that ctx carries (ErrForbidden when it no longer holds).
  virtual qor::Status SoftDeleteWorkspace(const qor::Ctx& ctx, std::string_view workspace_id,
                                          qor::Time now) = 0;

  // Members and invitations, with the errors of store/workspaces.hpp.
  virtual qor::Result<std::vector<domain::Membership>> ListMembers(
      const qor::Ctx& ctx, std::string_view workspace_id) = 0;
  // The acting user is passed beside the target user, so the store can judge the change against
  // the actor; the outcome comes back as a store::MemberRoleChange.
  virtual qor::Result<store::MemberRoleChange> UpdateMemberRole(const qor::Ctx& ctx,
                                                                std::string_view workspace_id,
                                                                std::string_view actor_user_id,
                                                                std::string_view user_id,
                                                                const domain::Role& role) = 0;
  // Like UpdateMemberRole, this receives both actor and target and returns a
  // store::MemberRevocation describing the removal.
  virtual qor::Result<store::MemberRevocation> RemoveMember(const qor::Ctx& ctx,
                                                            std::string_view workspace_id,
                                                            std::string_view actor_user_id,
                                                            std::string_view user_id) = 0;
  virtual qor::Result<domain::Invitation> CreateInvitation(
      const qor::Ctx& ctx, const store::CreateInvitationParams& p) = 0;
  virtual qor::Result<std::vector<domain::Invitation>> ListInvitations(
      const qor::Ctx& ctx, std::string_view workspace_id) = 0;
  // Scoped by workspace id as well as invitation id, with the revocation time supplied by the
  // caller.
  virtual qor::Status RevokeInvitation(const qor::Ctx& ctx, std::string_view workspace_id,
                                       std::string_view invitation_id, qor::Time now) = 0;
  // On success yields the Membership that accepting the invitation produced.
  virtual qor::Result<domain::Membership> AcceptInvitation(
      const qor::Ctx& ctx, const store::AcceptInvitationParams& p) = 0;

  // The live workspace's own runtime row as a runtime record; ErrNotFound without one.
  virtual qor::Result<runtimeplane::Runtime> NativeWorkspaceRuntime(
      const qor::Ctx& ctx, std::string_view workspace_id) = 0;
};

// The Store over keelhouse's PostgreSQL store (not owned; it must outlive this object).
class PostgresStore final : public Store {
 public:
  // explicit stops a store::Postgres from converting to a PostgresStore implicitly; only the
  // reference is stored.
  explicit PostgresStore(store::Postgres& db) : db_(db) {}

  qor::Status Ping(const qor::Ctx& ctx) override;
  qor::Status AppendAudit(const qor::Ctx& ctx, const domain::AuditEvent& event) override;
  qor::Result<domain::Membership> Membership(const qor::Ctx& ctx, std::string_view workspace_id,
                                             std::string_view user_id) override;
  qor::Status CreateDeviceAuthorization(const qor::Ctx& ctx,
                                        const domain::DeviceAuthorization& a) override;
  qor::Result<std::pair<domain::DeviceSession, domain::User>> ExchangeDeviceAuthorization(
      const qor::Ctx& ctx, const store::ExchangeDeviceParams& p) override;
  qor::Result<std::pair<domain::DeviceSession, domain::User>> RotateDeviceSession(
      const qor::Ctx& ctx, const store::RotateDeviceParams& p) override;
  qor::Result<std::vector<domain::DeviceSession>> ListDeviceSessions(
      const qor::Ctx& ctx, std::string_view user_id) override;
  qor::Status RevokeDeviceSession(const qor::Ctx& ctx, std::string_view user_id,
                                  std::string_view session_id, qor::Time now) override;
  qor::Result<std::vector<domain::Workspace>> ListWorkspaces(const qor::Ctx& ctx,
                                                             std::string_view user_id) override;
  qor::Result<domain::Workspace> GetWorkspace(const qor::Ctx& ctx,
                                              std::string_view workspace_id) override;
  qor::Result<domain::Workspace> UpdateWorkspace(const qor::Ctx& ctx, std::string_view workspace_id,
                                                 std::string_view name, std::string_view slug,
                                                 const LogoChange& logo) override;
  qor::Status SoftDeleteWorkspace(const qor::Ctx& ctx, std::string_view workspace_id,
                                  qor::Time now) override;
  qor::Result<std::vector<domain::Membership>> ListMembers(const qor::Ctx& ctx,
                                                           std::string_view workspace_id) override;
  qor::Result<store::MemberRoleChange> UpdateMemberRole(const qor::Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view actor_user_id,
                                                        std::string_view user_id,
                                                        const domain::Role& role) override;
  qor::Result<store::MemberRevocation> RemoveMember(const qor::Ctx& ctx,
                                                    std::string_view workspace_id,
                                                    std::string_view actor_user_id,
                                                    std::string_view user_id) override;
  qor::Result<domain::Invitation> CreateInvitation(const qor::Ctx& ctx,
                                                   const store::CreateInvitationParams& p) override;
  qor::Result<std::vector<domain::Invitation>> ListInvitations(
      const qor::Ctx& ctx, std::string_view workspace_id) override;
  qor::Status RevokeInvitation(const qor::Ctx& ctx, std::string_view workspace_id,
                               std::string_view invitation_id, qor::Time now) override;
  qor::Result<domain::Membership> AcceptInvitation(const qor::Ctx& ctx,
                                                   const store::AcceptInvitationParams& p) override;
  qor::Result<runtimeplane::Runtime> NativeWorkspaceRuntime(
      const qor::Ctx& ctx, std::string_view workspace_id) override;

 private:
  // Being a reference, this member cannot be reseated, and PostgresStore cannot be copy-assigned.
  store::Postgres& db_;
};

}  // namespace keelhouse::httpapi
