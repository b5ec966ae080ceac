#pragma once
// tidewire's bus between its processes: a NATS connection carrying any subject and any bytes.
// Messages are signals only; nothing durable depends on them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace tidewire::bus {

using Payload = std::vector<std::uint8_t>;
using Handler = std::function<void(Payload)>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual qor::Status Unsubscribe() = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  virtual qor::Status Publish(const qor::Ctx& ctx, std::string_view subject,
                              std::string_view payload) = 0;
  virtual qor::Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                               Handler handler) = 0;
  virtual qor::Status Ready() = 0;
  virtual qor::Status Close() = 0;
};

// A queue of empty signals with room for one: offering never blocks, and a signal offered
// while one is pending is dropped. Thread-safe.
class DisconnectionSignals {
 public:
  void Offer();
  // Takes the pending signal, waiting at most `timeout`; false when none came.
  bool Receive(std::chrono::milliseconds timeout);
  bool pending() const { return pending_.load(); }

 private:
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

class BusDisconnectionSource {
 public:
  virtual ~BusDisconnectionSource() = default;
  virtual DisconnectionSignals& Disconnections() = 0;
};

// One broker connection shared by every task. Publish waits for the broker's confirmation
// (2 s at most); while the connection is lost, Publish, Subscribe and Ready fail at once with
// "NATS is unavailable" and nothing is queued. Handlers run on the client's shared delivery
// pool, one message at a time per subscription, in arrival order. Subscriptions must be
// destroyed before the bus that made them.
class NATSBus final : public Bus, public BusDisconnectionSource {
 public:
  ~NATSBus() override;
  qor::Status Publish(const qor::Ctx& ctx, std::string_view subject,
                      std::string_view payload) override;
  qor::Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                       Handler handler) override;
  qor::Status Ready() override;
  // Always no error; may be called more than once.
  qor::Status Close() override;
  DisconnectionSignals& Disconnections() override { return *disconnected_; }

  struct Impl;

 private:
  friend qor::Result<std::unique_ptr<NATSBus>> NewNATSBus(std::string_view, std::string_view);
  NATSBus() = default;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<DisconnectionSignals> disconnected_;
};

// "NATS URL is required"; "connect NATS: <client error>" with any user information of the
// URL removed from the text. The first connection is not retried; later losses reconnect
// every second without limit.
qor::Result<std::unique_ptr<NATSBus>> NewNATSBus(std::string_view raw_url,
                                                 std::string_view name);

}  // namespace tidewire::bus
