#pragma once
// Wall-clock time with nanosecond precision, and an injectable clock.

#include <atomic>
#include <chrono>
#include <mutex>

namespace qor {

using Nanos = std::chrono::nanoseconds;
// A point in UTC with nanosecond precision (the precision of every stored and encoded time).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The source of "now". Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
};

// The system clock.
class SystemClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
  }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

// Returns a process-wide system clock (stateless, so sharing it is harmless).
const Clock& DefaultClock();

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start), steady_(SteadyTime{}) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  SteadyTime SteadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void Advance(Nanos d) {
    std::lock_guard lock(mu_);
    now_ += d;
    steady_ += d;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  Time now_;           // guarded by mu_
  SteadyTime steady_;  // guarded by mu_
};

}  // namespace qor
