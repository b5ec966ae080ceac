#pragma once
// Test support: databases with keelhouse's schema, built by applying keelhouse's migration
// files as data (tidewire links no keelhouse code), cloned from a template prepared once
// per test server. Link tidewire::testsupport into *_pgtest binaries.

#include <memory>
#include <string>

#include "libs/base/result.hpp"
#include "libs/pg/pool.hpp"

namespace tidewire::postgres {

// "tidewire_" and a digest of the migration files, so that a test server that outlives a
// change of the files builds a new template.
qor::Result<std::string> TestTemplateName();

// A pool of max_conns connections on a fresh database cloned from the template; url, when
// given, receives the database's address. Blocks (the first call may build the template).
qor::Result<std::unique_ptr<qor::pg::Pool>> FreshTestPool(int max_conns, std::string* url = nullptr);

}  // namespace tidewire::postgres
