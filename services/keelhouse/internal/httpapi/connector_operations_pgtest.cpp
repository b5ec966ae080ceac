// portlatch's connection and credential routes, the typed-in credential route and the
// connector operations' refresh and revocation, over the real handler chain and PostgreSQL.
#include <condition_variable>
#include <fstream>
#include <regex>

#include "libs/crypto/base64.hpp"
#include "libs/json/decode.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/httpapi/testdata/operations_api_test.hpp"
#include "services/keelhouse/internal/operations/keyring_cipher.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;
using operations::CredentialMaterial;
using operations::Secret;

// The provider side: counts token requests, answers with a rotated token, and can hold its
// answer, fail, or reject the refresh token.
class TestExchanger final : public operations::OAuthExchanger,
                            public operations::OAuthTokenRefresher,
                            public operations::OAuthCredentialRevoker {
 public:
  // Only refresh and revocation take part in these tests, so the authorization and exchange steps
  // just fail as unavailable.
  qor::Result<std::string> AuthorizationURL(const qor::Ctx&, const operations::OAuthState&,
                                            std::string_view, std::string_view) override {
    return qor::Fail(qor::ErrorKind::kUnavailable, "unused");
  }
  qor::Result<operations::OAuthExchange> Exchange(const qor::Ctx&, const operations::OAuthState&,
                                                  std::string_view, std::string_view) override {
    return qor::Fail(qor::ErrorKind::kUnavailable, "unused");
  }
  // The counter rises before the hook and the failure switches run, so failing and rejected calls
  // are counted too; a successful answer numbers its tokens by that count, making the first
  // refresh in a test yield access-1 and refresh-1.
  qor::Result<operations::OAuthRefresh> Refresh(const qor::Ctx&, const operations::OAuthState&,
                                                const CredentialMaterial& current) override {
    const int n = ++refreshes;
    if (before_answer) before_answer();
    if (reject.load()) {
      return qor::Fail(qor::Wrap(operations::ErrRefreshTokenRejected, "token endpoint"));
    }
    if (fail.load()) return qor::Fail(qor::ErrorKind::kUnavailable, "token endpoint down");
    operations::OAuthRefresh out;
    out.material.kind = "oauth2_bearer";
    out.material.access_token = Secret("access-" + std::to_string(n));
    out.material.refresh_token = Secret("refresh-" + std::to_string(n));
    out.material.expires_at = expires_at;
    // Header and scheme come from the stored material, so only the tokens and expiry change across
    // a refresh.
    out.material.header = current.header;
    out.material.scheme = current.scheme;
    return out;
  }
  // Every call is counted, including one that then fails, so a test can tell whether the provider
  // was asked at all.
  qor::Result<bool> RevokeCredential(const qor::Ctx&, const operations::Connection&,
                                     const CredentialMaterial&) override {
    ++revocations;
    if (fail.load()) return qor::Fail(qor::ErrorKind::kUnavailable, "revocation endpoint down");
    return true;
  }
  // Counters and switches are atomic because the handler chain runs Refresh and RevokeCredential
  // on server threads while the test reads them; before_answer is a plain std::function and is
  // only set while no request is running.
  std::atomic<int> refreshes{0};
  std::atomic<int> revocations{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> reject{false};
  std::function<void()> before_answer;
  // Tests that expect a refresh set this to a time beyond the refresh window, so the stored result
  // is handed out again without a new request.
  qor::Time expires_at{};
};

// The store, counting the revocations it carried out.
class CountingRepository final : public operations::Repository,
                                 public operations::CredentialRefreshRepository,
                                 public operations::LifecycleCredentialRefreshRepository {
 public:
  // Every call is passed to the real PostgreSQL store; only RevokeConnection adds counting.
  explicit CountingRepository(store::OperationsRepository& inner) : inner_(inner) {}
  qor::Result<operations::Connection> CreateConnection(
      const qor::Ctx& ctx, const operations::CreateConnection& in) override {
    return inner_.CreateConnection(ctx, in);
  }
  qor::Result<std::vector<operations::Connection>> ListConnections(
      const qor::Ctx& ctx, std::string_view ws, std::optional<std::string_view> category,
      bool include_revoked) override {
    return inner_.ListConnections(ctx, ws, category, include_revoked);
  }
  qor::Result<operations::Connection> GetConnection(const qor::Ctx& ctx, std::string_view ws,
                                                    std::string_view ref,
                                                    bool include_revoked) override {
    return inner_.GetConnection(ctx, ws, ref, include_revoked);
  }
  qor::Status RevokeConnection(const qor::Ctx& ctx, std::string_view ws, std::string_view ref,
                               qor::Time now) override {
    // revoke_calls counts every request that reaches the store, revoked only those that succeeded,
    // so a test can show that concurrent revocations change the row just once.
    ++revoke_calls;
    qor::Status s = inner_.RevokeConnection(ctx, ws, ref, now);
    if (s) ++revoked;
    return s;
  }
  qor::Result<operations::StoredCredential> GetCredential(const qor::Ctx& ctx, std::string_view ws,
                                                          std::string_view ref) override {
    return inner_.GetCredential(ctx, ws, ref);
  }
  qor::Result<std::pair<operations::Connection, operations::StoredCredential>>
  GetLifecycleCredential(const qor::Ctx& ctx, std::string_view ws, std::string_view ref) override {
    return inner_.GetLifecycleCredential(ctx, ws, ref);
  }
  qor::Result<operations::StoredCredential> WithLockedCredential(
      const qor::Ctx& ctx, std::string_view ws, std::string_view ref,
      const operations::RefreshCallback& refresh) override {
    return inner_.WithLockedCredential(ctx, ws, ref, refresh);
  }
  qor::Result<operations::StoredCredential> WithLockedLifecycleCredential(
      const qor::Ctx& ctx, std::string_view ws, std::string_view ref,
      const operations::RefreshCallback& refresh) override {
    return inner_.WithLockedLifecycleCredential(ctx, ws, ref, refresh);
  }
  std::atomic<int> revoke_calls{0};
  std::atomic<int> revoked{0};

 private:
  store::OperationsRepository& inner_;
};

// id is the row's UUID and handle its public reference; both are accepted as a connection ref by
// the routes.
struct ConnectorOperationsMade {
  std::string id;  // UUID
  std::string handle;
};

class ConnectorOperationsTest : public OperationsApiTest {
 protected:
  // The repository factory keeps ownership in repo_ so tests can read its counters; the workspace
  // name carries the process id so concurrent runs against one database do not share rows.
  void Configure(Server& server) override {
    OperationsSetup setup;
    setup.dir_name = "operations";
    setup.exchanger = &exchanger_;
    setup.repository = [this](store::OperationsRepository& store) {
      repo_ = std::make_unique<CountingRepository>(store);
      return repo_.get();
    };
    MakeKeyring(setup);
    BuildOperations(server, setup);
    ws_ = Workspace("ann", "ops-" + std::to_string(::getpid()));
    owner_ = UserID("ann");
  }

  // Only portlatch's bearer token is accepted by the internal routes.
  static Fields Portlatch() { return {{"Authorization", "Bearer " + kPortlatchToken}}; }

  // A connection made as the connector operations make one, sealed for its row.
  ConnectorOperationsMade Connect(std::string provider, std::string category,
                                  CredentialMaterial material, bool with_credential = true) {
    // Rows are written straight through the repository, skipping the HTTP route, with the
    // credential sealed by the operations service for this workspace, connection id and provider.
    auto identity = operations::newConnectionIdentity();
    EXPECT_TRUE(identity);
    operations::CreateConnection in;
    in.id = identity->id;
    in.handle = identity->handle;
    in.workspace_id = ws_;
    in.category = std::move(category);
    in.provider = provider;
    in.display_name = "Account";
    in.created_by = owner_;
    in.scopes = {"read"};
    in.config = R"({"region":"eu"})";
    in.max_per_category = 25;
    // with_credential false leaves the row without any credential, which the credential route
    // answers with 404.
    if (with_credential) {
      auto sealed = ops_->encryptCredential(ws_, in.id, provider, material);
      EXPECT_TRUE(sealed) << sealed.error().Message();
      in.credential = *sealed;
    }
    auto made = repo_->CreateConnection(Ctx(), in);
    EXPECT_TRUE(made) << made.error().Message();
    return {in.id, in.handle};
  }
  // The defaults access-0 and r0 let log checks look for exactly these strings; an empty refresh
  // token models a credential that cannot be refreshed.
  static CredentialMaterial Bearer(std::optional<qor::Time> expires, std::string refresh = "r0") {
    CredentialMaterial m;
    m.kind = "oauth2_bearer";
    m.access_token = Secret("access-0");
    m.refresh_token = Secret(std::move(refresh));
    m.expires_at = expires;
    m.scheme = "Bearer";
    return m;
  }
  static CredentialMaterial Token() {
    CredentialMaterial m;
    m.kind = "api_token";
    m.secret = Secret("tok-static");
    m.scheme = "Bearer";
    return m;
  }
  // An empty tail asks for the connection path itself, which answers with the same body as the
  // credential path.
  Reply Credential(const std::string& ref, std::string_view tail = "/credential") {
    return Do("GET", "/internal/v1/workspaces/" + ws_ + "/connections/" + ref + std::string(tail),
              "", Portlatch());
  }
  // A missing object or member yields "<absent>", and non-string values come back as encoded JSON,
  // so booleans and objects compare as text such as "true".
  static std::string Field(const Reply& r, std::string_view object, std::string_view key) {
    auto v = r.Json();
    const qor::json::Value* o = v.Find(object);
    const qor::json::Value* m = o != nullptr ? o->Find(key) : nullptr;
    if (m == nullptr) return "<absent>";
    return m->is_string() ? m->string_value() : qor::json::Encode(*m);
  }
  // Times are taken from the test clock so expiry windows are measured against the server's notion
  // of now.
  qor::Time In(qor::Nanos d) { return clock_.Now() + d; }

  std::unique_ptr<CountingRepository> repo_;
  TestExchanger exchanger_;
  std::string ws_;
  std::string owner_;
};

TEST_F(ConnectorOperationsTest, ListRoute) {
  const ConnectorOperationsMade ads = Connect("meta_ads", "ads", Token());
  const ConnectorOperationsMade files = Connect("github", "files", Token());
  const ConnectorOperationsMade off = Connect("google_ads", "ads", Token());
  // The disabled connection must not be listed even though it matches the ads capability.
  ASSERT_TRUE(
      pool_->Exec(Ctx(), "UPDATE connections SET enabled = false WHERE handle = $1", {off.handle}));
  const std::string base = "/internal/v1/workspaces/" + ws_ + "/connections";
  EXPECT_EQ(Do("GET", base + "?capability=ads").status, 401);
  Reply tidewire =
      Do("GET", base + "?capability=ads", "", {{"Authorization", "Bearer " + kTidewireToken}});
  // The service authenticator knows only portlatch's token: any other is no token at all.
  EXPECT_EQ(tidewire.status, 401);
  EXPECT_EQ(tidewire.Header("Cache-Control"), "no-store");
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::vector<std::string> ids;
  };
  // Anything other than one known capability value is refused with 409: a missing, empty or
  // unknown value, or an extra name. A repeated capability uses the first value, a value is
  // trimmed (%20files%20 lists files), and media is known but has no connection here.
  const Case kCases[] = {
      {"no query", "", 409, {}},
      {"empty query", "?", 409, {}},
      {"extra name", "?capability=ads&x=1", 409, {}},
      {"empty value", "?capability=", 409, {}},
      {"insights", "?capability=insights", 409, {}},
      {"ads", "?capability=ads", 200, {ads.handle}},
      {"twice lists the first", "?capability=ads&capability=files", 200, {ads.handle}},
      {"files", "?capability=%20files%20", 200, {files.handle}},
      {"media", "?capability=media", 200, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", base + c.query, "", Portlatch());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    if (c.status != 200) {
      EXPECT_EQ(r.Slug(), "conflict");
      EXPECT_EQ(r.Str("detail"), "The request conflicts with the current resource state.");
      continue;
    }
    auto v = r.Json();
    const qor::json::Value* list = v.Find("connections");
    ASSERT_TRUE(list != nullptr && list->is_array()) << r.body;
    std::vector<std::string> ids;
    // The listed id member holds the connection's handle, not its UUID.
    for (const auto& e : list->elements()) ids.push_back(e.Find("id")->string_value());
    EXPECT_EQ(ids, c.ids);
  }
  Reply one = Do("GET", base + "?capability=files", "", Portlatch());
  EXPECT_EQ(Field(one, "connections", "x"), "<absent>");
  const std::string body = one.body;
  // The substring fixes both the member order and the default sync object of a fresh connection.
  EXPECT_NE(
      body.find(R"("capability":"files","provider":"github","display_name":"Account",)"
                R"("external_id":"","scopes":["read"],"enabled":true,"config":{"region":"eu"},)"
                R"("sync":{"cursor":"","version":0,"updated_at":")"),
      std::string::npos)
      << body;
}

TEST_F(ConnectorOperationsTest, CredentialRoutes) {
  const ConnectorOperationsMade token = Connect("vantro", "outreach", Token());
  // Looking up by UUID still reports the handle as the connection id; the header defaults to
  // Authorization, the version is 32 characters, and an API token has no expires_at member.
  Reply by_uuid = Credential(token.id);
  ASSERT_EQ(by_uuid.status, 200) << by_uuid.body;
  EXPECT_EQ(by_uuid.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Field(by_uuid, "connection", "id"), token.handle);
  EXPECT_EQ(Field(by_uuid, "credential", "secret"), "tok-static");
  EXPECT_EQ(Field(by_uuid, "credential", "header"), "Authorization");
  EXPECT_EQ(Field(by_uuid, "credential", "version").size(), 32u);
  EXPECT_EQ(Field(by_uuid, "credential", "expires_at"), "<absent>");
  Reply plain = Credential(token.handle, "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, by_uuid.body);

  const ConnectorOperationsMade disabled = Connect("vantro", "outreach", Token());
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE connections SET enabled = false WHERE handle = $1",
                          {disabled.handle}));
  const ConnectorOperationsMade revoked = Connect("vantro", "outreach", Token());
  ASSERT_TRUE(ops_->RevokeConnection(Ctx(), ws_, revoked.handle));
  const ConnectorOperationsMade bare = Connect("vantro", "outreach", Token(), false);
  // The UUID in upper case is treated as an unknown ref, so lookup does not fold case.
  std::string upper = token.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Disabled, revoked, credential-less and unknown connections all answer 404 with no-store, so a
  // caller cannot tell them apart.
  for (const std::string& ref :
       {disabled.handle, revoked.handle, bare.handle, upper, std::string("nope")}) {
    SCOPED_TRACE(ref);
    Reply r = Credential(ref);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  // Without portlatch's token the route answers 401 before any lookup.
  EXPECT_EQ(
      Do("GET", "/internal/v1/workspaces/" + ws_ + "/connections/" + token.handle + "/credential")
          .status,
      401);
  EXPECT_EQ(
      Do("GET", "/internal/v1/workspaces/nope/connections/" + token.handle, "", Portlatch()).status,
      404);
  // No secret went to the log.
  EXPECT_EQ(Log().find("tok-static"), std::string::npos);
}

// Expected outcomes: a bearer credential with a refresh token is renewed once 120 s or less remain
// (121 s is handed out as stored). API tokens and credentials without expiry are never refreshed.
// Without a refresh token, a credential still valid is handed out and an expired one gets 410.
TEST_F(ConnectorOperationsTest, RefreshWindow) {
  exchanger_.expires_at = In(1h);
  struct Case {
    const char* name;
    CredentialMaterial material;
    int status;
    int refreshes;  // token requests this case makes
  };
  CredentialMaterial token_past = Token();
  token_past.expires_at = In(-1h);
  const Case kCases[] = {
      {"121 s left: as stored", Bearer(In(121s)), 200, 0},
      {"120 s left: refreshed", Bearer(In(120s)), 200, 1},
      {"api token is never refreshed", token_past, 200, 0},
      {"no expiry is never refreshed", Bearer(std::nullopt), 200, 0},
      {"no refresh token, 60 s left: as stored", Bearer(In(60s), ""), 200, 0},
      {"no refresh token, expired", Bearer(In(-1s), ""), 410, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ConnectorOperationsMade m = Connect("github", "files", c.material);
    // The exchanger is shared by all cases of this test, so each case measures its own token
    // requests from the count at its start.
    const int start = exchanger_.refreshes.load();
    Reply r = Credential(m.handle);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(exchanger_.refreshes.load() - start, c.refreshes);
    if (c.status == 410) {
      EXPECT_EQ(r.Slug(), "expired");
      continue;
    }
    if (c.refreshes == 1) {
      // The stored expiry was replaced with one an hour away, so the next hand-out returns the
      // same version without a second request.
      EXPECT_EQ(Field(r, "credential", "secret"), "access-" + std::to_string(start + 1));
      // The new token is stored: the next hand-out is the same credential without a request.
      Reply next = Credential(m.handle);
      EXPECT_EQ(Field(next, "credential", "version"), Field(r, "credential", "version"));
      EXPECT_EQ(exchanger_.refreshes.load() - start, 1);
    } else {
      EXPECT_NE(Field(r, "credential", "secret"), "<absent>");
    }
  }
}

// Two concurrent hand-outs of a credential inside the refresh window must make one token request,
// with the second waiting on the first's row lock and then reading the refreshed row.
TEST_F(ConnectorOperationsTest, SimultaneousRefreshMakesOneTokenRequest) {
  exchanger_.expires_at = In(1h);
  const ConnectorOperationsMade m = Connect("github", "files", Bearer(In(60s)));
  // The first request holds its answer until the second one waits for the row.
  exchanger_.before_answer = [this] {
    // Polls up to 500 times at 10 ms, about five seconds, for a backend waiting on a lock in the
    // credential's FOR UPDATE query; this proves the second request is blocked before the first
    // answer is released.
    for (int i = 0; i < 500; ++i) {
      auto row = pool_->QueryRow(Ctx(),
                                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                                 "'Lock' AND query LIKE '%FOR UPDATE OF c%'");
      if (row && *row->Get<int64_t>(0) > 0) return;
      std::this_thread::sleep_for(10ms);
    }
  };
  Reply a, b;
  std::thread ta([&] { a = Credential(m.handle); });
  std::thread tb([&] { b = Credential(m.handle); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(exchanger_.refreshes.load(), 1);
  EXPECT_EQ(Field(a, "credential", "version"), Field(b, "credential", "version"));
  // Both replies carry the single refresh's token, so the second request reused the stored result
  // instead of refreshing again.
  EXPECT_EQ(Field(a, "credential", "secret"), "access-1");
}

TEST_F(ConnectorOperationsTest, RefusedRefreshes) {
  // 30 s left puts the credential inside the refresh window, so every hand-out asks the provider.
  const ConnectorOperationsMade m = Connect("github", "files", Bearer(In(30s)));
  const std::string stored = Text(
      "SELECT encode(credential_ciphertext, 'hex') FROM connections WHERE handle = $1", {m.handle});
  exchanger_.fail = true;
  Reply down = Credential(m.handle);
  // A provider outage surfaces as 500, while a rejected refresh token answers 410 expired on each
  // try.
  EXPECT_EQ(down.status, 500);
  exchanger_.fail = false;
  exchanger_.reject = true;
  for (int i = 0; i < 2; ++i) {
    Reply r = Credential(m.handle);
    EXPECT_EQ(r.status, 410) << r.body;
    EXPECT_EQ(r.Slug(), "expired");
  }
  // Neither failure rewrites the sealed credential: the ciphertext is byte for byte what was
  // stored before.
  EXPECT_EQ(Text("SELECT encode(credential_ciphertext, 'hex') FROM connections WHERE handle = $1",
                 {m.handle}),
            stored);
  const std::string log = Log();
  EXPECT_NE(log.find("\"level\":\"WARN\",\"msg\":\"connection credential refresh rejected\""),
            std::string::npos)
      << log;
  // Request and connection ids are random text that may hold "r0" by chance.
  const std::string scrubbed =
      std::regex_replace(log, std::regex("\"(requestId|connectionId)\":\"[^\"]*\""), "");
  // Once the random ids are removed, neither the stored refresh token nor the access token may
  // appear anywhere in the log.
  EXPECT_EQ(scrubbed.find("r0"), std::string::npos) << log;
  EXPECT_EQ(scrubbed.find("access-0"), std::string::npos) << log;
}

// A rotated refresh token is spent once the provider answers: a request that goes away
// before the write must not lose it.
TEST_F(ConnectorOperationsTest, RotatedCredentialSurvivesACancelledRequest) {
  exchanger_.expires_at = In(1h);
  const ConnectorOperationsMade m = Connect("github", "files", Bearer(In(30s)));
  auto [ctx, cancel] = Ctx().WithCancel();
  // Cancelling inside the hook means the provider has already issued the rotated token when the
  // caller goes away.
  exchanger_.before_answer = [cancel = cancel] { cancel(); };
  auto out = ops_->InternalConnectionCredential(ctx, ws_, m.handle);
  // The call still succeeds and stores the new token, so the next hand-out returns access-1 with
  // no further request.
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(out) << out.error().Message();
  exchanger_.before_answer = nullptr;
  Reply after = Credential(m.handle);
  EXPECT_EQ(Field(after, "credential", "secret"), "access-1");
  EXPECT_EQ(exchanger_.refreshes.load(), 1);
}

// The lifecycle route answers only for revoked connections: 404 while live, then 200 after
// revocation while the normal route turns 404. Once the provider lifecycle row is marked removed
// it answers 404 again. The stored credential has no expiry, so it is handed out as stored.
TEST_F(ConnectorOperationsTest, LifecycleCredential) {
  const ConnectorOperationsMade drive = Connect("google_drive", "files", Bearer(std::nullopt));
  Reply live = Credential(drive.handle, "/lifecycle-credential");
  EXPECT_EQ(live.status, 404);
  ASSERT_TRUE(ops_->RevokeConnection(Ctx(), ws_, drive.handle));
  EXPECT_EQ(Credential(drive.handle).status, 404);
  Reply r = Credential(drive.handle, "/lifecycle-credential");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Field(r, "connection", "lifecycle_cleanup"), "true");
  EXPECT_EQ(Field(r, "connection", "enabled"), "true");
  EXPECT_EQ(Field(r, "connection", "sync"),
            R"({"cursor":"","version":0,"updated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Field(r, "credential", "secret"), "access-0");
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE connection_provider_lifecycle SET status = 'removed' "
                          "WHERE connection_id = $1::uuid",
                          {drive.id}));
  EXPECT_EQ(Credential(drive.handle, "/lifecycle-credential").status, 404);
}

// Revoking an already revoked connection, here by UUID after a first revoke by handle, succeeds
// without asking the provider or the store again.
TEST_F(ConnectorOperationsTest, RevokeConnection) {
  // Already revoked: neither the provider nor the store is asked again.
  const ConnectorOperationsMade gone = Connect("github", "files", Bearer(std::nullopt));
  ASSERT_TRUE(ops_->RevokeConnection(Ctx(), ws_, gone.handle));
  EXPECT_EQ(exchanger_.revocations.load(), 1);
  const int calls = repo_->revoke_calls.load();
  EXPECT_TRUE(ops_->RevokeConnection(Ctx(), ws_, gone.id));
  EXPECT_EQ(exchanger_.revocations.load(), 1);
  EXPECT_EQ(repo_->revoke_calls.load(), calls);

  // Reads status, enabled flag and whether a ciphertext is still stored, joined by colons.
  auto live = [&](const ConnectorOperationsMade& m) {
    return Text(
        "SELECT status || ':' || enabled::text || ':' || "
        "(credential_ciphertext IS NOT NULL)::text FROM connections WHERE id = $1::uuid",
        {m.id});
  };
  const ConnectorOperationsMade api_token = Connect("github", "files", Token());
  // For this provider an API-token connection cannot be revoked: the call fails with a conflict
  // and the row is left untouched.
  auto conflict = ops_->RevokeConnection(Ctx(), ws_, api_token.handle);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(domain::ErrConflict));
  EXPECT_EQ(live(api_token), "connected:true:true");

  const ConnectorOperationsMade refused = Connect("github", "files", Bearer(std::nullopt));
  exchanger_.fail = true;
  // A failing provider revocation fails the whole call and leaves the row connected with its
  // credential.
  EXPECT_FALSE(ops_->RevokeConnection(Ctx(), ws_, refused.handle));
  EXPECT_EQ(live(refused), "connected:true:true");
  exchanger_.fail = false;

  const int before = exchanger_.revocations.load();
  const ConnectorOperationsMade ads = Connect("pipeboard", "ads", Token());
  // This connection is revoked without a provider request, and the row ends revoked, disabled and
  // without ciphertext.
  EXPECT_TRUE(ops_->RevokeConnection(Ctx(), ws_, ads.handle));
  EXPECT_EQ(exchanger_.revocations.load(), before);
  EXPECT_EQ(live(ads), "revoked:false:false");

  const ConnectorOperationsMade twice = Connect("github", "files", Bearer(std::nullopt));
  const int revoked_before = repo_->revoked.load();
  qor::Status a = qor::Ok(), b = qor::Ok();
  // Both concurrent revocations report success, yet the store's revocation succeeds just once.
  std::thread ta([&] { a = ops_->RevokeConnection(Ctx(), ws_, twice.handle); });
  std::thread tb([&] { b = ops_->RevokeConnection(Ctx(), ws_, twice.handle); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  EXPECT_EQ(repo_->revoked.load() - revoked_before, 1);
}

// --- Typed-in credentials -------------------------------------------------------------

class ConnectorCredentialRouteTest : public ConnectorOperationsTest {
 protected:
  // Inserts a workspace-scoped installation directly, with the provider used as both catalog id
  // and provider, and returns its id.
  std::string Installation(std::string_view provider, std::string_view capability) {
    return Text(
        "INSERT INTO connector_installations (workspace_id, catalog_id, capability, provider, "
        "display_name, scope_kind) VALUES ($1::uuid, $2, $3, $2, 'Typed', 'workspace') "
        "RETURNING id",
        {ws_, std::string(provider), std::string(capability)});
  }
  // Posts through the public API as the user ann rather than as portlatch.
  Reply Post(const std::string& installation, const std::string& body) {
    Fields h = As("ann");
    h.push_back({"Content-Type", "application/json"});
    return Do(
        "POST",
        "/api/v1/workspaces/" + ws_ + "/connector-installations/" + installation + "/credentials",
        body, h);
  }
};

// The defaults form an accepted mailbox body; from is spliced inside the smtp object, so it must
// start with its own comma.
std::string MailBody(
    std::string imap = R"("host":"imap.mail.example","port":993,"tlsMode":"implicit_tls")",
    std::string smtp = R"("host":"smtp.mail.example","port":465,"tlsMode":"implicit_tls")",
    std::string from = "") {
  return R"({"provider":"imap_smtp","imap":{)" + imap +
         R"(,"username":"ann@mail.example","password":"imap-secret","mailbox":"INBOX"},"smtp":{)" +
         smtp + R"(,"password":"smtp-secret")" + from + "}}";
}

TEST_F(ConnectorCredentialRouteTest, Cases) {
  const std::string vantro_token = "vtr_" + std::string(32, 'a');
  const std::string org = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    const char* provider;
    const char* capability;
    std::string body;
    int status;
  };
  // Expected outcomes: validation failures answer 409 and a member outside the schema 400. The
  // vantro organization id must be lower case and the provider member present. Tokens may not
  // carry surrounding blanks, and ledgerwhale administrative keys are refused. Pipeboard takes
  // some ads providers but not tiktok, and a mailbox needs matching TLS modes, a public host name
  // and a bare sender address.
  const Case kCases[] = {
      {"vantro", "vantro", "outreach",
       R"({"provider":"vantro","organizationId":")" + org + R"(","token":")" + vantro_token + "\"}",
       200},
      {"vantro upper-case organization", "vantro", "outreach",
       R"({"provider":"vantro","organizationId":"0F8FAD5B-D9CB-469F-A165-70867728950E","token":")" +
           vantro_token + "\"}",
       409},
      {"vantro without provider", "vantro", "outreach",
       R"({"organizationId":")" + org + R"(","token":")" + vantro_token + "\"}", 409},
      {"token with a leading blank", "vantro", "outreach",
       R"({"provider":"vantro","organizationId":")" + org + R"(","token":" )" + vantro_token +
           "\"}",
       409},
      {"token with a trailing blank", "pipeboard", "ads",
       R"({"adsProvider":"meta_ads","token":"pb-token "})", 409},
      {"ledgerwhale keeps the key's case", "ledgerwhale", "commerce",
       R"({"provider":"ledgerwhale","projectId":"proj_1","token":"lw_AbCdEfGhIjKlMnOpQr"})", 200},
      {"ledgerwhale administrative key", "ledgerwhale", "commerce",
       R"({"provider":"ledgerwhale","projectId":"proj_1","token":"lw_ADMIN_AbCdEfGhIjKlMnOpQr"})",
       409},
      {"pipeboard without provider", "pipeboard", "ads",
       R"({"adsProvider":"google_ads","token":"pb-token"})", 200},
      {"pipeboard with another ads provider", "pipeboard", "ads",
       R"({"adsProvider":"tiktok","token":"pb-token"})", 409},
      {"mailbox", "imap_smtp", "outreach", MailBody(), 200},
      {"IMAP 993 with starttls", "imap_smtp", "outreach",
       MailBody(R"("host":"imap.mail.example","port":993,"tlsMode":"starttls")"), 409},
      {"SMTP port 25", "imap_smtp", "outreach",
       MailBody(R"("host":"imap.mail.example","port":993,"tlsMode":"implicit_tls")",
                R"("host":"smtp.mail.example","port":25,"tlsMode":"starttls")"),
       409},
      {"IMAP host ending .local", "imap_smtp", "outreach",
       MailBody(R"("host":"mail.office.local","port":993,"tlsMode":"implicit_tls")"), 409},
      {"IMAP host as IPv4 literal", "imap_smtp", "outreach",
       MailBody(R"("host":"192.0.2.1","port":993,"tlsMode":"implicit_tls")"), 409},
      {"sender with display name", "imap_smtp", "outreach",
       MailBody(R"("host":"imap.mail.example","port":993,"tlsMode":"implicit_tls")",
                R"("host":"smtp.mail.example","port":465,"tlsMode":"implicit_tls")",
                R"(,"from":"Ann <ann@mail.example>")"),
       409},
      {"sender with a 65-byte local part", "imap_smtp", "outreach",
       MailBody(R"("host":"imap.mail.example","port":993,"tlsMode":"implicit_tls")",
                R"("host":"smtp.mail.example","port":465,"tlsMode":"implicit_tls")",
                R"(,"from":")" + std::string(65, 'a') + R"(@mail.example")"),
       409},
      {"undeclared member", "pipeboard", "ads",
       R"({"adsProvider":"google_ads","token":"pb-token","extra":1})", 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string installation = Installation(c.provider, c.capability);
    Reply r = Post(installation, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    // An installation only becomes connected on success; every refused body leaves it pending.
    const std::string status =
        Text("SELECT status FROM connector_installations WHERE id = $1", {installation});
    EXPECT_EQ(status, c.status == 200 ? "connected" : "pending");
    if (c.status == 200) {
      EXPECT_EQ(r.Str("status"), "connected");
      EXPECT_EQ(r.Str("id"), installation);
    }
  }
  // Neither the mailbox password nor the vantro token may appear in the log.
  EXPECT_EQ(Log().find("imap-secret"), std::string::npos);
  EXPECT_EQ(Log().find(vantro_token), std::string::npos);
}

// The mailbox passwords must be kept out of the connection config and handed out only inside the
// sealed credential.
TEST_F(ConnectorCredentialRouteTest, MailboxSecretIsSealedApart) {
  const std::string installation = Installation("imap_smtp", "outreach");
  Reply r = Post(installation, MailBody());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string handle = Text(
      "SELECT c.handle FROM connections c JOIN connector_installations i "
      "ON i.legacy_connection_id = c.id WHERE i.id = $1",
      {installation});
  const std::string config =
      Text("SELECT config::text FROM connections WHERE handle = $1", {handle});
  EXPECT_EQ(config.find("secret"), std::string::npos) << config;
  // With no from given, the sender stored in config is the IMAP username.
  EXPECT_NE(config.find(R"("smtp_from": "ann@mail.example")"), std::string::npos) << config;
  Reply handed = Credential(handle);
  ASSERT_EQ(handed.status, 200) << handed.body;
  EXPECT_EQ(Field(handed, "credential", "kind"), "api_token");
  EXPECT_EQ(Field(handed, "credential", "scheme"), "");
  const std::string secret = Field(handed, "credential", "secret");
  // The secret is a fixed 12-character prefix followed by raw URL-safe base64 of a JSON object
  // holding both passwords.
  ASSERT_TRUE(secret.starts_with("qor_imap_v1.")) << secret;
  auto decoded = qor::crypto::Base64Decode(secret.substr(12), qor::crypto::Base64Form::kRawUrl);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, R"({"imap_password":"imap-secret","smtp_password":"smtp-secret"})");
  // Connected once: the installation takes no second credential.
  EXPECT_EQ(Post(installation, MailBody()).status, 409);
}

}  // namespace
}  // namespace keelhouse::httpapi
