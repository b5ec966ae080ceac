/*
 * Stores computers in PostgreSQL and maps each Repository call to a single statement on the shared
 * pool. Writes are guarded by the generation column: the caller passes the generation it last saw,
 * the WHERE clause matches only that value, and a successful change increments it. Statements that
 * return the row go through guarded or scan, which turn an empty result into ErrGeneration or not
 * found. Disconnect and Revoke count affected rows through exactlyOne instead. Every returned row
 * is decoded by scanRow in the column order fixed by kColumns.
 */
#include "services/keelhouse/internal/computers/postgres.hpp"

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::computers {
namespace {

using qor::pg::Row;

// The eleven columns in table order.
constexpr std::string_view kColumns =
    "workspace_id::text, id, owner_user_id::text, name, platform, workspace_wide, "
    "project_ids::text, generation, enabled, last_heartbeat_at, updated_at";

// Inserts only at generation 0 and updates only at a positive generation (the column is
// never 0), so at most one of the two parts returns a row.
const std::string kConfigure = qor::StrCat(
    "WITH inserted AS ("
    " INSERT INTO computers (workspace_id, id, owner_user_id, name, platform, workspace_wide,"
    " project_ids, updated_at)"
    " SELECT $1::uuid, $2::text, $3::uuid, $4::text, $5::text, $6::boolean, $7::jsonb,"
    " $9::timestamptz WHERE $8::bigint = 0"
    " ON CONFLICT (workspace_id, id) DO NOTHING RETURNING ", kColumns,
    "), updated AS ("
    " UPDATE computers SET name = $4, platform = $5, workspace_wide = $6,"
    " project_ids = $7::jsonb, updated_at = $9, generation = generation + 1, enabled = true,"
    " last_heartbeat_at = NULL"
    " WHERE workspace_id = $1 AND id = $2 AND owner_user_id = $3 AND generation = $8"
    " RETURNING ", kColumns,
    ") SELECT * FROM inserted UNION ALL SELECT * FROM updated");
// Leaves the generation unchanged, so the caller's generation stays valid after a heartbeat. The
// owner and enabled guards make a call by another user, or on a revoked computer, match no row.
const std::string kHeartbeat = qor::StrCat(
    "UPDATE computers SET last_heartbeat_at = $5, updated_at = $5"
    " WHERE workspace_id = $1 AND id = $2 AND owner_user_id = $3 AND generation = $4"
    " AND enabled RETURNING ", kColumns);
// Disconnect runs this through Exec without an enabled guard. A revoked computer can therefore
// still be disconnected, and its generation still advances. last_heartbeat_at is reset to NULL.
constexpr std::string_view kNextGeneration =
    "UPDATE computers SET generation = generation + 1, last_heartbeat_at = NULL,"
    " updated_at = $5"
    " WHERE workspace_id = $1 AND id = $2 AND owner_user_id = $3 AND generation = $4";
// Connect is the same step plus an enabled guard and the row returned, so connecting a revoked
// computer matches nothing.
const std::string kConnect = qor::StrCat(kNextGeneration, " AND enabled RETURNING ", kColumns);
// There is no owner condition; the service decides who may revoke. $4 is the time here because the
// owner parameter is absent. Revoking an already revoked computer still matches and bumps the
// generation.
constexpr std::string_view kRevoke =
    "UPDATE computers SET enabled = false, generation = generation + 1,"
    " last_heartbeat_at = NULL, updated_at = $4"
    " WHERE workspace_id = $1 AND id = $2 AND generation = $3";
const std::string kSelect =
    qor::StrCat("SELECT ", kColumns, " FROM computers WHERE workspace_id = $1 AND id = $2");
// Sorting by name and then id gives a stable order even when names repeat.
const std::string kList = qor::StrCat("SELECT ", kColumns,
                                      " FROM computers WHERE workspace_id = $1 ORDER BY name, id");

// Reads column `col` into `out` unless an earlier read failed.
template <class T>
void Read(const Row& row, int col, T& out, qor::Status& status) {
  // The first failing read leaves its error in status and turns every later Read into a no-op, so
  // scanRow checks once at the end.
  if (!status) return;
  auto v = row.Get<T>(col);
  if (!v) {
    status = qor::Fail(v.error());
    return;
  }
  out = std::move(*v);
}

// Column indexes follow kColumns. The uuid columns and project_ids are cast to text in SQL, so
// projects holds the text of the jsonb value. It is decoded only after all eleven reads succeed.
qor::Result<Computer> scanRow(const Row& row) {
  Computer c;
  std::string projects;
  qor::Status st = qor::Ok();
  Read(row, 0, c.workspace_id, st);
  Read(row, 1, c.id, st);
  Read(row, 2, c.owner_user_id, st);
  Read(row, 3, c.name, st);
  Read(row, 4, c.platform, st);
  Read(row, 5, c.workspace_wide, st);
  Read(row, 6, projects, st);
  Read(row, 7, c.generation, st);
  Read(row, 8, c.enabled, st);
  Read(row, 9, c.last_heartbeat_at, st);
  Read(row, 10, c.updated_at, st);
  if (!st) return qor::Fail(st.error());
  auto ids = DecodeProjectIDs(projects);
  if (!ids) return qor::Fail(ids.error());
  c.project_ids = std::move(*ids);
  return c;
}

// The one row a statement returned: not found when it returned none.
qor::Result<Computer> scan(const qor::Result<qor::pg::Rows>& rows) {
  if (!rows) return qor::Fail(rows.error());
  // Only the first row is read; each statement here keys on (workspace_id, id).
  if (rows->empty()) return qor::Fail(domain::ErrNotFound, "computer");
  return scanRow(rows->front());
}

// A guarded change: no row means the guard did not hold.
qor::Result<Computer> guarded(const qor::Result<qor::pg::Rows>& rows) {
  // A database error passes through scan untouched. Only a successful empty result becomes
  // ErrGeneration, which also covers a missing row, another owner and a revoked computer.
  if (rows && rows->empty()) return qor::Fail(ErrGeneration);
  return scan(rows);
}

// Exec yields the affected row count. A count of 0 means the guard failed or the row is missing,
// and both report ErrGeneration rather than not found.
qor::Status exactlyOne(const qor::Result<std::int64_t>& changed) {
  if (!changed) return qor::Fail(changed.error());
  if (*changed != 1) return qor::Fail(ErrGeneration);
  return qor::Ok();
}

}  // namespace

// The registry keeps a reference to the pool, so the pool must outlive it.
qor::Result<std::unique_ptr<Postgres>> NewPostgres(qor::pg::Pool* pool) {
  if (pool == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "computer database is required");
  }
  return std::make_unique<Postgres>(*pool);
}

qor::Result<Computer> Postgres::Configure(const qor::Ctx& ctx, std::string_view owner,
                                          std::string_view workspace_id,
                                          std::string_view computer_id,
                                          const Configuration& cfg, qor::Time now) {
  // The argument order must match $1 to $9 in kConfigure. A configuration generation of 0 asks for
  // creation; any other value asks for an update at exactly that generation.
  return guarded(pool_.Query(
      ctx, kConfigure,
      {workspace_id, computer_id, owner, cfg.name, cfg.platform, cfg.workspace_wide,
       EncodeProjectIDs(cfg.project_ids), cfg.generation, now}));
}

qor::Result<Computer> Postgres::Connect(const qor::Ctx& ctx, std::string_view owner,
                                        std::string_view workspace_id,
                                        std::string_view computer_id, std::int64_t generation,
                                        qor::Time now) {
  return guarded(
      pool_.Query(ctx, kConnect, {workspace_id, computer_id, owner, generation, now}));
}

qor::Status Postgres::Disconnect(const qor::Ctx& ctx, std::string_view owner,
                                 std::string_view workspace_id, std::string_view computer_id,
                                 std::int64_t generation, qor::Time now) {
  return exactlyOne(
      pool_.Exec(ctx, kNextGeneration, {workspace_id, computer_id, owner, generation, now}));
}

qor::Result<Computer> Postgres::Get(const qor::Ctx& ctx, std::string_view workspace_id,
                                    std::string_view computer_id) {
  // This is an unguarded read, so an absent row is reported as not found.
  return scan(pool_.Query(ctx, kSelect, {workspace_id, computer_id}));
}

qor::Result<Computer> Postgres::Heartbeat(const qor::Ctx& ctx, std::string_view owner,
                                          std::string_view workspace_id,
                                          std::string_view computer_id, std::int64_t generation,
                                          qor::Time now) {
  return guarded(
      pool_.Query(ctx, kHeartbeat, {workspace_id, computer_id, owner, generation, now}));
}

qor::Result<std::vector<Computer>> Postgres::List(const qor::Ctx& ctx,
                                                  std::string_view workspace_id) {
  auto rows = pool_.Query(ctx, kList, {workspace_id});
  if (!rows) return qor::Fail(rows.error());
  std::vector<Computer> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto c = scanRow(row);
    // Any row that fails to decode fails the whole list rather than being skipped.
    if (!c) return qor::Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

qor::Status Postgres::Revoke(const qor::Ctx& ctx, std::string_view workspace_id,
                             std::string_view computer_id, std::int64_t generation,
                             qor::Time now) {
  // No owner is passed because kRevoke has no owner condition.
  return exactlyOne(pool_.Exec(ctx, kRevoke, {workspace_id, computer_id, generation, now}));
}

}  // namespace keelhouse::computers
