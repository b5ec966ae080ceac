/*
 * Database-backed tests that drive the service's comment create, edit, delete and list calls
 * against a Postgres fixture, then check the stored rows, the target's counters and the workspace
 * event log. CommentsTest adds helpers around the service. Events renders the log as one string.
 * Doc creates a document through the service, so it emits document.created. Item inserts a work
 * item by SQL, so it emits nothing. Member adds users with chosen roles, and Comment and Change
 * wrap the service calls for the fixture workspace. Many tests compare exact event strings and
 * versions, so the order of calls inside each test matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/comments.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

// Keeps only the error of any result, so the case table in FormerMemberAndRefusedInput can hold
// calls with different result types behind one std::function<Status()>.
Status StatusOf(const auto& r) {
  if (r) return qor::Ok();
  return qor::Fail(r.error());
}

class CommentsTest : public testdata::ServiceTest {
 protected:
  // Every event of the workspace, oldest first: type@version/scope kind.
  std::string Events() {
    // string_agg over no rows yields NULL; COALESCE turns a workspace without events into a plain
    // empty string for comparison.
    return Text("SELECT COALESCE(string_agg(event_type || '@' || aggregate_version || '/' || "
                "scope_kind, ',' ORDER BY sequence), '') FROM collaboration_events "
                "WHERE workspace_id = $1::uuid",
                {f_.workspace_id});
  }
  std::string Doc(const std::string& project_id) {
    // Runs as the owner with an empty Mutation, so each call appends its own document.created@1
    // event. On failure it records a non-fatal expectation and returns no id.
    auto d = service_->CreateDocument(Ctx(), As(f_.owner_id), f_.workspace_id,
                                      CreateDocumentInput{project_id, "Doc", "{}"}, {});
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    return d ? d->value.id : std::string();
  }
  // Work items come in by plain SQL: no event, version 1.
  std::string Item(const std::string& project_id) {
    // NULLIF turns an empty project id into SQL NULL, which makes a workspace-level item.
    return Text("INSERT INTO work_items (workspace_id, project_id, title) "
                "VALUES ($1::uuid, NULLIF($2, ''), 'Task') RETURNING id",
                {f_.workspace_id, project_id});
  }
  // A workspace member (role "member") with that role in the project (none when empty).
  std::string Member(const char* name, const std::string& project_id, const char* role) {
    auto id = testdata::InsertUser(*pool_, Ctx(), name);
    EXPECT_TRUE(id);
    EXPECT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *id, "member"));
    // The project row is added only for a non-empty role, so WorkspaceLevelTargets can pass empty
    // strings for both the project and the role.
    if (*role != '\0') {
      EXPECT_TRUE(testdata::InsertProjectMember(*pool_, Ctx(), f_.workspace_id, project_id, *id,
                                                role));
    }
    return *id;
  }
  Result<Created<ResourceCommentResult>> Comment(const std::string& actor, std::string_view kind,
                                                 const std::string& target, std::string body,
                                                 std::string key = {}) {
    // Always sends version 0, so the input carries no "version". Tests that check replays pass an
    // explicit idempotency key.
    return service_->CreateResourceComment(Ctx(), As(actor), f_.workspace_id, kind, target,
                                           ResourceCommentInput{std::move(body), 0},
                                           Mutation{std::move(key)});
  }
  Result<ResourceCommentResult> Change(const std::string& actor, std::string_view kind,
                                       const std::string& target, const std::string& comment,
                                       std::string body, int64_t version, bool deleting) {
    // version must be the comment's current version. When deleting, the body passed is not stored:
    // a delete returns the last edited body.
    return service_->UpdateResourceComment(Ctx(), As(actor), f_.workspace_id, kind, target,
                                           comment, ResourceCommentInput{std::move(body), version},
                                           deleting);
  }
};

// Follows one document through its whole life. Each comment change raises the document's version
// by one with one document.updated event: created 1, comment added 2, edited 3, deleted 4.
TEST_F(CommentsTest, DocumentCommentMovesCountAndVersionWithOneEvent) {
  const std::string doc = Doc(f_.general_project_id);
  ASSERT_EQ(Events(), "document.created@1/document");

  // The untrimmed body comes back as "Looks good", so trimming happens in the service before the
  // repository stores it.
  auto first = Comment(f_.member_id, kCommentKindDocument, doc, "  Looks good\n ", "key-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 201);
  const ResourceComment& c = first->value.comment;
  // rfind with position 0 returns 0 only when the id starts with "cmt_".
  EXPECT_EQ(c.id.rfind("cmt_", 0), 0u);
  EXPECT_EQ(c.body, "Looks good");
  EXPECT_EQ(c.project_id, f_.general_project_id);
  EXPECT_EQ(c.resource_kind, "document");
  EXPECT_EQ(c.resource_id, doc);
  EXPECT_EQ(c.author_user_id, f_.member_id);
  EXPECT_EQ(c.author_name, "member");
  EXPECT_EQ(c.version, 1);
  // The member is a contributor in the general project and is the author, so both flags are set.
  EXPECT_TRUE(c.can_edit);
  EXPECT_TRUE(c.can_delete);
  ASSERT_TRUE(first->value.document.has_value());
  EXPECT_FALSE(first->value.work_item.has_value());
  EXPECT_EQ(first->value.document->comment_count, 1);
  EXPECT_EQ(first->value.document->version, 2);
  EXPECT_EQ(Events(), "document.created@1/document,document.updated@2/document");
  // The version-2 event carries the new comment count in its payload and uses the document id as
  // its scope id.
  EXPECT_EQ(Text("SELECT (payload->>'commentCount') || '/' || scope_id FROM collaboration_events "
                 "WHERE aggregate_id = $1 AND aggregate_version = 2",
                 {doc}),
            "1/" + doc);

  // A replay hands back the first result without a second comment or event.
  auto replay = Comment(f_.member_id, kCommentKindDocument, doc, "Looks good", "key-1");
  ASSERT_TRUE(replay) << replay.error().Message();
  // The replay sends the body already trimmed, yet it still counts as the same request, so the raw
  // whitespace plays no part in the key match.
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->value.comment.id, c.id);
  EXPECT_EQ(replay->value.comment.created_at, c.created_at);
  ASSERT_TRUE(replay->value.document.has_value());
  EXPECT_EQ(replay->value.document->version, 2);
  EXPECT_EQ(Text("SELECT count(*) FROM resource_comments WHERE document_id = $1", {doc}), "1");
  EXPECT_EQ(Text("SELECT comment_count || '/' || version FROM documents WHERE id = $1", {doc}),
            "1/2");
  EXPECT_EQ(Events(), "document.created@1/document,document.updated@2/document");
  // Reusing the key with a different body is refused as a conflict instead of being replayed.
  auto other = Comment(f_.member_id, kCommentKindDocument, doc, "Another body", "key-1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict)) << other.error().Message();

  // An edit keeps the count and still raises the target's version.
  auto edited = Change(f_.member_id, kCommentKindDocument, doc, c.id, " Even better ", 1, false);
  // An edit at version 1 moves the comment to 2 and the document from 2 to 3, while the count
  // stays at 1.
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_EQ(edited->comment.body, "Even better");
  EXPECT_EQ(edited->comment.version, 2);
  ASSERT_TRUE(edited->document.has_value());
  EXPECT_EQ(edited->document->comment_count, 1);
  EXPECT_EQ(edited->document->version, 3);

  // A stale version is a conflict and changes nothing.
  auto stale = Change(f_.member_id, kCommentKindDocument, doc, c.id, "Stale", 1, false);
  // Version 1 is stale because the edit already moved the comment to 2.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(domain::ErrConflict)) << stale.error().Message();

  // A delete at version 2 soft-deletes the comment. The returned comment keeps its last body and
  // moves to version 3; the count drops from 1 to 0 and the document moves to 4.
  auto removed = Change(f_.member_id, kCommentKindDocument, doc, c.id, "", 2, true);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->comment.version, 3);
  EXPECT_EQ(removed->comment.body, "Even better");
  EXPECT_EQ(removed->document->comment_count, 0);
  EXPECT_EQ(removed->document->version, 4);
  EXPECT_EQ(Events(),
            "document.created@1/document,document.updated@2/document,"
            "document.updated@3/document,document.updated@4/document");

  // A deleted comment is neither listed nor found again.
  auto list = service_->ListResourceComments(Ctx(), As(f_.member_id), f_.workspace_id,
                                             kCommentKindDocument, doc);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->items.empty());
  // can_create depends only on the viewer's write permission, not on the existing comments.
  EXPECT_TRUE(list->can_create);
  // The deleted comment is no longer live, so even its current version 3 gives NotFound instead of
  // Conflict.
  auto gone = Change(f_.member_id, kCommentKindDocument, doc, c.id, "", 3, true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(domain::ErrNotFound)) << gone.error().Message();
  EXPECT_EQ(Text("SELECT comment_count || '/' || version FROM documents WHERE id = $1", {doc}),
            "0/4");
}

// Items made by Item start at version 1 with no event, so the comment's work_item.updated@2 is
// each item's only event. Its scope is project:<id> for a project item or workspace:<id> for a
// workspace item.
TEST_F(CommentsTest, WorkItemCommentsRaiseTheItem) {
  struct Case {
    const char* name;
    std::string project_id;
    std::string scope;
  };
  const Case cases[] = {
      {"project item", f_.general_project_id, "project:" + f_.general_project_id},
      {"workspace item", "", "workspace:" + f_.workspace_id},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string item = Item(tc.project_id);
    auto created = Comment(f_.member_id, kCommentKindWorkItem, item, "On it");
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->value.comment.resource_kind, "work_item");
    EXPECT_EQ(created->value.comment.project_id, tc.project_id);
    EXPECT_FALSE(created->value.document.has_value());
    ASSERT_TRUE(created->value.work_item.has_value());
    EXPECT_EQ(created->value.work_item->id, item);
    EXPECT_EQ(created->value.work_item->comment_count, 1);
    EXPECT_EQ(created->value.work_item->version, 2);
    // Packs event type, version, scope kind and id, and the payload's commentCount into one string
    // per event of the item.
    EXPECT_EQ(Text("SELECT string_agg(event_type || '@' || aggregate_version || '/' || "
                   "scope_kind || ':' || scope_id || '/' || (payload->>'commentCount'), ',') "
                   "FROM collaboration_events WHERE aggregate_id = $1",
                   {item}),
              "work_item.updated@2/" + tc.scope + "/1");
  }
}

TEST_F(CommentsTest, WhoMayEditAndDelete) {
  const std::string project = f_.general_project_id;
  const std::string author = Member("author", project, "contributor");
  const std::string peer = Member("peer", project, "contributor");
  const std::string manager = Member("manager", project, "manager");
  const std::string doc = Doc(project);
  const std::string item = Item(project);

  for (std::string_view kind : {kCommentKindDocument, kCommentKindWorkItem}) {
    SCOPED_TRACE(std::string(kind));
    const std::string& target = kind == kCommentKindDocument ? doc : item;
    // The author makes three comments per kind, so three different deleters each have their own
    // comment to remove.
    auto a = Comment(author, kind, target, "Mine");
    auto b = Comment(author, kind, target, "Also mine");
    auto d = Comment(author, kind, target, "Third");
    ASSERT_TRUE(a && b && d);
    const std::string a_id = a->value.comment.id;
    struct Case {
      const char* name;
      std::string actor;
      std::string comment;
      bool deleting;
      const qor::Sentinel* want;  // null: allowed
    };
    // The cases run in order and change state. The refusals come first, the author's edit must
    // come before the manager deletes the same comment, and the three deletes leave the count at
    // 0.
    const Case cases[] = {
        {"peer contributor edits", peer, a_id, false, &domain::ErrForbidden},
        {"peer contributor deletes", peer, a_id, true, &domain::ErrForbidden},
        {"manager edits", manager, a_id, false, &domain::ErrForbidden},
        {"owner edits", f_.owner_id, a_id, false, &domain::ErrForbidden},
        {"guest deletes", f_.guest_id, a_id, true, &domain::ErrForbidden},
        {"author edits", author, a_id, false, nullptr},
        {"manager deletes", manager, a_id, true, nullptr},
        {"admin deletes", f_.admin_id, b->value.comment.id, true, nullptr},
        {"owner deletes", f_.owner_id, d->value.comment.id, true, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The version is read fresh before each case, so a refusal comes from the actor's roles and
      // never from a stale version.
      auto version = Text("SELECT version FROM resource_comments WHERE id = $1", {c.comment});
      auto r = Change(c.actor, kind, target, c.comment, "Edited", std::stoll(version), c.deleting);
      if (c.want == nullptr) {
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
      }
    }
    const std::string table = kind == kCommentKindDocument ? "documents" : "work_items";
    EXPECT_EQ(Text("SELECT comment_count::text FROM " + table + " WHERE id = $1", {target}), "0");
    // The row of the soft-deleted comment still holds the author's edited body.
    EXPECT_EQ(Text("SELECT body FROM resource_comments WHERE id = $1", {a_id}), "Edited");
  }
}

// The member (a contributor) writes the first comment and the admin the second. Each viewer then
// gets flags from its roles: edit only for its own comment, and delete for its own or for any
// comment when owner or admin.
TEST_F(CommentsTest, ListingFlags) {
  const std::string doc = Doc(f_.general_project_id);
  ASSERT_TRUE(Comment(f_.member_id, kCommentKindDocument, doc, "First"));
  ASSERT_TRUE(Comment(f_.admin_id, kCommentKindDocument, doc, "Second"));

  struct Case {
    const char* name;
    std::string viewer;
    bool can_create;
    bool edit_first, delete_first, edit_second, delete_second;
  };
  const Case cases[] = {
      {"guest (viewer of the project)", f_.guest_id, false, false, false, false, false},
      {"member (contributor), author of the first", f_.member_id, true, true, true, false, false},
      {"owner", f_.owner_id, true, false, true, false, true},
      {"admin, author of the second", f_.admin_id, true, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = service_->ListResourceComments(Ctx(), As(c.viewer), f_.workspace_id,
                                               kCommentKindDocument, doc);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->items.size(), 2u);
    // Items are ordered by creation time, so the member's comment comes first.
    EXPECT_EQ(list->items[0].body, "First");  // oldest first
    EXPECT_EQ(list->can_create, c.can_create);
    EXPECT_EQ(list->items[0].can_edit, c.edit_first);
    EXPECT_EQ(list->items[0].can_delete, c.delete_first);
    EXPECT_EQ(list->items[1].can_edit, c.edit_second);
    EXPECT_EQ(list->items[1].can_delete, c.delete_second);
  }

  // A member of a public project without a role reads but may not comment.
  const std::string pub_doc = Doc(f_.public_project_id);
  const std::string pub_item = Item(f_.public_project_id);
  for (const std::string& target : {pub_doc, pub_item}) {
    std::string_view kind = target == pub_doc ? kCommentKindDocument : kCommentKindWorkItem;
    SCOPED_TRACE(std::string(kind));
    ASSERT_TRUE(Comment(f_.owner_id, kind, target, "Owner's note"));
    auto list =
        service_->ListResourceComments(Ctx(), As(f_.member_id), f_.workspace_id, kind, target);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->items.size(), 1u);
    EXPECT_FALSE(list->can_create);
    // The member neither wrote the owner's comment nor manages the project, so it cannot delete
    // it.
    EXPECT_FALSE(list->items[0].can_delete);
    auto refused = Comment(f_.member_id, kind, target, "Me too");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(domain::ErrForbidden)) << refused.error().Message();
  }
}

// A document with no project: any workspace member may comment on it, but only the author, owner
// or admin may delete a comment. A guest may not comment at all.
TEST_F(CommentsTest, WorkspaceLevelTargets) {
  const std::string doc = Doc("");
  const std::string other = Member("other", "", "");
  auto mine = Comment(f_.member_id, kCommentKindDocument, doc, "Workspace note");
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->value.comment.project_id, "");
  EXPECT_EQ(mine->value.document->comment_count, 1);
  auto list = service_->ListResourceComments(Ctx(), As(other), f_.workspace_id,
                                             kCommentKindDocument, doc);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->can_create);
  EXPECT_FALSE(list->items[0].can_delete);
  // other is a plain member and not the author, and a workspace-level target has no project
  // manager, so the delete is refused.
  auto refused = Change(other, kCommentKindDocument, doc, mine->value.comment.id, "", 1, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden)) << refused.error().Message();
  auto guest = Comment(f_.guest_id, kCommentKindDocument, doc, "Hi");
  ASSERT_FALSE(guest);
  EXPECT_TRUE(guest.error().Is(domain::ErrForbidden));
  // The refused delete left the comment at version 1, so the admin deletes at that version.
  auto admin = Change(f_.admin_id, kCommentKindDocument, doc, mine->value.comment.id, "", 1, true);
  ASSERT_TRUE(admin) << admin.error().Message();
  EXPECT_EQ(admin->document->comment_count, 0);
}

TEST_F(CommentsTest, FormerMemberAndRefusedInput) {
  const std::string doc = Doc(f_.general_project_id);
  auto gone = testdata::InsertUser(*pool_, Ctx(), "leaver");
  ASSERT_TRUE(gone);
  // The comment is inserted directly, relying on column defaults for its id and version (the final
  // delete at version 1 depends on that). The count is then set by hand to match.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO resource_comments (workspace_id, project_id, document_id, "
                          "author_user_id, body) VALUES ($1::uuid, $2, $3, $4::uuid, 'Bye')",
                          {f_.workspace_id, f_.general_project_id, doc, *gone}));
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE documents SET comment_count = 1 WHERE id = $1", {doc}));
  // Deleting the user keeps the comment row. Listing then shows an empty author id and the name
  // "Former member", and no caller counts as the author.
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM users WHERE id = $1::uuid", {*gone}));
  auto list = service_->ListResourceComments(Ctx(), As(f_.member_id), f_.workspace_id,
                                             kCommentKindDocument, doc);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].author_user_id, "");
  EXPECT_EQ(list->items[0].author_name, "Former member");
  EXPECT_FALSE(list->items[0].can_edit);

  // Snapshot of the log before the refused calls: none of them may add an event.
  const std::string before = Events();
  struct Case {
    const char* name;
    std::function<Status()> call;
    const qor::Sentinel* want;
  };
  const std::string cid = list->items[0].id;
  // Body-rule breaks (blank after trimming, or over 10000 characters) and bad versions surface as
  // ErrConflict. A missing target or a comment under the wrong target gives ErrNotFound. A guest
  // gives ErrForbidden.
  const Case cases[] = {
      {"unknown kind", [&] { return StatusOf(Comment(f_.member_id, "milestone", doc, "x")); },
       &domain::ErrConflict},
      {"blank body", [&] { return StatusOf(Comment(f_.member_id, kCommentKindDocument, doc, " \n ")); },
       &domain::ErrConflict},
      {"body of 10001 characters",
       [&] {
         return StatusOf(Comment(f_.member_id, kCommentKindDocument, doc, std::string(10001, 'x')));
       },
       &domain::ErrConflict},
      {"version 0 on delete",
       [&] { return StatusOf(Change(f_.owner_id, kCommentKindDocument, doc, cid, "", 0, true)); },
       &domain::ErrConflict},
      {"wrong version on delete",
       [&] { return StatusOf(Change(f_.owner_id, kCommentKindDocument, doc, cid, "", 5, true)); },
       &domain::ErrConflict},
      {"missing work item",
       [&] {
         return StatusOf(Comment(f_.member_id, kCommentKindWorkItem,
                                 "wki_00000000000000000000000000000000", "x"));
       },
       &domain::ErrNotFound},
      {"comment of another target",
       [&] {
         // Doc runs inside this lambda, so this case creates a fresh document and adds the one
         // extra event checked below.
         return StatusOf(Change(f_.owner_id, kCommentKindDocument, Doc(f_.general_project_id),
                                cid, "", 1, true));
       },
       &domain::ErrNotFound},
      {"guest comments", [&] { return StatusOf(Comment(f_.guest_id, kCommentKindDocument, doc, "x")); },
       &domain::ErrForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
  }
  // Only the document created by the "another target" case was recorded.
  EXPECT_EQ(Events(), before + ",document.created@1/document");
  // Only the former member's comment is live, so no refused call stored a comment.
  EXPECT_EQ(Text("SELECT count(*) FROM resource_comments WHERE deleted_at IS NULL"), "1");
  // The owner removes the former member's comment.
  auto removed = Change(f_.owner_id, kCommentKindDocument, doc, cid, "", 1, true);
  ASSERT_TRUE(removed) << removed.error().Message();
}

}  // namespace
}  // namespace keelhouse::collaboration
