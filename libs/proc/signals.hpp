#pragma once
// A process context cancelled when the process receives one of the given signals (SIGINT and
// SIGTERM unless told otherwise).
//
// Construct it on the main thread before any other thread starts: it blocks the signals in
// the calling thread (threads started later inherit that) and takes them from a signalfd on
// a watcher thread of its own; one that arrived while they were already blocked is taken too,
// and one the process was started with ignored is taken from then on.
// Destroying it stops the watcher and restores the signal mask, so a later signal takes its
// default action again. Not copyable; one per process.

#include <csignal>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::proc {

class SignalContext {
 public:
  // Errors: the system's, when the signal descriptors cannot be made.
  static qor::Result<std::unique_ptr<SignalContext>> Create(
      std::initializer_list<int> signals = {SIGINT, SIGTERM});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const qor::Ctx& ctx() const { return ctx_; }
  // Blocks until the context is cancelled.
  void Wait() const;

 private:
  SignalContext(int signal_fd, int stop_fd, sigset_t old_mask,
                std::pair<qor::Ctx, qor::CancelFunc> cancellable);
  void Watch();

  qor::Ctx ctx_;
  qor::CancelFunc cancel_;
  int signal_fd_;
  int stop_fd_;
  sigset_t old_mask_;
  std::thread watcher_;
};

}  // namespace qor::proc
