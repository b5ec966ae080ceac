/*
 * Supplies migrated test databases. The template name comes from a digest of the embedded
 * migration files, and Migrate is registered with testkit once as that template's preparer.
 * Helpers clone a fresh database or pool from the template.
 */
#include "services/keelhouse/internal/database/testing.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "libs/base/ctx.hpp"
#include "libs/testkit/test_database.hpp"
#include "services/keelhouse/internal/database/embedded.hpp"
#include "services/keelhouse/internal/database/migrate.hpp"

namespace keelhouse::database {

const std::string& TestTemplateName() {
  // Computed once on first call; static initialisation of a local is thread-safe.
  static const std::string name = [] {
    // FNV-1a over every name and text, each followed by a zero byte.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::string_view s) {
      for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
      // The zero byte after each string keeps boundaries in the digest: name "ab" with text "c"
      // hashes differently from name "a" with text "bc".
      h = (h ^ 0) * 1099511628211ull;
    };
    for (const auto& f : internal::EmbeddedMigrations()) {
      mix(f.name);
      mix(f.text);
    }
    char hex[17];
    // Sixteen zero-padded hex digits of the 64-bit hash.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("keelhouse_") + hex;
  }();
  return name;
}

void RegisterTestTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    qor::testkit::RegisterTemplate(TestTemplateName(), [](qor::pg::Pool& pool) {
      // Uses a background context, so building the template has no deadline.
      return Migrate(qor::Ctx::Background(), pool);
    });
  });
}

qor::Result<std::string> FreshTestDatabase() {
  RegisterTestTemplate();
  return qor::testkit::FreshDatabase(TestTemplateName());
}

qor::Result<std::unique_ptr<qor::pg::Pool>> FreshTestPool(int max_conns, std::string* url) {
  auto fresh = FreshTestDatabase();
  if (!fresh) return qor::Fail(fresh.error(), "fresh test database");
  auto config = qor::pg::ParsePoolURL(*fresh);
  if (!config) return qor::Fail(config.error(), "parse pool url");
  // Zero or a negative count keeps the connection limit parsed from the URL.
  if (max_conns > 0) config->options.max_conns = max_conns;
  if (url != nullptr) *url = *fresh;
  return qor::pg::Pool::Create(*config);
}

}  // namespace keelhouse::database
