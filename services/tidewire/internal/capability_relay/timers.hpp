#pragma once
// When the capability sockets' timers fire (the hello limit, the host loop's tick): the
// steady clock in the program, a test's own hand otherwise, so that no test waits out a
// heartbeat's lifetime.

#include <functional>
#include <memory>

#include "libs/base/clock.hpp"

namespace tidewire::capability_relay {

// Stops its timer when destroyed; a run already under way may still finish.
class CapabilityTimer {
 public:
  virtual ~CapabilityTimer() = default;
};

class CapabilityTimers {
 public:
  virtual ~CapabilityTimers() = default;
  // fn runs once `first` has passed and then every `period` (zero: only once) until the
  // handle is destroyed. It runs on the timers' own thread and must not block.
  virtual std::unique_ptr<CapabilityTimer> Schedule(qor::Nanos first, qor::Nanos period,
                                                    std::function<void()> fn) = 0;
};

// Steady-clock timers served by one thread of their own, started with the first timer and
// joined on destruction. Thread-safe.
class SteadyCapabilityTimers final : public CapabilityTimers {
 public:
  SteadyCapabilityTimers();
  ~SteadyCapabilityTimers() override;
  SteadyCapabilityTimers(const SteadyCapabilityTimers&) = delete;
  SteadyCapabilityTimers& operator=(const SteadyCapabilityTimers&) = delete;

  std::unique_ptr<CapabilityTimer> Schedule(qor::Nanos first, qor::Nanos period,
                                            std::function<void()> fn) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tidewire::capability_relay
