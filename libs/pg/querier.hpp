#pragma once
// What Pool, Conn and Tx have in common: statements with bound parameters, and
// simple-query scripts. Store code that works inside or outside a transaction takes a
// Querier&.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/rows.hpp"

namespace qor::pg {

// Every call blocks the calling thread until the server answers, the context is cancelled
// or its deadline passes. On cancellation or deadline the running statement is cancelled
// on the server (PQcancel) and the call fails with canceled / deadline exceeded; a
// connection that does not answer the cancel is dropped. Server errors carry PgErrorInfo
// (see error.hpp); a lost connection is unavailable.
class Querier {
 public:
  virtual ~Querier() = default;

  // One statement (extended protocol: several statements in one text are refused), every
  // parameter bound as $1, $2, ...
  Result<Rows> Query(const Ctx& ctx, std::string_view sql,
                     std::initializer_list<Param> params = {}) {
    return DoQuery(ctx, sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<Rows> Query(const Ctx& ctx, std::string_view sql, const std::vector<Param>& params) {
    return DoQuery(ctx, sql, std::span<const Param>(params));
  }

  // The first row; ErrNoRows (not found) when there is none.
  Result<Row> QueryRow(const Ctx& ctx, std::string_view sql,
                       std::initializer_list<Param> params = {}) {
    return FirstRow(Query(ctx, sql, params));
  }
  Result<Row> QueryRow(const Ctx& ctx, std::string_view sql, const std::vector<Param>& params) {
    return FirstRow(Query(ctx, sql, params));
  }

  // As Query, returning the rows affected (the command tag's number).
  Result<int64_t> Exec(const Ctx& ctx, std::string_view sql,
                       std::initializer_list<Param> params = {}) {
    return Affected(Query(ctx, sql, params));
  }
  Result<int64_t> Exec(const Ctx& ctx, std::string_view sql, const std::vector<Param>& params) {
    return Affected(Query(ctx, sql, params));
  }

  // Runs a text of several statements in one simple-query call, without parameters: only
  // for SQL compiled into the program (migration files). Outside a transaction the server
  // runs the whole text as one implicit transaction. Stops at the first failing statement.
  virtual Status ExecScript(const Ctx& ctx, std::string_view sql) = 0;

 protected:
  virtual Result<Rows> DoQuery(const Ctx& ctx, std::string_view sql,
                               std::span<const Param> params) = 0;

 private:
  static Result<Row> FirstRow(Result<Rows> rows);
  static Result<int64_t> Affected(Result<Rows> rows);
};

}  // namespace qor::pg
