/*
 * Builds test databases for the store: reads the .sql migration files once, names a template
 * database after a digest of their names and texts, and hands out pools on fresh databases cloned
 * from that template. Migrations() caches the read, so TestTemplateName and Apply always work from
 * the same list, and editing any file yields a new template name. FreshTestPool registers the
 * template with the test kit only on its first call in the process; the test kit then runs Apply
 * to fill it.
 */
#include "services/tidewire/internal/postgres/testing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/strcat.hpp"
#include "libs/config/secret.hpp"
#include "libs/testkit/test_database.hpp"

namespace tidewire::postgres {
namespace {

// The file name without its directory; it feeds the digest and labels the error of a failing
// migration.
struct Migration {
  std::string name;
  std::string text;
};

// Every *.sql file of the directory, in name order (their numbers order them).
qor::Result<std::vector<Migration>> ReadMigrations() {
  namespace fs = std::filesystem;
  // The error_code overloads keep the listing from throwing; a failure ends the loop and is
  // reported just below.
  std::error_code ec;
  std::vector<fs::path> paths;
  for (fs::directory_iterator it(TIDEWIRE_SCHEMA_MIGRATIONS_DIR, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".sql") paths.push_back(it->path());
  }
  if (ec) return qor::Fail(qor::ErrorKind::kInternal, "list migrations: " + ec.message());
  // Full paths share one directory, so this sorts by file name as strings: "0002_a.sql" comes
  // before "0010_b.sql", but "10_b.sql" would come before "2_a.sql".
  std::sort(paths.begin(), paths.end());
  std::vector<Migration> out;
  for (const fs::path& p : paths) {
    auto text = qor::config::ReadFile(p.string(), std::nullopt);
    if (!text) return qor::Fail(text.error(), "read migration");
    out.push_back(Migration{p.filename().string(), std::move(*text)});
  }
  // An empty or wrongly set directory fails here instead of yielding a template with no schema.
  if (out.empty()) return qor::Fail(qor::ErrorKind::kInternal, "no migration files");
  return out;
}

const qor::Result<std::vector<Migration>>& Migrations() {
  // Read once per process with thread-safe initialization; a failed read is cached as well and is
  // never retried.
  static const qor::Result<std::vector<Migration>> migrations = ReadMigrations();
  return migrations;
}

qor::Status Apply(qor::pg::Pool& pool) {
  const auto& migrations = Migrations();
  if (!migrations) return qor::Fail(migrations.error());
  const qor::Ctx ctx = qor::Ctx::Background();
  for (const Migration& m : *migrations) {
    // One transaction per file: a failure stops at that file and names it, and earlier files stay
    // committed.
    auto tx = pool.Begin(ctx);
    if (!tx) return qor::Fail(tx.error(), m.name);
    if (qor::Status s = tx->ExecScript(ctx, m.text); !s) return qor::Fail(s.error(), m.name);
    if (qor::Status s = tx->Commit(ctx); !s) return qor::Fail(s.error(), m.name);
  }
  return qor::Ok();
}

}  // namespace

qor::Result<std::string> TestTemplateName() {
  const auto& migrations = Migrations();
  if (!migrations) return qor::Fail(migrations.error());
  // FNV-1a over every name and text, each followed by a zero byte.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // The zero byte after each string keeps the pair ("a", "bc") from hashing like ("ab", "c").
    h = (h ^ 0) * 1099511628211ull;
  };
  for (const Migration& m : *migrations) {
    mix(m.name);
    mix(m.text);
  }
  // Sixteen hex digits plus the terminator; %016llx zero-pads, so every name is "tidewire_"
  // followed by exactly 16 digits.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string("tidewire_") + hex;
}

qor::Result<std::unique_ptr<qor::pg::Pool>> FreshTestPool(int max_conns, std::string* url) {
  auto name = TestTemplateName();
  if (!name) return qor::Fail(name.error());
  static std::once_flag once;
  // Later calls compute the same name from the cached migrations, so registering once covers them.
  std::call_once(once, [&] { qor::testkit::RegisterTemplate(*name, Apply); });
  auto fresh = qor::testkit::FreshDatabase(*name);
  if (!fresh) return qor::Fail(fresh.error(), "fresh test database");
  auto config = qor::pg::ParsePoolURL(*fresh);
  if (!config) return qor::Fail(config.error(), "parse pool url");
  // A max_conns of zero or less keeps whatever the parsed URL configured.
  if (max_conns > 0) config->options.max_conns = max_conns;
  // Written only after the fresh database exists; on an earlier failure *url is left untouched.
  if (url != nullptr) *url = *fresh;
  return qor::pg::Pool::Create(*config);
}

}  // namespace tidewire::postgres
