#pragma once
// The fixture of the computer route tests: the agent fixture's workspace (ann owns it, bob and
// cat are members) with the real computer service on the fixture's clock, device sessions for
// its people, and a tidewire stand-in whose replies the test scripts.
#include <functional>
#include <mutex>
#include <string>

#include "services/keelhouse/internal/computers/postgres.hpp"
#include "services/keelhouse/internal/computers/service.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"

namespace keelhouse::httpapi::apitest {

// 32 bytes, passed to WithSigningKey as the service's signing key.
inline const std::string kComputerKey(32, 'k');

class ComputerTest : public AgentApiTest {
 protected:
  using Script = std::function<qor::testkit::StandinReply(const qor::testkit::StandinRequest&)>;

  void Configure(Server& server) override {
    // The parent must run first: it creates collab_, which the capability authorizer wraps.
    AgentApiTest::Configure(server);
    computer_store_ = std::make_unique<computers::Postgres>(*pool_);
    capability_authorizer_ = std::make_unique<computers::CollaborationAuthorizer>(*collab_);
    auto service =
        computers::NewService(computer_store_.get(), capability_authorizer_.get(), &clock_);
    ASSERT_TRUE(service) << service.error().Message();
    computers_ = std::move(*service);
    computers_->WithSigningKey(kComputerKey);
    // Captures server by reference; the Server outlives the computer service inside the fixture.
    computers_->WithAgentAuthorizer([&server](const qor::Ctx& ctx, const computers::Claims& c,
                                              const computers::Computer& computer) {
      return server.authorizeComputerSession(ctx, c, computer);
    });
    server.WithComputers(*computers_);
    // Installed after AgentApiTest's handler, so tidewire requests reach this script-driven one.
    tidewire_.http.SetHandler([this](const qor::testkit::StandinRequest& r) {
      Script script;
      {
        std::lock_guard lock(script_mu_);
        // Copied under the lock and called outside it, so a script may itself call SetScript
        // without deadlock.
        script = script_;
      }
      if (script) return script(r);
      qor::testkit::StandinReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      // With no script set, every request gets a 200 carrying a JSON success with a null value.
      reply.body = R"({"ok":true,"value":null})";
      return reply;
    });
  }

  void SetScript(Script script) {
    std::lock_guard lock(script_mu_);
    script_ = std::move(script);
  }
  static qor::testkit::StandinReply JsonReply(int status, std::string body) {
    qor::testkit::StandinReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
  }

  // A device session of the identity's user; the Authorization header of its access token.
  Fields Device(const std::string& identity) {
    // Only the hash of the random access token is stored; the plain token goes into the returned
    // header, and the refresh hash is random bytes no test can present.
    auto access = secure::RandomToken("qor_at_", 32);
    EXPECT_TRUE(access);
    const secure::Digest digest = secure::Hash(*access);
    Text(
        "INSERT INTO device_sessions (user_id, device_name, access_token_hash, "
        "refresh_token_hash, access_expires_at, refresh_expires_at) VALUES ($1, 'QOR Client', "
        "$2, gen_random_bytes(32), now() + interval '1 day', now() + interval '30 days') "
        "RETURNING id::text",
        {UserID(identity), qor::pg::Bytea(std::string_view(
                               reinterpret_cast<const char*>(digest.data()), digest.size()))});
    return {{"Authorization", "Bearer " + *access}, {"Content-Type", "application/json"}};
  }
  domain::Principal DevicePrincipal(const std::string& identity) {
    domain::Principal p;
    p.user_id = UserID(identity);
    p.auth_method = std::string(domain::kAuthMethodDevice);
    return p;
  }
  std::string Computers(const std::string& rest = "") const { return At("/computers" + rest); }
  // An empty projects string means a workspace-wide computer. Config(3, "\"p1\"") gives
  // workspaceWide false, projectIds ["p1"], generation 3 and consentVersion 2; projects is spliced
  // raw, so ids must be quoted.
  static std::string Config(int64_t generation, const std::string& projects = "", int consent = 2) {
    return R"({"name":"Desk","platform":"linux","workspaceWide":)" +
           std::string(projects.empty() ? "true" : "false") + R"(,"projectIds":[)" + projects +
           R"(],"generation":)" + std::to_string(generation) + R"(,"consentVersion":)" +
           std::to_string(consent) + "}";
  }
  static std::string Gen(int64_t generation) {
    return R"({"generation":)" + std::to_string(generation) + "}";
  }

  // ann's computer at generation 1, online now; project-limited when project_id is set.
  computers::Computer OnlineComputer(const std::string& id, const std::string& project_id = "",
                                     const std::string& owner = "ann") {
    computers::Configuration cfg;
    cfg.name = "Desk " + id;
    cfg.platform = "linux";
    cfg.workspace_wide = project_id.empty();
    if (!project_id.empty()) cfg.project_ids = {project_id};
    cfg.consent_version = 2;
    // Configuring alone does not bring the computer online; the heartbeat at generation 1 below
    // does, and its result is returned.
    auto made = computers_->Configure(Ctx(), DevicePrincipal(owner), ws_, id, cfg);
    EXPECT_TRUE(made) << made.error().Message();
    auto beat = computers_->Heartbeat(Ctx(), DevicePrincipal(owner), ws_, id, 1);
    EXPECT_TRUE(beat) << beat.error().Message();
    // A failed heartbeat returns a default Computer after recording the failure.
    return beat ? *beat : computers::Computer{};
  }
  std::string HostTicket(const std::string& id, int64_t generation,
                         const std::string& owner = "ann") {
    // The ticket is issued for the given generation through the service, bypassing the HTTP route;
    // "" on failure.
    auto t = computers_->Ticket(Ctx(), DevicePrincipal(owner), ws_, id, computers::kKindHost,
                                generation);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : "";
  }
  std::string OperatorTicket(const std::string& id, int64_t generation) {
    auto t = computers_->Ticket(Ctx(), DevicePrincipal("ann"), ws_, id, computers::kKindOperator,
                                generation);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : "";
  }
  int64_t AuditRows(const std::string& action) {
    // Counts audit rows across the whole database, so the number includes every earlier action of
    // the same name in the test.
    return Count("SELECT count(*) FROM audit_events WHERE action = $1", {action});
  }

  std::unique_ptr<computers::Postgres> computer_store_;
  std::unique_ptr<computers::CollaborationAuthorizer> capability_authorizer_;
  std::unique_ptr<computers::Service> computers_;
  std::mutex script_mu_;
  Script script_;  // guarded by script_mu_
};

}  // namespace keelhouse::httpapi::apitest
