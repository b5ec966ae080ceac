#pragma once
// The storage the connector operations use, declared here and implemented by the store.
// Every call blocks on the database and is safe for concurrent use. Errors are domain
// errors (not found, conflict, forbidden, quota exceeded) or database errors.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/operations/records.hpp"

namespace keelhouse::operations {

using qor::Ctx;
using qor::Result;
using qor::Status;

class Repository {
 public:
  virtual ~Repository() = default;
  // One serializable transaction: quota, installation binding and audit included.
  virtual Result<Connection> CreateConnection(const Ctx& ctx,
                                              const operations::CreateConnection& in) = 0;
  // Newest first; revoked ones only when asked; every category when none is given.
  virtual Result<std::vector<Connection>> ListConnections(const Ctx& ctx,
                                                          std::string_view workspace_id,
                                                          std::optional<std::string_view> category,
                                                          bool include_revoked) = 0;
  // By handle or lower-case UUID; not found otherwise.
  virtual Result<Connection> GetConnection(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view reference, bool include_revoked) = 0;
  // Not found when no live connection matches.
  virtual Status RevokeConnection(const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view reference, qor::Time now) = 0;
  // The live, enabled connection's sealed credential; not found without one.
  virtual Result<StoredCredential> GetCredential(const Ctx& ctx, std::string_view workspace_id,
                                                 std::string_view reference) = 0;
  // A revoked commerce or Drive connection whose provider cleanup is pending, and its
  // credential.
  virtual Result<std::pair<Connection, StoredCredential>> GetLifecycleCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference) = 0;
};

// What a refresh callback returns: the replacement and whether it differs from the locked
// one (only then is it written).
struct CredentialRefresh {
  StoredCredential credential;
  bool changed = false;
};
using RefreshCallback = std::function<Result<CredentialRefresh>(const StoredCredential& locked)>;

// Optional: runs the callback while the connection row is locked, writes a changed result
// and marks the connection connected. The callback's error is returned unchanged.
class CredentialRefreshRepository {
 public:
  virtual ~CredentialRefreshRepository() = default;
  virtual Result<StoredCredential> WithLockedCredential(const Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view reference,
                                                        const RefreshCallback& refresh) = 0;
};

// Optional: GetConnection of a live connection and GetCredential of the same row in one
// read. The first error is the connection's (not found without a live one); the second is
// the credential's, set when the connection is disabled or holds none.
struct LiveConnectionCredential {
  Connection connection;
  Result<StoredCredential> credential;
};
class ConnectionCredentialRepository {
 public:
  virtual ~ConnectionCredentialRepository() = default;
  virtual Result<LiveConnectionCredential> GetLiveConnectionCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference) = 0;
};

// Optional: the same for a credential awaiting provider cleanup (status left alone).
class LifecycleCredentialRefreshRepository {
 public:
  virtual ~LifecycleCredentialRefreshRepository() = default;
  virtual Result<StoredCredential> WithLockedLifecycleCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
      const RefreshCallback& refresh) = 0;
};

// Optional: the OAuth states of the connector OAuth flow. Hashes are SHA-256 digests; now is
// the service's clock. Not found covers a missing, expired, consumed and other provider's
// state alike.
class OAuthStateRepository {
 public:
  virtual ~OAuthStateRepository() = default;
  virtual Status CreateOAuthState(const Ctx& ctx, const OAuthState& state) = 0;
  // Reads an open state without consuming it.
  virtual Result<OAuthState> GetOAuthStateByToken(const Ctx& ctx, std::string_view state_hash,
                                                  std::string_view provider, qor::Time now) = 0;
  // Consumes an open state; at most one caller ever gets a given state back.
  virtual Result<OAuthState> ClaimOAuthStateByToken(const Ctx& ctx, std::string_view state_hash,
                                                    std::string_view provider, qor::Time now) = 0;
  // Moves an open commerce install intent from the hand-off hash to the browser hash.
  virtual Result<OAuthState> RotateShopifyOAuthIntent(const Ctx& ctx,
                                                      std::string_view handoff_hash,
                                                      std::string_view browser_hash,
                                                      qor::Time now) = 0;
  // Creates the connection of a claimed state once; a repeat returns the same connection.
  // Not found for an unclaimed state, forbidden when the state's user may no longer manage
  // its installation, quota exceeded, conflict for a stale installation binding.
  virtual Result<Connection> FinalizeOAuth(const Ctx& ctx, const operations::FinalizeOAuth& in) = 0;
};

}  // namespace keelhouse::operations
