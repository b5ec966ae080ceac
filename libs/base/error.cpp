/*
 * Builds errors as immutable nodes held by shared pointer, so copying an Error shares its chain
 * rather than copying it. Each constructor makes one Node, and Wrap, WrapAs and WithPayload make a
 * new top node that points at the cause's node, while Join makes a node holding the member errors.
 * Every query starts at the top node and follows cause links downward; at each node Is and Payload
 * also search the joined members depth first, and Message builds text down the chain, printing
 * joined members one per line.
 */
#include "libs/base/error.hpp"

#include <utility>

namespace qor {

// A Join node holds only kind and joined, so it has no text or cause of its own; a WithPayload
// node has an empty text, which Message uses to print the cause alone.
struct Error::Node {
  ErrorKind kind = ErrorKind::kInternal;
  const Sentinel* sentinel = nullptr;  // this node's own identity
  std::string text;                    // this node's own text (context or message)
  std::shared_ptr<const Node> cause;   // wrapped error
  std::vector<Error> joined;           // non-empty for Join
  const void* payload_key = nullptr;   // set by WithPayload
  std::shared_ptr<const void> payload;
};

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal: return "internal";
    case ErrorKind::kInvalidArgument: return "invalid argument";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kConflict: return "conflict";
    case ErrorKind::kForbidden: return "forbidden";
    case ErrorKind::kUnauthenticated: return "unauthenticated";
    case ErrorKind::kQuotaExceeded: return "quota exceeded";
    case ErrorKind::kLastOwner: return "last owner";
    case ErrorKind::kExpired: return "expired";
    case ErrorKind::kInvalidToken: return "invalid token";
    case ErrorKind::kAgentNotReady: return "agent not ready";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kDeadlineExceeded: return "deadline exceeded";
    case ErrorKind::kCanceled: return "canceled";
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  return "internal";
}

Error::Error() : Error(ErrorKind::kInternal, "internal error") {}

Error::Error(ErrorKind kind, std::string message) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->text = std::move(message);
  node_ = std::move(n);
}

Error::Error(const Sentinel& sentinel) : Error(sentinel, sentinel.message) {}

Error::Error(const Sentinel& sentinel, std::string message) {
  auto n = std::make_shared<Node>();
  n->kind = sentinel.kind;
  n->sentinel = &sentinel;
  n->text = std::move(message);
  node_ = std::move(n);
}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

ErrorKind Error::kind() const { return node_->kind; }

std::string Error::Message() const {
  // A Join node prints only its members, each on its own line, with no separator after the last;
  // an empty Join prints "".
  if (!node_->joined.empty()) {
    std::string out;
    for (const Error& e : node_->joined) {
      if (!out.empty()) out.push_back('\n');
      out += e.Message();
    }
    return out;
  }
  std::string out = node_->text;
  if (node_->cause) {
    // The ": " is added only when this node has text. Example: Wrap(Wrap(kErrA, "load row"), "get
    // project") gives "get project: load row: a not found".
    if (!out.empty()) out += ": ";
    out += Error(node_->cause).Message();
  }
  return out;
}

const Sentinel* Error::sentinel() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel) return n->sentinel;
    // At a Join node only the first member is asked, and the walk stops there even when that
    // member has no sentinel.
    if (!n->joined.empty()) return n->joined.front().sentinel();
  }
  return nullptr;
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compared by address, so two Sentinel objects with the same kind and message never match each
    // other.
    if (n->sentinel == &sentinel) return true;
    for (const Error& e : n->joined) {
      if (e.Is(sentinel)) return true;
    }
  }
  return false;
}

bool Error::Is(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Every node's kind counts, so an error rewrapped by WrapAs as kInternal still matches the
    // kind of its cause.
    if (n->kind == kind) return true;
    for (const Error& e : n->joined) {
      if (e.Is(kind)) return true;
    }
  }
  return false;
}

std::vector<Error> Error::Joined() const { return node_->joined; }

const void* Error::Payload(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // The nearest node carrying this key wins, before any joined member or deeper cause.
    if (n->payload_key == key) return n->payload.get();
    for (const Error& e : n->joined) {
      if (const void* p = e.Payload(key)) return p;
    }
  }
  return nullptr;
}

Error WithPayload(Error cause, const void* key, std::shared_ptr<const void> payload) {
  // An empty text makes Message() print the cause alone.
  auto n = std::make_shared<Error::Node>();
  // kind() is read before node_ is moved out on the next lines; after that move cause no longer
  // holds a node.
  n->kind = cause.kind();
  n->payload_key = key;
  n->payload = std::move(payload);
  n->cause = std::move(cause.node_);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error Wrap(Error cause, std::string_view context) {
  // cause is passed by copy, which shares its node; WrapAs then moves that copy's node into the
  // new one.
  return WrapAs(cause, cause.kind(), context);
}

Error WrapAs(Error cause, ErrorKind kind, std::string_view context) {
  auto n = std::make_shared<Error::Node>();
  n->kind = kind;
  n->text = std::string(context);
  n->cause = std::move(cause.node_);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error Join(std::vector<Error> errors) {
  // A single error is returned with no Join node. An empty vector gives a kInternal node with no
  // members, whose Message is "" and which matches no Is.
  if (errors.size() == 1) return std::move(errors.front());
  auto n = std::make_shared<Error::Node>();
  n->kind = errors.empty() ? ErrorKind::kInternal : errors.front().kind();
  n->joined = std::move(errors);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

}  // namespace qor
