/*
 * Unit tests with no database. They cover the comment body rule, the write, edit and delete
 * permission helpers across role combinations, and the JSON forms of comment inputs, requests,
 * results and documents. Each test is table-driven or checks exact encoded text.
 */
#include "services/keelhouse/internal/collaboration/comments.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/json/writer.hpp"

namespace keelhouse::collaboration {
namespace {

TEST(CommentBodyTest, Rule) {
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "Looks good", true},
      {"10000 code points", std::string(10000, 'a'), true},
      {"10000 two-byte code points", [] {
         // Each é takes two bytes, so the body is 20000 bytes and still valid: the limit counts
         // code points, not bytes.
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "\xc3\xa9";
         return s;
       }(),
       true},
      {"10001 code points", std::string(10001, 'a'), false},
      {"empty", "", false},
      {"tab, line feed and carriage return", "a\tb\nc\r\nd", true},
      {"NUL", std::string("a\0b", 3), false},
      {"bell", "a\x07" "b", false},
      {"escape", "a\x1b" "b", false},
      {"DEL", "a\x7f" "b", false},
      {"C1 U+0085", "a\xc2\x85" "b", false},
      {"C1 U+009F", "a\xc2\x9f" "b", false},
      {"U+00A0 is not a control", "a\xc2\xa0" "b", true},
      {"invalid UTF-8", "a\xff" "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidCommentBody(c.body), c.valid);
  }
}

// Sets only the two roles; every other Access field keeps its default.
Access Roles(std::string_view workspace_role, std::string_view project_role) {
  Access a;
  a.workspace_role = std::string(workspace_role);
  a.project_role = std::string(project_role);
  return a;
}

// in_project sets both the target_has_project argument and the comment's project id. Example: a
// contributor on another's comment has write permission but is neither the author nor a manager,
// so both flags are false.
TEST(CommentPermissionsTest, WriteEditAndDelete) {
  struct Case {
    const char* name;
    const char* workspace_role;
    const char* project_role;
    bool in_project;
    bool author;
    bool write;
    bool can_edit;
    bool can_delete;
  };
  // A member with no project role, or any guest, lacks write permission, so even as author it can
  // neither edit nor delete.
  const Case cases[] = {
      {"owner, another's comment", "owner", "", true, false, true, false, true},
      {"admin, another's comment", "admin", "", true, false, true, false, true},
      {"admin, own comment", "admin", "", true, true, true, true, true},
      {"manager, another's comment", "member", "manager", true, false, true, false, true},
      {"contributor, another's comment", "member", "contributor", true, false, true, false,
       false},
      {"contributor, own comment", "member", "contributor", true, true, true, true, true},
      {"viewer, own comment", "member", "viewer", true, true, false, false, false},
      {"no project role, own comment", "member", "", true, true, false, false, false},
      {"member at the workspace level, own", "member", "", false, true, true, true, true},
      {"member at the workspace level, another's", "member", "", false, false, true, false,
       false},
      {"guest, own comment", "guest", "contributor", true, true, false, false, false},
      {"guest at the workspace level", "guest", "", false, true, false, false, false},
      {"no role", "", "", false, true, false, false, false},
  };
  const std::string me = "11111111-1111-1111-1111-111111111111";
  const std::string other = "22222222-2222-2222-2222-222222222222";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Access access = Roles(c.workspace_role, c.project_role);
    EXPECT_EQ(CommentWritePermission(access, c.in_project), c.write);
    ResourceComment comment;
    // SetCommentPermissions takes no project flag. The workspace-level and in-project member cases
    // differ only in this field, so the field must decide whether a project exists.
    comment.project_id = c.in_project ? "prj_1" : "";
    comment.author_user_id = c.author ? me : other;
    SetCommentPermissions(comment, me, access);
    EXPECT_EQ(comment.can_edit, c.can_edit);
    EXPECT_EQ(comment.can_delete, c.can_delete);
  }
}

TEST(CommentPermissionsTest, FormerMemberIsNobodysComment) {
  // A comment whose author is gone has an empty author id; an empty caller id must not
  // match it.
  ResourceComment comment;
  SetCommentPermissions(comment, "", Roles("member", ""));
  EXPECT_FALSE(comment.can_edit);
  EXPECT_FALSE(comment.can_delete);
}

TEST(CommentJsonTest, InputAndRequestForms) {
  // Version 0 is left out of the encoding, and any other version is written.
  EXPECT_EQ(EncodeRecord(ResourceCommentInput{"hi", 0}), R"({"body":"hi"})");
  EXPECT_EQ(EncodeRecord(ResourceCommentInput{"hi", 3}), R"({"body":"hi","version":3})");
  CommentCreateRequest request{"", "document", "doc_1", {"hi", 0}};
  // The request form uses capitalized keys and nests the input in its own form, so a version-0
  // input adds no version to the hashed request.
  EXPECT_EQ(EncodeRecord(request),
            R"({"ProjectID":"","Kind":"document","ResourceID":"doc_1","Input":{"body":"hi"}})");
}

TEST(CommentJsonTest, ResultRoundTripKeepsTheTarget) {
  ResourceCommentResult result;
  result.comment.id = "cmt_1";
  result.comment.resource_kind = "document";
  result.comment.author_name = "Former member";
  result.comment.version = 2;
  result.comment.can_delete = true;
  Document d;
  d.id = "doc_1";
  d.comment_count = 4;
  d.version = 7;
  d.content = R"({"a":1})";
  result.document = d;
  const std::string text = EncodeRecord(result);
  // An unset work item leaves its key out of the encoding entirely.
  EXPECT_EQ(text.find("\"workItem\""), std::string::npos);
  // The status is passed apart from the text, and the decoded result is checked field by field
  // against what was encoded.
  auto back = DecodeResult<ResourceCommentResult>(text, 201);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->status, 201);
  EXPECT_EQ(back->value.comment.id, "cmt_1");
  EXPECT_EQ(back->value.comment.author_name, "Former member");
  EXPECT_TRUE(back->value.comment.can_delete);
  EXPECT_FALSE(back->value.comment.can_edit);
  EXPECT_FALSE(back->value.work_item.has_value());
  ASSERT_TRUE(back->value.document.has_value());
  EXPECT_EQ(back->value.document->comment_count, 4);
  EXPECT_EQ(back->value.document->version, 7);
  EXPECT_EQ(back->value.document->content, R"({"a":1})");
}

TEST(DocumentJsonTest, KeysAndDefaults) {
  Document d;
  d.id = "doc_1";
  d.workspace_id = "ws";
  const std::string text = EncodeRecord(d);
  // A workspace-level document keeps "projectId"; missing users leave their keys out; an
  // empty body is the empty object.
  EXPECT_NE(text.find(R"("projectId":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("content":{})"), std::string::npos);
  EXPECT_EQ(text.find("createdBy"), std::string::npos);
  EXPECT_EQ(text.find("updatedBy"), std::string::npos);
  // The encoding must start with commentCount followed by id, so the key order is fixed.
  EXPECT_EQ(text.rfind(R"({"commentCount":0,"id":"doc_1")", 0), 0u);
  // The request form is compacted, so white space in the body does not change its hash.
  EXPECT_EQ(EncodeRecord(CreateDocumentInput{"", "T", "{ \"a\" : [1, 2] }"}),
            EncodeRecord(CreateDocumentInput{"", "T", "{\"a\":[1,2]}"}));
}

}  // namespace
}  // namespace keelhouse::collaboration
