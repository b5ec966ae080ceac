#include "services/tidewire/internal/capability_relay/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/capability_relay/frames.hpp"

namespace tidewire::capability_relay {
namespace {

using namespace std::chrono_literals;

// Records what the relay writes and closes.
class FakeConnection final : public capabilityConnection {
 public:
  qor::Status Write(const qor::Ctx&, std::string text) override {
    std::lock_guard lock(mu_);
    if (fail_writes_) return qor::Fail(qor::ErrorKind::kUnavailable, "gone");
    written_.push_back(std::move(text));
    return qor::Ok();
  }
  void Close(std::uint16_t code, std::string_view reason) override {
    std::lock_guard lock(mu_);
    close_ = std::make_pair(code, std::string(reason));
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::optional<std::pair<std::uint16_t, std::string>> closed() const {
    std::lock_guard lock(mu_);
    return close_;
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> written_;
  std::optional<std::pair<std::uint16_t, std::string>> close_;
  bool fail_writes_ = false;
};

class NoIntrospector final : public ClientCapabilityIntrospector {
 public:
  qor::Result<ClientCapabilityBinding> ValidateHost(const qor::Ctx&, std::string_view,
                                                    const ClientCapabilityScope&) const override {
    return qor::Fail(ErrDenied);
  }
  qor::Result<AgentRuntimeIdentity> ValidateRuntime(const qor::Ctx&, std::string_view,
                                                    std::string_view,
                                                    std::string_view) const override {
    return qor::Fail(ErrDenied);
  }
};

const qor::Time kStart = qor::Time{} + std::chrono::hours(24 * 365 * 56);

ClientCapabilityBinding Binding(std::string owner = "user_1", std::int64_t generation = 3) {
  ClientCapabilityBinding b;
  b.id = "ccb_1";
  b.protocol = "client-capabilities/1";
  b.workspace_id = "ws_1";
  b.owner_user_id = std::move(owner);
  b.agent_id = "agent_1";
  b.session_id = "sess_1";
  b.device_id = "dev_1";
  b.host_generation = generation;
  b.binding_generation = 1;
  return b;
}

class RegistryTest : public ::testing::Test {
 protected:
  struct Host {
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    std::shared_ptr<capabilityHostPeer> peer;
  };
  struct Runtime {
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    std::shared_ptr<capabilityRuntimePeer> peer;
  };

  Host MakeHost(ClientCapabilityBinding b = Binding()) {
    Host h;
    const std::string key = capabilityKey(ClientCapabilityScope{.workspace_id = b.workspace_id,
                                                                .owner_user_id = "",
                                                                .agent_id = b.agent_id,
                                                                .session_id = b.session_id,
                                                                .device_id = b.device_id,
                                                                .generation = b.host_generation});
    h.peer =
        std::make_shared<capabilityHostPeer>(h.conn, std::move(b), "host-token", key, clock_.Now());
    return h;
  }

  Runtime MakeRuntime() {
    Runtime r;
    r.peer = std::make_shared<capabilityRuntimePeer>(
        r.conn, "rt-token", AgentRuntimeIdentity{"ws_1", "agent_1", "runtime", "tok"},
        ClientCapabilityScope{.workspace_id = "ws_1",
                              .owner_user_id = "",
                              .agent_id = "agent_1",
                              .session_id = "sess_1",
                              .device_id = "dev_1",
                              .generation = 3});
    return r;
  }

  // Lists a call on both tables, as the runtime socket does.
  std::shared_ptr<capabilityPendingCall> Pend(const Host& h, const Runtime& r, std::string relay_id,
                                              std::string original_id, std::string classification) {
    auto call = std::make_shared<capabilityPendingCall>(capabilityPendingCall{
        std::move(relay_id), std::move(original_id), std::move(classification), h.peer, r.peer});
    EXPECT_TRUE(r.peer->addPending(call));
    EXPECT_TRUE(h.peer->addPending(call));
    return call;
  }

  qor::FakeClock clock_{kStart};
  NoIntrospector introspector_;
  capabilityRelay relay_{introspector_, clock_};
};

TEST_F(RegistryTest, ReplacementFailsPendingCallsOfTheOldHost) {
  Host first = MakeHost();
  relay_.registerHost(first.peer);
  Runtime rt = MakeRuntime();
  Pend(first, rt, "capc_a", "call_a", "mutating");
  Pend(first, rt, "capc_b", "call_b", "read_only");

  Host second = MakeHost(Binding("user_2"));  // same key under another owner
  relay_.registerHost(second.peer);

  EXPECT_EQ(relay_.host(first.peer->scope()), second.peer);
  ASSERT_TRUE(first.conn->closed());
  EXPECT_EQ(*first.conn->closed(),
            std::make_pair(std::uint16_t{1008}, std::string("host connection replaced")));
  EXPECT_FALSE(second.conn->closed());
  EXPECT_TRUE(first.peer->heartbeatExpired(clock_.Now()));
  EXPECT_FALSE(first.peer->addPending(std::make_shared<capabilityPendingCall>()));
  const auto got = rt.conn->written();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"type":"client_tool_result","callId":"call_a","ok":false,)"
                    R"("error":{"code":"host_transport_lost"},"indeterminate":true})");
  EXPECT_EQ(got[1], R"({"type":"client_tool_result","callId":"call_b","ok":false,)"
                    R"("error":{"code":"host_transport_lost"}})");
  EXPECT_EQ(rt.peer->pendingCall("call_a"), nullptr);
  EXPECT_EQ(rt.peer->pendingCall("call_b"), nullptr);

  // The old socket's own end leaves the newer registration alone and answers nothing twice.
  relay_.unregisterHost(first.peer, "host_transport_lost");
  EXPECT_EQ(relay_.host(first.peer->scope()), second.peer);
  EXPECT_EQ(rt.conn->written().size(), 2u);
}

TEST_F(RegistryTest, NewerGenerationIsAnotherKey) {
  Host older = MakeHost(Binding("user_1", 3));
  Host newer = MakeHost(Binding("user_1", 4));
  relay_.registerHost(older.peer);
  relay_.registerHost(newer.peer);
  EXPECT_FALSE(older.conn->closed());
  EXPECT_EQ(relay_.host(older.peer->scope()), older.peer);
  EXPECT_EQ(relay_.host(newer.peer->scope()), newer.peer);
  relay_.unregisterHost(older.peer, "host_transport_lost");
  EXPECT_EQ(relay_.host(older.peer->scope()), nullptr);
  EXPECT_EQ(relay_.host(newer.peer->scope()), newer.peer);
}

TEST_F(RegistryTest, HeartbeatExpiry) {
  Host h = MakeHost();
  struct Case {
    const char* name;
    qor::Nanos since_beat;
    bool expired;
  };
  const Case cases[] = {
      {"fresh", 0ns, false},
      {"exactly 30 s", 30s, false},
      {"just over 30 s", 30s + 1ns, true},
      {"31 s", 31s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.peer->heartbeatExpired(kStart + c.since_beat), c.expired);
  }
  h.peer->touch(kStart + 31s);
  EXPECT_FALSE(h.peer->heartbeatExpired(kStart + 61s));
  EXPECT_TRUE(h.peer->heartbeatExpired(kStart + 62s));
}

TEST_F(RegistryTest, PendingLimitsAndDuplicates) {
  Host h = MakeHost();
  Runtime rt = MakeRuntime();
  for (std::size_t i = 0; i < kMaxPendingCalls; ++i) {
    Pend(h, rt, "capc_" + std::to_string(i), "call_" + std::to_string(i), "read_only");
  }
  auto extra = std::make_shared<capabilityPendingCall>(
      capabilityPendingCall{"capc_x", "call_x", "read_only", h.peer, rt.peer});
  EXPECT_FALSE(rt.peer->addPending(extra));
  EXPECT_FALSE(h.peer->addPending(extra));

  auto answered = h.peer->takePending("capc_0");
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(h.peer->takePending("capc_0"), nullptr);  // a second answer finds nothing
  rt.peer->removePending(answered->original_id);
  EXPECT_TRUE(rt.peer->addPending(extra));
  EXPECT_TRUE(h.peer->addPending(extra));

  auto same_id = std::make_shared<capabilityPendingCall>(
      capabilityPendingCall{"capc_y", "call_1", "read_only", h.peer, rt.peer});
  h.peer->takePending("capc_1");
  EXPECT_FALSE(rt.peer->addPending(same_id));  // call_1 is still pending on the runtime
  auto same_relay = std::make_shared<capabilityPendingCall>(
      capabilityPendingCall{"capc_2", "call_new", "read_only", h.peer, rt.peer});
  EXPECT_FALSE(h.peer->addPending(same_relay));
}

TEST_F(RegistryTest, CancelAllWithdrawsAtEachHost) {
  Host a = MakeHost();
  Host b = MakeHost(Binding("user_1", 9));
  Runtime rt = MakeRuntime();
  Pend(a, rt, "capc_a", "call_1", "mutating");
  Pend(b, rt, "capc_b", "call_2", "read_only");
  rt.peer->cancelAll(qor::Ctx::Background());
  EXPECT_EQ(a.conn->written(),
            std::vector<std::string>{R"({"type":"client_tool_cancel","callId":"capc_a"})"});
  EXPECT_EQ(b.conn->written(),
            std::vector<std::string>{R"({"type":"client_tool_cancel","callId":"capc_b"})"});
  EXPECT_EQ(a.peer->takePending("capc_a"), nullptr);
  EXPECT_EQ(b.peer->takePending("capc_b"), nullptr);
  EXPECT_EQ(rt.peer->pendingCall("call_1"), nullptr);
  EXPECT_TRUE(rt.conn->written().empty());  // withdrawn calls get no result
}

TEST_F(RegistryTest, FailHostOnceAndKeepsNewerCallUnderTheSameId) {
  Host h = MakeHost();
  relay_.registerHost(h.peer);
  Runtime rt = MakeRuntime();
  Pend(h, rt, "capc_a", "call_1", "read_only");
  // The runtime already let go of call_1 and placed a new call under the same id elsewhere.
  rt.peer->removePending("call_1");
  Host other = MakeHost(Binding("user_1", 5));
  Pend(other, rt, "capc_b", "call_1", "read_only");

  rt.conn->FailWrites();  // a failed write to the runtime is ignored
  relay_.unregisterHost(h.peer, "host_access_revoked");
  relay_.failHost(*h.peer, "host_transport_lost");
  ASSERT_NE(rt.peer->pendingCall("call_1"), nullptr);
  EXPECT_EQ(rt.peer->pendingCall("call_1")->relay_id, "capc_b");
  EXPECT_EQ(relay_.host(h.peer->scope()), nullptr);
  EXPECT_FALSE(h.conn->closed());  // the host's own loop closes it
}

}  // namespace
}  // namespace tidewire::capability_relay
