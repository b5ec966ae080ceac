#include "services/tidewire/internal/capability_relay/registry.hpp"

#include <utility>

#include "libs/json/writer.hpp"
#include "libs/net/websocket.hpp"
#include "services/tidewire/internal/capability_relay/frames.hpp"

namespace tidewire::capability_relay {
namespace {

std::string cancelFrame(std::string_view relay_id) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("type").String("client_tool_cancel");
  w.Key("callId").String(relay_id);
  w.EndObject();
  return out;
}

std::string errorFrame(std::string_view call_id, std::string_view code, bool indeterminate) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, capabilityErrorResult(call_id, code, indeterminate));
  return out;
}

}  // namespace

capabilityHostPeer::capabilityHostPeer(std::shared_ptr<capabilityConnection> connection,
                                       ClientCapabilityBinding binding, std::string token,
                                       std::string key, qor::Time now)
    : connection_(std::move(connection)),
      binding_(std::move(binding)),
      token_(std::move(token)),
      key_(std::move(key)),
      last_beat_(now) {}

ClientCapabilityScope capabilityHostPeer::scope() const {
  return ClientCapabilityScope{.workspace_id = binding_.workspace_id,
                               .owner_user_id = binding_.owner_user_id,
                               .agent_id = binding_.agent_id,
                               .session_id = binding_.session_id,
                               .device_id = binding_.device_id,
                               .generation = binding_.host_generation};
}

qor::Status capabilityHostPeer::write(const qor::Ctx& ctx, std::string text) {
  std::lock_guard lock(write_mu_);
  return connection_->Write(ctx, std::move(text));
}

void capabilityHostPeer::touch(qor::Time now) {
  std::lock_guard lock(state_mu_);
  last_beat_ = now;
}

bool capabilityHostPeer::heartbeatExpired(qor::Time now) const {
  std::lock_guard lock(state_mu_);
  return closed_ || now - last_beat_ > kHeartbeatTTL;
}

bool capabilityHostPeer::addPending(std::shared_ptr<capabilityPendingCall> call) {
  std::lock_guard lock(state_mu_);
  if (closed_ || pending_.size() >= kMaxPendingCalls || pending_.contains(call->relay_id)) {
    return false;
  }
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

std::vector<std::shared_ptr<capabilityPendingCall>> capabilityHostPeer::close() {
  std::lock_guard lock(state_mu_);
  std::vector<std::shared_ptr<capabilityPendingCall>> taken;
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
  if (pending_.size() >= kMaxPendingCalls || pending_.contains(call->original_id)) return false;
  std::string id = call->original_id;
  pending_.emplace(std::move(id), std::move(call));
  return true;
}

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
  if (it != pending_.end() && (only == nullptr || it->second.get() == only)) pending_.erase(it);
}

void capabilityRuntimePeer::cancelAll(const qor::Ctx& ctx) {
  std::map<std::string, std::shared_ptr<capabilityPendingCall>, std::less<>> taken;
  {
    std::lock_guard lock(state_mu_);
    taken.swap(pending_);
  }
  for (auto& [id, call] : taken) {
    call->host->takePending(call->relay_id);
    (void)call->host->write(ctx, cancelFrame(call->relay_id));
  }
}

void capabilityRelay::registerHost(const std::shared_ptr<capabilityHostPeer>& peer) {
  std::shared_ptr<capabilityHostPeer> previous;
  {
    std::lock_guard lock(mu_);
    auto& slot = hosts_[peer->key()];
    previous = std::exchange(slot, peer);
  }
  if (previous == nullptr || previous == peer) return;
  previous->connection().Close(qor::net::kWsPolicyViolation, "host connection replaced");
  failHost(*previous, "host_transport_lost");
}

void capabilityRelay::unregisterHost(const std::shared_ptr<capabilityHostPeer>& peer,
                                     std::string_view code) {
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(peer->key());
    if (it != hosts_.end() && it->second == peer) hosts_.erase(it);
  }
  failHost(*peer, code);
}

std::shared_ptr<capabilityHostPeer> capabilityRelay::host(
    const ClientCapabilityScope& scope) const {
  const std::string key = capabilityKey(scope);
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  return it == hosts_.end() ? nullptr : it->second;
}

void capabilityRelay::failHost(capabilityHostPeer& peer, std::string_view code) {
  for (const auto& call : peer.close()) {
    call->runtime->removePending(call->original_id, call.get());
    (void)call->runtime->write(
        qor::Ctx::Background(),
        errorFrame(call->original_id, code, call->classification == "mutating"));
  }
}

}  // namespace tidewire::capability_relay
