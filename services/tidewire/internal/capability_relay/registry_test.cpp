/*
 * Exercises capabilityRelay and its two peer types through fakes: FakeConnection records each
 * write and close, ScriptedIntrospector answers host and runtime validation as a test sets it, and
 * a FakeClock supplies time. RegistryTest builds host peers keyed from their binding and runtime
 * peers with one fixed scope, and Pend lists a call on both peers' tables the way the runtime
 * socket would. FrameTest registers one host and one runtime, feeds raw JSON frames through the
 * two frame handlers and checks the exact text each side is sent. TearDown withdraws every
 * runtime's calls so that peers and calls holding each other are released.
 */
#include "services/tidewire/internal/capability_relay/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/capability_relay/frames.hpp"

namespace tidewire::capability_relay {
namespace {

using namespace std::chrono_literals;

// Records what the relay writes and closes.
class FakeConnection final : public capabilityConnection {
 public:
  // The hook is taken out under the lock, so it runs at most once. It then runs with the lock
  // released, so it may reach back into the relay, and through it this connection, without
  // blocking on mu_. The failure check comes after the hook, and a failed write is never recorded
  // in written().
  qor::Status Write(const qor::Ctx&, std::string text) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mu_);
      during = std::exchange(during_write_, nullptr);
    }
    if (during) during();
    std::lock_guard lock(mu_);
    if (fail_writes_) return qor::Fail(qor::ErrorKind::kUnavailable, "gone");
    written_.push_back(std::move(text));
    return qor::Ok();
  }
  // Runs once, inside the next write, before it fails or succeeds.
  void DuringNextWrite(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    during_write_ = std::move(fn);
  }
  // Keeps only the latest close; closed() stays empty until something closes the socket.
  void Close(std::uint16_t code, std::string_view reason) override {
    std::lock_guard lock(mu_);
    close_ = std::make_pair(code, std::string(reason));
  }
  // Returns a copy, so a test can compare it while the relay keeps writing.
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
  std::function<void()> during_write_;
};

// keelhouse as a script: the binding it answers for hosts (none: refused) and whether it
// accepts the runtime, changeable between calls.
class ScriptedIntrospector final : public ClientCapabilityIntrospector {
 public:
  // Ignores the token and scope: with no binding set every host is refused with ErrDenied,
  // otherwise every host gets the same binding.
  qor::Result<ClientCapabilityBinding> ValidateHost(const qor::Ctx&, std::string_view,
                                                    const ClientCapabilityScope&) const override {
    std::lock_guard lock(mu_);
    if (!host_) return qor::Fail(ErrDenied);
    return *host_;
  }
  // Echoes the workspace and agent from the frame into the identity; the other two fields are
  // fixed.
  qor::Result<AgentRuntimeIdentity> ValidateRuntime(const qor::Ctx&, std::string_view,
                                                    std::string_view ws,
                                                    std::string_view agent) const override {
    std::lock_guard lock(mu_);
    if (!runtime_ok_) return qor::Fail(ErrDenied);
    return AgentRuntimeIdentity{std::string(ws), std::string(agent), "runtime", "tok"};
  }
  void SetHost(std::optional<ClientCapabilityBinding> b) {
    std::lock_guard lock(mu_);
    host_ = std::move(b);
  }
  void SetRuntime(bool ok) {
    std::lock_guard lock(mu_);
    runtime_ok_ = ok;
  }

 private:
  mutable std::mutex mu_;
  std::optional<ClientCapabilityBinding> host_;
  bool runtime_ok_ = true;
};

// The fake clock starts here, and heartbeat cases are offsets from it, e.g. kStart + 31s.
const qor::Time kStart = qor::Time{} + std::chrono::hours(24 * 365 * 56);

// Host generation 3 matches the runtime scope and the generation in every Call frame; the two
// tools give one read_only and one mutating case for the classification checks.
ClientCapabilityBinding RegistryBinding(std::string owner = "user_1", std::int64_t generation = 3) {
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
  b.tools = {{"fs", "read_file", "read_only"}, {"fs", "write_file", "mutating"}};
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

  // The owner is left out of the key, so two bindings differing only by owner share a key, while a
  // different host_generation gives another one. The peer's last heartbeat starts at the clock's
  // current time.
  Host MakeHost(ClientCapabilityBinding b = RegistryBinding()) {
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

  // Calls and peers hold each other until a socket's end withdraws the calls; a test that
  // leaves calls pending ends the way a runtime socket does.
  void TearDown() override {
    for (const auto& runtime : runtimes_) runtime->cancelAll(qor::Ctx::Background());
  }

  // Its scope matches RegistryBinding() at generation 3, so the default host serves it; every
  // runtime is kept for TearDown.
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
    runtimes_.push_back(r.peer);
    return r;
  }

  // Lists a call on both tables, as the runtime socket does.
  std::shared_ptr<capabilityPendingCall> Pend(const Host& h, const Runtime& r, std::string relay_id,
                                              std::string original_id, std::string classification) {
    auto call = std::make_shared<capabilityPendingCall>(capabilityPendingCall{
        std::move(relay_id), std::move(original_id), std::move(classification), h.peer, r.peer});
    // Runtime first, then host; EXPECT rather than ASSERT so a refusal is reported and the test
    // goes on.
    EXPECT_TRUE(r.peer->addPending(call));
    EXPECT_TRUE(h.peer->addPending(call));
    return call;
  }

  // Declared before relay_, which keeps references to both, because members are built in
  // declaration order.
  qor::FakeClock clock_{kStart};
  ScriptedIntrospector introspector_;
  capabilityRelay relay_{introspector_, clock_};
  std::vector<std::shared_ptr<capabilityRuntimePeer>> runtimes_;
};

TEST_F(RegistryTest, ReplacementFailsPendingCallsOfTheOldHost) {
  Host first = MakeHost();
  relay_.registerHost(first.peer);
  Runtime rt = MakeRuntime();
  Pend(first, rt, "capc_a", "call_a", "mutating");
  Pend(first, rt, "capc_b", "call_b", "read_only");

  Host second = MakeHost(RegistryBinding("user_2"));  // same key under another owner
  relay_.registerHost(second.peer);

  // The old peer's scope still maps to the shared key, which now resolves to the new peer.
  EXPECT_EQ(relay_.host(first.peer->scope()), second.peer);
  ASSERT_TRUE(first.conn->closed());
  EXPECT_EQ(*first.conn->closed(),
            std::make_pair(std::uint16_t{1008}, std::string("host connection replaced")));
  EXPECT_FALSE(second.conn->closed());
  // A replaced peer is closed, so it reads as expired and refuses new calls whatever the time.
  EXPECT_TRUE(first.peer->heartbeatExpired(clock_.Now()));
  EXPECT_FALSE(first.peer->addPending(std::make_shared<capabilityPendingCall>()));
  const auto got = rt.conn->written();
  ASSERT_EQ(got.size(), 2u);
  // The mutating call fails with indeterminate:true, the read_only one without the field, and both
  // leave the runtime's table.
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

// host_generation is part of the key, so generations 3 and 4 sit side by side and neither replaces
// the other.
TEST_F(RegistryTest, NewerGenerationIsAnotherKey) {
  Host older = MakeHost(RegistryBinding("user_1", 3));
  Host newer = MakeHost(RegistryBinding("user_1", 4));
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
  // The limit is inclusive: exactly 30 s after the beat is still alive, 30 s plus 1 ns is expired.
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
  // A heartbeat at 31 s restarts the window: 61 s is exactly 30 s later and still alive, 62 s is
  // over.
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

  // Answering frees only the host slot; the runtime slot is freed by removePending, and only then
  // does the extra call fit on both.
  auto answered = h.peer->takePending("capc_0");
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(h.peer->takePending("capc_0"), nullptr);  // a second answer finds nothing
  rt.peer->removePending(answered->original_id);
  EXPECT_TRUE(rt.peer->addPending(extra));
  EXPECT_TRUE(h.peer->addPending(extra));

  auto same_id = std::make_shared<capabilityPendingCall>(
      capabilityPendingCall{"capc_y", "call_1", "read_only", h.peer, rt.peer});
  // The host then holds 127 calls (128, minus capc_0, plus capc_x, minus capc_1), so refusing
  // capc_2 below is for the duplicate relay id, not the limit.
  h.peer->takePending("capc_1");
  EXPECT_FALSE(rt.peer->addPending(same_id));  // call_1 is still pending on the runtime
  auto same_relay = std::make_shared<capabilityPendingCall>(
      capabilityPendingCall{"capc_2", "call_new", "read_only", h.peer, rt.peer});
  EXPECT_FALSE(h.peer->addPending(same_relay));
}

// The two hosts differ in generation and are never registered with the relay; cancelAll reaches
// each through the host recorded in the call.
TEST_F(RegistryTest, CancelAllWithdrawsAtEachHost) {
  Host a = MakeHost();
  Host b = MakeHost(RegistryBinding("user_1", 9));
  Runtime rt = MakeRuntime();
  Pend(a, rt, "capc_a", "call_1", "mutating");
  Pend(b, rt, "capc_b", "call_2", "read_only");
  rt.peer->cancelAll(qor::Ctx::Background());
  EXPECT_EQ(a.conn->written(),
            std::vector<std::string>{R"({"type":"client_tool_cancel","callId":"capc_a"})"});
  EXPECT_EQ(b.conn->written(),
            std::vector<std::string>{R"({"type":"client_tool_cancel","callId":"capc_b"})"});
  // The calls have left both hosts' tables, so a late result from either host would find nothing.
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
  Host other = MakeHost(RegistryBinding("user_1", 5));
  Pend(other, rt, "capc_b", "call_1", "read_only");

  rt.conn->FailWrites();  // a failed write to the runtime is ignored
  // Failing h answers capc_a, but call_1 on the runtime is now capc_b, so the `only` check keeps
  // it; the failed write to the runtime does not stop the relay.
  relay_.unregisterHost(h.peer, "host_access_revoked");
  // A second fail finds the peer already closed and answers nothing.
  relay_.failHost(*h.peer, "host_transport_lost");
  ASSERT_NE(rt.peer->pendingCall("call_1"), nullptr);
  EXPECT_EQ(rt.peer->pendingCall("call_1")->relay_id, "capc_b");
  EXPECT_EQ(relay_.host(h.peer->scope()), nullptr);
  EXPECT_FALSE(h.conn->closed());  // the host's own loop closes it
}

// Every frame built by Call carries this 64-character argumentsSha256 value.
const std::string kRegistrySha(64, '0');

// The defaults (write_file, mutating, sess_1) match the default binding and runtime scope, so
// Call("c1") is relayed unless a test changes one of them or the introspector.
std::string Call(std::string_view id, std::string_view tool = "write_file",
                 std::string_view classification = "mutating",
                 std::string_view session = "sess_1") {
  return R"({"type":"client_tool_call","callId":")" + std::string(id) +
         R"(","generation":3,"workspaceId":"ws_1","agentId":"agent_1","sessionId":")" +
         std::string(session) + R"(","deviceId":"dev_1","server":"fs","tool":")" +
         std::string(tool) + R"(","classification":")" + std::string(classification) +
         R"(","args":{"p":1},"idempotencyKey":"idem_1","argumentsSha256":")" + kRegistrySha +
         R"("})";
}

// For example, Error("c1", "cancelled", true) ends in {"code":"cancelled"},"indeterminate":true};
// without the flag the object closes right after the error.
std::string Error(std::string_view id, std::string_view code, bool indeterminate = false) {
  return R"({"type":"client_tool_result","callId":")" + std::string(id) +
         R"(","ok":false,"error":{"code":")" + std::string(code) + R"("})" +
         (indeterminate ? R"(,"indeterminate":true})" : "}");
}

// The relay id of the last call the host received.
std::string RelayID(const std::string& frame) {
  // Takes the text between the first callId marker and the next quote, e.g. capc_x from
  // {"type":"client_tool_cancel","callId":"capc_x"}.
  const std::string marker = R"("callId":")";
  const auto at = frame.find(marker) + marker.size();
  return frame.substr(at, frame.find('"', at) - at);
}

class FrameTest : public RegistryTest {
 protected:
  void SetUp() override {
    introspector_.SetHost(RegistryBinding());
    introspector_.SetRuntime(true);
    host_ = MakeHost();
    relay_.registerHost(host_.peer);
    rt_ = MakeRuntime();
  }
  bool FromRuntime(const std::string& raw) {
    return relay_.handleCapabilityRuntimeFrame(ctx_, rt_.peer, raw);
  }
  bool FromHost(const std::string& raw) {
    return relay_.handleCapabilityHostFrame(ctx_, host_.peer, raw);
  }

  qor::Ctx ctx_ = qor::Ctx::Background();
  Host host_;
  Runtime rt_;
};

TEST_F(FrameTest, CallRefusals) {
  struct Case {
    const char* name;
    std::function<void(ScriptedIntrospector&, qor::FakeClock&)> arrange;
    std::string call;
    std::string code;
  };
  const Case cases[] = {
      {"other session", [](ScriptedIntrospector&, qor::FakeClock&) {},
       Call("c1", "write_file", "mutating", "sess_2"), "scope_mismatch"},
      {"runtime refused", [](ScriptedIntrospector& in, qor::FakeClock&) { in.SetRuntime(false); },
       Call("c1"), "runtime_revoked"},
      {"heartbeat 31 s back",
       [](ScriptedIntrospector&, qor::FakeClock& clock) { clock.Advance(31s); }, Call("c1"),
       "selected_host_unavailable"},
      {"tool no longer listed",
       [](ScriptedIntrospector& in, qor::FakeClock&) {
         // The rebinding drops write_file, so at the call's re-verification the tool is no longer
         // listed.
         auto b = RegistryBinding();
         b.tools = {{"fs", "read_file", "read_only"}};
         in.SetHost(b);
       },
       Call("c1"), "tool_not_authorized"},
      {"other classification", [](ScriptedIntrospector&, qor::FakeClock&) {},
       Call("c1", "write_file", "read_only"), "tool_not_authorized"},
      {"host refused at the call",
       [](ScriptedIntrospector& in, qor::FakeClock&) { in.SetHost(std::nullopt); }, Call("c1"),
       "selected_host_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rerunning SetUp gives each case a fresh host, runtime and introspector script; the new host
    // takes the key from the previous one and starts its heartbeat at the current clock, so an
    // earlier Advance does not carry over.
    SetUp();
    c.arrange(introspector_, clock_);
    // Each refusal returns true and answers c1 with a plain error, never indeterminate, while the
    // host is sent nothing.
    EXPECT_TRUE(FromRuntime(c.call));
    EXPECT_EQ(rt_.conn->written(), std::vector<std::string>{Error("c1", c.code)});
    EXPECT_TRUE(host_.conn->written().empty());
  }
}

TEST_F(FrameTest, MalformedFramesClose) {
  for (const std::string& raw :
       {std::string(R"({"type":"client_tool_call","callId":"c1","args":[]})"),
        Call("c1").replace(Call("c1").find(R"("args":{"p":1})"), 14, R"("args":null)"),
        std::string(R"({"type":"client_tool_cancel","callId":"c 1"})"),
        std::string(R"({"type":"host_hello"})"), std::string("[1]")}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(FromRuntime(raw));
  }
  // A call frame on a host socket and a failure result without an error object are both refused.
  EXPECT_FALSE(FromHost(R"({"type":"client_tool_call"})"));
  EXPECT_FALSE(FromHost(R"({"type":"client_tool_result","callId":"capc_1","ok":false})"));
}

TEST_F(FrameTest, RelayCancelAndResult) {
  // The relay id differs from the runtime's call id, and the host never sees c1.
  ASSERT_TRUE(FromRuntime(Call("c1")));
  auto to_host = host_.conn->written();
  ASSERT_EQ(to_host.size(), 1u);
  const std::string relay_id = RelayID(to_host[0]);
  EXPECT_TRUE(relay_id.starts_with("capc_"));
  EXPECT_EQ(to_host[0].find(R"("callId":"c1")"), std::string::npos);

  EXPECT_TRUE(FromRuntime(Call("c1")));  // the id is still pending
  EXPECT_EQ(rt_.conn->written(), std::vector<std::string>{Error("c1", "duplicate_call")});

  // A cancel for an id that is not pending returns true and sends the host nothing.
  EXPECT_TRUE(FromRuntime(R"({"type":"client_tool_cancel","callId":"other"})"));
  EXPECT_EQ(host_.conn->written().size(), 1u);
  // The cancel leaves the call listed on the host, so its answer below still reaches the runtime.
  EXPECT_TRUE(FromRuntime(R"({"type":"client_tool_cancel","callId":"c1"})"));
  EXPECT_EQ(host_.conn->written().back(),
            R"({"type":"client_tool_cancel","callId":")" + relay_id + R"("})");

  const std::string cancelled = R"({"type":"client_tool_result","callId":")" + relay_id +
                                R"(","ok":false,"error":{"code":"cancelled"}})";
  // The host's answer goes back under c1; this call is mutating and the error arrives with
  // indeterminate:true.
  EXPECT_TRUE(FromHost(cancelled));
  EXPECT_EQ(rt_.conn->written().back(), Error("c1", "cancelled", true));
  EXPECT_TRUE(FromHost(cancelled));  // answered already: dropped
  EXPECT_EQ(rt_.conn->written().size(), 2u);
  EXPECT_EQ(rt_.peer->pendingCall("c1"), nullptr);
}

TEST_F(FrameTest, HostRefusedAtCallFailsItsOtherCalls) {
  // c1 is pending when the refusal is set; the re-verification at c2 fails the host, answering c1
  // with host_access_revoked before c2 is turned away.
  ASSERT_TRUE(FromRuntime(Call("c1")));
  introspector_.SetHost(std::nullopt);
  ASSERT_TRUE(FromRuntime(Call("c2", "read_file", "read_only")));
  EXPECT_EQ(rt_.conn->written(),
            (std::vector<std::string>{Error("c1", "host_access_revoked", true),
                                      Error("c2", "selected_host_unavailable")}));
  EXPECT_EQ(relay_.host(host_.peer->scope()), nullptr);
}

TEST_F(FrameTest, FailedWriteToHost) {
  host_.conn->FailWrites();
  // With every write to the host failing, both calls come back host_transport_lost; only the
  // mutating c1 is flagged indeterminate.
  ASSERT_TRUE(FromRuntime(Call("c1")));
  ASSERT_TRUE(FromRuntime(Call("c2", "read_file", "read_only")));
  EXPECT_EQ(rt_.conn->written(), (std::vector<std::string>{Error("c1", "host_transport_lost", true),
                                                           Error("c2", "host_transport_lost")}));
  EXPECT_EQ(rt_.peer->pendingCall("c1"), nullptr);
}

TEST_F(FrameTest, HostFailedDuringTheWriteAnswersTheCallOnce) {
  host_.conn->FailWrites();
  // failHost answers c1 while the relay is still inside its write; the runtime still gets exactly
  // one result for c1 though both paths fail it.
  host_.conn->DuringNextWrite([&] { relay_.failHost(*host_.peer, "host_transport_lost"); });
  ASSERT_TRUE(FromRuntime(Call("c1")));
  EXPECT_EQ(rt_.conn->written(),
            (std::vector<std::string>{Error("c1", "host_transport_lost", true)}));
}

TEST_F(FrameTest, Heartbeats) {
  // A heartbeat 20 s in is accepted and acknowledged, so the window now runs from kStart + 20s and
  // 50 s is exactly 30 s after it.
  clock_.Advance(20s);
  EXPECT_TRUE(FromHost(R"({"type":"host_heartbeat","deviceId":"dev_1","generation":3})"));
  EXPECT_EQ(host_.conn->written(),
            std::vector<std::string>{R"({"type":"host_heartbeat_ack","generation":3})"});
  EXPECT_FALSE(host_.peer->heartbeatExpired(kStart + 50s));

  // A wrong generation, a wrong device, a changed binding_generation at re-verification and a
  // refused host each make the frame invalid; none is acknowledged, so one ack remains.
  EXPECT_FALSE(FromHost(R"({"type":"host_heartbeat","deviceId":"dev_1","generation":4})"));
  EXPECT_FALSE(FromHost(R"({"type":"host_heartbeat","deviceId":"dev_2","generation":3})"));
  auto regenerated = RegistryBinding();
  regenerated.binding_generation = 2;
  introspector_.SetHost(regenerated);
  EXPECT_FALSE(FromHost(R"({"type":"host_heartbeat","deviceId":"dev_1","generation":3})"));
  introspector_.SetHost(std::nullopt);
  EXPECT_FALSE(FromHost(R"({"type":"host_heartbeat","deviceId":"dev_1","generation":3})"));
  EXPECT_EQ(host_.conn->written().size(), 1u);
}

TEST_F(FrameTest, PendingLimitOnOneRuntime) {
  for (std::size_t i = 0; i < kMaxPendingCalls; ++i) {
    ASSERT_TRUE(FromRuntime(Call("c" + std::to_string(i), "read_file", "read_only")));
  }
  EXPECT_TRUE(rt_.conn->written().empty());
  // The 129th call is refused with duplicate_call, the same code as a reused id.
  ASSERT_TRUE(FromRuntime(Call("c128", "read_file", "read_only")));
  EXPECT_EQ(rt_.conn->written(), std::vector<std::string>{Error("c128", "duplicate_call")});
  const std::string first = RelayID(host_.conn->written()[0]);
  // Answering the first relay id delivers the result under c0 and frees a slot, so c128 is then
  // relayed: 129 calls reached the host in all.
  ASSERT_TRUE(FromHost(R"({"type":"client_tool_result","callId":")" + first +
                       R"(","ok":true,"result":{"x":1}})"));
  EXPECT_EQ(rt_.conn->written().back(),
            R"({"type":"client_tool_result","callId":"c0","ok":true,"result":{"x":1}})");
  ASSERT_TRUE(FromRuntime(Call("c128", "read_file", "read_only")));
  EXPECT_EQ(host_.conn->written().size(), kMaxPendingCalls + 1);
}

}  // namespace
}  // namespace tidewire::capability_relay
