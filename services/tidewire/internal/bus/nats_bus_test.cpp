/*
 * Runs NATSBus against a real NATS server, started by the test helper in a temporary directory
 * with a user and password. Inbox gathers each handler's payloads under a mutex so tests can wait
 * on them with a bound. The tests stop, restart and pause the server to show several things:
 * publishes while down are refused at once and never delivered later, and an unconfirmed
 * subscription leaves nothing behind. They also show that disconnection signals collapse to one
 * and that credentials never appear in connect errors.
 */
#include "services/tidewire/internal/bus/nats_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "services/tidewire/internal/bus/nats_server_testing.hpp"

namespace tidewire::bus {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A distinctive text, so its absence from an error message is a meaningful check.
const char kPassword[] = "bus-secret-3f9a";

// Messages one handler received, waited on with a bound.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Payload> got;

  // The handler captures this, so each Inbox must outlive the subscription using it; the tests
  // declare it before the subscription for that reason.
  Handler handler() {
    return [this](Payload p) {
      std::lock_guard lock(mu);
      got.push_back(std::move(p));
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n, milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
  }
  bool WaitForText(const std::string& text, milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      for (const Payload& p : got) {
        if (std::string(p.begin(), p.end()) == text) return true;
      }
      return false;
    });
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

std::string TempDir() {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/natsXXXXXX";
  // mkdtemp fills in the six X's in place; QOR_TEST_TMPDIR replaces /tmp as the base.
  return ::mkdtemp(tmpl.data());
}

// Bounded wait for the client to be back after a broker restart.
bool WaitReady(NATSBus& bus) {
  // 100 tries 50 ms apart: about 5 s in all.
  for (int i = 0; i < 100; ++i) {
    if (bus.Ready()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

class NATSBusTest : public ::testing::Test {
 protected:
  NATSBusTest() : server_(TempDir(), "qor", kPassword) {}
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  testing::NatsServer server_;
};

// Each bus also receives its own message, the empty payload arrives as an empty Payload, and
// calling Close twice succeeds both times.
TEST_F(NATSBusTest, TwoProcessesReceiveEachOthersMessages) {
  auto a = NewNATSBus(server_.url(), "qor-tidewire").value();
  auto b = NewNATSBus(server_.url(), "qor-tidewire").value();
  Inbox in_a, in_b;
  auto sa = a->Subscribe("qx.collaboration.presence.*", in_a.handler()).value();
  auto sb = b->Subscribe("qx.collaboration.presence.*", in_b.handler()).value();
  ASSERT_TRUE(a->Publish(qor::Ctx::Background(), "qx.collaboration.presence.ws1", "from-a"));
  ASSERT_TRUE(b->Publish(qor::Ctx::Background(), "qx.collaboration.presence.ws1", ""));
  ASSERT_TRUE(in_a.WaitFor(2, seconds(5)));
  ASSERT_TRUE(in_b.WaitFor(2, seconds(5)));
  for (Inbox* in : {&in_a, &in_b}) {
    std::lock_guard lock(in->mu);
    EXPECT_EQ(std::string(in->got[0].begin(), in->got[0].end()), "from-a");
    EXPECT_TRUE(in->got[1].empty());
  }
  EXPECT_TRUE(a->Ready());
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(a->Close());
}

TEST_F(NATSBusTest, BrokerLossAndReturn) {
  auto pub = NewNATSBus(server_.url(), "qor-tidewire").value();
  auto sub = NewNATSBus(server_.url(), "qor-tidewire").value();
  Inbox in;
  auto s = sub->Subscribe("qx.t", in.handler()).value();

  server_.Stop();
  // Waiting for the publisher's signal ensures the client has noticed the loss, so the next
  // publish is refused rather than queued.
  ASSERT_TRUE(pub->Disconnections().Receive(seconds(5)));
  auto down = pub->Publish(qor::Ctx::Background(), "qx.t", "while-down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "NATS is unavailable");
  EXPECT_EQ(pub->Ready().error().Message(), "NATS is unavailable");

  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(WaitReady(*pub));
  ASSERT_TRUE(WaitReady(*sub));
  ASSERT_TRUE(pub->Publish(qor::Ctx::Background(), "qx.t", "after"));
  ASSERT_TRUE(in.WaitFor(1, seconds(5)));
  std::lock_guard lock(in.mu);
  ASSERT_EQ(in.got.size(), 1u);  // the message refused while down never arrives
  EXPECT_EQ(std::string(in.got[0].begin(), in.got[0].end()), "after");
}

TEST_F(NATSBusTest, SubscribeNotConfirmedLeavesNoSubscription) {
  auto bus = NewNATSBus(server_.url(), "qor-tidewire").value();
  auto other = NewNATSBus(server_.url(), "qor-tidewire").value();
  Inbox lost;
  // Pause keeps the connection open but unanswered, so Subscribe passes the connected check and
  // fails on the 2 s flush, not with "NATS is unavailable".
  ASSERT_TRUE(server_.Pause());
  const auto start = std::chrono::steady_clock::now();
  auto got = bus->Subscribe("qx.flush", lost.handler());
  const auto took = std::chrono::steady_clock::now() - start;
  server_.Resume();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message(), "NATS is unavailable");
  // The 2 s flush bound, with slack on both sides.
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, seconds(4));

  // A probe on the same connection sees two messages in turn; the removed subscription
  // would have had the first one delivered by then.
  ASSERT_TRUE(WaitReady(*bus));
  Inbox probe;
  auto p = bus->Subscribe("qx.flush", probe.handler()).value();
  ASSERT_TRUE(other->Publish(qor::Ctx::Background(), "qx.flush", "m1"));
  ASSERT_TRUE(probe.WaitFor(1, seconds(5)));
  ASSERT_TRUE(other->Publish(qor::Ctx::Background(), "qx.flush", "m2"));
  ASSERT_TRUE(probe.WaitFor(2, seconds(5)));
  EXPECT_EQ(lost.size(), 0u);
}

// Publishes every 10 ms across a stop and restart; every payload that arrives must belong to a
// publish that succeeded, so the client never resends a refused or timed-out message.
TEST_F(NATSBusTest, PublishThroughAWholeReconnect) {
  auto pub = NewNATSBus(server_.url(), "qor-tidewire").value();
  auto sub = NewNATSBus(server_.url(), "qor-tidewire").value();
  Inbox in;
  auto s = sub->Subscribe("qx.r", in.handler()).value();

  std::set<std::string> published;
  int n = 0;
  // One publish; true once it succeeded.
  auto publish = [&] {
    const std::string payload = "m" + std::to_string(n++);
    const auto start = std::chrono::steady_clock::now();
    qor::Status got = pub->Publish(qor::Ctx::Background(), "qx.r", payload);
    const auto took = std::chrono::steady_clock::now() - start;
    if (got) {
      published.insert(payload);
      return true;
    }
    if (got.error().Message() == "NATS is unavailable") {
      // A refusal on a known-lost connection comes within 100 ms; any other failure ends within
      // the 2 s flush plus slack.
      EXPECT_LT(took, milliseconds(100)) << "refused at once";
    } else {
      EXPECT_LT(took, milliseconds(2500)) << got.error().Message();  // the flush bound
    }
    return false;
  };

  server_.Stop();
  // Keeps publishing, at most 500 times, until the loss is signalled, peeking at pending without
  // taking the signal.
  for (int i = 0; i < 500 && !pub->Disconnections().pending(); ++i) {
    publish();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(pub->Disconnections().Receive(milliseconds(0)));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(publish());  // down: refused, nothing queued

  ASSERT_TRUE(server_.Start());
  bool back = false;
  for (int i = 0; i < 1000 && !back; ++i) {
    back = publish();
    if (!back) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(back);
  ASSERT_TRUE(WaitReady(*sub));
  ASSERT_TRUE(pub->Publish(qor::Ctx::Background(), "qx.r", "end"));
  ASSERT_TRUE(in.WaitForText("end", seconds(5)));
  std::lock_guard lock(in.mu);
  for (const Payload& p : in.got) {
    const std::string text(p.begin(), p.end());
    EXPECT_TRUE(text == "end" || published.contains(text))
        << text << " arrived though its publish failed";
  }
}

// Two offers before a Receive leave a single signal.
TEST(DisconnectionSignals, HoldOnePendingSignal) {
  DisconnectionSignals d;
  d.Offer();
  d.Offer();
  EXPECT_TRUE(d.Receive(milliseconds(0)));
  EXPECT_FALSE(d.Receive(milliseconds(0)));
}

TEST_F(NATSBusTest, TwoLossesUnreadLeaveOneSignal) {
  auto bus = NewNATSBus(server_.url(), "qor-tidewire").value();
  for (int i = 0; i < 2; ++i) {
    server_.Stop();
    // Bounded wait for the client to notice, without reading the signal.
    for (int j = 0; j < 100 && bus->Ready(); ++j) std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(WaitReady(*bus));
  }
  // Two losses with no Receive between them leave exactly one pending signal.
  EXPECT_TRUE(bus->Disconnections().Receive(milliseconds(0)));
  EXPECT_FALSE(bus->Disconnections().Receive(milliseconds(0)));
}

TEST_F(NATSBusTest, WrongPasswordHidesCredentials) {
  // The wrong password contains kPassword, so the checks cover both the URL echo and its
  // redaction: neither the password nor the "qor:" prefix may appear.
  const std::string url =
      "nats://qor:wrong-" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(server_.port());
  auto got = NewNATSBus(url, "qor-tidewire");
  ASSERT_FALSE(got);
  const std::string msg = got.error().Message();
  EXPECT_TRUE(msg.starts_with("connect NATS: ")) << msg;
  EXPECT_EQ(msg.find(kPassword), std::string::npos) << msg;
  EXPECT_EQ(msg.find("qor:"), std::string::npos) << msg;
  EXPECT_EQ(NewNATSBus("", "x").error().Message(), "NATS URL is required");
}

}  // namespace
}  // namespace tidewire::bus
