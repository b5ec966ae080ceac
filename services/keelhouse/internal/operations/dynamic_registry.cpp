/*
 * Resolves the provider's dynamically registered OAuth client for one environment and callback
 * address. ResolveOAuthClient normalises the callback with validateHiggsfieldRedirect and tries
 * load on the pool. On a miss it takes a transaction-scoped advisory lock and loads again. Only
 * then does it call registerHiggsfieldOAuthClient, seal the secret and registration token with the
 * cipher, insert the row and commit. The normalised callback keys the row lookup, the lock, the
 * echoed-URI check and the associated data, so every step must receive the same string. decrypt
 * opens a stored secret with associated data rebuilt exactly as it was at sealing.
 */
#include "services/keelhouse/internal/operations/dynamic_registry.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/client.hpp"
#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::operations {
namespace {

using qor::Fail;
using qor::StrCat;

// The only path validateHiggsfieldRedirect accepts. It is compared with the still-encoded path, so
// a trailing slash or a percent-encoded spelling of the same path is refused.
constexpr std::string_view kCallbackPath = "/api/v1/oauth/higgsfield/callback";
// Stored rows were sealed with this label inside their associated data, and decrypt rebuilds that
// data, so changing the label would stop existing rows from opening.
constexpr std::string_view kAssociatedDataLabel = "qor:media-oauth-client:v1";
// Distinct purposes give the secret and the registration token different associated data, so one
// sealed value cannot be opened as the other.
constexpr std::string_view kSecretPurpose = "client-secret";
constexpr std::string_view kTokenPurpose = "registration-token";
// 1 << 20 is 1,048,576 bytes; a longer registration answer fails the request rather than being
// truncated.
constexpr int64_t kMaxAnswerBytes = 1 << 20;

// COALESCE reads NULL key versions as 0 so they fit int32, matching SealedVersion, which writes 0
// as NULL. Only the first returned row is used.
constexpr std::string_view kLoad =
    "SELECT client_id, client_secret_ciphertext, client_secret_nonce, "
    "COALESCE(client_secret_key_version, 0), registration_access_token_ciphertext, "
    "registration_access_token_nonce, COALESCE(registration_access_token_key_version, 0) "
    "FROM media_oauth_clients WHERE environment = $1 AND issuer = $2 AND redirect_uri = $3";

// No conflict clause: ResolveOAuthClient runs this only after the reload under the advisory lock
// has found no row for the same key.
constexpr std::string_view kInsert =
    "INSERT INTO media_oauth_clients (environment, issuer, redirect_uri, client_id, "
    "client_secret_ciphertext, client_secret_nonce, client_secret_key_version, "
    "registration_access_token_ciphertext, registration_access_token_nonce, "
    "registration_access_token_key_version, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, now(), now())";

// Every error built here is kInternal with a fixed message, so provider and database details do
// not reach callers.
std::unexpected<qor::Error> DynamicRegistryErr(std::string_view text) {
  return Fail(qor::ErrorKind::kInternal, std::string(text));
}
// Rejecting CR and LF also keeps the environment part of the line-feed-joined advisory-lock key
// unambiguous.
bool DynamicRegistryHasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The echoed registration must match what was requested. The grant list is compared as a sorted
// copy, so ["refresh_token","authorization_code"] passes, but a duplicate or a third grant does
// not. Response types must be exactly ["code"], and there must be one redirect equal to the
// normalised callback. The client id must be non-blank and at most 1024 bytes. The secret and
// token may be empty but are capped at 16384 bytes, and none of the three may contain a line
// break.
bool SafeAnswer(const higgsfieldRegistrationResponse& r, std::string_view redirect_uri) {
  std::vector<std::string> grants = r.GrantTypes;
  std::sort(grants.begin(), grants.end());
  return !qor::text::TrimSpace(r.ClientID).empty() && r.ClientID.size() <= 1024 &&
         !DynamicRegistryHasLineBreak(r.ClientID) && r.ClientSecret.size() <= 16384 &&
         !DynamicRegistryHasLineBreak(r.ClientSecret) &&
         r.RegistrationAccessToken.size() <= 16384 &&
         !DynamicRegistryHasLineBreak(r.RegistrationAccessToken) &&
         r.TokenEndpointAuthMethod == "none" && r.RedirectURIs.size() == 1 &&
         r.RedirectURIs.front() == redirect_uri &&
         grants == std::vector<std::string>{"authorization_code", "refresh_token"} &&
         r.ResponseTypes == std::vector<std::string>{"code"};
}

// A missing sealed value becomes SQL NULL in both the ciphertext and the nonce column; nonce
// selects which of the two fields is bound.
qor::pg::Param SealedColumn(const std::optional<operations::SealedBytes>& s, bool nonce) {
  if (!s) return std::nullopt;
  return qor::pg::Bytea(nonce ? s->nonce : s->ciphertext);
}
// Version 0 is stored as NULL, and kLoad's COALESCE turns it back into 0.
qor::pg::Param SealedVersion(const std::optional<operations::SealedBytes>& s) {
  if (!s || s->key_version == 0) return std::nullopt;
  return int64_t{s->key_version};
}

}  // namespace

// Member names of the registration answer; SafeAnswer judges the values afterwards.
void DecodeJson(qor::json::ObjectReader& o, higgsfieldRegistrationResponse& r) {
  o.Field("client_id", r.ClientID);
  o.Field("client_secret", r.ClientSecret);
  o.Field("registration_access_token", r.RegistrationAccessToken);
  o.Field("redirect_uris", r.RedirectURIs);
  o.Field("grant_types", r.GrantTypes);
  o.Field("response_types", r.ResponseTypes);
  o.Field("token_endpoint_auth_method", r.TokenEndpointAuthMethod);
}

// The result keys storage, locking and sealing. Normalising makes spellings that differ only in
// the way normalize rewrites them share one row: an upper-case scheme with surrounding spaces
// comes back as the plain lower-case https form. The scheme is compared case-insensitively first,
// then set explicitly.
Result<std::string> validateHiggsfieldRedirect(std::string_view text) {
  const std::string_view trimmed = qor::text::TrimSpace(text);
  auto url = boost::urls::parse_absolute_uri(trimmed);
  if (!url || !qor::text::EqualFoldAscii(url->scheme(), "https") || !url->has_authority() ||
      url->host().empty() || url->has_userinfo() || url->has_query() || url->has_fragment() ||
      url->encoded_path() != kCallbackPath) {
    return DynamicRegistryErr("Higgsfield OAuth redirect URI is invalid");
  }
  boost::urls::url normal(*url);
  normal.set_scheme("https");
  normal.normalize();
  return std::string(normal.buffer());
}

// The environment is trimmed and lowercased, so " Test " becomes "test". Null dependencies, an
// empty result, one longer than 64 bytes or one with a line break are refused.
Result<std::unique_ptr<HiggsfieldDynamicOAuthRegistry>>
HiggsfieldDynamicOAuthRegistry::NewHiggsfieldDynamicOAuthRegistry(qor::pg::Pool* pool,
                                                                  const CredentialCipher* cipher,
                                                                  qor::net::Client* client,
                                                                  std::string_view environment) {
  std::string env = qor::text::ToLowerAscii(qor::text::TrimSpace(environment));
  if (pool == nullptr || cipher == nullptr || client == nullptr || env.empty() || env.size() > 64 ||
      DynamicRegistryHasLineBreak(env)) {
    return DynamicRegistryErr("Higgsfield OAuth registry configuration is invalid");
  }
  return std::unique_ptr<HiggsfieldDynamicOAuthRegistry>(
      new HiggsfieldDynamicOAuthRegistry(*pool, *cipher, *client, std::move(env)));
}

// Keeps references only; the registration endpoint is the issuer origin plus "/oauth2/register".
HiggsfieldDynamicOAuthRegistry::HiggsfieldDynamicOAuthRegistry(qor::pg::Pool& pool,
                                                               const CredentialCipher& cipher,
                                                               qor::net::Client& client,
                                                               std::string environment)
    : pool_(pool),
      cipher_(cipher),
      client_(client),
      environment_(std::move(environment)),
      registration_url_(StrCat(kHiggsfieldIssuer, "/oauth2/register")) {}

// Joins label, environment, issuer, callback and purpose with colons, binding each ciphertext to
// its row and its role.
std::string HiggsfieldDynamicOAuthRegistry::AssociatedData(std::string_view redirect_uri,
                                                           std::string_view purpose) const {
  return StrCat(kAssociatedDataLabel, ":", environment_, ":", kHiggsfieldIssuer, ":", redirect_uri,
                ":", purpose);
}

// The provider check comes before any database or network access. A first unlocked load serves the
// common case. On a miss, the reload inside the lock catches a registration committed by another
// process in between. Registration then runs while the lock is held, so concurrent resolvers for
// the same key wait and read the committed row instead of registering again.
Result<DynamicOAuthClient> HiggsfieldDynamicOAuthRegistry::ResolveOAuthClient(
    const Ctx& ctx, std::string_view provider_key, std::string_view redirect_uri) {
  if (provider_key != "higgsfield")
    return DynamicRegistryErr("dynamic OAuth provider is unsupported");
  auto redirect = validateHiggsfieldRedirect(redirect_uri);
  if (!redirect) return Fail(redirect.error());
  auto fast = load(ctx, pool_, *redirect);
  if (!fast) return Fail(fast.error());
  if (*fast) return decrypt(**fast, *redirect);

  auto tx = pool_.Begin(ctx, {});
  if (!tx) return DynamicRegistryErr("Higgsfield OAuth registration could not start");
  // PostgreSQL text cannot hold NUL, so the key's parts are joined by a line feed, which none
  // of them can contain.
  if (!tx->AdvisoryXactLock(ctx, StrCat(environment_, "\n", kHiggsfieldIssuer, "\n", *redirect))) {
    return DynamicRegistryErr("Higgsfield OAuth registration could not be locked");
  }
  // Must use the transaction, not the pool, so it reads under the lock just taken.
  auto again = load(ctx, *tx, *redirect);
  if (!again) return Fail(again.error());
  if (*again) {
    auto client = decrypt(**again, *redirect);
    if (!client) return client;
    // Committing ends the transaction and so releases the transaction-scoped lock.
    if (!tx->Commit(ctx))
      return DynamicRegistryErr("Higgsfield OAuth registration could not be committed");
    return client;
  }
  // The network call happens while the transaction and lock are still open.
  auto registered = registerHiggsfieldOAuthClient(ctx, client_, registration_url_, *redirect);
  if (!registered) return Fail(registered.error());
  std::optional<SealedBytes> secret, token;
  // An empty secret is not sealed and is stored as NULL columns, which load reads back as empty
  // and decrypt turns into an empty secret.
  if (!registered->ClientSecret.empty()) {
    auto sealed = cipher_.Encrypt(registered->ClientSecret, AssociatedData(*redirect, kSecretPurpose));
    if (!sealed) return DynamicRegistryErr("Higgsfield OAuth client secret could not be encrypted");
    secret = std::move(*sealed);
  }
  if (!registered->RegistrationAccessToken.empty()) {
    auto sealed = cipher_.Encrypt(registered->RegistrationAccessToken,
                                  AssociatedData(*redirect, kTokenPurpose));
    if (!sealed)
      return DynamicRegistryErr("Higgsfield OAuth registration token could not be encrypted");
    token = std::move(*sealed);
  }
  // The plaintext token is kept only in sealed form and is never returned; the secret is not wiped
  // because it is returned below.
  qor::crypto::Wipe(registered->RegistrationAccessToken);
  auto inserted = tx->Exec(ctx, kInsert,
                           {environment_, kHiggsfieldIssuer, *redirect, registered->ClientID,
                            SealedColumn(secret, false), SealedColumn(secret, true),
                            SealedVersion(secret), SealedColumn(token, false),
                            SealedColumn(token, true), SealedVersion(token)});
  if (!inserted) return DynamicRegistryErr("Higgsfield OAuth registration could not be persisted");
  if (!tx->Commit(ctx))
    return DynamicRegistryErr("Higgsfield OAuth registration could not be committed");
  // The caller gets the plaintext secret, while the stored row holds only its ciphertext.
  return DynamicOAuthClient{std::move(registered->ClientID), std::move(registered->ClientSecret)};
}

// Returns an empty optional when no row matches and an error if any column fails to read. NULL
// byte columns become empty strings, which decrypt reads as "no secret".
Result<std::optional<storedDynamicOAuthClient>> HiggsfieldDynamicOAuthRegistry::load(
    const Ctx& ctx, qor::pg::Querier& querier, std::string_view redirect_uri) const {
  auto rows = querier.Query(ctx, kLoad, {environment_, kHiggsfieldIssuer, redirect_uri});
  if (!rows) return DynamicRegistryErr("Higgsfield OAuth registration could not be loaded");
  if (rows->empty()) return std::optional<storedDynamicOAuthClient>();
  const qor::pg::Row row = *rows->begin();
  storedDynamicOAuthClient out;
  auto id = row.Get<std::string>(0);
  auto secret = row.Get<std::optional<std::vector<uint8_t>>>(1);
  auto secret_nonce = row.Get<std::optional<std::vector<uint8_t>>>(2);
  auto secret_version = row.Get<int32_t>(3);
  auto token = row.Get<std::optional<std::vector<uint8_t>>>(4);
  auto token_nonce = row.Get<std::optional<std::vector<uint8_t>>>(5);
  auto token_version = row.Get<int32_t>(6);
  if (!id || !secret || !secret_nonce || !secret_version || !token || !token_nonce ||
      !token_version) {
    return DynamicRegistryErr("Higgsfield OAuth registration could not be loaded");
  }
  auto bytes = [](const std::optional<std::vector<uint8_t>>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string();
  };
  out.client.ClientID = std::move(*id);
  out.ClientSecretCiphertext = bytes(*secret);
  out.ClientSecretNonce = bytes(*secret_nonce);
  out.ClientSecretKeyVersion = *secret_version;
  out.RegistrationCiphertext = bytes(*token);
  out.RegistrationNonce = bytes(*token_nonce);
  out.RegistrationKeyVersion = *token_version;
  return std::optional<storedDynamicOAuthClient>(std::move(out));
}

// The secret is opened with associated data rebuilt from this registry's environment and the given
// callback, so a row opens only under the same key and purpose. A blank stored client id is
// refused after the secret is opened.
Result<DynamicOAuthClient> HiggsfieldDynamicOAuthRegistry::decrypt(
    const storedDynamicOAuthClient& stored, std::string_view redirect_uri) const {
  DynamicOAuthClient out;
  if (!stored.ClientSecretCiphertext.empty()) {
    auto opened = cipher_.Decrypt(stored.ClientSecretCiphertext, stored.ClientSecretNonce,
                                  stored.ClientSecretKeyVersion,
                                  AssociatedData(redirect_uri, kSecretPurpose));
    if (!opened) return DynamicRegistryErr("Higgsfield OAuth client secret could not be decrypted");
    out.ClientSecret = opened->str();
  }
  if (qor::text::TrimSpace(stored.client.ClientID).empty()) {
    return DynamicRegistryErr("Higgsfield OAuth registration is invalid");
  }
  out.ClientID = stored.client.ClientID;
  return out;
}

// POSTs the registration request and accepts any 2xx status; 201 and 200 both pass. An oversized
// answer is reported as rejected, other transport failures as failed. Unknown members of the
// answer are ignored, and SafeAnswer must pass before the answer is returned.
Result<higgsfieldRegistrationResponse> registerHiggsfieldOAuthClient(
    const Ctx& ctx, qor::net::Client& client, std::string_view registration_url,
    std::string_view redirect_uri) {
  std::string body;
  {
    qor::json::Writer w(body);
    w.BeginObject().Key("application_type").String("web").Key("client_name").String("QOR");
    w.Key("grant_types").BeginArray().String("authorization_code").String("refresh_token");
    w.EndArray().Key("redirect_uris").BeginArray().String(redirect_uri).EndArray();
    w.Key("response_types").BeginArray().String("code").EndArray();
    w.Key("token_endpoint_auth_method").String("none").EndObject();
    if (!w.status())
      return DynamicRegistryErr("Higgsfield OAuth registration request could not be created");
  }
  qor::net::ClientRequest request;
  request.method = "POST";
  request.url = std::string(registration_url);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  // kFail turns an answer over the limit into an error that is matched below.
  request.response_limit = qor::net::ResponseLimit{kMaxAnswerBytes, qor::net::SizeRule::kFail};
  auto response = client.Do(ctx, request);
  if (!response) {
    if (response.error().Is(qor::net::ErrResponseTooLarge)) {
      return DynamicRegistryErr("Higgsfield OAuth registration was rejected");
    }
    return DynamicRegistryErr("Higgsfield OAuth registration failed");
  }
  if (response->status() < 200 || response->status() > 299) {
    return DynamicRegistryErr("Higgsfield OAuth registration was rejected");
  }
  higgsfieldRegistrationResponse answer;
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (!qor::json::Decode(response->body, answer, options)) {
    return DynamicRegistryErr("Higgsfield OAuth registration response is invalid");
  }
  if (!SafeAnswer(answer, redirect_uri))
    return DynamicRegistryErr("Higgsfield OAuth registration response is unsafe");
  return answer;
}

}  // namespace keelhouse::operations
