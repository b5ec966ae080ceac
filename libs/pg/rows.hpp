#pragma once
// Statement parameters and result rows. Parameters travel in text format, always bound;
// rows decode their text values into typed values on access.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace qor::pg {

// One bound parameter: text, or SQL NULL. Converts implicitly from the values stores bind.
class Param {
 public:
  Param(std::nullopt_t) {}                                         // NOLINT: NULL
  Param(std::string v) : value_(std::move(v)) {}                   // NOLINT
  Param(std::string_view v) : value_(std::string(v)) {}            // NOLINT
  Param(const char* v) : value_(std::string(v)) {}                 // NOLINT
  Param(const std::optional<std::string>& v) : value_(v) {}        // NOLINT
  Param(std::optional<std::string>&& v) : value_(std::move(v)) {}  // NOLINT
  Param(bool v) : value_(v ? "true" : "false") {}                  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param(T v)
      : value_(std::to_string(v)) {}         // NOLINT
  Param(double v);                           // NOLINT: shortest exact text
  Param(Time t);                             // NOLINT: timestamptz text in UTC, nanoseconds
  Param(const std::vector<std::string>& v);  // NOLINT: text[] literal

  bool is_null() const { return !value_.has_value(); }
  // The text; empty for NULL.
  const std::string& text() const;

 private:
  std::optional<std::string> value_;
};

// A bytea parameter in the server's hex input form.
Param Bytea(std::string_view bytes);

namespace internal {
struct ResultHolder;
}  // namespace internal

// One row of a result. Cheap to copy; keeps the result alive. Column indexes start at 0.
// Decoding errors (NULL into a non-optional, malformed text, unknown column) are internal
// errors naming the column.
class Row {
 public:
  int ColumnCount() const;
  bool IsNull(int col) const;
  // The raw text of a value; empty for NULL or a column out of range.
  std::string_view Text(int col) const;
  // The index of the column with exactly that name, or -1.
  int ColumnIndex(std::string_view name) const;

  // Supported T: std::string, int64_t, int32_t, int16_t, bool, double, Time (timestamptz,
  // timestamp taken as UTC, or date), std::vector<std::string> (one-dimensional text[]
  // without NULL elements), std::vector<uint8_t> (bytea), and std::optional of any of
  // them (NULL gives nullopt).
  template <class T>
  Result<T> Get(int col) const;
  template <class T>
  Result<T> Get(std::string_view name) const {
    int col = ColumnIndex(name);
    if (col < 0) return Fail(UnknownColumn(name));
    return Get<T>(col);
  }
  template <class T>
  Result<T> Get(const char* name) const {
    return Get<T>(std::string_view(name));
  }

 private:
  friend class Rows;
  Row(std::shared_ptr<const internal::ResultHolder> res, int row)
      : res_(std::move(res)), row_(row) {}
  static Error UnknownColumn(std::string_view name);
  Error NullError(int col) const;
  Status Decode(int col, std::string& out) const;
  Status Decode(int col, int64_t& out) const;
  Status Decode(int col, int32_t& out) const;
  Status Decode(int col, int16_t& out) const;
  Status Decode(int col, bool& out) const;
  Status Decode(int col, double& out) const;
  Status Decode(int col, Time& out) const;
  Status Decode(int col, std::vector<std::string>& out) const;
  Status Decode(int col, std::vector<uint8_t>& out) const;

  std::shared_ptr<const internal::ResultHolder> res_;
  int row_ = 0;
};

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace internal

template <class T>
Result<T> Row::Get(int col) const {
  if constexpr (internal::IsOptional<T>::value) {
    if (IsNull(col) && col >= 0 && col < ColumnCount()) return T{};
    auto v = Get<typename T::value_type>(col);
    if (!v) return Fail(v.error());
    return T(std::move(*v));
  } else {
    if (IsNull(col)) return Fail(NullError(col));
    T out{};
    if (Status s = Decode(col, out); !s) return Fail(s.error());
    return out;
  }
}

// The rows of one statement, in order, with its command tag. Immutable; copies share the
// result, so Rows may be read from several threads.
class Rows {
 public:
  class Iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Row operator*() const { return rows_->at(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    friend class Rows;
    Iterator(const Rows* rows, int index) : rows_(rows), index_(index) {}
    const Rows* rows_;
    int index_;
  };

  Rows() = default;
  explicit Rows(std::shared_ptr<const internal::ResultHolder> res) : res_(std::move(res)) {}

  int size() const;
  bool empty() const { return size() == 0; }
  Row at(int i) const { return Row(res_, i); }
  Row operator[](int i) const { return at(i); }
  Row front() const { return at(0); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  // "INSERT 0 1", "UPDATE 3", "SELECT 2", ...
  std::string_view CommandTag() const;
  // The trailing number of the command tag (rows inserted, updated, deleted, selected,
  // ...), 0 when the command reports none.
  int64_t RowsAffected() const;

 private:
  std::shared_ptr<const internal::ResultHolder> res_;
};

}  // namespace qor::pg
