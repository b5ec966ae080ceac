/*
 * Gives each client-capability test a fresh database pool and builds over it the workspace store,
 * the collaboration service and the capability store, all sharing that one pool. SetUp seeds users
 * ann and bob, a workspace owned by ann, bob's membership through raw SQL, an agent created by ann
 * and a session of it with bob as participant. These steps run in that order because each needs
 * ids from the earlier ones. The remaining helpers run SQL, count rows, and build host
 * registrations, ready hosts and bind inputs for the tests.
 */
#pragma once
// The database fixture of the client-capability tests: a fresh database with one workspace
// owned by ann (bob is a member), an agent of ann's with one session in which both write,
// the store, and helpers that register hosts and count audit rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/clientcapabilities/postgres.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/devices.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::clientcapabilities::testing {

using namespace std::chrono_literals;

// This is the tool Input registers by default, so it is the tool every ReadyHost host offers
// unless a test passes others.
inline const Tool kShell{"shell", "shell_exec", "mutating"};
inline const Tool kReadFile{"filesystem", "read_text_file", "read_only"};

class CapabilityDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::FreshTestPool(12);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<store::Postgres>(*pool_);
    collab_db_ = std::make_unique<collaboration::Postgres>(*pool_);
    auto collab = collaboration::Service::New(collab_db_.get(), {});
    ASSERT_TRUE(collab) << collab.error().Message();
    collab_ = std::move(*collab);
    collab_->DisableChannels();
    store_ = std::make_unique<Postgres>(*pool_);

    ann_ = User("ann");
    bob_ = User("bob");
    store::CreateWorkspaceParams p;
    p.owner_user_id = ann_;
    p.name = "Acme";
    p.slug = "acme";
    p.max_owned = 10;
    p.runtime_environment = "staging";
    auto ws = store::CreateWorkspace(*db_, Ctx(), p);
    ASSERT_TRUE(ws) << ws.error().Message();
    ws_ = ws->id;
    // Inserted with SQL directly and with the plain member role, so bob joins the workspace
    // without becoming an owner.
    Exec("INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ($1, $2, 'member')",
         {ws_, bob_});
    agent_ = MakeAgent("Helper");
    session_ = MakeSession(agent_);
  }

  // Each call makes a fresh background context with a 30 s timeout, so no single database call in
  // a test can hang past it.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // Only user_id and identity_id are set; the identity id is derived from the user id.
  domain::Principal As(const std::string& user_id) {
    domain::Principal p;
    p.user_id = user_id;
    p.identity_id = "kratos-" + user_id;
    return p;
  }
  // Calls EnsureUser with an email and display name derived from the identity. On failure it
  // records a test failure and returns an empty id, so later steps fail rather than crash.
  std::string User(const std::string& identity) {
    auto u = store::EnsureUser(*db_, Ctx(), identity, identity + "@example.com", "User " + identity);
    EXPECT_TRUE(u) << u.error().Message();
    return u ? u->id : "";
  }
  std::string MakeAgent(const std::string& name) {
    collaboration::CreateAgentInput in;
    in.name = name;
    auto made = collab_->CreateAgent(Ctx(), As(ann_), ws_, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.id : "";
  }
  // A workspace session of the agent with ann (its creator) and bob writing in it.
  std::string MakeSession(const std::string& agent) {
    collaboration::CreateSessionInput in;
    in.title = "Session";
    in.visibility = "workspace";
    in.participant_ids = {bob_};
    auto made = collab_->CreateSession(Ctx(), As(ann_), ws_, agent, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.id : "";
  }

  void Exec(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto r = pool_->Exec(Ctx(), sql, params);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Returns the first column of the single row as int64. If the query fails it records a failure
  // and returns -1.
  int64_t Count(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }
  // An empty action counts every audit row; any other action counts only the rows with that
  // action.
  int64_t Audits(std::string_view action = "") {
    if (action.empty()) return Count("SELECT count(*) FROM audit_events");
    return Count("SELECT count(*) FROM audit_events WHERE action = $1", {action});
  }

  // Fills every field a registration needs: the package's protocol constant, a fixed label and
  // platform, and only the shell tool unless tools are given.
  RegisterHostInput Input(const std::string& device, const std::string& instance,
                          int64_t generation, std::vector<Tool> tools = {kShell}) {
    RegisterHostInput in;
    in.protocol = std::string(kProtocol);
    in.device_id = device;
    in.client_instance_id = instance;
    in.device_label = "Laptop";
    in.platform = "linux";
    in.generation = generation;
    in.tools = std::move(tools);
    return in;
  }
  // ann's host, registered, consented and alive at `at`.
  Host ReadyHost(const std::string& device, qor::Time at, int64_t generation = 1) {
    // Registration, consent and heartbeat all use the same instant and the same generation. They
    // are written straight to store_, so no service-level check or counting wrapper sees them.
    auto host = store_->RegisterHost(Ctx(), ann_, ws_, Input(device, "inst-" + device, generation),
                                     at);
    EXPECT_TRUE(host) << host.error().Message();
    EXPECT_TRUE(store_->SetConsent(Ctx(), ann_, ws_, device, generation, true, at));
    auto alive = store_->Heartbeat(Ctx(), ann_, ws_, device, generation, at);
    EXPECT_TRUE(alive) << alive.error().Message();
    return alive ? *alive : Host{};
  }
  BindInput BindTo(const std::string& device, int64_t generation = 1) {
    // Binds the fixture's agent and session to the given device. The generation defaults to 1 to
    // match ReadyHost's default.
    return BindInput{agent_, session_, device, generation};
  }

  // Whole seconds, so times survive the database's microseconds.
  const qor::Time t0_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // Declared first among the owned members, so it is destroyed after everything built over it.
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<store::Postgres> db_;
  std::unique_ptr<collaboration::Postgres> collab_db_;
  std::unique_ptr<collaboration::Service> collab_;
  std::unique_ptr<Postgres> store_;
  std::string ann_, bob_, ws_, agent_, session_;
};

}  // namespace keelhouse::clientcapabilities::testing
