#pragma once
// Errors as values: a kind from a closed set, an optional sentinel identity, a message
// chain built by wrapping, and joined errors printed one per line.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// What the caller does next; the HTTP edges map these in one table each.
enum class ErrorKind {
  kInternal,
  kInvalidArgument,
  kNotFound,
  kConflict,
  kForbidden,
  kUnauthenticated,
  kQuotaExceeded,
  kLastOwner,
  kExpired,
  kInvalidToken,
  kAgentNotReady,
  kUnavailable,
  kDeadlineExceeded,
  kCanceled,
};

std::string_view KindName(ErrorKind kind);

// A named error with a stable identity: declare as a static object and compare by address.
//   inline constexpr Sentinel ErrNotFound{ErrorKind::kNotFound, "not found"};
struct Sentinel {
  ErrorKind kind;
  const char* message;
};

class Error {
 public:
  // An internal error with a message.
  Error();
  Error(ErrorKind kind, std::string message);
  Error(const Sentinel& sentinel);  // NOLINT: sentinels convert implicitly, as values do.
  Error(const Sentinel& sentinel, std::string message);

  ErrorKind kind() const;
  // The full text: each wrapping context, then ": ", then the cause; joined errors one per line.
  std::string Message() const;
  // The sentinel nearest the top of the chain, or null.
  const Sentinel* sentinel() const;

  // True when this error or any error it wraps or joins is that sentinel.
  bool Is(const Sentinel& sentinel) const;
  bool Is(ErrorKind kind) const;

  // Errors this one joins (empty unless made by Join).
  std::vector<Error> Joined() const;

  // Data an adapter attached with WithPayload under `key` (the address of an object the
  // adapter owns), nearest the top of the chain first, or null. Adapters wrap this in a
  // typed accessor; the pointer lives as long as this error or a copy of it.
  const void* Payload(const void* key) const;

  friend Error Wrap(Error cause, std::string_view context);
  friend Error WrapAs(Error cause, ErrorKind kind, std::string_view context);
  friend Error Join(std::vector<Error> errors);
  friend Error WithPayload(Error cause, const void* key, std::shared_ptr<const void> payload);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

// "context: cause", keeping the cause's kind and sentinels.
Error Wrap(Error cause, std::string_view context);
// As Wrap, but the result reports `kind` (the cause's sentinels still match Is).
Error WrapAs(Error cause, ErrorKind kind, std::string_view context);
// The cause unchanged (same text, kind and sentinels) carrying adapter data under `key`.
Error WithPayload(Error cause, const void* key, std::shared_ptr<const void> payload);
// Several errors as one: Message() prints one per line, Is() matches any of them, kind() is
// the first one's. A single error is returned as it is.
Error Join(std::vector<Error> errors);

}  // namespace qor
