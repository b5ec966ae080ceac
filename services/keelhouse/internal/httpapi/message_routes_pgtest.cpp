// The message routes through the real server against PostgreSQL: the message query and its
// paging, which refusal answers first, threads, direct conversations and message changes.
#include "libs/crypto/base64.hpp"
#include "services/keelhouse/internal/httpapi/testdata/content_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Each test starts with ann's direct conversation with bob in dm_; ann and bob can read it, and
// cat serves as the outsider.
class MessageRoutesTest : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    dm_ = MakeConversation("ann", {"bob"});
  }
  // Path of a conversation's message page, used both for listing and for posting.
  std::string Page(const std::string& conversation) {
    return At("/direct-messages/" + conversation + "/messages");
  }
  // Every query failure, whether of the cursor or of the limit, must produce this same problem.
  static void ExpectQueryProblem(const Reply& r) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Slug(), "invalid-message-query");
    EXPECT_EQ(r.Str("title"), "Invalid message query");
    EXPECT_EQ(r.Str("detail"), "The message cursor or limit is malformed.");
  }

  std::string dm_;
};

TEST_F(MessageRoutesTest, MessageQuery) {
  std::vector<std::string> all;
  // Six messages in posting order; each passing case expects the first items of this list, so the
  // page runs oldest first.
  for (int i = 0; i < 6; ++i) all.push_back(MakeMessage("ann", dm_, "m" + std::to_string(i)));
  // A well-formed cursor, used only to build the case with a leading blank.
  const std::string cursor = *collaboration::EncodeMessageCursor(clock_.Now(), "msg_x");
  // Two cursors that are valid base64 but break the cursor format: one with a non-UTC offset, one
  // in padded form.
  const std::string non_utc = qor::crypto::Base64UrlRaw("2026-12-15T08:00:00+01:00\nmsg_x");
  const std::string padded = qor::crypto::Base64Encode("2026-12-15T08:00:00Z\nmsg_x",
                                                       qor::crypto::Base64Form::kUrl);
  // Guards the padded case: without a trailing "=" it would test nothing.
  ASSERT_TRUE(padded.ends_with("="));
  struct Case {
    const char* name;
    std::string query;
    int items;  // -1: refused with the query problem
  };
  // In a query string "+" reads as a blank, so "limit=+5" is refused like a leading blank, while
  // "%2B5" carries a real plus sign and is accepted as 5. Repeats are refused even when equal or
  // empty, and only "after" and "limit" are counted.
  const Case cases[] = {
      {"limit 0", "limit=0", -1},
      {"limit 201", "limit=201", -1},
      {"not a number", "limit=x", -1},
      {"leading blank", "limit=%205", -1},
      {"blank as plus", "limit=+5", -1},
      {"trailing blank", "limit=5%20", -1},
      {"given twice, equal", "limit=5&limit=5", -1},
      {"empty given twice", "limit=&limit=", -1},
      {"after twice", "after=&after=", -1},
      {"padded cursor", "after=" + padded, -1},
      {"non-UTC cursor", "after=" + non_utc, -1},
      {"malformed cursor", "after=%21%21", -1},
      {"cursor with a blank", "after=%20" + cursor, -1},
      {"limit 1", "limit=1", 1},
      {"limit 200", "limit=200", 6},
      {"plus sign", "limit=%2B5", 5},
      {"empty limit", "limit=", 6},
      {"empty after", "after=&limit=2", 2},
      {"other parameters are not read", "limit=3&x=1&x=2", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", Page(dm_) + "?" + c.query, "", As("ann"));
    if (c.items < 0) {
      ExpectQueryProblem(r);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    // For limit 200 all six come back, since the conversation holds fewer.
    EXPECT_EQ(Ids(r), std::vector<std::string>(all.begin(), all.begin() + c.items));
  }
}

TEST_F(MessageRoutesTest, Paging) {
  std::vector<std::string> all;
  // 57 messages: one full default page of 50 plus 7, and with pages of 8, seven full pages plus
  // one page holding a single message.
  for (int i = 0; i < 57; ++i) all.push_back(MakeMessage("bob", dm_, "m" + std::to_string(i)));

  // Without a limit the page holds 50; the cursor goes on after its last message.
  Reply first = Do("GET", Page(dm_) + "?limit=", "", As("ann"));
  // An empty "limit" takes the default of 50.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Ids(first), std::vector<std::string>(all.begin(), all.begin() + 50));
  ASSERT_TRUE(Has(first, "nextCursor"));
  Reply rest = Do("GET", Page(dm_) + "?after=" + first.Str("nextCursor"), "", As("ann"));
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(Ids(rest), std::vector<std::string>(all.begin() + 50, all.end()));
  EXPECT_FALSE(Has(rest, "nextCursor"));

  // Walking pages of 8 visits every message once, in order.
  std::vector<std::string> seen;
  std::string after;
  // The first request sends an empty "after", which reads as the zero cursor; ten pages are more
  // than the eight the walk needs.
  for (int page = 0; page < 10; ++page) {
    Reply r = Do("GET", Page(dm_) + "?limit=8&after=" + after, "", As("bob"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::vector<std::string> ids = Ids(r);
    seen.insert(seen.end(), ids.begin(), ids.end());
    // Only the final, short page may lack a cursor; here it holds one message.
    if (!Has(r, "nextCursor")) {
      EXPECT_LT(ids.size(), 8u);
      break;
    }
    after = r.Str("nextCursor");
  }
  EXPECT_EQ(seen, all);

  // cat is a member of this new conversation, so its empty page is a success rather than a
  // refusal.
  const std::string empty = MakeConversation("ann", {"cat"});
  Reply none = Do("GET", Page(empty), "", As("cat"));
  EXPECT_EQ(none.status, 200);
  // The exact body proves that an empty page carries no nextCursor field.
  EXPECT_EQ(none.body, "{\"items\":[]}\n");
}

TEST_F(MessageRoutesTest, OrderOfRefusals) {
  const std::string root = MakeMessage("ann", dm_, "root");
  const std::string missing = "msg_00000000000000000000000000000000";
  // Each entry gives a name, method, path, body, caller, and the expected status and problem slug;
  // pairs that differ in one input show which check runs first.
  ExpectRefusals({
      // The conversation page reads its query before the service refuses.
      {"outsider, bad query", "GET", Page(dm_) + "?limit=0", "", "cat", 400,
       "invalid-message-query"},
      {"outsider, good query", "GET", Page(dm_) + "?limit=5", "", "cat", 403, "forbidden"},
      {"no conversation, bad query", "GET", Page("cnv_missing") + "?limit=0", "", "ann", 400,
       "invalid-message-query"},
      // The replies page resolves its message first.
      {"replies of a missing message", "GET", At("/messages/" + missing + "/replies?limit=0"), "",
       "ann", 404, "not-found"},
      {"replies, bad query", "GET", At("/messages/" + root + "/replies?limit=0"), "", "ann", 400,
       "invalid-message-query"},
      {"replies, outsider", "GET", At("/messages/" + root + "/replies?limit=0"), "", "cat", 403,
       "forbidden"},
      // Channels are off: refused before the query or the body.
      {"channel page", "GET", At("/channels/chn_1/messages?limit=0"), "", "ann", 403,
       "forbidden"},
      {"channel post, malformed body", "POST", At("/channels/chn_1/messages"), "{", "ann", 403,
       "forbidden"},
      // The message before the body or the mark.
      {"reply to a missing message", "POST", At("/messages/" + missing + "/replies"), "{", "ann",
       404, "not-found"},
      {"reply, outsider", "POST", At("/messages/" + root + "/replies"), "{", "cat", 403,
       "forbidden"},
      {"reply, malformed body", "POST", At("/messages/" + root + "/replies"), "{", "ann", 400,
       "invalid-json"},
      {"read state of a missing message", "PUT", At("/messages/" + missing + "/read-state"), "",
       "ann", 404, "not-found"},
      {"read state, outsider", "PUT", At("/messages/" + root + "/read-state"), "", "cat", 403,
       "forbidden"},
      // The conversation post: the body first.
      {"post, malformed body", "POST", Page("cnv_missing"), "{", "ann", 400, "invalid-json"},
      {"post, no conversation", "POST", Page("cnv_missing"), "{\"body\":\"hi\"}", "ann", 404,
       "not-found"},
  });
}

// A page reads the relations of all its messages together; each message must get its own.
TEST_F(MessageRoutesTest, PageRelationsBelongToTheirMessages) {
  // A file owned by ann whose storage key must stay out of the page body.
  collaboration::CreateFileInput file;
  file.storage_key = "objects/notes";
  file.file_name = "notes.txt";
  file.mime_type = "text/plain";
  file.size_bytes = 5;
  auto made = collab_->CreateFile(Ctx(), Principal("ann"), ws_, file);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string ann = UserID("ann");
  const std::string bob = UserID("bob");
  // Posts as who to dm_ and returns the new message id, expecting 201.
  auto post = [&](const std::string& who, const std::string& body) {
    Reply r = Do("POST", Page(dm_), body, As(who));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("id");
  };
  // m1 mentions bob, m2 carries the file, m3 mentions bob and ann, and m4 has no relations, so
  // each message differs in what it should show.
  const std::string m1 = post("ann", "{\"body\":\"one\",\"mentionUserIds\":[\"" + bob + "\"]}");
  const std::string m2 = post("bob", "{\"body\":\"two\",\"attachments\":[{\"fileId\":\"" +
                                         made->id + "\"}]}");
  const std::string m3 =
      post("ann", "{\"body\":\"three\",\"mentionUserIds\":[\"" + bob + "\",\"" + ann + "\"]}");
  const std::string m4 = post("bob", "{\"body\":\"four\"}");
  // m1 gets two tada reactions and one +1, and m3 gets one eyes; the expectations below count two
  // reaction entries for m1, so reactions are grouped by emoji.
  for (const auto& [who, message, emoji] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ann", m1, "tada"}, {"bob", m1, "tada"}, {"bob", m1, "+1"}, {"ann", m3, "eyes"}}) {
    ASSERT_EQ(Do("PUT", At("/messages/" + message + "/reactions"),
                 "{\"emoji\":\"" + emoji + "\"}", As(who))
                  .status,
              204);
  }
  // Two replies to m2 stay, while the only reply to m1 is deleted, so m1 expects a replyCount of
  // 0.
  MakeMessage("bob", dm_, "reply a", m2);
  MakeMessage("ann", dm_, "reply b", m2);
  const std::string gone = MakeMessage("ann", dm_, "reply c", m1);
  ASSERT_EQ(Do("DELETE", At("/messages/" + gone), "", As("ann")).status, 204);

  Reply page = Do("GET", Page(dm_), "", As("bob"));
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(Ids(page), (std::vector<std::string>{m1, m2, m3, m4}));
  // Each page item must match the same message read alone, which catches relations of one message
  // showing up on another.
  const qor::json::Value items = *page.Json().Find("items");
  for (const qor::json::Value& item : items.elements()) {
    const std::string id = item.Find("id")->string_value();
    SCOPED_TRACE(id);
    Reply single = Do("GET", At("/messages/" + id), "", As("bob"));
    EXPECT_EQ(qor::json::Encode(item), qor::json::Encode(single.Json()));
  }
  // Counts a field of the i-th item: an absent field is 0, an array gives its length, and anything
  // else gives its integer, or -1 when it is not one.
  auto count = [&](size_t i, std::string_view key) {
    const qor::json::Value* v = items.elements()[i].Find(key);
    return v == nullptr ? 0 : v->is_array() ? static_cast<int64_t>(v->elements().size())
                                            : v->AsInt64().value_or(-1);
  };
  EXPECT_EQ(count(0, "reactions"), 2);
  EXPECT_EQ(count(0, "mentionUserIds"), 1);
  EXPECT_EQ(count(0, "replyCount"), 0);
  EXPECT_EQ(count(1, "attachments"), 1);
  EXPECT_EQ(count(1, "replyCount"), 2);
  EXPECT_EQ(count(1, "reactions"), 0);
  EXPECT_EQ(count(2, "reactions"), 1);
  EXPECT_EQ(count(2, "mentionUserIds"), 2);
  EXPECT_EQ(count(3, "mentionUserIds"), 0);
  // The page shows the attachment but never its storage key.
  EXPECT_EQ(page.body.find("objects/notes"), std::string::npos);
}

TEST_F(MessageRoutesTest, Threads) {
  // lonely stays without replies, so that its replies page can be checked to be empty.
  const std::string root = MakeMessage("ann", dm_, "root");
  const std::string lonely = MakeMessage("ann", dm_, "no replies");
  Reply first = Do("POST", At("/messages/" + root + "/replies"), "{\"body\":\"first\"}",
                   As("bob"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Str("threadRootMessageId"), root);
  EXPECT_EQ(first.Str("parentMessageId"), root);
  // The body's conversation and thread fields give way to the path's.
  Reply second = Do("POST", At("/messages/" + first.Str("id") + "/replies"),
                    "{\"conversationId\":\"cnv_other\",\"body\":\"second\","
                    "\"threadRootMessageId\":\"msg_other\",\"parentMessageId\":\"msg_other\"}",
                    As("ann"));
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(second.Str("conversationId"), dm_);
  EXPECT_EQ(second.Str("threadRootMessageId"), root);
  // The parent is the reply in the path, while the root stays the thread's root.
  EXPECT_EQ(second.Str("parentMessageId"), first.Str("id"));

  const std::vector<std::string> thread = {first.Str("id"), second.Str("id")};
  // Asking from the root or from either reply lists the same thread in posting order, without the
  // root itself.
  for (const std::string& from : {root, first.Str("id"), second.Str("id")}) {
    SCOPED_TRACE(from);
    Reply r = Do("GET", At("/messages/" + from + "/replies"), "", As("bob"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Ids(r), thread);
  }
  Reply none = Do("GET", At("/messages/" + lonely + "/replies"), "", As("bob"));
  EXPECT_EQ(none.body, "{\"items\":[]}\n");
  // The conversation page holds only top-level messages.
  Reply top = Do("GET", Page(dm_), "", As("bob"));
  EXPECT_EQ(Ids(top), (std::vector<std::string>{root, lonely}));
  // root counts both replies, even though the second one answers a reply rather than root.
  EXPECT_EQ(top.Json().Find("items")->elements()[0].Find("replyCount")->AsInt64().value_or(-1),
            2);
}

TEST_F(MessageRoutesTest, DirectConversations) {
  const std::string bob = UserID("bob");
  const std::string cat = UserID("cat");
  const std::string pair = "{\"title\":\"Pair\",\"memberIds\":[\"" + cat + "\"]}";
  // The first pair of bob and cat is created under key k1.
  Reply made = Do("POST", At("/direct-messages"), pair, Keyed("bob", "k1"));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.Str("kind"), "direct");
  // Asking again for the same pair with no key or with another key finds the existing pair and
  // answers 200 with its id.
  for (const auto& [name, headers] :
       std::vector<std::pair<std::string, Fields>>{{"no key", As("bob")},
                                                    {"another key", Keyed("bob", "k2")}}) {
    SCOPED_TRACE(name);
    Reply again = Do("POST", At("/direct-messages"), pair, headers);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.Str("id"), made.Str("id"));
  }
  // Repeating the request with k1 replays the first answer, status and body alike, while k1 with a
  // different body answers 409.
  Reply replay = Do("POST", At("/direct-messages"), pair, Keyed("bob", "k1"));
  EXPECT_EQ(replay.status, 201);
  EXPECT_EQ(replay.body, made.body);
  Reply reused = Do("POST", At("/direct-messages"), "{\"title\":\"Other\",\"memberIds\":[\"" + cat + "\"]}",
                    Keyed("bob", "k1"));
  EXPECT_EQ(reused.status, 409);

  // A group of three is created anew each time: both requests answer 201 with different ids.
  const std::string group =
      "{\"title\":\"Three\",\"memberIds\":[\"" + UserID("ann") + "\",\"" + cat + "\"]}";
  Reply g1 = Do("POST", At("/direct-messages"), group, As("bob"));
  Reply g2 = Do("POST", At("/direct-messages"), group, As("bob"));
  ASSERT_EQ(g1.status, 201) << g1.body;
  ASSERT_EQ(g2.status, 201) << g2.body;
  EXPECT_EQ(g1.Str("kind"), "group");
  EXPECT_NE(g1.Str("id"), g2.Str("id"));

  Reply list = Do("GET", At("/direct-messages"), "", As("bob"));
  ASSERT_EQ(list.status, 200) << list.body;
  const std::vector<std::string> ids = Ids(list);
  EXPECT_EQ(ids.size(), 4u);  // the fixture's pair with ann, the pair with cat, two groups
  const qor::json::Value v = list.Json();
  for (const auto& item : v.Find("items")->elements()) {
    ASSERT_NE(item.Find("memberIds"), nullptr);
    if (item.Find("id")->string_value() == made.Str("id")) {
      std::vector<std::string> members;
      for (const auto& m : item.Find("memberIds")->elements()) members.push_back(m.string_value());
      // The pair lists both members, the creator included, in ascending order of id.
      EXPECT_EQ(members, (std::vector<std::string>{std::min(bob, cat), std::max(bob, cat)}));
    }
  }
}

TEST_F(MessageRoutesTest, MessageChanges) {
  // Posting: a line break is refused, a replay returns the first message.
  Reply broken = Do("POST", Page(dm_), "{\"body\":\"two\\nlines\"}", As("ann"));
  EXPECT_EQ(broken.status, 409) << broken.body;
  Reply posted = Do("POST", Page(dm_), "{\"body\":\"hello\"}", Keyed("ann", "m1"));
  ASSERT_EQ(posted.status, 201) << posted.body;
  // Repeating a post with key m1 returns the first answer's body, and the count below shows that
  // only one message row was stored.
  EXPECT_EQ(Do("POST", Page(dm_), "{\"body\":\"hello\"}", Keyed("ann", "m1")).body, posted.body);
  const std::string id = posted.Str("id");
  const std::string message = At("/messages/" + id);
  EXPECT_EQ(Count("SELECT count(*) FROM messages WHERE conversation_id = $1", {dm_}), 1);

  // Reactions: adding twice and removing one never added both succeed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Do("PUT", message + "/reactions", "{\"emoji\":\"+1\"}", As("bob")).status, 204);
  }
  EXPECT_EQ(Do("DELETE", message + "/reactions", "{\"emoji\":\"tada\"}", As("bob")).status, 204);
  Reply read = Do("GET", message, "", As("ann"));
  ASSERT_EQ(read.status, 200) << read.body;
  const qor::json::Value reactions = *read.Json().Find("reactions");
  // The two +1 puts leave one reaction with a count of 1, and the removal of tada changed nothing.
  ASSERT_EQ(reactions.elements().size(), 1u);
  EXPECT_EQ(reactions.elements()[0].Find("count")->AsInt64().value_or(-1), 1);
  // An empty emoji reaches the service and is refused with 409.
  EXPECT_EQ(Do("PUT", message + "/reactions", "{\"emoji\":\"\"}", As("bob")).status, 409);

  // The read marker only moves forward.
  const std::string later = MakeMessage("ann", dm_, "later");
  // Reads bob's stored read marker for dm_ directly from the database.
  auto marker = [&] {
    return Text("SELECT last_read_message_id FROM message_read_states "
                "WHERE conversation_id = $1 AND user_id = $2::uuid",
                {dm_, UserID("bob")});
  };
  EXPECT_EQ(Do("PUT", At("/messages/" + later + "/read-state"), "", As("bob")).status, 204);
  EXPECT_EQ(marker(), later);
  // Marking the older message afterwards leaves the marker on later; the body is never read.
  EXPECT_EQ(Do("PUT", message + "/read-state", "ignored", As("bob")).status, 204);
  EXPECT_EQ(marker(), later);

  // Edits: a pin stays unless "pinned" is false; an empty body keeps the text.
  const int64_t version = Int(Do("GET", message, "", As("ann")), "version");
  // Each edit sends the version read last, and the reply carries the next version to use.
  Reply pinned = Do("PATCH", message,
                    "{\"pinned\":true,\"version\":" + std::to_string(version) + "}", As("ann"));
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  ASSERT_TRUE(Has(pinned, "pinnedAt"));
  // An empty body keeps both the text and the pin, since "pinned" is left out.
  Reply kept = Do("PATCH", message,
                  "{\"body\":\"\",\"version\":" + std::to_string(Int(pinned, "version")) + "}",
                  As("ann"));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.Str("body"), "hello");
  EXPECT_TRUE(Has(kept, "pinnedAt"));
  // The first version is stale by now, and the stale edit answers 404.
  EXPECT_EQ(Do("PATCH", message,
               "{\"body\":\"stale\",\"version\":" + std::to_string(version) + "}", As("ann"))
                .status,
            404);
  Reply unpinned = Do("PATCH", message,
                      "{\"pinned\":false,\"version\":" + std::to_string(Int(kept, "version")) +
                          "}",
                      As("ann"));
  ASSERT_EQ(unpinned.status, 200) << unpinned.body;
  EXPECT_FALSE(Has(unpinned, "pinnedAt"));
  EXPECT_EQ(unpinned.Str("body"), "hello");
  // The unknown "extra" field makes the body refused with 400.
  EXPECT_EQ(Do("PATCH", message, "{\"body\":\"x\",\"version\":9,\"extra\":1}", As("ann")).status,
            400);
  // Only the author (or a manager) edits.
  EXPECT_EQ(Do("PATCH", message, "{\"body\":\"mine\",\"version\":" + std::to_string(Int(unpinned, "version")) + "}", As("bob")).status, 403);

  // Deleting: once 204, then 404; the message stays with its deletion mark.
  Reply removed = Do("DELETE", message, "", As("ann"));
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  // A second delete answers 404 because the message is already marked deleted.
  EXPECT_EQ(Do("DELETE", message, "", As("ann")).status, 404);
  // The deleted message can still be read, with its body replaced and a deletedAt field added.
  Reply gone = Do("GET", message, "", As("bob"));
  EXPECT_EQ(gone.Str("body"), "Message deleted");
  EXPECT_TRUE(Has(gone, "deletedAt"));
  // Reactions to a deleted message answer 404.
  EXPECT_EQ(Do("PUT", message + "/reactions", "{\"emoji\":\"+1\"}", As("bob")).status, 404);
}

}  // namespace
}  // namespace keelhouse::httpapi
