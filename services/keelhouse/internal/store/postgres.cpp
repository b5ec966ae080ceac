/*
 * Turns database failures into domain errors, writes audit rows and reads one user. Audit metadata
 * is cleaned of NUL characters (in keys, member names and string values at any depth) and encoded
 * as a sorted JSON object before any statement runs. AppendAudit sends one insert straight to the
 * pool, while AppendUserAuditTx runs its insert inside a transaction the caller already holds.
 * QueryUser reads through any Querier, and every database error from these functions passes
 * through Classify before it is returned.
 */
#include "services/keelhouse/internal/store/postgres.hpp"

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;
using qor::StrCat;

// The text is the sentinel's message, ": ", then the detail, so an empty detail yields "conflict:
// " as the tests expect.
Error Conflict(std::string_view detail) {
  return Error(domain::ErrConflict, StrCat(domain::ErrConflict.message, ": ", detail));
}

// Removes every NUL byte in place, wherever it sits in the string.
void EraseNul(std::string& s) { std::erase(s, '\0'); }

// Walks the value recursively, touching only strings, array elements and object members; numbers,
// booleans and null are left as they are.
void StripNul(qor::json::Value& v) {
  if (v.is_string()) {
    // The common case of a string without a NUL returns here without building a replacement value.
    if (v.string_value().find('\0') == std::string::npos) return;
    std::string s = v.string_value();
    EraseNul(s);
    v = qor::json::Value::String(std::move(s));
  } else if (v.is_array()) {
    for (qor::json::Value& e : v.elements()) StripNul(e);
  } else if (v.is_object()) {
    for (qor::json::Value::Member& m : v.members()) {
      // Member names are cleaned as well as values, because jsonb rejects U+0000 in either place.
      EraseNul(m.name);
      StripNul(m.value);
    }
  }
}

// jsonb cannot hold U+0000: outside text that carries one (a path value, a header) is
// recorded without it rather than costing the whole audit row.
Result<std::string> EncodeMetadata(std::map<std::string, qor::json::Value> metadata,
                                   std::string_view context) {
  // Keys are cleaned into a new map, so two keys that differ only by NULs merge; std::map orders
  // "a" before "a\0", so the value under "a\0" overwrites the one under "a".
  std::map<std::string, qor::json::Value> clean;
  for (auto& [key, value] : metadata) {
    std::string name = key;
    EraseNul(name);
    // metadata is taken by value, so this cleans the local copy and leaves the caller's map
    // unchanged.
    StripNul(value);
    clean.insert_or_assign(std::move(name), std::move(value));
  }
  std::string out;
  qor::json::Writer w(out);
  w.SortedObject(clean, [](qor::json::Writer& w, const qor::json::Value& v) { w.Value(v); });
  // A writer failure comes back wrapped with the context, giving for example "marshal audit
  // metadata: ...".
  if (Status s = w.status(); !s) return Fail(qor::Wrap(s.error(), context));
  return out;
}

// True for the empty string and for text made only of the six ASCII whitespace characters, so "
// \t " counts as blank.
bool PostgresBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

Error Classify(Error err) {
  // Checked first because "no rows" carries no server error information and would otherwise be
  // returned unchanged by the next test.
  if (err.Is(qor::pg::ErrNoRows)) return Error(domain::ErrNotFound);
  const qor::pg::PgErrorInfo* info = qor::pg::ErrorInfo(err);
  // Errors without server details, or with a SQLSTATE that is not five characters long, pass
  // through untouched.
  if (info == nullptr || info->sqlstate.size() != 5) return err;
  const std::string& code = info->sqlstate;
  // Tested ahead of the code comparisons, so a malformed value always reads as not found.
  if (qor::pg::IsMalformedValue(err)) return Error(domain::ErrNotFound);
  if (code == qor::pg::kUniqueViolation || code == qor::pg::kSerializationFailure ||
      code == qor::pg::kDeadlockDetected || code == qor::pg::kObjectNotInPrerequisiteState) {
    // Only the constraint name is kept as detail; the server's message text is dropped from the
    // returned error.
    return Conflict(info->constraint);
  }
  if (code == qor::pg::kCheckViolation) {
    // The last-owner case is recognised only by this fragment of the server message; if the
    // trigger's wording changes, the violation falls back to the generic conflict.
    if (info->message.find("must retain an owner") != std::string::npos) {
      return Error(domain::ErrLastOwner);
    }
    return Conflict("constraint violation");
  }
  return err;
}

Status Classify(Status status) {
  // A successful status is returned as it is, without calling the Error overload.
  if (status) return status;
  return Fail(Classify(status.error()));
}

Status Postgres::Ping(const Ctx& ctx) { return pool_.Ping(ctx); }

Status Postgres::AppendAudit(const Ctx& ctx, const domain::AuditEvent& event) {
  // Encoding happens before any database work, so an encoding failure never reaches the server.
  auto metadata = EncodeMetadata(event.metadata, "marshal audit metadata");
  if (!metadata) return Fail(metadata.error());
  std::optional<std::string> ip;
  // Leaving ip empty binds NULL; any non-blank address is sent untrimmed and is cast by $7::inet
  // on the server.
  if (!PostgresBlank(event.ip_address)) ip = event.ip_address;
  auto r = pool_.Exec(ctx,
                      "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, "
                      "resource_id, metadata, ip_address, user_agent) "
                      "VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::inet, $8)",
                      {event.workspace_id, event.actor_user_id, event.action, event.resource_type,
                       event.resource_id, *metadata, ip, event.user_agent});
  // A malformed address fails the ::inet cast, and Classify turns that into the not-found error.
  if (!r) return Fail(Classify(r.error()));
  return qor::Ok();
}

Status AppendUserAuditTx(const Ctx& ctx, qor::pg::Tx& tx, std::string_view actor_user_id,
                         std::string_view action, std::string_view resource_type,
                         std::string_view resource_id,
                         const std::map<std::string, qor::json::Value>& metadata) {
  auto encoded = EncodeMetadata(metadata, "marshal user audit metadata");
  if (!encoded) return Fail(encoded.error());
  // workspace_id, ip_address and user_agent are left out of the column list, so the row carries
  // NULL in those columns.
  auto r = tx.Exec(ctx,
                   "INSERT INTO audit_events (actor_user_id, action, resource_type, resource_id, metadata) "
                   "VALUES ($1, $2, $3, $4, $5::jsonb)",
                   {actor_user_id, action, resource_type, resource_id, *encoded});
  if (!r) return Fail(Classify(r.error()));
  return qor::Ok();
}

Result<domain::User> QueryUser(const Ctx& ctx, qor::pg::Querier& q, std::string_view user_id) {
  // The id is selected as text so it reads back as a string; a missing row becomes not found
  // through Classify.
  auto row = q.QueryRow(ctx,
                        "SELECT id::text, identity_id, email, name, created_at, updated_at "
                        "FROM users WHERE id = $1",
                        {user_id});
  if (!row) return Fail(Classify(row.error()));
  domain::User u;
  // All six columns are read before any is checked, and the first failing column in column order
  // decides the error.
  auto id = row->Get<std::string>(0);
  auto identity = row->Get<std::string>(1);
  auto email = row->Get<std::string>(2);
  auto name = row->Get<std::string>(3);
  auto created = row->Get<qor::Time>(4);
  auto updated = row->Get<qor::Time>(5);
  // Column read errors are classified too, not just the query error.
  auto fail = [](const Error& e) { return Fail(Classify(e)); };
  if (!id) return fail(id.error());
  if (!identity) return fail(identity.error());
  if (!email) return fail(email.error());
  if (!name) return fail(name.error());
  if (!created) return fail(created.error());
  if (!updated) return fail(updated.error());
  u.id = *id;
  u.identity_id = *identity;
  u.email = *email;
  u.name = *name;
  u.created_at = *created;
  u.updated_at = *updated;
  return u;
}

}  // namespace keelhouse::store
