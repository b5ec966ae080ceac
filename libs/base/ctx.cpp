#include "libs/base/ctx.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace qor {

const Sentinel ErrCanceled{ErrorKind::kCanceled, "context canceled"};
const Sentinel ErrDeadlineExceeded{ErrorKind::kDeadlineExceeded, "context deadline exceeded"};

// Never destroyed: threads and exit handlers may read the time after static destructors ran.
const Clock& DefaultClock() {
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

struct CancelFunc::State {
  std::mutex mu;
  bool cancelled = false;                      // guarded by mu
  std::list<std::function<void()>> callbacks;  // guarded by mu
  std::vector<std::weak_ptr<State>> children;  // guarded by mu

  void Cancel() {
    std::list<std::function<void()>> run;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      run.swap(callbacks);
      kids.swap(children);
    }
    for (auto& fn : run) fn();
    for (auto& k : kids) {
      if (auto s = k.lock()) s->Cancel();
    }
  }
};

void CancelFunc::operator()() const {
  if (state_) state_->Cancel();
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    if (remove_) remove_();
    remove_ = std::move(other.remove_);
    other.remove_ = nullptr;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  if (remove_) remove_();
}

struct Ctx::Node {
  std::shared_ptr<const Node> parent;
  std::optional<SteadyTime> deadline;        // effective (already min of parents)
  std::shared_ptr<CancelFunc::State> cancel;  // nearest cancellation scope, may be null
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

Ctx Ctx::Background() { return Ctx(std::make_shared<const Node>()); }

Ctx Ctx::WithDeadline(SteadyTime deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_->cancel;
  n->deadline = node_->deadline ? std::min(*node_->deadline, deadline) : deadline;
  return Ctx(std::move(n));
}

Ctx Ctx::WithTimeout(Nanos timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

std::pair<Ctx, CancelFunc> Ctx::WithCancel() const {
  auto state = std::make_shared<CancelFunc::State>();
  if (node_->cancel) {
    bool parent_cancelled;
    {
      std::lock_guard lock(node_->cancel->mu);
      parent_cancelled = node_->cancel->cancelled;
      if (!parent_cancelled) node_->cancel->children.push_back(state);
    }
    if (parent_cancelled) state->cancelled = true;
  }
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = state;
  return {Ctx(std::move(n)), CancelFunc(state)};
}

Ctx Ctx::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  return Ctx(std::move(n));
}

std::optional<SteadyTime> Ctx::Deadline() const { return node_->deadline; }

std::optional<Nanos> Ctx::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  return std::chrono::duration_cast<Nanos>(*node_->deadline - std::chrono::steady_clock::now());
}

bool Ctx::Cancelled() const {
  if (!node_->cancel) return false;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->cancelled;
}

bool Ctx::Done() const { return Err().has_value(); }

std::optional<Error> Ctx::Err() const {
  if (Cancelled()) return Error(ErrCanceled);
  if (node_->deadline && std::chrono::steady_clock::now() >= *node_->deadline) {
    return Error(ErrDeadlineExceeded);
  }
  return std::nullopt;
}

CancelRegistration Ctx::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!node_->cancel) return reg;
  auto state = node_->cancel;
  std::unique_lock lock(state->mu);
  if (state->cancelled) {
    lock.unlock();
    fn();
    return reg;
  }
  auto it = state->callbacks.insert(state->callbacks.end(), std::move(fn));
  std::weak_ptr<CancelFunc::State> weak = state;
  reg.remove_ = [weak, it] {
    if (auto s = weak.lock()) {
      std::lock_guard l(s->mu);
      if (!s->cancelled) s->callbacks.erase(it);
    }
  };
  return reg;
}

Ctx Ctx::WithRawValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = node_->cancel;
  n->key = key;
  n->value = std::move(value);
  return Ctx(std::move(n));
}

const void* Ctx::RawValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

}  // namespace qor
