/*
 * Builds text-format statement parameters and reads typed values out of libpq results. Param holds
 * an optional string, formatted by the internal text helpers. Row pairs a shared result with a row
 * index and reads each cell as text through libpq. Its Decode overloads parse that text and wrap
 * any failure in an internal error that names the column. Rows exposes the row count, column names
 * and command tag. The Querier helpers turn a result into its first row or its affected count.
 */
#include "libs/pg/rows.hpp"

#include <libpq-fe.h>

#include <limits>

#include "libs/base/strcat.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/internal/session.hpp"
#include "libs/pg/internal/text.hpp"
#include "libs/pg/querier.hpp"

namespace qor::pg {

Param::Param(double v) : value_(internal::FormatDouble(v)) {}
Param::Param(Time t) : value_(internal::FormatTimestamp(t)) {}
Param::Param(const std::vector<std::string>& v) : value_(internal::FormatArray(v)) {}

// Returns a reference, so NULL needs a static empty string that outlives the call.
const std::string& Param::text() const {
  static const std::string kEmpty;
  return value_ ? *value_ : kEmpty;
}

Param Bytea(std::string_view bytes) { return Param(internal::FormatByteaHex(bytes)); }

int Row::ColumnCount() const { return PQnfields(res_->res); }

bool Row::IsNull(int col) const {
  // A column out of range reads as NULL, so Text gives an empty view and Get reports it through
  // NullError.
  if (col < 0 || col >= ColumnCount()) return true;
  return PQgetisnull(res_->res, row_, col) != 0;
}

std::string_view Row::Text(int col) const {
  if (IsNull(col)) return {};
  // The view points into the libpq result and stays valid only while some Row or Rows still shares
  // res_.
  return std::string_view(PQgetvalue(res_->res, row_, col),
                          static_cast<size_t>(PQgetlength(res_->res, row_, col)));
}

int Row::ColumnIndex(std::string_view name) const {
  int n = ColumnCount();
  for (int i = 0; i < n; ++i) {
    // The comparison is exact, and the first match wins when several columns share a name.
    if (name == PQfname(res_->res, i)) return i;
  }
  return -1;
}

Error Row::UnknownColumn(std::string_view name) {
  return Error(ErrorKind::kInternal, StrCat("no column named \"", name, "\" in the result"));
}

// Separates a bad index from a real NULL, because IsNull reports both as true.
Error Row::NullError(int col) const {
  if (col < 0 || col >= ColumnCount()) {
    return Error(ErrorKind::kInternal, StrCat("column ", col, " out of range"));
  }
  return Error(ErrorKind::kInternal,
               StrCat("column ", col, " (", PQfname(res_->res, col), ") is NULL"));
}

namespace {
// Shared by every decoder whose parser returns a Result: it copies the value, or it wraps the
// parse error with the column index and name.
template <class T>
Status Assign(int col, Result<T> v, const char* name, T& out) {
  if (!v)
    return Fail(
        WrapAs(v.error(), ErrorKind::kInternal, StrCat("decode column ", col, " (", name, ")")));
  out = std::move(*v);
  return Ok();
}

template <class Int>
Status DecodeInt(const Row& row, int col, const char* name, Int& out) {
  auto v = internal::ParseInt(row.Text(col));
  // The value is checked before narrowing. For example, "40000" decoded into int16_t (maximum
  // 32767) fails here instead of wrapping around in the cast.
  if (v && (*v < std::numeric_limits<Int>::min() || *v > std::numeric_limits<Int>::max())) {
    v = Fail(ErrorKind::kInvalidArgument, "integer out of range");
  }
  if (!v)
    return Fail(
        WrapAs(v.error(), ErrorKind::kInternal, StrCat("decode column ", col, " (", name, ")")));
  out = static_cast<Int>(*v);
  return Ok();
}
}  // namespace

Status Row::Decode(int col, std::string& out) const {
  // Get filters out NULL before calling Decode, so the empty view for NULL never reaches this
  // point.
  out.assign(Text(col));
  return Ok();
}

Status Row::Decode(int col, int64_t& out) const {
  return DecodeInt(*this, col, PQfname(res_->res, col), out);
}
Status Row::Decode(int col, int32_t& out) const {
  return DecodeInt(*this, col, PQfname(res_->res, col), out);
}
Status Row::Decode(int col, int16_t& out) const {
  return DecodeInt(*this, col, PQfname(res_->res, col), out);
}

Status Row::Decode(int col, bool& out) const {
  std::string_view t = Text(col);
  // The server prints booleans as "t" or "f" in text format; any other spelling is rejected.
  if (t == "t") {
    out = true;
  } else if (t == "f") {
    out = false;
  } else {
    return Fail(ErrorKind::kInternal,
                StrCat("decode column ", col, " (", PQfname(res_->res, col), "): not a boolean"));
  }
  return Ok();
}

Status Row::Decode(int col, double& out) const {
  return Assign(col, internal::ParseDouble(Text(col)), PQfname(res_->res, col), out);
}

Status Row::Decode(int col, Time& out) const {
  return Assign(col, internal::ParseTimestamp(Text(col)), PQfname(res_->res, col), out);
}

Status Row::Decode(int col, std::vector<std::string>& out) const {
  auto arr = internal::ParseArray(Text(col));
  const char* name = PQfname(res_->res, col);
  if (!arr)
    return Fail(
        WrapAs(arr.error(), ErrorKind::kInternal, StrCat("decode column ", col, " (", name, ")")));
  // On a NULL element, out keeps the elements already pushed.
  out.clear();
  for (auto& e : *arr) {
    if (!e) {
      return Fail(ErrorKind::kInternal,
                  StrCat("decode column ", col, " (", name, "): NULL array element"));
    }
    out.push_back(std::move(*e));
  }
  return Ok();
}

Status Row::Decode(int col, std::vector<uint8_t>& out) const {
  return Assign(col, internal::ParseByteaHex(Text(col)), PQfname(res_->res, col), out);
}

// A default-constructed Rows has no result, so its size is 0 and begin equals end.
int Rows::size() const { return res_ ? PQntuples(res_->res) : 0; }
int Rows::ColumnCount() const { return res_ ? PQnfields(res_->res) : 0; }

std::string_view Rows::ColumnName(int col) const {
  if (col < 0 || col >= ColumnCount()) return {};
  return PQfname(res_->res, col);
}

std::string_view Rows::CommandTag() const { return res_ ? PQcmdStatus(res_->res) : ""; }

int64_t Rows::RowsAffected() const { return internal::TagRows(CommandTag()); }

Result<Row> Querier::FirstRow(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  // An empty result becomes ErrNoRows instead of a Row at index 0.
  if (rows->empty()) return Fail(ErrNoRows);
  return rows->front();
}

Result<int64_t> Querier::Affected(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  return rows->RowsAffected();
}

}  // namespace qor::pg
