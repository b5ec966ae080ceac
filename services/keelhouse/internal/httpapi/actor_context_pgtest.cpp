// portlatch's actor-context introspection over the real handler chain and PostgreSQL: a
// person's turn answered with the role held now, agent actors only with their exact scope
// and a live connection of their kind. Person tokens come from the real issuer; agent actors
// (which the real issuer would refuse before the route sees them when malformed) from the
// test's, and their connections from a reader of the test's and once from the real
// operations service.
#include <chrono>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/httpapi/actor_context.hpp"
#include "services/keelhouse/internal/httpapi/proxy_actor_contexts.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_mcp_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/operations_api_test.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

constexpr std::string_view kPath = "/internal/v1/agent-context/introspect";
// The 32-byte key shared by the real proxy and by LegacyToken's hand-made signature, so both kinds
// of token verify.
const std::string kActorKey(32, 'k');
// The exact outreach scope, in order. The tests expect a reordered copy of it to be refused.
const std::vector<std::string> kOutreachScope = {"outreach.read", "outreach.draft"};
const std::vector<std::string> kCommerceScope = {"commerce.shopify.read"};

// Tokens of the real issuer go to it; every other token is the test's own.
class MixedIssuer final : public ActorContextInspector, public AgentProxyIssuer {
 public:
  MixedIssuer(const TestIssuer& fake, const ActorContextInspector& real)
      : fake_(fake), real_(real) {}
  // Routes tokens by prefix. Tokens starting with qor_actor_ are checked by the real issuer. Every
  // other token, including unknown and expired names, is looked up in the test issuer.
  qor::Result<ActorContextClaims> Inspect(std::string_view token) const override {
    return token.starts_with("qor_actor_") ? real_.Inspect(token) : fake_.Inspect(token);
  }
  // Returning itself makes the server inspect every token through the routing above.
  const ActorContextInspector* ActorContextIssuer() const override { return this; }

 private:
  const TestIssuer& fake_;
  const ActorContextInspector& real_;
};

// Connections by id as the test set them; revoked ones are not found unless asked for, and
// "conn_broken" fails as a broken store.
class TestConnections final : public OutreachAgentConnectionReader {
 public:
  // "conn_broken" fails with kInternal, which the handler turns into 500. An unknown id, or a
  // revoked connection when revoked ones are not asked for, fails with ErrNotFound, which the
  // handler turns into 403.
  qor::Result<operations::Connection> PublicConnection(const qor::Ctx&, std::string_view,
                                                       std::string_view id,
                                                       bool include_revoked) const override {
    if (id == "conn_broken") return qor::Fail(qor::ErrorKind::kInternal, "store down");
    auto it = connections_.find(std::string(id));
    if (it == connections_.end() || (it->second.Revoked() && !include_revoked)) {
      return qor::Fail(domain::ErrNotFound, "connection");
    }
    return it->second;
  }
  // Keyed by id, so setting the same id again replaces the earlier connection.
  void Set(operations::Connection c) { connections_[c.id] = std::move(c); }

 private:
  std::map<std::string, operations::Connection> connections_;  // set before any request
};

// The introspection request body, with both values JSON-quoted.
std::string Request(std::string_view token, std::string_view workspace) {
  return qor::StrCat("{\"token\":", Quote(token), ",\"workspace_id\":", Quote(workspace), "}");
}

// Headers carrying portlatch's service token, without which the route answers 401.
Fields Portlatch() {
  return {{"Authorization", "Bearer " + kPortlatchToken}, {"Content-Type", "application/json"}};
}

class AgentContextTest : public ApiTest {
 protected:
  // The real proxy signs with kActorKey. MixedIssuer puts the test issuer in front of it, and the
  // test's connections replace the operations service. Workspace names include the process id so
  // that concurrent test runs do not share rows. Bob and cat join as members.
  void Configure(Server& server) override {
    auto proxy = agentproxy::NewProxy(nullptr, qor::log::Logger(), {kActorKey});
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = std::move(*proxy);
    real_ = std::make_unique<ProxyActorContexts>(*proxy_);
    mixed_ = std::make_unique<MixedIssuer>(fake_, *real_);
    server.WithAgentProxy(*mixed_);
    server.WithAgentConnectionReader(connections_);
    ws_ = Workspace("ann", "ctx-" + std::to_string(::getpid()));
    other_ws_ = Workspace("ann", "ctx-other-" + std::to_string(::getpid()));
    AddMember(ws_, "bob", "member");
    AddMember(ws_, "cat", "member");
    bob_ = UserID("bob");
    cat_ = UserID("cat");
  }

  // Issues a person's token through the real proxy. The role passed in is only the role claimed in
  // the token. If issuing fails, the test failure is recorded and an empty string is returned.
  std::string UserToken(const std::string& user, std::string_view role) {
    auto token = proxy_->IssueScopedActorContext(ws_, "agt_1", "ses_1", "", "", user, role, 0);
    EXPECT_TRUE(token) << token.error().Message();
    return token ? *token : "";
  }
  // The earlier form of a person's token: no actor type, agent or session.
  std::string LegacyToken(const std::string& user) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string payload = qor::crypto::Base64UrlRaw(qor::StrCat(
        "{\"workspaceId\":", Quote(ws_), ",\"userId\":", Quote(user),
        ",\"role\":\"member\",\"iat\":", now, ",\"exp\":", now + 600, "}"));
    return qor::StrCat("qor_actor_", payload, ".",
                       qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(
                           kActorKey, qor::StrCat("qor-actor-context-v1:", payload))));
  }
  // Agent claims in this test's workspace with the agent role. Each case then changes one field.
  ActorContextClaims Agent(std::string type, std::vector<std::string> scope,
                           std::string connection) {
    ActorContextClaims c;
    c.workspace_id = ws_;
    c.actor_type = std::move(type);
    c.actor_id = "outreach:abcdefghijklmnopqrstuv";
    c.role = "agent";
    c.connection_id = std::move(connection);
    c.tool_scope = std::move(scope);
    return c;
  }
  // A live connection: enabled, connected and in this test's workspace. Each case then changes one
  // field.
  operations::Connection Connection(std::string id, std::string category, std::string provider) {
    operations::Connection c;
    c.id = std::move(id);
    c.database_id = "6f1c2a4e-8b3d-4c5e-9f00-112233445566";
    c.workspace_id = ws_;
    c.category = std::move(category);
    c.provider = std::move(provider);
    c.status = "connected";
    c.enabled = true;
    return c;
  }

  std::unique_ptr<agentproxy::Proxy> proxy_;
  std::unique_ptr<ProxyActorContexts> real_;
  TestIssuer fake_;
  std::unique_ptr<MixedIssuer> mixed_;
  TestConnections connections_;
  std::string ws_, other_ws_, bob_, cat_;
};

// Each seeded connection fails the agent checks in one way: disabled, revoked, wrong category,
// another workspace or another provider. conn_out and conn_shop pass.
TEST_F(AgentContextTest, Introspection) {
  connections_.Set(Connection("conn_out", "outreach", "lemlist"));
  operations::Connection disabled = Connection("conn_off", "outreach", "lemlist");
  disabled.enabled = false;
  connections_.Set(disabled);
  operations::Connection revoked = Connection("conn_gone", "outreach", "lemlist");
  revoked.revoked_at = clock_.Now();
  revoked.status = "revoked";
  connections_.Set(revoked);
  connections_.Set(Connection("conn_files", "files", "drive"));
  operations::Connection elsewhere = Connection("conn_far", "outreach", "lemlist");
  elsewhere.workspace_id = other_ws_;
  connections_.Set(elsewhere);
  connections_.Set(Connection("conn_shop", "commerce", "shopify"));
  connections_.Set(Connection("conn_woo", "commerce", "woocommerce"));

  // Fake tokens are named after the case that uses them. Each one differs from a passing token in
  // one claim.
  fake_.Set("outreach", Agent("outreach", kOutreachScope, "conn_out"));
  fake_.Set("outreach-reversed",
            Agent("outreach", {"outreach.draft", "outreach.read"}, "conn_out"));
  fake_.Set("outreach-third",
            Agent("outreach", {"outreach.read", "outreach.draft", "outreach.send"}, "conn_out"));
  fake_.Set("outreach-disabled", Agent("outreach", kOutreachScope, "conn_off"));
  fake_.Set("outreach-revoked", Agent("outreach", kOutreachScope, "conn_gone"));
  fake_.Set("outreach-category", Agent("outreach", kOutreachScope, "conn_files"));
  fake_.Set("outreach-elsewhere", Agent("outreach", kOutreachScope, "conn_far"));
  fake_.Set("outreach-missing", Agent("outreach", kOutreachScope, "conn_none"));
  fake_.Set("outreach-no-connection", Agent("outreach", kOutreachScope, ""));
  fake_.Set("outreach-broken", Agent("outreach", kOutreachScope, "conn_broken"));
  ActorContextClaims as_member = Agent("outreach", kOutreachScope, "conn_out");
  as_member.role = "member";
  fake_.Set("outreach-role", as_member);
  fake_.Set("shopify", Agent("shopify_embedded", kCommerceScope, "conn_shop"));
  fake_.Set("shopify-provider", Agent("shopify_embedded", kCommerceScope, "conn_woo"));
  fake_.Set("shopify-outreach-scope", Agent("shopify_embedded", kOutreachScope, "conn_shop"));
  fake_.Set("shopify-on-outreach", Agent("shopify_embedded", kCommerceScope, "conn_out"));
  fake_.Set("robot", Agent("robot", kOutreachScope, "conn_out"));
  fake_.SetExpired("expired");

  // Bob's token claims "viewer", but the store holds "member", so the reply shows which role is
  // used. Cat's token is issued before cat's membership is deleted, so the token still verifies
  // but the membership lookup finds nothing and the reply is 403.
  const std::string bob_token = UserToken(bob_, "viewer");
  const std::string cat_token = UserToken(cat_, "member");
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM workspace_memberships WHERE user_id = $1", {cat_}));

  // The exact reply expected for a passing outreach token, including the trailing line feed after
  // the object.
  const std::string outreach_reply = qor::StrCat(
      "{\"active\":true,\"workspace_id\":", Quote(ws_),
      ",\"actor_type\":\"outreach\",\"actor_id\":\"outreach:abcdefghijklmnopqrstuv\",\"role\":"
      "\"agent\",\"connection_id\":\"conn_out\",\"tool_scope\":[\"outreach.read\","
      "\"outreach.draft\"]}\n");
  struct Case {
    std::string name;
    std::string token;
    std::string workspace;
    int status;
    std::string body;  // the whole reply of a 200, else the slug
  };
  const std::vector<Case> cases = {
      {"a person's turn, with the role held now", bob_token, ws_, 200,
       qor::StrCat("{\"active\":true,\"workspace_id\":", Quote(ws_),
                   ",\"actor_type\":\"user\",\"actor_id\":", Quote(bob_),
                   ",\"role\":\"member\",\"agent_id\":\"agt_1\",\"session_id\":\"ses_1\","
                   "\"project_id\":\"\",\"channel_id\":\"\"}\n")},
      {"no actor type reads as a person", LegacyToken(bob_), ws_, 200,
       qor::StrCat("{\"active\":true,\"workspace_id\":", Quote(ws_),
                   ",\"actor_type\":\"user\",\"actor_id\":", Quote(bob_),
                   ",\"role\":\"member\",\"agent_id\":\"\",\"session_id\":\"\","
                   "\"project_id\":\"\",\"channel_id\":\"\"}\n")},
      {"a removed member", cat_token, ws_, 403, "forbidden"},
      {"empty workspace", bob_token, "", 403, "forbidden"},
      {"another workspace", bob_token, other_ws_, 403, "forbidden"},
      {"workspace in capitals", bob_token, qor::text::ToUpperAscii(ws_), 403, "forbidden"},
      {"invalid token", "qor_actor_e30.AAAA", ws_, 401, "unauthenticated"},
      {"unknown token", "nope", ws_, 401, "unauthenticated"},
      {"expired", "expired", ws_, 401, "unauthenticated"},
      {"outreach", "outreach", ws_, 200, outreach_reply},
      {"outreach scope reversed", "outreach-reversed", ws_, 403, "forbidden"},
      {"outreach scope with a third entry", "outreach-third", ws_, 403, "forbidden"},
      {"outreach connection disabled", "outreach-disabled", ws_, 403, "forbidden"},
      {"outreach connection revoked", "outreach-revoked", ws_, 403, "forbidden"},
      {"outreach connection of another category", "outreach-category", ws_, 403, "forbidden"},
      {"outreach connection of another workspace", "outreach-elsewhere", ws_, 403, "forbidden"},
      {"outreach connection missing", "outreach-missing", ws_, 403, "forbidden"},
      {"outreach without connection", "outreach-no-connection", ws_, 403, "forbidden"},
      {"outreach with a member's role", "outreach-role", ws_, 403, "forbidden"},
      {"outreach with a broken store", "outreach-broken", ws_, 500, "internal"},
      {"embedded commerce", "shopify", ws_, 200,
       qor::StrCat("{\"active\":true,\"workspace_id\":", Quote(ws_),
                   ",\"actor_type\":\"shopify_embedded\",\"actor_id\":"
                   "\"outreach:abcdefghijklmnopqrstuv\",\"role\":\"agent\",\"connection_id\":"
                   "\"conn_shop\",\"tool_scope\":[\"commerce.shopify.read\"]}\n")},
      {"embedded commerce of another provider", "shopify-provider", ws_, 403, "forbidden"},
      {"embedded commerce with the outreach scope", "shopify-outreach-scope", ws_, 403,
       "forbidden"},
      {"embedded commerce on an outreach connection", "shopify-on-outreach", ws_, 403,
       "forbidden"},
      {"another actor type", "robot", ws_, 403, "forbidden"},
  };
  // Every reply, errors included, must carry Cache-Control: no-store. For a 200 the whole body is
  // compared; otherwise only the problem slug is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", kPath, Request(c.token, c.workspace), Portlatch());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(c.status == 200 ? r.body : r.Slug(), c.body);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }

  // The role is read at each call.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE workspace_memberships SET role = 'admin' WHERE user_id = $1",
                          {bob_}));
  // The same token, used after the stored role changes, now reports admin. This shows the role is
  // read at each call and is not cached.
  Reply promoted = Do("POST", kPath, Request(bob_token, ws_), Portlatch());
  EXPECT_EQ(promoted.Str("role"), "admin");
}

// Checks how the route handles malformed requests and requests without portlatch's service token.
// An unknown key in the body is refused as invalid JSON, just as unparsable text is.
TEST_F(AgentContextTest, RequestShape) {
  struct Case {
    std::string name;
    std::string body;
    Fields headers;
    int status;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"undeclared key", "{\"token\":\"x\",\"workspace_id\":\"w\",\"agent\":1}", Portlatch(), 400,
       "invalid-json"},
      {"not JSON", "{", Portlatch(), 400, "invalid-json"},
      {"no service token", Request("x", "w"), {{"Content-Type", "application/json"}}, 401,
       "unauthenticated"},
      {"another service's token",
       Request("x", "w"),
       {{"Authorization", "Bearer " + std::string(40, 'z')}},
       401,
       "unauthenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", kPath, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
  }
}

// The connection read through the real operations service.
class AgentContextOperationsTest : public OperationsApiTest {
 protected:
  // No test reader is installed, so the server builds an OperationsConnectionReader over the real
  // operations service.
  void Configure(Server& server) override {
    OperationsSetup setup;
    setup.dir_name = "agent_context";
    setup.with_collaboration = false;
    setup.exchanger = &exchanger_;
    MakeKeyring(setup);
    BuildOperations(server, setup);
    server.WithAgentProxy(issuer_);
    ws_ = Workspace("ann", "ctx-ops-" + std::to_string(::getpid()));
  }

  operations::FileOAuthExchanger exchanger_;  // no OAuth flow runs here
  TestIssuer issuer_;
  std::string ws_;
};

// The claim names the row's handle. A 200 for it shows the real service finds the connection by
// that id; after the row is disabled, the same token gets 403.
TEST_F(AgentContextOperationsTest, OutreachConnectionFromTheOperationsService) {
  auto row = pool_->QueryRow(
      Ctx(),
      "INSERT INTO connections (workspace_id, category, provider, display_name, status, "
      "enabled, created_by) VALUES ($1::uuid, 'outreach', 'lemlist', 'Outreach', 'connected', "
      "true, $2::uuid) RETURNING handle",
      {ws_, UserID("ann")});
  ASSERT_TRUE(row) << row.error().Message();
  const std::string handle(row->Text(0));
  ActorContextClaims claims;
  claims.workspace_id = ws_;
  claims.actor_type = "outreach";
  claims.actor_id = "outreach:abcdefghijklmnopqrstuv";
  claims.role = "agent";
  claims.connection_id = handle;
  claims.tool_scope = kOutreachScope;
  issuer_.Set("outreach", claims);

  Reply live = Do("POST", kPath, Request("outreach", ws_), Portlatch());
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.Str("connection_id"), handle);

  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE connections SET enabled = false WHERE handle = $1",
                          {handle}));
  Reply disabled = Do("POST", kPath, Request("outreach", ws_), Portlatch());
  EXPECT_EQ(disabled.status, 403) << disabled.body;
}

}  // namespace
}  // namespace keelhouse::httpapi
