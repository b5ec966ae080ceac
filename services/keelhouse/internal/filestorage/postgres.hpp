#pragma once
// Upload intents in table file_upload_intents. Every intent is validated again before it is
// written (workspace and actor ids must be UUIDs); Create, MarkVerified and MarkAborted each
// run in one serializable transaction that locks the row before deciding. Nothing retries.
//
// Errors: ErrInvalidRequest for a rule failure before the database is touched; ErrNotFound
// for a missing row (ErrScopeMismatch in Get when the id exists in another scope);
// ErrConflict for integrity violations, serialization failures, a repeated key with another
// request and a state that forbids the change; other database errors unchanged.
//
// Blocking: waits on PostgreSQL; worker threads only. Thread-safe. The pool is not owned.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/result.hpp"
#include "services/keelhouse/internal/filestorage/types.hpp"

namespace qor::pg {
class Pool;
class Row;
}  // namespace qor::pg

namespace keelhouse::filestorage {

class Postgres;

// Fails with "file upload intent database is required" without a pool.
qor::Result<std::unique_ptr<Postgres>> NewPostgres(qor::pg::Pool* pool);

// An intent row as read back: the intent and its request fingerprint.
struct UploadIntentRow {
  UploadIntent intent;
  std::string fingerprint;
};

// Reads the 16 intent columns of a row; a status that disagrees with the verification
// columns is ErrConflict.
qor::Result<UploadIntentRow> ScanUploadIntent(const qor::pg::Row& row);

// No row: ErrNotFound; SQLSTATE 23502, 23503, 23505, 23514, 23P01, 40001: ErrConflict;
// anything else unchanged.
qor::Error ClassifyPostgresError(const qor::Error& err);

class Postgres final : public Repository {
 public:
  explicit Postgres(qor::pg::Pool& pool) : pool_(pool) {}

  qor::Result<std::pair<UploadIntent, bool>> Create(const qor::Ctx& ctx,
                                                    const IdempotencyScope& scope,
                                                    std::string_view fingerprint,
                                                    const UploadIntent& intent) override;
  qor::Result<UploadIntent> Get(const qor::Ctx& ctx, const Scope& scope,
                                std::string_view intent_id) override;
  qor::Result<UploadIntent> MarkAborted(const qor::Ctx& ctx, const Scope& scope,
                                        std::string_view intent_id) override;
  qor::Result<UploadIntent> MarkVerified(const qor::Ctx& ctx, const Scope& scope,
                                         std::string_view intent_id,
                                         const VerifiedObject& verified) override;

 private:
  qor::pg::Pool& pool_;
};

}  // namespace keelhouse::filestorage
