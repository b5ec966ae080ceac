#pragma once
// Network-internal: a time limit that moves on every request but is rarely reached. Only
// libs/net includes this header.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>

namespace qor::net::internal {

// A deadline enforced by one timer that is moved only when the deadline comes earlier than
// the wait in flight; a wait that ends before the current deadline waits again. Moving the
// deadline later, as each request on a connection does, costs no timer operation.
//
// The owner holds it as a member and is held by a shared_ptr (weak_from_this); a wait keeps
// only a weak reference. Owner::DeadlinePassed() runs on the timer's executor once the
// current deadline has passed. Used from that executor only.
template <class Timer>
class LazyDeadline {
 public:
  using Time = std::chrono::steady_clock::time_point;

  template <class Executor>
  explicit LazyDeadline(const Executor& ex) : timer_(ex) {}

  // The new deadline; Time::max() for none (a wait in flight then ends doing nothing).
  template <class Owner>
  void Set(Time at, Owner& owner) {
    deadline_ = at;
    if (deadline_ < wait_ends_) Arm(owner);
  }

  // No deadline and no wait in flight.
  void Cancel() {
    deadline_ = wait_ends_ = Time::max();
    ++gen_;
    timer_.cancel();
  }

 private:
  template <class Owner>
  void Arm(Owner& owner) {
    wait_ends_ = deadline_;
    timer_.expires_at(deadline_);  // a wait still in flight ends as a stale one
    timer_.async_wait([this, w = owner.weak_from_this(), gen = ++gen_](
                          const boost::system::error_code&) {
      auto alive = w.lock();  // while the owner lives, so does this member of it
      if (!alive || gen != gen_) return;
      wait_ends_ = Time::max();
      if (deadline_ == Time::max()) return;
      if (std::chrono::steady_clock::now() < deadline_) return Arm(*alive);
      alive->DeadlinePassed();
    });
  }

  Timer timer_;
  Time deadline_ = Time::max();
  Time wait_ends_ = Time::max();  // when the wait in flight ends; max: none
  std::uint64_t gen_ = 0;         // tells a stale wait from the current one
};

}  // namespace qor::net::internal
