#pragma once
// The inbox worker: a fixed number of slots, each leasing the next due receipt, running its
// processing under a time limit and recording the outcome under a short deadline of its own
// that survives shutdown. All coordination goes through the inbox; the worker keeps nothing
// but its configuration, so one value may run once and be called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/log/log.hpp"
#include "services/keelhouse/internal/compliance/types.hpp"

namespace keelhouse::compliance {

class Service;

// Random bytes for worker ids and lease tokens (tests inject their own).
using RandomSource = std::function<qor::Result<std::string>(std::size_t n)>;

// A zero value takes its default; a negative count or duration is invalid.
struct InboxWorkerOptions {
  InboxRepository* Repository = nullptr;  // required; not owned
  Service* Processor = nullptr;           // required; not owned
  std::string WorkerID;       // default "compliance_" + 18 random bytes; at most 128 bytes
  int Concurrency = 0;        // default 2; 1 to 8
  qor::Nanos PollInterval{};  // default 500 ms; 100 ms to 60 s
  qor::Nanos Lease{};         // default 60 s; 10 s to 300 s
  qor::Nanos CallTimeout{};   // default 45 s; at least 1 s and shorter than Lease
  std::function<qor::Time()> Now{};       // default the wall clock
  const qor::log::Logger* Logger = nullptr;  // default standard output; must outlive the worker
  RandomSource Random{};                  // default the system's secure random source
};

// What one cycle did: whether a receipt was leased, and the processing error joined with a
// recording error (Ok when neither failed).
struct InboxCycle {
  bool Leased = false;
  qor::Status Err;
};

class InboxWorker {
 public:
  // Errors: "Shopify compliance inbox worker dependencies are incomplete", "Shopify compliance
  // inbox worker configuration is invalid", or the random source's failure unchanged.
  static qor::Result<std::unique_ptr<InboxWorker>> NewInboxWorker(InboxWorkerOptions options);

  // One task per slot; returns once every slot has ended, which happens when ctx ends.
  void Run(const Ctx& ctx) const;

  // One claim-process-record cycle for the slot. Blocks on the database.
  InboxCycle ProcessOne(const Ctx& ctx, std::string_view slot_id) const;

  const std::string& worker_id() const { return worker_id_; }
  int concurrency() const { return concurrency_; }
  // The slot ids Run uses: the worker id, ".", and the slot number from 1.
  std::string SlotID(int slot) const;

 private:
  InboxWorker() = default;
  void runSlot(const Ctx& ctx, const std::string& slot_id) const;
  // True only when the whole delay passed before ctx ended.
  bool inboxWait(const Ctx& ctx, qor::Nanos delay) const;

  InboxRepository* repository_ = nullptr;
  Service* processor_ = nullptr;
  std::string worker_id_;
  int concurrency_ = 0;
  qor::Nanos poll_interval_{};
  qor::Nanos lease_{};
  qor::Nanos call_timeout_{};
  std::function<qor::Time()> now_;
  qor::log::Logger logger_;
  RandomSource random_;
};

// The error code and retry rule the worker records for a processing error.
struct InboxOutcome {
  std::string_view code;
  bool retryable = true;
};
InboxOutcome ClassifyInboxFailure(const qor::Error& err);
// 2^n seconds for n = attempt (at least 1, at most 16), capped at 23400 seconds.
qor::Nanos InboxRetryDelay(int attempt);

}  // namespace keelhouse::compliance
