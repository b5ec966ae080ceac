#pragma once
// A fixed set of threads that run password derivations, so a burst of sign-ins waits here
// instead of occupying every request worker. Thread-safe; Run blocks the caller until its
// job has run. The destructor finishes queued jobs, then joins the threads.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/result.hpp"

namespace keelhouse::nativeauth {

class HashPool {
 public:
  explicit HashPool(int threads);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // PBKDF2-HMAC-SHA-256, 600000 iterations, 32-byte key, on one of the pool's threads.
  qor::Result<std::string> PasswordHash(std::string_view password, std::string_view salt);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace keelhouse::nativeauth
