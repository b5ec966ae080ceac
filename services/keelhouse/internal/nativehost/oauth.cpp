/*
 * Builds the OAuth callback map for a local installation and picks the Shopify client secret file.
 * nativeOAuthRedirects joins a trimmed origin with each fixed provider name and writes the pairs
 * as one sorted JSON object. nativeShopifySecretFile reads a provider list from a JSON config and
 * takes the first entry named exactly "shopify", checking that its path is absolute and names a
 * regular file; without such an entry it returns the caller's fallback.
 */
#include "services/keelhouse/internal/nativehost/oauth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/config/secret.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"

namespace keelhouse::nativehost {
namespace {

// Eleven provider names; their order here does not matter because the output is written in sorted
// order.
constexpr std::string_view kProviders[] = {
    "shopify",  "google_drive",     "github",     "slack_import", "gmail",   "postiz",
    "meta_ads", "google_analytics", "google_ads", "higgsfield",   "clickup",
};

struct ProviderEntry {
  std::string provider;
  std::string client_secret_file;
};

// Only these two members are read; others such as client_id pass because the caller ignores
// unknown members.
void DecodeJson(qor::json::ObjectReader& o, ProviderEntry& e) {
  o.Field("provider", e.provider);
  o.Field("client_secret_file", e.client_secret_file);
}

}  // namespace

std::string nativeOAuthRedirects(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  std::map<std::string, std::string> redirects;
  for (std::string_view p : kProviders) {
    redirects.emplace(p, qor::StrCat(origin, "/api/v1/oauth/", p, "/callback"));
  }
  std::string out;
  qor::json::Writer w(out);
  w.SortedObject(redirects, [](qor::json::Writer& w, const std::string& v) { w.String(v); });
  return out;
}

qor::Result<std::string> nativeShopifySecretFile(const std::string& config_file,
                                                 const std::string& fallback) {
  auto text = qor::config::ReadFile(config_file, std::nullopt);
  // A read failure is passed through with its own message, e.g. "open <path>: no such file or
  // directory".
  if (!text) return qor::Fail(text.error());
  std::vector<ProviderEntry> entries;
  qor::json::DecodeOptions opts;
  opts.unknown_members = qor::json::UnknownMembers::kIgnore;
  auto decoded = qor::json::DecodeObject(
      *text, opts, [&](qor::json::ObjectReader& o) { o.Field("providers", entries); });
  // Bad JSON and a wrong type, such as providers being an object, both end here with one fixed
  // message.
  if (!decoded) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "invalid local OAuth provider configuration");
  }
  for (const auto& e : entries) {
    // Case-sensitive: an entry named "Shopify" does not count, and later shopify entries are never
    // looked at.
    if (e.provider != "shopify") continue;
    std::string path(qor::text::TrimSpace(e.client_secret_file));
    if (path.empty() || path.front() != '/') {
      return qor::Fail(qor::ErrorKind::kInvalidArgument,
                       "Shopify requires an absolute client_secret_file in local OAuth "
                       "configuration");
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes; directories and missing
    // paths fail.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return qor::Fail(qor::ErrorKind::kUnavailable, "Shopify client secret file is unavailable");
    }
    return path;
  }
  // Returned unchecked when no entry is named shopify, including for an empty provider list.
  return fallback;
}

}  // namespace keelhouse::nativehost
