#pragma once
// The handshake credentials and frames of the two capability sockets (device host and agent
// runtime), and the rules each must meet. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/json/value.hpp"
#include "libs/net/http.hpp"
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace tidewire::capability_relay {

using capability_introspection::ClientCapabilityBinding;
using capability_introspection::ClientCapabilityScope;

// The WebSocket subprotocol both sockets select.
inline constexpr std::string_view kCapabilitySubprotocol = "client-capabilities.v1";

// The registry key of a host: workspace, agent, session, device and host generation joined
// by NUL bytes. The owner is left out, so one key holds one host whoever owns it.
std::string capabilityKey(const ClientCapabilityScope& scope);

// What a host presents in its subprotocol list.
struct hostCredentials {
  std::string token;
  ClientCapabilityScope scope;
};

// From the Sec-WebSocket-Protocol value: the subprotocol offered, exactly one
// "qor-capability." entry with a token free of CR and LF, and "qor-binding." entries
// (unpadded base64url of the scope's JSON; later ones override the keys they name) that make
// a scope valid with its owner. Anything else: nullopt.
std::optional<hostCredentials> capabilityHostCredentials(std::string_view header);

// The host's first frame.
struct capabilityHostHello {
  std::string type;
  std::string protocol;
  std::string client_instance_id;
  std::string binding_id;
  std::int64_t binding_generation = 0;
  std::string workspace_id;
  std::string owner_user_id;
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::int64_t generation = 0;
};
void DecodeJson(qor::json::ObjectReader& o, capabilityHostHello& h);

// The hello names exactly the binding keelhouse returned at admission.
bool hostHelloMatches(const capabilityHostHello& hello, const ClientCapabilityBinding& binding);

// The token of an Authorization value that begins with exactly "Bearer " and holds no CR or
// LF, trimmed; empty otherwise.
std::string bearerToken(std::string_view header);

// The scope an agent runtime names in its X-QOR-* headers (values trimmed, the generation
// base 10), without owner; nullopt unless it is valid.
std::optional<ClientCapabilityScope> runtimeCapabilityScope(const qor::net::Headers& headers);

// Whether the comma-separated Sec-WebSocket-Protocol value holds `protocol` as one entry.
bool websocketProtocolOffered(std::string_view header, std::string_view protocol);

// "client_tool_call": from the runtime with its own call id, to the host with the relay id
// and the binding's classification.
struct capabilityCallFrame {
  std::string type;
  std::string call_id;
  std::int64_t generation = 0;
  std::string workspace_id;
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::string server;
  std::string tool;
  std::string classification;
  qor::json::Raw args;
  std::string idempotency_key;
  std::string arguments_sha256;
  std::int64_t deadline_ms = 0;  // not written when 0
};
void DecodeJson(qor::json::ObjectReader& o, capabilityCallFrame& c);
void WriteJson(qor::json::Writer& w, const capabilityCallFrame& c);

// The call's form: identifiers, names, classification, an object as args, a lower-case hex
// SHA-256 and a deadline not negative. The digest is never checked against args.
bool validCapabilityCall(const capabilityCallFrame& c);

struct capabilityError {
  std::string code;
  std::string message;  // not written when empty
};
void DecodeJson(qor::json::ObjectReader& o, capabilityError& e);

// "client_tool_result", from a host and, with the runtime's call id, to the runtime.
struct capabilityResultFrame {
  std::string type = "client_tool_result";
  std::string call_id;
  bool ok = false;
  qor::json::Raw result;  // passed through as sent; not written when absent
  std::optional<capabilityError> error;
  bool indeterminate = false;  // not written when false
};
void DecodeJson(qor::json::ObjectReader& o, capabilityResultFrame& r);
void WriteJson(qor::json::Writer& w, const capabilityResultFrame& r);

// A host's result is well formed: a valid call id, no error when ok, and when not ok an
// error whose code is 1 to 256 bytes without NUL, CR or LF.
bool validCapabilityResult(const capabilityResultFrame& r);

// A host error code after which a mutating tool may or may not have run.
bool indeterminateHostCode(std::string_view code);

// The host's result as the runtime gets it: under the runtime's call id, and indeterminate
// when a mutating tool failed with an indeterminate code (or the host said so itself).
capabilityResultFrame runtimeResult(capabilityResultFrame host_result, std::string_view original_id,
                                    std::string_view classification);

// An error result made by tidewire itself; never carries a result or message.
capabilityResultFrame capabilityErrorResult(std::string_view call_id, std::string_view code,
                                            bool indeterminate);

}  // namespace tidewire::capability_relay
