// The content rows of the workspace route table: every row reaches its handler, and exactly
// the audited ones stop when the audit record cannot be stored.
#include "services/keelhouse/internal/httpapi/testdata/content_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

class ContentRouteTableTest : public ContentTest {};

TEST_F(ContentRouteTableTest, AuditedRows) {
  const std::string dm = MakeConversation("ann", {"bob"});
  const std::string msg = MakeMessage("ann", dm, "hello");
  collaboration::CreateWorkItemInput item;
  item.title = "Item";
  auto wi = collab_->CreateWorkItem(Ctx(), Principal("ann"), ws_, item, {});
  ASSERT_TRUE(wi) << wi.error().Message();
  collaboration::CreateDocumentInput doc_in;
  doc_in.title = "Doc";
  auto doc = collab_->CreateDocument(Ctx(), Principal("ann"), ws_, doc_in, {});
  ASSERT_TRUE(doc) << doc.error().Message();
  const std::string w = "/work-items/" + wi->value.id;
  const std::string d = "/documents/" + doc->value.id;
  const std::string m = "/messages/" + msg;
  struct Case {
    const char* method;
    std::string path;
    bool audited;
  };
  // Ids such as cmt_1, chn_1 and mil_1 name nothing. Audited rows must still stop at the audit
  // before any lookup could answer 404.
  const Case cases[] = {
      {"GET", w + "/comments", false},
      {"HEAD", w + "/comments", false},
      {"POST", w + "/comments", true},
      {"PATCH", w + "/comments/cmt_1", true},
      {"DELETE", w + "/comments/cmt_1", true},
      {"GET", d + "/comments", false},
      {"POST", d + "/comments", true},
      {"PATCH", d + "/comments/cmt_1", true},
      {"DELETE", d + "/comments/cmt_1", true},
      {"GET", "/channels/chn_1/messages", false},
      {"POST", "/channels/chn_1/messages", true},
      {"GET", "/direct-messages", false},
      {"POST", "/direct-messages", true},
      {"GET", "/direct-messages/" + dm + "/messages", false},
      {"POST", "/direct-messages/" + dm + "/messages", true},
      {"GET", m, false},
      {"PATCH", m, true},
      {"DELETE", m, true},
      {"GET", m + "/replies", false},
      {"POST", m + "/replies", true},
      {"PUT", m + "/reactions", true},
      {"DELETE", m + "/reactions", true},
      {"PUT", m + "/read-state", false},
      {"GET", "/work-items", false},
      {"POST", "/work-items", true},
      {"GET", w, false},
      {"PATCH", w, true},
      {"DELETE", w, true},
      {"GET", "/milestones", false},
      {"POST", "/milestones", true},
      {"PATCH", "/milestones/mil_1", true},
      {"DELETE", "/milestones/mil_1", true},
      {"GET", "/documents", false},
      {"POST", "/documents", true},
      {"GET", d, false},
      {"PATCH", d, true},
      {"DELETE", d, true},
      {"GET", "/files", false},
  };
  // Every insert into audit_events now fails, so any audited route must refuse.
  RefuseWrites("audit_events", "INSERT");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = Do(c.method, At(c.path), "{}", As("ann"));
    if (c.audited) {
      // Audited rows answer 503 with slug audit-unavailable instead of doing the change.
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Slug(), "audit-unavailable");
      continue;
    }
    // Unaudited rows must not be blocked by the refused audit, and must resolve to a handler: no
    // 404 or 405. PUT read-state is a write in this group.
    EXPECT_NE(r.status, 503) << r.body;
    EXPECT_NE(r.status, 404) << r.body;
    EXPECT_NE(r.status, 405) << r.body;
  }
  // Nothing the refused requests asked for was done.
  EXPECT_EQ(Text("SELECT body || ':' || (deleted_at IS NULL) FROM messages WHERE id = $1", {msg}),
            "hello:true");
  // The refused POSTs and DELETEs left one live work item, one live document and no reactions.
  EXPECT_EQ(Count("SELECT count(*) FROM work_items WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM documents WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM message_reactions"), 0);
}

// Path values that name nothing, or are no UUID where the store keeps uuids, are refused as
// requests, never answered with a failure on our side.
TEST_F(ContentRouteTableTest, MalformedIds) {
  std::vector<std::pair<const char*, std::string>> cases;
  // The last two decode to bytes that are not UTF-8, in the path and in the query.
  for (const std::string& bad : {std::string("not-a-uuid"), std::string("%00"),
                                 std::string(40, 'a'), std::string("%ff%fe"),
                                 std::string("%c3%28")}) {
    // Each bad value is tried first as the workspace id, on every listed route.
    const std::string w = "/api/v1/workspaces/" + bad;
    for (const char* path : {"/direct-messages", "/work-items", "/milestones", "/documents",
                             "/files", "/messages/msg_1", "/work-items/wki_1/comments",
                             "/documents/doc_1/comments"}) {
      cases.emplace_back("GET", w + path);
    }
    cases.emplace_back("GET", w + "/direct-messages/cnv_1/messages");
    cases.emplace_back("PUT", w + "/messages/msg_1/read-state");
    cases.emplace_back("POST", w + "/work-items");
    cases.emplace_back("POST", w + "/milestones");
    cases.emplace_back("POST", w + "/documents");
    cases.emplace_back("POST", w + "/direct-messages");
    // Then as an inner path id and as the projectId query value under the valid workspace.
    cases.emplace_back("GET", At("/direct-messages/" + bad + "/messages"));
    cases.emplace_back("GET", At("/messages/" + bad + "/replies"));
    cases.emplace_back("GET", At("/work-items/" + bad));
    cases.emplace_back("GET", At("/documents/" + bad + "/comments"));
    cases.emplace_back("GET", At("/work-items?projectId=" + bad));
    cases.emplace_back("GET", At("/files?projectId=" + bad));
  }
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(std::string(method) + " " + path);
    // POSTs carry a minimal title, so the refusal comes from the bad id and not from an empty
    // body.
    const std::string body = std::string(method) == "POST" ? "{\"title\":\"T\"}" : "";
    Reply r = Do(method, path, body, As("ann"));
    // 409: an input rule the service checks before it reads anything.
    EXPECT_TRUE(r.status == 400 || r.status == 403 || r.status == 404 || r.status == 409)
        << r.status << " " << r.body;
  }
  // None of these requests may log at ERROR level, i.e. none is treated as a failure on the
  // server's side.
  EXPECT_EQ(Log().find("\"level\":\"ERROR\""), std::string::npos) << Log();
}

}  // namespace
}  // namespace keelhouse::httpapi
