/*
 * Exercises HTTPClientCapabilityIntrospector against a local test HTTP server that returns one
 * canned reply per case, checking both what is sent to keelhouse and how each answer is judged.
 * Most host cases start from HostReply, which echoes an active binding for kScope and lets a case
 * change one field or splice in raw JSON. The table-driven tests compare the server's request
 * count before and after each call, so a case with no reply also proves that rejected input never
 * reaches the network. Every refusal must be ErrDenied, including transport failure, redirects,
 * oversize bodies and unknown JSON keys.
 */
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/writer.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/tidewire/errors.hpp"

namespace tidewire::capability_introspection {
namespace {

using qor::testkit::StandinReply;

// Exactly 32 bytes, the shortest service token the constructor accepts once trimmed.
const std::string kServiceToken(32, 's');
// The scope every host case asks about; HostReply's defaults echo each of its fields back, so a
// default reply passes.
const ClientCapabilityScope kScope{.workspace_id = "ws_1",
                                   .owner_user_id = "user_1",
                                   .agent_id = "agent_1",
                                   .session_id = "sess_1",
                                   .device_id = "dev_1",
                                   .generation = 3};

// Keeps the given status, so refusals such as 409 can also carry a JSON body.
StandinReply Json(int status, std::string body) {
  StandinReply r = StandinReply::Text(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Built with the JSON writer, so a name such as "a\nb" arrives as a properly escaped string and it
// is the introspector's tool rules, not the JSON parser, that reject it.
std::string Tool(std::string_view server, std::string_view name,
                 std::string_view classification = "read_only") {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("server").String(server);
  w.Key("name").String(name);
  w.Key("classification").String(classification);
  w.EndObject();
  return out;
}

// n tools on server "fs" named tool_0, tool_1 and so on, so only the count can make the list
// invalid; Tools(257) crosses the 256 limit.
std::string Tools(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += Tool("fs", "tool_" + std::to_string(i));
  }
  return out + "]";
}

// keelhouse's host reply for kScope, with the fields a case changes.
struct HostReply {
  // Raw JSON text rather than a bool, so a case writes the literal exactly as it should appear.
  std::string active = "true";
  std::string protocol = "client-capabilities/1";
  std::string owner = "user_1";
  std::int64_t host_generation = 3;
  std::int64_t binding_generation = 1;
  std::string tools = "[" + Tool("fs", "read_file") + "]";
  std::string extra;  // raw members appended to the binding's top level

  // Assembled by concatenation so a case can place members a writer would not; extra lands inside
  // the binding object just before it closes.
  std::string Text() const {
    return R"({"active":)" + active + R"(,"binding":{"id":"ccb_1","protocol":")" + protocol +
           R"(","workspaceId":"ws_1","ownerUserId":")" + owner +
           R"(","agentId":"agent_1","sessionId":"sess_1","deviceId":"dev_1","hostGeneration":)" +
           std::to_string(host_generation) + R"(,"bindingGeneration":)" +
           std::to_string(binding_generation) + R"(,"tools":)" + tools +
           R"(,"createdAt":"2026-12-15T10:00:00Z","updatedAt":"2026-12-15T10:00:01Z")" + extra +
           "}}";
  }
};

class IntrospectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.Start()); }

  // Appends "/" so every fixture also exercises the accepted root-path origin.
  std::unique_ptr<HTTPClientCapabilityIntrospector> Make() {
    auto in = NewHTTPClientCapabilityIntrospector(standin_.base_url() + "/", kServiceToken);
    EXPECT_TRUE(in) << in.error().Message();
    return std::move(*in);
  }

  // Captures the reply by value, so every request until the next Answer gets the same copy.
  void Answer(StandinReply reply) {
    standin_.SetHandler([reply](const qor::testkit::StandinRequest&) { return reply; });
  }

  qor::Ctx ctx_ = qor::Ctx::Background();
  qor::testkit::StandinHttp standin_;
};

// Each case either constructs or fails with exactly the stated message; an origin may be bare or
// end in a single "/", and the token is trimmed before the 32-byte minimum is checked.
TEST(NewIntrospector, Construction) {
  struct Case {
    const char* name;
    std::string origin;
    std::string token;
    std::string error;  // empty: accepted
  };
  const std::string kOriginError =
      "client capability control service URL must be a safe HTTP(S) origin";
  const std::string kTokenError = "client capability control service token is invalid";
  // The last two cases pin the trim rule: 31 bytes surrounded by spaces fail, while 32 bytes
  // padded with a space and a tab pass.
  const Case cases[] = {
      {"bare origin", "http://127.0.0.1:9", kServiceToken, ""},
      {"root path", "http://127.0.0.1:9/", kServiceToken, ""},
      {"other path", "http://127.0.0.1:9/internal", kServiceToken, kOriginError},
      {"query", "http://127.0.0.1:9/?a=1", kServiceToken, kOriginError},
      {"not internal", "http://example.com", kServiceToken, kOriginError},
      {"not http", "ftp://127.0.0.1", kServiceToken, kOriginError},
      {"token with line feed", "http://127.0.0.1:9", kServiceToken + "\n", kTokenError},
      {"token with carriage return", "http://127.0.0.1:9", "\r" + kServiceToken, kTokenError},
      {"31 bytes once trimmed", "http://127.0.0.1:9", "  " + std::string(31, 's') + " ",
       kTokenError},
      {"padded 32 bytes", "http://127.0.0.1:9", " " + kServiceToken + "\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = NewHTTPClientCapabilityIntrospector(c.origin, c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(in) << in.error().Message();
    } else {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().Message(), c.error);
    }
  }
}

// The service token is given padded but must arrive trimmed after "Bearer ", while the host token
// travels in the body exactly as passed, spaces included, and no workspace-token header is set.
TEST_F(IntrospectorTest, HostRequestShape) {
  auto in =
      NewHTTPClientCapabilityIntrospector(standin_.base_url() + "/", " " + kServiceToken + " ");
  ASSERT_TRUE(in);
  Answer(Json(200, HostReply{}.Text()));
  auto b = (*in)->ValidateHost(ctx_, " host-token ", kScope);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->id, "ccb_1");
  ASSERT_EQ(b->tools.size(), 1u);
  EXPECT_EQ(b->tools[0].name, "read_file");
  EXPECT_FALSE(b->revoked_at.has_value());

  auto reqs = standin_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/internal/v1/client-capabilities/host/introspect");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer " + kServiceToken);
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_FALSE(reqs[0].Header("X-QOR-Workspace-Token").has_value());
  // The expected body has its keys in alphabetical order and the generation as a JSON number.
  EXPECT_EQ(reqs[0].body,
            R"({"agentId":"agent_1","deviceId":"dev_1","generation":3,"ownerUserId":"user_1",)"
            R"("sessionId":"sess_1","token":" host-token ","workspaceId":"ws_1"})");
}

TEST_F(IntrospectorTest, ValidateHost) {
  struct Case {
    const char* name;
    std::optional<StandinReply> reply;  // none: nothing may be sent
    bool allowed;
    std::string token = "host-token";
    ClientCapabilityScope scope = kScope;
  };
  // Starts from the default HostReply and applies one edit, so each case differs from an accepted
  // reply in a single place.
  auto with = [](auto edit) {
    HostReply r;
    edit(r);
    return Json(200, r.Text());
  };
  // Three scopes that fail ValidateHost's own checks: generation 0 is not positive, an empty owner
  // is refused because the host path requires one, and "dev 1" is not a valid identifier.
  ClientCapabilityScope gen0 = kScope;
  gen0.generation = 0;
  ClientCapabilityScope no_owner = kScope;
  no_owner.owner_user_id = "";
  ClientCapabilityScope bad_device = kScope;
  bad_device.device_id = "dev 1";
  // The 64 KiB pair counts bytes: the reply opens with the 15-byte prefix {"active":true, so
  // inserting 65536 spaces after it pushes the body past 65536 bytes, while inserting 65536 minus
  // Text().size() spaces makes the total exactly 65536, which is still read. Unknown keys at any
  // level deny; trailing data after the object does not.
  const Case cases[] = {
      {"active binding", Json(200, HostReply{}.Text()), true},
      {"trailing data left unread", Json(200, HostReply{}.Text() + "garbage"), true},
      {"blank token", std::nullopt, false, " \t"},
      {"generation 0", std::nullopt, false, "host-token", gen0},
      {"no owner", std::nullopt, false, "host-token", no_owner},
      {"malformed device id", std::nullopt, false, "host-token", bad_device},
      {"inactive", with([](HostReply& r) { r.active = "false"; }), false},
      {"other protocol", with([](HostReply& r) { r.protocol = "client-capabilities/2"; }), false},
      {"binding generation 0", with([](HostReply& r) { r.binding_generation = 0; }), false},
      {"other host generation", with([](HostReply& r) { r.host_generation = 4; }), false},
      {"other owner", with([](HostReply& r) { r.owner = "user_2"; }), false},
      {"no tools", with([](HostReply& r) { r.tools = "[]"; }), true},
      {"256 tools", with([](HostReply& r) { r.tools = Tools(256); }), true},
      {"257 tools", with([](HostReply& r) { r.tools = Tools(257); }), false},
      {"unknown classification",
       with([](HostReply& r) { r.tools = "[" + Tool("fs", "t", "destructive") + "]"; }), false},
      {"256-byte server",
       with([](HostReply& r) { r.tools = "[" + Tool(std::string(256, 'a'), "t") + "]"; }), true},
      {"257-byte server",
       with([](HostReply& r) { r.tools = "[" + Tool(std::string(257, 'a'), "t") + "]"; }), false},
      {"empty name", with([](HostReply& r) { r.tools = "[" + Tool("fs", "") + "]"; }), false},
      {"name with line feed", with([](HostReply& r) { r.tools = "[" + Tool("fs", "a\nb") + "]"; }),
       false},
      {"repeated server and name", with([](HostReply& r) {
         // The same server and name twice is refused even with a different classification, whereas
         // the same name on another server is accepted.
         r.tools = "[" + Tool("fs", "t") + "," + Tool("fs", "t", "mutating") + "]";
       }),
       false},
      {"same name on two servers",
       with([](HostReply& r) { r.tools = "[" + Tool("fs", "t") + "," + Tool("web", "t") + "]"; }),
       true},
      {"extra key in binding", with([](HostReply& r) { r.extra = R"(,"note":1)"; }), false},
      {"extra key in tool", with([](HostReply& r) {
         r.tools = R"([{"server":"fs","name":"t","classification":"read_only","x":1}])";
       }),
       false},
      {"extra key at the top", Json(200, R"({"extra":true,)" + HostReply{}.Text().substr(1)),
       false},
      {"malformed", Json(200, R"({"active":true,"binding":)"), false},
      {"binding closing after 64 KiB",
       Json(200, R"({"active":true,)" + std::string(65536, ' ') + HostReply{}.Text().substr(15)),
       false},
      {"binding closing just within 64 KiB",
       Json(200, R"({"active":true,)" + std::string(65536 - HostReply{}.Text().size(), ' ') +
                     HostReply{}.Text().substr(15)),
       true},
      {"409", Json(409, R"({"type":"x","title":"Client capability inactive"})"), false},
      {"403", Json(403, ""), false},
      {"redirect", StandinReply::Redirect(307, "/elsewhere"), false},
  };
  auto in = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting around the call separates input refused before sending, which makes no request,
    // from a reply refused after exactly one exchange.
    const std::size_t before = standin_.request_count();
    if (c.reply) Answer(*c.reply);
    auto b = in->ValidateHost(ctx_, c.token, c.scope);
    EXPECT_EQ(standin_.request_count() - before, c.reply ? 1u : 0u);
    if (c.allowed) {
      EXPECT_TRUE(b) << b.error().Message();
    } else {
      ASSERT_FALSE(b);
      EXPECT_TRUE(b.error().Is(ErrDenied)) << b.error().Message();
    }
  }
}

TEST_F(IntrospectorTest, UnreachableIsDenied) {
  auto in = Make();
  // With the server stopped every exchange fails at the transport, and each of the three methods
  // must report that as ErrDenied.
  standin_.Stop();
  auto b = in->ValidateHost(ctx_, "host-token", kScope);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(ErrDenied)) << b.error().Message();
  auto id = in->ValidateRuntime(ctx_, "rt-token", "ws_1", "agent_1");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(ErrDenied)) << id.error().Message();
  auto claims = in->InspectComputer(ctx_, "ticket", "");
  ASSERT_FALSE(claims);
  EXPECT_TRUE(claims.error().Is(ErrDenied)) << claims.error().Message();
}

// keelhouse answers one way and then another: nothing is remembered between calls.
TEST_F(IntrospectorTest, EachCallAsksAgain) {
  auto in = Make();
  Answer(Json(200, HostReply{}.Text()));
  EXPECT_TRUE(in->ValidateHost(ctx_, "host-token", kScope));
  // A refusal between two acceptances must deny, showing the earlier success is not reused.
  Answer(Json(409, "{}"));
  EXPECT_FALSE(in->ValidateHost(ctx_, "host-token", kScope));
  Answer(Json(200, HostReply{}.Text()));
  EXPECT_TRUE(in->ValidateHost(ctx_, "host-token", kScope));
  // Three calls made three requests, so no answer was cached.
  EXPECT_EQ(standin_.request_count(), 3u);
}

TEST_F(IntrospectorTest, ValidateRuntime) {
  struct Case {
    const char* name;
    std::optional<StandinReply> reply;  // none: nothing may be sent
    bool allowed;
    std::string token = "rt-token";
    std::string workspace = "ws_1";
  };
  // Wraps the given members in an active reply's identity object, so any key a case adds there
  // meets the strict decoder.
  auto identity = [](std::string_view fields) {
    return Json(200, R"({"active":true,"identity":{)" + std::string(fields) + "}}");
  };
  const std::string base = R"("workspaceId":"ws_1","agentId":"agent_1")";
  // "other token id" passes because the token id is never compared; "other agent" is refused for
  // naming agent_2 while the call asks for agent_1.
  const Case cases[] = {
      {"matching identity", identity(base + R"(,"subject":"runtime-1","tokenId":"tok_1")"), true},
      {"other token id", identity(base + R"(,"subject":"runtime-1","tokenId":"other")"), true},
      {"empty subject", identity(base + R"(,"subject":"","tokenId":"tok_1")"), false},
      {"other agent", identity(R"("workspaceId":"ws_1","agentId":"agent_2","subject":"runtime-1")"),
       false},
      {"extra key in identity", identity(base + R"(,"subject":"r","role":"x")"), false},
      {"inactive", Json(200, R"({"active":false})"), false},
      {"403", Json(403, "{}"), false},
      {"blank token", std::nullopt, false, "  "},
      {"malformed workspace", std::nullopt, false, "rt-token", "ws 1"},
  };
  auto in = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = standin_.request_count();
    if (c.reply) Answer(*c.reply);
    auto id = in->ValidateRuntime(ctx_, c.token, c.workspace, "agent_1");
    ASSERT_EQ(standin_.request_count() - before, c.reply ? 1u : 0u);
    if (c.allowed) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(id->subject, "runtime-1");
    } else {
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().Is(ErrDenied)) << id.error().Message();
    }
    // For each case that reached the server, the runtime token travels verbatim in
    // X-QOR-Workspace-Token beside the service bearer token, and the body carries only the agent
    // and workspace ids.
    if (c.reply) {
      const auto req = standin_.requests().back();
      EXPECT_EQ(req.target, "/internal/v1/client-capabilities/runtime/introspect");
      EXPECT_EQ(req.Header("X-QOR-Workspace-Token").value_or(""), c.token);
      EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer " + kServiceToken);
      EXPECT_EQ(req.body, R"({"agentId":"agent_1","workspaceId":"ws_1"})");
    }
  }
}

TEST_F(IntrospectorTest, InspectComputer) {
  struct Case {
    const char* name;
    std::string action;
    StandinReply reply;
    bool allowed;
  };
  // The claims carry no agentId or projectId; those fields decode to empty strings, as the allowed
  // branch checks for agent_id.
  const std::string claims =
      R"({"active":true,"claims":{"sessionId":"sess_1","workspaceId":"ws_1","computerId":"cmp_1",)"
      R"("userId":"user_1","generation":4,"kind":"host","expires":1800000000}})";
  const Case cases[] = {
      {"empty action", "", Json(200, claims), true},
      {"heartbeat", "heartbeat", Json(200, claims), true},
      {"inactive", "", Json(200, R"({"active":false})"), false},
      {"extra key in claims", "",
       Json(200, R"({"active":true,"claims":{"kind":"host","scope":"all"}})"), false},
      {"401", "disconnect", Json(401, "{}"), false},
  };
  auto in = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.reply);
    // The ticket is padded to show it is sent untrimmed; every case, allowed or not, must have
    // sent this target with the action copied as given, even when empty.
    auto got = in->InspectComputer(ctx_, " ticket ", c.action);
    const auto req = standin_.requests().back();
    EXPECT_EQ(req.target, "/internal/v1/computers/introspect");
    EXPECT_EQ(req.body, R"({"action":")" + c.action + R"(","token":" ticket "})");
    if (c.allowed) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->computer_id, "cmp_1");
      EXPECT_EQ(got->generation, 4);
      EXPECT_EQ(got->expires, 1800000000);
      EXPECT_EQ(got->agent_id, "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrDenied)) << got.error().Message();
    }
  }
}

TEST(ClientCapabilityScope, OwnerRequiredOnlyWhenAsked) {
  ClientCapabilityScope s = kScope;
  s.owner_user_id = "";
  EXPECT_FALSE(s.valid(true));
  EXPECT_TRUE(s.valid(false));
  s.session_id = " sess_1 ";  // identifiers are judged trimmed
  EXPECT_TRUE(s.valid(false));
  // A negative generation fails whether or not the owner is required.
  s.generation = -1;
  EXPECT_FALSE(s.valid(false));
}

}  // namespace
}  // namespace tidewire::capability_introspection
