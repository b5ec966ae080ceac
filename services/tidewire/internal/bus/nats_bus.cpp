/*
 * Implements the bus on the NATS C client. NewNATSBus splits percent-decoded credentials out of
 * the URL, sets unlimited reconnects, and registers disconnected and closed callbacks that share
 * one heap-held CallbackState, then connects. Publish, Subscribe and Ready refuse at once unless
 * the connection reports connected, and each confirms with a flush bounded at two seconds.
 * Incoming messages are copied into a Payload and passed to the handler whose state the
 * subscription object owns. The destructor closes the connection, waits up to five seconds for the
 * closed callback, which frees the callback closure, then destroys the connection.
 */
#include "services/tidewire/internal/bus/nats_bus.hpp"

#include <nats/nats.h>

#include <boost/url/pct_string_view.hpp>
#include <optional>

namespace tidewire::bus {
namespace {

using qor::Fail;

// Bound on every flush wait: a broker that stops answering makes Publish, Subscribe and Ready fail
// after about 2 s instead of hanging.
constexpr int64_t kFlushTimeoutMs = 2000;

qor::Error Unavailable() { return qor::Error(qor::ErrorKind::kUnavailable, "NATS is unavailable"); }

// Removes "user:password@" after every "://" so no credential reaches a message.
std::string Redact(std::string text) {
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    from += 3;
    // The credential part ends at the first space, slash, comma, semicolon or quote; an @ beyond
    // that point belongs to other text and is left alone.
    std::size_t end = text.find_first_of(" /,;\"'", from);
    std::size_t at = text.find('@', from);
    if (at != std::string::npos && (end == std::string::npos || at < end)) {
      text.erase(from, at + 1 - from);
    }
  }
  return text;
}

qor::Error StatusError(natsStatus s) {
  return qor::Error(qor::ErrorKind::kUnavailable, natsStatus_GetText(s));
}

// The URL without its user information, and that information percent-decoded: the client
// library would otherwise present an encoded password as it stands.
struct splitURL {
  std::string url;
  // Absent when the authority holds no @; the password is then empty as well.
  std::optional<std::string> user;
  std::string password;
};
std::optional<splitURL> SplitUserInfo(std::string_view raw) {
  const std::size_t scheme = raw.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first /, ? or #, so an @ in a path or query is never taken as user
  // information.
  const std::size_t end = std::min(raw.find_first_of("/?#", start), raw.size());
  // rfind makes the last @ in the authority the split point; at < start rejects an @ found before
  // the scheme separator.
  const std::size_t at = raw.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return splitURL{std::string(raw), {}, {}};
  std::string_view userinfo = raw.substr(start, at - start);
  // The first colon splits user from password, so a password may itself contain colons; with no
  // colon the password is empty.
  const std::size_t colon = userinfo.find(':');
  auto user = boost::urls::make_pct_string_view(userinfo.substr(0, colon));
  auto password = boost::urls::make_pct_string_view(
      colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
  // The only failure: a malformed percent escape in either part.
  if (!user || !password) return std::nullopt;
  splitURL out;
  out.url = std::string(raw.substr(0, start)) + std::string(raw.substr(at + 1));
  out.user = user->decode();
  out.password = password->decode();
  return out;
}

// Heap-held so the address passed as the callback closure stays fixed while the subscription
// object that owns it is moved.
struct SubscriptionState {
  Handler handler;
};

// The bytes are copied and the message destroyed before the handler runs, so the message is
// released whatever the handler does; a zero-length message gives an empty Payload.
void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* state = static_cast<SubscriptionState*>(closure);
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
  Payload payload(data, data + natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  try {
    state->handler(std::move(payload));
  } catch (...) {
    // A handler's failure must not end the client's delivery thread.
  }
}

// What the client's callback thread touches. It may run after the adapter is gone (closing
// posts the last callbacks to that thread), so it owns a share of the signals and is freed by
// the closed callback, the last one the client makes.
struct CallbackState {
  std::shared_ptr<DisconnectionSignals> signals;
  std::mutex mu;
  std::condition_variable cv;
  // Set under mu by OnClosed; the destructor waits on cv until it is true.
  bool closed = false;
};

// Every loss offers a signal; losses before the next Receive collapse into the one pending signal.
void OnDisconnected(natsConnection*, void* closure) {
  static_cast<std::shared_ptr<CallbackState>*>(closure)->get()->signals->Offer();
}

// The shared pointer is copied out before the heap closure is deleted, so the state stays alive
// through the notify even after the bus has released its own share.
void OnClosed(natsConnection*, void* closure) {
  auto* held = static_cast<std::shared_ptr<CallbackState>*>(closure);
  std::shared_ptr<CallbackState> state = *held;
  delete held;
  std::lock_guard lock(state->mu);
  state->closed = true;
  state->cv.notify_all();
}

class natsSubscriptionImpl final : public Subscription {
 public:
  natsSubscriptionImpl(natsSubscription* value, std::unique_ptr<SubscriptionState> state)
      : value_(value), state_(std::move(state)) {}
  ~natsSubscriptionImpl() override {
    // The state must outlive every callback; the client stops them before destroying.
    natsSubscription_Unsubscribe(value_);
    natsSubscription_Destroy(value_);
  }
  // Stops further deliveries; the subscription and its handler state stay alive until the object
  // is destroyed.
  qor::Status Unsubscribe() override {
    natsStatus s = natsSubscription_Unsubscribe(value_);
    if (s != NATS_OK) return Fail(StatusError(s));
    return qor::Ok();
  }

 private:
  natsSubscription* value_;
  std::unique_ptr<SubscriptionState> state_;
};

}  // namespace

struct NATSBus::Impl {
  // Null until a connect succeeds; the destructor and Close test it before touching the client.
  natsConnection* connection = nullptr;
  std::shared_ptr<CallbackState> callbacks;

  // Only CONNECTED counts, so a reconnecting or closed connection is refused at once rather than
  // queued.
  bool Connected() const {
    return connection != nullptr && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
  }
};

void DisconnectionSignals::Offer() {
  // exchange returns the earlier value, so only the offer that turns pending from false to true
  // wakes waiters.
  if (pending_.exchange(true)) return;
  cv_.notify_all();
}

bool DisconnectionSignals::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return pending_.load(); });
  // exchange(false) both reports and consumes the signal; with a zero timeout this is a
  // non-blocking take.
  return pending_.exchange(false);
}

qor::Result<std::unique_ptr<NATSBus>> NewNATSBus(std::string_view raw_url,
                                                 std::string_view name) {
  if (raw_url.empty()) return Fail(qor::ErrorKind::kInvalidArgument, "NATS URL is required");
  std::unique_ptr<NATSBus> bus(new NATSBus());
  bus->disconnected_ = std::make_shared<DisconnectionSignals>();
  bus->impl_ = std::make_unique<NATSBus::Impl>();
  bus->impl_->callbacks = std::make_shared<CallbackState>();
  bus->impl_->callbacks->signals = bus->disconnected_;
  // An extra share, held on the heap and given to the client as the closure of both callbacks;
  // OnClosed deletes it, or this function does when no connection is made.
  auto* closure = new std::shared_ptr<CallbackState>(bus->impl_->callbacks);

  const std::string url(raw_url), client_name(name);
  auto split = SplitUserInfo(raw_url);
  if (!split) {
    delete closure;
    return Fail(qor::ErrorKind::kInvalidArgument, "connect NATS: invalid user information");
  }
  natsOptions* opts = nullptr;
  // Each step runs only if every earlier one succeeded, so s ends up holding the first failure.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, split->url.c_str());
  if (s == NATS_OK && split->user) {
    s = natsOptions_SetUserInfo(opts, split->user->c_str(), split->password.c_str());
  }
  if (s == NATS_OK) s = natsOptions_SetName(opts, client_name.c_str());
  // 5000 ms connect timeout, then unlimited reconnects (-1) spaced 1000 ms apart.
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 1000);
  if (s == NATS_OK) {
    s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, closure);
  }
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, OnClosed, closure);
  // One shared pool delivers for every subscription, each still in its own order.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s == NATS_OK) s = natsConnection_Connect(&bus->impl_->connection, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    std::string text = natsStatus_GetText(s);
    const char* last = nats_GetLastError(nullptr);
    // The client's last error text is more specific than the status text, so it replaces it when
    // present.
    if (last != nullptr && *last != '\0') text = last;
    std::string redacted = Redact(std::move(text));
    // The URL itself may be echoed without a scheme; never let its secret through.
    auto at = url.find('@');
    auto scheme = url.find("://");
    if (at != std::string::npos) {
      const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
      const std::string userinfo = url.substr(start, at - start);
      // Removes every copy of the raw user info, e.g. a bare "qor:pw" echoed without its scheme;
      // an empty user info is skipped because it would match everywhere.
      for (std::size_t p; !userinfo.empty() && (p = redacted.find(userinfo)) != std::string::npos;) {
        redacted.erase(p, userinfo.size());
      }
    }
    // No connection was made, so no callback will ever free the closure.
    bus->impl_->connection = nullptr;
    delete closure;
    return Fail(qor::Error(qor::ErrorKind::kUnavailable, redacted), "connect NATS");
  }
  return bus;
}

NATSBus::~NATSBus() {
  if (impl_ && impl_->connection != nullptr) {
    natsConnection_Close(impl_->connection);
    // Bounded: the closed callback comes right after the close on the client's thread.
    std::unique_lock lock(impl_->callbacks->mu);
    // The 5 s bound keeps destruction from hanging should the closed callback never arrive; the
    // connection is destroyed only after the wait.
    impl_->callbacks->cv.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return impl_->callbacks->closed; });
    lock.unlock();
    natsConnection_Destroy(impl_->connection);
  }
}

// The flush waits for the broker's reply, so success means the broker has received the message;
// the payload size is passed to the client as an int.
qor::Status NATSBus::Publish(const qor::Ctx&, std::string_view subject,
                             std::string_view payload) {
  if (!impl_ || !impl_->Connected()) return Fail(Unavailable());
  const std::string subj(subject);
  natsStatus s = natsConnection_Publish(impl_->connection, subj.c_str(), payload.data(),
                                        static_cast<int>(payload.size()));
  if (s != NATS_OK) return Fail(StatusError(s));
  s = natsConnection_FlushTimeout(impl_->connection, kFlushTimeoutMs);
  if (s != NATS_OK) return Fail(StatusError(s));
  return qor::Ok();
}

qor::Result<std::unique_ptr<Subscription>> NATSBus::Subscribe(std::string_view subject,
                                                              Handler handler) {
  if (!impl_ || !impl_->Connected()) return Fail(Unavailable());
  auto state = std::make_unique<SubscriptionState>(SubscriptionState{std::move(handler)});
  const std::string subj(subject);
  natsSubscription* sub = nullptr;
  natsStatus s =
      natsConnection_Subscribe(&sub, impl_->connection, subj.c_str(), OnMessage, state.get());
  if (s != NATS_OK) return Fail(StatusError(s));
  // The object takes ownership before the flush, so a failed flush destroys it and the
  // subscription with it.
  std::unique_ptr<Subscription> out =
      std::make_unique<natsSubscriptionImpl>(sub, std::move(state));
  s = natsConnection_FlushTimeout(impl_->connection, kFlushTimeoutMs);
  if (s != NATS_OK) return Fail(StatusError(s));  // out's destructor removes it
  return out;
}

qor::Status NATSBus::Ready() {
  if (!impl_ || !impl_->Connected()) return Fail(Unavailable());
  // A round trip, so Ready fails on a connection that reports connected but gets no answer within
  // 2 s.
  natsStatus s = natsConnection_FlushTimeout(impl_->connection, kFlushTimeoutMs);
  if (s != NATS_OK) return Fail(StatusError(s));
  return qor::Ok();
}

qor::Status NATSBus::Close() {
  // Only closes; destroying the connection and waiting for the closed callback are left to the
  // destructor.
  if (impl_ && impl_->connection != nullptr) natsConnection_Close(impl_->connection);
  return qor::Ok();
}

}  // namespace tidewire::bus
