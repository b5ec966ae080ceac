/*
 * Shared validation and normalisation helpers for operations. Identifiers, UUIDs and connection
 * references are checked against patterns compiled once into one set. The text helpers trim and
 * bound display names, string lists and secrets. Canonical JSON objects are produced with sorted
 * members, and the last of any repeated member wins.
 */
#include <set>

#include "libs/json/repeated.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pattern/pattern.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::operations {
namespace {

using qor::Fail;

constexpr std::size_t kMaxDisplayNameRunes = 120;
constexpr std::size_t kMaxStringEntryBytes = 256;
constexpr std::size_t kMaxCanonicalBytes = 24 * 1024 * 1024;
constexpr std::size_t kMaxSecretBytes = 65536;

// The order must match kHelpersSpecs, because each value indexes into that array.
enum HelpersIndex { kIdentifier, kUUID, kConnectionReference };

// Identifier: a lower-case letter, then up to 127 more of the listed characters, 128 at most in
// total. Connection reference: "conn_" plus 20 to 128 characters, or a lower-case UUID.
constexpr qor::pattern::Spec kHelpersSpecs[] = {
    {"identifierPattern", R"(^[a-z][a-z0-9_.:-]{0,127}$)"},
    {"uuidPattern", R"(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)"},
    {"connectionReferencePattern",
     R"(^(conn_[A-Za-z0-9_-]{20,128}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$)"},
};

// A function-local static, so the set is built once on first use, and that initialisation is
// thread-safe in C++11 and later.
const qor::pattern::Set& HelpersPatterns() {
  static const qor::pattern::Set set("operations", kHelpersSpecs);
  return set;
}

}  // namespace

bool MatchIdentifier(std::string_view s) { return HelpersPatterns().FullMatch(kIdentifier, s); }
bool MatchUUID(std::string_view s) { return HelpersPatterns().FullMatch(kUUID, s); }
bool MatchConnectionReference(std::string_view s) {
  return HelpersPatterns().FullMatch(kConnectionReference, s);
}

Result<ConnectionIdentity> newConnectionIdentity() {
  auto id = secure::UUID();
  if (!id) return Fail(id.error());
  auto handle = secure::RandomToken("conn_", 18);
  if (!handle) return Fail(handle.error());
  return ConnectionIdentity{std::move(*id), std::move(*handle)};
}

// A shop tenant is shown only when it passes validShopifyTenant; any unknown provider key gets the
// generic label.
std::string defaultOAuthDisplayName(std::string_view provider_key, std::string_view tenant) {
  if (provider_key == "postiz") return "Postiz";
  if (provider_key == "shopify") {
    return validShopifyTenant(tenant) ? humanizedShopLabel(tenant) : "Shopify store";
  }
  if (provider_key == "meta_ads") return "Meta Ads";
  if (provider_key == "google_ads") return "Google Ads";
  if (provider_key == "google_drive") return "Google Drive";
  return "Connected account";
}

// Turns a shop domain into words. "my-cool_shop" followed by the suffix becomes "My Cool Shop".
// Empty runs between separators are skipped, so "a--b" gives "A B". The result falls back to the
// default shop label when normalisation empties it.
std::string humanizedShopLabel(std::string_view shop_domain) {
  std::string domain = qor::text::ToLowerAscii(qor::text::TrimSpace(shop_domain));
  if (domain.ends_with(kShopifyShopDomainSuffix)) {
    domain.resize(domain.size() - kShopifyShopDomainSuffix.size());
  }
  std::string label;
  std::size_t i = 0;
  while (i < domain.size()) {
    const std::size_t j = std::min(domain.find_first_of("-_", i), domain.size());
    if (j > i) {
      if (!label.empty()) label.push_back(' ');
      label.push_back(qor::text::ToUpperAscii(domain[i]));
      label.append(domain, i + 1, j - i - 1);
    }
    i = j + 1;
  }
  label = normalizedDisplayName(label);
  return label.empty() ? "Shopify store" : label;
}

// Returns empty rather than an error when the trimmed name is blank, over 120 runes (counted as
// runes, not bytes), or contains control characters.
std::string normalizedDisplayName(std::string_view text) {
  const std::string_view name = qor::text::TrimSpace(text);
  if (name.empty() || qor::text::CountRunes(name) > kMaxDisplayNameRunes ||
      qor::text::ContainsControl(name)) {
    return "";
  }
  return std::string(name);
}

// Entries are trimmed, blank ones and ones over 256 bytes are dropped, and duplicates are merged.
// The result is in byte order: {" b","a","b ",""} gives {"a","b"}.
std::vector<std::string> normalizedStrings(const std::vector<std::string>& list) {
  std::set<std::string> seen;
  for (const std::string& entry : list) {
    const std::string_view s = qor::text::TrimSpace(entry);
    if (s.empty() || s.size() > kMaxStringEntryBytes) continue;
    seen.emplace(s);
  }
  return {seen.begin(), seen.end()};
}

// Blank input yields "{}" before any size check. Otherwise a limit of 0, a limit above 24 MiB, or
// input longer than the limit is refused. The first value must be an object followed only by
// whitespace, and the output is written with sorted members.
Result<std::string> canonicalObjectWithLimit(std::string_view raw, std::size_t max_bytes) {
  if (qor::text::TrimSpace(raw).empty()) return std::string("{}");
  if (max_bytes < 1 || max_bytes > kMaxCanonicalBytes || raw.size() > max_bytes) {
    return Fail(qor::ErrorKind::kInvalidArgument, "JSON document is too large");
  }
  qor::json::DecodeOptions options;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  auto first = qor::json::ParseFirst(raw, options);
  if (!first) return Fail(first.error());
  if (!first->value.is_object()) {
    return Fail(qor::ErrorKind::kInvalidArgument, "JSON document must be an object");
  }
  if (!qor::text::TrimSpace(raw.substr(first->end)).empty()) {
    return Fail(qor::ErrorKind::kInvalidArgument, "JSON document contains trailing data");
  }
  std::string out;
  qor::json::Writer w(out);
  w.SortedValue(qor::json::LastOfRepeated(first->value));
  if (Status s = w.status(); !s) return Fail(s.error());
  return out;
}

// Blankness is judged on the trimmed text, but the 65536-byte limit and the line-break check apply
// to the untrimmed text.
Status validateSecret(std::string_view secret) {
  if (qor::text::TrimSpace(secret).empty() || secret.size() > kMaxSecretBytes ||
      secret.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(qor::ErrorKind::kInvalidArgument, "credential secret is invalid");
  }
  return qor::Ok();
}

}  // namespace keelhouse::operations
