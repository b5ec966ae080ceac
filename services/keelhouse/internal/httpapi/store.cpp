/*
 * Translates workspace logo input and backs the HTTP layer's store methods with PostgreSQL.
 * ParseLogoChange turns a raw JSON field into a LogoChange, which UpdateWorkspace later encodes
 * for the store layer. Every other PostgresStore method passes its arguments, with the shared db_
 * handle, to the matching store:: function and returns that function's result unchanged.
 */
#include "services/keelhouse/internal/httpapi/store.hpp"

#include "libs/text/text.hpp"
#include "services/keelhouse/internal/store/deletion.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::httpapi {

// An absent field keeps LogoChange's default kind, JSON null means clear, and a string means set.
// Any other JSON value, a string over 255 bytes, or one that is only whitespace gives nullopt.
std::optional<LogoChange> ParseLogoChange(const qor::json::Raw& logo_file_id) {
  LogoChange change;
  if (logo_file_id.empty()) return change;
  if (logo_file_id.IsNull()) {
    change.kind = LogoChange::Kind::kClear;
    return change;
  }
  auto value = qor::json::Parse(logo_file_id.text);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& id = value->string_value();
  // The length is checked on the untrimmed id, and only the emptiness check trims. So " a " is
  // kept as is.
  if (id.size() > 255 || qor::text::TrimSpace(id).empty()) return std::nullopt;
  change.kind = LogoChange::Kind::kSet;
  change.file_id = id;
  return change;
}

qor::Status PostgresStore::Ping(const qor::Ctx& ctx) { return db_.Ping(ctx); }

qor::Status PostgresStore::AppendAudit(const qor::Ctx& ctx, const domain::AuditEvent& event) {
  return db_.AppendAudit(ctx, event);
}

qor::Result<domain::Membership> PostgresStore::Membership(const qor::Ctx& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view user_id) {
  return store::GetMembership(db_, ctx, workspace_id, user_id);
}

qor::Status PostgresStore::CreateDeviceAuthorization(const qor::Ctx& ctx,
                                                     const domain::DeviceAuthorization& a) {
  return store::CreateDeviceAuthorization(db_, ctx, a);
}

qor::Result<std::pair<domain::DeviceSession, domain::User>>
PostgresStore::ExchangeDeviceAuthorization(const qor::Ctx& ctx,
                                           const store::ExchangeDeviceParams& p) {
  return store::ExchangeDeviceAuthorization(db_, ctx, p);
}

qor::Result<std::pair<domain::DeviceSession, domain::User>> PostgresStore::RotateDeviceSession(
    const qor::Ctx& ctx, const store::RotateDeviceParams& p) {
  return store::RotateDeviceSession(db_, ctx, p);
}

qor::Result<std::vector<domain::DeviceSession>> PostgresStore::ListDeviceSessions(
    const qor::Ctx& ctx, std::string_view user_id) {
  return store::ListDeviceSessions(db_, ctx, user_id);
}

qor::Status PostgresStore::RevokeDeviceSession(const qor::Ctx& ctx, std::string_view user_id,
                                               std::string_view session_id, qor::Time now) {
  return store::RevokeDeviceSession(db_, ctx, user_id, session_id, now);
}

qor::Result<std::vector<domain::Workspace>> PostgresStore::ListWorkspaces(
    const qor::Ctx& ctx, std::string_view user_id) {
  return store::ListWorkspaces(db_, ctx, user_id);
}

qor::Result<domain::Workspace> PostgresStore::GetWorkspace(const qor::Ctx& ctx,
                                                           std::string_view workspace_id) {
  return store::GetWorkspace(db_, ctx, workspace_id);
}

qor::Result<domain::Workspace> PostgresStore::UpdateWorkspace(const qor::Ctx& ctx,
                                                              std::string_view workspace_id,
                                                              std::string_view name,
                                                              std::string_view slug,
                                                              const LogoChange& logo) {
  // Encodes the logo change as a vector of 0 or 1 entries: empty leaves the logo alone, one
  // nullopt clears it, and one id sets it. A kind other than clear or set adds nothing.
  std::vector<std::optional<std::string>> change;
  if (logo.kind == LogoChange::Kind::kClear) change.emplace_back(std::nullopt);
  if (logo.kind == LogoChange::Kind::kSet) change.emplace_back(logo.file_id);
  return store::UpdateWorkspace(db_, ctx, workspace_id, name, slug, change);
}

qor::Status PostgresStore::SoftDeleteWorkspace(const qor::Ctx& ctx, std::string_view workspace_id,
                                               qor::Time now) {
  return store::SoftDeleteWorkspace(db_, ctx, workspace_id, now);
}

qor::Result<std::vector<domain::Membership>> PostgresStore::ListMembers(
    const qor::Ctx& ctx, std::string_view workspace_id) {
  return store::ListMembers(db_, ctx, workspace_id);
}

qor::Result<store::MemberRoleChange> PostgresStore::UpdateMemberRole(
    const qor::Ctx& ctx, std::string_view workspace_id, std::string_view actor_user_id,
    std::string_view user_id, const domain::Role& role) {
  return store::UpdateMemberRole(db_, ctx, workspace_id, actor_user_id, user_id, role);
}

qor::Result<store::MemberRevocation> PostgresStore::RemoveMember(const qor::Ctx& ctx,
                                                                 std::string_view workspace_id,
                                                                 std::string_view actor_user_id,
                                                                 std::string_view user_id) {
  return store::RemoveMember(db_, ctx, workspace_id, actor_user_id, user_id);
}

qor::Result<domain::Invitation> PostgresStore::CreateInvitation(
    const qor::Ctx& ctx, const store::CreateInvitationParams& p) {
  return store::CreateInvitation(db_, ctx, p);
}

qor::Result<std::vector<domain::Invitation>> PostgresStore::ListInvitations(
    const qor::Ctx& ctx, std::string_view workspace_id) {
  return store::ListInvitations(db_, ctx, workspace_id);
}

qor::Status PostgresStore::RevokeInvitation(const qor::Ctx& ctx, std::string_view workspace_id,
                                            std::string_view invitation_id, qor::Time now) {
  return store::RevokeInvitation(db_, ctx, workspace_id, invitation_id, now);
}

qor::Result<domain::Membership> PostgresStore::AcceptInvitation(
    const qor::Ctx& ctx, const store::AcceptInvitationParams& p) {
  return store::AcceptInvitation(db_, ctx, p);
}

qor::Result<runtimeplane::Runtime> PostgresStore::NativeWorkspaceRuntime(
    const qor::Ctx& ctx, std::string_view workspace_id) {
  return store::NativeWorkspaceRuntime(db_, ctx, workspace_id);
}

}  // namespace keelhouse::httpapi
