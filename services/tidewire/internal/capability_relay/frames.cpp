/*
 * Parses and checks what arrives on the capability sockets and builds the frames the relay sends
 * back. A host offers its credentials as entries of a comma-separated protocol header, read by
 * capabilityHostCredentials, and its hello frame must then match keelhouse's binding field for
 * field. A runtime names the host it targets through request headers and presents a bearer token.
 * Tool calls and results are decoded, validated and re-encoded as JSON, and runtimeResult maps a
 * host's result back onto the runtime's call id, marking some failed mutating calls indeterminate.
 */
#include "services/tidewire/internal/capability_relay/frames.hpp"

#include <charconv>
#include <utility>

#include "libs/crypto/base64.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::capability_relay {
namespace {

using capability_introspection::validCapabilityClassification;
using capability_introspection::validCapabilityText;

// Protocol-header entries carrying the host token and the base64url-encoded JSON scope.
constexpr std::string_view kTokenPrefix = "qor-capability.";
constexpr std::string_view kBindingPrefix = "qor-binding.";

// Calls fn(entry) for each comma-separated entry, trimmed; stops when fn returns false.
template <class F>
bool eachEntry(std::string_view header, F&& fn) {
  // An empty header still yields one empty entry; the result is false only when fn stopped the
  // scan, true after the last entry. For "a, b" fn sees "a" then "b".
  while (true) {
    const std::size_t comma = header.find(',');
    if (!fn(qor::text::TrimSpace(header.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    header.remove_prefix(comma + 1);
  }
}

// Lowercase only, so "ABCD" fails; an empty string passes, so callers check the length separately.
bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Base 10, an optional sign, the whole text.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // Drops one leading '+' and refuses a second, since from_chars accepts '-' but not '+': "+5"
  // gives 5, "-3" gives -3, while "++5" and "" give nothing and "5x" fails the end check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing header reads as empty.
std::string headerValue(const qor::net::Headers& headers, std::string_view name) {
  return std::string(qor::text::TrimSpace(headers.Get(name).value_or("")));
}

}  // namespace

// Joins workspace, agent, session and device with NUL separators and ends with the generation, so
// ("ab","c") and ("a","bc") cannot collide; kScope gives "ws_1\0agent_1\0sess_1\0dev_1\0" followed
// by "3". The owner is not part of the key.
std::string capabilityKey(const ClientCapabilityScope& scope) {
  std::string key;
  for (std::string_view part :
       {std::string_view(scope.workspace_id), std::string_view(scope.agent_id),
        std::string_view(scope.session_id), std::string_view(scope.device_id)}) {
    key += part;
    key.push_back('\0');
  }
  key += std::to_string(scope.generation);
  return key;
}

// Yields credentials only if the subprotocol was offered, exactly one token entry appeared, and
// the binding entry decoded to a scope valid with its owner; any other entry is ignored.
std::optional<hostCredentials> capabilityHostCredentials(std::string_view header) {
  bool offered = false;
  bool has_token = false;
  hostCredentials creds;
  const bool read = eachEntry(header, [&](std::string_view entry) {
    if (entry == kCapabilitySubprotocol) {
      offered = true;
    } else if (entry.starts_with(kTokenPrefix)) {
      // A second token entry rejects the whole header rather than choosing one.
      if (has_token) return false;
      has_token = true;
      creds.token = std::string(entry.substr(kTokenPrefix.size()));
    } else if (entry.starts_with(kBindingPrefix)) {
      // A base64 or JSON failure returns false, which stops the scan and rejects the header.
      auto json = qor::crypto::Base64Decode(entry.substr(kBindingPrefix.size()),
                                            qor::crypto::Base64Form::kRawUrl);
      if (!json) return false;
      ClientCapabilityScope& s = creds.scope;
      return static_cast<bool>(
          qor::json::DecodeObject(*json, kLenientDecode, [&](qor::json::ObjectReader& o) {
            o.Field("workspaceId", s.workspace_id);
            o.Field("ownerUserId", s.owner_user_id);
            o.Field("agentId", s.agent_id);
            o.Field("sessionId", s.session_id);
            o.Field("deviceId", s.device_id);
            o.Field("generation", s.generation);
          }));
    }
    return true;
  });
  // The token keeps whatever the entry trim left; an empty token, a CR or LF in it, or a missing
  // or invalid scope (ids, positive generation, owner required) all give nullopt.
  if (!read || !offered || creds.token.empty() ||
      creds.token.find_first_of("\r\n") != std::string::npos || !creds.scope.valid(true)) {
    return std::nullopt;
  }
  return creds;
}

void DecodeJson(qor::json::ObjectReader& o, capabilityHostHello& h) {
  o.Field("type", h.type);
  o.Field("protocol", h.protocol);
  o.Field("clientInstanceId", h.client_instance_id);
  o.Field("bindingId", h.binding_id);
  o.Field("bindingGeneration", h.binding_generation);
  o.Field("workspaceId", h.workspace_id);
  o.Field("ownerUserId", h.owner_user_id);
  o.Field("agentId", h.agent_id);
  o.Field("sessionId", h.session_id);
  o.Field("deviceId", h.device_id);
  o.Field("generation", h.generation);
}

// The client instance id only has to be well formed; every other field, both generations included,
// must equal keelhouse's binding exactly.
bool hostHelloMatches(const capabilityHostHello& hello, const ClientCapabilityBinding& binding) {
  return hello.type == "host_hello" &&
         hello.protocol == capability_introspection::kCapabilityProtocol &&
         validCapabilityID(hello.client_instance_id) && hello.binding_id == binding.id &&
         hello.binding_generation == binding.binding_generation &&
         hello.workspace_id == binding.workspace_id &&
         hello.owner_user_id == binding.owner_user_id && hello.agent_id == binding.agent_id &&
         hello.session_id == binding.session_id && hello.device_id == binding.device_id &&
         hello.generation == binding.host_generation;
}

// The scheme is matched case-sensitively with one space; another scheme or any CR or LF anywhere
// gives "".
std::string bearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme) || header.find_first_of("\r\n") != std::string_view::npos) {
    return "";
  }
  return std::string(qor::text::TrimSpace(header.substr(kScheme.size())));
}

// The scope has no owner, so validity is checked with the owner optional; a missing or non-numeric
// X-QOR-Host-Generation gives nullopt before the ids are judged.
std::optional<ClientCapabilityScope> runtimeCapabilityScope(const qor::net::Headers& headers) {
  ClientCapabilityScope s;
  s.workspace_id = headerValue(headers, "X-QOR-Workspace-ID");
  s.agent_id = headerValue(headers, "X-QOR-Agent-ID");
  s.session_id = headerValue(headers, "X-QOR-Session-ID");
  s.device_id = headerValue(headers, "X-QOR-Device-ID");
  auto generation = parseInt64(headerValue(headers, "X-QOR-Host-Generation"));
  if (!generation) return std::nullopt;
  s.generation = *generation;
  if (!s.valid(false)) return std::nullopt;
  return s;
}

// eachEntry stops and returns false as soon as an entry equals protocol, so the negation is true
// exactly when the protocol is listed.
bool websocketProtocolOffered(std::string_view header, std::string_view protocol) {
  return !eachEntry(header, [&](std::string_view entry) { return entry != protocol; });
}

void DecodeJson(qor::json::ObjectReader& o, capabilityCallFrame& c) {
  o.Field("type", c.type);
  o.Field("callId", c.call_id);
  o.Field("generation", c.generation);
  o.Field("workspaceId", c.workspace_id);
  o.Field("agentId", c.agent_id);
  o.Field("sessionId", c.session_id);
  o.Field("deviceId", c.device_id);
  o.Field("server", c.server);
  o.Field("tool", c.tool);
  o.Field("classification", c.classification);
  o.Field("args", c.args);
  o.Field("idempotencyKey", c.idempotency_key);
  o.Field("argumentsSha256", c.arguments_sha256);
  o.Field("deadlineMs", c.deadline_ms);
}

// args is written raw, so it must already be JSON text; deadlineMs is left out when 0.
void WriteJson(qor::json::Writer& w, const capabilityCallFrame& c) {
  w.BeginObject();
  w.Key("type").String(c.type);
  w.Key("callId").String(c.call_id);
  w.Key("generation").Int(c.generation);
  w.Key("workspaceId").String(c.workspace_id);
  w.Key("agentId").String(c.agent_id);
  w.Key("sessionId").String(c.session_id);
  w.Key("deviceId").String(c.device_id);
  w.Key("server").String(c.server);
  w.Key("tool").String(c.tool);
  w.Key("classification").String(c.classification);
  w.Key("args").Raw(c.args);
  w.Key("idempotencyKey").String(c.idempotency_key);
  w.Key("argumentsSha256").String(c.arguments_sha256);
  if (c.deadline_ms != 0) w.Key("deadlineMs").Int(c.deadline_ms);
  w.EndObject();
}

// The arguments hash must be 64 lowercase hex characters and args must start with '{'; a deadline
// of 0 is allowed, and WriteJson then leaves it out.
bool validCapabilityCall(const capabilityCallFrame& c) {
  return c.type == "client_tool_call" && validCapabilityID(c.call_id) &&
         validCapabilityID(c.workspace_id) && validCapabilityID(c.agent_id) &&
         validCapabilityID(c.session_id) && validCapabilityID(c.device_id) &&
         validCapabilityID(c.idempotency_key) && c.generation > 0 &&
         validCapabilityText(c.server) && validCapabilityText(c.tool) &&
         c.arguments_sha256.size() == 64 && lowerHex(c.arguments_sha256) && c.deadline_ms >= 0 &&
         c.args.text.starts_with('{') && validCapabilityClassification(c.classification);
}

void DecodeJson(qor::json::ObjectReader& o, capabilityError& e) {
  o.Field("code", e.code);
  o.Field("message", e.message);
}

void DecodeJson(qor::json::ObjectReader& o, capabilityResultFrame& r) {
  o.Field("type", r.type);
  o.Field("callId", r.call_id);
  o.Field("ok", r.ok);
  o.Field("result", r.result);
  o.Field("error", r.error);
  o.Field("indeterminate", r.indeterminate);
}

// result, the error message and indeterminate are written only when non-empty, present or true, so
// a plain success carries just type, callId and ok.
void WriteJson(qor::json::Writer& w, const capabilityResultFrame& r) {
  w.BeginObject();
  w.Key("type").String(r.type);
  w.Key("callId").String(r.call_id);
  w.Key("ok").Bool(r.ok);
  if (!r.result.empty()) w.Key("result").Raw(r.result);
  if (r.error) {
    w.Key("error").BeginObject();
    w.Key("code").String(r.error->code);
    if (!r.error->message.empty()) w.Key("message").String(r.error->message);
    w.EndObject();
  }
  if (r.indeterminate) w.Key("indeterminate").Bool(true);
  w.EndObject();
}

// A success must carry no error and a failure must carry an error whose code passes
// validCapabilityText; the type and result are not checked.
bool validCapabilityResult(const capabilityResultFrame& r) {
  if (!validCapabilityID(r.call_id)) return false;
  if (r.ok) return !r.error.has_value();
  return r.error.has_value() && validCapabilityText(r.error->code);
}

// The host error codes that runtimeResult treats as leaving a mutating call's outcome unknown.
bool indeterminateHostCode(std::string_view code) {
  return code == "cancelled" || code == "host_tools_stopped" || code == "host_tools_timeout" ||
         code == "host_transport_lost" || code == "host_tools_disconnected";
}

// The host's call id is replaced by original_id; indeterminate is set only for a failed mutating
// call with one of those codes, so mutating plus host_tools_timeout gives true while the same
// failure on a read_only call passes unchanged. An indeterminate flag already set by the host is
// kept.
capabilityResultFrame runtimeResult(capabilityResultFrame host_result, std::string_view original_id,
                                    std::string_view classification) {
  host_result.call_id = std::string(original_id);
  if (!host_result.ok && classification == "mutating" && host_result.error &&
      indeterminateHostCode(host_result.error->code)) {
    host_result.indeterminate = true;
  }
  return host_result;
}

// Only the code is filled in; the message stays empty, so WriteJson omits it.
capabilityResultFrame capabilityErrorResult(std::string_view call_id, std::string_view code,
                                            bool indeterminate) {
  capabilityResultFrame r;
  r.call_id = std::string(call_id);
  r.error = capabilityError{std::string(code), ""};
  r.indeterminate = indeterminate;
  return r;
}

}  // namespace tidewire::capability_relay
