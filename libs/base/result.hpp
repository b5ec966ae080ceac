/*
 * Wraps std::expected with Error as the failure side and marks it nodiscard so that an ignored
 * result draws a warning. The Fail overloads build the unexpected value, either from an existing
 * error, from one wrapped with context, or from a new kind and message. Ok returns an empty,
 * successful Status.
 */
#pragma once
#include <expected>
#include <string_view>
#include <utility>

#include "libs/base/error.hpp"

namespace qor {

// std::expected<T, Error> that warns when ignored.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Lets a plain std::expected<T, Error> be returned wherever a Result is expected.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

using Status = Result<void>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(Error error, std::string_view context) {
  return std::unexpected<Error>(Wrap(std::move(error), context));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace qor
