#pragma once
// The in-process relay between capability hosts and agent runtimes: the registry of hosts by
// capability key, the two peers and the calls pending between them. Nothing here is stored
// or leaves the process.
//
// Locks: the relay's mutex guards only its table; each peer's state mutex guards its own
// fields; each peer's write mutex serialises writes to its connection. No two are held at
// once, and no network write happens under a state mutex or the relay's.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"

namespace tidewire::capability_relay {

using capability_introspection::AgentRuntimeIdentity;
using capability_introspection::ClientCapabilityBinding;
using capability_introspection::ClientCapabilityIntrospector;
using capability_introspection::ClientCapabilityScope;

// One socket as the relay sees it; the WebSocket adapter lives with the socket handlers.
class capabilityConnection {
 public:
  virtual ~capabilityConnection() = default;
  // Writes one text message and waits until it is written.
  virtual qor::Status Write(const qor::Ctx& ctx, std::string text) = 0;
  virtual void Close(std::uint16_t code, std::string_view reason) = 0;
};

inline constexpr std::size_t kMaxPendingCalls = 128;
inline constexpr std::chrono::seconds kHeartbeatTTL{30};

class capabilityHostPeer;
class capabilityRuntimePeer;

// A call relayed to a host, listed in the host's table by relay id and in the runtime's by
// the runtime's own id.
struct capabilityPendingCall {
  std::string relay_id;
  std::string original_id;
  std::string classification;
  std::shared_ptr<capabilityHostPeer> host;
  std::shared_ptr<capabilityRuntimePeer> runtime;
};

class capabilityHostPeer {
 public:
  capabilityHostPeer(std::shared_ptr<capabilityConnection> connection,
                     ClientCapabilityBinding binding, std::string token, std::string key,
                     qor::Time now);

  const ClientCapabilityBinding& binding() const { return binding_; }
  const std::string& token() const { return token_; }
  const std::string& key() const { return key_; }
  capabilityConnection& connection() const { return *connection_; }
  // The scope every re-verification presents: the admission binding's.
  ClientCapabilityScope scope() const;

  qor::Status write(const qor::Ctx& ctx, std::string text);
  void touch(qor::Time now);
  // Closed, or more than 30 s since the last accepted heartbeat.
  bool heartbeatExpired(qor::Time now) const;
  // Refused when closed, full, or already holding the relay id.
  bool addPending(std::shared_ptr<capabilityPendingCall> call);
  std::shared_ptr<capabilityPendingCall> takePending(std::string_view relay_id);
  std::size_t pendingCount() const;

 private:
  friend class capabilityRelay;
  // Marks the peer closed and hands back what was pending; empty when closed already.
  std::vector<std::shared_ptr<capabilityPendingCall>> close();

  const std::shared_ptr<capabilityConnection> connection_;
  const ClientCapabilityBinding binding_;
  const std::string token_;
  const std::string key_;
  std::mutex write_mu_;
  mutable std::mutex state_mu_;
  qor::Time last_beat_;  // guarded by state_mu_
  std::map<std::string, std::shared_ptr<capabilityPendingCall>, std::less<>>
      pending_;          // guarded by state_mu_
  bool closed_ = false;  // guarded by state_mu_
};

class capabilityRuntimePeer {
 public:
  capabilityRuntimePeer(std::shared_ptr<capabilityConnection> connection, std::string token,
                        AgentRuntimeIdentity identity, ClientCapabilityScope scope);

  const std::string& relayToken() const { return token_; }
  const AgentRuntimeIdentity& identity() const { return identity_; }
  const ClientCapabilityScope& scope() const { return scope_; }

  qor::Status write(const qor::Ctx& ctx, std::string text);
  // Refused when full or already holding the call's runtime id.
  bool addPending(std::shared_ptr<capabilityPendingCall> call);
  std::shared_ptr<capabilityPendingCall> pendingCall(std::string_view call_id) const;
  // With `only`, the entry leaves only while it is that call, so a newer call that reuses
  // the id stays.
  void removePending(std::string_view call_id, const capabilityPendingCall* only = nullptr);
  // Withdraws every pending call: each leaves its host's table (so a later result is
  // dropped) and the host is sent a cancel under the relay id. The runtime hears nothing.
  void cancelAll(const qor::Ctx& ctx);
  std::size_t pendingCount() const;

 private:
  const std::shared_ptr<capabilityConnection> connection_;
  const std::string token_;
  const AgentRuntimeIdentity identity_;
  const ClientCapabilityScope scope_;
  std::mutex write_mu_;
  mutable std::mutex state_mu_;
  std::map<std::string, std::shared_ptr<capabilityPendingCall>, std::less<>>
      pending_;  // guarded by state_mu_
};

// One per server. The newest host connection for a capability key always wins.
class capabilityRelay {
 public:
  capabilityRelay(const ClientCapabilityIntrospector& introspector, const qor::Clock& clock)
      : introspector_(introspector), clock_(clock) {}

  const ClientCapabilityIntrospector& introspector() const { return introspector_; }
  qor::Time now() const { return clock_.Now(); }

  // Takes the key's place; a previous holder is closed "host connection replaced" and its
  // calls fail with "host_transport_lost".
  void registerHost(const std::shared_ptr<capabilityHostPeer>& peer);
  // Leaves the table only if it still holds the key; then fails the peer with code.
  void unregisterHost(const std::shared_ptr<capabilityHostPeer>& peer, std::string_view code);
  std::shared_ptr<capabilityHostPeer> host(const ClientCapabilityScope& scope) const;
  // Closes the peer to new calls once and answers each of its pending calls with code
  // (indeterminate for mutating tools). The connection is left to the peer's own loop.
  void failHost(capabilityHostPeer& peer, std::string_view code);

  // One message from a host socket (heartbeat or result); false when the frame breaks the
  // rules and the socket is to close "invalid capability frame". Asks keelhouse at every
  // heartbeat.
  bool handleCapabilityHostFrame(const qor::Ctx& ctx,
                                 const std::shared_ptr<capabilityHostPeer>& peer,
                                 std::string_view raw);
  // One message from a runtime socket (call or cancel); false when the frame breaks the
  // rules. Every other problem with a call is answered to the runtime and returns true.
  bool handleCapabilityRuntimeFrame(const qor::Ctx& ctx,
                                    const std::shared_ptr<capabilityRuntimePeer>& peer,
                                    std::string_view raw);

 private:
  const ClientCapabilityIntrospector& introspector_;
  const qor::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<capabilityHostPeer>, std::less<>> hosts_;  // guarded by mu_
};

}  // namespace tidewire::capability_relay
