#pragma once
// Test databases on the throwaway server named by QOR_TEST_DATABASE_URL (scripts/pg-start).
// A program's test support registers how to build its template (its migrations, say);
// each test process then gets databases cloned from it. A missing QOR_TEST_DATABASE_URL is
// an error, so database tests fail rather than skip.

#include <functional>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace qor::pg {
class Pool;
}  // namespace qor::pg

namespace qor::testkit {

// Registers (or replaces) the builder of template `name` ([a-z0-9_]+). prepare runs at
// most once per server, on a pool over the empty template database, and must close
// nothing it did not open. Thread-safe.
void RegisterTemplate(std::string name, std::function<Status(pg::Pool&)> prepare);

// Builds the template when no process has yet (a session advisory lock on the server's
// own database and a marker table make concurrent test processes wait for the first
// builder), then creates a new database cloned from it and returns its URL. Each call
// gives a new database; databases this process created are dropped when its test program
// ends (GoogleTest's end of the program, before main returns). Blocks.
Result<std::string> FreshDatabase(std::string_view template_name);
// A new empty database.
Result<std::string> FreshDatabase();

// QOR_TEST_DATABASE_URL; invalid argument when unset or empty.
Result<std::string> ServerURL();

// url with its database name replaced by db (URL or key=value form).
std::string WithDatabase(std::string_view url, std::string_view db);

}  // namespace qor::testkit
