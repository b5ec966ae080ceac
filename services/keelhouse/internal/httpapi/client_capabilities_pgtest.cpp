// The client-capability routes and tidewire's two introspection endpoints over the real
// handler chain, store and collaboration authorizer. Replies of the introspections are read
// as tidewire reads them.
#include "libs/json/decode.hpp"
#include "services/keelhouse/internal/clientcapabilities/postgres.hpp"
#include "services/keelhouse/internal/clientcapabilities/service.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;
namespace cc = clientcapabilities;

// The path is used bare, not through Caps, because the introspection routes sit under /internal/v1
// and are not scoped to a workspace.
constexpr std::string_view kHostIntrospect = "/internal/v1/client-capabilities/host/introspect";
constexpr std::string_view kRuntimeIntrospect =
    "/internal/v1/client-capabilities/runtime/introspect";

// Workload tokens of the test: "wl-<agent>" is that agent's runtime in the fixture's
// workspace.
class PrefixIntrospector final : public WorkloadIntrospector {
 public:
  // SetUp sets this to the fixture's workspace, so every identity carries it and a request naming
  // any other workspace fails the runtime match.
  std::string workspace_id;
  qor::Result<WorkloadIdentity> Introspect(const qor::Ctx&,
                                           std::string_view token) const override {
    // A token without the prefix fails, and the runtime route turns any failure into 403
    // runtime-forbidden. The prefix is three characters, so substr(3) yields the agent id:
    // "wl-other" resolves to agent "other".
    if (!token.starts_with("wl-")) return qor::Fail(domain::ErrUnauthenticated);
    return WorkloadIdentity{workspace_id, std::string(token.substr(3)), "agent-subject",
                            "tok_1"};
  }
};

// tidewire's reading of a host reply: only status 200, at most 64 KiB, strict members.
struct RelayedTool {
  std::string server, name, classification;
};
// The decoders read the reply members under their camelCase JSON names, so a renamed member in the
// server's writer makes AsTidewireReads fail.
void DecodeJson(qor::json::ObjectReader& o, RelayedTool& t) {
  o.Field("server", t.server);
  o.Field("name", t.name);
  o.Field("classification", t.classification);
}
struct RelayedBinding {
  std::string id, protocol, workspace_id, owner_user_id, agent_id, session_id, device_id;
  int64_t host_generation = 0, binding_generation = 0;
  std::vector<RelayedTool> tools;
  qor::Time created_at{}, updated_at{};
  std::optional<qor::Time> revoked_at;
};
// revokedAt is read into an optional, unlike the other two timestamps.
void DecodeJson(qor::json::ObjectReader& o, RelayedBinding& b) {
  o.Field("id", b.id);
  o.Field("protocol", b.protocol);
  o.Field("workspaceId", b.workspace_id);
  o.Field("ownerUserId", b.owner_user_id);
  o.Field("agentId", b.agent_id);
  o.Field("sessionId", b.session_id);
  o.Field("deviceId", b.device_id);
  o.Field("hostGeneration", b.host_generation);
  o.Field("bindingGeneration", b.binding_generation);
  o.Field("tools", b.tools);
  o.Field("createdAt", b.created_at);
  o.Field("updatedAt", b.updated_at);
  o.Field("revokedAt", b.revoked_at);
}
struct RelayedIdentity {
  std::string workspace_id, agent_id, subject, token_id;
};
void DecodeJson(qor::json::ObjectReader& o, RelayedIdentity& id) {
  o.Field("workspaceId", id.workspace_id);
  o.Field("agentId", id.agent_id);
  o.Field("subject", id.subject);
  o.Field("tokenId", id.token_id);
}
// Yields a record only when every condition holds: status 200, a body of at most 65536 bytes, a
// body that decodes, and "active" true. Otherwise it yields nullopt, so a test can assert on the
// whole relay contract with one ASSERT_TRUE.
template <class T>
std::optional<T> AsTidewireReads(const Reply& r, std::string_view key) {
  if (r.status != 200 || r.body.size() > 65536) return std::nullopt;
  qor::json::DecodeOptions options;
  // Bytes after the first object, such as the trailing newline the server writes after the JSON,
  // are left unread instead of counting as a failure.
  options.trailing_data = qor::json::TrailingData::kLeaveUnread;
  bool active = false;
  T record;
  // The record is decoded from the member named by key, "binding" for the host route and
  // "identity" for the runtime route. A decode failure and "active":false both end in nullopt.
  if (!qor::json::DecodeObject(r.body, options, [&](qor::json::ObjectReader& o) {
        o.Field("active", active);
        o.Field(key, record);
      }) ||
      !active) {
    return std::nullopt;
  }
  return record;
}

// Builds the real Postgres capability store, token issuer, collaboration authorizer and service,
// and hands them to the server. Every request here therefore runs through the handler chain and
// the database, and only workload tokens are faked.
class ClientCapabilityRoutesTest : public AgentApiTest {
 protected:
  void Configure(Server& server) override {
    AgentApiTest::Configure(server);
    capability_store_ = std::make_unique<cc::Postgres>(*pool_);
    // The issuer shares the fixture clock, so clock_.Advance expires tokens. The tests depend on
    // the 30 s lifetime: a token minted at T is accepted at T+15 and T+20 and refused at T+45.
    auto issuer = cc::NewTokenIssuer(std::string(32, 'k'), 30s, &clock_);
    // ASSERT_TRUE only returns from Configure. The service is then never built and the later route
    // calls fail instead.
    ASSERT_TRUE(issuer);
    issuer_ = std::move(*issuer);
    authorizer_ = std::make_unique<cc::CollaborationAuthorizer>(*collab_);
    auto service = cc::NewService(capability_store_.get(), authorizer_.get(), issuer_.get(),
                                  &clock_);
    ASSERT_TRUE(service);
    capabilities_ = std::move(*service);
    // RegisterClientCapabilityRelayRoutes adds each introspection route only when its collaborator
    // is set, so both calls are needed for the two introspection endpoints to exist.
    server.WithClientCapabilities(*capabilities_);
    server.WithWorkloadIntrospector(introspector_);
  }
  // Runs after the base SetUp so ws_ is already filled in. The agent and session made here appear
  // in every bind and introspection body.
  void SetUp() override {
    AgentApiTest::SetUp();
    introspector_.workspace_id = ws_;
    agent_ = MakeAgent("Helper");
    session_ = MakeSession(agent_);
  }

  std::string Caps(const std::string& rest) const { return At("/client-capabilities" + rest); }
  // A registration body with one mutating shell tool. ErrorTable registers a second device under
  // "inst-2" instead of the default "inst-1".
  static std::string HostBody(const std::string& device, int64_t generation,
                              const std::string& instance = "inst-1") {
    return R"({"protocol":"client-capabilities/1","deviceId":")" + device +
           R"(","clientInstanceId":")" + instance +
           R"(","deviceLabel":"Laptop","platform":"linux","generation":)" +
           std::to_string(generation) +
           R"(,"tools":[{"server":"shell","name":"shell_exec","classification":"mutating"}]})";
  }
  static std::string Gen(int64_t generation) {
    return R"({"generation":)" + std::to_string(generation) + "}";
  }
  static std::string Consent(int64_t generation) {
    return R"({"generation":)" + std::to_string(generation) + R"(,"consentVersion":1})";
  }
  // ann's host "dev", consented and alive now; returns the binding's id.
  std::string ReadyBinding() {
    // The order matters. Binding before consent is refused with 409 consent-required, and binding
    // with no recent heartbeat is expected to find the host unavailable, as ErrorTable shows.
    EXPECT_EQ(Do("POST", Caps("/hosts"), HostBody("dev", 1), As("ann")).status, 200);
    EXPECT_EQ(Do("PUT", Caps("/hosts/dev/consent"), Consent(1), As("ann")).status, 200);
    EXPECT_EQ(Do("POST", Caps("/hosts/dev/heartbeat"), Gen(1), As("ann")).status, 200);
    Reply bound = Do("POST", Caps("/bindings"), BindBody("dev", 1), As("ann"));
    EXPECT_EQ(bound.status, 201) << bound.body;
    return bound.Str("id");
  }
  std::string BindBody(const std::string& device, int64_t generation) const {
    return R"({"agentId":")" + agent_ + R"(","sessionId":")" + session_ + R"(","deviceId":")" +
           device + R"(","generation":)" + std::to_string(generation) + "}";
  }
  // Minting takes an empty body; the binding id in the path picks what the token is for.
  std::string Mint(const std::string& binding) {
    Reply r = Do("POST", Caps("/bindings/" + binding + "/tokens"), "", As("ann"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("token");
  }
  // Every scope member must match the minted binding exactly. The defaults "dev" and generation 1
  // are the ones ReadyBinding uses, so a test changes one argument to build a single mismatch.
  std::string HostIntrospection(const std::string& token, const std::string& device = "dev",
                                int64_t generation = 1) {
    return R"({"token":")" + token + R"(","workspaceId":")" + ws_ + R"(","ownerUserId":")" +
           UserID("ann") + R"(","agentId":")" + agent_ + R"(","sessionId":")" + session_ +
           R"(","deviceId":")" + device + R"(","generation":)" + std::to_string(generation) +
           "}";
  }
  // Counts rows over the whole audit table, so tests compare against a baseline taken earlier
  // rather than against zero.
  int64_t Audits(std::string_view action) {
    return Count("SELECT count(*) FROM audit_events WHERE action = $1", {action});
  }

  std::unique_ptr<cc::Postgres> capability_store_;
  std::unique_ptr<cc::TokenIssuer> issuer_;
  std::unique_ptr<cc::CollaborationAuthorizer> authorizer_;
  std::unique_ptr<cc::Service> capabilities_;
  PrefixIntrospector introspector_;
  std::string agent_, session_;
};

TEST_F(ClientCapabilityRoutesTest, ErrorTable) {
  // "dev" is registered but never consented. "off" is registered, consented and switched off, so
  // each case below meets exactly one refusal.
  ASSERT_EQ(Do("POST", Caps("/hosts"), HostBody("dev", 1), As("ann")).status, 200);
  ASSERT_EQ(Do("POST", Caps("/hosts"), HostBody("off", 1, "inst-2"), As("ann")).status, 200);
  ASSERT_EQ(Do("PUT", Caps("/hosts/off/consent"), Consent(1), As("ann")).status, 200);
  ASSERT_EQ(Do("POST", Caps("/hosts/off/kill-switch"), Gen(1), As("ann")).status, 200);
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* slug;
    const char* title;
    const char* detail;
  };
  // Every case runs as ann, the owner, so the status comes from the host's state and not from
  // authorization.
  const Case kCases[] = {
      {"bindings without agentId", "GET", Caps("/bindings?sessionId=" + session_), "", 422,
       "client-capability-validation", "Invalid client capability request",
       "The host, generation, consent, agent, or session scope is invalid."},
      {"heartbeat of another generation", "POST", Caps("/hosts/dev/heartbeat"), Gen(2), 409,
       "client-capability-stale-generation", "Stale host generation",
       "The selected host generation is no longer current."},
      {"bind without consent", "POST", Caps("/bindings"), BindBody("dev", 1), 409,
       "client-capability-consent-required", "Consent required",
       "The device owner has not granted local-computer access."},
      {"heartbeat of a switched-off host", "POST", Caps("/hosts/off/heartbeat"), Gen(2), 423,
       "client-capability-kill-switch", "Local computer disabled",
       "The device owner's emergency kill switch is engaged."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.method, c.path, c.body, As("ann"));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
    EXPECT_EQ(r.Str("title"), c.title);
    EXPECT_EQ(r.Str("detail"), c.detail);
  }
  // Consented and alive once, then 30 s without a heartbeat.
  ASSERT_EQ(Do("PUT", Caps("/hosts/dev/consent"), Consent(1), As("ann")).status, 200);
  ASSERT_EQ(Do("POST", Caps("/hosts/dev/heartbeat"), Gen(1), As("ann")).status, 200);
  Reply bound = Do("POST", Caps("/bindings"), BindBody("dev", 1), As("ann"));
  ASSERT_EQ(bound.status, 201) << bound.body;
  clock_.Advance(30s);
  Reply late = Do("POST", Caps("/bindings/" + bound.Str("id") + "/tokens"), "", As("ann"));
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(late.Slug(), "client-capability-host-unavailable");
  EXPECT_EQ(late.Str("title"), "Selected host unavailable");
  EXPECT_EQ(late.Str("detail"),
            "The explicitly selected host is offline or its heartbeat expired; no fallback was "
            "attempted.");
  // The binding exists, but bob does not own it, so the reply is 403 rather than 404.
  Reply other = Do("POST", Caps("/bindings/" + bound.Str("id") + "/tokens"), "", As("bob"));
  EXPECT_EQ(other.status, 403) << other.body;
  // A binding id that no binding has, which gives 404.
  Reply missing =
      Do("POST", Caps("/bindings/capb_" + std::string(24, 'z') + "/tokens"), "", As("ann"));
  EXPECT_EQ(missing.status, 404) << missing.body;
}

TEST_F(ClientCapabilityRoutesTest, HostsBindingsAndTheirAuditRows) {
  // bob has no hosts. The list still carries the protocol and the heartbeat interval and ttl, 10 s
  // and 30 s.
  EXPECT_EQ(Do("GET", Caps("/hosts"), "", As("bob")).body,
            "{\"protocol\":\"client-capabilities/1\",\"heartbeatIntervalSeconds\":10,"
            "\"heartbeatTtlSeconds\":30,\"items\":[]}\n");
  // The sessionId arrives as " <session> " through %20. An empty list with status 200, not 422,
  // shows the ids are trimmed before validation.
  EXPECT_EQ(Do("GET", Caps("/bindings?agentId=" + agent_ + "&sessionId=%20" + session_ + "%20"),
               "", As("ann"))
                .body,
            "{\"protocol\":\"client-capabilities/1\",\"items\":[]}\n");

  // A baseline, because earlier fixture steps may already have written mutation audit rows.
  const int64_t attempts = Audits("api.mutation_requested");
  // Registering the same device twice succeeds both times and stays "disabled" without consent.
  // Each registration writes its own host_registered row, giving 2.
  for (int i = 0; i < 2; ++i) {
    Reply r = Do("POST", Caps("/hosts"), HostBody("dev", 1), As("ann"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Str("phase"), "disabled");
  }
  EXPECT_EQ(Audits("client_capability.host_registered"), 2);
  // A heartbeat is not audited.
  ASSERT_EQ(Do("POST", Caps("/hosts/dev/heartbeat"), Gen(1), As("ann")).status, 200);
  // Granting the same consent twice writes only one consent_granted row.
  ASSERT_EQ(Do("PUT", Caps("/hosts/dev/consent"), Consent(1), As("ann")).status, 200);
  ASSERT_EQ(Do("PUT", Caps("/hosts/dev/consent"), Consent(1), As("ann")).status, 200);
  EXPECT_EQ(Audits("client_capability.consent_granted"), 1);

  Reply first = Do("POST", Caps("/bindings"), BindBody("dev", 1), As("ann"));
  EXPECT_EQ(first.status, 201) << first.body;
  // Binding the same host again returns the existing binding with 201 and writes no second
  // host_bound row.
  Reply again = Do("POST", Caps("/bindings"), BindBody("dev", 1), As("ann"));
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.Str("id"), first.Str("id"));
  EXPECT_EQ(Audits("client_capability.host_bound"), 1);
  // Six mutation attempts so far: register x2, consent x2 and bind x2. The heartbeat adds none.
  EXPECT_EQ(Audits("api.mutation_requested"), attempts + 6);

  // Revoking consent needs its body.
  Reply empty = Do("DELETE", Caps("/hosts/dev/consent"), "", As("ann"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Str("detail"), "The request body is not valid JSON.");
  Reply two = Do("DELETE", Caps("/hosts/dev/consent"), Consent(1) + Consent(1), As("ann"));
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.Str("detail"), "The request body must contain one JSON value.");
  Reply extra = Do("PUT", Caps("/hosts/dev/consent"),
                   R"({"generation":1,"consentVersion":1,"x":1})", As("ann"));
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(extra.Slug(), "invalid-json");

  // Revocation raises bindingGeneration from 1 to 2. Repeating it is idempotent: the same
  // revokedAt comes back and no second binding_revoked row is written.
  Reply revoked = Do("DELETE", Caps("/bindings/" + first.Str("id")), "", As("ann"));
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(Int(revoked, "bindingGeneration"), 2);
  Reply twice = Do("DELETE", Caps("/bindings/" + first.Str("id")), "", As("ann"));
  EXPECT_EQ(twice.status, 200) << twice.body;
  EXPECT_EQ(twice.Str("revokedAt"), revoked.Str("revokedAt"));
  EXPECT_EQ(Audits("client_capability.binding_revoked"), 1);

  // Withdrawing consent raises the host generation from 1 to 2, so the kill switch that follows
  // must name Gen(2).
  Reply withdrawn = Do("DELETE", Caps("/hosts/dev/consent"), Consent(1), As("ann"));
  EXPECT_EQ(withdrawn.status, 200) << withdrawn.body;
  EXPECT_EQ(Int(withdrawn, "generation"), 2);
  EXPECT_EQ(Audits("client_capability.consent_revoked"), 1);
  Reply killed = Do("POST", Caps("/hosts/dev/kill-switch"), Gen(2), As("ann"));
  EXPECT_EQ(killed.status, 200) << killed.body;
  EXPECT_EQ(killed.Str("phase"), "revoked");
  EXPECT_EQ(Audits("client_capability.kill_switch_engaged"), 1);
  // Attempts of register x2, consent x2, bind x2, the three refused consent bodies, two
  // revocations, the withdrawal and the kill switch.
  EXPECT_EQ(Audits("api.mutation_requested"), attempts + 13);
  // Route-level rows use the route pattern with its {workspaceID} placeholder as resource id.
  // Exactly the two bind POSTs match.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE resource_type = 'api_route' AND "
                  "resource_id = $1",
                  {"POST /api/v1/workspaces/{workspaceID}/client-capabilities/bindings"}),
            2);
}

TEST_F(ClientCapabilityRoutesTest, MintingRecordsTheTokenFirst) {
  const std::string binding = ReadyBinding();
  // This is the only token_issued row so far, so the single-row Text queries below read exactly
  // it.
  Reply minted = Do("POST", Caps("/bindings/" + binding + "/tokens"), "", As("ann"));
  ASSERT_EQ(minted.status, 201) << minted.body;
  EXPECT_EQ(minted.Str("protocol"), "client-capabilities/1");
  const qor::json::Value grant = minted.Json();
  ASSERT_NE(grant.Find("binding"), nullptr);
  EXPECT_NE(grant.Find("binding")->Find("tools"), nullptr);
  // Both sides go through jsonb, which normalizes key order. The metadata must hold exactly these
  // six keys, and its requestId must equal the reply's X-Request-ID header.
  EXPECT_EQ(Text("SELECT metadata::text FROM audit_events WHERE action = "
                 "'client_capability.token_issued'"),
            Text("SELECT jsonb_build_object('agentId', $1::text, 'sessionId', $2::text, "
                 "'deviceId', 'dev', 'generation', 1, 'expiresAt', $3::text, 'requestId', "
                 "$4::text)::text",
                 {agent_, session_, minted.Str("expiresAt"), minted.Header("X-Request-ID")}));
  EXPECT_EQ(Text("SELECT resource_id FROM audit_events WHERE action = "
                 "'client_capability.token_issued'"),
            binding);

  // The trigger makes every token_issued audit insert raise, so the next mint cannot record its
  // token.
  ASSERT_TRUE(pool_->ExecScript(
      Ctx(),
      "CREATE FUNCTION test_refuse_token_audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'audit refused'; END $$; CREATE TRIGGER test_refuse_token_audit BEFORE "
      "INSERT ON audit_events FOR EACH ROW WHEN (NEW.action = 'client_capability.token_issued') "
      "EXECUTE FUNCTION test_refuse_token_audit();"));
  Reply refused = Do("POST", Caps("/bindings/" + binding + "/tokens"), "", As("ann"));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.Slug(), "audit-unavailable");
  // With the audit refused the reply is 503 and contains no "token" member, so no token is handed
  // out unless its issuance was recorded.
  EXPECT_EQ(refused.body.find("token\""), std::string::npos);
}

TEST_F(ClientCapabilityRoutesTest, HostIntrospection) {
  const std::string binding = ReadyBinding();
  clock_.Advance(10s);  // the heartbeat is 10 s older than the token
  const std::string token = Mint(binding);

  struct Case {
    const char* name;
    Fields headers;
    std::string body;
    int status;
    const char* slug;
  };
  std::string big = HostIntrospection(token);
  // The inserted member `,"pad":"…"` adds 9 fixed bytes plus the padding. The padding length uses
  // the size from before the insert, so the total is 16385 bytes, one over the host route's
  // 16384-byte limit.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(16385 - big.size() - 9, 'p') + "\"");
  // Service authentication fails before the body is read, giving 401 for a lower-case "bearer"
  // scheme and for a 31-character token. Scope mismatches and a forged token all give the same
  // 403.
  const Case kCases[] = {
      {"lower-case bearer",
       {{"Authorization", "bearer " + kTidewireToken}, {"Content-Type", "application/json"}},
       HostIntrospection(token), 401, "unauthenticated"},
      {"short service token", Tidewire(std::string(31, 't')), HostIntrospection(token), 401,
       "unauthenticated"},
      {"another device", Tidewire(), HostIntrospection(token, "dev-2"), 403,
       "client-capability-inactive"},
      {"another generation", Tidewire(), HostIntrospection(token, "dev", 2), 403,
       "client-capability-inactive"},
      {"a forged token", Tidewire(), HostIntrospection(token + "x"), 403,
       "client-capability-inactive"},
      {"16385 bytes", Tidewire(), big, 400, "invalid-json"},
      {"an extra member", Tidewire(),
       HostIntrospection(token).insert(1, "\"extra\":1,"), 400, "invalid-json"},
  };
  // Checked after the table is built so that the padding arithmetic above is verified.
  ASSERT_EQ(big.size(), 16385u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", kHostIntrospect, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
    // All 403 refusals share one title and detail, so the reply does not say which member failed.
    if (c.status == 403) {
      EXPECT_EQ(r.Str("title"), "Client capability inactive");
      EXPECT_EQ(r.Str("detail"), "The exact client capability binding is not active.");
    }
  }

  // A success reads as tidewire reads it and keeps the host connected for 30 s.
  clock_.Advance(15s);
  // Now T0+25, 15 s after minting. The spaces around the token are trimmed by the handler.
  Reply ok = Do("POST", kHostIntrospect, HostIntrospection(" " + token + " "), Tidewire());
  auto relayed = AsTidewireReads<RelayedBinding>(ok, "binding");
  ASSERT_TRUE(relayed) << ok.status << " " << ok.body;
  EXPECT_EQ(relayed->id, binding);
  EXPECT_EQ(relayed->owner_user_id, UserID("ann"));
  EXPECT_EQ(relayed->host_generation, 1);
  EXPECT_EQ(relayed->binding_generation, 1);
  ASSERT_EQ(relayed->tools.size(), 1u);
  EXPECT_EQ(relayed->tools[0].name, "shell_exec");
  // The heartbeat from ReadyBinding is 55 s old by now. The "connected" phase therefore depends on
  // the successful introspection at T0+25.
  clock_.Advance(30s);
  Reply hosts = Do("GET", Caps("/hosts"), "", As("ann"));
  EXPECT_NE(hosts.body.find("\"phase\":\"connected\""), std::string::npos) << hosts.body;

  // The token has expired by now: 403, not 409.
  Reply expired = Do("POST", kHostIntrospect, HostIntrospection(token), Tidewire());
  EXPECT_EQ(expired.status, 403) << expired.body;
}

TEST_F(ClientCapabilityRoutesTest, HostIntrospectionOfBindingsThatNoLongerHold) {
  const std::string binding = ReadyBinding();
  clock_.Advance(10s);
  const std::string token = Mint(binding);
  // 20 s later the token is alive and the heartbeat exactly 30 s old.
  clock_.Advance(20s);
  Reply stale = Do("POST", kHostIntrospect, HostIntrospection(token), Tidewire());
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.Slug(), "client-capability-inactive");

  ASSERT_EQ(Do("POST", Caps("/hosts/dev/heartbeat"), Gen(1), As("ann")).status, 200);
  ASSERT_EQ(Do("POST", kHostIntrospect, HostIntrospection(token), Tidewire()).status, 200);
  // After revocation the same live token is refused with 409, the binding-state status, and not
  // with 403.
  ASSERT_EQ(Do("DELETE", Caps("/bindings/" + binding), "", As("ann")).status, 200);
  Reply revoked = Do("POST", kHostIntrospect, HostIntrospection(token), Tidewire());
  EXPECT_EQ(revoked.status, 409) << revoked.body;

  // A database failure is a refusal too.
  const std::string rebound = ReadyBinding();
  const std::string fresh = Mint(rebound);
  // With UPDATEs on the hosts table refused, the store error is not one of the four binding-state
  // errors, so the handler falls to 403.
  RefuseWrites("client_capability_hosts", "UPDATE");
  Reply down = Do("POST", kHostIntrospect, HostIntrospection(fresh), Tidewire());
  EXPECT_EQ(down.status, 403) << down.body;
  EXPECT_EQ(down.Slug(), "client-capability-inactive");
}

TEST_F(ClientCapabilityRoutesTest, RuntimeIntrospection) {
  auto body = [&](const std::string& agent) {
    return R"({"workspaceId":")" + ws_ + R"(","agentId":")" + agent + R"("})";
  };
  // Adds the workload token header on top of tidewire's service authorization.
  auto with_token = [&](std::string token) {
    Fields h = Tidewire();
    h.push_back({"X-QOR-Workspace-Token", std::move(token)});
    return h;
  };
  struct Case {
    const char* name;
    Fields headers;
    std::string body;
    int status;
    const char* slug;
  };
  // The first case sends a valid workload token without service auth and still gets 401, because
  // service auth is checked first. The agentId " " trims to empty. A missing header makes
  // Introspect fail. "wl-other" resolves to another agent. All three give 403.
  const Case kCases[] = {
      {"no service token", {{"X-QOR-Workspace-Token", "wl-" + agent_}}, body(agent_), 401,
       "unauthenticated"},
      {"an empty agentId", with_token("wl-" + agent_), body(" "), 403,
       "client-capability-runtime-forbidden"},
      {"no workload header", Tidewire(), body(agent_), 403,
       "client-capability-runtime-forbidden"},
      {"another agent", with_token("wl-other"), body(agent_), 403,
       "client-capability-runtime-forbidden"},
      {"an extra member", with_token("wl-" + agent_), body(agent_).insert(1, "\"x\":1,"), 400,
       "invalid-json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", kRuntimeIntrospect, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
  }
  // The leading space in the agentId is trimmed before comparison. The exact body pins the member
  // order and the trailing newline.
  Reply ok = Do("POST", kRuntimeIntrospect, body(" " + agent_), with_token("wl-" + agent_));
  auto identity = AsTidewireReads<RelayedIdentity>(ok, "identity");
  ASSERT_TRUE(identity) << ok.status << " " << ok.body;
  EXPECT_EQ(ok.body, "{\"active\":true,\"identity\":{\"workspaceId\":\"" + ws_ +
                         "\",\"agentId\":\"" + agent_ +
                         "\",\"subject\":\"agent-subject\",\"tokenId\":\"tok_1\"}}\n");
}

}  // namespace
}  // namespace keelhouse::httpapi
