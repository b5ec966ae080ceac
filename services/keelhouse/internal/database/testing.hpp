#pragma once
// Test support: databases with the keelhouse schema, cloned from a template that is
// migrated once per test server. Link keelhouse::testsupport into *_pgtest binaries.

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "libs/pg/pool.hpp"

namespace keelhouse::database {

// The template name under which the migrated schema is registered with libs/testkit:
// "keelhouse_" and a digest of the embedded migration files, so that a test server that
// outlives a change of the files builds a new template instead of reusing a stale one.
const std::string& TestTemplateName();

// Registers Migrate as the preparer of TestTemplateName(). Idempotent and thread-safe.
void RegisterTestTemplate();

// RegisterTestTemplate, then a fresh database cloned from the template; returns its URL.
// Blocks (the first call may build the template).
qor::Result<std::string> FreshTestDatabase();

// A pool on FreshTestDatabase() of max_conns connections (the pool's default when 0); url,
// when given, receives the database's address.
qor::Result<std::unique_ptr<qor::pg::Pool>> FreshTestPool(int max_conns = 0,
                                                          std::string* url = nullptr);

}  // namespace keelhouse::database
