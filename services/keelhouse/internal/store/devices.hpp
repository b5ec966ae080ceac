#pragma once
// Users, device authorizations and device sessions over the store core. The store only sees
// token digests, expiry instants and the caller's clock reading; it mints nothing. Every call
// blocks on the database and is safe for concurrent use. Errors follow Classify; the device
// exchange and rotation answer domain::ErrInvalidToken and domain::ErrExpired as documented.

#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::store {

struct ExchangeDeviceParams {
  domain::TokenHash code_hash{};
  std::string code_verifier_hash;  // PKCE challenge of the presented verifier
  domain::TokenHash access_hash{};
  domain::TokenHash refresh_hash{};
  qor::Time access_expires_at{};
  qor::Time refresh_expires_at{};
  qor::Time now{};
};

struct RotateDeviceParams {
  domain::TokenHash refresh_hash{};  // of the presented refresh token
  domain::TokenHash new_access_hash{};
  domain::TokenHash new_refresh_hash{};
  qor::Time access_expires_at{};
  qor::Time refresh_expires_at{};
  qor::Time now{};
};

// Inserts the user of an identity or refreshes its e-mail (trimmed, lower-cased) and name
// (kept when the user chose one). An e-mail held by another identity, or one without "@"
// after its first character, is domain::ErrConflict.
Result<domain::User> EnsureUser(Postgres& db, const Ctx& ctx, std::string_view identity_id,
                                std::string_view email, std::string_view name);

// The user and live session of an access-token digest, stamping last_seen_at = now. Unknown,
// revoked or access-expired: domain::ErrNotFound.
Result<std::pair<domain::User, domain::DeviceSession>> UserByAccessToken(
    Postgres& db, const Ctx& ctx, const domain::TokenHash& access_hash, qor::Time now);

Status CreateDeviceAuthorization(Postgres& db, const Ctx& ctx, const domain::DeviceAuthorization& a);

// Consumes a device code once and creates its session (serializable). Unknown, consumed or
// wrongly verified code: ErrInvalidToken; expired: ErrExpired; a concurrent exchange of the
// same code: ErrConflict.
Result<std::pair<domain::DeviceSession, domain::User>> ExchangeDeviceAuthorization(
    Postgres& db, const Ctx& ctx, const ExchangeDeviceParams& p);

// Replaces both digests; the refresh expiry never moves later. Unknown or superseded refresh
// digest: ErrInvalidToken; revoked or refresh-expired session: ErrExpired.
Result<std::pair<domain::DeviceSession, domain::User>> RotateDeviceSession(
    Postgres& db, const Ctx& ctx, const RotateDeviceParams& p);

// Every session of the user, newest first.
Result<std::vector<domain::DeviceSession>> ListDeviceSessions(Postgres& db, const Ctx& ctx,
                                                              std::string_view user_id);

// Stamps revoked_at; unknown, foreign or already revoked: ErrNotFound.
Status RevokeDeviceSession(Postgres& db, const Ctx& ctx, std::string_view user_id,
                           std::string_view session_id, qor::Time now);

}  // namespace keelhouse::store
