// The connector OAuth journey: the start, the provider's successful callback and its error
// callback.
#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;
using qor::Fail;
using qor::StrCat;

// Size cap, 1 << 20 = 1,048,576 bytes, passed to canonicalObjectWithLimit for the connection
// settings object given at start.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
// startOAuth counts the raw scope list against this cap before normalizing it, so 257 entries are
// rejected even if duplicates would collapse.
constexpr std::size_t kOAuthFlowMaxScopes = 256;
// Applies only when oauth_ is not an OAuthProtocol; the code is trimmed first, so an all-space or
// 16385-byte code is a conflict.
constexpr std::size_t kOAuthFlowMaxCodeBytes = 16384;
// Random bytes behind both the "qor_os_" state token and the "qor_oi_" continuation token; only
// their SHA-256 is ever stored.
constexpr std::size_t kOAuthFlowTokenBytes = 32;
// 48 random bytes encode to a 64-character Base64url verifier without padding, inside the 43 to
// 128 characters that RFC 7636 allows.
constexpr std::size_t kVerifierBytes = 48;
// The egress client's 20 s for the exchange plus a little for sealing and the finalization.
constexpr qor::Nanos kCompletionBudget = 20s + 10s;

// Labels that start the associated data of a sealed PKCE verifier.
constexpr std::string_view kPKCELabelV1 = "qor:oauth-pkce:v1:";
// The label marks which layout PKCEAssociatedData used, so a verifier sealed under one layout
// cannot be opened under the other.
constexpr std::string_view kPKCELabelV2 = "qor:oauth-pkce:v2:";

// Keeps the ErrConflict kind and appends the reason, giving "<conflict message>: display name" for
// example.
qor::Error OAuthFlowConflict(std::string_view why) {
  return qor::Error(domain::ErrConflict, StrCat(domain::ErrConflict.message, ": ", why));
}
// Joins ErrForbidden with the verification failure, so callers can match on forbidden while the
// cause is still carried along.
qor::Error OAuthFlowForbidden(const qor::Error& cause) {
  return qor::Join({qor::Error(domain::ErrForbidden), cause});
}

// Binds the sealed verifier to its state row, so a ciphertext copied into another row fails to
// open. Sealing and opening must build the same string, so these fields must not change between
// start and claim. With workspace "w", id "s", provider "github" and no installation, the result
// is "qor:oauth-pkce:v1:w:s:github".
std::string PKCEAssociatedData(const OAuthState& s) {
  if (s.connector_installation_id.empty()) {
    return StrCat(kPKCELabelV1, s.workspace_id, ":", s.id, ":", s.provider);
  }
  return StrCat(kPKCELabelV2, s.workspace_id, ":", s.connector_installation_id, ":", s.id, ":",
                s.provider);
}

// Returns nullptr when repository_ lacks the OAuth state interface; every entry point checks for
// this and answers NoStates.
OAuthStateRepository* States(Repository& repository) {
  return dynamic_cast<OAuthStateRepository*>(&repository);
}

std::unexpected<qor::Error> NoStates() {
  return Fail(qor::ErrorKind::kUnavailable, "OAuth state store is unavailable");
}

}  // namespace

// Only authorizationUrl and expiresAt are always written. A Shopify start therefore emits
// continuationToken but no state, and a start without PKCE omits both challenge fields.
void WriteJson(qor::json::Writer& w, const OAuthStart& s) {
  w.BeginObject().Key("authorizationUrl").String(s.AuthorizationURL);
  if (!s.State.empty()) w.Key("state").String(s.State);
  if (!s.ContinuationToken.empty()) w.Key("continuationToken").String(s.ContinuationToken);
  if (!s.CodeChallenge.empty()) w.Key("codeChallenge").String(s.CodeChallenge);
  if (!s.CodeChallengeMethod.empty()) w.Key("codeChallengeMethod").String(s.CodeChallengeMethod);
  w.Key("expiresAt").Time(s.ExpiresAt).EndObject();
}

// Trims the installation id and requires it to match the identifier rule. It then starts with no
// tenant, no scopes and a "{}" config, which are exactly the inputs the Shopify branch of
// startOAuth accepts.
Result<OAuthStart> Service::StartConnectorOAuth(const Ctx& ctx, std::string_view workspace_id,
                                                std::string_view user_id,
                                                std::string_view installation_id,
                                                std::string_view provider_key,
                                                std::string_view display_name,
                                                std::string_view return_to) {
  const std::string_view installation = qor::text::TrimSpace(installation_id);
  if (!MatchIdentifier(installation)) return Fail(OAuthFlowConflict("connector installation id"));
  return startOAuth(ctx, workspace_id, user_id, installation, provider_key, display_name, "",
                    return_to, {}, "{}");
}

// Validates the provider and return URL and fills an OAuthState. It then takes the Shopify install
// path or the generic authorization path. The raw random token goes back to the caller, and the
// state row keeps only its hash.
Result<OAuthStart> Service::startOAuth(const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view user_id, std::string_view installation_id,
                                       std::string_view provider_key,
                                       std::string_view display_name, std::string_view tenant,
                                       std::string_view return_to,
                                       const std::vector<std::string>& scopes,
                                       std::string_view config) {
  const ProviderSpec* spec = FindProviderSpec(provider_key);
  auto redirect = provider_redirects_.find(provider_key);
  // An unknown provider, a provider without OAuth and one with no configured redirect all give the
  // same NotFound.
  if (spec == nullptr || !spec->oauth || redirect == provider_redirects_.end()) {
    return Fail(domain::ErrNotFound);
  }
  // return_to must exactly match one of the configured return URLs.
  if (!return_urls_.contains(return_to)) return Fail(domain::ErrForbidden);
  OAuthStateRepository* states = States(repository_);
  if (states == nullptr) return NoStates();
  const qor::Time now = Now();
  // The same instant is stored on the state row and returned as ExpiresAt.
  const qor::Time expires = now + oauth_ttl_;

  OAuthState state;
  state.workspace_id = std::string(workspace_id);
  state.user_id = std::string(user_id);
  state.connector_installation_id = std::string(installation_id);
  state.provider = std::string(provider_key);
  state.category = std::string(spec->category);
  state.provider_redirect_uri = redirect->second;
  state.return_to = std::string(return_to);
  state.expires_at = expires;
  // Each branch judges this result differently: Shopify requires exactly "{}", while the other
  // providers only need it to succeed.
  auto canonical = canonicalObjectWithLimit(config, kMaxConfigBytes);

  // Shopify installs refuse any tenant, scopes or non-empty settings, and need oauth_ to be a
  // ShopifyOAuthInstaller. Such a row carries no PKCE material and no tenant.
  if (provider_key == "shopify") {
    auto* installer = dynamic_cast<ShopifyOAuthInstaller*>(&oauth_);
    if (!qor::text::TrimSpace(tenant).empty() || !scopes.empty() || !canonical ||
        *canonical != "{}" || installer == nullptr) {
      return Fail(OAuthFlowConflict("commerce installation start"));
    }
    auto url = installer->ShopifyInstallURL(ctx);
    if (!url) return Fail(url.error());
    // The "qor_oi_" token is handed back as ContinuationToken, not as State.
    auto token = secure::RandomToken("qor_oi_", kOAuthFlowTokenBytes);
    if (!token) return Fail(token.error());
    auto id = secure::UUID();
    if (!id) return Fail(id.error());
    state.id = std::move(*id);
    state.category = std::string(kCategoryCommerce);
    state.display_name = "Shopify";
    // Callbacks hash the token they are presented and look the row up by this hash.
    state.state_hash = qor::crypto::Sha256(*token);
    state.config = "{}";
    if (Status s = states->CreateOAuthState(ctx, state); !s) return Fail(s.error());
    OAuthStart start;
    start.AuthorizationURL = std::move(*url);
    start.ContinuationToken = std::move(*token);
    start.ExpiresAt = expires;
    return start;
  }

  if (!canonical) return Fail(OAuthFlowConflict("OAuth connection settings"));
  // The tenant is trimmed and folded to lowercase, so " Contoso " is stored as "contoso".
  state.tenant = qor::text::ToLowerAscii(qor::text::TrimSpace(tenant));
  state.display_name = normalizedDisplayName(display_name);
  // A non-blank name that normalizes to nothing is rejected, while a blank name falls back to the
  // provider default below.
  if (state.display_name.empty() && !qor::text::TrimSpace(display_name).empty()) {
    return Fail(OAuthFlowConflict("display name"));
  }
  if (scopes.size() > kOAuthFlowMaxScopes) return Fail(OAuthFlowConflict("too many scopes"));
  if (state.display_name.empty()) {
    state.display_name = defaultOAuthDisplayName(provider_key, state.tenant);
  }
  state.config = std::move(*canonical);
  auto token = secure::RandomToken("qor_os_", kOAuthFlowTokenBytes);
  if (!token) return Fail(token.error());
  auto id = secure::UUID();
  if (!id) return Fail(id.error());
  state.id = std::move(*id);
  state.state_hash = qor::crypto::Sha256(*token);
  state.requested_scopes = normalizedStrings(scopes);

  // PKCE is on by default, and only an OAuthProtocol implementation can turn it off for a provider
  // and category.
  bool pkce = true;
  if (auto* protocol = dynamic_cast<OAuthProtocol*>(&oauth_)) {
    auto use = protocol->UsePKCE(ctx, state.provider, state.category);
    if (!use) return Fail(use.error());
    pkce = *use;
  }
  std::string challenge;
  if (pkce) {
    auto random = qor::crypto::RandomBytes(kVerifierBytes);
    if (!random) return Fail(random.error());
    Secret verifier(qor::crypto::Base64UrlRaw(*random));
    // The raw bytes are wiped once encoded; from here the verifier lives only in the Secret.
    qor::crypto::Wipe(*random);
    // Must follow the assignment of state.id, because the associated data includes the id; sealing
    // earlier would bind an empty id and the later Decrypt would fail.
    auto sealed = cipher_.Encrypt(verifier.view(), PKCEAssociatedData(state));
    if (!sealed) return Fail(sealed.error());
    state.pkce_ciphertext = std::move(sealed->ciphertext);
    state.pkce_nonce = std::move(sealed->nonce);
    state.pkce_key_version = sealed->key_version;
    // Only the S256 challenge leaves the service, and the verifier stays sealed in the state row.
    challenge = qor::crypto::PkceS256Challenge(verifier.view());
  }
  // The URL is built before the row is stored, so a failure here leaves no state row behind.
  auto url = oauth_.AuthorizationURL(ctx, state, *token, challenge);
  if (!url) return Fail(url.error());
  if (Status s = states->CreateOAuthState(ctx, state); !s) return Fail(s.error());
  OAuthStart start;
  start.AuthorizationURL = std::move(*url);
  start.State = std::move(*token);
  if (pkce) {
    start.CodeChallenge = std::move(challenge);
    start.CodeChallengeMethod = "S256";
  }
  start.ExpiresAt = expires;
  return start;
}

// Peeks at the state row, verifies the callback, and only then claims the row. A callback that
// fails verification therefore leaves the row unclaimed for the genuine redirect.
Result<OAuthCompletion> Service::CompletePublicOAuthCallback(const Ctx& ctx,
                                                             std::string_view provider_key,
                                                             const OAuthCallback& callback) {
  OAuthStateRepository* states = States(repository_);
  if (states == nullptr) return NoStates();
  const qor::Time now = Now();
  const std::string hash = qor::crypto::Sha256(callback.state_token);
  // The lookup uses the hash of the presented token, the provider and the current time, and does
  // not consume the row.
  auto peeked = states->GetOAuthStateByToken(ctx, hash, provider_key, now);
  if (!peeked) return Fail(peeked.error());
  std::string code;
  // An OAuthProtocol both checks the callback and yields the code; otherwise the code is only
  // trimmed and length-checked.
  if (auto* protocol = dynamic_cast<OAuthProtocol*>(&oauth_)) {
    auto verified = protocol->VerifyCallback(ctx, *peeked, callback, now);
    if (!verified) return std::unexpected(OAuthFlowForbidden(verified.error()));
    code = std::move(*verified);
  } else {
    code = std::string(qor::text::TrimSpace(callback.code));
    if (code.empty() || code.size() > kOAuthFlowMaxCodeBytes)
      return Fail(OAuthFlowConflict("authorization code"));
  }
  // The claim uses the same hash and time as the peek.
  auto claimed = states->ClaimOAuthStateByToken(ctx, hash, provider_key, now);
  if (!claimed) return Fail(claimed.error());
  // The code is spent once claimed: a browser that goes away must not waste it.
  const Ctx detached = ctx.WithoutCancel().WithTimeout(kCompletionBudget);
  auto done = completeClaimedOAuth(detached, *claimed, code);
  if (!done) return Fail(done.error());
  done->user_id = claimed->user_id;
  return done;
}

// Opens the PKCE verifier if one was sealed, exchanges the code and seals the credential. It then
// hands the new connection and the state id to FinalizeOAuth in a single repository call.
Result<OAuthCompletion> Service::completeClaimedOAuth(const Ctx& ctx, const OAuthState& state,
                                                      std::string_view code) {
  OAuthStateRepository* states = States(repository_);
  if (states == nullptr) return NoStates();
  Secret verifier;
  // An empty ciphertext means PKCE was off, so Exchange receives an empty verifier.
  if (!state.pkce_ciphertext.empty()) {
    auto opened = cipher_.Decrypt(state.pkce_ciphertext, state.pkce_nonce, state.pkce_key_version,
                                  PKCEAssociatedData(state));
    if (!opened) return Fail(opened.error());
    verifier = std::move(*opened);
  }
  auto exchanged = oauth_.Exchange(ctx, state, code, verifier.view());
  if (!exchanged) return Fail(exchanged.error());
  std::string external = std::move(exchanged->external_account_id);
  // For Shopify, the stored tenant must pass validShopifyTenant and then replaces the external
  // account id reported by the exchange.
  if (state.provider == "shopify") {
    if (!validShopifyTenant(state.tenant)) return Fail(OAuthFlowConflict("commerce shop"));
    external = state.tenant;
  }
  CredentialMaterial material = std::move(exchanged->material);
  // The kind is always set to OAuth2 bearer, whatever the exchange returned.
  material.kind = std::string(kKindOAuth2Bearer);
  // The identity is made before sealing because its id is part of what encryptCredential binds the
  // credential to.
  auto identity = newConnectionIdentity();
  if (!identity) return Fail(identity.error());
  auto sealed = encryptCredential(state.workspace_id, identity->id, state.provider, material);
  if (!sealed) return Fail(sealed.error());

  FinalizeOAuth finalize;
  // The state id travels with the connection, so the repository can tie the state row to the
  // connection it creates.
  finalize.StateID = state.id;
  CreateConnection& c = finalize.Connection;
  c.id = identity->id;
  c.handle = identity->handle;
  c.workspace_id = state.workspace_id;
  c.category = state.category;
  c.provider = state.provider;
  c.display_name = state.display_name;
  c.external_account_id = std::move(external);
  c.created_by = state.user_id;
  c.scopes = normalizedStrings(exchanged->scopes);
  c.config = state.config;
  c.credential = std::move(*sealed);
  // The per-category connection limit is passed on for the repository to apply.
  c.max_per_category = max_connections_;
  auto connection = states->FinalizeOAuth(ctx, finalize);
  if (!connection) return Fail(connection.error());
  return OAuthCompletion{std::move(*connection), state.return_to, state.user_id};
}

// Parses the provider's error parameters first, then peeks, verifies, claims and maps the error to
// a connection outcome.
Result<OAuthCancellationResult> Service::CancelPublicOAuthCallback(const Ctx& ctx,
                                                                   std::string_view provider_key,
                                                                   const OAuthCallback& callback) {
  OAuthStateRepository* states = States(repository_);
  if (states == nullptr) return NoStates();
  auto provider_error = oauthCancellationError(callback);
  if (!provider_error) return Fail(OAuthFlowConflict("OAuth cancellation parameters"));
  const qor::Time now = Now();
  const std::string hash = qor::crypto::Sha256(callback.state_token);
  auto peeked = states->GetOAuthStateByToken(ctx, hash, provider_key, now);
  if (!peeked) return Fail(peeked.error());
  // When a cancellation verifier exists it must pass. Without one, Shopify is refused and any
  // other provider is accepted unchecked.
  if (auto* verifier = dynamic_cast<OAuthCancellationVerifier*>(&oauth_)) {
    if (Status s = verifier->VerifyCancellation(ctx, *peeked, callback, now); !s) {
      return std::unexpected(OAuthFlowForbidden(s.error()));
    }
  } else if (peeked->provider == "shopify") {
    return Fail(domain::ErrForbidden);
  }
  auto claimed = states->ClaimOAuthStateByToken(ctx, hash, provider_key, now);
  if (!claimed) return Fail(claimed.error());
  // " Access_Denied " folds to "access_denied" and becomes "cancelled"; something like
  // "server_error" becomes "provider_error".
  const std::string folded = qor::text::ToLowerAscii(qor::text::TrimSpace(*provider_error));
  OAuthCancellationResult out;
  out.ReturnTo = claimed->return_to;
  out.ConnectionError =
      folded == "access_denied" || folded == "user_cancelled" ? "cancelled" : "provider_error";
  out.UserID = claimed->user_id;
  return out;
}

}  // namespace keelhouse::operations
