#pragma once
// PostgreSQL errors as qor::Error values. Every server error keeps its diagnostic fields
// (SQLSTATE, constraint, message, ...) so that stores can map them to domain errors.

#include <string>
#include <string_view>

#include "libs/base/error.hpp"

namespace qor::pg {

// The diagnostic fields of a server error; empty strings where the server sent none.
struct PgErrorInfo {
  std::string sqlstate;  // five characters, for example "23505"
  std::string severity;  // "ERROR", "FATAL", ...
  std::string message;   // the primary message
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;
};

// The server error carried by err (through wrapping and joining), or null when err did not
// come from the server (a lost connection, a deadline, a decoding failure).
const PgErrorInfo* ErrorInfo(const Error& err);

// The SQLSTATE of the server error carried by err, or empty.
std::string_view SqlState(const Error& err);

// True when err carries a server error with that SQLSTATE.
bool HasSqlState(const Error& err, std::string_view sqlstate);

// True when the server refused a value as malformed rather than failing on its own side:
// text it could not read as the parameter's type (22P02), or bytes that are not text of the
// database's encoding at all (22021). Such a value names nothing a store holds.
bool IsMalformedValue(const Error& err);

// SQLSTATEs that callers commonly map.
inline constexpr std::string_view kCharacterNotInRepertoire = "22021";
inline constexpr std::string_view kInvalidTextRepresentation = "22P02";
inline constexpr std::string_view kNotNullViolation = "23502";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kExclusionViolation = "23P01";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kObjectNotInPrerequisiteState = "55000";
inline constexpr std::string_view kLockNotAvailable = "55P03";
inline constexpr std::string_view kQueryCanceled = "57014";
inline constexpr std::string_view kRaiseException = "P0001";

// Returned by QueryRow when the query produced no row (kind not found).
extern const Sentinel ErrNoRows;
// A connection or pool that was closed (kind unavailable).
extern const Sentinel ErrPoolClosed;
// COMMIT of a transaction that had already failed: the server rolled it back (kind
// conflict: nothing was written).
extern const Sentinel ErrTxCommitRollback;

}  // namespace qor::pg
