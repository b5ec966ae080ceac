#pragma once
// The local-account service as the API's OAuth bridge and workspace-deletion check. Holds the
// service by reference (not owned; it must outlive this object); thread-safe as the service is.

#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::nativeauth {
class Service;
}

namespace keelhouse::httpapi {

class NativeAccounts final : public NativeOAuthBinder, public NativeWorkspaceDeleter {
 public:
  explicit NativeAccounts(nativeauth::Service& service) : service_(service) {}

  qor::Status BindOAuthContinuation(const qor::Ctx& ctx, const domain::Principal& principal,
                                    std::string_view token, qor::Time expires_at) override;
  qor::Status CloseOAuthBridge(const qor::Ctx& ctx, std::string_view bridge_token) override;
  qor::Result<std::pair<std::string, qor::Time>> ConsumeOAuthContinuation(
      const qor::Ctx& ctx, std::string_view token) override;
  qor::Result<std::string> ValidateOAuthBridge(const qor::Ctx& ctx,
                                               std::string_view bridge_token) override;
  // Runs under the request's context.
  qor::Result<qor::Ctx> AuthorizeWorkspaceDeletion(const qor::net::Request& req,
                                                   const domain::Principal& principal,
                                                   std::string_view current_password,
                                                   std::string_view confirmation) override;

 private:
  nativeauth::Service& service_;
};

}  // namespace keelhouse::httpapi
