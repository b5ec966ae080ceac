/*
 * Unit tests for the work-item and milestone helpers. They cover task-link URL checks, label
 * normalization, the estimate range, JSON encoding of work items and milestones, and how update
 * and create inputs tell absent, null and empty lists apart. Table-driven cases use SCOPED_TRACE
 * so a failing row reports its case name. The exact-string expectations fix the encoder's key
 * order and spelling, so reordering fields there breaks these tests.
 */
#include "services/keelhouse/internal/collaboration/work_items.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "libs/json/decode.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/milestones.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Only http and https links with a non-empty host pass, and the scheme matches case-insensitively.
// User info and bracketed IPv6 hosts are allowed. Opaque forms without "//", non-numeric ports,
// spaces, control bytes and an unclosed bracket are rejected.
TEST(TaskLinkURL, SchemeAndHost) {
  struct Case {
    const char* name;
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https", "https://example.com/a?b#c", true},
      {"http with port", "http://example.com:8080", true},
      {"upper-case scheme", "HTTPS://Example.com", true},
      {"user info", "https://user:pw@example.com/", true},
      {"ipv6 literal", "http://[::1]:80/x", true},
      {"ftp", "ftp://example.com/file", false},
      {"relative path", "/docs/a", false},
      {"no scheme", "example.com/a", false},
      {"empty host", "https:///path", false},
      {"only a port", "https://:443/", false},
      {"opaque", "https:example.com", false},
      {"bad port", "https://example.com:80a/", false},
      {"space in host", "https://exa mple.com/", false},
      {"control character", "https://example.com/\x01", false},
      {"unclosed bracket", "http://[::1/x", false},
      {"mailto", "mailto:a@example.com", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidTaskLinkURL(c.url), c.ok);
  }
}

TEST(WorkItemLabels, Normalization) {
  // Twenty-one identical labels would merge into one, yet they are still rejected with
  // ErrConflict, so the count limit applies to the input list before duplicates are folded.
  std::vector<std::string> twenty_one(21, "x");
  auto too_many = NormalizedWorkItemLabels(twenty_one);
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().Is(domain::ErrConflict));
  // Whitespace is trimmed before duplicates are removed, matching stays case-sensitive, and
  // first-seen order is kept: " bug", "bug ", "Bug", "bug" become "bug", "Bug".
  auto merged = NormalizedWorkItemLabels({" bug", "bug ", "Bug", "bug"});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (std::vector<std::string>{"bug", "Bug"}));
  auto empty = NormalizedWorkItemLabels({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Eighty characters is the longest label accepted; 81 fails, and so does an embedded newline.
  EXPECT_TRUE(NormalizedWorkItemLabels({std::string(80, 'l')}));
  EXPECT_FALSE(NormalizedWorkItemLabels({std::string(81, 'l')}));
  EXPECT_FALSE(NormalizedWorkItemLabels({"a\nb"}));
}

// An absent estimate is valid, as is anything from 0 up to 2147483647; negative values and larger
// ones fail.
TEST(WorkItemEstimate, Range) {
  struct Case {
    const char* name;
    std::optional<int64_t> minutes;
    bool ok;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"zero", 0, true},
      {"int32 max", std::numeric_limits<int32_t>::max(), true},
      {"int32 max + 1", int64_t{std::numeric_limits<int32_t>::max()} + 1, false},
      {"negative", -1, false},
      {"int64 min", std::numeric_limits<int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidWorkItemEstimate(c.minutes), c.ok);
  }
}

TEST(WorkItemJson, OptionalKeysAndRoundTrip) {
  WorkItem item;
  item.id = "wki_1";
  item.workspace_id = "ws";
  item.title = "t";
  item.kind = "task";
  item.status = "todo";
  item.priority = "normal";
  item.version = 1;
  // With the optional fields unset, empty strings and empty arrays are still emitted, zero
  // timestamps render as the Unix epoch, and milestoneId, estimateMinutes and dueAt are left out.
  const std::string bare = EncodeRecord(item);
  EXPECT_EQ(bare,
            R"({"commentCount":0,"id":"wki_1","workspaceId":"ws","projectId":"","title":"t",)"
            R"("description":"","kind":"task","status":"todo","priority":"normal","labels":[],)"
            R"("assigneeUserIds":[],"links":[],"version":1,)"
            R"("createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z"})");
  item.milestone_id = "mil_1";
  item.assignee_user_id = "u1";
  item.assignee_user_ids = {"u1"};
  item.links = {{"", "https://e.com"}};
  // Setting the estimate to 0 makes estimateMinutes appear, so whether the optional holds a value,
  // not whether that value is non-zero, decides if the key is written.
  item.estimate_minutes = 0;
  item.due_at = qor::Time(std::chrono::seconds(1));
  const std::string full = EncodeRecord(item);
  EXPECT_NE(full.find(R"("milestoneId":"mil_1")"), std::string::npos);
  EXPECT_NE(full.find(R"("estimateMinutes":0)"), std::string::npos);
  EXPECT_EQ(full.find("startsAt"), std::string::npos);
  // Decoding the full encoding and encoding it again must reproduce the same text byte for byte.
  auto back = DecodeResult<WorkItem>(full, 201);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeRecord(back->value), full);
}

TEST(UpdateWorkItemInputJson, AbsentNullAndEmptyLists) {
  struct Case {
    const char* name;
    const char* body;
    bool labels_present;
    bool assignees_present;
  };
  // Absent and null lists both leave the optional empty, which means no change. Only an explicit
  // [] marks the list present, as an empty replacement.
  const Case cases[] = {
      {"absent", R"({"version":1})", false, false},
      {"null", R"({"labels":null,"assigneeUserIds":null})", false, false},
      {"empty", R"({"labels":[],"assigneeUserIds":[]})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorkItemInput in;
    ASSERT_TRUE(qor::json::Decode(c.body, in));
    EXPECT_EQ(in.labels.has_value(), c.labels_present);
    EXPECT_EQ(in.assignee_user_ids.has_value(), c.assignees_present);
    EXPECT_EQ(UpdateAssignees(in).has_value(), c.assignees_present);
  }
  // A lone single assignee becomes a one-element list. On create, when both the list and the
  // single field are set, the list wins.
  UpdateWorkItemInput single;
  single.assignee_user_id = "u";
  EXPECT_EQ(UpdateAssignees(single), std::optional<std::vector<std::string>>({"u"}));
  CreateWorkItemInput create;
  create.assignee_user_id = "u";
  EXPECT_EQ(CreationAssignees(create), std::vector<std::string>{"u"});
  create.assignee_user_ids = {"v", "w"};
  EXPECT_EQ(CreationAssignees(create), (std::vector<std::string>{"v", "w"}));
}

TEST(MilestoneFields, Rules) {
  // Titles are required, and descriptions may be empty or up to 8000 characters. The status must
  // be non-empty: "open" and "cancelled" pass, while "ACTIVE" does not.
  EXPECT_TRUE(ValidMilestoneFields("t", "", "open"));
  EXPECT_TRUE(ValidMilestoneFields("t", std::string(8000, 'd'), "cancelled"));
  EXPECT_FALSE(ValidMilestoneFields("t", std::string(8001, 'd'), "open"));
  EXPECT_FALSE(ValidMilestoneFields("", "", "open"));
  EXPECT_FALSE(ValidMilestoneFields("t", "", ""));
  EXPECT_FALSE(ValidMilestoneFields("t", "", "ACTIVE"));
  Milestone m;
  m.id = "mil_1";
  // dueAt is omitted while unset but written once set, even when the time is the epoch.
  EXPECT_EQ(EncodeRecord(m).find("dueAt"), std::string::npos);
  m.due_at = qor::Time(std::chrono::seconds(0));
  EXPECT_NE(EncodeRecord(m).find(R"("dueAt":"1970-01-01T00:00:00Z")"), std::string::npos);
}

}  // namespace
}  // namespace keelhouse::collaboration
