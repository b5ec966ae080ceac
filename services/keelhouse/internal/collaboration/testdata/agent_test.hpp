#pragma once
// Shared set-up of the agent database tests: the collaboration fixture with channels off,
// an archived project beside the fixture's, and helpers that make agents through the
// service and read rows back. Blocks on the database.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/keelhouse/internal/collaboration/agents.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"

namespace keelhouse::collaboration::testdata {

class AgentTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    service_->DisableChannels();
    auto archived = InsertProject(*pool_, Ctx(), f_.workspace_id, "archived", "public");
    ASSERT_TRUE(archived) << archived.error().Message();
    archived_project_id_ = *archived;
    ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE projects SET archived = true WHERE id = $1",
                            {archived_project_id_}));
  }

  // An agent made by the owner; a failure fails the test and returns an empty record.
  Agent MakeAgent(std::string name, std::optional<bool> workspace_wide = std::nullopt,
                  std::optional<std::vector<std::string>> project_ids = std::nullopt) {
    CreateAgentInput in;
    in.name = std::move(name);
    in.workspace_wide = workspace_wide;
    in.project_ids = std::move(project_ids);
    auto created = service_->CreateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, in, {});
    EXPECT_TRUE(created) << (created ? "" : created.error().Message());
    return created ? created->value : Agent{};
  }

  int64_t Rows(std::string_view table) {
    return Count(std::string("SELECT count(*) FROM ") + std::string(table));
  }

  int64_t EventCount(std::string_view type) {
    return Count(
        "SELECT count(*) FROM collaboration_events WHERE workspace_id = $1::uuid "
        "AND event_type = $2",
        {f_.workspace_id, type});
  }

  std::string Generation(const std::string& user_id) {
    return Text(
        "SELECT realtime_access_generation FROM workspace_memberships "
        "WHERE workspace_id = $1::uuid AND user_id = $2::uuid",
        {f_.workspace_id, user_id});
  }

  std::string archived_project_id_;
};

}  // namespace keelhouse::collaboration::testdata
