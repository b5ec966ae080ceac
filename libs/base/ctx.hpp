#pragma once
// Request-scoped context: a deadline, cancellation and typed values. Copies are cheap and
// share cancellation with their parent; derived contexts never loosen a parent's deadline.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "libs/base/clock.hpp"
#include "libs/base/error.hpp"

namespace qor {

// A typed key for context values; declare as a static object, identity is its address.
//   inline const CtxKey<Principal> kPrincipalKey{"principal"};
template <class T>
struct CtxKey {
  const char* name;
};

class Ctx;

// Cancels the context it came from and every context derived from it. Idempotent.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Ctx;
  struct State;
  explicit CancelFunc(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Removes its callback from the context when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

 private:
  friend class Ctx;
  std::function<void()> remove_;
};

class Ctx {
 public:
  // A context that is never cancelled and has no deadline. Every call returns the same
  // immutable root; it does not allocate and is safe from any thread.
  static Ctx Background();

  Ctx WithDeadline(SteadyTime deadline) const;
  Ctx WithTimeout(Nanos timeout) const;
  // One allocation, shared by the new context and its CancelFunc (which keeps it alive).
  std::pair<Ctx, CancelFunc> WithCancel() const;
  // Keeps this context's values but neither its cancellation nor its deadline: for work
  // that must finish after the request that started it has gone (give it its own deadline).
  Ctx WithoutCancel() const;
  template <class T>
  Ctx WithValue(const CtxKey<T>& key, T value) const {
    return WithRawValue(&key, std::make_shared<const T>(std::move(value)));
  }

  // The earliest deadline of this context and its parents.
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (zero or negative once passed); nullopt without deadline.
  std::optional<Nanos> Remaining() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // Canceled or DeadlineExceeded once Done(), otherwise nullopt.
  std::optional<Error> Err() const;

  // The nearest value stored under key, or null.
  template <class T>
  const T* Value(const CtxKey<T>& key) const {
    return static_cast<const T*>(RawValue(&key));
  }

  // Runs fn once when this context is cancelled (at once if it already is). Passing the
  // deadline does not run it: deadlines are enforced by each adapter's own timeouts.
  // fn must not block; it may run on the cancelling thread. Once the registration is
  // destroyed fn neither runs nor is running (its destructor waits for a run on another
  // thread), so fn may use what the registration's owner holds; the owner must not hold a
  // lock that fn takes while destroying it.
  CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  struct Node;
  struct CancelNode;
  explicit Ctx(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Ctx WithRawValue(const void* key, std::shared_ptr<const void> value) const;
  std::shared_ptr<CancelFunc::State> CancelScope() const;
  const void* RawValue(const void* key) const;
  bool Cancelled() const;

  std::shared_ptr<const Node> node_;
};

extern const Sentinel ErrCanceled;
extern const Sentinel ErrDeadlineExceeded;

}  // namespace qor
