#pragma once
// Asking keelhouse whether a device's capability host, an agent runtime or a computer ticket
// is still good. tidewire never judges these credentials itself; every answer that is not a
// clear yes (refusal, keelhouse unreachable, malformed reply) is ErrDenied, so the relays
// fail closed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"

namespace qor::json {
class ObjectReader;
}  // namespace qor::json

namespace tidewire::capability_introspection {

// The protocol of bindings and of every frame exchanged over the capability sockets.
inline constexpr std::string_view kCapabilityProtocol = "client-capabilities/1";

// The exact scope a capability host claims.
struct ClientCapabilityScope {
  std::string workspace_id;
  std::string owner_user_id;  // may be empty for a runtime's scope
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::int64_t generation = 0;  // the host generation

  // Every identifier passes validCapabilityID (the owner only when required) and the
  // generation is positive.
  bool valid(bool require_owner) const;
};

struct ClientCapabilityTool {
  std::string server;  // the tool server on the device
  std::string name;
  std::string classification;  // "read_only", "idempotent" or "mutating"
};

// keelhouse's record of one active binding of a device's tools to one agent session.
struct ClientCapabilityBinding {
  std::string id;
  std::string protocol;
  std::string workspace_id;
  std::string owner_user_id;
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::int64_t host_generation = 0;
  std::int64_t binding_generation = 0;
  std::vector<ClientCapabilityTool> tools;
  qor::Time created_at{};
  qor::Time updated_at{};
  std::optional<qor::Time> revoked_at;
};

// 1 to 256 bytes without NUL, CR or LF: tool servers and names, and error codes of results.
bool validCapabilityText(std::string_view s);
// "mutating", "idempotent" or "read_only".
bool validCapabilityClassification(std::string_view c);

// At most 256 tools; each server and name 1 to 256 bytes without NUL, CR or LF; a known
// classification; no server and name pair twice. An empty list is valid.
bool validCapabilityTools(const std::vector<ClientCapabilityTool>& tools);

// Who keelhouse finds behind an agent runtime's token.
struct AgentRuntimeIdentity {
  std::string workspace_id;
  std::string agent_id;
  std::string subject;
  std::string token_id;
};

// The claims of a computer ticket, as keelhouse decoded them; callers judge kind, scope and
// expiry.
struct ComputerClaims {
  std::string agent_id;
  std::string session_id;
  std::string project_id;
  std::string channel_id;
  std::string workspace_id;
  std::string computer_id;
  std::string user_id;
  std::int64_t generation = 0;
  std::string kind;
  std::int64_t expires = 0;
};

void DecodeJson(qor::json::ObjectReader& o, ClientCapabilityTool& t);
void DecodeJson(qor::json::ObjectReader& o, ClientCapabilityBinding& b);
void DecodeJson(qor::json::ObjectReader& o, AgentRuntimeIdentity& id);
void DecodeJson(qor::json::ObjectReader& o, ComputerClaims& c);

// The capability relay's view of keelhouse.
class ClientCapabilityIntrospector {
 public:
  virtual ~ClientCapabilityIntrospector() = default;
  virtual qor::Result<ClientCapabilityBinding> ValidateHost(
      const qor::Ctx& ctx, std::string_view token, const ClientCapabilityScope& scope) const = 0;
  virtual qor::Result<AgentRuntimeIdentity> ValidateRuntime(const qor::Ctx& ctx,
                                                            std::string_view token,
                                                            std::string_view workspace_id,
                                                            std::string_view agent_id) const = 0;
};

// The computer relays' view of keelhouse.
class ComputerIntrospector {
 public:
  virtual ~ComputerIntrospector() = default;
  virtual qor::Result<ComputerClaims> InspectComputer(const qor::Ctx& ctx, std::string_view token,
                                                      std::string_view action) const = 0;
};

// One exchange with keelhouse per call, never retried; holds no mutable state, so one
// instance serves every socket and request at once.
class HTTPClientCapabilityIntrospector final : public ClientCapabilityIntrospector,
                                               public ComputerIntrospector {
 public:
  // The active binding, or ErrDenied: without a call for a blank token or a scope that is
  // not valid with its owner; otherwise unless keelhouse answers an active binding of exactly
  // this scope and host generation, protocol "client-capabilities/1", a valid id, a positive
  // binding generation and a valid tool list.
  qor::Result<ClientCapabilityBinding> ValidateHost(
      const qor::Ctx& ctx, std::string_view token,
      const ClientCapabilityScope& scope) const override;
  // The identity, or ErrDenied: without a call for a blank token or invalid ids; otherwise
  // unless keelhouse answers an active identity of exactly this workspace and agent with a
  // subject. The token id is not examined.
  qor::Result<AgentRuntimeIdentity> ValidateRuntime(const qor::Ctx& ctx, std::string_view token,
                                                    std::string_view workspace_id,
                                                    std::string_view agent_id) const override;
  // The claims as decoded when keelhouse answers them active, else ErrDenied. `action` is
  // empty, "heartbeat" or "disconnect" and is sent as given.
  qor::Result<ComputerClaims> InspectComputer(const qor::Ctx& ctx, std::string_view token,
                                              std::string_view action) const override;

 private:
  friend qor::Result<std::unique_ptr<HTTPClientCapabilityIntrospector>>
      NewHTTPClientCapabilityIntrospector(std::string_view, std::string_view,
                                          std::unique_ptr<qor::net::Client>);
  HTTPClientCapabilityIntrospector() = default;

  // POSTs body to path; the 200 reply's text (at most 64 KiB), or an error for anything else.
  qor::Result<std::string> post(const qor::Ctx& ctx, std::string_view path,
                                std::optional<std::string_view> runtime_token,
                                std::string body) const;

  std::string origin_;         // scheme://host[:port], no path
  std::string service_token_;  // trimmed
  std::unique_ptr<qor::net::Client> client_;
};

// "client capability control service URL must be a safe HTTP(S) origin" for anything but an
// internal URL with no query and an empty or "/" path; "client capability control service
// token is invalid" for a token under 32 bytes once trimmed or holding CR or LF anywhere.
// Without a client, one of its own: 5 s per exchange, no proxy, redirects not followed.
qor::Result<std::unique_ptr<HTTPClientCapabilityIntrospector>> NewHTTPClientCapabilityIntrospector(
    std::string_view raw_origin, std::string_view service_token,
    std::unique_ptr<qor::net::Client> client = nullptr);

}  // namespace tidewire::capability_introspection
