// keelhouse's OAuth provider catalog and what a provider's callback brings back. The first
// byte chooses. Catalog (flag 1 clear): a line "provider category", then the catalog file's
// text. Callback (flag 1 set): one parameter a line ("name=value", repeated names kept in
// order); with flag 2 the target signs them as the commerce platform does. Properties: a
// catalog lookup gives the entry it asked for, a valid one; callback parameters pass the
// cancellation and signature checks only when well formed, a signature only when the target
// made it, and the signed shop is the one the parameters name.

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/lines.hpp"
#include "fuzz/scratch.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"

namespace operations = keelhouse::operations;

namespace {

using Params = std::map<std::string, std::vector<std::string>>;

constexpr std::string_view kSecret = "callback-secret";
// 2027-01-15T08:00:00Z; the seeds' timestamps lie within the signature window of it.
const qor::Time kNow = qor::Time(std::chrono::seconds(1'800'000'000));

std::string catalog;

std::string_view Single(const Params& params, const std::string& name) {
  auto found = params.find(name);
  return found == params.end() || found->second.size() != 1 ? std::string_view()
                                                             : found->second.front();
}

void Catalog(std::string_view rest) {
  const std::string_view line = qor::fuzz::TakeLine(rest);
  const auto blank = line.find(' ');
  const std::string_view name = line.substr(0, blank);
  const std::string_view category =
      blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  {
    std::ofstream out(catalog, std::ios::binary | std::ios::trunc);
    out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
  }
  auto entry = operations::provider(catalog, name, category);
  if (!entry) return;
  QOR_FUZZ_CHECK(entry->provider == name && entry->category == category);
  QOR_FUZZ_CHECK(!qor::text::TrimSpace(entry->client_id).empty());
  QOR_FUZZ_CHECK(operations::validateOAuthProvider(*entry).has_value());
  for (const std::string* url : {&entry->authorization_url, &entry->token_url}) {
    auto controlled = operations::controlledOAuthURL(*url, entry->provider, "cool-store.myshopify.com");
    if (controlled) QOR_FUZZ_CHECK(controlled->starts_with("https://"));
  }
}

void Callback(std::string_view rest, bool sign) {
  Params params;
  while (!rest.empty()) {
    const std::string_view line = qor::fuzz::TakeLine(rest);
    const auto eq = line.find('=');
    params[std::string(line.substr(0, eq))].emplace_back(
        eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
  }
  if (sign) {
    Params body = params;
    body.erase("hmac");
    body.erase("signature");
    params["hmac"] = {qor::crypto::HexEncode(
        qor::crypto::HmacSha256(kSecret, operations::FormEncode(body)))};
  }
  const bool well_formed = operations::validateOAuthParameters(params).has_value();

  operations::OAuthCallback callback;
  callback.parameters = params;
  if (auto state = params.find("state"); state != params.end() && !state->second.empty()) {
    callback.state_token = state->second.front();
  }
  if (auto error = operations::oauthCancellationError(callback)) {
    QOR_FUZZ_CHECK(well_formed);
    QOR_FUZZ_CHECK(*error == Single(params, "error") && !error->empty());
    QOR_FUZZ_CHECK(!params.contains("code"));
  }

  if (auto shop = operations::verifyShopifySignedParameters(params, kSecret, kNow)) {
    QOR_FUZZ_CHECK(sign && well_formed);
    QOR_FUZZ_CHECK(*shop == Single(params, "shop"));
    QOR_FUZZ_CHECK(operations::validShopifyTenant(*shop));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  catalog = qor::fuzz::MakeScratchDir("fuzz-oauth") + "/catalog.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = qor::fuzz::Bytes(data + 1, size - 1);
  if (data[0] & 1) {
    Callback(rest, (data[0] & 2) != 0);
  } else {
    Catalog(rest);
  }
  return 0;
}
