// The password check in front of a workspace deletion by a local account.

#include "services/keelhouse/internal/store/deletion.hpp"

#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/nativeauth/service.hpp"

namespace keelhouse::nativeauth {
namespace {

using qor::Fail;

// Byte limits checked before any hashing; a longer password or confirmation is refused as
// forbidden, the same answer as a wrong password.
constexpr std::size_t kDeletionMaxPassword = 1024;
constexpr std::size_t kMaxConfirmation = 120;

}  // namespace

qor::Result<qor::Ctx> Service::AuthorizeWorkspaceDeletion(const qor::net::Request& req,
                                                          const qor::Ctx& ctx,
                                                          const domain::Principal& principal,
                                                          std::string_view current_password,
                                                          std::string_view confirmation) {
  // The limiter is asked last, so that malformed requests never use up an address's attempts.
  if (principal.auth_method != domain::kAuthMethodDevice || current_password.empty() ||
      current_password.size() > kDeletionMaxPassword || confirmation.empty() ||
      confirmation.size() > kMaxConfirmation || !by_address_.Allow(ClientAddress(req))) {
    return Fail(domain::ErrForbidden);
  }
  auto account = pool_.QueryRow(ctx,
                                "SELECT salt, password_hash FROM qor_local_accounts "
                                "WHERE identity_id::text = $1",
                                {principal.identity_id});
  // A missing account for the identity, or a failed query, answers unauthenticated rather than
  // forbidden, and no hash is computed.
  if (!account) return Fail(domain::ErrUnauthenticated);
  auto salt = account->Get<std::vector<std::uint8_t>>(0);
  auto stored = account->Get<std::vector<std::uint8_t>>(1);
  if (!salt || !stored) return Fail(domain::ErrUnauthenticated);
  // The stored hash is compared in constant time below and then handed on inside the deletion
  // proof.
  std::string stored_hash(stored->begin(), stored->end());
  auto presented = PasswordHash(current_password, std::string(salt->begin(), salt->end()));
  if (!presented || !qor::crypto::ConstantTimeEqual(*presented, stored_hash)) {
    return Fail(domain::ErrForbidden);
  }
  // The confirmation goes on exactly as typed, neither trimmed nor case-folded, with the service
  // clock's time. The store checks both when it later deletes.
  return store::WithNativeWorkspaceDeletion(ctx, principal, std::move(stored_hash),
                                            std::string(confirmation), clock_.Now());
}

}  // namespace keelhouse::nativeauth
