#pragma once
// Test support for the database tests of the server's workers and realtime sockets: the
// Server over the migrated schema, a real nats-server as its bus, keelhouse's decisions
// faked, and stand-ins for the media and documents control servers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libs/testkit/standin_http.hpp"
#include "services/tidewire/internal/bus/nats_bus.hpp"
#include "services/tidewire/internal/bus/nats_server_testing.hpp"
#include "services/tidewire/internal/grants/control.hpp"
#include "services/tidewire/internal/postgres/pgtest_fixture.hpp"
#include "services/tidewire/internal/server/server.hpp"
#include "services/tidewire/internal/server/server_testing.hpp"

namespace tidewire::server::testing {

// Builds a unique directory name from QOR_TEST_TMPDIR, or /tmp when it is unset, followed by the
// given name and six X's that mkdtemp replaces. For example, "live-nats" gives something like
// /tmp/live-natsQ3x9Zk.
inline std::string LiveTempDir(std::string_view name) {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  std::string tmpl =
      std::string(base != nullptr ? base : "/tmp") + "/" + std::string(name) + "XXXXXX";
  // mkdtemp rewrites the X's in tmpl's own buffer and returns that buffer, which is then copied
  // into the returned string.
  return ::mkdtemp(tmpl.data());
}

// A bus that forwards to another and can be switched off, fail one subject's subscription,
// and counts what it was asked.
class SwitchBus final : public bus::Bus, public bus::BusDisconnectionSource {
 public:
  explicit SwitchBus(bus::NATSBus& inner) : inner_(inner) {}
  qor::Status Publish(const qor::Ctx& ctx, std::string_view subject,
                      std::string_view payload) override {
    // Only Publish looks at down, so setting it simulates a publish outage while existing and new
    // subscriptions keep working through NATS.
    if (down) return qor::Fail(qor::ErrorKind::kUnavailable, "NATS is unavailable");
    return inner_.Publish(ctx, subject, payload);
  }
  qor::Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view subject,
                                                            bus::Handler handler) override {
    // Counts every request, including refused subjects and subscriptions the inner bus fails to
    // make.
    subscribes.fetch_add(1);
    if (subject == refuse_subject) {
      return qor::Fail(qor::ErrorKind::kUnavailable, "NATS is unavailable");
    }
    auto sub = inner_.Subscribe(subject, std::move(handler));
    if (!sub) return sub;
    // Incremented only after the inner bus succeeds; the counted wrapper decrements it when the
    // subscription is removed.
    live.fetch_add(1);
    return std::unique_ptr<bus::Subscription>(new counted(std::move(*sub), live));
  }
  qor::Status Ready() override { return inner_.Ready(); }
  qor::Status Close() override {
    closes.fetch_add(1);
    return inner_.Close();
  }
  bus::DisconnectionSignals& Disconnections() override { return inner_.Disconnections(); }

  std::atomic<bool> down{false};
  std::string refuse_subject;  // set before Start
  std::atomic<int> subscribes{0};
  std::atomic<int> live{0};  // subscriptions not yet removed
  std::atomic<int> closes{0};

 private:
  class counted final : public bus::Subscription {
   public:
    counted(std::unique_ptr<bus::Subscription> inner, std::atomic<int>& live)
        : inner_(std::move(inner)), live_(live) {}
    ~counted() override { Unsubscribe(); }
    qor::Status Unsubscribe() override {
      // done_ makes the decrement happen once, even when a test calls Unsubscribe and the
      // destructor calls it again. The call is still forwarded to the inner subscription every
      // time.
      if (!done_.exchange(true)) live_.fetch_sub(1);
      return inner_->Unsubscribe();
    }

   private:
    std::unique_ptr<bus::Subscription> inner_;
    std::atomic<int>& live_;
    std::atomic<bool> done_{false};
  };
  bus::NATSBus& inner_;
};

// Messages of one subject pattern, waited on with a bound.
struct BusInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // guarded by mu

  bus::Handler handler() {
    return [this](bus::Payload p) {
      std::lock_guard lock(mu);
      got.emplace_back(p.begin(), p.end());
      cv.notify_all();
    };
  }
  // Returns true as soon as at least n messages have arrived in total since construction, because
  // got is never cleared. Returns false if the timeout passes first.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
  }
  // Returns a copy, so callers can inspect the messages without holding mu while handlers keep
  // appending.
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

class LiveServerTest : public postgres::StoreTest {
 protected:
  LiveServerTest() : nats_(LiveTempDir("live-nats"), "qor", "live-bus-secret-0123") {}

  void SetUp() override {
    ASSERT_TRUE(nats_.Start());
    auto b = bus::NewNATSBus(nats_.url(), "live-test");
    ASSERT_TRUE(b) << b.error().Message();
    nats_bus_ = std::move(*b);
    // switch_ keeps a reference to *nats_bus_. nats_bus_ is declared before switch_, so it is
    // destroyed after it.
    switch_ = std::make_unique<SwitchBus>(*nats_bus_);
    ASSERT_TRUE(media_.Start());
    ASSERT_TRUE(documents_.Start());
    auto m = grants::NewHTTPLiveKitControl(media_.base_url(), kLiveKitKey, kLiveKitSecret);
    ASSERT_TRUE(m) << m.error().Message();
    media_control_ = std::move(*m);
    auto d = grants::NewHTTPDocumentControl(documents_.base_url(), std::string(40, 'h'));
    ASSERT_TRUE(d) << d.error().Message();
    document_control_ = std::move(*d);
    // Rows other tests of this binary left behind are not this test's.
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "UPDATE collaboration_event_outbox SET published_at = now() "
                            "WHERE published_at IS NULL",
                            {}));
    // Leftover grants would otherwise be counted or revoked by this test's server.
    ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM active_collaboration_grants", {}));
  }

  // Only pointers to bus, clock and the fixture's members are stored, so all of them must outlive
  // the Server built from these options. Tests pass either switch_ or *nats_bus_ as the bus.
  ServerOptions LiveOptions(bus::Bus& bus, const qor::Clock& clock) {
    ServerOptions o;
    o.internal_service_token = kInternalToken;
    o.authorizer = &authorizer_;
    o.events = &store_;
    o.replay = &store_;
    o.bus = &bus;
    o.ticket_signing_key = kTicketKey;
    o.document_signing_key = kDocumentKey;
    o.livekit_api_key = kLiveKitKey;
    o.livekit_secret = kLiveKitSecret;
    o.livekit_public_url = kLiveKitPublicURL;
    o.media_control = media_control_.get();
    o.document_control = document_control_.get();
    o.allowed_origins = {"qor-app://renderer"};
    // Server threads may log while a test calls Logged, so each line is appended under log_mu_.
    o.logger = qor::log::Logger(qor::log::LoggerOptions{.sink = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      server_lines_.emplace_back(line);
    }});
    o.clock = &clock;
    return o;
  }
  std::unique_ptr<Server> MakeServer(ServerOptions options) {
    auto s = NewServer(std::move(options));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Matches "level" and "msg" as adjacent JSON members in that order. For example, Logged("warn",
  // "x") looks for "level":"warn","msg":"x" as a substring of some captured line.
  bool Logged(std::string_view level, std::string_view msg) {
    const std::string want =
        "\"level\":\"" + std::string(level) + "\",\"msg\":\"" + std::string(msg) + "\"";
    std::lock_guard lock(log_mu_);
    for (const std::string& l : server_lines_) {
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  }

  bus::testing::NatsServer nats_;
  std::unique_ptr<bus::NATSBus> nats_bus_;
  std::unique_ptr<SwitchBus> switch_;
  FakeAuthorizer authorizer_;
  qor::testkit::StandinHttp media_;
  qor::testkit::StandinHttp documents_;
  std::unique_ptr<grants::HTTPLiveKitControl> media_control_;
  std::unique_ptr<grants::HTTPDocumentControl> document_control_;
  std::mutex log_mu_;
  std::vector<std::string> server_lines_;  // guarded by log_mu_
};

}  // namespace tidewire::server::testing
