#pragma once
// The database fixture of the computer tests: the client-capability fixture's workspace
// (owned by ann, bob a member, an agent session), two public projects of which bob
// contributes to "shared" only, the registry, and helpers that build configurations and
// principals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/keelhouse/internal/clientcapabilities/testdata/fixture.hpp"
#include "services/keelhouse/internal/computers/postgres.hpp"

namespace keelhouse::computers::testing {

using namespace std::chrono_literals;

class ComputerDB : public clientcapabilities::testing::CapabilityDB {
 protected:
  void SetUp() override {
    CapabilityDB::SetUp();
    if (HasFatalFailure()) return;
    computers_ = std::make_unique<Postgres>(*pool_);
    private_project_ = Project("annonly");
    shared_project_ = Project("shared");
    auto member = collab_->UpsertProjectMember(Ctx(), Browser(ann_), ws_, shared_project_, bob_,
                                               "contributor");
    ASSERT_TRUE(member) << member.error().Message();
  }

  // A principal of a browser session, and one of a device session.
  domain::Principal Browser(const std::string& user_id) {
    domain::Principal p = As(user_id);
    p.auth_method = std::string(domain::kAuthMethodKratos);
    return p;
  }
  domain::Principal Device(const std::string& user_id) {
    domain::Principal p;
    p.user_id = user_id;
    p.auth_method = std::string(domain::kAuthMethodDevice);
    return p;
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
    auto c = computers_->Configure(Ctx(), owner, ws_, id, cfg, t0_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Computer{};
  }

  std::unique_ptr<Postgres> computers_;
  std::string private_project_, shared_project_;
};

}  // namespace keelhouse::computers::testing
