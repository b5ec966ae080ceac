/*
 * Table-driven tests for the capability relay's frame rules. Each case builds a
 * Sec-WebSocket-Protocol value, a header set or a JSON text, passes it through one frame function
 * and compares the result. JSON cases append override members to a base object that has no closing
 * brace, then close it. They depend on the lenient decoder keeping the last value of a repeated
 * key. Written serializes a frame back so member order and omitted members can be compared
 * exactly. Most tables hold one accepted case and one case for each rule that can reject, so a
 * failing case names the rule that changed.
 */
#include "services/tidewire/internal/capability_relay/frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/codec.hpp"

namespace tidewire::capability_relay {
namespace {

using namespace std::string_literals;

// A complete scope with owner user_1 and generation 3. Every accepted credentials case must yield
// that owner and generation, so an override that changes either has to be a rejected case.
const std::string kScopeJson =
    R"({"workspaceId":"ws_1","ownerUserId":"user_1","agentId":"agent_1","sessionId":"sess_1",)"
    R"("deviceId":"dev_1","generation":3})";

// Encodes an entry the way a host does: base64url with no padding, behind the binding prefix.
std::string Binding(std::string_view json) {
  return "qor-binding." + qor::crypto::Base64UrlRaw(json);
}

// Uses the same lenient options as the relay. A decode error fails the test, but the partly filled
// value is still returned, so the check under test runs on it anyway.
template <class T>
T Decoded(std::string_view text) {
  T out;
  qor::Status s = qor::json::Decode(text, out, kLenientDecode);
  EXPECT_TRUE(s) << s.error().Message() << " in " << text;
  return out;
}

template <class T>
std::string Written(const T& v) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, v);
  return out;
}

// The key holds NUL bytes, so the expected value is a std::string literal; a plain char literal
// would end at the first NUL. "12" is a separate literal because "\0" directly followed by "12"
// would read as the octal escape \012.
TEST(CapabilityKey, JoinsScopeWithoutOwner) {
  ClientCapabilityScope s{.workspace_id = "ws_1",
                          .owner_user_id = "user_1",
                          .agent_id = "agent_1",
                          .session_id = "sess_1",
                          .device_id = "dev_1",
                          .generation = 12};
  EXPECT_EQ(capabilityKey(s),
            "ws_1\0agent_1\0sess_1\0dev_1\0"s
            "12");
  // Changing only the owner keeps the key. Changing only the generation gives a new key, so hosts
  // at generations 12 and 13 occupy different registry slots.
  ClientCapabilityScope other_owner = s;
  other_owner.owner_user_id = "user_2";
  EXPECT_EQ(capabilityKey(other_owner), capabilityKey(s));
  ClientCapabilityScope newer = s;
  newer.generation = 13;
  EXPECT_NE(capabilityKey(newer), capabilityKey(s));
}

TEST(CapabilityHostCredentials, Entries) {
  struct Case {
    const char* name;
    std::string header;
    bool accepted;
    std::string token = "";
    std::string session = "";
  };
  // kScopeJson is 120 bytes, a multiple of 3, so it encodes without padding. The added space makes
  // 121 bytes, and the padded form then ends in "==". This case therefore rejects the padding and
  // not the JSON.
  const std::string padded =
      "qor-binding." + qor::crypto::Base64Encode(kScopeJson + " ", qor::crypto::Base64Form::kUrl);
  // Each rejected case breaks exactly one rule: the token count, the missing subprotocol, the
  // base64 form or alphabet, the JSON syntax, the generation's type or value, the missing owner,
  // an empty token, or no binding at all.
  const Case cases[] = {
      {"all three", "client-capabilities.v1, qor-capability.tok_1, " + Binding(kScopeJson), true,
       "tok_1", "sess_1"},
      {"other entries ignored, any order",
       Binding(kScopeJson) + ",other,qor-capability.tok_1 ,  client-capabilities.v1", true, "tok_1",
       "sess_1"},
      {"later binding overrides the keys it names",
       "client-capabilities.v1,qor-capability.t," + Binding(kScopeJson) + "," +
           Binding(R"({"sessionId":"sess_2"})"),
       true, "t", "sess_2"},
      {"two tokens",
       "client-capabilities.v1,qor-capability.a,qor-capability.b," + Binding(kScopeJson), false},
      {"no subprotocol", "qor-capability.tok_1," + Binding(kScopeJson), false},
      {"padded binding", "client-capabilities.v1,qor-capability.tok_1," + padded, false},
      {"binding outside the alphabet",
       "client-capabilities.v1,qor-capability.tok_1," + Binding(kScopeJson) + "*", false},
      {"binding not JSON",
       "client-capabilities.v1,qor-capability.tok_1," + Binding("{\"workspaceId\":"), false},
      {"generation as text",
       "client-capabilities.v1,qor-capability.t," + Binding(kScopeJson) + "," +
           Binding(R"({"generation":"3"})"),
       false},
      {"scope without owner",
       "client-capabilities.v1,qor-capability.tok_1," +
           Binding(R"({"workspaceId":"ws_1","agentId":"agent_1","sessionId":"sess_1",)"
                   R"("deviceId":"dev_1","generation":3})"),
       false},
      {"generation 0",
       "client-capabilities.v1,qor-capability.t," + Binding(kScopeJson) + "," +
           Binding(R"({"generation":0})"),
       false},
      {"empty token", "client-capabilities.v1,qor-capability.," + Binding(kScopeJson), false},
      {"no binding", "client-capabilities.v1,qor-capability.tok_1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = capabilityHostCredentials(c.header);
    // ASSERT stops the whole test at the first case whose acceptance is wrong, so later cases are
    // not reported until it passes.
    ASSERT_EQ(creds.has_value(), c.accepted);
    if (!creds) continue;
    EXPECT_EQ(creds->token, c.token);
    EXPECT_EQ(creds->scope.session_id, c.session);
    EXPECT_EQ(creds->scope.owner_user_id, "user_1");
    EXPECT_EQ(creds->scope.generation, 3);
  }
}

// The binding holds two generations. The hello must repeat binding generation 5 as
// bindingGeneration and host generation 3 as generation; changing either one by 1 breaks the
// match.
TEST(HostHelloMatches, EveryField) {
  ClientCapabilityBinding b;
  b.id = "ccb_1";
  b.workspace_id = "ws_1";
  b.owner_user_id = "user_1";
  b.agent_id = "agent_1";
  b.session_id = "sess_1";
  b.device_id = "dev_1";
  b.host_generation = 3;
  b.binding_generation = 5;
  const std::string base =
      R"({"type":"host_hello","protocol":"client-capabilities/1","clientInstanceId":"inst_1",)"
      R"("bindingId":"ccb_1","bindingGeneration":5,"workspaceId":"ws_1","ownerUserId":"user_1",)"
      R"("agentId":"agent_1","sessionId":"sess_1","deviceId":"dev_1","generation":3)";
  struct Case {
    const char* name;
    std::string extra;  // members appended, overriding the base
    bool matches;
  };
  // An empty clientInstanceId fails even though the binding has no such field, so matching also
  // checks the hello's own fields. The padded device shows that values are compared exactly, not
  // trimmed.
  const Case cases[] = {
      {"matching", "", true},
      {"undeclared key ignored", R"(,"note":"x")", true},
      {"other binding generation", R"(,"bindingGeneration":6)", false},
      {"other host generation", R"(,"generation":4)", false},
      {"other binding id", R"(,"bindingId":"ccb_2")", false},
      {"other owner", R"(,"ownerUserId":"user_2")", false},
      {"padded device", R"(,"deviceId":" dev_1")", false},
      {"other protocol", R"(,"protocol":"client-capabilities/2")", false},
      {"other type", R"(,"type":"host_heartbeat")", false},
      {"invalid instance id", R"(,"clientInstanceId":"")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Appends the case's members and then the closing brace that the base leaves out.
    auto hello = Decoded<capabilityHostHello>(base + c.extra + "}");
    EXPECT_EQ(hostHelloMatches(hello, b), c.matches);
  }
}

TEST(BearerToken, Forms) {
  struct Case {
    std::string header;
    std::string token;
  };
  // The prefix must be exactly "Bearer " with that case and one space. A prefix followed by
  // nothing but blanks trims down to an empty token, which is the same result a rejected header
  // gives.
  const Case cases[] = {
      {"Bearer abc", "abc"}, {"Bearer   abc \t", "abc"},
      {"bearer abc", ""},    {"Bearer ", ""},
      {"Bearer    ", ""},    {"Bearer", ""},
      {"Basic abc", ""},     {"Bearerabc", ""},
      {"Bearer a\nb", ""},   {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(bearerToken(c.header), c.token);
  }
}

TEST(RuntimeCapabilityScope, Headers) {
  struct Case {
    const char* name;
    std::optional<std::string> generation;  // none: header absent
    std::optional<std::int64_t> want;
    std::string device = "dev_1";
  };
  // 9223372036854775808 is 2^63, one more than the largest int64, so parsing must fail on overflow
  // rather than wrap. Generation 0 and negative values are rejected even though they parse.
  const Case cases[] = {
      {"7", "7", 7},
      {"7 with blanks", " 7 ", 7},
      {"missing", std::nullopt, std::nullopt},
      {"0", "0", std::nullopt},
      {"-3", "-3", std::nullopt},
      {"not a number", "x", std::nullopt},
      {"trailing text", "7x", std::nullopt},
      {"beyond 64 bits", "9223372036854775808", std::nullopt},
      {"device missing", "7", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::net::Headers h;
    // The padded workspace value checks that header values are trimmed: the result must be "ws_1".
    h.Add("X-QOR-Workspace-ID", " ws_1 ");
    h.Add("X-QOR-Agent-ID", "agent_1");
    h.Add("X-QOR-Session-ID", "sess_1");
    // An empty device string in a case means the header is left out altogether.
    if (!c.device.empty()) h.Add("X-QOR-Device-ID", c.device);
    if (c.generation) h.Add("X-QOR-Host-Generation", *c.generation);
    auto s = runtimeCapabilityScope(h);
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (!s) continue;
    EXPECT_EQ(s->generation, *c.want);
    EXPECT_EQ(s->workspace_id, "ws_1");
    // The headers carry no owner, so the owner in the returned scope stays empty.
    EXPECT_EQ(s->owner_user_id, "");
  }
}

TEST(WebsocketProtocolOffered, Entries) {
  struct Case {
    std::string header;
    bool offered;
  };
  // Entries are trimmed of blanks but compared whole. A suffix or a ";q" parameter makes a
  // different entry.
  const Case cases[] = {
      {"client-capabilities.v1", true},
      {"x, client-capabilities.v1 ,y", true},
      {"client-capabilities.v1x", false},
      {"client-capabilities.v1;q", false},
      {"", false},
      {"x,y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(websocketProtocolOffered(c.header, kCapabilitySubprotocol), c.offered);
  }
}

// Sixty-four 'a' characters have the form of a lower-case hex SHA-256.
const std::string kSha(64, 'a');
// The base call has no closing brace and no deadlineMs, so its deadline decodes as 0.
const std::string kCall =
    R"({"type":"client_tool_call","callId":"call_1","generation":3,"workspaceId":"ws_1",)"
    R"("agentId":"agent_1","sessionId":"sess_1","deviceId":"dev_1","server":"fs",)"
    R"("tool":"read_file","classification":"read_only","args":{"path":"/a","n":[1,2]},)"
    R"("idempotencyKey":"idem_1","argumentsSha256":")" +
    kSha + R"(")";

TEST(ValidCapabilityCall, Rules) {
  struct Case {
    const char* name;
    std::string extra;  // members appended, overriding the base
    bool valid;
  };
  // Deadline 0 passes and -1 fails. A 257-byte server name is over the name limit. An args value
  // that is an array, null or a string all fail the object rule.
  const Case cases[] = {
      {"well formed", "", true},
      {"deadline 0", R"(,"deadlineMs":0)", true},
      {"deadline -1", R"(,"deadlineMs":-1)", false},
      {"args []", R"(,"args":[])", false},
      {"args null", R"(,"args":null)", false},
      {"args text", R"(,"args":"{}")", false},
      {"upper-case hex", R"(,"argumentsSha256":")" + std::string(64, 'A') + R"(")", false},
      {"63 hex", R"(,"argumentsSha256":")" + std::string(63, 'a') + R"(")", false},
      {"generation 0", R"(,"generation":0)", false},
      {"unknown classification", R"(,"classification":"dangerous")", false},
      {"257-byte server", R"(,"server":")" + std::string(257, 's') + R"(")", false},
      {"tool with line feed", R"(,"tool":"a\nb")", false},
      {"no idempotency key", R"(,"idempotencyKey":"")", false},
      {"other type", R"(,"type":"client_tool_cancel")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validCapabilityCall(Decoded<capabilityCallFrame>(kCall + c.extra + "}")), c.valid);
  }
  // A call with args left out entirely is also rejected, the same as an args value that is not an
  // object.
  auto no_args = Decoded<capabilityCallFrame>(
      R"({"type":"client_tool_call","callId":"call_1","generation":3,"workspaceId":"ws_1",)"
      R"("agentId":"agent_1","sessionId":"sess_1","deviceId":"dev_1","server":"fs",)"
      R"("tool":"t","classification":"read_only","idempotencyKey":"i","argumentsSha256":")" +
      kSha + R"("})");
  EXPECT_FALSE(validCapabilityCall(no_args));
}

TEST(CapabilityCallFrame, WrittenInOrderWithArgsUnchanged) {
  auto call = Decoded<capabilityCallFrame>(kCall + "}");
  // Changing call_id models the relay's rewrite to its own id. The args must still come out byte
  // for byte as decoded.
  call.call_id = "capc_x";
  EXPECT_EQ(Written(call), R"({"type":"client_tool_call","callId":"capc_x","generation":3,)"
                           R"("workspaceId":"ws_1","agentId":"agent_1","sessionId":"sess_1",)"
                           R"("deviceId":"dev_1","server":"fs","tool":"read_file",)"
                           R"("classification":"read_only","args":{"path":"/a","n":[1,2]},)"
                           R"("idempotencyKey":"idem_1","argumentsSha256":")" +
                               kSha + R"("})");
  // deadlineMs is written only once it is non-zero, and it comes after every other member.
  call.deadline_ms = 1500;
  EXPECT_TRUE(Written(call).ends_with(R"(,"deadlineMs":1500})"));
}

TEST(CapabilityResult, HostRules) {
  struct Case {
    const char* name;
    std::string frame;
    bool valid;
  };
  // An explicit null error counts as no error. Error codes are accepted up to 256 bytes and
  // rejected at 257. "capc 1", which contains a space, fails the call id rule.
  const Case cases[] = {
      {"ok", R"({"type":"client_tool_result","callId":"capc_1","ok":true,"result":{"a":1}})", true},
      {"ok with null error", R"({"callId":"capc_1","ok":true,"error":null})", true},
      {"ok with error", R"({"callId":"capc_1","ok":true,"error":{"code":"x"}})", false},
      {"failed without error", R"({"callId":"capc_1","ok":false})", false},
      {"failed with code", R"({"callId":"capc_1","ok":false,"error":{"code":"cancelled"}})", true},
      {"failed with empty code", R"({"callId":"capc_1","ok":false,"error":{"code":""}})", false},
      {"256-byte code",
       R"({"callId":"capc_1","ok":false,"error":{"code":")" + std::string(256, 'c') + R"("}})",
       true},
      {"257-byte code",
       R"({"callId":"capc_1","ok":false,"error":{"code":")" + std::string(257, 'c') + R"("}})",
       false},
      {"code with NUL", R"({"callId":"capc_1","ok":false,"error":{"code":"a\u0000b"}})", false},
      {"invalid call id", R"({"callId":"capc 1","ok":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validCapabilityResult(Decoded<capabilityResultFrame>(c.frame)), c.valid);
  }
}

TEST(CapabilityResult, ToRuntime) {
  struct Case {
    const char* name;
    std::string frame;
    std::string classification;
    std::string want;
  };
  // Only a cancelled mutating call gains indeterminate. "boom" stays determinate even for a
  // mutating call, while a host's own indeterminate flag survives on a read_only call. In every
  // case the id becomes call_1, and a null result is written as null rather than dropped.
  const Case cases[] = {
      {"cancelled mutating", R"({"callId":"capc_1","ok":false,"error":{"code":"cancelled"}})",
       "mutating",
       R"({"type":"client_tool_result","callId":"call_1","ok":false,)"
       R"("error":{"code":"cancelled"},"indeterminate":true})"},
      {"cancelled read-only", R"({"callId":"capc_1","ok":false,"error":{"code":"cancelled"}})",
       "read_only",
       R"({"type":"client_tool_result","callId":"call_1","ok":false,"error":{"code":"cancelled"}})"},
      {"host's own flag kept",
       R"({"callId":"capc_1","ok":false,"error":{"code":"boom","message":"m"},)"
       R"("indeterminate":true})",
       "read_only",
       R"({"type":"client_tool_result","callId":"call_1","ok":false,)"
       R"("error":{"code":"boom","message":"m"},"indeterminate":true})"},
      {"other code mutating", R"({"callId":"capc_1","ok":false,"error":{"code":"boom"}})",
       "mutating",
       R"({"type":"client_tool_result","callId":"call_1","ok":false,"error":{"code":"boom"}})"},
      {"result passed through",
       R"({"type":"client_tool_result","callId":"capc_1","ok":true,"result":[1,{"b":null}]})",
       "mutating",
       R"({"type":"client_tool_result","callId":"call_1","ok":true,"result":[1,{"b":null}]})"},
      {"null result kept",
       R"({"type":"client_tool_result","callId":"capc_1","ok":true,"result":null})", "idempotent",
       R"({"type":"client_tool_result","callId":"call_1","ok":true,"result":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Decoded<capabilityResultFrame>(c.frame);
    EXPECT_EQ(Written(runtimeResult(host, "call_1", c.classification)), c.want);
  }
}

TEST(CapabilityResult, ErrorResults) {
  // Neither result has a message member, and indeterminate appears only when it is true.
  EXPECT_EQ(Written(capabilityErrorResult("call_1", "scope_mismatch", false)),
            R"({"type":"client_tool_result","callId":"call_1","ok":false,)"
            R"("error":{"code":"scope_mismatch"}})");
  EXPECT_EQ(Written(capabilityErrorResult("call_1", "host_transport_lost", true)),
            R"({"type":"client_tool_result","callId":"call_1","ok":false,)"
            R"("error":{"code":"host_transport_lost"},"indeterminate":true})");
}

}  // namespace
}  // namespace tidewire::capability_relay
