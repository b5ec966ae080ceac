#pragma once
// OAuth callback addresses of a single-machine installation and the choice of the file that
// holds the commerce platform's client secret.

#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::nativehost {

// One compact JSON object, keys in ascending order, mapping each connectable provider to
// origin (trailing "/" removed) + "/api/v1/oauth/" + provider + "/callback".
std::string nativeOAuthRedirects(std::string_view origin);

// The Shopify client secret file: the trimmed absolute "client_secret_file" of the first
// "shopify" entry of config_file, or fallback without one. Errors: config_file's read error;
// "invalid local OAuth provider configuration"; "Shopify requires an absolute
// client_secret_file in local OAuth configuration"; "Shopify client secret file is
// unavailable" (missing or not a regular file).
qor::Result<std::string> nativeShopifySecretFile(const std::string& config_file,
                                                 const std::string& fallback);

}  // namespace keelhouse::nativehost
