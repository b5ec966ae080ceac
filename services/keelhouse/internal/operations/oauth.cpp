/*
 * Provides an OAuthExchanger whose two required calls both fail with an unavailable-kind error. It
 * derives from no optional capability interface, so no capability is found on it.
 */
#include "services/keelhouse/internal/operations/oauth.hpp"

namespace keelhouse::operations {
namespace {

class UnavailableOAuthExchanger final : public OAuthExchanger {
 public:
  Result<std::string> AuthorizationURL(const Ctx&, const OAuthState&, std::string_view,
                                       std::string_view) override {
    return Unavailable();
  }
  Result<OAuthExchange> Exchange(const Ctx&, const OAuthState&, std::string_view,
                                 std::string_view) override {
    return Unavailable();
  }

 private:
  // One builder keeps both calls' error kind and message identical.
  static std::unexpected<qor::Error> Unavailable() {
    return qor::Fail(qor::ErrorKind::kUnavailable, "OAuth provider catalog is unavailable");
  }
};

}  // namespace

std::unique_ptr<OAuthExchanger> NewUnavailableOAuthExchanger() {
  return std::make_unique<UnavailableOAuthExchanger>();
}

}  // namespace keelhouse::operations
