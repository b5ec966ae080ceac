// The commerce platform's webhook receivers: signature, header fields and payload. Input: a
// flags byte, header lines ("Name: value") up to an empty line, then the body. Flag 1 picks
// the app-uninstalled receiver over the compliance one; flags 2 and 4 choose the signature the
// target adds (the current secret, the previous one, none, or a secret outside the keyring);
// flag 8 makes keelhouse refuse the record. Properties: only a delivery signed under the
// keyring is answered 200; keelhouse is asked exactly when the answer is 200 or its refusal,
// once, with the body's digest and the shop the headers name; nothing else reaches it.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/lines.hpp"
#include "libs/base/clock.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/webhooks/shopify.hpp"

namespace domain = portlatch::domain;
namespace webhooks = portlatch::webhooks;

namespace {

constexpr std::string_view kCurrent = "current-secret-0123456789";
constexpr std::string_view kPrevious = "previous-secret-0123456789";
constexpr std::string_view kOutsider = "outsider-secret-0123456789";
// 2027-01-15T12:00:00Z, the time the seeds' deliveries were triggered.
constexpr std::int64_t kNowSeconds = 1800014400;

class Keyring final : public webhooks::ComplianceSecretSource {
 public:
  qor::Result<std::vector<std::string>> ReadSecrets(const qor::Ctx&) const override {
    return std::vector<std::string>{std::string(kCurrent), std::string(kPrevious)};
  }
};

// Records what the receivers hand on.
class Keelhouse final : public domain::ShopifyComplianceControl,
                        public domain::ShopifyAppUninstallControl {
 public:
  qor::Result<domain::ShopifyComplianceResult> SubmitShopifyCompliance(
      const qor::Ctx&, const domain::ShopifyComplianceRequest& r) override {
    ++calls;
    digest = r.BodySHA256;
    shop = r.ShopDomain;
    if (refuse) return qor::Fail(qor::ErrorKind::kUnavailable, "refused");
    return domain::ShopifyComplianceResult{};
  }
  qor::Status SubmitShopifyAppUninstalled(const qor::Ctx&,
                                          const domain::ShopifyAppUninstalled& e) override {
    ++calls;
    digest = e.BodySHA256;
    shop = e.ShopDomain;
    if (refuse) return qor::Fail(qor::ErrorKind::kUnavailable, "refused");
    return qor::Ok();
  }

  int calls = 0;
  bool refuse = false;
  std::string digest;
  std::string shop;
};

struct World {
  Keyring keyring;
  Keelhouse keelhouse;
  qor::FakeClock clock{qor::Time{} + std::chrono::seconds(kNowSeconds)};
  std::unique_ptr<webhooks::ShopifyComplianceHandler> compliance =
      *webhooks::NewShopifyComplianceHandler(&keyring, &keelhouse);
  std::unique_ptr<webhooks::ShopifyAppUninstalledHandler> uninstalled =
      *webhooks::NewShopifyAppUninstalledHandler(&keyring, &keelhouse, &clock);
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  const std::uint8_t flags = data[0];
  std::string_view rest = qor::fuzz::Bytes(data + 1, size - 1);

  qor::net::Request req;
  req.method = "POST";
  const bool uninstall = (flags & 1) != 0;
  req.path = uninstall ? "/webhooks/shopify/app-uninstalled" : "/webhooks/shopify/compliance";
  req.target = req.path;
  const auto fields = qor::fuzz::TakeFields(rest);
  req.body = std::string(rest);
  const std::string body = req.body;  // the receivers wipe theirs
  const int signing = (flags >> 1) & 3;
  const std::string_view secrets[] = {kCurrent, kPrevious, {}, kOutsider};
  if (signing != 2) {
    req.headers.Add("X-Shopify-Hmac-Sha256",
                    qor::crypto::Base64Std(qor::crypto::HmacSha256(secrets[signing], body)));
  }
  for (const auto& [name, value] : fields) req.headers.Add(name, value);
  const std::optional<std::string_view> shop = req.headers.Get("X-Shopify-Shop-Domain");
  const std::string shop_value(shop ? qor::text::TrimSpace(*shop) : std::string_view());

  w.keelhouse.calls = 0;
  w.keelhouse.refuse = (flags & 8) != 0;
  qor::net::Response res = uninstall ? w.uninstalled->ServeHTTP(req) : w.compliance->ServeHTTP(req);

  QOR_FUZZ_CHECK(res.status == 200 || res.status == 400 || res.status == 401 ||
                 res.status == 404 || res.status == 409 || res.status == 413 ||
                 res.status == 503);
  if (res.status == 200) {
    QOR_FUZZ_CHECK(signing < 2);
    QOR_FUZZ_CHECK(!w.keelhouse.refuse);
  }
  const bool asked = w.keelhouse.calls > 0;
  QOR_FUZZ_CHECK(w.keelhouse.calls <= 1);
  if (res.status == 200) QOR_FUZZ_CHECK(asked);
  if (asked) {
    QOR_FUZZ_CHECK(signing < 2);
    QOR_FUZZ_CHECK(w.keelhouse.digest == qor::crypto::Sha256Hex(body));
    QOR_FUZZ_CHECK(w.keelhouse.shop == shop_value);
    QOR_FUZZ_CHECK(res.status == (w.keelhouse.refuse ? 503 : 200));
  }
  return 0;
}
