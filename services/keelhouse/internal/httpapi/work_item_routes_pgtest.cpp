// The work item and milestone routes through the real server against PostgreSQL.
#include "services/keelhouse/internal/httpapi/testdata/content_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

class WorkItemRoutesTest : public ContentTest {
 protected:
  // Posting goes through the caller's headers, so tests can send Idempotency keys via Keyed.
  Reply Create(const std::string& body, const Fields& headers) {
    return Do("POST", At("/work-items"), body, headers);
  }
  std::string MakeItem(const std::string& title, const std::string& extra = "") {
    // The title is pasted into the JSON as is, so it must hold no quote or backslash.
    Reply r = Create("{\"title\":\"" + title + "\"" + extra + "}", As("ann"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("id");
  }
  std::string MakeMilestone(const std::string& title, const std::string& extra = "") {
    Reply r = Do("POST", At("/milestones"), "{\"title\":\"" + title + "\"" + extra + "}",
                 As("ann"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("id");
  }
  Reply Item(const std::string& id) { return Do("GET", At("/work-items/" + id), "", As("ann")); }
};

TEST_F(WorkItemRoutesTest, ListsByProject) {
  // The exact bodies, trailing newline included, before anything exists.
  EXPECT_EQ(Do("GET", At("/work-items"), "", As("bob")).body, "{\"items\":[]}\n");
  EXPECT_EQ(Do("GET", At("/milestones"), "", As("bob")).body, "{\"items\":[]}\n");
  const std::string p = MakeProject("core");
  const std::string q = MakeProject("edge");
  const std::string in_p = ",\"projectId\":\"" + p + "\"";
  const std::string w1 = MakeItem("w1");
  const std::string p1 = MakeItem("p1", in_p);
  const std::string p2 = MakeItem("p2", in_p);
  const std::string q1 = MakeItem("q1", ",\"projectId\":\"" + q + "\"");
  const std::string w2 = MakeItem("w2");
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> ids;
  };
  // A repeated projectId counts only by its first value: "?projectId=&projectId=" + p lists the
  // workspace's own items, not p's.
  const Case cases[] = {
      {"no project: only the workspace's own", "", {w1, w2}},
      {"empty project", "?projectId=", {w1, w2}},
      {"a project, in creation order", "?projectId=" + p, {p1, p2}},
      {"the first value counts", "?projectId=" + q + "&projectId=" + p, {q1}},
      {"an empty first value counts", "?projectId=&projectId=" + p, {w1, w2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", At("/work-items" + c.query), "", As("bob"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Ids(r), c.ids);
  }

  // Milestones by due date, undated last, then by creation.
  const std::string undated = MakeMilestone("undated");
  const std::string late = MakeMilestone("late", ",\"dueAt\":\"2027-03-01T00:00:00Z\"");
  const std::string early = MakeMilestone("early", ",\"dueAt\":\"2027-01-01T00:00:00Z\"");
  // An explicit null due date sorts like a missing one, after undated by creation.
  const std::string undated2 = MakeMilestone("undated2", ",\"dueAt\":null");
  const std::string other = MakeMilestone("other", in_p);
  Reply milestones = Do("GET", At("/milestones"), "", As("bob"));
  ASSERT_EQ(milestones.status, 200) << milestones.body;
  // early and late sort by due date, the two undated ones follow in creation order, and "other" is
  // left out as it belongs to p.
  EXPECT_EQ(Ids(milestones), (std::vector<std::string>{early, late, undated, undated2}));
  EXPECT_EQ(Ids(Do("GET", At("/milestones?projectId=" + p), "", As("bob"))),
            std::vector<std::string>{other});
}

TEST_F(WorkItemRoutesTest, WorkItemChanges) {
  const std::string milestone = MakeMilestone("m");
  const std::string body =
      "{\"title\":\"Ship\",\"milestoneId\":\"" + milestone + "\",\"labels\":[\"a\",\"b\"]}";
  Reply made = Create(body, Keyed("ann", "w1"));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.Str("milestoneId"), milestone);
  // Same key and same body: the byte-identical first reply, and no second row.
  EXPECT_EQ(Create(body, Keyed("ann", "w1")).body, made.body);
  // Same key with another body is a conflict.
  EXPECT_EQ(Create("{\"title\":\"Other\"}", Keyed("ann", "w1")).status, 409);
  EXPECT_EQ(Count("SELECT count(*) FROM work_items WHERE workspace_id = $1::uuid", {ws_}), 1);
  const std::string id = made.Str("id");

  // An update without "milestoneId" detaches, without "labels" keeps them.
  Reply updated = Do("PATCH", At("/work-items/" + id),
                     "{\"title\":\"Ship it\",\"status\":\"todo\",\"priority\":\"high\","
                     "\"version\":1}",
                     As("ann"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_FALSE(Has(updated, "milestoneId"));
  EXPECT_EQ(updated.Json().Find("labels")->elements().size(), 2u);
  EXPECT_EQ(Int(updated, "version"), 2);
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // With the item at version 2, version 1 is answered 404, while a missing status or an unknown
  // priority is 409 and an undeclared key or empty body is 400.
  const Case refused[] = {
      {"stale version", "{\"title\":\"T\",\"status\":\"todo\",\"priority\":\"low\",\"version\":1}",
       404},
      {"no status", "{\"title\":\"T\",\"priority\":\"low\",\"version\":2}", 409},
      {"unknown priority", "{\"title\":\"T\",\"status\":\"todo\",\"priority\":\"p0\",\"version\":2}",
       409},
      {"undeclared key", "{\"title\":\"T\",\"status\":\"todo\",\"priority\":\"low\",\"x\":1}",
       400},
      {"empty body", "", 400},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Do("PATCH", At("/work-items/" + id), c.body, As("ann")).status, c.status);
  }
  // No refused update moved the version.
  EXPECT_EQ(Int(Item(id), "version"), 2);

  Reply removed = Do("DELETE", At("/work-items/" + id), "", As("ann"));
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(Item(id).status, 404);
  EXPECT_EQ(Do("DELETE", At("/work-items/" + id), "", As("ann")).status, 404);
}

TEST_F(WorkItemRoutesTest, MilestoneChanges) {
  // Not idempotent: the same key creates again.
  Reply a = Do("POST", At("/milestones"), "{\"title\":\"Q1\"}", Keyed("ann", "m"));
  Reply b = Do("POST", At("/milestones"), "{\"title\":\"Q1\"}", Keyed("ann", "m"));
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_NE(a.Str("id"), b.Str("id"));
  const std::string path = At("/milestones/" + a.Str("id"));

  // Version 0, a stale version and a missing status are all 409; a delete with no body or with
  // another key fails to decode and is 400.
  ExpectRefusals({
      {"update at version 0", "PATCH", path,
       "{\"title\":\"Q\",\"status\":\"open\",\"version\":0}", "ann", 409, "conflict"},
      {"stale update", "PATCH", path, "{\"title\":\"Q\",\"status\":\"open\",\"version\":7}",
       "ann", 409, "conflict"},
      {"update without status", "PATCH", path, "{\"title\":\"Q\",\"version\":1}", "ann", 409,
       "conflict"},
      {"delete at version 0", "DELETE", path, "{\"version\":0}", "ann", 409, "conflict"},
      {"stale delete", "DELETE", path, "{\"version\":7}", "ann", 409, "conflict"},
      {"delete without body", "DELETE", path, "", "ann", 400, "invalid-json"},
      {"delete with another key", "DELETE", path, "{\"title\":\"Q\"}", "ann", 400,
       "invalid-json"},
  });
  // Version 1 still holds because every refusal above left the milestone unchanged.
  Reply updated = Do("PATCH", path,
                     "{\"title\":\"Q1 goals\",\"status\":\"active\",\"dueAt\":\"2027-01-01T00:00:00Z\","
                     "\"version\":1}",
                     As("ann"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Int(updated, "version"), 2);
  EXPECT_EQ(updated.Str("dueAt"), "2027-01-01T00:00:00Z");

  // Deleting detaches every live item that pointed to it, raising its version.
  const std::string to = ",\"milestoneId\":\"" + a.Str("id") + "\"";
  const std::string x = MakeItem("x", to);
  const std::string y = MakeItem("y", to);
  const std::string dead = MakeItem("dead", to);
  const std::string free = MakeItem("free");
  // dead is deleted before the milestone, so it is no longer live and keeps its milestone_id, as
  // checked below.
  ASSERT_EQ(Do("DELETE", At("/work-items/" + dead), "", As("ann")).status, 204);
  Reply removed = Do("DELETE", path, "{\"version\":2}", As("ann"));
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(removed.body, "");
  for (const std::string& item : {x, y}) {
    Reply r = Item(item);
    EXPECT_FALSE(Has(r, "milestoneId")) << r.body;
    EXPECT_EQ(Int(r, "version"), 2);
  }
  // An item that never pointed at the milestone keeps version 1.
  EXPECT_EQ(Int(Item(free), "version"), 1);
  EXPECT_EQ(Text("SELECT COALESCE(milestone_id, '') FROM work_items WHERE id = $1", {dead}),
            a.Str("id"));
  EXPECT_EQ(Ids(Do("GET", At("/milestones"), "", As("ann"))),
            std::vector<std::string>{b.Str("id")});
  // The milestone is gone, so even a plausible version is 404.
  EXPECT_EQ(Do("DELETE", path, "{\"version\":3}", As("ann")).status, 404);
}

}  // namespace
}  // namespace keelhouse::httpapi
