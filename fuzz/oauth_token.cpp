// keelhouse's reading of an OAuth token endpoint's answer, as the exchanger reads a 2xx body
// (one JSON object, the last of repeated members winning). The first byte chooses the provider
// entry (its low three bits modulo 5: a generic one with the default member names, one with
// its own names and credential header, postiz, Google Analytics, the commerce platform) and,
// with bit 8, a refresh token held from before. Properties: an accepted answer gives the
// access token it named, a refresh token without a line break, a token type and account of
// bounded length without one, an expiry within the year it allows, and sorted distinct scopes
// within their bounds; the commerce platform's answer keeps the shop as the account, and its
// expiring-token check passes only with a rotated refresh token and an expiry.

#include <algorithm>
#include <chrono>
#include <string>

#include "fuzz/check.hpp"
#include "libs/json/value.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"

namespace operations = keelhouse::operations;

namespace {

// 2027-01-15T08:00:00Z.
const qor::Time kNow = qor::Time(std::chrono::seconds(1'800'000'000));
constexpr std::string_view kPrevious = "held-refresh-token";
constexpr std::string_view kShop = "cool-store.myshopify.com";

struct Provider {
  operations::OAuthState state;
  operations::oauthProviderConfig entry;
};

Provider Make(int which) {
  Provider p;
  p.entry.client_id = "client-1";
  p.entry.default_scopes = {"read", "write"};
  switch (which) {
    case 0:
      p.state.provider = "clickup";
      break;
    case 1:
      p.state.provider = "pipeboard";
      p.entry.response_mapping = {.access_token = "token", .refresh_token = "renew",
                                  .token_type = "kind", .expires_in = "ttl",
                                  .scope = "grants", .external_id = "team"};
      p.entry.credential_header = "X-Api-Key";
      p.entry.credential_scheme = "";
      p.state.requested_scopes = {"read"};
      break;
    case 2:
      p.state.provider = "postiz";
      break;
    case 3:
      p.state.provider = "google_analytics";
      p.entry.default_scopes = {std::string(operations::kGoogleAnalyticsReadOnlyScope)};
      break;
    default:
      p.state.provider = "shopify";
      p.state.tenant = std::string(kShop);
      p.entry.default_scopes = {"read_products", "write_products"};
      p.entry.optional_scope_groups = {{"orders", {"read_orders"}}};
      break;
  }
  p.entry.provider = p.state.provider;
  return p;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string_view StringAt(const qor::json::Value& v, std::string_view name) {
  const qor::json::Value* member = v.Find(name);
  return member != nullptr && member->is_string() ? std::string_view(member->string_value())
                                                  : std::string_view();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Provider p = Make((data[0] & 7) % 5);
  const std::string_view previous = (data[0] & 8) != 0 ? kPrevious : std::string_view();
  auto response = qor::json::Parse(qor::fuzz::Bytes(data + 1, size - 1),
                                   {.repeated_members = qor::json::RepeatedMembers::kLastWins});
  if (!response || !response->is_object()) return 0;
  const operations::oauthResponseMapping names = p.entry.response_mapping.WithDefaults();

  const bool shopify = p.state.provider == "shopify";
  const bool rotated =
      shopify && operations::validateShopifyExpiringTokenResponse(p.entry, *response, previous);
  if (rotated) {
    const std::string_view refresh = StringAt(*response, names.refresh_token);
    QOR_FUZZ_CHECK(!refresh.empty() && refresh != previous);
  }

  auto decoded = operations::decodeOAuthTokenResponse(p.state, p.entry, *response, previous, kNow);
  if (!decoded) return 0;
  const operations::CredentialMaterial& m = decoded->material;
  QOR_FUZZ_CHECK(m.access_token.view() == StringAt(*response, names.access_token));
  QOR_FUZZ_CHECK(!qor::text::TrimSpace(m.access_token.view()).empty());
  QOR_FUZZ_CHECK(!HasLineBreak(m.access_token.view()) && !HasLineBreak(m.refresh_token.view()));
  const std::string_view refresh = StringAt(*response, names.refresh_token);
  QOR_FUZZ_CHECK(m.refresh_token.view() == (refresh.empty() ? previous : refresh));
  QOR_FUZZ_CHECK(m.scheme.size() <= 32 && !HasLineBreak(m.scheme));
  QOR_FUZZ_CHECK(!m.header.empty());
  if (m.expires_at) {
    QOR_FUZZ_CHECK(*m.expires_at >= kNow + std::chrono::seconds(1));
    QOR_FUZZ_CHECK(*m.expires_at <= kNow + std::chrono::hours(24 * 366));
  }
  if (rotated) QOR_FUZZ_CHECK(m.expires_at.has_value());
  QOR_FUZZ_CHECK(decoded->scopes.size() <= 256 && decoded->scopes == m.scopes);
  QOR_FUZZ_CHECK(std::adjacent_find(decoded->scopes.begin(), decoded->scopes.end(),
                                    std::greater_equal<>()) == decoded->scopes.end());
  for (const std::string& scope : decoded->scopes) {
    QOR_FUZZ_CHECK(!scope.empty() && scope.size() <= 256 && qor::text::TrimSpace(scope) == scope);
  }
  if (p.state.provider == "google_analytics") {
    QOR_FUZZ_CHECK(decoded->scopes.size() == 1 &&
                   decoded->scopes.front() == operations::kGoogleAnalyticsReadOnlyScope);
  }
  QOR_FUZZ_CHECK(decoded->external_account_id.size() <= 1024 &&
                 !HasLineBreak(decoded->external_account_id));
  if (shopify) {
    QOR_FUZZ_CHECK(decoded->external_account_id == kShop);
    QOR_FUZZ_CHECK(m.header == "X-Shopify-Access-Token" && m.scheme.empty());
  }
  if (p.state.provider == "postiz" || p.state.provider == "pipeboard") {
    QOR_FUZZ_CHECK(m.scheme.empty());
  }
  return 0;
}
