#include "libs/base/ctx.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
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
  // A callback from registration until it has run or been removed.
  struct Entry {
    enum class Phase { kPending, kRunning, kDone };
    std::function<void()> fn;
    Phase phase = Phase::kPending;  // guarded by State::mu
    std::thread::id runner;         // guarded by State::mu, while running
  };
  using Entries = std::list<std::shared_ptr<Entry>>;

  std::mutex mu;
  std::condition_variable ran;                 // an entry has run
  bool cancelled = false;                      // guarded by mu
  Entries callbacks;                           // guarded by mu, pending only
  std::vector<std::weak_ptr<State>> children;  // guarded by mu

  // Caller holds mu. Children that are gone are dropped before the list would grow, so a
  // long-lived context that starts many short ones keeps only the live ones.
  void AddChild(const std::shared_ptr<State>& child) {
    if (children.size() == children.capacity()) {
      std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    }
    children.push_back(child);
  }

  // One callback at a time, outside the lock, so that one may remove another that has not
  // run yet and a remover can wait for the one that runs.
  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::unique_lock lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      while (!callbacks.empty()) {
        std::shared_ptr<Entry> e = std::move(callbacks.front());
        callbacks.pop_front();
        e->phase = Entry::Phase::kRunning;
        e->runner = std::this_thread::get_id();
        lock.unlock();
        e->fn();
        lock.lock();
        e->phase = Entry::Phase::kDone;
        ran.notify_all();
      }
    }
    for (auto& k : kids) {
      if (auto s = k.lock()) s->Cancel();
    }
  }

  // Once this returns the callback neither runs nor will: a pending one is dropped, one that
  // runs on another thread is waited for (one that runs on this thread is removing itself).
  void Remove(Entries::iterator it, const std::shared_ptr<Entry>& e) {
    std::unique_lock lock(mu);
    switch (e->phase) {
      case Entry::Phase::kPending:
        callbacks.erase(it);
        e->phase = Entry::Phase::kDone;
        return;
      case Entry::Phase::kRunning:
        if (e->runner == std::this_thread::get_id()) return;
        ran.wait(lock, [&] { return e->phase == Entry::Phase::kDone; });
        return;
      case Entry::Phase::kDone:
        return;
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
  std::optional<SteadyTime> deadline;  // effective (already min of parents)
  // The nearest cancellation scope: own_cancel when WithCancel made this node (the state lives
  // in the same allocation, so holding it would keep the node alive forever), else an
  // ancestor's, held through that ancestor's allocation. Both null without a scope.
  CancelFunc::State* own_cancel = nullptr;
  std::shared_ptr<CancelFunc::State> cancel;
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  CancelFunc::State* Scope() const { return own_cancel != nullptr ? own_cancel : cancel.get(); }
};

// WithCancel's node and its state in one allocation.
struct Ctx::CancelNode {
  Node node;
  CancelFunc::State state;
};

// One immutable root shared by every caller and never destroyed. It is held without a control
// block, so copies touch no reference count that threads would contend for.
Ctx Ctx::Background() {
  static const Node* const root = new Node;
  return Ctx(std::shared_ptr<const Node>(std::shared_ptr<const Node>(), root));
}

std::shared_ptr<CancelFunc::State> Ctx::CancelScope() const {
  if (node_->own_cancel != nullptr) {
    return std::shared_ptr<CancelFunc::State>(node_, node_->own_cancel);
  }
  return node_->cancel;
}

Ctx Ctx::WithDeadline(SteadyTime deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = CancelScope();
  n->deadline = node_->deadline ? std::min(*node_->deadline, deadline) : deadline;
  return Ctx(std::move(n));
}

Ctx Ctx::WithTimeout(Nanos timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

std::pair<Ctx, CancelFunc> Ctx::WithCancel() const {
  auto block = std::make_shared<CancelNode>();
  std::shared_ptr<CancelFunc::State> state(block, &block->state);
  if (CancelFunc::State* parent = node_->Scope()) {
    bool parent_cancelled;
    {
      std::lock_guard lock(parent->mu);
      parent_cancelled = parent->cancelled;
      if (!parent_cancelled) parent->AddChild(state);
    }
    if (parent_cancelled) state->cancelled = true;
  }
  Node& n = block->node;
  n.parent = node_;
  n.deadline = node_->deadline;
  n.own_cancel = state.get();
  return {Ctx(std::shared_ptr<const Node>(block, &n)), CancelFunc(std::move(state))};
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
  CancelFunc::State* scope = node_->Scope();
  if (scope == nullptr) return false;
  std::lock_guard lock(scope->mu);
  return scope->cancelled;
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
  std::shared_ptr<CancelFunc::State> state = CancelScope();
  if (!state) return reg;
  std::unique_lock lock(state->mu);
  if (state->cancelled) {
    lock.unlock();
    fn();
    return reg;
  }
  auto entry = std::make_shared<CancelFunc::State::Entry>();
  entry->fn = std::move(fn);
  auto it = state->callbacks.insert(state->callbacks.end(), entry);
  std::weak_ptr<CancelFunc::State> weak = state;
  // A running Cancel holds the state, so a state that is gone runs nothing any more.
  reg.remove_ = [weak, it, entry = std::move(entry)] {
    if (auto s = weak.lock()) s->Remove(it, entry);
  };
  return reg;
}

Ctx Ctx::WithRawValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = CancelScope();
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
