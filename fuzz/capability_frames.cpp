// tidewire's capability sockets: what a device host or an agent runtime presents at the
// handshake, and the frames they send. The first byte chooses (modulo 5): the host's
// Sec-WebSocket-Protocol value; the runtime's header fields ("Name: value" lines) and its
// Authorization value (the line after them); a tool call frame; a tool result frame; a host
// hello. Properties: accepted credentials carry a token without a line break and a valid scope
// (the host's with its owner), and the subprotocol was offered; a valid call, written again as
// tidewire relays it, reads back to the same valid call (its arguments the same value), and
// that text is stable; a valid result relayed under the runtime's call id reads back valid,
// with the same outcome, and indeterminate only when the host said so or a mutating tool
// failed with a code that leaves it open; a hello one field apart from a binding never
// matches it.

#include <string>

#include "fuzz/check.hpp"
#include "fuzz/lines.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/internal/capability_relay/frames.hpp"

namespace relay = tidewire::capability_relay;

namespace {

constexpr std::string_view kRuntimeCallID = "call-runtime-1";

template <class T>
bool Decode(std::string_view raw, T& out) {
  return static_cast<bool>(qor::json::DecodeObject(
      raw, tidewire::kLenientDecode, [&](qor::json::ObjectReader& o) { DecodeJson(o, out); }));
}

// Raw text is written compacted and HTML-escaped ("&" as "\u0026"): the value stays, the
// spelling may not.
bool SameValue(const qor::json::Raw& a, const qor::json::Raw& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  constexpr qor::json::DecodeOptions kKeepAll{.repeated_members =
                                                 qor::json::RepeatedMembers::kLastWins};
  auto x = qor::json::Parse(a.text, kKeepAll);
  auto y = qor::json::Parse(b.text, kKeepAll);
  return x && y && *x == *y;
}

template <class T>
std::string Encode(const T& frame) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, frame);
  return out;
}

void HostProtocols(std::string_view header) {
  auto creds = relay::capabilityHostCredentials(header);
  if (!creds) return;
  QOR_FUZZ_CHECK(!creds->token.empty() && creds->token.find_first_of("\r\n") == std::string::npos);
  QOR_FUZZ_CHECK(creds->scope.valid(true));
  QOR_FUZZ_CHECK(relay::websocketProtocolOffered(header, relay::kCapabilitySubprotocol));
}

void RuntimeHeaders(std::string_view rest) {
  qor::net::Headers headers;
  for (const auto& [name, value] : qor::fuzz::TakeFields(rest)) headers.Add(name, value);
  if (auto scope = relay::runtimeCapabilityScope(headers)) QOR_FUZZ_CHECK(scope->valid(false));
  const std::string_view authorization = qor::fuzz::TakeLine(rest);
  const std::string token = relay::bearerToken(authorization);
  if (!token.empty()) {
    QOR_FUZZ_CHECK(authorization.starts_with("Bearer "));
    QOR_FUZZ_CHECK(token.find_first_of("\r\n") == std::string::npos);
  }
}

void Call(std::string_view raw) {
  relay::capabilityCallFrame call;
  if (!Decode(raw, call) || !relay::validCapabilityCall(call)) return;
  const std::string written = Encode(call);
  relay::capabilityCallFrame again;
  QOR_FUZZ_CHECK(Decode(written, again) && relay::validCapabilityCall(again));
  QOR_FUZZ_CHECK(again.call_id == call.call_id && again.generation == call.generation &&
                 again.workspace_id == call.workspace_id && again.agent_id == call.agent_id &&
                 again.session_id == call.session_id && again.device_id == call.device_id &&
                 again.server == call.server && again.tool == call.tool &&
                 again.classification == call.classification && SameValue(again.args, call.args) &&
                 again.idempotency_key == call.idempotency_key &&
                 again.arguments_sha256 == call.arguments_sha256 &&
                 again.deadline_ms == call.deadline_ms);
  QOR_FUZZ_CHECK(Encode(again) == written);
}

void Result(std::string_view raw, std::string_view classification) {
  relay::capabilityResultFrame host;
  if (!Decode(raw, host) || !relay::validCapabilityResult(host)) return;
  const relay::capabilityResultFrame relayed =
      relay::runtimeResult(host, kRuntimeCallID, classification);
  relay::capabilityResultFrame again;
  QOR_FUZZ_CHECK(Decode(Encode(relayed), again) && relay::validCapabilityResult(again));
  QOR_FUZZ_CHECK(again.call_id == kRuntimeCallID && again.ok == host.ok &&
                 SameValue(again.result, host.result));
  QOR_FUZZ_CHECK(again.error.has_value() == host.error.has_value());
  if (host.error) {
    QOR_FUZZ_CHECK(again.error->code == host.error->code &&
                   again.error->message == host.error->message);
  }
  const bool open = !host.ok && classification == "mutating" &&
                    relay::indeterminateHostCode(host.error->code);
  QOR_FUZZ_CHECK(again.indeterminate == (host.indeterminate || open));
}

void Hello(std::string_view raw) {
  relay::capabilityHostHello hello;
  if (!Decode(raw, hello)) return;
  relay::ClientCapabilityBinding binding;
  binding.id = hello.binding_id;
  binding.binding_generation = hello.binding_generation;
  binding.workspace_id = hello.workspace_id;
  binding.owner_user_id = hello.owner_user_id;
  binding.agent_id = hello.agent_id;
  binding.session_id = hello.session_id;
  binding.device_id = hello.device_id;
  binding.host_generation = hello.generation;
  const bool matches = relay::hostHelloMatches(hello, binding);
  QOR_FUZZ_CHECK(!matches || hello.type == "host_hello");
  // One field apart is no match.
  binding.host_generation = hello.generation ^ 1;
  QOR_FUZZ_CHECK(!relay::hostHelloMatches(hello, binding));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = qor::fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      HostProtocols(rest);
      break;
    case 1:
      RuntimeHeaders(rest);
      break;
    case 2:
      Call(rest);
      break;
    case 3:
      Result(rest, (data[0] & 0x80) != 0 ? "mutating" : "read_only");
      break;
    default:
      Hello(rest);
      break;
  }
  return 0;
}
