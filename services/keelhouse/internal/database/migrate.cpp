/*
 * Applies SQL migration files to a PostgreSQL database, one transaction per file, and records each
 * applied version in the schema_migrations ledger. MigrateFrom takes one pooled connection and
 * holds a session advisory lock on it while ApplyAll runs, then unlocks. ApplyAll creates the
 * ledger if it is missing and sorts the listing by name. For each ".sql" file it parses the
 * version before the first underscore, skips the file if the ledger has that version, and
 * otherwise runs the script and the ledger insert together. A failure stops the run with an error
 * naming the step and version; earlier files stay committed.
 */
#include "services/keelhouse/internal/database/migrate.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "libs/base/error.hpp"
#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"

namespace keelhouse::database {
namespace {

using qor::Error;
using qor::ErrorKind;
using qor::Fail;
using qor::StrCat;
using qor::text::Quote;

// Both statements hash the same key text, so the unlock releases exactly the lock taken here;
// another session blocks in pg_advisory_lock until the holder unlocks or its session ends.
constexpr std::string_view kLockSQL = "SELECT pg_advisory_lock(hashtext('qor-keelhouse-migrations'))";
constexpr std::string_view kUnlockSQL =
    "SELECT pg_advisory_unlock(hashtext('qor-keelhouse-migrations'))";
// IF NOT EXISTS lets every run issue this statement; a ledger that already exists is kept with its
// rows.
constexpr std::string_view kLedgerSQL =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version bigint PRIMARY KEY, "
    "name text NOT NULL, "
    "applied_at timestamptz NOT NULL DEFAULT now())";

// Prefixes the cause with context, giving messages such as "apply migration 2: ..." that callers
// and tests match on.
Error Step(Error cause, std::string_view context) { return qor::Wrap(std::move(cause), context); }

// Parses a decimal 64-bit integer with an optional sign, leading zeros allowed, with the error
// texts of a conventional integer parser.
Result<int64_t> ParseVersion(std::string_view s) {
  std::string_view digits = s;
  // Only the sign is stripped for the digit check, so "-" or "+" alone leaves no digits and is
  // invalid syntax, as is the empty prefix of a name like "_x.sql".
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool valid = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
  if (!valid) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("parsing ", Quote(s), ": invalid syntax"));
  }
  // from_chars takes a minus sign but not a plus sign.
  const char* first = s[0] == '+' ? s.data() + 1 : s.data();
  int64_t v = 0;
  // For "+7" parsing starts past the plus and yields 7; for "-3" the minus is passed through and
  // yields -3, so negative versions are accepted.
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  // Twenty nines pass the digit check but overflow int64_t and end here.
  if (ec == std::errc::result_out_of_range) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("parsing ", Quote(s), ": value out of range"));
  }
  // After the digit check this catches only a parse that stops before the end of the text.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("parsing ", Quote(s), ": invalid syntax"));
  }
  return v;
}

// Runs on the connection that holds the migration lock, so another runner cannot interleave
// between the ledger check and the insert for a version.
Status ApplyAll(const Ctx& ctx, qor::pg::Conn& conn, const MigrationFS& fs) {
  if (auto r = conn.Exec(ctx, kLedgerSQL); !r) {
    return Fail(Step(r.error(), "create schema_migrations"));
  }
  auto entries = fs.List();
  if (!entries) return Fail(Step(entries.error(), "read embedded migrations"));
  // List may return any order. Sorting by name makes zero-padded prefixes apply in version order.
  // Of two files with one version the first name wins, because the second then finds its version
  // recorded: "000001_a.sql" runs and "000001_b.sql" is skipped.
  std::sort(entries->begin(), entries->end(),
            [](const MigrationEntry& a, const MigrationEntry& b) { return a.name < b.name; });
  for (const MigrationEntry& entry : *entries) {
    const std::string& name = entry.name;
    // ends_with is case-sensitive, so "x.SQL" is skipped like any other extension, and so is a
    // directory named "x.sql".
    if (entry.directory || !name.ends_with(".sql")) continue;
    // The version is the text before the first underscore: "000012_add_users.sql" gives "000012",
    // parsed to 12.
    size_t underscore = name.find('_');
    // A .sql file without an underscore ends the whole run instead of being skipped.
    if (underscore == std::string::npos) {
      return Fail(ErrorKind::kInvalidArgument, StrCat("invalid migration filename ", Quote(name)));
    }
    auto version = ParseVersion(std::string_view(name).substr(0, underscore));
    if (!version) return Fail(Step(version.error(), StrCat("parse migration ", Quote(name))));

    // Each version is checked on its own, so a lower version missing from the ledger is applied
    // even when higher ones are recorded, and recorded versions with no file are left alone.
    auto seen = conn.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM schema_migrations WHERE version=$1)",
                              {*version});
    if (!seen) return Fail(Step(seen.error(), StrCat("check migration ", *version)));
    auto recorded = seen->Get<bool>(0);
    if (!recorded) return Fail(Step(recorded.error(), StrCat("check migration ", *version)));
    // A recorded version is skipped without reading its file, so later edits to an applied file
    // have no effect.
    if (*recorded) continue;

    auto text = fs.Read(name);
    if (!text) return Fail(Step(text.error(), StrCat("read migration ", Quote(name))));

    // The script and its ledger row commit together: either both land or neither does.
    auto tx = conn.Begin(ctx);
    if (!tx) return Fail(Step(tx.error(), StrCat("begin migration ", *version)));
    // Rollback uses a background context so it is still attempted after ctx has ended; its own
    // outcome is ignored and the script error is returned.
    if (Status s = tx->ExecScript(ctx, *text); !s) {
      (void)tx->Rollback(Ctx::Background());
      return Fail(Step(s.error(), StrCat("apply migration ", *version)));
    }
    if (auto r = tx->Exec(ctx, "INSERT INTO schema_migrations(version, name) VALUES($1,$2)",
                          {*version, name});
        !r) {
      (void)tx->Rollback(Ctx::Background());
      return Fail(Step(r.error(), StrCat("record migration ", *version)));
    }
    if (Status s = tx->Commit(ctx); !s) {
      return Fail(Step(s.error(), StrCat("commit migration ", *version)));
    }
  }
  return qor::Ok();
}

}  // namespace

Result<std::vector<MigrationEntry>> MemoryMigrationFS::List() const {
  std::vector<MigrationEntry> out;
  out.reserve(files_.size());
  for (const File& f : files_) out.push_back({f.name, f.directory});
  return out;
}

Result<std::string> MemoryMigrationFS::Read(std::string_view name) const {
  for (const File& f : files_) {
    if (f.name == name && !f.directory) return f.text;
  }
  return Fail(ErrorKind::kNotFound, StrCat("open ", name, ": file does not exist"));
}

// Migrate is MigrateFrom over the embedded directory.
Status Migrate(const Ctx& ctx, qor::pg::Pool& pool) { return MigrateFrom(ctx, pool, MigrationFiles()); }

Status MigrateFrom(const Ctx& ctx, qor::pg::Pool& pool, const MigrationFS& fs) {
  // The advisory lock belongs to the session, so locking, every migration and unlocking all run on
  // this single connection.
  auto conn = pool.Acquire(ctx);
  if (!conn) return Fail(Step(conn.error(), "acquire migration connection"));
  // Blocks until the lock is granted; if ctx ends first this fails and the run returns having
  // applied nothing.
  if (auto r = conn->Query(ctx, kLockSQL); !r) {
    return Fail(Step(r.error(), "lock migrations"));
  }
  Status result = ApplyAll(ctx, *conn, fs);
  // The unlock must be tried even when ctx has ended; its outcome does not matter (the
  // pool also drops session locks before reusing the connection).
  (void)conn->Query(Ctx::Background(), kUnlockSQL);
  return result;
}

}  // namespace keelhouse::database
