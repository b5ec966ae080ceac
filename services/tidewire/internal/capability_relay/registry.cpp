/*
 * Relays capability tool calls between agent runtime sockets and device host sockets. Hosts are
 * registered one per capability key. A runtime's client_tool_call is checked against the runtime's
 * scope, revalidated with the introspector, matched against a tool in the host's current binding,
 * recorded as one shared pending call on both peers, and sent to the host under a fresh relay id.
 * The host's result comes back under that relay id and is mapped to the runtime's own id. Taking
 * the call out of the host's pending map under its lock decides whether a result or a host failure
 * answers the runtime.
 */
#include "services/tidewire/internal/capability_relay/registry.hpp"

#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/websocket.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/internal/capability_relay/frames.hpp"
#include "services/tidewire/patterns.hpp"
#include "services/tidewire/signer.hpp"

namespace tidewire::capability_relay {
namespace {

// Goes to the host only, so it carries the relay id and never the runtime's call id.
std::string cancelFrame(std::string_view relay_id) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("type").String("client_tool_cancel");
  w.Key("callId").String(relay_id);
  w.EndObject();
  return out;
}

// Declared here because errorFrame uses encoded before encoded is defined below.
template <class T>
std::string encoded(const T& value);

std::string errorFrame(std::string_view call_id, std::string_view code, bool indeterminate) {
  return encoded(capabilityErrorResult(call_id, code, indeterminate));
}

template <class T>
std::string encoded(const T& value) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, value);
  return out;
}

// The frame's "type" alone; nullopt when the message is not an object with a text type.
std::optional<std::string> frameType(std::string_view raw) {
  // A missing type leaves this empty. No handler matches an empty type, so the frame is rejected
  // without a second decode.
  std::string type;
  if (!qor::json::DecodeObject(raw, kLenientDecode,
                               [&](qor::json::ObjectReader& o) { o.Field("type", type); })) {
    return std::nullopt;
  }
  return type;
}

template <class F>
bool decodeFrame(std::string_view raw, F&& fn) {
  return static_cast<bool>(qor::json::DecodeObject(raw, kLenientDecode, fn));
}

// Keelhouse still accepts the host's token for its admission binding.
bool hostStillAccepted(const ClientCapabilityIntrospector& in, const qor::Ctx& ctx,
                       const capabilityHostPeer& host, ClientCapabilityBinding* current) {
  // A token that still validates but yields another binding id or another binding generation is
  // not the binding this peer was admitted with, so the peer counts as no longer accepted.
  auto b = in.ValidateHost(ctx, host.token(), host.scope());
  if (!b || b->id != host.binding().id ||
      b->binding_generation != host.binding().binding_generation) {
    return false;
  }
  // The caller receives the fresh binding, and the call path reads its tool list from it rather
  // than from the admission copy.
  if (current != nullptr) *current = std::move(*b);
  return true;
}

}  // namespace

// last_beat_ starts at the admission time, so a new peer does not count as expired before its
// first heartbeat.
capabilityHostPeer::capabilityHostPeer(std::shared_ptr<capabilityConnection> connection,
                                       ClientCapabilityBinding binding, std::string token,
                                       std::string key, qor::Time now)
    : connection_(std::move(connection)),
      binding_(std::move(binding)),
      token_(std::move(token)),
      key_(std::move(key)),
      last_beat_(now) {}

// Rebuilds the scope from the binding, including the owner that capabilityKey leaves out, so
// revalidation sends the full scope.
ClientCapabilityScope capabilityHostPeer::scope() const {
  return ClientCapabilityScope{.workspace_id = binding_.workspace_id,
                               .owner_user_id = binding_.owner_user_id,
                               .agent_id = binding_.agent_id,
                               .session_id = binding_.session_id,
                               .device_id = binding_.device_id,
                               .generation = binding_.host_generation};
}

qor::Status capabilityHostPeer::write(const qor::Ctx& ctx, std::string text) {
  // Relayed calls, heartbeat acks and cancels can be written from different threads, so writes are
  // serialized here. This lock is separate from state_mu_, so a slow write does not block
  // pending-call bookkeeping.
  std::lock_guard lock(write_mu_);
  return connection_->Write(ctx, std::move(text));
}

void capabilityHostPeer::touch(qor::Time now) {
  std::lock_guard lock(state_mu_);
  last_beat_ = now;
}

bool capabilityHostPeer::heartbeatExpired(qor::Time now) const {
  std::lock_guard lock(state_mu_);
  // A closed peer reports expired no matter when it last beat, so the call path treats it as
  // unavailable.
  return closed_ || now - last_beat_ > kHeartbeatTTL;
}

bool capabilityHostPeer::addPending(std::shared_ptr<capabilityPendingCall> call) {
  std::lock_guard lock(state_mu_);
  // A closed peer refuses new calls, because close has already handed its calls to failHost and a
  // call added afterwards would never be answered.
  if (closed_ || pending_.size() >= kMaxPendingCalls || pending_.contains(call->relay_id)) {
    return false;
  }
  // The id is copied before the emplace that moves call, so the key does not depend on the order
  // in which the arguments are evaluated.
  std::string id = call->relay_id;
  pending_.emplace(std::move(id), std::move(call));
  return true;
}

std::shared_ptr<capabilityPendingCall> capabilityHostPeer::takePending(std::string_view relay_id) {
  std::lock_guard lock(state_mu_);
  auto it = pending_.find(relay_id);
  if (it == pending_.end()) return nullptr;
  auto call = std::move(it->second);
  pending_.erase(it);
  return call;
}

std::size_t capabilityHostPeer::pendingCount() const {
  std::lock_guard lock(state_mu_);
  return pending_.size();
}

std::vector<std::shared_ptr<capabilityPendingCall>> capabilityHostPeer::close() {
  std::lock_guard lock(state_mu_);
  std::vector<std::shared_ptr<capabilityPendingCall>> taken;
  // A second close returns nothing, so a peer that is failed twice answers its calls only once.
  if (closed_) return taken;
  closed_ = true;
  for (auto& [id, call] : pending_) taken.push_back(std::move(call));
  pending_.clear();
  return taken;
}

capabilityRuntimePeer::capabilityRuntimePeer(std::shared_ptr<capabilityConnection> connection,
                                             std::string token, AgentRuntimeIdentity identity,
                                             ClientCapabilityScope scope)
    : connection_(std::move(connection)),
      token_(std::move(token)),
      identity_(std::move(identity)),
      scope_(std::move(scope)) {}

qor::Status capabilityRuntimePeer::write(const qor::Ctx& ctx, std::string text) {
  std::lock_guard lock(write_mu_);
  return connection_->Write(ctx, std::move(text));
}

bool capabilityRuntimePeer::addPending(std::shared_ptr<capabilityPendingCall> call) {
  std::lock_guard lock(state_mu_);
  // Keyed by the runtime's own call id, so reusing an id that is still pending is refused as a
  // duplicate.
  if (pending_.size() >= kMaxPendingCalls || pending_.contains(call->original_id)) return false;
  std::string id = call->original_id;
  pending_.emplace(std::move(id), std::move(call));
  return true;
}

// Looks the call up without removing it, so a cancel leaves it pending until the host answers or
// fails.
std::shared_ptr<capabilityPendingCall> capabilityRuntimePeer::pendingCall(
    std::string_view call_id) const {
  std::lock_guard lock(state_mu_);
  auto it = pending_.find(call_id);
  return it == pending_.end() ? nullptr : it->second;
}

void capabilityRuntimePeer::removePending(std::string_view call_id,
                                          const capabilityPendingCall* only) {
  std::lock_guard lock(state_mu_);
  auto it = pending_.find(call_id);
  // With only set, the entry is removed only if it is that same call object. A late removal for an
  // answered call cannot then drop a newer call that reused the runtime's id.
  if (it != pending_.end() && (only == nullptr || it->second.get() == only)) pending_.erase(it);
}

void capabilityRuntimePeer::cancelAll(const qor::Ctx& ctx) {
  std::map<std::string, std::shared_ptr<capabilityPendingCall>, std::less<>> taken;
  {
    std::lock_guard lock(state_mu_);
    // The map is swapped out under the lock and then handled outside it, so the host writes below
    // do not hold state_mu_.
    taken.swap(pending_);
  }
  for (auto& [id, call] : taken) {
    // Taking the call from its host first means a later result or host failure finds nothing, and
    // this runtime gets no frame for it.
    call->host->takePending(call->relay_id);
    (void)call->host->write(ctx, cancelFrame(call->relay_id));
  }
}

std::size_t capabilityRuntimePeer::pendingCount() const {
  std::lock_guard lock(state_mu_);
  return pending_.size();
}

void capabilityRelay::registerHost(const std::shared_ptr<capabilityHostPeer>& peer) {
  std::shared_ptr<capabilityHostPeer> previous;
  {
    std::lock_guard lock(mu_);
    auto& slot = hosts_[peer->key()];
    // Only one host is kept per key. A newer connection takes the slot, and the one it displaces
    // is closed below.
    previous = std::exchange(slot, peer);
  }
  // Registering the same peer again is a no-op and must not close that peer.
  if (previous == nullptr || previous == peer) return;
  // The displaced peer's pending calls fail as host_transport_lost. Mutating calls are marked
  // indeterminate.
  previous->connection().Close(qor::net::kWsPolicyViolation, "host connection replaced");
  failHost(*previous, "host_transport_lost");
}

void capabilityRelay::unregisterHost(const std::shared_ptr<capabilityHostPeer>& peer,
                                     std::string_view code) {
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(peer->key());
    // The slot is erased only if it still holds this peer, so a peer that was already replaced
    // cannot remove its successor. Its calls are failed either way.
    if (it != hosts_.end() && it->second == peer) hosts_.erase(it);
  }
  failHost(*peer, code);
}

std::shared_ptr<capabilityHostPeer> capabilityRelay::host(
    const ClientCapabilityScope& scope) const {
  // The key is built before taking the lock, so the lock covers only the map lookup.
  const std::string key = capabilityKey(scope);
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  return it == hosts_.end() ? nullptr : it->second;
}

void capabilityRelay::failHost(capabilityHostPeer& peer, std::string_view code) {
  for (const auto& call : peer.close()) {
    // Passing call.get() keeps a newer call under the same runtime id from being removed.
    // Background is used because no request context covers this write.
    call->runtime->removePending(call->original_id, call.get());
    (void)call->runtime->write(
        qor::Ctx::Background(),
        errorFrame(call->original_id, code, call->classification == "mutating"));
  }
}

// Returns false for a frame it rejects and true once the frame is handled. That includes a result
// whose relay id is no longer pending.
bool capabilityRelay::handleCapabilityHostFrame(const qor::Ctx& ctx,
                                                const std::shared_ptr<capabilityHostPeer>& peer,
                                                std::string_view raw) {
  auto type = frameType(raw);
  if (!type) return false;
  if (*type == "host_heartbeat") {
    std::string device_id;
    std::int64_t generation = 0;
    if (!decodeFrame(raw, [&](qor::json::ObjectReader& o) {
          o.Field("deviceId", device_id);
          o.Field("generation", generation);
        })) {
      return false;
    }
    const ClientCapabilityBinding& b = peer->binding();
    // A heartbeat must name this binding's device and host generation exactly.
    if (device_id != b.device_id || generation != b.host_generation) return false;
    // Each heartbeat revalidates the token. A failed check returns before touch, so the peer's
    // beat stops advancing and heartbeatExpired turns true once kHeartbeatTTL has passed.
    if (!hostStillAccepted(introspector_, ctx, *peer, nullptr)) return false;
    peer->touch(now());
    std::string ack;
    qor::json::Writer w(ack);
    w.BeginObject();
    w.Key("type").String("host_heartbeat_ack");
    w.Key("generation").Int(b.host_generation);
    w.EndObject();
    return static_cast<bool>(peer->write(ctx, std::move(ack)));
  }
  if (*type == "client_tool_result") {
    capabilityResultFrame result;
    if (!decodeFrame(raw, [&](qor::json::ObjectReader& o) { DecodeJson(o, result); }) ||
        !validCapabilityResult(result)) {
      return false;
    }
    // A result for a call that was already answered, failed or cancelled away is dropped quietly,
    // but the frame still counts as handled.
    auto call = peer->takePending(result.call_id);
    if (call == nullptr) return true;
    call->runtime->removePending(call->original_id, call.get());
    (void)call->runtime->write(
        ctx, encoded(runtimeResult(std::move(result), call->original_id, call->classification)));
    return true;
  }
  return false;
}

bool capabilityRelay::handleCapabilityRuntimeFrame(
    const qor::Ctx& ctx, const std::shared_ptr<capabilityRuntimePeer>& peer, std::string_view raw) {
  auto type = frameType(raw);
  if (!type) return false;
  // A cancel is forwarded to the host under the relay id. An unknown call id is accepted with no
  // effect, and the call stays pending until the host replies.
  if (*type == "client_tool_cancel") {
    std::string call_id;
    if (!decodeFrame(raw, [&](qor::json::ObjectReader& o) { o.Field("callId", call_id); }) ||
        !validCapabilityID(call_id)) {
      return false;
    }
    auto call = peer->pendingCall(call_id);
    if (call != nullptr) (void)call->host->write(ctx, cancelFrame(call->relay_id));
    return true;
  }
  if (*type != "client_tool_call") return false;
  capabilityCallFrame frame;
  if (!decodeFrame(raw, [&](qor::json::ObjectReader& o) { DecodeJson(o, frame); }) ||
      !validCapabilityCall(frame)) {
    return false;
  }
  // A call refused with an error result is still a handled frame, so answer returns true.
  auto answer = [&](std::string_view code, bool indeterminate = false) {
    (void)peer->write(ctx, errorFrame(frame.call_id, code, indeterminate));
    return true;
  };
  const ClientCapabilityScope& scope = peer->scope();
  // The owner is not compared because the runtime's scope never carries one.
  if (frame.workspace_id != scope.workspace_id || frame.agent_id != scope.agent_id ||
      frame.session_id != scope.session_id || frame.device_id != scope.device_id ||
      frame.generation != scope.generation) {
    return answer("scope_mismatch");
  }
  if (!introspector_.ValidateRuntime(ctx, peer->relayToken(), scope.workspace_id, scope.agent_id)) {
    return answer("runtime_revoked");
  }
  auto host = this->host(scope);
  // An expired host gets an error answer but stays registered here.
  if (host == nullptr || host->heartbeatExpired(now())) return answer("selected_host_unavailable");
  ClientCapabilityBinding current;
  if (!hostStillAccepted(introspector_, ctx, *host, &current)) {
    // A host that is no longer accepted is removed, and any calls it already has fail with
    // host_access_revoked.
    unregisterHost(host, "host_access_revoked");
    return answer("selected_host_unavailable");
  }
  const capability_introspection::ClientCapabilityTool* tool = nullptr;
  for (const auto& t : current.tools) {
    if (t.server == frame.server && t.name == frame.tool) {
      tool = &t;
      break;
    }
  }
  // The classification must equal the one in the current binding, so a runtime cannot declare a
  // mutating tool as read_only.
  if (tool == nullptr || tool->classification != frame.classification) {
    return answer("tool_not_authorized");
  }
  auto relay_id = randomID("capc_");
  if (!relay_id) return answer("relay_unavailable");
  auto call = std::make_shared<capabilityPendingCall>(
      capabilityPendingCall{*relay_id, frame.call_id, tool->classification, host, peer});
  // The call is added to the runtime first and then to the host. If the host refuses it (closed,
  // full or relay id taken), the runtime entry is rolled back so no stale entry remains.
  if (!peer->addPending(call)) return answer("duplicate_call");
  if (!host->addPending(call)) {
    peer->removePending(call->original_id, call.get());
    return answer("duplicate_call");
  }
  capabilityCallFrame relayed = frame;
  relayed.call_id = *relay_id;
  // Uses the binding's classification for the host; it equals the frame's value after the check
  // above.
  relayed.classification = tool->classification;
  if (!host->write(ctx, encoded(relayed))) {
    // A host failed meanwhile has answered the call already; it is answered only once.
    if (host->takePending(call->relay_id) == nullptr) return true;
    // This path took the call back, so it answers itself. A mutating call is marked indeterminate
    // because the failed write may have reached the host.
    peer->removePending(call->original_id, call.get());
    return answer("host_transport_lost", call->classification == "mutating");
  }
  return true;
}

}  // namespace tidewire::capability_relay
