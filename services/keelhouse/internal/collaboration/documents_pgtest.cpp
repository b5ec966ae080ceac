/*
 * Runs the document Service against a real database through the ServiceTest fixture. Each test
 * calls methods as fixture users, then checks both the returned values and the rows and events
 * left in the tables. Events folds one document's event log into a single string, so a whole
 * history is compared in one assertion. The tests cover the full lifecycle, the title rule that
 * applies only on create, workspace-level documents and list order, idempotent replays and
 * refusals by role.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/documents.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

class DocumentsTest : public testdata::ServiceTest {
 protected:
  // Produces "type@version/scope_kind/project" entries joined by commas in sequence order, with
  // '-' for a NULL project. For example: "document.created@1/document/-". With no events it
  // returns ''.
  std::string Events(std::string_view aggregate_id) {
    return Text("SELECT COALESCE(string_agg(event_type || '@' || aggregate_version || '/' || "
                "scope_kind || '/' || COALESCE(project_id, '-'), ',' ORDER BY sequence), '') "
                "FROM collaboration_events WHERE aggregate_id = $1",
                {aggregate_id});
  }
  // Creates a document in the fixture workspace as the given user. Content and key default to
  // empty.
  Result<Created<Document>> Create(const std::string& actor, std::string project_id,
                                   std::string title, std::string content = {},
                                   std::string key = {}) {
    return service_->CreateDocument(Ctx(), As(actor), f_.workspace_id,
                                    CreateDocumentInput{std::move(project_id), std::move(title),
                                                        std::move(content)},
                                    Mutation{std::move(key)});
  }
};

TEST_F(DocumentsTest, CreateGetUpdateDelete) {
  auto created = Create(f_.member_id, f_.general_project_id, "Plan", R"({"blocks": [1, 2]})");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->status, 201);
  const Document& d = created->value;
  // The id is "doc_" (4 characters) plus 32 hex digits, 36 in all.
  EXPECT_EQ(d.id.size(), 36u);
  EXPECT_EQ(d.id.rfind("doc_", 0), 0u);
  EXPECT_EQ(d.project_id, f_.general_project_id);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.comment_count, 0);
  EXPECT_EQ(d.created_by, f_.member_id);
  EXPECT_EQ(d.updated_by, f_.member_id);
  // The answer is decoded from its recorded JSON, so the body comes back compacted.
  EXPECT_EQ(d.content, R"({"blocks":[1,2]})");
  // Exactly one event, at version 1, tagged with the document's project.
  EXPECT_EQ(Events(d.id), "document.created@1/document/" + f_.general_project_id);
  // The scope is the document id, and the payload is the encoded document, which holds the title.
  EXPECT_EQ(Text("SELECT scope_id || '/' || (payload->>'title') FROM collaboration_events "
                 "WHERE aggregate_id = $1",
                 {d.id}),
            d.id + "/Plan");

  // A guest may read a document in the general project.
  auto got = service_->GetDocument(Ctx(), As(f_.guest_id), f_.workspace_id, d.id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->title, "Plan");
  // Read back from the table, the content has jsonb's spacing, unlike the compact create answer
  // above.
  EXPECT_EQ(got->content, R"({"blocks": [1, 2]})");  // jsonb's rendering

  // The owner edits: updatedBy follows the editor, the version rises by exactly one, and an
  // update without content clears it to {}.
  auto updated = service_->UpdateDocument(Ctx(), As(f_.owner_id), f_.workspace_id, d.id,
                                          UpdateDocumentInput{"Plan B", "", 1});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->version, 2);
  EXPECT_EQ(updated->title, "Plan B");
  EXPECT_EQ(updated->content, "{}");
  EXPECT_EQ(updated->updated_by, f_.owner_id);
  EXPECT_EQ(updated->created_by, f_.member_id);
  EXPECT_GE(updated->updated_at, d.updated_at);

  // The version current before the last change is stale: not found, nothing changes.
  auto stale = service_->UpdateDocument(Ctx(), As(f_.owner_id), f_.workspace_id, d.id,
                                        UpdateDocumentInput{"Stale", "", 1});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(domain::ErrNotFound)) << stale.error().Message();
  EXPECT_EQ(Text("SELECT title || '/' || version FROM documents WHERE id = $1", {d.id}),
            "Plan B/2");

  // The member who created the document deletes it. The delete raises the version to 3.
  auto removed = service_->DeleteDocument(Ctx(), As(f_.member_id), f_.workspace_id, d.id);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(Events(d.id), "document.created@1/document/" + f_.general_project_id +
                              ",document.updated@2/document/" + f_.general_project_id +
                              ",document.deleted@3/document/" + f_.general_project_id);
  // The payload reads back as jsonb renders it, with a space after the colon.
  EXPECT_EQ(Text("SELECT payload::text FROM collaboration_events "
                 "WHERE aggregate_id = $1 AND event_type = 'document.deleted'",
                 {d.id}),
            R"({"id": ")" + d.id + R"("})");

  // Gone from every read and change; the row stays.
  auto get = service_->GetDocument(Ctx(), As(f_.member_id), f_.workspace_id, d.id);
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(domain::ErrNotFound));
  auto update = service_->UpdateDocument(Ctx(), As(f_.member_id), f_.workspace_id, d.id,
                                         UpdateDocumentInput{"x", "", 3});
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().Is(domain::ErrNotFound));
  auto again = service_->DeleteDocument(Ctx(), As(f_.member_id), f_.workspace_id, d.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
  // The repository answers not found on its own too (no decision in front of it).
  auto repo_again = DeleteDocument(*db_, Ctx(), f_.workspace_id, d.id, f_.member_id);
  ASSERT_FALSE(repo_again);
  EXPECT_TRUE(repo_again.error().Is(domain::ErrNotFound));
  // The list filters out deleted rows, so the project list is empty.
  auto list = service_->ListDocuments(Ctx(), As(f_.member_id), f_.workspace_id,
                                      f_.general_project_id);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // The row still exists, with deleted_at set.
  EXPECT_EQ(Text("SELECT count(*) FROM documents WHERE id = $1 AND deleted_at IS NOT NULL",
                 {d.id}),
            "1");
}

TEST_F(DocumentsTest, TitleRuleOnCreateOnly) {
  struct Case {
    const char* name;
    std::string title;
    bool ok;
  };
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "\xc3\xa9";  // 300 code points, 600 bytes
  // Width is counted in characters, not bytes: 300 two-byte characters pass, and one more fails.
  const Case cases[] = {
      {"300 characters", long_title, true},
      {"301 characters", long_title + "e", false},
      {"blank", "   ", false},
      {"line feed between words", "two\nwords", false},
      {"surrounding spaces are kept", "  Notes  ", true},
  };
  // Each case creates at the workspace level. Every refusal must be ErrConflict, and every success
  // must keep the title exactly, spaces included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = Create(f_.member_id, "", c.title);
    EXPECT_EQ(created.has_value(), c.ok) << (created ? "" : created.error().Message());
    if (created) {
      EXPECT_EQ(created->value.title, c.title);
    } else {
      EXPECT_TRUE(created.error().Is(domain::ErrConflict));
    }
  }
  // Content that is not JSON is refused before the database sees it.
  auto bad = Create(f_.member_id, "", "Fine", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrConflict));
  // Updates store the title as sent, even an empty one.
  auto d = Create(f_.member_id, "", "Keep");
  ASSERT_TRUE(d);
  auto updated = service_->UpdateDocument(Ctx(), As(f_.member_id), f_.workspace_id,
                                          d->value.id, UpdateDocumentInput{"", "[]", 1});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->title, "");
  EXPECT_EQ(updated->content, "[]");
}

TEST_F(DocumentsTest, WorkspaceLevelDocumentsAndListing) {
  // The project id "  " is trimmed away, so this becomes a workspace-level document with content
  // {} and event project '-'.
  auto ws_doc = Create(f_.member_id, "  ", "Handbook");
  ASSERT_TRUE(ws_doc) << ws_doc.error().Message();
  EXPECT_EQ(ws_doc->value.project_id, "");
  EXPECT_EQ(ws_doc->value.content, "{}");
  EXPECT_EQ(Events(ws_doc->value.id), "document.created@1/document/-");
  // projectId is written even when it is empty.
  EXPECT_NE(EncodeRecord(ws_doc->value).find(R"("projectId":"")"), std::string::npos);
  auto first = Create(f_.member_id, f_.general_project_id, "First");
  auto second = Create(f_.member_id, f_.general_project_id, "Second");
  ASSERT_TRUE(first && second);
  // Touch the first so it is the most recently updated.
  ASSERT_TRUE(service_->UpdateDocument(Ctx(), As(f_.member_id), f_.workspace_id,
                                       first->value.id, UpdateDocumentInput{"First", "{}", 1}));

  // The workspace-level list holds only Handbook. Project documents have a non-NULL project and do
  // not match.
  auto workspace_list = service_->ListDocuments(Ctx(), As(f_.guest_id), f_.workspace_id, "");
  ASSERT_TRUE(workspace_list) << workspace_list.error().Message();
  ASSERT_EQ(workspace_list->size(), 1u);
  EXPECT_EQ(workspace_list->front().id, ws_doc->value.id);

  auto project_list = service_->ListDocuments(Ctx(), As(f_.member_id), f_.workspace_id,
                                              f_.general_project_id);
  ASSERT_TRUE(project_list);
  ASSERT_EQ(project_list->size(), 2u);
  EXPECT_EQ((*project_list)[0].id, first->value.id);
  EXPECT_EQ((*project_list)[1].id, second->value.id);
}

// The key makes the second call a replay even though its content has different spacing.
TEST_F(DocumentsTest, IdempotentCreate) {
  auto first = Create(f_.member_id, "", "Roadmap", R"({"a": 1})", "key-1");
  ASSERT_TRUE(first) << first.error().Message();
  // The same request, with other white space in its body, is a replay.
  auto replay = Create(f_.member_id, "", "Roadmap", R"({ "a" :1 })", "key-1");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->value.id, first->value.id);
  EXPECT_EQ(replay->value.created_at, first->value.created_at);
  // One row and one event, so the replay inserted nothing.
  EXPECT_EQ(Text("SELECT count(*) FROM documents WHERE workspace_id = $1::uuid",
                 {f_.workspace_id}),
            "1");
  EXPECT_EQ(Events(first->value.id), "document.created@1/document/-");
  // The same key with a different title is a different request and is refused.
  auto other = Create(f_.member_id, "", "Another title", R"({"a": 1})", "key-1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict)) << other.error().Message();
}

TEST_F(DocumentsTest, AccessRefusals) {
  // The viewer is a workspace member and a viewer of the private project. The outsider has no
  // membership at all.
  auto viewer = testdata::InsertUser(*pool_, Ctx(), "viewer");
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *viewer, "member"));
  ASSERT_TRUE(testdata::InsertProjectMember(*pool_, Ctx(), f_.workspace_id, f_.private_project_id,
                                            *viewer, "viewer"));
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  // An admin creates the only document these cases target.
  auto priv = Create(f_.admin_id, f_.private_project_id, "Secret");
  ASSERT_TRUE(priv) << priv.error().Message();
  const std::string doc = priv->value.id;

  struct Case {
    const char* name;
    std::function<Status()> call;
    const qor::Sentinel* want;
  };
  // Turns any Result into a Status, so every case fits one function type.
  auto status = [](auto r) -> Status {
    if (r) return qor::Ok();
    return qor::Fail(r.error());
  };
  const Case cases[] = {
      {"guest creates at the workspace level",
       [&] { return status(Create(f_.guest_id, "", "No")); }, &domain::ErrForbidden},
      {"member creates in a private project without a role",
       [&] { return status(Create(f_.member_id, f_.private_project_id, "No")); },
       &domain::ErrForbidden},
      {"viewer creates in the project",
       [&] { return status(Create(*viewer, f_.private_project_id, "No")); },
       &domain::ErrForbidden},
      {"viewer updates a project document",
       [&] {
         return status(service_->UpdateDocument(Ctx(), As(*viewer), f_.workspace_id, doc,
                                                UpdateDocumentInput{"x", "", 1}));
       },
       &domain::ErrForbidden},
      {"member reads a private project document",
       [&] { return status(service_->GetDocument(Ctx(), As(f_.member_id), f_.workspace_id, doc)); },
       &domain::ErrForbidden},
      {"member lists a private project",
       [&] {
         return status(service_->ListDocuments(Ctx(), As(f_.member_id), f_.workspace_id,
                                               f_.private_project_id));
       },
       &domain::ErrForbidden},
      {"guest deletes", [&] {
         return service_->DeleteDocument(Ctx(), As(f_.guest_id), f_.workspace_id, doc);
       },
       &domain::ErrForbidden},
      {"outsider reads",
       [&] { return status(service_->GetDocument(Ctx(), As(*outsider), f_.workspace_id, doc)); },
       &domain::ErrNotFound},
      {"unknown document",
       [&] {
         return status(service_->GetDocument(Ctx(), As(f_.owner_id), f_.workspace_id,
                                             "doc_00000000000000000000000000000000"));
       },
       &domain::ErrNotFound},
  };
  // Every case must fail, and with exactly the expected sentinel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
  }
  // The viewer still reads; nothing above changed the document.
  auto read = service_->GetDocument(Ctx(), As(*viewer), f_.workspace_id, doc);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->version, 1);
  EXPECT_EQ(Text("SELECT count(*) FROM documents WHERE workspace_id = $1::uuid",
                 {f_.workspace_id}),
            "1");
}

}  // namespace
}  // namespace keelhouse::collaboration
