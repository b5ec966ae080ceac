// The comment routes of work items and documents through the real server against
// PostgreSQL, every case run for both kinds.
#include "services/keelhouse/internal/httpapi/testdata/content_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Every test loops over both kKinds entries, so each assertion runs once for work items and once
// for documents.
struct Kind {
  const char* name;
  const char* collection;  // the parent list path
  const char* parent_key;  // the parent in a change's reply
  const char* column;      // of resource_comments
};
const Kind kKinds[] = {
    {"work_item", "/work-items", "workItem", "work_item_id"},
    {"document", "/documents", "document", "document_id"},
};

class CommentRoutesTest : public ContentTest {
 protected:
  // Creates the parent as ann and returns its id. A status other than 201 is recorded by the
  // EXPECT but does not stop the test.
  std::string MakeParent(const Kind& k) {
    Reply r = Do("POST", At(k.collection), "{\"title\":\"Parent\"}", As("ann"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("id");
  }
  std::string Comments(const Kind& k, const std::string& parent) {
    return At(std::string(k.collection) + "/" + parent + "/comments");
  }
  // Uses the JSON writer so that control characters and non-ASCII bytes in the test text are
  // escaped rather than spliced into a literal.
  static std::string Body(const std::string& text) {
    std::string out;
    qor::json::Writer w(out);
    w.BeginObject().Key("body").String(text).EndObject();
    return out;
  }
  // Returns a default-constructed Value when the reply has no member under key.
  static qor::json::Value Part(const Reply& r, std::string_view key) {
    const qor::json::Value v = r.Json();
    const qor::json::Value* part = v.Find(key);
    return part != nullptr ? *part : qor::json::Value();
  }
  // Gives -1 when the member is missing, is not a number or does not convert to int64, so an
  // absent count fails the comparison.
  static int64_t IntOf(const qor::json::Value& v, std::string_view key) {
    const qor::json::Value* m = v.Find(key);
    auto n = m != nullptr && m->is_number() ? m->AsInt64() : qor::Result<int64_t>(-1);
    return n ? *n : -1;
  }
};

TEST_F(CommentRoutesTest, TextRules) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string path = Comments(k, MakeParent(k));
    struct Case {
      const char* name;
      std::string text;
      int status;
    };
    // The limit counts characters, not bytes. 9,999 'a' plus é (two bytes, one character) makes
    // exactly 10,000 and is accepted, while 10,000 'a' plus é makes 10,001 and is refused. TAB, LF
    // and CR are allowed; BEL and the C1 control U+0085 are refused.
    const Case cases[] = {
        {"only blanks", " \t\n ", 409},
        {"10,000 characters", std::string(9999, 'a') + "\xC3\xA9", 201},
        {"10,001 characters", std::string(10000, 'a') + "\xC3\xA9", 409},
        {"TAB, LF and CR", "a\tb\nc\rd", 201},
        {"BEL", "a\x07" "b", 409},
        {"U+0085", "a\xC2\x85" "b", 409},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = Do("POST", path, Body(c.text), As("bob"));
      EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    }
    // Stored trimmed.
    Reply trimmed = Do("POST", path, Body("  padded \n"), As("bob"));
    // The leading spaces and the trailing space and newline are gone from the stored body.
    EXPECT_EQ(Part(trimmed, "comment").Find("body")->string_value(), "padded");
  }
}

TEST_F(CommentRoutesTest, ChangesAndCounts) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string parent = MakeParent(k);
    const std::string path = Comments(k, parent);
    // cat, who is not the author of anything here, sees an empty list that still allows creating.
    EXPECT_EQ(Do("GET", path, "", As("cat")).body, "{\"items\":[],\"canCreate\":true}\n");

    // A replay gives the first comment and status; the count rises once.
    Reply made = Do("POST", path, Body("First"), Keyed("bob", std::string("c1-") + k.name));
    ASSERT_EQ(made.status, 201) << made.body;
    Reply replay = Do("POST", path, Body("First"), Keyed("bob", std::string("c1-") + k.name));
    EXPECT_EQ(replay.status, 201);
    EXPECT_EQ(replay.body, made.body);
    // The same key with the same body replays the first reply byte for byte, while the same key
    // with a different body is a 409 conflict.
    EXPECT_EQ(Do("POST", path, Body("Other"), Keyed("bob", std::string("c1-") + k.name)).status, 409);
    // The reply nests the parent under the kind's key with its new count, and it carries no object
    // for the other kind.
    EXPECT_EQ(IntOf(Part(made, k.parent_key), "commentCount"), 1);
    EXPECT_FALSE(Has(made, k.name == std::string("document") ? "workItem" : "document"));
    const std::string id = Part(made, "comment").Find("id")->string_value();
    const std::string comment = path + "/" + id;
    Reply listed = Do("GET", path, "", As("bob"));
    ASSERT_EQ(Ids(listed), std::vector<std::string>{id});
    // The parent's own GET agrees with the count in the create reply.
    EXPECT_EQ(Int(Do("GET", At(std::string(k.collection) + "/" + parent), "", As("bob")),
                  "commentCount"),
              1);

    // Edits need the current version.
    Reply edited = Do("PATCH", comment, "{\"body\":\"Edited\",\"version\":1}", As("bob"));
    ASSERT_EQ(edited.status, 200) << edited.body;
    // A PATCH at version 1 moves the comment to version 2 and leaves the parent's count at 1.
    EXPECT_EQ(IntOf(Part(edited, "comment"), "version"), 2);
    EXPECT_EQ(IntOf(Part(edited, k.parent_key), "commentCount"), 1);
    // Addresses the same comment id under a fresh parent of the same kind, so a comment is
    // reachable only through its own parent.
    const std::string elsewhere = Comments(k, MakeParent(k)) + "/" + id;
    // Version 1 is now stale, and a missing version is refused the same way. A non-author gets
    // 403. A DELETE needs a JSON body, because the handler decodes one for every method except GET
    // and HEAD; {} reaches the service as version 0 and conflicts, and an undeclared key fails
    // decoding.
    ExpectRefusals({
        {"stale edit", "PATCH", comment, "{\"body\":\"Again\",\"version\":1}", "bob", 409,
         "conflict"},
        {"edit without version", "PATCH", comment, "{\"body\":\"Again\"}", "bob", 409,
         "conflict"},
        {"another user's comment", "PATCH", comment, "{\"body\":\"Mine\",\"version\":2}", "cat",
         403, "forbidden"},
        {"delete without body", "DELETE", comment, "", "bob", 400, "invalid-json"},
        {"delete at version 0", "DELETE", comment, "{}", "bob", 409, "conflict"},
        {"undeclared key", "DELETE", comment, "{\"version\":2,\"x\":1}", "bob", 400,
         "invalid-json"},
        {"through another parent", "PATCH", elsewhere, "{\"body\":\"Moved\",\"version\":2}",
         "bob", 404, "not-found"},
        {"delete through another parent", "DELETE", elsewhere, "{\"version\":2}", "bob", 404,
         "not-found"},
    });

    // A delete answers the marked comment and the parent with one comment less.
    Reply removed = Do("DELETE", comment, "{\"version\":2}", As("bob"));
    ASSERT_EQ(removed.status, 200) << removed.body;
    // The delete returns the marked comment at version 3 and drops the count to 0. A second delete
    // at version 3 then finds nothing (404), and the list is empty again.
    EXPECT_EQ(IntOf(Part(removed, "comment"), "version"), 3);
    EXPECT_EQ(IntOf(Part(removed, k.parent_key), "commentCount"), 0);
    EXPECT_EQ(Do("DELETE", comment, "{\"version\":3}", As("bob")).status, 404);
    Reply empty = Do("GET", path, "", As("bob"));
    EXPECT_EQ(empty.body, "{\"items\":[],\"canCreate\":true}\n");
  }
}

TEST_F(CommentRoutesTest, FormerMember) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string parent = MakeParent(k);
    // A user who wrote events cannot be removed, so this author wrote only the row.
    const std::string leaver = UserID(std::string("leaver-") + k.name);
    // Writes the row directly, with no events, so that the author's user row can then be deleted.
    // The column picks the parent foreign key for the kind.
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            std::string("INSERT INTO resource_comments (workspace_id, ") +
                                k.column + ", author_user_id, body) VALUES ($1::uuid, $2, "
                                "$3::uuid, 'Bye')",
                            {ws_, parent, leaver}));
    ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM users WHERE id = $1::uuid", {leaver}));
    Reply r = Do("GET", Comments(k, parent), "", As("bob"));
    ASSERT_EQ(r.status, 200) << r.body;
    const qor::json::Value items = Part(r, "items");
    ASSERT_EQ(items.elements().size(), 1u);
    // The orphaned comment is still listed, named "Former member" and with an empty authorUserId.
    EXPECT_EQ(items.elements()[0].Find("authorName")->string_value(), "Former member");
    EXPECT_EQ(items.elements()[0].Find("authorUserId")->string_value(), "");
  }
}

}  // namespace
}  // namespace keelhouse::httpapi
