#pragma once
// The commerce platform's app install as the operations service keeps it: the install state that
// ties a callback to its launch and browser, the lease on the one-use code exchange, and the
// pending install that holds the result until a workspace claims it. The records and the optional
// repository capability the store implements. Calls block on the database and are safe for
// concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/operations/records.hpp"

namespace keelhouse::operations {

// One launch-to-callback journey. Hashes are 32-byte SHA-256 digests; bound fields are empty when
// the install is unbound.
struct ShopifyInstallState {
  std::string ID;
  std::string ShopDomain;
  std::string StateHash;
  std::string BrowserNonceHash;
  std::string ExchangeMode;       // read from the row, never set by the caller
  std::string InstallIntentHash;  // input only; empty without an intent
  std::string BoundWorkspaceID;
  std::string BoundConnectionID;
  std::string BoundUserID;
  std::string BoundReturnTo;
  std::string ProviderRedirectURI;
  qor::Time ExpiresAt{};
};

// The outcome of taking the exchange lease.
struct ShopifyInstallExchange {
  ShopifyInstallState State;
  bool Acquired = false;  // the caller must now exchange the code
  bool InProgress = false;
  bool Completed = false;  // this very code already finished; the stored result follows
  bool BoundPromoted = false;
  std::string PendingID;
  std::string ClaimTokenCiphertext;
  std::string ClaimTokenNonce;
  int32_t ClaimTokenKeyVersion = 0;
  qor::Time ClaimExpiresAt{};
};

// The result of an exchange waiting for its claim, or a claim-token lookup.
struct PendingShopifyInstall {
  std::string ID;
  std::string StateID;
  std::string ShopDomain;
  std::string ClaimTokenHash;
  StoredCredential Credential;  // connection_id = ID, provider "shopify"
  qor::Time ExpiresAt{};
  std::string BoundWorkspaceID;
  std::string BoundConnectionID;
  std::string BoundUserID;
  std::string BoundReturnTo;
  bool BoundPromoted = false;
  bool BoundAuthorized = false;
  std::string ConnectionHandle;
};

// The input of recording a finished exchange.
struct CompleteShopifyInstallExchange {
  std::string StateID;
  std::string ShopDomain;
  std::string CodeHash;
  std::string LeaseTokenHash;
  PendingShopifyInstall Pending;
  std::optional<StoredCredential> BoundCredential;  // exactly when the state is bound
  std::string ClaimTokenCiphertext;
  std::string ClaimTokenNonce;
  int32_t ClaimTokenKeyVersion = 0;
  qor::Time CompletedAt{};
};

// What the browser learns of a finished install.
struct ShopifyInstallStatus {
  std::string ShopLabel;
  qor::Time ExpiresAt{};  // the claim's
  bool Bound = false;
};
struct ShopifyInstallClaim : ShopifyInstallStatus {
  std::string ClaimToken;
};

// The claim of a pending install into a workspace's connection: the claim token's SHA-256, the
// claim time (the pending install must expire after it) and the connection to make or
// reconnect, its credential sealed for that connection.
struct FinalizeShopifyInstall {
  std::string ClaimTokenHash;
  qor::Time ClaimedAt{};
  CreateConnection Connection;
};

// Where the desktop continues after a bound claim; ConnectionID is the public handle.
struct ShopifyBoundInstallCompletion {
  std::string WorkspaceID;
  std::string ConnectionID;
  std::string ReturnTo;
};

// The platform's fact that a shop removed the app.
struct ShopifyAppUninstalled {
  std::string EventID;     // lower-case UUID text
  std::string ShopDomain;  // lower case
  qor::Time OccurredAt{};  // UTC; the generation cutoff
  std::string BodySHA256;  // 64 lower-case hexadecimal digits
};

// Optional capability of the repository. Errors: domain not found, conflict and unauthenticated
// (the OAuth bridge guard), or classified database errors.
class ShopifyInstallRepository {
 public:
  virtual ~ShopifyInstallRepository() = default;
  // Stores a "ready" state under the shop's lock, consuming the install intent when its hash is
  // set. Not found: no usable intent; conflict: another live install or unclaimed pending install
  // of the shop, or the shop connected where the intent does not reach.
  virtual qor::Status CreateShopifyInstallState(const qor::Ctx& ctx,
                                                const ShopifyInstallState& state) = 0;
  // A "ready", "exchanging" or "completed" state of both hashes that expires after now.
  virtual qor::Result<ShopifyInstallState> GetShopifyInstallState(const qor::Ctx& ctx,
                                                                  std::string_view state_hash,
                                                                  std::string_view nonce_hash,
                                                                  qor::Time now) = 0;
  // Cancels a "ready" unexpired state; not found otherwise.
  virtual qor::Result<ShopifyInstallState> ClaimShopifyInstallState(const qor::Ctx& ctx,
                                                                    std::string_view state_hash,
                                                                    std::string_view nonce_hash,
                                                                    qor::Time now) = 0;
  virtual qor::Result<ShopifyInstallExchange> AcquireShopifyInstallExchange(
      const qor::Ctx& ctx, std::string_view state_hash, std::string_view nonce_hash,
      std::string_view code_hash, std::string_view lease_hash, qor::Time now) = 0;
  // A repeat of a recorded completion succeeds without writing.
  virtual qor::Status CompleteShopifyInstallExchange(
      const qor::Ctx& ctx, const operations::CompleteShopifyInstallExchange& in) = 0;
  virtual qor::Status FailShopifyInstallExchange(const qor::Ctx& ctx, std::string_view state_id,
                                                 std::string_view code_hash,
                                                 std::string_view lease_hash,
                                                 qor::Time failed_at) = 0;
  virtual qor::Result<PendingShopifyInstall> GetPendingShopifyInstall(const qor::Ctx& ctx,
                                                                      std::string_view claim_hash,
                                                                      qor::Time now) = 0;
  // Turns the unclaimed pending install of the claim hash into the record's connection: a
  // reinstall of the workspace's live connection to the shop, or a new one under the quota.
  // Not found: no claimable pending install or no membership; forbidden: shop, binding or role
  // mismatch; conflict: invalid input or a reinstall naming another connection; quota
  // exceeded; unauthenticated (the OAuth bridge guard).
  virtual qor::Result<Connection> FinalizeShopifyInstall(
      const qor::Ctx& ctx, const operations::FinalizeShopifyInstall& in) = 0;
  // Records the fact once and revokes the shop's connections not younger than it. True for an
  // identical repeat (nothing written); conflict for the same event id with other content.
  virtual qor::Result<bool> AcceptShopifyAppUninstalled(const qor::Ctx& ctx,
                                                        const ShopifyAppUninstalled& in) = 0;
  // Deletes expired unclaimed pending installs and fails expired live states, each up to limit
  // (1..500, else conflict); returns the pending rows deleted.
  virtual qor::Result<int64_t> PurgeExpiredShopifyInstalls(const qor::Ctx& ctx, qor::Time now,
                                                           int limit) = 0;
};

}  // namespace keelhouse::operations
