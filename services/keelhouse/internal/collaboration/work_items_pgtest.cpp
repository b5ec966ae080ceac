/*
 * Exercises the work item service and repository against a real database through the
 * WorkItemServiceTest fixture. Most cases take LastSequence before acting and compare EventsAfter
 * with it afterwards, so each refusal is also checked to append no event. Create, MustCreate and
 * UpdateOf come from the fixture. The cases cover defaults, listing order, optimistic versions,
 * label, estimate and link rules, deletion, idempotent replay and guest access. A few calls go
 * straight to CreateWorkItem to show the repository refuses on its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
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

// A bare item for UpdateOf when no stored row is at hand. The delete test uses it with version 2,
// the deleted row's version, so that refusal comes from the deleted_at filter rather than a
// version mismatch.
WorkItem Item(std::string title, int64_t version) {
  WorkItem item;
  item.title = std::move(title);
  item.status = "todo";
  item.priority = "normal";
  item.version = version;
  return item;
}

class WorkItemsTest : public testdata::WorkItemServiceTest {};

// Labels {" ops", "ops", "Ops"} trim and merge to {"ops", "Ops"}. The single assignee becomes a
// one-entry list, a link with an empty title is accepted, and an estimate of 0 survives as a value
// and appears in the JSON.
TEST_F(WorkItemsTest, CreateStoresDefaultsAndAppendsCreated) {
  // Events after this mark must be exactly the ones this test causes.
  const int64_t mark = LastSequence();
  CreateWorkItemInput in;
  in.project_id = f_.general_project_id;
  in.title = "  Write the plan ";
  in.labels = {" ops", "ops", "Ops"};
  in.assignee_user_id = f_.member_id;
  in.links = {{"", "https://example.com/a"}};
  in.starts_at = At(1700000000);
  in.due_at = At(1700000000);
  in.estimate_minutes = 0;
  auto created = Create(in);
  ASSERT_TRUE(created) << created.error().Message();
  const WorkItem& item = created->value;
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(item.title, "  Write the plan ");  // stored as sent
  EXPECT_EQ(item.kind, "task");
  EXPECT_EQ(item.status, "todo");
  EXPECT_EQ(item.priority, "normal");
  EXPECT_EQ(item.labels, (std::vector<std::string>{"ops", "Ops"}));
  EXPECT_EQ(item.assignee_user_id, f_.member_id);
  EXPECT_EQ(item.assignee_user_ids, std::vector<std::string>{f_.member_id});
  ASSERT_EQ(item.links.size(), 1u);
  EXPECT_EQ(item.links[0].url, "https://example.com/a");
  EXPECT_EQ(item.estimate_minutes, std::optional<int64_t>(0));
  EXPECT_EQ(item.version, 1);
  EXPECT_EQ(item.id.substr(0, 4), "wki_");
  EXPECT_NE(EncodeRecord(item).find(R"("estimateMinutes":0)"), std::string::npos);

  auto events = EventsAfter(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "work_item.created");
  EXPECT_EQ(events[0].aggregate_id, item.id);
  EXPECT_EQ(events[0].version, 1);
  EXPECT_EQ(events[0].scope, "project/" + f_.general_project_id);

  WorkItem ws_item = MustCreate("Workspace task");
  // mark + 1 skips the one created event checked above, leaving only the workspace item's event.
  auto ws_events = EventsAfter(mark + 1);
  ASSERT_EQ(ws_events.size(), 1u);
  EXPECT_EQ(ws_events[0].scope, "workspace/" + f_.workspace_id);
  EXPECT_TRUE(ws_item.project_id.empty());
}

TEST_F(WorkItemsTest, ListSeparatesWorkspaceItemsFromProjectItems) {
  WorkItem a = MustCreate("A");
  WorkItem b = MustCreate("B", f_.general_project_id);
  WorkItem c = MustCreate("C");
  // Equal creation times fall back to the id order.
  ASSERT_TRUE(pool_->Exec(
      Ctx(), "UPDATE work_items SET created_at = '2026-01-01' WHERE id IN ($1, $2)", {a.id, c.id}));
  // An empty project id selects only the two workspace items; b belongs to the general project and
  // is left out.
  auto ws = service_->ListWorkItems(Ctx(), As(f_.member_id), f_.workspace_id, "");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(ws->size(), 2u);
  // With equal created_at the id tie-break decides, so the smaller id comes first whichever item
  // was created first.
  EXPECT_EQ((*ws)[0].id, std::min(a.id, c.id));
  EXPECT_EQ((*ws)[1].id, std::max(a.id, c.id));
  auto project =
      service_->ListWorkItems(Ctx(), As(f_.member_id), f_.workspace_id, f_.general_project_id);
  ASSERT_TRUE(project) << project.error().Message();
  ASSERT_EQ(project->size(), 1u);
  EXPECT_EQ((*project)[0].id, b.id);
  // The public project has no items here, so its list is empty rather than an error.
  auto empty =
      service_->ListWorkItems(Ctx(), As(f_.owner_id), f_.workspace_id, f_.public_project_id);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

// After one update the item is at version 2. Versions 1, 0 and 3 must all match no row, return
// NotFound and append nothing, and the final read shows the update that won.
TEST_F(WorkItemsTest, StaleVersionIsNotFound) {
  WorkItem item = MustCreate("Versioned");
  UpdateWorkItemInput up = UpdateOf(item);
  up.title = "Versioned twice";
  auto updated = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id, up);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->version, 2);
  EXPECT_EQ(updated->title, "Versioned twice");

  struct Case {
    const char* name;
    int64_t version;
  };
  const Case cases[] = {{"the version before the update", 1}, {"version 0", 0}, {"ahead", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t mark = LastSequence();
    up.version = c.version;
    up.title = "lost";
    auto stale = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id, up);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().Is(domain::ErrNotFound)) << stale.error().Message();
    EXPECT_TRUE(EventsAfter(mark).empty());
  }
  auto read = service_->GetWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->title, "Versioned twice");
  EXPECT_EQ(read->version, 2);
}

// 21 identical labels fail because the count is taken before de-duplication, while 20 distinct
// ones pass. A blank label fails once trimmed, as do 81 characters and a control byte.
TEST_F(WorkItemsTest, LabelRules) {
  std::vector<std::string> twenty_one(21, "same");
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("l" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    bool ok;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"21 labels even though all repeat", twenty_one, false, {}},
      {"20 labels", twenty, true, twenty},
      {"blank label", {"a", "  "}, false, {}},
      {"81 characters", {std::string(81, 'x')}, false, {}},
      {"control character", {"a\x01"}, false, {}},
      {"trimmed repeats merge, case differs", {" a ", "a", "A"}, true, {"a", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t mark = LastSequence();
    CreateWorkItemInput in;
    in.title = "Labelled";
    in.labels = c.labels;
    auto created = Create(in);
    ASSERT_EQ(bool(created), c.ok) << (created ? "" : created.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(created.error().Is(domain::ErrConflict)) << created.error().Message();
      // A refused create must leave no event behind.
      EXPECT_TRUE(EventsAfter(mark).empty());
      continue;
    }
    EXPECT_EQ(created->value.labels, c.stored);
  }

  // An update refuses 21 labels too, and one without labels keeps them.
  WorkItem item = MustCreate("Keeps labels");
  UpdateWorkItemInput up = UpdateOf(item);
  up.labels = twenty_one;
  auto refused = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id, up);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  up.labels = std::vector<std::string>{"x"};
  auto labelled = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id, up);
  ASSERT_TRUE(labelled) << labelled.error().Message();
  up = UpdateOf(*labelled);
  auto kept = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id, up);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->labels, std::vector<std::string>{"x"});
}

// Version 2 in the event is the deletion's own increment over the created version 1.
TEST_F(WorkItemsTest, DeletedItemIsNotFoundAndItsEventCarriesTheIdOnly) {
  WorkItem item = MustCreate("Doomed", f_.general_project_id);
  const int64_t mark = LastSequence();
  ASSERT_TRUE(service_->DeleteWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id));
  auto events = EventsAfter(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "work_item.deleted");
  // The expected text has a space after the colon, so this check depends on the exact form the
  // event payload is read back in.
  EXPECT_EQ(events[0].payload, R"({"id": ")" + item.id + R"("})");
  EXPECT_EQ(events[0].version, 2);
  EXPECT_EQ(events[0].scope, "project/" + f_.general_project_id);

  auto get = service_->GetWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id);
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(domain::ErrNotFound));
  auto again = service_->DeleteWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
  auto update = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id,
                                         UpdateOf(Item("x", 2)));
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().Is(domain::ErrNotFound));
  auto list =
      service_->ListWorkItems(Ctx(), As(f_.owner_id), f_.workspace_id, f_.general_project_id);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // A deleted item still counts as a parent of its scope.
  CreateWorkItemInput child;
  child.title = "Child";
  child.project_id = f_.general_project_id;
  child.parent_id = item.id;
  auto created = Create(child);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->value.parent_id, item.id);
}

// Each case is tried on a create and on an update of one item. 2^31 - 1 and 0 pass; 2^31, int64
// max and -1 fail with Conflict.
TEST_F(WorkItemsTest, EstimateOutsideTheColumnIsAConflict) {
  struct Case {
    const char* name;
    int64_t minutes;
    bool ok;
  };
  const Case cases[] = {
      {"2^31", int64_t{1} << 31, false},
      {"int64 max", std::numeric_limits<int64_t>::max(), false},
      {"negative", -1, false},
      {"2^31 - 1", (int64_t{1} << 31) - 1, true},
      {"zero", 0, true},
  };
  WorkItem item = MustCreate("Estimated");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateWorkItemInput in;
    in.title = "Estimate";
    in.estimate_minutes = c.minutes;
    auto created = Create(in);
    ASSERT_EQ(bool(created), c.ok) << (created ? "" : created.error().Message());
    if (c.ok) {
      EXPECT_EQ(created->value.estimate_minutes, std::optional<int64_t>(c.minutes));
    } else {
      EXPECT_TRUE(created.error().Is(domain::ErrConflict)) << created.error().Message();
    }

    UpdateWorkItemInput up = UpdateOf(item);
    up.estimate_minutes = c.minutes;
    auto updated = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, item.id, up);
    ASSERT_EQ(bool(updated), c.ok) << (updated ? "" : updated.error().Message());
    if (c.ok) {
      // A successful update raises the version, so item is replaced to keep the next case's
      // UpdateOf current.
      item = *updated;
      EXPECT_EQ(item.estimate_minutes, std::optional<int64_t>(c.minutes));
    } else {
      EXPECT_TRUE(updated.error().Is(domain::ErrConflict)) << updated.error().Message();
    }
  }
  // The repository refuses it as well, for callers that skip the service.
  CreateWorkItemInput direct;
  direct.title = "Direct";
  direct.estimate_minutes = int64_t{1} << 31;
  // Goes straight to the repository with Mutation{}; the estimate check runs before db.Idempotent
  // is reached.
  auto refused = CreateWorkItem(*db_, Ctx(), f_.workspace_id, f_.owner_id, direct, Mutation{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict)) << refused.error().Message();
}

// The first answer is replayed even after the item was updated and deleted: same id, title Once,
// version 1, identical encoding, and no new events.
TEST_F(WorkItemsTest, ReplayReturnsTheFirstAnswer) {
  CreateWorkItemInput in;
  in.title = "Once";
  in.labels = {" a"};
  auto first = Create(in, "key-1");
  ASSERT_TRUE(first) << first.error().Message();
  UpdateWorkItemInput up = UpdateOf(first->value);
  up.title = "Changed";
  ASSERT_TRUE(
      service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, first->value.id, up));
  ASSERT_TRUE(service_->DeleteWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, first->value.id));

  const int64_t mark = LastSequence();
  in.labels = {"a"};  // the same request once labels are normalised
  auto replay = Create(in, "key-1");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->value.id, first->value.id);
  EXPECT_EQ(replay->value.title, "Once");
  EXPECT_EQ(replay->value.version, 1);
  EXPECT_EQ(EncodeRecord(replay->value), EncodeRecord(first->value));
  EXPECT_TRUE(EventsAfter(mark).empty());

  // Same key with a different title is a different request, and it is refused with Conflict.
  in.title = "Another request";
  auto other = Create(in, "key-1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict));
}

// Each case builds one creation request. Failing ones must be Conflict and leave no event; passing
// ones are only checked to succeed.
TEST_F(WorkItemsTest, TaskDetailRules) {
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  struct Case {
    const char* name;
    std::string project_id;
    std::vector<std::string> assignees;
    std::vector<TaskLink> links;
    std::optional<qor::Time> starts_at;
    std::optional<qor::Time> due_at;
    bool ok;
  };
  // 21 distinct uuid-shaped strings: the last group is ten zeros plus a two-digit index, so i = 7
  // gives 000000000007 and i = 12 gives 000000000012.
  std::vector<std::string> too_many(21);
  for (int i = 0; i < 21; ++i) {
    too_many[i] =
        "00000000-0000-0000-0000-0000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  }
  const std::vector<TaskLink> thirty_one(31, TaskLink{"t", "https://example.com"});
  // A title of 201 bytes and a URL of 14 + 2035 = 2049 bytes each sit one past the TaskLink
  // limits. Start equal to due passes, while start after due fails.
  const Case cases[] = {
      {"start after due", "", {}, {}, At(200), At(100), false},
      {"start equal to due", "", {}, {}, At(100), At(100), true},
      {"21 assignees", "", too_many, {}, {}, {}, false},
      {"31 links", "", {}, thirty_one, {}, {}, false},
      {"assignee not a uuid", "", {"bob"}, {}, {}, {}, false},
      {"repeated assignee", "", {f_.member_id, f_.member_id}, {}, {}, {}, false},
      {"not a workspace member", "", {*outsider}, {}, {}, {}, false},
      {"not a member of the project", f_.public_project_id, {f_.member_id}, {}, {}, {}, false},
      {"member of the general project", f_.general_project_id, {f_.member_id}, {}, {}, {}, true},
      {"ftp link", "", {}, {{"t", "ftp://example.com/x"}}, {}, {}, false},
      {"relative link", "", {}, {{"t", "/x/y"}}, {}, {}, false},
      {"link without host", "", {}, {{"t", "https:///x"}}, {}, {}, false},
      {"link title of 201 bytes",
       "",
       {},
       {{std::string(201, 't'), "https://e.com"}},
       {},
       {},
       false},
      {"link of 2049 bytes",
       "",
       {},
       {{"", "https://e.com/" + std::string(2035, 'p')}},
       {},
       {},
       false},
      {"upper-case scheme, empty title", "", {}, {{"", "HTTP://e.com:80/p?q#f"}}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t mark = LastSequence();
    CreateWorkItemInput in;
    in.title = "Details";
    in.project_id = c.project_id;
    in.assignee_user_ids = c.assignees;
    in.links = c.links;
    in.starts_at = c.starts_at;
    in.due_at = c.due_at;
    auto created = Create(in);
    ASSERT_EQ(bool(created), c.ok) << (created ? "" : created.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(created.error().Is(domain::ErrConflict)) << created.error().Message();
      EXPECT_TRUE(EventsAfter(mark).empty());
    }
  }
}

// Creates with a milestone, a single assignee, a link, dates and an estimate. It then updates in
// steps: clearing, a single assignee, present empty lists, and refused status, priority and date
// values.
TEST_F(WorkItemsTest, UpdateReplacesAssigneesMilestoneAndDates) {
  auto milestone =
      service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id, NewMilestone("M1"));
  ASSERT_TRUE(milestone) << milestone.error().Message();
  CreateWorkItemInput in;
  in.title = "Full";
  in.milestone_id = milestone->id;
  in.assignee_user_ids = {};
  in.assignee_user_id = f_.member_id;  // a lone single assignee stands for the list
  in.links = {{"doc", "https://example.com/doc"}};
  in.starts_at = At(100);
  in.due_at = At(200);
  in.estimate_minutes = 30;
  auto created = Create(in);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->value.milestone_id, milestone->id);
  EXPECT_EQ(created->value.assignee_user_ids, std::vector<std::string>{f_.member_id});

  // Neither assignee field, no milestone, no dates: all cleared; links kept.
  UpdateWorkItemInput up = UpdateOf(created->value);
  // An empty title is accepted on update.
  up.title = "";
  auto cleared =
      service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, created->value.id, up);
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(cleared->title, "");
  EXPECT_TRUE(cleared->assignee_user_ids.empty());
  EXPECT_TRUE(cleared->assignee_user_id.empty());
  EXPECT_TRUE(cleared->milestone_id.empty());
  EXPECT_FALSE(cleared->starts_at || cleared->due_at || cleared->estimate_minutes);
  EXPECT_EQ(cleared->links.size(), 1u);
  const std::string json = EncodeRecord(*cleared);
  EXPECT_EQ(json.find("milestoneId"), std::string::npos);
  // The trailing quote makes the search miss "assigneeUserIds", which is always written, and find
  // only the single-assignee key.
  EXPECT_EQ(json.find("assigneeUserId\""), std::string::npos);

  // A present empty list clears whatever the single field says.
  up = UpdateOf(*cleared);
  up.assignee_user_id = f_.member_id;
  auto one = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, cleared->id, up);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->assignee_user_id, f_.member_id);
  up = UpdateOf(*one);
  up.assignee_user_id = f_.member_id;
  // A present empty list clears the assignees even though the single field names a member. An
  // empty links list clears the links that an absent one would keep.
  up.assignee_user_ids = std::vector<std::string>{};
  up.links = std::vector<TaskLink>{};
  auto none = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, one->id, up);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->assignee_user_ids.empty());
  EXPECT_TRUE(none->assignee_user_id.empty());
  EXPECT_TRUE(none->links.empty());

  struct Case {
    const char* name;
    std::string status;
    std::string priority;
    std::optional<qor::Time> starts_at;
    std::optional<qor::Time> due_at;
  };
  const Case refused[] = {{"empty status", "", "normal", {}, {}},
                          {"empty priority", "todo", "", {}, {}},
                          {"unknown status", "nope", "normal", {}, {}},
                          {"start after due", "todo", "normal", At(300), At(200)}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // up is rebuilt from none in every case, so fields set by the previous case do not carry over.
    up = UpdateOf(*none);
    up.status = c.status;
    up.priority = c.priority;
    up.starts_at = c.starts_at;
    up.due_at = c.due_at;
    auto r = service_->UpdateWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, none->id, up);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
  }
}

// Creation refusals by scope, kind, title and role, each with no event. Then a guest may read but
// not update or delete, and an unknown id reads as NotFound.
TEST_F(WorkItemsTest, ScopeAndAccess) {
  WorkItem general_item = MustCreate("General", f_.general_project_id);
  auto general_milestone = service_->CreateMilestone(Ctx(), As(f_.owner_id), f_.workspace_id,
                                                     NewMilestone("G", f_.general_project_id));
  ASSERT_TRUE(general_milestone) << general_milestone.error().Message();

  struct Case {
    const char* name;
    std::string actor;
    CreateWorkItemInput in;
    const qor::Sentinel* want;
  };
  // A guest with a blank title is expected to get Conflict, not Forbidden, so the title check must
  // run before the write permission check.
  const Case cases[] = {
      {"parent of another project", f_.owner_id,
       NewItem("x", f_.public_project_id, "", general_item.id), &domain::ErrConflict},
      {"milestone of another project", f_.owner_id,
       NewItem("x", f_.public_project_id, general_milestone->id), &domain::ErrConflict},
      {"workspace item with a project's milestone", f_.owner_id,
       NewItem("x", "", general_milestone->id), &domain::ErrConflict},
      {"unknown kind", f_.owner_id, NewItem("x", "", "", "", "saga"), &domain::ErrConflict},
      {"guest writes", f_.guest_id, NewItem("x"), &domain::ErrForbidden},
      {"guest with an invalid title", f_.guest_id, NewItem("  "), &domain::ErrConflict},
      {"title of 301 characters", f_.owner_id, NewItem(std::string(301, 'x')),
       &domain::ErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t mark = LastSequence();
    auto r = service_->CreateWorkItem(Ctx(), As(c.actor), f_.workspace_id, c.in, Mutation{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    EXPECT_TRUE(EventsAfter(mark).empty());
  }

  // The guest may read but not change or delete.
  auto read = service_->GetWorkItem(Ctx(), As(f_.guest_id), f_.workspace_id, general_item.id);
  EXPECT_TRUE(read) << (read ? "" : read.error().Message());
  auto del = service_->DeleteWorkItem(Ctx(), As(f_.guest_id), f_.workspace_id, general_item.id);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(domain::ErrForbidden)) << del.error().Message();
  auto upd = service_->UpdateWorkItem(Ctx(), As(f_.guest_id), f_.workspace_id, general_item.id,
                                      UpdateOf(general_item));
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(domain::ErrForbidden)) << upd.error().Message();
  auto missing = service_->GetWorkItem(Ctx(), As(f_.owner_id), f_.workspace_id, "wki_missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

}  // namespace
}  // namespace keelhouse::collaboration
