#pragma once
// The commerce platform's webhook receivers: the three privacy compliance topics and the
// app-uninstalled topic. Each delivery is checked (body size, signature under the keyring,
// headers, payload), reduced to a minimal record and handed to keelhouse; the platform gets
// 200 only once keelhouse accepted it. Nothing is kept or logged. Both receivers are
// immutable after construction and serve concurrent deliveries.

#include <cstddef>
#include <memory>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "libs/net/server.hpp"
#include "services/portlatch/internal/domain/lifecycle.hpp"
#include "services/portlatch/internal/webhooks/secrets.hpp"

namespace portlatch::webhooks {

inline constexpr std::size_t kComplianceBodyLimit = 65536;
inline constexpr std::size_t kUninstallBodyLimit = 4096;

// The listener's body limit for a receiver: the handler sees an oversized body marked.
inline qor::net::BodyLimit ReceiverBodyLimit(std::size_t limit) {
  return {limit, qor::net::OverLimit::kCallHandler};
}

// Dependencies are not owned and must outlive the receiver.
class ShopifyComplianceHandler {
 public:
  qor::net::Response ServeHTTP(qor::net::Request& req) const;

 private:
  friend qor::Result<std::unique_ptr<ShopifyComplianceHandler>> NewShopifyComplianceHandler(
      const ComplianceSecretSource*, domain::ShopifyComplianceControl*);
  ShopifyComplianceHandler(const ComplianceSecretSource* secret,
                           domain::ShopifyComplianceControl* control)
      : secret_(secret), control_(control) {}
  const ComplianceSecretSource* secret_;
  domain::ShopifyComplianceControl* control_;
};

class ShopifyAppUninstalledHandler {
 public:
  qor::net::Response ServeHTTP(qor::net::Request& req) const;

 private:
  friend qor::Result<std::unique_ptr<ShopifyAppUninstalledHandler>>
  NewShopifyAppUninstalledHandler(const ComplianceSecretSource*,
                                  domain::ShopifyAppUninstallControl*, const qor::Clock*);
  ShopifyAppUninstalledHandler(const ComplianceSecretSource* secret,
                               domain::ShopifyAppUninstallControl* control, const qor::Clock* now)
      : secret_(secret), control_(control), now_(now) {}
  const ComplianceSecretSource* secret_;
  domain::ShopifyAppUninstallControl* control_;
  const qor::Clock* now_;
};

// Each reads and checks the keyring once (no deadline) so that unusable secret files stop
// start-up: the keyring's error; a missing source or control gives "invalid connector
// arguments".
qor::Result<std::unique_ptr<ShopifyComplianceHandler>> NewShopifyComplianceHandler(
    const ComplianceSecretSource* secret, domain::ShopifyComplianceControl* control);
// now: the receiver's clock for the triggered-at window; null means the system clock.
qor::Result<std::unique_ptr<ShopifyAppUninstalledHandler>> NewShopifyAppUninstalledHandler(
    const ComplianceSecretSource* secret, domain::ShopifyAppUninstallControl* control,
    const qor::Clock* now = nullptr);

}  // namespace portlatch::webhooks
