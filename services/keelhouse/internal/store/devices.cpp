/*
 * Stores users and device sessions in Postgres. It upserts users by identity id, turns a one-time
 * device authorization code into a session, rotates and revokes sessions, and resolves an access
 * token to its user and session. Codes and tokens arrive as TokenHash values, which are bound as
 * bytea and matched against the stored hash columns. Exchange and rotation run in serializable
 * transactions that lock the matched row, write an audit entry and commit last, so an early return
 * commits nothing. ReadUser and ReadSession decode rows by column position, so their indices must
 * match every SELECT and RETURNING list that feeds them.
 */
#include "services/keelhouse/internal/store/devices.hpp"

#include <algorithm>
#include <cctype>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;

// Reinterprets the hash's bytes as chars without copying, so the view is only valid while `h` is
// alive.
std::string_view Bytes(const domain::TokenHash& h) {
  return {reinterpret_cast<const char*>(h.data()), h.size()};
}

std::string NormaliseEmail(std::string_view email) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  auto b = email.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return "";
  auto e = email.find_last_not_of(kBlank);
  std::string out(email.substr(b, e - b + 1));
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F, which are negative
  // as plain char on many platforms.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes the first six columns (from `at`) as a user.
qor::Status ReadUser(const qor::pg::Row& row, int at, domain::User& u) {
  auto id = row.Get<std::string>(at);
  auto identity = row.Get<std::string>(at + 1);
  auto email = row.Get<std::string>(at + 2);
  auto name = row.Get<std::string>(at + 3);
  auto created = row.Get<qor::Time>(at + 4);
  auto updated = row.Get<qor::Time>(at + 5);
  // Every column is read before any check, and the first failure in column order (id, identity,
  // email, name, created, updated) is the one classified and returned.
  for (const qor::Error* e : {id ? nullptr : &id.error(), identity ? nullptr : &identity.error(),
                              email ? nullptr : &email.error(), name ? nullptr : &name.error(),
                              created ? nullptr : &created.error(),
                              updated ? nullptr : &updated.error()}) {
    if (e != nullptr) return Fail(Classify(*e));
  }
  u = {*id, *identity, *email, *name, *created, *updated};
  return qor::Ok();
}

// The order here must match ReadSession's indices 0 to 7. Any query that appends this list must
// put nothing before it in the result.
constexpr std::string_view kSessionColumns =
    "id::text, user_id::text, device_name, access_expires_at, refresh_expires_at, last_seen_at, "
    "created_at, revoked_at";

qor::Status ReadSession(const qor::pg::Row& row, domain::DeviceSession& s) {
  auto id = row.Get<std::string>(0);
  auto user = row.Get<std::string>(1);
  auto name = row.Get<std::string>(2);
  auto access = row.Get<qor::Time>(3);
  auto refresh = row.Get<qor::Time>(4);
  auto seen = row.Get<qor::Time>(5);
  auto created = row.Get<qor::Time>(6);
  // revoked_at is nullable, so it is read as an optional; NULL decodes to an empty optional rather
  // than an error.
  auto revoked = row.Get<std::optional<qor::Time>>(7);
  for (const qor::Error* e :
       {id ? nullptr : &id.error(), user ? nullptr : &user.error(), name ? nullptr : &name.error(),
        access ? nullptr : &access.error(), refresh ? nullptr : &refresh.error(),
        seen ? nullptr : &seen.error(), created ? nullptr : &created.error(),
        revoked ? nullptr : &revoked.error()}) {
    if (e != nullptr) return Fail(Classify(*e));
  }
  s.id = *id;
  s.user_id = *user;
  s.device_name = *name;
  s.access_expires_at = *access;
  s.refresh_expires_at = *refresh;
  s.last_seen_at = *seen;
  s.created_at = *created;
  s.revoked_at = *revoked;
  return qor::Ok();
}

// Maps an empty result to the caller's sentinel, e.g. ErrInvalidToken for an unknown code. Every
// other database error goes through Classify.
qor::Error Lookup(const qor::Error& err, const qor::Sentinel& absent) {
  if (err.Is(qor::pg::ErrNoRows)) return qor::Error(absent);
  return Classify(err);
}

}  // namespace

Result<domain::User> EnsureUser(Postgres& db, const Ctx& ctx, std::string_view identity_id,
                                std::string_view email, std::string_view name) {
  // Only the normalised email is written; `name` and `identity_id` are stored exactly as given.
  const std::string normalised = NormaliseEmail(email);
  // The conditional DO UPDATE only writes when the email differs or an uncustomised name differs,
  // and a custom profile name is always kept. When nothing changes, no row is updated and
  // RETURNING yields zero rows.
  auto rows = db.pool().Query(
      ctx,
      "INSERT INTO users (identity_id, email, name) VALUES ($1, $2, $3) "
      "ON CONFLICT (identity_id) DO UPDATE SET email = EXCLUDED.email, "
      "name = CASE WHEN users.profile_name_custom THEN users.name ELSE EXCLUDED.name END "
      "WHERE users.email <> EXCLUDED.email OR "
      "(NOT users.profile_name_custom AND users.name <> EXCLUDED.name) "
      "RETURNING id::text, identity_id, email, name, created_at, updated_at",
      {identity_id, normalised, name});
  if (!rows) return Fail(Classify(rows.error()));
  domain::User u;
  if (rows->size() > 0) {
    if (auto st = ReadUser((*rows)[0], 0, u); !st) return Fail(st.error());
    return u;
  }
  // Fallback for the no-change case: the row exists but the upsert returned nothing, so it is read
  // back by identity_id.
  auto row = db.pool().QueryRow(ctx,
                                "SELECT id::text, identity_id, email, name, created_at, updated_at "
                                "FROM users WHERE identity_id = $1",
                                {identity_id});
  if (!row) return Fail(Classify(row.error()));
  if (auto st = ReadUser(*row, 0, u); !st) return Fail(st.error());
  return u;
}

Result<std::pair<domain::User, domain::DeviceSession>> UserByAccessToken(
    Postgres& db, const Ctx& ctx, const domain::TokenHash& access_hash, qor::Time now) {
  // A single UPDATE both checks the token and refreshes last_seen_at. An unknown hash, a revoked
  // session or an access expiry at or before `now` matches no row, and QueryRow's error is passed
  // through Classify.
  auto row = db.pool().QueryRow(
      ctx,
      "UPDATE device_sessions s SET last_seen_at = $2 FROM users u "
      "WHERE s.access_token_hash = $1 AND u.id = s.user_id AND s.revoked_at IS NULL "
      "AND s.access_expires_at > $2 "
      "RETURNING u.id::text, u.identity_id, u.email, u.name, u.created_at, u.updated_at, "
      "s.id::text, s.user_id::text, s.access_expires_at, s.refresh_expires_at, s.last_seen_at, "
      "s.created_at, s.revoked_at",
      {qor::pg::Bytea(Bytes(access_hash)), now});
  if (!row) return Fail(Classify(row.error()));
  std::pair<domain::User, domain::DeviceSession> out;
  // Columns 0 to 5 are the user and 6 to 12 the session, following the RETURNING list above.
  if (auto st = ReadUser(*row, 0, out.first); !st) return Fail(st.error());
  auto id = row->Get<std::string>(6);
  auto user = row->Get<std::string>(7);
  auto access = row->Get<qor::Time>(8);
  auto refresh = row->Get<qor::Time>(9);
  auto seen = row->Get<qor::Time>(10);
  auto created = row->Get<qor::Time>(11);
  auto revoked = row->Get<std::optional<qor::Time>>(12);
  if (!id || !user || !access || !refresh || !seen || !created || !revoked) {
    return Fail(qor::ErrorKind::kInternal, "decode device session");
  }
  out.second.id = *id;
  out.second.user_id = *user;
  out.second.access_expires_at = *access;
  out.second.refresh_expires_at = *refresh;
  out.second.last_seen_at = *seen;
  out.second.created_at = *created;
  out.second.revoked_at = *revoked;
  return out;
}

Status CreateDeviceAuthorization(Postgres& db, const Ctx& ctx, const domain::DeviceAuthorization& a) {
  auto r = db.pool().Exec(ctx,
                          "INSERT INTO device_authorizations (id, user_id, client_name, redirect_uri, "
                          "code_challenge, code_hash, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                          {a.id, a.user_id, a.client_name, a.redirect_uri, a.code_challenge,
                           qor::pg::Bytea(Bytes(a.code_hash)), a.expires_at});
  if (!r) return Fail(Classify(r.error()));
  return qor::Ok();
}

Result<std::pair<domain::DeviceSession, domain::User>> ExchangeDeviceAuthorization(
    Postgres& db, const Ctx& ctx, const ExchangeDeviceParams& p) {
  // Serializable isolation plus FOR UPDATE ensures that two concurrent exchanges of the same code
  // cannot both pass the consumed_at IS NULL check.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(Classify(tx.error()));
  auto auth = tx->QueryRow(ctx,
                           "SELECT id::text, user_id::text, client_name, code_challenge, expires_at "
                           "FROM device_authorizations WHERE code_hash = $1 AND consumed_at IS NULL "
                           "FOR UPDATE",
                           {qor::pg::Bytea(Bytes(p.code_hash))});
  // An unknown or already consumed code surfaces as ErrInvalidToken, not as a not-found error.
  if (!auth) return Fail(Lookup(auth.error(), domain::ErrInvalidToken));
  auto auth_id = auth->Get<std::string>(0);
  auto user_id = auth->Get<std::string>(1);
  auto client = auth->Get<std::string>(2);
  auto challenge = auth->Get<std::string>(3);
  auto expires = auth->Get<qor::Time>(4);
  if (!auth_id || !user_id || !client || !challenge || !expires) {
    return Fail(qor::ErrorKind::kInternal, "decode device authorization");
  }
  // Expiry is inclusive: a code whose expires_at equals `now` is rejected as ErrExpired.
  if (*expires <= p.now) return Fail(domain::ErrExpired);
  // The stored challenge is compared against the caller's verifier hash through
  // secure::EqualString. A mismatch is reported the same way as an unknown code.
  if (!secure::EqualString(*challenge, p.code_verifier_hash)) return Fail(domain::ErrInvalidToken);
  // The client name recorded on the authorization becomes the new session's device_name, and
  // last_seen_at starts at `now`.
  auto inserted = tx->QueryRow(
      ctx,
      std::string("INSERT INTO device_sessions (user_id, device_name, access_token_hash, "
                  "refresh_token_hash, access_expires_at, refresh_expires_at, last_seen_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING ") +
          std::string(kSessionColumns),
      {*user_id, *client, qor::pg::Bytea(Bytes(p.access_hash)), qor::pg::Bytea(Bytes(p.refresh_hash)),
       p.access_expires_at, p.refresh_expires_at, p.now});
  if (!inserted) return Fail(Classify(inserted.error()));
  std::pair<domain::DeviceSession, domain::User> out;
  if (auto st = ReadSession(*inserted, out.first); !st) return Fail(st.error());
  // The code is marked consumed in the same transaction as the session insert, so it becomes
  // unusable only if the whole exchange commits.
  if (auto r = tx->Exec(ctx, "UPDATE device_authorizations SET consumed_at = $2 WHERE id = $1",
                        {*auth_id, p.now});
      !r) {
    return Fail(Classify(r.error()));
  }
  auto user = QueryUser(ctx, *tx, *user_id);
  if (!user) return Fail(user.error());
  out.second = std::move(*user);
  if (auto st = AppendUserAuditTx(ctx, *tx, out.second.id, "device.session_created", "device_session",
                                  out.first.id,
                                  {{"deviceName", qor::json::Value::String(out.first.device_name)}});
      !st) {
    return Fail(st.error());
  }
  // Nothing above is visible to other transactions until this commit succeeds.
  if (auto st = tx->Commit(ctx); !st) return Fail(Classify(st.error()));
  return out;
}

Result<std::pair<domain::DeviceSession, domain::User>> RotateDeviceSession(
    Postgres& db, const Ctx& ctx, const RotateDeviceParams& p) {
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(Classify(tx.error()));
  // The row is looked up by refresh hash alone and locked. Revocation and expiry are checked in
  // code afterwards, so a known but dead token yields ErrExpired rather than ErrInvalidToken.
  auto row = tx->QueryRow(ctx,
                          std::string("SELECT ") + std::string(kSessionColumns) +
                              " FROM device_sessions WHERE refresh_token_hash = $1 FOR UPDATE",
                          {qor::pg::Bytea(Bytes(p.refresh_hash))});
  if (!row) return Fail(Lookup(row.error(), domain::ErrInvalidToken));
  domain::DeviceSession current;
  if (auto st = ReadSession(*row, current); !st) return Fail(st.error());
  if (current.revoked_at || current.refresh_expires_at <= p.now) return Fail(domain::ErrExpired);
  // Rotation can shorten but never extend the refresh lifetime. If the current expiry is now+5d
  // and the caller asks for now+30d, now+5d is stored.
  const qor::Time refresh = std::min(p.refresh_expires_at, current.refresh_expires_at);
  // Both token hashes are replaced, so the presented refresh token no longer matches any row once
  // this commits.
  auto updated = tx->QueryRow(
      ctx,
      std::string("UPDATE device_sessions SET access_token_hash = $2, refresh_token_hash = $3, "
                  "access_expires_at = $4, refresh_expires_at = $5, last_seen_at = $6 "
                  "WHERE id = $1 RETURNING ") +
          std::string(kSessionColumns),
      {current.id, qor::pg::Bytea(Bytes(p.new_access_hash)), qor::pg::Bytea(Bytes(p.new_refresh_hash)),
       p.access_expires_at, refresh, p.now});
  if (!updated) return Fail(Classify(updated.error()));
  std::pair<domain::DeviceSession, domain::User> out;
  if (auto st = ReadSession(*updated, out.first); !st) return Fail(st.error());
  auto user = QueryUser(ctx, *tx, out.first.user_id);
  if (!user) return Fail(user.error());
  out.second = std::move(*user);
  if (auto st = AppendUserAuditTx(ctx, *tx, out.second.id, "device.session_rotated", "device_session",
                                  out.first.id,
                                  {{"deviceName", qor::json::Value::String(out.first.device_name)}});
      !st) {
    return Fail(st.error());
  }
  if (auto st = tx->Commit(ctx); !st) return Fail(Classify(st.error()));
  return out;
}

Result<std::vector<domain::DeviceSession>> ListDeviceSessions(Postgres& db, const Ctx& ctx,
                                                              std::string_view user_id) {
  // The list is newest first and includes revoked and expired sessions. A single row that fails to
  // decode fails the whole list.
  auto rows = db.pool().Query(ctx,
                              std::string("SELECT ") + std::string(kSessionColumns) +
                                  " FROM device_sessions WHERE user_id = $1 ORDER BY created_at DESC",
                              {user_id});
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<domain::DeviceSession> out;
  for (const qor::pg::Row& row : *rows) {
    domain::DeviceSession s;
    if (auto st = ReadSession(row, s); !st) return Fail(st.error());
    out.push_back(std::move(s));
  }
  return out;
}

Status RevokeDeviceSession(Postgres& db, const Ctx& ctx, std::string_view user_id,
                           std::string_view session_id, qor::Time now) {
  // Filtering on user_id means a session owned by another user matches nothing. The revoked_at IS
  // NULL guard leaves the first revocation time in place.
  auto r = db.pool().Exec(ctx,
                          "UPDATE device_sessions SET revoked_at = $3 WHERE id = $1 AND user_id = $2 "
                          "AND revoked_at IS NULL",
                          {session_id, user_id, now});
  if (!r) return Fail(Classify(r.error()));
  // Zero affected rows covers an unknown id, another user's session and an already revoked
  // session; all three return ErrNotFound.
  if (*r == 0) return Fail(domain::ErrNotFound);
  return qor::Ok();
}

}  // namespace keelhouse::store
