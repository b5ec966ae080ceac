/*
 * Forwards each OAuth-bridge and workspace-deletion call unchanged to the nativeauth service it
 * was built with, and returns that service's result as is. The only added step is in
 * AuthorizeWorkspaceDeletion, which passes the request's own context along with the request. Any
 * checking, storage or expiry of tokens therefore happens inside the service, not here.
 */
#include "services/keelhouse/internal/httpapi/native_accounts.hpp"

#include "services/keelhouse/internal/nativeauth/service.hpp"

namespace keelhouse::httpapi {

qor::Status NativeAccounts::BindOAuthContinuation(const qor::Ctx& ctx,
                                                  const domain::Principal& principal,
                                                  std::string_view token, qor::Time expires_at) {
  return service_.BindOAuthContinuation(ctx, principal, token, expires_at);
}

qor::Status NativeAccounts::CloseOAuthBridge(const qor::Ctx& ctx, std::string_view bridge_token) {
  return service_.CloseOAuthBridge(ctx, bridge_token);
}

qor::Result<std::pair<std::string, qor::Time>> NativeAccounts::ConsumeOAuthContinuation(
    const qor::Ctx& ctx, std::string_view token) {
  return service_.ConsumeOAuthContinuation(ctx, token);
}

qor::Result<std::string> NativeAccounts::ValidateOAuthBridge(const qor::Ctx& ctx,
                                                             std::string_view bridge_token) {
  return service_.ValidateOAuthBridge(ctx, bridge_token);
}

qor::Result<qor::Ctx> NativeAccounts::AuthorizeWorkspaceDeletion(const qor::net::Request& req,
                                                                 const domain::Principal& principal,
                                                                 std::string_view current_password,
                                                                 std::string_view confirmation) {
  // The request and its context are passed separately, so the service receives any deadline or
  // request id that middleware placed on req.ctx.
  return service_.AuthorizeWorkspaceDeletion(req, req.ctx, principal, current_password,
                                             confirmation);
}

}  // namespace keelhouse::httpapi
