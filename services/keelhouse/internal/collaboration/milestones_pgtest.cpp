/*
 * Database-backed tests of the milestone service calls: creating, checking fields, updating at a
 * version, and deleting a milestone, which detaches its work items. Each test calls the fixture's
 * service_ as a given user. It brackets the call with LastSequence and EventsAfter, so it can
 * assert exactly which events the call appended, with their type, scope, version and payload.
 * Direct SQL through Text checks stored state that the service does not return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/milestones.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/work_item_test.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;
using testdata::At;
using testdata::NewItem;
using testdata::NewMilestone;

// Builds an update input with due_at left empty. Per the header, every update made through this
// helper clears the milestone's due time.
UpdateMilestoneInput MilestoneChange(std::string title, std::string status, int64_t version,
                                     std::string description = {}) {
  UpdateMilestoneInput in;
  in.title = std::move(title);
  in.description = std::move(description);
  in.status = std::move(status);
  in.version = version;
  return in;
}

// Takes the workspace fixture (f_ ids for owner, member and guest), service_ and the event and SQL
// helpers from WorkItemServiceTest. It adds nothing of its own.
class MilestonesTest : public testdata::WorkItemServiceTest {};

TEST_F(MilestonesTest, CreateTrimsDefaultsAndLists) {
  // Events with a sequence after this mark belong to the calls below, so the count of 1 proves
  // creation appends exactly one event.
  const int64_t mark = LastSequence();
  auto a = service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id,
                                     NewMilestone("  Launch  "));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->title, "Launch");
  EXPECT_EQ(a->status, "open");
  EXPECT_EQ(a->version, 1);
  EXPECT_EQ(a->id.substr(0, 4), "mil_");
  auto events = EventsAfter(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "milestone.created");
  // A milestone with no project is scoped to the workspace. A project milestone (below) is scoped
  // "project/<id>".
  EXPECT_EQ(events[0].scope, "workspace/" + f_.workspace_id);
  EXPECT_EQ(events[0].version, 1);

  // The same request twice makes two milestones.
  auto b =
      service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, NewMilestone("Launch"));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(a->id, b->id);
  auto dated = service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id,
                                         NewMilestone("Dated", "", "planned", At(1800000000)));
  ASSERT_TRUE(dated) << dated.error().Message();
  auto project = service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id,
                                           NewMilestone("In project", f_.general_project_id));
  ASSERT_TRUE(project) << project.error().Message();
  EXPECT_EQ(EventsAfter(mark).back().scope, "project/" + f_.general_project_id);

  // An empty project id lists only the three workspace-owned milestones. The project milestone is
  // left out, and a member may list.
  auto ws = service_->ListMilestones(Ctx(), As(f_.member_id), f_.workspace_id, "");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(ws->size(), 3u);
  EXPECT_EQ((*ws)[0].id, dated->id);  // undated ones last, then by creation
  EXPECT_EQ((*ws)[1].id, a->id);
  EXPECT_EQ((*ws)[2].id, b->id);
  // Listing by project returns only that project's milestone, not the workspace ones.
  auto in_project =
      service_->ListMilestones(Ctx(), As(f_.member_id), f_.workspace_id, f_.general_project_id);
  ASSERT_TRUE(in_project) << in_project.error().Message();
  ASSERT_EQ(in_project->size(), 1u);
  EXPECT_EQ((*in_project)[0].id, project->id);
}

// Each case runs through both create and update, so both paths apply the same field rules. Every
// rejection surfaces as domain::ErrConflict rather than a distinct validation error.
TEST_F(MilestonesTest, FieldRules) {
  auto existing =
      service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, NewMilestone("Base"));
  ASSERT_TRUE(existing) << existing.error().Message();
  struct Case {
    const char* name;
    std::string title;
    std::string description;
    std::string status;
    bool ok;
  };
  const Case cases[] = {
      {"8000 characters of description", "t", std::string(8000, 'd'), "active", true},
      {"8001 characters of description", "t", std::string(8001, 'd'), "active", false},
      {"8000 two-byte characters", "t",
       [] {
         // Appends two bytes per iteration: 16000 bytes but, per the case name, 8000 characters.
         // It passes only because the limit counts code points, not bytes.
         std::string s;
         for (int i = 0; i < 8000; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "completed", true},
      {"blank title", "   ", "", "open", false},
      {"301 characters of title", std::string(301, 't'), "", "open", false},
      {"control character in title", "a\tb", "", "open", false},
      {"upper-case status", "t", "", "Open", false},
      {"unknown status", "t", "", "done", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created =
        service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id,
                                  NewMilestone(c.title, "", c.status, std::nullopt, c.description));
    // The error message is printed only on failure, so a wrong outcome shows why.
    ASSERT_EQ(bool(created), c.ok) << (created ? "" : created.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(created.error().Is(domain::ErrConflict));
    }
    auto updated = service_->UpdateMilestone(
        Ctx(), As(f_.owner_id), f_.workspace_id, existing->id,
        MilestoneChange(c.title, c.status, existing->version, c.description));
    ASSERT_EQ(bool(updated), c.ok) << (updated ? "" : updated.error().Message());
    if (c.ok) {
      // Carrying the updated milestone forward keeps existing->version current. Otherwise the next
      // case's update would fail on a stale version and hide the field check.
      existing = updated;
    } else {
      EXPECT_TRUE(updated.error().Is(domain::ErrConflict));
    }
  }
  // The update has no status default.
  auto empty_status =
      service_->UpdateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, existing->id,
                                MilestoneChange("t", "", existing->version));
  ASSERT_FALSE(empty_status);
  EXPECT_TRUE(empty_status.error().Is(domain::ErrConflict));
}

TEST_F(MilestonesTest, UpdateAtTheCurrentVersionOnly) {
  auto m =
      service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id,
                                NewMilestone("Beta", f_.general_project_id, "", At(1800000000)));
  ASSERT_TRUE(m) << m.error().Message();
  const int64_t mark = LastSequence();
  // Version 1 is the current one. The padded title checks that update trims it too.
  auto updated = service_->UpdateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, m->id,
                                           MilestoneChange(" Beta 2 ", "active", 1, "d"));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->title, "Beta 2");
  EXPECT_EQ(updated->status, "active");
  EXPECT_EQ(updated->version, 2);
  EXPECT_FALSE(updated->due_at);  // absent clears it
  // Once cleared, the encoded record omits the "dueAt" key rather than writing a null.
  EXPECT_EQ(EncodeRecord(*updated).find("dueAt"), std::string::npos);
  auto events = EventsAfter(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "milestone.updated");
  // The event carries the milestone's new version 2.
  EXPECT_EQ(events[0].version, 2);
  EXPECT_EQ(events[0].scope, "project/" + f_.general_project_id);

  struct Case {
    const char* name;
    std::string milestone_id;
    int64_t version;
    const qor::Sentinel* want;
  };
  // "version 0 of a missing milestone" yields ErrConflict while "missing milestone" at version 1
  // yields ErrNotFound. A non-positive version is therefore refused before the row is looked up,
  // and existence only matters for a plausible version.
  const Case cases[] = {
      {"the old version", m->id, 1, &domain::ErrConflict},
      {"version 0 of a missing milestone", "mil_missing", 0, &domain::ErrConflict},
      {"negative version", m->id, -1, &domain::ErrConflict},
      {"missing milestone", "mil_missing", 1, &domain::ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case asserts that neither the update nor the delete appended any event.
    const int64_t before = LastSequence();
    auto r = service_->UpdateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, c.milestone_id,
                                       MilestoneChange("x", "open", c.version));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    auto d = service_->DeleteMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, c.milestone_id,
                                       c.version);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(*c.want)) << d.error().Message();
    EXPECT_TRUE(EventsAfter(before).empty());
  }
  // The guest uses the current version 2, so the refusal comes from the role and not from a
  // version mismatch.
  auto guest = service_->UpdateMilestone(Ctx(), As(f_.guest_id), f_.workspace_id, m->id,
                                         MilestoneChange("x", "open", 2));
  ASSERT_FALSE(guest);
  EXPECT_TRUE(guest.error().Is(domain::ErrForbidden)) << guest.error().Message();
}

TEST_F(MilestonesTest, DeleteDetachesLiveItemsInOneTransaction) {
  auto m = service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id,
                                     NewMilestone("Release", f_.general_project_id));
  ASSERT_TRUE(m) << m.error().Message();
  std::vector<WorkItem> items;
  // All three items attach to the milestone. The third is then deleted, so it is no longer live
  // when the milestone goes.
  for (const char* title : {"one", "two", "gone"}) {
    auto item = service_->CreateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id,
                                         NewItem(title, f_.general_project_id, m->id), Mutation{});
    ASSERT_TRUE(item) << item.error().Message();
    items.push_back(item->value);
  }
  ASSERT_TRUE(service_->DeleteWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, items[2].id));

  // A stale version detaches nothing.
  int64_t mark = LastSequence();
  // The milestone is still at version 1, so version 2 is stale.
  auto stale = service_->DeleteMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, m->id, 2);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(domain::ErrConflict)) << stale.error().Message();
  EXPECT_TRUE(EventsAfter(mark).empty());
  // Both live items still point at the milestone at version 1, so the failed delete detached
  // nothing.
  EXPECT_EQ(Text("SELECT count(*) FROM work_items WHERE milestone_id = $1 AND "
                 "version = 1",
                 {m->id}),
            "2");

  mark = LastSequence();
  ASSERT_TRUE(service_->DeleteMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, m->id, 1));
  auto events = EventsAfter(mark);
  // Three events: one work_item.updated per live item, then milestone.deleted. The deleted item
  // gets no event.
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> detached;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].type, "work_item.updated");
    // Each detached item goes from version 1 to 2.
    EXPECT_EQ(events[i].version, 2);
    EXPECT_EQ(events[i].scope, "project/" + f_.general_project_id);
    // A detached item's payload has no "milestoneId" key at all.
    EXPECT_EQ(events[i].payload.find("milestoneId"), std::string::npos);
    detached.push_back(events[i].aggregate_id);
  }
  // Detach order follows whatever order the database returns, so the ids are compared as sorted
  // sets.
  std::sort(detached.begin(), detached.end());
  std::vector<std::string> live = {items[0].id, items[1].id};
  std::sort(live.begin(), live.end());
  EXPECT_EQ(detached, live);
  EXPECT_EQ(events[2].type, "milestone.deleted");
  EXPECT_EQ(events[2].aggregate_id, m->id);
  // The deletion event is at the milestone's version 1 plus one.
  EXPECT_EQ(events[2].version, 2);
  // The payload is exactly {"id", "projectId"}, with the project the milestone belonged to.
  EXPECT_EQ(events[2].payload,
            R"({"id": ")" + m->id + R"(", "projectId": ")" + f_.general_project_id + R"("})");

  for (int i = 0; i < 2; ++i) {
    // The stored items match the events: version 2 and no milestone.
    auto read = service_->GetWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, items[i].id);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->version, 2);
    EXPECT_TRUE(read->milestone_id.empty());
  }
  // The deleted item lost it through the key's set-null action, without a new
  // version.
  EXPECT_EQ(Text("SELECT COALESCE(milestone_id, '') || '/' || version FROM work_items "
                 "WHERE id = $1",
                 {items[2].id}),
            "/2");
  EXPECT_EQ(Text("SELECT count(*) FROM milestones WHERE id = $1", {m->id}), "0");
  // Once the row is gone, even the version it had is answered with ErrNotFound.
  auto again = service_->DeleteMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, m->id, 1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
}

// A workspace-owned milestone detaches only the items naming it. An unrelated workspace item must
// keep version 1.
TEST_F(MilestonesTest, DeletingAWorkspaceMilestoneDetachesOnlyWorkspaceItems) {
  auto m = service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id,
                                     NewMilestone("Workspace goal"));
  ASSERT_TRUE(m) << m.error().Message();
  auto item = service_->CreateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id,
                                       NewItem("ws item", "", m->id), Mutation{});
  ASSERT_TRUE(item) << item.error().Message();
  auto other = service_->CreateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id,
                                        NewItem("no milestone"), Mutation{});
  ASSERT_TRUE(other) << other.error().Message();
  const int64_t mark = LastSequence();
  ASSERT_TRUE(service_->DeleteMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, m->id, 1));
  auto events = EventsAfter(mark);
  // One item detached plus the deletion: the item without a milestone produces no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "work_item.updated");
  EXPECT_EQ(events[0].aggregate_id, item->value.id);
  EXPECT_EQ(events[0].scope, "workspace/" + f_.workspace_id);
  EXPECT_EQ(events[1].type, "milestone.deleted");
  EXPECT_EQ(events[1].scope, "workspace/" + f_.workspace_id);
  // A workspace milestone reports an empty "projectId".
  EXPECT_EQ(events[1].payload, R"({"id": ")" + m->id + R"(", "projectId": ""})");
  auto unchanged = service_->GetWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, other->value.id);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->version, 1);
}

}  // namespace
}  // namespace keelhouse::collaboration
