// The commerce platform's install: the browser's hand-off of a desktop connect, the launch and
// callback (the install state, the single code exchange under a lease, the sealed result: a bound
// connection's rotated credential or a pending install, and the claim token the browser carries
// back), the claim into a connection, the platform's app-uninstalled fact and the expiry purge.
#include "services/keelhouse/internal/operations/shopify_install.hpp"

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;
using qor::Fail;
using qor::StrCat;

// Random bytes drawn for each state, nonce, lease, claim and intent token.
constexpr std::size_t kTokenBytes = 32;
// Upper bound on a trimmed token, prefix included. For example, "qor_sic_" plus 249 bytes makes
// 257 and is refused.
constexpr std::size_t kMaxInstallTokenBytes = 256;
constexpr std::size_t kMaxIntentTokenBytes = 128;
// How many expired install rows each launch purges before creating its own.
constexpr int kLaunchPurgeLimit = 64;
// A pending install can be claimed until one hour after its callback began.
constexpr qor::Nanos kClaimTTL = 1h;
// Budgets for the detached contexts: the code exchange, the completion write, and the failure
// release.
constexpr qor::Nanos kExchangeBudget = 30s;
constexpr qor::Nanos kRecordBudget = 10s;
constexpr qor::Nanos kFailureBudget = 5s;

// Each token kind has its own prefix, and TokenOfForm refuses a token of one kind passed as
// another.
constexpr std::string_view kStatePrefix = "qor_sis_";
constexpr std::string_view kNoncePrefix = "qor_sin_";
constexpr std::string_view kLeasePrefix = "qor_sil_";
constexpr std::string_view kClaimPrefix = "qor_sic_";
constexpr std::string_view kIntentPrefix = "qor_oib_";
constexpr std::string_view kContinuationPrefix = "qor_oi_";
// Callers of PurgeExpiredShopifyInstalls may ask for 1 to 500 rows.
constexpr int kMaxMaintenancePurgeLimit = 500;

// Versioned labels that start the associated data of what an install seals.
constexpr std::string_view kPendingCredentialLabel = "qor:shopify-pending-credential:v1:";
constexpr std::string_view kInstallClaimLabel = "qor:shopify-install-claim:v1:";

// The message extends ErrConflict's own text with the reason, while the error still matches
// ErrConflict.
qor::Error ShopifyInstallConflict(std::string_view why) {
  return qor::Error(domain::ErrConflict, StrCat(domain::ErrConflict.message, ": ", why));
}
// Joins ErrForbidden with the verifier's cause, so callers can match the refusal and still read
// why.
qor::Error Forbidden(const qor::Error& cause) {
  return qor::Join({qor::Error(domain::ErrForbidden), cause});
}

// A trimmed token of the prefix and at most max bytes, else empty.
std::string_view TokenOfForm(std::string_view raw, std::string_view prefix, std::size_t max) {
  // Whitespace is trimmed before the prefix and length checks, so the length counts only the
  // trimmed bytes.
  const std::string_view t = qor::text::TrimSpace(raw);
  if (!t.starts_with(prefix) || t.size() > max) return {};
  return t;
}

// Exactly 64 lower-case hex digits, the width of a hex SHA-256 digest.
bool LowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Already in its own lower-cased, trimmed form.
bool Canonical(std::string_view s) {
  return qor::text::TrimSpace(s) == s && qor::text::ToLowerAscii(s) == s;
}

// Binds a pending credential to its pending id and shop. It differs from a connection credential's
// associated data, so neither can be opened as the other.
std::string PendingAAD(std::string_view pending_id, std::string_view shop) {
  return StrCat(kPendingCredentialLabel, pending_id, ":", shop);
}
std::string ClaimAAD(std::string_view state_id, std::string_view shop) {
  return StrCat(kInstallClaimLabel, state_id, ":", shop);
}

// Null when the repository offers no install store. Every caller here turns that into NoInstalls.
ShopifyInstallRepository* Installs(Repository& repository) {
  return dynamic_cast<ShopifyInstallRepository*>(&repository);
}
std::unexpected<qor::Error> NoInstalls() {
  return Fail(qor::ErrorKind::kUnavailable, "commerce install store is unavailable");
}

// The install state a callback names through its state token and browser nonce.
struct callbackInstall {
  ShopifyInstallRepository* installs = nullptr;
  std::string state_hash;
  std::string nonce_hash;
  ShopifyInstallState state;
};
Result<callbackInstall> findCallbackInstall(Repository& repository, const Ctx& ctx,
                                            const OAuthCallback& callback, qor::Time now) {
  const std::string_view state_token =
      TokenOfForm(callback.state_token, kStatePrefix, kMaxInstallTokenBytes);
  const std::string_view nonce =
      TokenOfForm(callback.shopify_browser_nonce, kNoncePrefix, kMaxInstallTokenBytes);
  // A missing or malformed token reads as not found, as an unknown install would, before the store
  // is consulted.
  if (state_token.empty() || nonce.empty()) return Fail(domain::ErrNotFound);
  callbackInstall found;
  found.installs = Installs(repository);
  if (found.installs == nullptr) return NoInstalls();
  found.state_hash = qor::crypto::Sha256(state_token);
  found.nonce_hash = qor::crypto::Sha256(nonce);
  auto install =
      found.installs->GetShopifyInstallState(ctx, found.state_hash, found.nonce_hash, now);
  if (!install) return Fail(install.error());
  found.state = std::move(*install);
  return found;
}

}  // namespace

Result<StoredCredential> Service::encryptPendingShopifyCredential(
    std::string_view pending_id, std::string_view shop_domain,
    const CredentialMaterial& material) const {
  // No workspace is set: the pending record belongs to no connection until it is claimed.
  StoredCredential identity;
  identity.connection_id = std::string(pending_id);
  identity.provider = "shopify";
  return encryptCredentialWithAAD(PendingAAD(pending_id, shop_domain), std::move(identity),
                                  material);
}

Result<CredentialMaterial> Service::decryptPendingShopifyCredential(
    const PendingShopifyInstall& pending) const {
  const StoredCredential& sealed = pending.Credential;
  // Record identity, provider and tenant are checked before decryption and give conflicts. A wrong
  // shop that passes these fails only in the cipher, because the associated data differ.
  if (sealed.connection_id != pending.ID || sealed.provider != "shopify" ||
      !validShopifyTenant(pending.ShopDomain)) {
    return Fail(ShopifyInstallConflict("pending commerce credential"));
  }
  auto plaintext = cipher_.Decrypt(sealed.ciphertext, sealed.nonce, sealed.key_version,
                                   PendingAAD(pending.ID, pending.ShopDomain));
  if (!plaintext) return Fail(plaintext.error());
  CredentialMaterial material;
  qor::json::DecodeOptions options;
  // Unknown members in the sealed JSON are ignored rather than refused.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (Status s = qor::json::Decode(plaintext->view(), material, options); !s) {
    return Fail(ShopifyInstallConflict("pending commerce credential is invalid"));
  }
  // The row's scopes replace whatever the sealed material carried.
  material.scopes = sealed.scopes;
  return material;
}

// Presents an install row to the OAuth exchanger as an ordinary state of the commerce category,
// with the shop as tenant and an empty config.
OAuthState Service::shopifyOAuthState(const ShopifyInstallState& install) {
  OAuthState s;
  s.id = install.ID;
  s.provider = "shopify";
  s.category = std::string(kCategoryCommerce);
  s.display_name = humanizedShopLabel(install.ShopDomain);
  s.tenant = install.ShopDomain;
  s.state_hash = install.StateHash;
  s.provider_redirect_uri = install.ProviderRedirectURI;
  s.config = "{}";
  s.expires_at = install.ExpiresAt;
  return s;
}

Result<Secret> Service::decryptShopifyInstallClaim(const ShopifyInstallExchange& exchange) const {
  const ShopifyInstallState& st = exchange.State;
  // Any missing part of a completed exchange is a conflict, and no decryption is attempted. Key
  // versions below 1 count as missing.
  if (!exchange.Completed || st.ID.empty() || exchange.PendingID.empty() ||
      !validShopifyTenant(st.ShopDomain) || exchange.ClaimTokenCiphertext.empty() ||
      exchange.ClaimTokenNonce.empty() || exchange.ClaimTokenKeyVersion < 1) {
    return Fail(ShopifyInstallConflict("stored install claim"));
  }
  auto plaintext = cipher_.Decrypt(exchange.ClaimTokenCiphertext, exchange.ClaimTokenNonce,
                                   exchange.ClaimTokenKeyVersion, ClaimAAD(st.ID, st.ShopDomain));
  if (!plaintext) return Fail(plaintext.error());
  // Even after a successful decrypt, the plaintext must be a claim-prefixed token of at most 256
  // bytes.
  if (!plaintext->view().starts_with(kClaimPrefix) || plaintext->size() > kMaxInstallTokenBytes) {
    return Fail(ShopifyInstallConflict("stored install claim"));
  }
  return plaintext;
}

Result<OAuthStart> Service::BeginShopifyInstall(const Ctx& ctx, const ShopifyLaunch& launch) {
  // Without a commerce installer or a configured commerce redirect, the install route reads as not
  // found.
  auto* installer = dynamic_cast<ShopifyOAuthInstaller*>(&oauth_);
  auto redirect = provider_redirects_.find("shopify");
  if (installer == nullptr || redirect == provider_redirects_.end()) {
    return Fail(domain::ErrNotFound);
  }
  ShopifyInstallRepository* installs = Installs(repository_);
  if (installs == nullptr) return NoInstalls();
  const qor::Time now = Now();
  auto shop = installer->VerifyShopifyLaunch(ctx, launch, now);
  // A launch the installer cannot verify is forbidden, and the error carries the verifier's cause.
  if (!shop) return std::unexpected(Forbidden(shop.error()));
  // Up to 64 expired rows are purged before a new one is written, and a purge failure stops the
  // launch.
  if (auto purged = installs->PurgeExpiredShopifyInstalls(ctx, now, kLaunchPurgeLimit); !purged) {
    return Fail(purged.error());
  }
  auto state_token = secure::RandomToken(kStatePrefix, kTokenBytes);
  if (!state_token) return Fail(state_token.error());
  auto nonce = secure::RandomToken(kNoncePrefix, kTokenBytes);
  if (!nonce) return Fail(nonce.error());
  auto id = secure::UUID();
  if (!id) return Fail(id.error());

  ShopifyInstallState install;
  install.ID = std::move(*id);
  install.ShopDomain = std::move(*shop);
  // Only hashes of the state token and browser nonce are stored. The raw values go to the browser
  // in OAuthStart.
  install.StateHash = qor::crypto::Sha256(*state_token);
  install.BrowserNonceHash = qor::crypto::Sha256(*nonce);
  install.ProviderRedirectURI = redirect->second;
  install.ExpiresAt = now + oauth_ttl_;
  // A blank intent token means no desktop hand-off. A non-blank token that does not match the
  // intent form is not found rather than ignored.
  if (!qor::text::TrimSpace(launch.install_intent_token).empty()) {
    const std::string_view intent =
        TokenOfForm(launch.install_intent_token, kIntentPrefix, kMaxIntentTokenBytes);
    if (intent.empty()) return Fail(domain::ErrNotFound);
    install.InstallIntentHash = qor::crypto::Sha256(intent);
  }
  // The URL is built before the row is written, so a URL failure leaves no install state behind.
  auto url = oauth_.AuthorizationURL(ctx, shopifyOAuthState(install), *state_token, "");
  if (!url) return Fail(url.error());
  if (Status s = installs->CreateShopifyInstallState(ctx, install); !s) return Fail(s.error());
  OAuthStart start;
  start.AuthorizationURL = std::move(*url);
  start.State = std::move(*state_token);
  start.ExpiresAt = install.ExpiresAt;
  start.BrowserNonce = std::move(*nonce);
  return start;
}

Result<ShopifyInstallClaim> Service::CompleteShopifyInstall(const Ctx& ctx,
                                                            const OAuthCallback& callback) {
  const qor::Time now = Now();
  auto found = findCallbackInstall(repository_, ctx, callback, now);
  if (!found) return Fail(found.error());
  ShopifyInstallRepository* installs = found->installs;
  const std::string& state_hash = found->state_hash;
  const std::string& nonce_hash = found->nonce_hash;
  const ShopifyInstallState* install = &found->state;
  // Callback verification needs an exchanger that also implements OAuthProtocol. Without one, the
  // callback is a conflict.
  auto* protocol = dynamic_cast<OAuthProtocol*>(&oauth_);
  if (protocol == nullptr) return Fail(ShopifyInstallConflict("commerce callback verification"));
  const OAuthState view = shopifyOAuthState(*install);
  auto code = protocol->VerifyCallback(ctx, view, callback, now);
  if (!code) return std::unexpected(Forbidden(code.error()));
  const std::string code_hash = qor::crypto::Sha256(*code);
  // A fresh lease token per callback. Its hash marks which caller holds the exchange, and the
  // failure release and the completion both present it.
  auto lease = secure::RandomToken(kLeasePrefix, kTokenBytes);
  if (!lease) return Fail(lease.error());
  const std::string lease_hash = qor::crypto::Sha256(*lease);

  // The code hash lets the store tie the exchange to this code, and the call carries the lease
  // hash to take the hold.
  auto exchange = installs->AcquireShopifyInstallExchange(ctx, state_hash, nonce_hash, code_hash,
                                                          lease_hash, now);
  if (!exchange) return Fail(exchange.error());
  ShopifyInstallClaim claim;
  claim.ShopLabel = humanizedShopLabel(exchange->State.ShopDomain);
  claim.Bound = !exchange->State.BoundWorkspaceID.empty();
  // An exchange that is already complete replays its result: the stored claim is decrypted and
  // handed back, and no second code exchange happens.
  if (exchange->Completed) {
    auto token = decryptShopifyInstallClaim(*exchange);
    if (!token) return Fail(token.error());
    claim.ExpiresAt = exchange->ClaimExpiresAt;
    claim.ClaimToken = token->str();
    return claim;
  }
  // Neither complete nor acquired means another caller holds the lease.
  if (!exchange->Acquired) return Fail(ShopifyInstallConflict("the install exchange is running"));
  const ShopifyInstallState& st = exchange->State;

  // The code is spent from here on: a failure must release the lease, and neither the exchange nor
  // its recording may end with a browser that went away.
  auto mark_failed = [&](qor::Error err) -> std::unexpected<qor::Error> {
    const Ctx detached = ctx.WithoutCancel().WithTimeout(kFailureBudget);
    (void)installs->FailShopifyInstallExchange(detached, st.ID, code_hash, lease_hash, Now());
    return std::unexpected(std::move(err));
  };
  Result<OAuthExchange> exchanged = [&] {
    const Ctx detached = ctx.WithoutCancel().WithTimeout(kExchangeBudget);
    return oauth_.Exchange(detached, view, *code, "");
  }();
  if (!exchanged) return mark_failed(exchanged.error());
  CredentialMaterial material = std::move(exchanged->material);
  // The kind is forced to OAuth bearer, and scopes are normalized (trimmed, deduplicated, sorted)
  // before sealing.
  material.kind = std::string(kKindOAuth2Bearer);
  material.scopes = normalizedStrings(exchanged->scopes);

  auto pending_id = secure::UUID();
  if (!pending_id) return mark_failed(pending_id.error());
  auto claim_token = secure::RandomToken(kClaimPrefix, kTokenBytes);
  if (!claim_token) return mark_failed(claim_token.error());
  Secret token(std::move(*claim_token));
  // A pending credential is always sealed. A bound connection also gets its credential sealed
  // under its workspace and connection ids, so both are ready for the single completion write.
  auto pending_credential = encryptPendingShopifyCredential(*pending_id, st.ShopDomain, material);
  if (!pending_credential) return mark_failed(pending_credential.error());
  std::optional<StoredCredential> bound_credential;
  if (!st.BoundConnectionID.empty()) {
    // A bound connection id without its workspace or user is refused and releases the lease.
    if (st.BoundWorkspaceID.empty() || st.BoundUserID.empty()) {
      return mark_failed(ShopifyInstallConflict("incomplete install binding"));
    }
    auto sealed = encryptCredential(st.BoundWorkspaceID, st.BoundConnectionID, "shopify", material);
    if (!sealed) return mark_failed(sealed.error());
    bound_credential = std::move(*sealed);
  }
  // The plain material is wiped once both seals exist.
  material.Clear();
  // The claim token is sealed under the install's state id and shop so a replayed callback can
  // recover it, and the temporary copy is wiped.
  auto sealed_claim = [&]() -> Result<SealedBytes> {
    Secret plaintext = token;
    auto out = cipher_.Encrypt(plaintext.view(), ClaimAAD(st.ID, st.ShopDomain));
    plaintext.Clear();
    return out;
  }();
  if (!sealed_claim) return mark_failed(sealed_claim.error());

  operations::CompleteShopifyInstallExchange record;
  record.StateID = st.ID;
  record.ShopDomain = st.ShopDomain;
  record.CodeHash = code_hash;
  record.LeaseTokenHash = lease_hash;
  record.Pending.ID = *pending_id;
  record.Pending.StateID = st.ID;
  record.Pending.ShopDomain = st.ShopDomain;
  // The store keeps the claim token's hash for lookup and its sealed copy for replays, never the
  // token in plain form.
  record.Pending.ClaimTokenHash = qor::crypto::Sha256(token.view());
  record.Pending.Credential = std::move(*pending_credential);
  // The expiry counts from the callback's start, not from the write.
  record.Pending.ExpiresAt = now + kClaimTTL;
  record.BoundCredential = std::move(bound_credential);
  record.ClaimTokenCiphertext = std::move(sealed_claim->ciphertext);
  record.ClaimTokenNonce = std::move(sealed_claim->nonce);
  record.ClaimTokenKeyVersion = sealed_claim->key_version;
  record.CompletedAt = Now();

  const Ctx recording = ctx.WithoutCancel().WithTimeout(kRecordBudget);
  Status recorded = installs->CompleteShopifyInstallExchange(recording, record);
  // The store takes an identical repeat of a committed completion as success, so a lost
  // acknowledgement is not turned into a failure.
  if (!recorded) recorded = installs->CompleteShopifyInstallExchange(recording, record);
  if (!recorded) return mark_failed(recorded.error());
  // Success that lands after the recording budget ran out returns the context's error without
  // releasing the lease.
  if (auto late = recording.Err()) return Fail(*late);
  claim.ExpiresAt = record.Pending.ExpiresAt;
  claim.ClaimToken = token.str();
  return claim;
}

Status Service::CancelShopifyInstall(const Ctx& ctx, const OAuthCallback& callback) {
  const qor::Time now = Now();
  auto found = findCallbackInstall(repository_, ctx, callback, now);
  if (!found) return Fail(found.error());
  ShopifyInstallRepository* installs = found->installs;
  const std::string& state_hash = found->state_hash;
  const std::string& nonce_hash = found->nonce_hash;
  const ShopifyInstallState* install = &found->state;
  auto* verifier = dynamic_cast<OAuthCancellationVerifier*>(&oauth_);
  if (verifier == nullptr)
    return Fail(ShopifyInstallConflict("commerce cancellation verification"));
  // The code is cleared from a copy so the cancellation is verified as a callback that carries no
  // code.
  OAuthCallback cancellation = callback;
  cancellation.code.clear();
  if (Status s = verifier->VerifyCancellation(ctx, shopifyOAuthState(*install), cancellation, now);
      !s) {
    return std::unexpected(Forbidden(s.error()));
  }
  // Consuming the state through ClaimShopifyInstallState ends the install, so a later callback
  // with the same tokens finds nothing.
  auto cancelled = installs->ClaimShopifyInstallState(ctx, state_hash, nonce_hash, now);
  if (!cancelled) return Fail(cancelled.error());
  return qor::Ok();
}

Result<OAuthStart> Service::AcceptShopifyInstallIntent(const Ctx& ctx,
                                                       std::string_view continuation) {
  // The continuation token is trimmed and checked first. A bad one is not found before any
  // installer or store lookup.
  const std::string_view token =
      TokenOfForm(continuation, kContinuationPrefix, kMaxIntentTokenBytes);
  if (token.empty()) return Fail(domain::ErrNotFound);
  auto* installer = dynamic_cast<ShopifyOAuthInstaller*>(&oauth_);
  if (installer == nullptr) return Fail(ShopifyInstallConflict("commerce installer"));
  auto* states = dynamic_cast<OAuthStateRepository*>(&repository_);
  if (states == nullptr)
    return Fail(qor::ErrorKind::kUnavailable, "OAuth state store is unavailable");
  // A fresh intent binding token replaces the continuation. The store receives only the hashes of
  // both, and the raw binding goes back to the caller.
  auto binding = secure::RandomToken(kIntentPrefix, kTokenBytes);
  if (!binding) return Fail(binding.error());
  const qor::Time now = Now();
  auto intent = states->RotateShopifyOAuthIntent(ctx, qor::crypto::Sha256(token),
                                                 qor::crypto::Sha256(*binding), now);
  if (!intent) return Fail(intent.error());
  auto url = installer->ShopifyInstallURL(ctx);
  if (!url) return Fail(url.error());
  OAuthStart start;
  start.AuthorizationURL = std::move(*url);
  start.ExpiresAt = intent->expires_at;
  start.ShopifyIntentToken = std::move(*binding);
  return start;
}

Result<PendingShopifyInstall> Service::pendingShopifyInstall(const Ctx& ctx,
                                                             std::string_view claim_token) {
  // The claim token is trimmed and prefix-checked before lookup. The store is keyed by the hash of
  // the trimmed token.
  const std::string_view token = TokenOfForm(claim_token, kClaimPrefix, kMaxInstallTokenBytes);
  if (token.empty()) return Fail(domain::ErrNotFound);
  ShopifyInstallRepository* installs = Installs(repository_);
  if (installs == nullptr) return NoInstalls();
  auto pending = installs->GetPendingShopifyInstall(ctx, qor::crypto::Sha256(token), Now());
  if (!pending) return Fail(pending.error());
  return pending;
}

Result<ShopifyBoundInstallCompletion> Service::ClaimBoundShopifyInstall(
    const Ctx& ctx, std::string_view user_id, std::string_view claim_token) {
  auto pending = pendingShopifyInstall(ctx, claim_token);
  if (!pending) return Fail(pending.error());
  const PendingShopifyInstall& p = *pending;
  // Only an install bound to a workspace, user and return URL can be claimed here.
  if (p.BoundWorkspaceID.empty() || p.BoundUserID.empty() || p.BoundReturnTo.empty()) {
    return Fail(ShopifyInstallConflict("the install is not bound to a desktop connect"));
  }
  // The claim must come from the bound user, and the return URL must still be in the allowlist.
  if (user_id != p.BoundUserID) return Fail(domain::ErrForbidden);
  if (!return_urls_.contains(p.BoundReturnTo))
    return Fail(ShopifyInstallConflict("OAuth return URL"));
  ShopifyBoundInstallCompletion out;
  out.WorkspaceID = p.BoundWorkspaceID;
  out.ReturnTo = p.BoundReturnTo;
  // An unpromoted install becomes or refreshes a connection now, and the connection's id goes into
  // ConnectionID.
  if (!p.BoundPromoted) {
    auto connection = claimPendingShopifyInstall(ctx, p.BoundWorkspaceID, user_id, claim_token, p);
    if (!connection) return Fail(connection.error());
    out.ConnectionID = connection->id;
    return out;
  }
  // The callback already rotated the bound connection in place: nothing is left to write.
  if (!p.BoundAuthorized) return Fail(domain::ErrForbidden);
  // A promoted install must name its bound connection and carry a well-formed handle. Otherwise it
  // reads as not found.
  if (p.BoundConnectionID.empty() || !MatchConnectionReference(p.ConnectionHandle)) {
    return Fail(domain::ErrNotFound);
  }
  out.ConnectionID = p.ConnectionHandle;
  return out;
}

Result<Connection> Service::claimPendingShopifyInstall(const Ctx& ctx,
                                                       std::string_view workspace_id,
                                                       std::string_view user_id,
                                                       std::string_view claim_token,
                                                       const PendingShopifyInstall& pending) {
  ShopifyInstallRepository* installs = Installs(repository_);
  if (installs == nullptr) return NoInstalls();
  // Every exit after this decrypt wipes the plain material.
  auto material = decryptPendingShopifyCredential(pending);
  if (!material) return Fail(material.error());
  auto listed = repository_.ListConnections(ctx, workspace_id, kCategoryCommerce, false);
  if (!listed) {
    material->Clear();
    return Fail(listed.error());
  }
  CreateConnection c;
  // The first commerce connection in the workspace for the same shop is reused with its ids, name
  // and config. Otherwise a new identity is drawn, with the shop's label and an empty config.
  for (const Connection& existing : *listed) {
    if (existing.provider == "shopify" && existing.external_account_id == pending.ShopDomain) {
      c.id = existing.database_id;
      c.handle = existing.id;
      c.display_name = existing.display_name;
      c.config = existing.config;
      break;
    }
  }
  if (c.id.empty()) {
    auto identity = newConnectionIdentity();
    if (!identity) {
      material->Clear();
      return Fail(identity.error());
    }
    c.id = std::move(identity->id);
    c.handle = std::move(identity->handle);
    c.display_name = humanizedShopLabel(pending.ShopDomain);
    c.config = "{}";
  }
  // Resealed under this workspace and connection id, so the credential can no longer be opened as
  // a pending record.
  auto sealed = encryptCredential(workspace_id, c.id, "shopify", *material);
  material->Clear();
  if (!sealed) return Fail(sealed.error());
  FinalizeShopifyInstall in;
  // Hashes the trimmed token, matching the hash used when pendingShopifyInstall looked the install
  // up.
  in.ClaimTokenHash = qor::crypto::Sha256(qor::text::TrimSpace(claim_token));
  in.ClaimedAt = Now();
  c.workspace_id = std::string(workspace_id);
  c.category = std::string(kCategoryCommerce);
  c.provider = "shopify";
  c.external_account_id = pending.ShopDomain;
  c.created_by = std::string(user_id);
  c.scopes = pending.Credential.scopes;
  c.credential = std::move(*sealed);
  // The per-category connection cap goes to the store with the connection to create.
  c.max_per_category = max_connections_;
  in.Connection = std::move(c);
  return installs->FinalizeShopifyInstall(ctx, in);
}

Result<bool> Service::AcceptShopifyAppUninstalled(const Ctx& ctx,
                                                  const ShopifyAppUninstalled& fact) {
  // Checks run in order: event id, then shop, then time, then body hash, and the first failure is
  // a conflict. Blanks or upper case in the shop or hash are refused rather than normalized.
  if (!MatchUUID(fact.EventID)) return Fail(ShopifyInstallConflict("uninstall event id"));
  if (!Canonical(fact.ShopDomain) || !validShopifyTenant(fact.ShopDomain)) {
    return Fail(ShopifyInstallConflict("uninstall shop domain"));
  }
  if (fact.OccurredAt == qor::Time{}) return Fail(ShopifyInstallConflict("uninstall time"));
  if (!Canonical(fact.BodySHA256) || !LowerHex64(fact.BodySHA256)) {
    return Fail(ShopifyInstallConflict("uninstall body hash"));
  }
  ShopifyInstallRepository* installs = Installs(repository_);
  if (installs == nullptr) return NoInstalls();
  return installs->AcceptShopifyAppUninstalled(ctx, fact);
}

// The limit must lie in 1..500 before the store is looked up. The purge then runs against the
// current time.
Result<int64_t> Service::PurgeExpiredShopifyInstalls(const Ctx& ctx, int limit) {
  if (limit < 1 || limit > kMaxMaintenancePurgeLimit)
    return Fail(ShopifyInstallConflict("purge limit"));
  ShopifyInstallRepository* installs = Installs(repository_);
  if (installs == nullptr) return NoInstalls();
  return installs->PurgeExpiredShopifyInstalls(ctx, Now(), limit);
}

}  // namespace keelhouse::operations
