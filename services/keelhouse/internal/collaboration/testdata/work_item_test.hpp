#pragma once
// Shared pieces of the work item and milestone database tests: input builders and a
// ServiceTest that creates work items as the fixture's owner. Same blocking and threading
// as ServiceTest.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/collaboration/milestones.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"

namespace keelhouse::collaboration::testdata {

inline qor::Time At(int64_t unix_seconds) {
  return qor::Time(std::chrono::seconds(unix_seconds));
}

inline CreateMilestoneInput NewMilestone(std::string title, std::string project_id = {},
                                         std::string status = {},
                                         std::optional<qor::Time> due = {},
                                         std::string description = {}) {
  CreateMilestoneInput in;
  in.project_id = std::move(project_id);
  in.title = std::move(title);
  in.description = std::move(description);
  in.status = std::move(status);
  in.due_at = due;
  return in;
}

inline CreateWorkItemInput NewItem(std::string title, std::string project_id = {},
                                   std::string milestone_id = {}, std::string parent_id = {},
                                   std::string kind = {}) {
  CreateWorkItemInput in;
  in.title = std::move(title);
  in.project_id = std::move(project_id);
  in.milestone_id = std::move(milestone_id);
  in.parent_id = std::move(parent_id);
  in.kind = std::move(kind);
  return in;
}

class WorkItemServiceTest : public ServiceTest {
 protected:
  Result<Created<WorkItem>> Create(CreateWorkItemInput in, const std::string& key = {}) {
    return service_->CreateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, std::move(in),
                                    Mutation{key});
  }
  // A work item in the project (the workspace when empty); a default one on failure.
  WorkItem MustCreate(std::string title, std::string project_id = {}) {
    CreateWorkItemInput in;
    in.title = std::move(title);
    in.project_id = std::move(project_id);
    auto item = Create(in);
    EXPECT_TRUE(item) << (item ? "" : item.error().Message());
    return item ? item->value : WorkItem{};
  }
  // An update that keeps every field of the item.
  static UpdateWorkItemInput UpdateOf(const WorkItem& item) {
    UpdateWorkItemInput up;
    up.title = item.title;
    up.description = item.description;
    up.status = item.status;
    up.priority = item.priority;
    up.version = item.version;
    return up;
  }
};

}  // namespace keelhouse::collaboration::testdata
