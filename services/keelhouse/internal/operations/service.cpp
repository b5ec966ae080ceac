/*
 * Service behind the connector operations. It validates its configuration once, seals and opens
 * credentials through the injected CredentialCipher using associated data that binds workspace,
 * connection and provider, hands live or cleanup credentials to internal callers, and revokes
 * connections. Optional abilities of the repository and the OAuth exchanger are found with
 * dynamic_cast, and the code falls back when they are absent. A near-expiry bearer token is
 * refreshed through a callback that runs while the repository holds the row lock. The callback
 * re-checks, refreshes, reseals and reports whether a write is needed.
 */
#include "services/keelhouse/internal/operations/service.hpp"

#include <algorithm>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;
using qor::Fail;
using qor::StrCat;

// Upper bound for options.oauth_ttl in NewService. A TTL of zero or less is rejected too.
constexpr qor::Nanos kMaxOAuthTTL = 10min;
// NewService accepts only this exact approval TTL.
constexpr qor::Nanos kApprovalTTL = 24h;
// A bearer token is refreshed once its expiry is at most this far ahead. For example, with now at
// 10:00:00 and expiry at 10:01:30, now plus 120 s is 10:02:00, which is later than the expiry, so
// the token is refreshed.
constexpr qor::Nanos kRefreshWindow = 120s;
// The token client's own limit (the egress client's timeout) and a little more for writing
// the rotated credential.
constexpr qor::Nanos kRefreshBudget = 20s + 5s;
// A scheme longer than 32 bytes is rejected when sealing.
constexpr std::size_t kMaxSchemeBytes = 32;
// A sealed plaintext may be at most 1048576 bytes (1 MiB); the check runs after encoding.
constexpr std::size_t kMaxPlaintextBytes = 1048576;

// Versioned labels that start the associated data of each kind of sealed credential.
constexpr std::string_view kConnectionCredentialLabel = "qor:connection-credential:v1:";

// The error text is the domain conflict message followed by the reason, for example "<message>:
// credential header".
qor::Error ServiceConflict(std::string_view why) {
  return qor::Error(domain::ErrConflict, StrCat(domain::ErrConflict.message, ": ", why));
}

qor::Error Expired() { return qor::Error(domain::ErrExpired, "connection credential has expired"); }

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The same string is rebuilt in decryptCredential from the stored row. A ciphertext moved to
// another workspace, connection or provider therefore fails to open. For example, workspace w1,
// connection c1 and provider p give the label followed by "w1:c1:p".
std::string ConnectionAAD(std::string_view workspace_id, std::string_view connection_id,
                          std::string_view provider) {
  return StrCat(kConnectionCredentialLabel, workspace_id, ":", connection_id, ":", provider);
}

// Only oauth2_bearer credentials that have an expiry qualify. API tokens and bearer tokens without
// an expiry are never refreshed.
bool NeedsRefresh(const StoredCredential& c, qor::Time now) {
  return c.kind == kKindOAuth2Bearer && c.expires_at && *c.expires_at <= now + kRefreshWindow;
}

// Category becomes capability, and lifecycle_cleanup stays false. When the cursor has no
// timestamp, the connection's updated_at stands in.
InternalConnection ToInternal(const Connection& c) {
  InternalConnection out;
  out.id = c.id;
  out.workspace_id = c.workspace_id;
  out.capability = c.category;
  out.provider = c.provider;
  out.display_name = c.display_name;
  out.external_id = c.external_account_id;
  out.scopes = c.scopes;
  out.enabled = c.enabled;
  out.config = c.config;
  out.sync.cursor = c.sync.cursor;
  out.sync.version = c.sync.cursor_version;
  out.sync.updated_at = c.sync.cursor_updated_at ? c.sync.cursor_updated_at : c.updated_at;
  return out;
}

// Keeps the request's values, drops its cancellation and deadline.
qor::Ctx RefreshContext(const qor::Ctx& ctx) {
  // The 25-second budget is counted from this call, whatever deadline the request had left.
  return ctx.WithoutCancel().WithTimeout(kRefreshBudget);
}

}  // namespace

Result<std::unique_ptr<Service>> Service::NewService(Repository* repository,
                                                     const CredentialCipher* cipher,
                                                     OAuthExchanger* oauth,
                                                     ServiceOptions options) {
  // Every check returns kInvalidArgument. Repository, cipher and oauth must be non-null because
  // the Service keeps references to them.
  if (repository == nullptr || cipher == nullptr || oauth == nullptr ||
      options.max_connections < 1 || options.oauth_ttl <= qor::Nanos::zero() ||
      options.oauth_ttl > kMaxOAuthTTL || options.approval_ttl != kApprovalTTL) {
    return Fail(qor::ErrorKind::kInvalidArgument, "operations service configuration is invalid");
  }
  // Allowed return URLs are trimmed in place before they are copied into the set. A value that is
  // blank after trimming fails.
  for (std::string& url : options.allowed_return_urls) {
    url = std::string(qor::text::TrimSpace(url));
    if (url.empty()) {
      return Fail(qor::ErrorKind::kInvalidArgument,
                  "OAuth return URL allowlist contains an empty value");
    }
  }
  // A redirect is accepted only for a provider in the table that is marked oauth, and only with a
  // non-blank URL after trimming.
  for (auto& [provider, url] : options.provider_redirects) {
    const ProviderSpec* spec = FindProviderSpec(provider);
    url = std::string(qor::text::TrimSpace(url));
    if (spec == nullptr || !spec->oauth || url.empty()) {
      return Fail(qor::ErrorKind::kInvalidArgument,
                  "OAuth provider redirect configuration is invalid");
    }
  }
  return std::unique_ptr<Service>(new Service(*repository, *cipher, *oauth, std::move(options)));
}

// When options.clock is null, the default clock is used. A supplied clock is held by reference and
// must outlive the Service, as must the repository, cipher and exchanger.
Service::Service(Repository& repository, const CredentialCipher& cipher, OAuthExchanger& oauth,
                 ServiceOptions options)
    : repository_(repository),
      cipher_(cipher),
      oauth_(oauth),
      max_connections_(options.max_connections),
      oauth_ttl_(options.oauth_ttl),
      approval_ttl_(options.approval_ttl),
      return_urls_(options.allowed_return_urls.begin(), options.allowed_return_urls.end()),
      provider_redirects_(options.provider_redirects.begin(), options.provider_redirects.end()),
      clock_(options.clock != nullptr ? *options.clock : qor::DefaultClock()) {}

qor::Time Service::Now() const { return clock_.Now(); }

Result<Connection> Service::PublicConnection(const Ctx& ctx, std::string_view workspace_id,
                                             std::string_view reference, bool include_revoked) {
  return repository_.GetConnection(ctx, workspace_id, reference, include_revoked);
}

// --- Sealing ---------------------------------------------------------------------------

Result<StoredCredential> Service::encryptCredential(std::string_view workspace_id,
                                                    std::string_view connection_id,
                                                    std::string_view provider,
                                                    const CredentialMaterial& material) const {
  // Only the identity fields are set here. encryptCredentialWithAAD fills in the kind, header,
  // sealed bytes and remaining fields after sealing succeeds.
  StoredCredential identity;
  identity.workspace_id = std::string(workspace_id);
  identity.connection_id = std::string(connection_id);
  identity.provider = std::string(provider);
  return encryptCredentialWithAAD(ConnectionAAD(workspace_id, connection_id, provider),
                                  std::move(identity), material);
}

Result<StoredCredential> Service::encryptCredentialWithAAD(
    std::string_view associated_data, StoredCredential identity,
    const CredentialMaterial& material) const {
  // Checks run in this order, and each failure is a conflict that names the part at fault.
  if (material.kind != kKindOAuth2Bearer && material.kind != kKindAPIToken) {
    return Fail(ServiceConflict("credential kind"));
  }
  // An empty header defaults to Authorization, both for the allowlist check and for what gets
  // sealed and stored.
  std::string header = material.header.empty() ? std::string("Authorization") : material.header;
  if (header != "Authorization" && header != "X-API-Key" && header != "X-Shopify-Access-Token") {
    return Fail(ServiceConflict("credential header"));
  }
  if (HasCRLF(material.scheme) || material.scheme.size() > kMaxSchemeBytes) {
    return Fail(ServiceConflict("credential scheme"));
  }
  // Validates the access token when there is one, otherwise the secret.
  if (!validateSecret(material.ProviderSecret().view()))
    return Fail(ServiceConflict("credential secret"));
  if (!material.refresh_token.empty() && !validateSecret(material.refresh_token.view())) {
    return Fail(ServiceConflict("credential refresh token"));
  }
  Secret plaintext;
  {
    // Room up front, so that growing the buffer leaves no unwiped copies behind.
    plaintext.mutable_str().reserve(material.secret.size() + material.access_token.size() +
                                    material.refresh_token.size() + material.extra.size() +
                                    material.scopes.size() * 64 + 1024);
    // The copy's Secret members wipe themselves when the block ends. The braces make the copy and
    // the writer go away before sealing.
    CredentialMaterial defaulted = material;
    defaulted.header = header;
    qor::json::Writer w(plaintext.mutable_str());
    WriteJson(w, defaulted);
    // Any writer error is reported as a conflict, not passed through.
    if (Status s = w.status(); !s) return Fail(ServiceConflict("credential encoding"));
  }
  // For example, a 2 MiB access token fails here, before the cipher is called.
  if (plaintext.size() > kMaxPlaintextBytes)
    return Fail(ServiceConflict("credential is too large"));
  auto sealed = cipher_.Encrypt(plaintext.view(), associated_data);
  // The plaintext is wiped right after the cipher call, whether or not sealing succeeded.
  plaintext.Clear();
  if (!sealed) return Fail(sealed.error());
  identity.kind = material.kind;
  identity.header = std::move(header);
  identity.scheme = material.scheme;
  identity.expires_at = material.expires_at;
  identity.ciphertext = std::move(sealed->ciphertext);
  identity.nonce = std::move(sealed->nonce);
  identity.key_version = sealed->key_version;
  identity.scopes = normalizedStrings(material.scopes);
  identity.updated_at = Now();
  return identity;
}

Result<CredentialMaterial> Service::decryptCredential(const StoredCredential& stored) const {
  // The associated data is rebuilt from the stored row's own fields; it must match the data used
  // at sealing.
  auto plaintext =
      cipher_.Decrypt(stored.ciphertext, stored.nonce, stored.key_version,
                      ConnectionAAD(stored.workspace_id, stored.connection_id, stored.provider));
  if (!plaintext) return Fail(plaintext.error());
  CredentialMaterial material;
  qor::json::DecodeOptions options;
  // Unknown members are ignored. Any other decode failure becomes an internal error that carries
  // no detail from the plaintext.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (Status s = qor::json::Decode(plaintext->view(), material, options); !s) {
    return Fail(qor::ErrorKind::kInternal, "connection credential is invalid");
  }
  return material;
}

// --- Hand-out --------------------------------------------------------------------------

Result<std::vector<InternalConnection>> Service::InternalConnections(const Ctx& ctx,
                                                                     std::string_view workspace_id,
                                                                     std::string_view capability) {
  // An unknown capability is a conflict. The listing leaves out revoked connections, and the loop
  // below drops disabled ones.
  if (!ValidCategory(capability)) return Fail(ServiceConflict("capability"));
  auto listed = repository_.ListConnections(ctx, workspace_id, capability, false);
  if (!listed) return Fail(listed.error());
  std::vector<InternalConnection> out;
  for (const Connection& c : *listed) {
    if (c.enabled) out.push_back(ToInternal(c));
  }
  return out;
}

namespace {

// The live connection and its credential, in one read where the repository offers it (this
// runs before every tool call).
Result<LiveConnectionCredential> ReadLiveConnectionCredential(Repository& repository,
                                                             const Ctx& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view reference) {
  // Uses the combined read when the repository implements it.
  if (auto* both = dynamic_cast<ConnectionCredentialRepository*>(&repository)) {
    return both->GetLiveConnectionCredential(ctx, workspace_id, reference);
  }
  auto connection = repository.GetConnection(ctx, workspace_id, reference, false);
  if (!connection) return Fail(connection.error());
  // The credential defaults to not found. The fallback reads it only for an enabled, non-revoked
  // connection, which matches the combined read's contract.
  LiveConnectionCredential out{std::move(*connection), Fail(domain::ErrNotFound)};
  if (out.connection.enabled && !out.connection.Revoked()) {
    out.credential = repository.GetCredential(ctx, workspace_id, out.connection.id);
  }
  return out;
}

}  // namespace

Result<HandOut> Service::InternalConnectionCredential(const Ctx& ctx, std::string_view workspace_id,
                                                      std::string_view reference) {
  auto found = ReadLiveConnectionCredential(repository_, ctx, workspace_id, reference);
  // Any read failure, and any disabled or revoked connection, is answered as not found. The checks
  // are repeated because the combined read may return such a connection.
  if (!found || !found->connection.enabled || found->connection.Revoked()) {
    return Fail(domain::ErrNotFound);
  }
  // A credential error is passed through unchanged.
  if (!found->credential) return Fail(found->credential.error());
  const Connection& connection = found->connection;
  auto current = RefreshIfNeeded(ctx, connection, std::move(*found->credential), Lifecycle::kLive);
  if (!current) return Fail(current.error());
  return Hand(connection, *current, false);
}

Result<HandOut> Service::InternalLifecycleCredential(const Ctx& ctx, std::string_view workspace_id,
                                                     std::string_view reference) {
  auto found = repository_.GetLifecycleCredential(ctx, workspace_id, reference);
  // Every lookup error is answered as not found. Only the two providers named below are accepted.
  if (!found) return Fail(domain::ErrNotFound);
  const Connection& connection = found->first;
  if (connection.provider != "shopify" && connection.provider != "google_drive") {
    return Fail(domain::ErrNotFound);
  }
  auto current = RefreshIfNeeded(ctx, connection, std::move(found->second), Lifecycle::kCleanup);
  if (!current) return Fail(current.error());
  return Hand(connection, *current, true);
}

Result<HandOut> Service::Hand(const Connection& connection, const StoredCredential& stored,
                              bool lifecycle) const {
  auto material = decryptCredential(stored);
  if (!material) return Fail(material.error());
  // Checks the decrypted secret again, so a stored credential that would fail the sealing rule is
  // not handed out.
  if (!validateSecret(material->ProviderSecret().view())) {
    return Fail(qor::ErrorKind::kInternal, "credential secret is invalid");
  }
  HandOut out;
  out.connection = ToInternal(connection);
  // A cleanup hand-out is presented as enabled and flagged for cleanup. Its sync state is emptied
  // and written with the zero-instant time.
  if (lifecycle) {
    out.connection.enabled = true;
    out.connection.lifecycle_cleanup = true;
    out.connection.sync = InternalSync{};
  }
  out.credential.kind = stored.kind;
  out.credential.secret = material->ProviderSecret();
  out.credential.header = stored.header;
  out.credential.scheme = stored.scheme;
  out.credential.expires_at = stored.expires_at;
  // The version is the hex form of the first 16 bytes of the ciphertext's SHA-256, giving 32
  // characters. It changes whenever the stored ciphertext changes.
  out.credential.version =
      qor::crypto::HexEncode(qor::crypto::Sha256(stored.ciphertext).substr(0, 16));
  return out;
}

Result<StoredCredential> Service::RefreshIfNeeded(const Ctx& ctx, const Connection& connection,
                                                  StoredCredential stored, Lifecycle which) {
  const qor::Time now = Now();
  if (!NeedsRefresh(stored, now)) return stored;
  auto* refresher = dynamic_cast<OAuthTokenRefresher*>(&oauth_);
  auto* live = dynamic_cast<CredentialRefreshRepository*>(&repository_);
  auto* cleanup = dynamic_cast<LifecycleCredentialRefreshRepository*>(&repository_);
  // Live and cleanup refreshes each need their own locking ability from the repository.
  const bool lockable = which == Lifecycle::kLive ? live != nullptr : cleanup != nullptr;
  if (refresher == nullptr || !lockable) {
    // Without a refresher or a lock, a token that has not yet expired is returned as it is, for
    // example one expiring in 60 s. Only an expired token fails.
    if (*stored.expires_at <= now) return Fail(Expired());
    return stored;
  }
  // A provider that rotates refresh tokens invalidates the old one as soon as it answers:
  // the call and the write of its answer must outlive a portlatch request that goes away.
  const qor::Ctx refresh_ctx = RefreshContext(ctx);
  // The callback captures locals by reference. It is valid only during the WithLocked call below.
  RefreshCallback callback = [&](const StoredCredential& locked) {
    return LockedRefresh(refresh_ctx, connection, locked);
  };
  return which == Lifecycle::kLive
             ? live->WithLockedCredential(refresh_ctx, connection.workspace_id, connection.id,
                                          callback)
             : cleanup->WithLockedLifecycleCredential(refresh_ctx, connection.workspace_id,
                                                      connection.id, callback);
}

Result<CredentialRefresh> Service::LockedRefresh(const Ctx& ctx, const Connection& connection,
                                                 const StoredCredential& locked) {
  const qor::Time now = Now();
  // Checks again under the lock: another request may already have refreshed the token.
  // Changed=false tells the repository not to write.
  if (!NeedsRefresh(locked, now)) return CredentialRefresh{locked, false};
  auto material = decryptCredential(locked);
  if (!material) return Fail(material.error());
  // A token without a refresh token is handled as in the fallback of RefreshIfNeeded.
  if (material->refresh_token.empty()) {
    if (*locked.expires_at <= now) return Fail(Expired());
    return CredentialRefresh{locked, false};
  }
  auto* refresher = dynamic_cast<OAuthTokenRefresher*>(&oauth_);
  OAuthState state;
  state.workspace_id = connection.workspace_id;
  state.provider = connection.provider;
  state.category = connection.category;
  state.tenant = connection.external_account_id;
  state.requested_scopes = connection.scopes;
  auto refreshed = refresher->Refresh(ctx, state, *material);
  if (!refreshed) {
    // A rejected refresh token is joined with ErrExpired, so callers see an expiry while the
    // provider's cause is kept.
    if (refreshed.error().Is(ErrRefreshTokenRejected)) {
      return Fail(qor::Join({qor::Error(domain::ErrExpired), refreshed.error()}));
    }
    return Fail(refreshed.error());
  }
  CredentialMaterial next = std::move(refreshed->material);
  // When the provider returns no new refresh token, the old one is kept. When it returns no
  // scopes, the locked scopes are kept. The kind is forced to bearer.
  if (next.refresh_token.empty()) next.refresh_token = material->refresh_token;
  next.scopes = normalizedStrings(refreshed->scopes.empty() ? locked.scopes : refreshed->scopes);
  next.kind = std::string(kKindOAuth2Bearer);
  // Reseals with the row's connection id so that the associated data matches what
  // decryptCredential rebuilds from the stored row.
  auto sealed =
      encryptCredential(connection.workspace_id, locked.connection_id, connection.provider, next);
  if (!sealed) return Fail(sealed.error());
  return CredentialRefresh{std::move(*sealed), true};
}

// --- Revocation ------------------------------------------------------------------------

Status Service::RevokeConnection(const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view reference) {
  // Revoked connections are included, so that revoking again returns Ok without a second provider
  // call.
  auto connection = repository_.GetConnection(ctx, workspace_id, reference, true);
  if (!connection) return Fail(connection.error());
  if (connection->Revoked()) return qor::Ok();
  const ProviderSpec* spec = FindProviderSpec(connection->provider);
  auto* revoker = dynamic_cast<OAuthCredentialRevoker*>(&oauth_);
  // Provider-side revocation runs only for OAuth providers and only when the exchanger can revoke.
  // Any failure returns before the local revoke, so the connection stays live.
  if (spec != nullptr && spec->oauth && revoker != nullptr) {
    auto stored = repository_.GetCredential(ctx, workspace_id, connection->id);
    if (!stored) return Fail(stored.error());
    auto material = decryptCredential(*stored);
    if (!material) return Fail(material.error());
    if (material->kind != kKindOAuth2Bearer) return Fail(ServiceConflict("credential kind"));
    auto revoked = revoker->RevokeCredential(ctx, *connection, *material);
    if (!revoked) return Fail(revoked.error());
  }
  Status st = repository_.RevokeConnection(ctx, workspace_id, connection->id, Now());
  // Success, and any error other than not found, are returned as they are.
  if (st || !st.error().Is(domain::ErrNotFound)) return st;
  // Another request revoked it meanwhile.
  auto again = repository_.GetConnection(ctx, workspace_id, reference, true);
  // The re-read decides the answer: Ok when the connection is now revoked, not found otherwise.
  if (!again) return Fail(domain::ErrNotFound);
  if (again->Revoked()) return qor::Ok();
  return Fail(domain::ErrNotFound);
}

}  // namespace keelhouse::operations
