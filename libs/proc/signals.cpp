/*
 * Turns chosen signals into cancellation of a context. Create resets any signal that is ignored to
 * its default and blocks the signals in the calling thread. It then opens a signalfd for them and
 * an eventfd for stopping; a failure at any step undoes the steps before it. The watcher thread
 * polls both descriptors and cancels the context on each signal it reads, until the eventfd is
 * written. The destructor writes it, joins the thread, closes both descriptors and restores the
 * old mask; Wait sleeps until the cancel arrives.
 */
#include "libs/proc/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "libs/base/strcat.hpp"

namespace qor::proc {
namespace {

// Errors carry the kind kInternal and the system's text, as "signalfd: <reason>".
qor::Error SystemError(std::string_view what, int err) {
  return qor::Error(qor::ErrorKind::kInternal, qor::StrCat(what, ": ", std::strerror(err)));
}

}  // namespace

qor::Result<std::unique_ptr<SignalContext>> SignalContext::Create(
    std::initializer_list<int> signals) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : signals) {
    sigaddset(&mask, sig);
    // An ignored signal is discarded before the signalfd could read it: a program started
    // in the background of a shell has SIGINT ignored. Blocked, the default never acts.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t old_mask;
  // pthread_sigmask returns its error number instead of setting errno.
  if (int err = pthread_sigmask(SIG_BLOCK, &mask, &old_mask); err != 0) {
    return qor::Fail(SystemError("block signals", err));
  }
  // -1 asks for a new descriptor that reads exactly the signals in mask.
  const int signal_fd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (signal_fd < 0) {
    const int err = errno;
    // On failure the thread's mask is put back so no signal stays blocked with nothing to read it.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return qor::Fail(SystemError("signalfd", err));
  }
  // Starts at 0; the destructor writes to it to end the watcher.
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int err = errno;
    ::close(signal_fd);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return qor::Fail(SystemError("eventfd", err));
  }
  return std::unique_ptr<SignalContext>(
      new SignalContext(signal_fd, stop_fd, old_mask, qor::Ctx::Background().WithCancel()));
}

SignalContext::SignalContext(int signal_fd, int stop_fd, sigset_t old_mask,
                             std::pair<qor::Ctx, qor::CancelFunc> cancellable)
    : ctx_(std::move(cancellable.first)),
      cancel_(std::move(cancellable.second)),
      signal_fd_(signal_fd),
      stop_fd_(stop_fd),
      old_mask_(old_mask) {
  // Started in the body, after every member is set, because the watcher reads them at once.
  watcher_ = std::thread([this] { Watch(); });
}

SignalContext::~SignalContext() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Joined before closing, so the watcher never polls a descriptor that is closed or reused.
  watcher_.join();
  ::close(signal_fd_);
  ::close(stop_fd_);
  // A signal still pending here takes its default action once unblocked.
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SignalContext::Watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    // Waits with no timeout; any error other than EINTR ends the watcher, and signals no longer
    // cancel the context.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked first, so a signal read in the same round as stop is not acted on.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      // One siginfo per read; cancel_ runs for each signal read.
      if (::read(signal_fd_, &info, sizeof info) == sizeof info) cancel_();
    }
  }
}

// The flag and condition variable live on the stack: the predicate covers spurious wakeups and a
// cancel that comes before the wait starts.
void SignalContext::Wait() const {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  auto registration = ctx_.OnCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return cancelled; });
}

}  // namespace qor::proc
