/*
 * Attaches server diagnostics to an Error as a payload keyed by the address of a file-local int,
 * and reads them back. The SQLSTATE helpers build on that lookup. Also defines the package's
 * sentinel errors.
 */
#include "libs/pg/error.hpp"

#include <memory>

#include "libs/pg/internal/errors.hpp"

namespace qor::pg {
namespace {
// Its address identifies the payload.
const int kInfoKey = 0;
}  // namespace

const Sentinel ErrNoRows{ErrorKind::kNotFound, "no rows in result set"};
const Sentinel ErrPoolClosed{ErrorKind::kUnavailable, "database pool closed"};
const Sentinel ErrTxCommitRollback{ErrorKind::kConflict,
                                   "commit unexpectedly resulted in rollback"};

// Only AttachInfo stores under &kInfoKey, and always a PgErrorInfo, so the cast matches what was
// stored.
const PgErrorInfo* ErrorInfo(const Error& err) {
  return static_cast<const PgErrorInfo*>(err.Payload(&kInfoKey));
}

std::string_view SqlState(const Error& err) {
  const PgErrorInfo* info = ErrorInfo(err);
  // An error without server info yields an empty view.
  return info ? std::string_view(info->sqlstate) : std::string_view();
}

bool HasSqlState(const Error& err, std::string_view sqlstate) {
  // Without the empty check, an error carrying no server info would match an empty sqlstate.
  return !sqlstate.empty() && SqlState(err) == sqlstate;
}

bool IsMalformedValue(const Error& err) {
  const std::string_view code = SqlState(err);
  return code == kInvalidTextRepresentation || code == kCharacterNotInRepertoire;
}

namespace internal {
Error AttachInfo(Error err, PgErrorInfo info) {
  // Stored as shared_ptr<const>, so copies of err share one immutable record.
  return WithPayload(std::move(err), &kInfoKey,
                     std::make_shared<const PgErrorInfo>(std::move(info)));
}
}  // namespace internal

}  // namespace qor::pg
