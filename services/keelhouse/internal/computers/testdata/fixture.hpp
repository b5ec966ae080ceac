#pragma once
// The database fixture of the computer tests: a fresh database with one workspace owned by
// ann in which bob is a member, two public projects (bob contributes to "shared" only), the
// registry, and helpers that build configurations and principals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/computers/postgres.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/devices.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::computers::testing {

using namespace std::chrono_literals;

class ComputerDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::FreshTestPool(8);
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
    ws_ = Workspace("acme", ann_);
    auto added = pool_->Exec(
        Ctx(),
        "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
        "VALUES ($1, $2, 'member')",
        {ws_, bob_});
    ASSERT_TRUE(added) << added.error().Message();
    private_project_ = Project("annonly");
    shared_project_ = Project("shared");
    auto member = collab_->UpsertProjectMember(Ctx(), Browser(ann_), ws_, shared_project_, bob_,
                                               "contributor");
    ASSERT_TRUE(member) << member.error().Message();
  }

  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // A principal of a browser session, and one of a device session.
  domain::Principal Browser(const std::string& user_id) {
    domain::Principal p;
    p.user_id = user_id;
    p.identity_id = "kratos-" + user_id;
    p.auth_method = std::string(domain::kAuthMethodKratos);
    return p;
  }
  domain::Principal Device(const std::string& user_id) {
    domain::Principal p;
    p.user_id = user_id;
    p.auth_method = std::string(domain::kAuthMethodDevice);
    return p;
  }

  std::string User(const std::string& identity) {
    auto u = store::EnsureUser(*db_, Ctx(), identity, identity + "@example.com",
                               "User " + identity);
    EXPECT_TRUE(u) << u.error().Message();
    return u ? u->id : "";
  }
  std::string Workspace(const std::string& slug, const std::string& owner) {
    store::CreateWorkspaceParams p;
    p.owner_user_id = owner;
    p.name = slug;
    p.slug = slug;
    p.max_owned = 10;
    p.runtime_environment = "staging";
    auto ws = store::CreateWorkspace(*db_, Ctx(), p);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? ws->id : "";
  }
  std::string Project(const std::string& slug) {
    collaboration::CreateProjectInput in{slug, slug, "", "public"};
    auto made = collab_->CreateProject(Ctx(), Browser(ann_), ws_, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.id : "";
  }

  static Configuration Wide(std::string name = "Desk", std::int64_t generation = 0) {
    Configuration c;
    c.name = std::move(name);
    c.platform = "linux";
    c.workspace_wide = true;
    c.generation = generation;
    c.consent_version = 2;
    return c;
  }
  static Configuration ForProjects(std::vector<std::string> projects,
                                   std::int64_t generation = 0) {
    Configuration c = Wide("Desk", generation);
    c.workspace_wide = false;
    c.project_ids = std::move(projects);
    return c;
  }

  // A computer of `owner` created through the store at t0_.
  Computer Create(const std::string& owner, const std::string& id,
                  const Configuration& cfg = Wide()) {
    auto c = store_->Configure(Ctx(), owner, ws_, id, cfg, t0_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Computer{};
  }

  // Whole seconds, so times survive the database's microseconds.
  const qor::Time t0_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<store::Postgres> db_;
  std::unique_ptr<collaboration::Postgres> collab_db_;
  std::unique_ptr<collaboration::Service> collab_;
  std::unique_ptr<Postgres> store_;
  std::string ann_, bob_, ws_, private_project_, shared_project_;
};

}  // namespace keelhouse::computers::testing
