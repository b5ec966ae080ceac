#include "services/keelhouse/internal/httpapi/store.hpp"

#include "services/keelhouse/internal/store/deletion.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::httpapi {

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
  std::vector<std::optional<std::string>> change;
  if (logo.kind == LogoChange::Kind::kClear) change.emplace_back(std::nullopt);
  if (logo.kind == LogoChange::Kind::kSet) change.emplace_back(logo.file_id);
  return store::UpdateWorkspace(db_, ctx, workspace_id, name, slug, change);
}

qor::Status PostgresStore::SoftDeleteWorkspace(const qor::Ctx& ctx, std::string_view workspace_id,
                                               qor::Time now) {
  return store::SoftDeleteWorkspace(db_, ctx, workspace_id, now);
}

}  // namespace keelhouse::httpapi
