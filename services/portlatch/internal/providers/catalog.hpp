#pragma once
// The built-in provider manifests and the catalog of adapters portlatch serves from them.

#include <memory>
#include <vector>

#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/mail_net.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

// Each builder returns a fresh manifest that shares no list, map or text with earlier calls.
Manifest shopifyManifest();
Manifest driveManifest();
Manifest postizManifest();
Manifest pipeboardManifest();

// The built-in manifests in catalog order: shopify, google_drive, gmail, postiz, pipeboard,
// google_analytics, vantro, ledgerwhale, clickup. Unvalidated; the catalog validates each when
// it builds its adapter.
std::vector<Manifest> Manifests();

// Handed field by field to every adapter's AdapterOptions; 0 takes the default.
struct CatalogOptions {
  bool ShopifyThemeWritesEnabled = false;
  std::int64_t DriveSimpleUploadMaxBytes = 0;
  std::int64_t DriveUploadMaxBytes = 0;
  std::int64_t DriveResumableChunkBytes = 0;
  // The proxy of the mail adapter's connections (the environment's HTTPS proxy choice, read
  // at start-up); none when unset.
  MailProxyFunc MailProxy = nullptr;
};

// One adapter per manifest of Manifests, in its order, then the mail adapter. Errors: "at most one provider catalog
// options value is allowed" (before any adapter is built); otherwise the first adapter's
// failure wrapped as "<provider>: <error>". The doer must outlive the adapters.
qor::Result<std::vector<std::shared_ptr<domain::Adapter>>> CatalogWithDoer(
    HTTPDoer* doer, const std::vector<CatalogOptions>& configured = {});

}  // namespace portlatch::providers
