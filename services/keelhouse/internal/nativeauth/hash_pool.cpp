/*
 * Runs PBKDF2 derivations on a fixed set of worker threads. PasswordHash queues a closure under
 * mu_, wakes one worker, and blocks on a future until that worker sets it. Loop takes jobs in FIFO
 * order and exits only when stopping_ is set and the queue is empty, so the destructor lets queued
 * jobs finish before joining.
 */
#include "services/keelhouse/internal/nativeauth/hash_pool.hpp"

#include <future>

#include "libs/crypto/crypto.hpp"

namespace keelhouse::nativeauth {

namespace {
constexpr int kIterations = 600000;
constexpr std::size_t kKeyBytes = 32;
}  // namespace

HashPool::HashPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void HashPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // With the wait predicate satisfied, an empty queue means stopping_ is set, so the worker
      // exits.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

qor::Result<std::string> HashPool::PasswordHash(std::string_view password, std::string_view salt) {
  std::promise<qor::Result<std::string>> done;
  auto result = done.get_future();
  {
    std::lock_guard lock(mu_);
    // The closure holds password, salt and the promise by reference; these stay valid because this
    // caller waits in result.get() until set_value has run.
    jobs_.push_back([&] { done.set_value(qor::crypto::Pbkdf2Sha256(password, salt, kIterations, kKeyBytes)); });
  }
  cv_.notify_one();
  return result.get();
}

}  // namespace keelhouse::nativeauth
