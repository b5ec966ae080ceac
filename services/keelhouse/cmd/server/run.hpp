#pragma once
// The API process: turns the configuration into a database pool, the services of the API and
// one HTTP listener, serves until SIGINT or SIGTERM, then stops in order.

#include <string_view>

#include "libs/base/result.hpp"
#include "libs/config/config.hpp"
#include "libs/log/log.hpp"
#include "libs/pg/pool.hpp"

namespace keelhouse::server {

// Runs the API process on the main thread; it must be called before any other thread starts
// (it takes over SIGINT and SIGTERM). Returns only when the process is to end: Ok after a
// clean shutdown, otherwise the error that stopped start-up or serving (the graceful
// shutdown's deadline error included). Everything it builds lives until it returns.
qor::Status Run(const qor::log::Logger& logger, const qor::config::Env& env);

// The pool configuration of the API: parsed from the database URL (its pool_* parameters
// removed), then the size and lifetimes fixed whatever the URL says: 2 to 20 connections,
// each at most 1 hour old and 10 minutes idle. A parse error never shows the URL's password.
qor::Result<qor::pg::PoolConfig> APIPoolConfig(std::string_view database_url);

}  // namespace keelhouse::server
