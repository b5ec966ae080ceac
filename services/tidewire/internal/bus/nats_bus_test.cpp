#include "services/tidewire/internal/bus/nats_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "services/tidewire/internal/bus/nats_server_testing.hpp"

namespace tidewire::bus {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char kPassword[] = "bus-secret-3f9a";

// Messages one handler received, waited on with a bound.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Payload> got;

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
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

std::string TempDir() {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/natsXXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Bounded wait for the client to be back after a broker restart.
bool WaitReady(NATSBus& bus) {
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
  EXPECT_TRUE(bus->Disconnections().Receive(milliseconds(0)));
  EXPECT_FALSE(bus->Disconnections().Receive(milliseconds(0)));
}

TEST_F(NATSBusTest, WrongPasswordHidesCredentials) {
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
