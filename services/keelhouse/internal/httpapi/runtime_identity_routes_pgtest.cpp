// portlatch's runtime identity routes over the real introspection service and store, with a
// scripted token and binding verifier standing in for the local agent runtimes.
#include <map>

#include "services/keelhouse/internal/httpapi/runtime_identity.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/runtimeidentity/service.hpp"
#include "services/keelhouse/internal/store/runtimes.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Only tokens placed in the tokens map verify; any other token, the empty one included, fails with
// ErrUnauthenticated.
class ScriptedRuntimes final : public runtimeidentity::WorkspaceTokenVerifier,
                               public runtimeidentity::WorkspaceRuntimeBindingVerifier {
 public:
  qor::Result<runtimeidentity::TokenReviewIdentity> Verify(const qor::Ctx&,
                                                           std::string_view token) override {
    auto it = tokens.find(std::string(token));
    if (it == tokens.end()) return qor::Fail(domain::ErrUnauthenticated);
    return it->second;
  }
  qor::Result<runtimeidentity::RuntimeBinding> VerifyBinding(const qor::Ctx&, std::string_view,
                                                             std::string_view, std::string_view,
                                                             std::string_view) override {
    // Every binding resolves to agent agt_main whatever the arguments, which is why the active
    // reply expects that agent_id.
    return runtimeidentity::RuntimeBinding{"agt_main"};
  }
  std::map<std::string, runtimeidentity::TokenReviewIdentity> tokens;
};

// The store, with a switch that makes the database look unreachable.
class SwitchableStore final : public runtimeidentity::RuntimeIdentityRepository {
 public:
  explicit SwitchableStore(store::Postgres& db) : store_(db) {}
  qor::Status Ping(const qor::Ctx& ctx) override {
    // With down set, Ping fails as unavailable without touching the database, while
    // WorkspaceActive still reads the real store.
    if (down) return qor::Fail(qor::ErrorKind::kUnavailable, "connection refused");
    return store_.Ping(ctx);
  }
  qor::Status WorkspaceActive(const qor::Ctx& ctx, std::string_view workspace_id) override {
    return store_.WorkspaceActive(ctx, workspace_id);
  }
  // Atomic because the test thread flips it while server threads may read it.
  std::atomic<bool> down = false;

 private:
  store::RuntimeIdentityRepository store_;
};

class RuntimeIdentityRoutesTest : public ApiTest {
 protected:
  void Configure(Server& server) override {
    // The repository is built first because the service receives only a raw pointer to it;
    // runtimes_ serves as both the token verifier and the binding verifier.
    repository_ = std::make_unique<SwitchableStore>(*db_);
    auto service = runtimeidentity::NewRuntimeIdentityService(
        repository_.get(), &runtimes_, "qor-harrow", "qor-ws-", &runtimes_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::make_unique<runtimeidentity::Service>(std::move(*service));
    identity_ = std::make_unique<RuntimeIdentity>(*service_);
    server.WithWorkloadIntrospector(*identity_);
    server.WithRuntimeIdentityReadiness(*identity_);

    // The process ID in the name makes the workspace differ between test processes.
    ws_ = Workspace("ann", "identity-" + std::to_string(::getpid()));
    // Built with the same "qor-ws-" prefix passed to the service, and names the workspace so the
    // token maps to ws_.
    user_ = "system:serviceaccount:qor-ws-" + ws_ + ":agent-agt-main-identity";
    // wl-live verifies as user_ with uid-1 and tid-1; the expected subject in Introspect is user_
    // + "#uid-1".
    runtimes_.tokens["wl-live"] = {user_, "uid-1", "tid-1"};
  }

  Reply Introspect(Fields headers, std::string body = "") {
    return Do("POST", "/internal/v1/runtime-identity/introspect", std::move(body),
              std::move(headers));
  }
  // Adds a valid portlatch bearer token plus the workload token header.
  static Fields Portlatch(std::string workload) {
    return {{"Authorization", "Bearer " + kPortlatchToken},
            {"X-QOR-Workspace-Token", std::move(workload)}};
  }

  ScriptedRuntimes runtimes_;
  std::unique_ptr<SwitchableStore> repository_;
  std::unique_ptr<runtimeidentity::Service> service_;
  std::unique_ptr<RuntimeIdentity> identity_;
  std::string ws_, user_;
};

TEST_F(RuntimeIdentityRoutesTest, ServiceTokenIsRequired) {
  struct Case {
    const char* name;
    Fields headers;
  };
  // Each case lacks a valid portlatch token: none at all, another service's token, or a lower-case
  // "bearer" scheme; both routes must answer 401 unauthenticated.
  const Case kCases[] = {
      {"none", {{"X-QOR-Workspace-Token", "wl-live"}}},
      {"another token", {{"Authorization", "Bearer " + kTidewireToken}}},
      {"lower-case scheme", {{"Authorization", "bearer " + kPortlatchToken}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply health = Do("GET", "/internal/v1/runtime-identity/healthz", "", c.headers);
    EXPECT_EQ(health.status, 401);
    EXPECT_EQ(health.Slug(), "unauthenticated");
    Reply introspect = Introspect(c.headers);
    EXPECT_EQ(introspect.status, 401);
    EXPECT_EQ(introspect.Slug(), "unauthenticated");
  }
}

TEST_F(RuntimeIdentityRoutesTest, Introspect) {
  const std::string active = "{\"active\":true,\"workspace_id\":\"" + ws_ +
                             "\",\"agent_id\":\"agt_main\",\"subject\":\"" + user_ +
                             "#uid-1\",\"token_id\":\"tid-1\"}\n";
  const std::string inactive = "{\"active\":false}\n";
  struct Case {
    const char* name;
    Fields headers;
    std::string body;
    const std::string& want;
  };
  // Only auth failures give 401: an unknown, empty or absent workload token still yields 200 with
  // only active false, and a malformed body changes nothing since it is never read.
  const Case kCases[] = {
      {"live token", Portlatch("wl-live"), "", active},
      {"a body is ignored", Portlatch("wl-live"), "{not json", active},
      {"unknown token", Portlatch("wl-other"), "", inactive},
      {"empty token", Portlatch(""), "", inactive},
      {"no token", {{"Authorization", "Bearer " + kPortlatchToken}}, "", inactive},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Introspect(c.headers, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }

  // The workspace's state is read again at every call.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE workspaces SET runtime_status = 'pending_deletion' WHERE id = $1",
                          {ws_}));
  // Setting the workspace to pending_deletion turns the same token inactive, showing the workspace
  // is checked on each call rather than cached.
  EXPECT_EQ(Introspect(Portlatch("wl-live")).body, inactive);
  // The workload token itself must never appear in the log.
  EXPECT_EQ(Log().find("wl-live"), std::string::npos);
}

TEST_F(RuntimeIdentityRoutesTest, Health) {
  Reply up = Do("GET", "/internal/v1/runtime-identity/healthz", "",
                {{"Authorization", "Bearer " + kPortlatchToken}});
  EXPECT_EQ(up.status, 204);
  EXPECT_EQ(up.body, "");

  // Flipping the switch makes Ping fail, so readiness drops to 503 without restarting the server.
  repository_->down = true;
  Reply down = Do("GET", "/internal/v1/runtime-identity/healthz", "",
                  {{"Authorization", "Bearer " + kPortlatchToken}});
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.Slug(), "runtime-identity-not-ready");
  EXPECT_EQ(down.Str("title"), "Runtime identity not ready");
  EXPECT_EQ(down.Str("detail"), "Runtime identity verification is temporarily unavailable.");
  EXPECT_NE(Log().find("runtime identity readiness check failed"), std::string::npos);
  // Both the route's warning and the service's own message are expected in the log.
  EXPECT_NE(Log().find("runtime identity database is unavailable"), std::string::npos);
}

}  // namespace
}  // namespace keelhouse::httpapi
