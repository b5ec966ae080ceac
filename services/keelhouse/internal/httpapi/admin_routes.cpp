// Platform administration routes: a view across all workspaces and the platform feature
// flags, for the identities the installation lists as administrators.
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/admin/service.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/nativeauth/limiter.hpp"

namespace keelhouse::httpapi {

// Each route only forwards to a member handler, and every one of those handlers runs the
// platform-admin check itself before doing any work, so adding a route here does not add any
// protection.
void Server::RegisterAdminRoutes(qor::net::Mux& p) {
  Add(p, "GET /api/v1/admin/overview", [this](qor::net::Request& r) { return AdminOverview(r); });
  Add(p, "GET /api/v1/admin/workspaces",
      [this](qor::net::Request& r) { return AdminWorkspaces(r); });
  Add(p, "GET /api/v1/admin/feature-flags",
      [this](qor::net::Request& r) { return AdminFeatureFlags(r); });
  Add(
      p, "PUT /api/v1/admin/feature-flags/{flagKey}",
      [this](qor::net::Request& r) { return UpdateAdminFeatureFlag(r); }, true);
}

// Gives back either the caller's principal or a finished error response for the handler to return
// unchanged. A request with no principal gets the unauthenticated error. A principal whose
// identity is not in the administrator set gets forbidden, so authentication is checked before
// admin membership.
std::expected<domain::Principal, qor::net::Response> Server::RequirePlatformAdmin(
    const qor::net::Request& req) const {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return std::unexpected(WriteDomainError(req, domain::ErrUnauthenticated));
  if (!IsPlatformAdmin(principal->identity_id)) {
    return std::unexpected(WriteDomainError(req, domain::ErrForbidden));
  }
  return std::move(*principal);
}

qor::net::Response Server::AdminOverview(qor::net::Request& req) {
  // The check comes first, so a non-admin never reaches the service and sees only the 401 or 403
  // response.
  if (auto admin = RequirePlatformAdmin(req); !admin) return std::move(admin.error());
  auto overview = admin_->Overview(req.ctx);
  if (!overview) return Fail(req, overview.error());
  return WriteJson(200, admin::ToJson(*overview));
}

qor::net::Response Server::AdminWorkspaces(qor::net::Request& req) {
  if (auto admin = RequirePlatformAdmin(req); !admin) return std::move(admin.error());
  // An absent limit becomes 50. A value that cannot be parsed as an integer is answered with 422
  // here, before the service is called.
  auto limit = OptionalInt(req, "limit", 50);
  if (!limit) {
    return WriteProblem(req, 422, "validation", "Invalid query",
                        "limit must be an integer between 1 and 100.");
  }
  // Out-of-range limits go to the service, which refuses them as conflicts; clamp only so
  // that the value fits its parameter without wrapping into range.
  const int bounded =
      *limit < -1 ? -1 : (*limit > 1'000'000 ? 1'000'000 : static_cast<int>(*limit));
  // Worked example of the clamp above: 5000000 becomes 1000000 and -7 becomes -1, both still out
  // of range for the service, while 20 passes unchanged. Missing q, status and cursor parameters
  // are passed as empty strings.
  auto page = admin_->Workspaces(req.ctx, QueryValue(req, "q").value_or(""),
                                 QueryValue(req, "status").value_or(""),
                                 QueryValue(req, "cursor").value_or(""), bounded);
  if (!page) return Fail(req, page.error());
  return WriteJson(200, admin::ToJson(*page));
}

qor::net::Response Server::AdminFeatureFlags(qor::net::Request& req) {
  if (auto admin = RequirePlatformAdmin(req); !admin) return std::move(admin.error());
  // Reads through the service's repository directly, with no paging. The response wraps every flag
  // in a single {"items": [...]} object.
  auto flags = admin_->repository().ListFeatureFlags(req.ctx);
  if (!flags) return Fail(req, flags.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("items").BeginArray();
  for (const admin::FeatureFlag& f : *flags) admin::WriteJson(w, f);
  w.EndArray().EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response Server::UpdateAdminFeatureFlag(qor::net::Request& req) {
  auto principal = RequirePlatformAdmin(req);
  if (!principal) return std::move(principal.error());
  // DecodeJson fills enabled from the body's "enabled" field, or returns a refusal response that
  // is sent back as it is.
  bool enabled = false;
  if (auto refusal =
          DecodeJson(req, [&](qor::json::ObjectReader& o) { o.Field("enabled", enabled); })) {
    return std::move(*refusal);
  }
  // The audit actor combines the verified principal with request metadata, and the service
  // receives it together with the change.
  admin::AuditActor actor;
  actor.user_id = principal->user_id;
  actor.identity_id = principal->identity_id;
  actor.request_id = RequestID(req.ctx);
  // The same client address rule as every audit row of the API.
  actor.ip_address = nativeauth::ClientAddress(req);
  actor.user_agent = AuditUserAgent(req);
  // The flag key comes only from the path. An unknown key or a storage failure comes back as an
  // error and is mapped by Fail.
  auto flag = admin_->UpdateFeatureFlag(req.ctx, req.PathValue("flagKey"), enabled, actor);
  if (!flag) return Fail(req, flag.error());
  return WriteJson(200, admin::ToJson(*flag));
}

}  // namespace keelhouse::httpapi
