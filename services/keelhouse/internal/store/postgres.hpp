#pragma once
// keelhouse's store core over the PostgreSQL pool: the error mapping every store operation
// uses, audit appends and the user lookup. Further store operations (users, devices,
// workspaces) are written against the same conventions: one statement directly on the pool,
// or a transaction with an explicit isolation level that is rolled back on every way out;
// every database error goes through Classify; nothing is retried.

#include <map>
#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/compliance/types.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace qor::pg {
class Pool;
class Querier;
class Tx;
}  // namespace qor::pg

namespace keelhouse::store {

using qor::Ctx;
using qor::Error;
using qor::Result;
using qor::Status;

// Maps a database error to a domain error:
// - "no rows", SQLSTATE 22P02 (malformed identifier) and 22021 (text that is not UTF-8):
//   domain::ErrNotFound;
// - 23505, 40001, 40P01, 55000: domain::ErrConflict with the text "conflict: <constraint>"
//   (the constraint name is empty for all but 23505);
// - 23514: domain::ErrLastOwner when raised by the owner-retention trigger, otherwise
//   domain::ErrConflict with the text "conflict: constraint violation";
// - anything else (other SQLSTATEs, errors that did not come from the server): unchanged.
Error Classify(Error err);
// As above for a status; Ok stays Ok.
Status Classify(Status status);

// The record every store operation hangs off. Holds the pool only (not owned; it must outlive
// this object); safe for concurrent use because the pool is.
class Postgres : public compliance::InboxProcessorRepository {
 public:
  explicit Postgres(qor::pg::Pool& pool) : pool_(pool) {}

  // A round trip to the server; the error is returned unchanged. Blocks.
  Status Ping(const Ctx& ctx);

  // Appends one audit row outside any transaction. Absent metadata is stored as {}; a client
  // address that is blank after trimming is stored as NULL, any other text is parsed by the
  // server as inet (a malformed one is the not-found error). Errors go through Classify,
  // except "marshal audit metadata: ..." when the metadata cannot be encoded. Blocks.
  Status AppendAudit(const Ctx& ctx, const domain::AuditEvent& event);

  // Carries out one privacy request in one serializable transaction, attempted up to three
  // times while it fails with the conflict error (compliance_processing.cpp).
  Result<compliance::Result> ProcessShopifyComplianceInbox(const Ctx& ctx,
                                                           const compliance::Request& request,
                                                           qor::Time received_at,
                                                           qor::Time processed_at) override;

  qor::pg::Pool& pool() { return pool_; }

 private:
  qor::pg::Pool& pool_;
};

// Appends a user audit row (no workspace, client address or user agent) inside the caller's
// transaction, so that it commits or rolls back with the change it records. Errors go through
// Classify, except "marshal user audit metadata: ..." for metadata that cannot be encoded.
Status AppendUserAuditTx(const Ctx& ctx, qor::pg::Tx& tx, std::string_view actor_user_id,
                         std::string_view action, std::string_view resource_type,
                         std::string_view resource_id,
                         const std::map<std::string, qor::json::Value>& metadata);

// Reads one user by id through q (the pool or an open transaction); an absent user or a
// malformed id is domain::ErrNotFound.
Result<domain::User> QueryUser(const Ctx& ctx, qor::pg::Querier& q, std::string_view user_id);

}  // namespace keelhouse::store
