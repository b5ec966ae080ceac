/*
 * Assembles the provider catalog. Manifests builds the nine built-in manifests in a fixed order.
 * CatalogWithDoer accepts at most one options value, turns each manifest into an HTTP adapter that
 * shares the one doer and those options, then appends a mail adapter last. The first adapter that
 * fails stops the build, and its error is returned prefixed with that manifest's provider.
 */
#include "services/portlatch/internal/providers/catalog.hpp"

#include <utility>

#include "services/portlatch/internal/providers/analytics.hpp"
#include "services/portlatch/internal/providers/clickup.hpp"
#include "services/portlatch/internal/providers/gmail.hpp"
#include "services/portlatch/internal/providers/imap.hpp"
#include "services/portlatch/internal/providers/platform.hpp"

namespace portlatch::providers {

std::vector<Manifest> Manifests() {
  std::vector<Manifest> out;
  out.push_back(shopifyManifest());
  out.push_back(driveManifest());
  out.push_back(gmailManifest());
  out.push_back(postizManifest());
  out.push_back(pipeboardManifest());
  out.push_back(googleAnalyticsManifest());
  out.push_back(vantroManifest());
  out.push_back(ledgerwhaleManifest());
  out.push_back(clickupManifest());
  return out;
}

qor::Result<std::vector<std::shared_ptr<domain::Adapter>>> CatalogWithDoer(
    HTTPDoer* doer, const std::vector<CatalogOptions>& configured) {
  // This check runs before any adapter is built, so even a null doer reports this error first.
  if (configured.size() > 1) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "at most one provider catalog options value is allowed");
  }
  // An empty list means default options.
  const CatalogOptions options = configured.empty() ? CatalogOptions{} : configured.front();
  const AdapterOptions adapterOptions{
      .ShopifyThemeWritesEnabled = options.ShopifyThemeWritesEnabled,
      .DriveSimpleUploadMaxBytes = options.DriveSimpleUploadMaxBytes,
      .DriveUploadMaxBytes = options.DriveUploadMaxBytes,
      .DriveResumableChunkBytes = options.DriveResumableChunkBytes,
  };
  std::vector<std::shared_ptr<domain::Adapter>> adapters;
  for (const Manifest& manifest : Manifests()) {
    auto adapter = NewHTTPAdapterWithOptions(manifest, doer, adapterOptions);
    if (!adapter) return qor::Fail(adapter.error(), manifest.Provider);
    adapters.push_back(std::shared_ptr<domain::Adapter>(std::move(*adapter)));
  }
  // The dialer copies the proxy, and the lambda holds the dialer by value, so the mail adapter
  // does not depend on the options outliving this call.
  const MailDialer dialer{.Resolve = systemMailResolve, .Proxy = options.MailProxy,
                          .Connect = tcpMailConnect};
  adapters.push_back(newIMAPAdapter(
      [dialer](const qor::Ctx& ctx, std::string_view network, std::string_view address) {
        return dialPublicIMAP(ctx, dialer, network, address);
      }));
  return adapters;
}

}  // namespace portlatch::providers
