#pragma once
// Schema migrations: the SQL files compiled into keelhouse, applied in name order, each in
// its own transaction, under a session advisory lock so that several API processes on one
// database apply every file once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::pg {
class Pool;
}  // namespace qor::pg

namespace keelhouse::database {

using qor::Ctx;
using qor::Result;
using qor::Status;

// One entry of a migration directory.
struct MigrationEntry {
  std::string name;
  bool directory = false;
};

// A read-only directory of migration files. Implementations must be safe to read from
// several threads at once.
class MigrationFS {
 public:
  virtual ~MigrationFS() = default;
  // The entries of the directory, in any order.
  virtual Result<std::vector<MigrationEntry>> List() const = 0;
  // The text of the file "name"; not found when there is none.
  virtual Result<std::string> Read(std::string_view name) const = 0;
};

// The embedded directory "migrations": every file of migrations/ at build time.
const MigrationFS& MigrationFiles();

// A directory held in memory, for tests and tools.
class MemoryMigrationFS final : public MigrationFS {
 public:
  struct File {
    std::string name;
    std::string text;
    bool directory = false;
  };
  explicit MemoryMigrationFS(std::vector<File> files) : files_(std::move(files)) {}
  Result<std::vector<MigrationEntry>> List() const override;
  Result<std::string> Read(std::string_view name) const override;

 private:
  std::vector<File> files_;
};

// The session advisory lock key text; pg_advisory_lock(hashtext(kMigrationLockKey)).
inline constexpr std::string_view kMigrationLockKey = "qor-keelhouse-migrations";

// Applies every file of MigrationFiles() whose version is not yet in schema_migrations.
// Blocks: waits for the migration lock as long as ctx allows, then runs one transaction per
// file. Errors name the step and the file ("apply migration 7: ..."); the files before the
// failing one stay applied. Holds one pooled connection for the whole run.
Status Migrate(const Ctx& ctx, qor::pg::Pool& pool);

// As Migrate, over another directory.
Status MigrateFrom(const Ctx& ctx, qor::pg::Pool& pool, const MigrationFS& fs);

}  // namespace keelhouse::database
