// The workspace MCP tools "messages", "tasks" and "documents" (with their comments) over the
// real endpoint, the collaboration model and PostgreSQL: what each operation hands the
// service, the handlers' own argument rules, and the acknowledgements they build.
#include <algorithm>
#include <mutex>
#include <utility>

#include "services/keelhouse/internal/collaboration/message_hooks.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"
#include "services/keelhouse/internal/httpapi/testdata/workspace_mcp_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Records the chain depth that each message create hands on to the agent mentions.
class DepthHooks final : public collaboration::MessageAgentHooks {
 public:
  // Accepts every direct-message reply request without recording anything, so a post's reply path
  // can never fail these tests; only the mention path below feeds DepthOf.
  qor::Status EnqueueAgentDMReply(const qor::Ctx&, qor::pg::Tx&,
                                  collaboration::Message&) override {
    return qor::Ok();
  }
  // Keys the depth by message id, so a second call for the same message overwrites the first. The
  // unnamed views are ignored because the tests only check which depth a create passes on, for
  // example the 2 that PostWritesUnderTheAgentsName expects from the default caller's claims.
  qor::Status EnqueueAgentMentionRuns(const qor::Ctx&, qor::pg::Tx&,
                                      collaboration::Message& message, std::string_view,
                                      std::string_view, std::string_view,
                                      int64_t parent_depth) override {
    // Takes the same lock as DepthOf, so a test reading a depth never races the service writing
    // one while it runs the hook.
    std::lock_guard lock(mu_);
    depths_[message.id] = parent_depth;
    return qor::Ok();
  }
  // Gives nullopt when no mention run was enqueued for the id, which lets a test tell a hook that
  // never ran from a recorded depth of 0.
  std::optional<int64_t> DepthOf(const std::string& message_id) {
    std::lock_guard lock(mu_);
    auto it = depths_.find(message_id);
    if (it == depths_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> depths_;  // guarded by mu_
};

// Extends the shared workspace fixture with a project manager, the actors "ac-member" and
// "ac-manager", a stored calling agent with a workspace-visible session, and owner claims carrying
// chain depth 2.
class WorkspaceMCPContentTest : public WorkspaceMCPTest {
 protected:
  // The base configuration has to run first, and the hooks are registered before any test creates
  // a message, so every create in the fixture reaches hooks_.
  void Configure(Server& server) override {
    WorkspaceMCPTest::Configure(server);
    collab_->ConfigureMessageAgentHooks(&hooks_);
    AddMember(ws_, "mgr", "member");
    // manager_ is only known once "mgr" has been added, and the "ac-manager" actor below is built
    // from it, so these two lines must follow AddMember.
    manager_ = UserID("mgr");
    Actor("ac-member", member_);
    Actor("ac-manager", manager_);
    // The calling agent and its session exist, as they do for a running turn.
    Exec("INSERT INTO agents (id, workspace_id, name) VALUES ($1, $2::uuid, 'Helper')",
         {std::string(kAgent), ws_});
    // The tool stamps posts with this session: PostWritesUnderTheAgentsName expects 'ses_1' as the
    // stored source_session_id.
    Exec("INSERT INTO agent_sessions (id, workspace_id, agent_id, visibility) "
         "VALUES ('ses_1', $1::uuid, $2, 'workspace')",
         {ws_, std::string(kAgent)});
    // Replaces the "ac-owner" claims with a copy at chain depth 2, so calls made as the owner hand
    // that depth to EnqueueAgentMentionRuns.
    ActorContextClaims deep = Claims(owner_);
    deep.chain_depth = 2;
    issuer_.Set("ac-owner", deep);
  }

  // A failed ASSERT_TRUE in this void helper returns only from Exec, not from the test, so the
  // calling test keeps running after a failed statement; the message shows the database error.
  void Exec(std::string_view sql, const std::vector<qor::pg::Param>& params) {
    auto r = pool_->Exec(Ctx(), sql, params);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Gives "<absent>" when the key is missing or is not a string, so a test can assert absence (as
  // with authorUserId) and a failed create yields that text rather than crashing.
  static std::string Str(const ToolReply& r, std::string_view key) {
    const qor::json::Value v = r.Json();
    const qor::json::Value* m = v.Find(key);
    return m != nullptr && m->is_string() ? m->string_value() : "<absent>";
  }
  // Gives -1 when the key is missing, is not a number, or AsInt64 yields no value; since every
  // stored version is at least 1, -1 never passes for a real version.
  static int64_t Int(const qor::json::Value& v, std::string_view key) {
    const qor::json::Value* m = v.Find(key);
    if (m == nullptr || !m->is_number()) return -1;
    auto n = m->AsInt64();
    return n ? *n : -1;
  }
  // Counts the elements of the reply's "items" array and gives 0 when there is none, so an error
  // reply reads as an empty page.
  static std::size_t Items(const ToolReply& r) {
    const qor::json::Value v = r.Json();
    const qor::json::Value* items = v.Find("items");
    return items != nullptr && items->is_array() ? items->elements().size() : 0;
  }
  // The owner's conversation with the others, opened over the tool.
  std::string Conversation(const std::vector<std::string>& members) {
    std::string ids;
    // Joins the quoted ids with commas, adding a comma only before the second and later ids, so
    // two members give two quoted ids separated by one comma.
    for (const std::string& m : members) ids += (ids.empty() ? "" : ",") + Quote(m);
    // Opens the conversation as the default caller, which makes the owner a party alongside the
    // listed members.
    ToolReply r = Call("messages", qor::StrCat("{\"operation\":\"conversation_create\",\"input\":{"
                                               "\"title\":\"Talk\",\"memberIds\":[",
                                               ids, "]}}"));
    EXPECT_FALSE(r.is_error) << r.text;
    // On failure the EXPECT records the error but the helper still returns, giving "<absent>" as
    // the id.
    return Str(r, "id");
  }
  // A message of the person `user_id`, written through the service.
  std::string PersonMessage(const std::string& user_id, const std::string& conversation,
                            std::string body = "hello", std::string root = "") {
    collaboration::CreateMessageInput in;
    in.conversation_id = conversation;
    in.body = std::move(body);
    // Root and parent are set to the same id, so a non-empty root makes a direct reply in that
    // thread and an empty one a top-level message.
    in.thread_root_message_id = root;
    in.parent_message_id = root;
    // The principal carries only a user id, so these messages are written as that person rather
    // than as the agent, unlike the tool's posts.
    domain::Principal p;
    p.user_id = user_id;
    // The empty mutation argument means no idempotency key, so repeated calls with equal bodies
    // make distinct messages.
    auto made = collab_->CreateMessage(Ctx(), p, ws_, std::move(in), {});
    EXPECT_TRUE(made) << made.error().Message();
    // Gives an empty id when the create failed, after the EXPECT has recorded why.
    return made ? made->value.id : "";
  }
  // Adds a comma only when rest is non-empty: ("list", "") gives {"operation":"list"}, and ("get",
  // "\"id\":\"m\"") gives {"operation":"get","id":"m"}.
  std::string MessagesArgs(std::string_view op, std::string_view rest) {
    return qor::StrCat("{\"operation\":\"", op, "\"", rest.empty() ? "" : ",", rest, "}");
  }
  std::string Created(std::string_view tool, std::string_view args) {
    ToolReply r = Call(tool, args);
    EXPECT_FALSE(r.is_error) << r.text;
    return Str(r, "id");
  }

  // Handed to the service by pointer in Configure, so it lives exactly as long as the fixture.
  DepthHooks hooks_;
  std::string manager_;
};

TEST_F(WorkspaceMCPContentTest, PostWritesUnderTheAgentsName) {
  const std::string first = Conversation({member_});
  const std::string second = Conversation({admin_});
  // The conversation id is padded with spaces on both sides; the reply naming the bare id shows
  // the handler trims it.
  ToolReply posted = Call(
      "messages", MessagesArgs("post", qor::StrCat("\"conversationId\":\" ", first,
                                                   " \",\"input\":{\"body\":\"from the agent\"}")));
  ASSERT_FALSE(posted.is_error) << posted.text;
  const std::string id = Str(posted, "id");
  EXPECT_EQ(Str(posted, "conversationId"), first);
  EXPECT_EQ(Str(posted, "authorAgentId"), kAgent);
  EXPECT_EQ(Str(posted, "authorUserId"), "<absent>");
  // concat_ws joins the author agent, the author user or 'none' when null, and the session, so a
  // row written by the agent alone reads "agent|none|ses_1".
  EXPECT_EQ(Text("SELECT concat_ws('|', author_agent_id, COALESCE(author_user_id::text, 'none'), "
                 "source_session_id) FROM messages WHERE id = $1",
                 {id}),
            qor::StrCat(kAgent, "|none|ses_1"));
  // The depth 2 comes from the owner's claims set in Configure, not from any message chain.
  EXPECT_EQ(hooks_.DepthOf(id), 2);
  // One audit row: the post above is the only messages.post so far in this test.
  EXPECT_EQ(AuditRows("messages.post"), 1);

  // The input's conversation wins over the argument.
  ToolReply elsewhere = Call(
      "messages", MessagesArgs("post", qor::StrCat("\"conversationId\":\"", first,
                                                   "\",\"input\":{\"conversationId\":\"", second,
                                                   "\",\"body\":\"there\"}")));
  ASSERT_FALSE(elsewhere.is_error) << elsewhere.text;
  // Both ids are valid here, so the reply proves the input's conversation replaced the argument's.
  EXPECT_EQ(Str(elsewhere, "conversationId"), second);

  // Neither names a conversation: the service finds none.
  EXPECT_EQ(Call("messages", MessagesArgs("post", "\"input\":{\"body\":\"lost\"}")).text,
            qor::StrCat("messages post", kNotFoundText));
}

// A conversation bound to the agent's private session is refused for posting even though the owner
// is its member.
TEST_F(WorkspaceMCPContentTest, PostIntoAnAgentConversationIsDenied) {
  Exec("INSERT INTO agent_sessions (id, workspace_id, agent_id, visibility) "
       "VALUES ('ses_dm', $1::uuid, $2, 'private')",
       {ws_, std::string(kAgent)});
  // Inserted directly because the direct conversation must reference the agent, its private
  // session and the owner as the direct-message user, which the tool's conversation_create does
  // not set.
  const std::string dm = Text(
      "INSERT INTO conversations (workspace_id, kind, title, agent_id, agent_session_id, "
      "dm_user_id) VALUES ($1::uuid, 'direct', 'Helper', $2, 'ses_dm', $3::uuid) RETURNING id",
      {ws_, std::string(kAgent), owner_});
  Exec("INSERT INTO conversation_memberships (workspace_id, conversation_id, user_id) "
       "VALUES ($1::uuid, $2, $3::uuid)",
       {ws_, dm, owner_});
  EXPECT_EQ(Call("messages", MessagesArgs("post", qor::StrCat("\"conversationId\":\"", dm,
                                                              "\",\"input\":{\"body\":\"hi\"}")))
                .text,
            qor::StrCat("messages post", kDeniedText));
  // No row in the conversation shows the refusal came before any write.
  EXPECT_EQ(Count("SELECT count(*) FROM messages WHERE conversation_id = $1", {dm}), 0);
}

TEST_F(WorkspaceMCPContentTest, ListPagesAndCursors) {
  const std::string conversation = Conversation({member_});
  // Together with the root and its reply below this makes 57 messages, of which 56 are top-level,
  // because the reply is threaded under the root.
  for (int i = 0; i < 55; ++i) PersonMessage(owner_, conversation, qor::StrCat("m", i));
  const std::string root = PersonMessage(owner_, conversation, "root");
  // Threaded under root, so it is counted only when listing that thread.
  PersonMessage(member_, conversation, "reply", root);
  const std::string at = qor::StrCat("\"conversationId\":\"", conversation, "\"");

  struct Case {
    std::string name;
    std::string args;
    std::size_t items;
    bool more;
  };
  // Limits 0 and 500 both give a 50-item page with a cursor, so out-of-range limits fall back to
  // the default rather than being clamped; 200 serves all 56 top-level messages with no cursor.
  // Naming the root lists its single reply, and an all-space id counts as no thread.
  const std::vector<Case> cases = {
      {"limit 0 is the default", qor::StrCat(at, ",\"limit\":0"), 50, true},
      {"limit 500 is the default", qor::StrCat(at, ",\"limit\":500"), 50, true},
      {"limit 200 is served", qor::StrCat(at, ",\"limit\":200"), 56, false},
      {"limit 3", qor::StrCat(at, ",\"limit\":3"), 3, true},
      {"id names the thread root", qor::StrCat(at, ",\"id\":\"", root, "\""), 1, false},
      {"a blank id is the top level", qor::StrCat(at, ",\"id\":\"  \",\"limit\":200"), 56, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply r = Call("messages", MessagesArgs("list", c.args));
    ASSERT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(Items(r), c.items);
    EXPECT_EQ(r.Json().Find("nextCursor") != nullptr, c.more);
  }

  // No limit means the default page of 50, which leaves messages behind and so carries a cursor.
  const std::string next = Str(Call("messages", MessagesArgs("list", at)), "nextCursor");
  // The cursor is padded with spaces to show it is trimmed before decoding.
  ToolReply rest = Call("messages",
                        MessagesArgs("list", qor::StrCat(at, ",\"cursor\":\"  ", next, " \"")));
  ASSERT_FALSE(rest.is_error) << rest.text;
  // 56 top-level messages less the first page of 50 leaves 6.
  EXPECT_EQ(Items(rest), 6u);

  // Each of these fails as a conflict: a missing or blank conversation, a cursor that cannot be
  // decoded, and a valid cursor with one character appended.
  const std::vector<Case> conflicts = {
      {"no conversation", "", 0, false},
      {"blank conversation", "\"conversationId\":\"  \"", 0, false},
      {"cursor that does not decode", qor::StrCat(at, ",\"cursor\":\"not-a-cursor!\""), 0, false},
      {"edited cursor", qor::StrCat(at, ",\"cursor\":\"", next, "A\""), 0, false},
  };
  for (const Case& c : conflicts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("messages", MessagesArgs("list", c.args)).text,
              qor::StrCat("messages list", kConflictText));
  }
  // Listing is a read and is never audited, whether it succeeds or fails.
  EXPECT_EQ(AuditRows("messages.list"), 0);
}

// A blank conversation id alongside a channel id makes every messages operation fail as denied,
// whatever the rest of the arguments say.
TEST_F(WorkspaceMCPContentTest, ChannelResolutionFailsEveryOperation) {
  const std::string conversation = Conversation({member_});
  const std::string message = PersonMessage(owner_, conversation);
  // Covers reads and mutations alike, so resolution applies before any operation-specific
  // handling.
  const std::vector<std::string> operations = {
      "conversations", "conversation_create", "channel_conversation", "list",
      "get",           "post",                "edit",                 "delete",
      "react",         "unreact",             "mark_read",            "archive"};
  for (const std::string& op : operations) {
    SCOPED_TRACE(op);
    // Taken per operation, because earlier calls in the fixture may already have audited some of
    // them.
    const int64_t audited = AuditRows(qor::StrCat("messages.", op));
    ToolReply r = Call(
        "messages",
        MessagesArgs(op, qor::StrCat("\"conversationId\":\"  \",\"channelId\":\"ch_1\",\"id\":\"",
                                     message, "\",\"emoji\":\"+1\",\"input\":{\"body\":\"x\"}")));
    EXPECT_EQ(r.text, qor::StrCat("messages ", op, kDeniedText));
    // The resolution comes before the audit, so nothing was recorded.
    EXPECT_EQ(AuditRows(qor::StrCat("messages.", op)), audited);
  }
  // Only the one message written before the loop exists, so no post, edit or delete in the loop
  // took effect.
  EXPECT_EQ(Count("SELECT count(*) FROM messages WHERE conversation_id = $1", {conversation}), 1);
}

TEST_F(WorkspaceMCPContentTest, MessageMutations) {
  const std::string conversation = Conversation({member_});
  ToolReply posted = Call(
      "messages", MessagesArgs("post", qor::StrCat("\"conversationId\":\"", conversation,
                                                   "\",\"input\":{\"body\":\"draft\"}")));
  ASSERT_FALSE(posted.is_error) << posted.text;
  const std::string id = Str(posted, "id");
  // 200 bytes, which the post cases show is too long for a key.
  const std::string long_key(200, 'k');

  struct Case {
    std::string name;
    std::string op;
    std::string args;
    std::string reply;  // exact text; empty: any success
  };
  // Order matters: the edit at version 1 runs first, delete runs last on the same message. The two
  // bad posts show an over-long key fails as a conflict even when the input is valid, and that
  // edit does not read the key at all.
  const std::vector<Case> cases = {
      {"edit ignores a 200-byte key", "edit",
       qor::StrCat("\"id\":\"", id, "\",\"idempotencyKey\":\"", long_key,
                   "\",\"input\":{\"body\":\"final\",\"version\":1}"),
       ""},
      {"post with a bad input and a bad key", "post",
       qor::StrCat("\"conversationId\":\"", conversation, "\",\"idempotencyKey\":\"", long_key,
                   "\",\"input\":{\"body\":\"x\",\"authorAgentId\":\"agt_other\"}"),
       qor::StrCat("messages post", kConflictText)},
      {"post with a bad key", "post",
       qor::StrCat("\"conversationId\":\"", conversation, "\",\"idempotencyKey\":\"", long_key,
                   "\",\"input\":{\"body\":\"x\"}"),
       qor::StrCat("messages post", kConflictText)},
      {"edit without input", "edit", qor::StrCat("\"id\":\"", id, "\""),
       qor::StrCat("messages edit", kConflictText)},
      {"react", "react", qor::StrCat("\"id\":\"", id, "\",\"emoji\":\"+1\""),
       qor::StrCat("{\"emoji\":\"+1\",\"messageId\":\"", id, "\",\"reacted\":true}")},
      {"unreact", "unreact", qor::StrCat("\"id\":\"", id, "\",\"emoji\":\"+1\""),
       qor::StrCat("{\"emoji\":\"+1\",\"messageId\":\"", id, "\",\"reacted\":false}")},
      {"mark_read answers the trimmed conversation", "mark_read",
       qor::StrCat("\"conversationId\":\"  ", conversation, "\\n\",\"id\":\"", id, "\""),
       qor::StrCat("{\"conversationId\":\"", conversation, "\",\"messageId\":\"", id,
                   "\",\"read\":true}")},
      {"mark_read without conversation", "mark_read", qor::StrCat("\"id\":\"", id, "\""),
       qor::StrCat("messages mark_read", kConflictText)},
      {"delete", "delete", qor::StrCat("\"id\":\"", id, "\""),
       qor::StrCat("{\"deleted\":true,\"messageId\":\"", id, "\"}")},
      {"unknown operation", "pin", qor::StrCat("\"id\":\"", id, "\""),
       qor::StrCat("messages pin", kNotFoundText)},
  };
  // Cases share one message, so each later case sees the state the earlier ones left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply r = Call("messages", MessagesArgs(c.op, c.args));
    if (c.reply.empty()) {
      EXPECT_FALSE(r.is_error) << r.text;
    } else {
      EXPECT_EQ(r.text, c.reply);
    }
  }
  // Deleting keeps the row and replaces its body with a fixed placeholder.
  EXPECT_EQ(Text("SELECT body FROM messages WHERE id = $1", {id}), "Message deleted");
  // Still one row: the rejected posts wrote nothing and the delete did not remove the message.
  EXPECT_EQ(Count("SELECT count(*) FROM messages WHERE conversation_id = $1", {conversation}), 1);
  // mark_read leaves exactly one read state for the owner in this conversation.
  EXPECT_EQ(Count("SELECT count(*) FROM message_read_states WHERE conversation_id = $1 AND "
                  "user_id = $2::uuid",
                  {conversation, owner_}),
            1);
  // An unknown operation is audited before it fails as not found.
  EXPECT_EQ(AuditRows("messages.pin"), 1);
  // Two edit rows, one for the successful edit and one for the edit without input, so a failed
  // mutation is still audited.
  EXPECT_EQ(AuditRows("messages.edit"), 2);
}

// In a project conversation a contributor may neither edit nor delete the owner's message, while a
// project manager may edit it.
TEST_F(WorkspaceMCPContentTest, EditsOfAnotherPersonsMessageNeedAManager) {
  const std::string project = CreateProject("talks");
  const std::vector<std::pair<std::string, std::string>> roles = {{member_, "contributor"},
                                                                  {manager_, "manager"}};
  for (const auto& [user, role] : roles) {
    // Roles are set over the projects tool as the default caller before the conversation exists.
    ToolReply set = Call("projects", qor::StrCat("{\"operation\":\"member_set\",\"id\":\"", project,
                                                 "\",\"userId\":\"", user, "\",\"role\":\"", role,
                                                 "\"}"));
    ASSERT_FALSE(set.is_error) << set.text;
  }
  const std::string conversation = Conversation({member_, manager_});
  // Attached in SQL because conversation_create takes no project here.
  Exec("UPDATE conversations SET project_id = $2 WHERE id = $1", {conversation, project});
  // Written as the owner through the service, so neither actor below is the author.
  const std::string message = PersonMessage(owner_, conversation, "the owner's");

  struct Case {
    std::string name;
    std::string actor;
    std::string op;
    std::string args;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"contributor edits", "ac-member", "edit", "\"input\":{\"body\":\"mine now\",\"version\":1}",
       true},
      {"contributor deletes", "ac-member", "delete", "", true},
      {"manager edits", "ac-manager", "edit", "\"input\":{\"body\":\"tidied\",\"version\":1}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply r = Call("messages",
                       MessagesArgs(c.op, qor::StrCat("\"id\":\"", message, "\"",
                                                      c.args.empty() ? "" : ",", c.args)),
                       c.actor);
    if (c.denied) {
      EXPECT_EQ(r.text, qor::StrCat("messages ", c.op, kDeniedText));
    } else {
      EXPECT_FALSE(r.is_error) << r.text;
    }
  }
  // Only the manager's edit reached the row; the contributor's attempts left nothing behind.
  EXPECT_EQ(Text("SELECT body FROM messages WHERE id = $1", {message}), "tidied");
}

TEST_F(WorkspaceMCPContentTest, ConversationsAndReads) {
  const std::string args = qor::StrCat(
      "{\"operation\":\"conversation_create\",\"idempotencyKey\":\" dm-1 \",\"input\":{"
      "\"title\":\"Pair\",\"memberIds\":[\"",
      guest_, "\"]}}");
  // The same keyed arguments are sent twice; both calls succeed and give one id, and only one row
  // with the title exists.
  ToolReply first = Call("messages", args);
  ToolReply second = Call("messages", args);
  ASSERT_FALSE(first.is_error) << first.text;
  ASSERT_FALSE(second.is_error) << second.text;
  EXPECT_EQ(Str(first, "id"), Str(second, "id"));
  EXPECT_EQ(Count("SELECT count(*) FROM conversations WHERE workspace_id = $1::uuid AND "
                  "title = 'Pair'",
                  {ws_}),
            1);
  // An empty input fails as a conflict rather than making a conversation without members.
  EXPECT_EQ(Call("messages", "{\"operation\":\"conversation_create\",\"input\":{}}").text,
            qor::StrCat("messages conversation_create", kConflictText));

  const std::string message = PersonMessage(owner_, Str(first, "id"), "read me");
  ToolReply listed = Call("messages", "{\"operation\":\"conversations\"}");
  ASSERT_FALSE(listed.is_error) << listed.text;
  EXPECT_NE(listed.text.find(Str(first, "id")), std::string::npos);
  EXPECT_EQ(Str(Call("messages", qor::StrCat("{\"operation\":\"get\",\"id\":\"", message, "\"}")),
                "body"),
            "read me");
  // The member is no party to the pair's conversation.
  EXPECT_EQ(Call("messages", qor::StrCat("{\"operation\":\"get\",\"id\":\"", message, "\"}"),
                 "ac-member")
                .text,
            qor::StrCat("messages get", kDeniedText));
  // Three audit rows: both keyed creates and the failed empty one; the conversations made by
  // Conversation in other tests do not count here.
  EXPECT_EQ(AuditRows("messages.conversation_create"), 3);
  // get is a read, so neither the success nor the denial was audited.
  EXPECT_EQ(AuditRows("messages.get"), 0);
}

TEST_F(WorkspaceMCPContentTest, TasksAndMilestones) {
  // Archiving an unknown task fails as not found, yet the audit row is written with the target id
  // and the calling agent in its metadata.
  ToolReply archived = Call("tasks", "{\"operation\":\"archive\",\"id\":\"wi_1\"}");
  EXPECT_EQ(archived.text, qor::StrCat("tasks archive", kNotFoundText));
  EXPECT_EQ(AuditRows("tasks.archive"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE resource_id = 'tasks.archive' AND "
                  "metadata->>'targetId' = 'wi_1' AND metadata->>'agentId' = $1",
                  {std::string(kAgent)}),
            1);

  // The same key and input twice return the same task rather than creating a second.
  const std::string item = Created(
      "tasks", "{\"operation\":\"create\",\"idempotencyKey\":\"t-1\",\"input\":{\"title\":\"Ship\"}}");
  EXPECT_EQ(Created("tasks",
                    "{\"operation\":\"create\",\"idempotencyKey\":\"t-1\",\"input\":{\"title\":"
                    "\"Ship\"}}"),
            item);
  // Updates at version 1, the version a fresh task has.
  ToolReply updated = Call("tasks", qor::StrCat("{\"operation\":\"update\",\"id\":\"", item,
                                                "\",\"input\":{\"title\":\"Shipped\",\"status\":"
                                                "\"done\",\"priority\":\"high\",\"version\":1}}"));
  ASSERT_FALSE(updated.is_error) << updated.text;
  EXPECT_EQ(Str(updated, "title"), "Shipped");
  EXPECT_EQ(Str(Call("tasks", qor::StrCat("{\"operation\":\"get\",\"id\":\"", item, "\"}")),
                "title"),
            "Shipped");
  // The tasks list answers with a bare array, not an items page.
  EXPECT_EQ(Call("tasks", "{\"operation\":\"list\"}").Json().elements().size(), 1u);

  // milestone_create takes no key: the same key twice makes two.
  const std::string milestone_args =
      "{\"operation\":\"milestone_create\",\"idempotencyKey\":\"m-1\",\"input\":{\"title\":"
      "\"Beta\"}}";
  const std::string milestone = Created("tasks", milestone_args);
  // Two distinct ids and two stored rows show the key is ignored for milestones.
  EXPECT_NE(Created("tasks", milestone_args), milestone);
  EXPECT_EQ(Count("SELECT count(*) FROM milestones WHERE workspace_id = $1::uuid AND "
                  "title = 'Beta'",
                  {ws_}),
            2);
  // Both milestones are listed as a bare array.
  EXPECT_EQ(Call("tasks", "{\"operation\":\"milestones\"}").Json().elements().size(), 2u);
  // Moves the milestone to version 2, which makes version 1 stale below.
  ToolReply renamed = Call("tasks", qor::StrCat("{\"operation\":\"milestone_update\",\"id\":\"",
                                                milestone,
                                                "\",\"input\":{\"title\":\"Beta 2\",\"status\":"
                                                "\"active\",\"version\":1}}"));
  ASSERT_FALSE(renamed.is_error) << renamed.text;

  struct Case {
    std::string name;
    std::string args;
    std::string reply;
  };
  // Run in order: the stale delete must fail before the delete at version 2 succeeds, and the
  // second task delete finds nothing. An input key the task update does not declare fails as a
  // conflict.
  const std::vector<Case> cases = {
      {"milestone_delete at a stale version",
       qor::StrCat("{\"operation\":\"milestone_delete\",\"id\":\"", milestone, "\",\"version\":1}"),
       qor::StrCat("tasks milestone_delete", kConflictText)},
      {"milestone_delete",
       qor::StrCat("{\"operation\":\"milestone_delete\",\"id\":\"", milestone, "\",\"version\":2}"),
       qor::StrCat("{\"deleted\":true,\"milestoneId\":\"", milestone, "\"}")},
      {"create without input", "{\"operation\":\"create\"}",
       qor::StrCat("tasks create", kConflictText)},
      {"update with an undeclared key",
       qor::StrCat("{\"operation\":\"update\",\"id\":\"", item,
                   "\",\"input\":{\"title\":\"x\",\"version\":2,\"archived\":true}}"),
       qor::StrCat("tasks update", kConflictText)},
      {"delete", qor::StrCat("{\"operation\":\"delete\",\"id\":\"", item, "\"}"),
       qor::StrCat("{\"deleted\":true,\"workItemId\":\"", item, "\"}")},
      {"delete again", qor::StrCat("{\"operation\":\"delete\",\"id\":\"", item, "\"}"),
       qor::StrCat("tasks delete", kNotFoundText)},
      {"guest creates", "{\"operation\":\"create\",\"input\":{\"title\":\"Nope\"}}", ""},
  };
  // An empty expected reply marks the guest case, whose denial text is fixed to the create
  // operation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply.empty()) {
      EXPECT_EQ(Call("tasks", c.args, "ac-guest").text, qor::StrCat("tasks create", kDeniedText));
    } else {
      EXPECT_EQ(Call("tasks", c.args).text, c.reply);
    }
  }
}

TEST_F(WorkspaceMCPContentTest, CommentVersions) {
  // Made without keys, so each call creates a new task or document.
  const std::string item = Created("tasks", "{\"operation\":\"create\",\"input\":{\"title\":\"T\"}}");
  const std::string document = Created(
      "documents", "{\"operation\":\"create\",\"input\":{\"title\":\"D\",\"content\":{\"a\":1}}}");
  // comment_add without an input fails as a conflict and creates nothing.
  EXPECT_EQ(Call("tasks", qor::StrCat("{\"operation\":\"comment_add\",\"id\":\"", item, "\"}")).text,
            qor::StrCat("tasks comment_add", kConflictText));

  struct Case {
    std::string name;
    std::string tool;
    std::string op;
    int64_t stored;      // the comment's version before the call
    std::string input;   // empty: no input
    std::string version; // the argument, empty when absent
    bool ok;
  };
  // The input's version wins over the argument; a body-only input falls back to the argument; edit
  // needs an input; delete takes the argument, or the input's version when given, and fails with
  // neither. For example, stored 5, input version 5 and argument 7 succeed and leave version 6.
  const std::vector<Case> cases = {
      {"edit: the input's version wins", "tasks", "comment_edit", 5,
       "{\"body\":\"b\",\"version\":5}", "7", true},
      {"edit: the input's version, stale", "tasks", "comment_edit", 7,
       "{\"body\":\"b\",\"version\":5}", "7", false},
      {"edit: a body-only input takes the argument", "tasks", "comment_edit", 7, "{\"body\":\"b\"}",
       "7", true},
      {"edit: body-only, stale argument", "tasks", "comment_edit", 5, "{\"body\":\"b\"}", "7",
       false},
      {"edit without input", "tasks", "comment_edit", 1, "", "1", false},
      {"delete without input at the argument's version", "tasks", "comment_delete", 3, "", "3",
       true},
      {"delete without input or version", "tasks", "comment_delete", 3, "", "", false},
      {"delete with an input", "documents", "comment_delete", 4, "{\"version\":4}", "", true},
      {"document edit", "documents", "comment_edit", 2, "{\"body\":\"d\"}", "2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.tool == "tasks" ? item : document;
    // Each case adds a fresh comment, whose body " note " comes back trimmed to "note".
    ToolReply added = Call(c.tool, qor::StrCat("{\"operation\":\"comment_add\",\"id\":\"", target,
                                               "\",\"input\":{\"body\":\" note \"}}"));
    ASSERT_FALSE(added.is_error) << added.text;
    // Safe to chain Find here only because the ASSERT above ended the case on an error reply.
    const std::string comment = added.Json().Find("comment")->Find("id")->string_value();
    EXPECT_EQ(added.Json().Find("comment")->Find("body")->string_value(), "note");
    // Forces the comment to the case's stored version so the call sees exactly that version.
    Exec("UPDATE resource_comments SET version = $2 WHERE id = $1",
         {comment, std::to_string(c.stored)});
    std::string args = qor::StrCat("{\"operation\":\"", c.op, "\",\"id\":\"", target,
                                   "\",\"subId\":\"", comment, "\"");
    if (!c.input.empty()) args += qor::StrCat(",\"input\":", c.input);
    if (!c.version.empty()) args += qor::StrCat(",\"version\":", c.version);
    ToolReply r = Call(c.tool, args + "}");
    if (c.ok) {
      ASSERT_FALSE(r.is_error) << r.text;
      // A success raises the version by one and answers with the parent task or document as well.
      EXPECT_EQ(Int(*r.Json().Find("comment"), "version"), c.stored + 1);
      EXPECT_NE(r.Json().Find(c.tool == "tasks" ? "workItem" : "document"), nullptr);
    } else {
      EXPECT_EQ(r.text, qor::StrCat(c.tool, " ", c.op, kConflictText));
    }
    // The query selects the version itself: stored plus one after a success, unchanged after a
    // refusal.
    EXPECT_EQ(Count("SELECT version FROM resource_comments WHERE id = $1", {comment}),
              c.ok ? c.stored + 1 : c.stored);
  }

  // comment_add replays under one key, and comments lists what is left.
  const std::string keyed = qor::StrCat("{\"operation\":\"comment_add\",\"id\":\"", document,
                                        "\",\"idempotencyKey\":\"c-1\",\"input\":{\"body\":\"once\"}}");
  // Two calls under one key return the same comment id.
  EXPECT_EQ(Call("documents", keyed).Json().Find("comment")->Find("id")->string_value(),
            Call("documents", keyed).Json().Find("comment")->Find("id")->string_value());
  ToolReply listed =
      Call("documents", qor::StrCat("{\"operation\":\"comments\",\"id\":\"", document, "\"}"));
  ASSERT_FALSE(listed.is_error) << listed.text;
  EXPECT_EQ(listed.Json().Find("canCreate")->bool_value(), true);
  // Two on the document: the edited comment and the keyed one; the one deleted in the cases is
  // gone.
  EXPECT_EQ(Items(listed), 2u);
  // Six on the task: seven task cases each added one, and only the delete at the argument's
  // version removed one.
  EXPECT_EQ(Items(Call("tasks", qor::StrCat("{\"operation\":\"comments\",\"id\":\"", item, "\"}"))),
            6u);
}

TEST_F(WorkspaceMCPContentTest, DocumentsAndFiles) {
  // Keyed with "d-1" so a repeat would return this document; the content is an arbitrary JSON
  // object.
  const std::string document =
      Created("documents", "{\"operation\":\"create\",\"idempotencyKey\":\"d-1\",\"input\":{"
                           "\"title\":\"Plan\",\"content\":{\"text\":\"<draft>\"}}}");
  // The content is replaced by an array, so content is not required to be an object.
  ToolReply updated = Call("documents", qor::StrCat("{\"operation\":\"update\",\"id\":\"", document,
                                                    "\",\"input\":{\"title\":\"Plan 2\","
                                                    "\"content\":[1],\"version\":1}}"));
  ASSERT_FALSE(updated.is_error) << updated.text;
  ToolReply got =
      Call("documents", qor::StrCat("{\"operation\":\"get\",\"id\":\"", document, "\"}"));
  EXPECT_EQ(Str(got, "title"), "Plan 2");
  EXPECT_EQ(Call("documents", "{\"operation\":\"list\"}").Json().elements().size(), 1u);

  // Two files carry logo purposes, one a report purpose and one no purpose at all.
  const std::vector<std::pair<std::string, std::string>> files_made = {
      {"k-plain", "{}"},
      {"k-ws-logo", "{\"purpose\":\"workspace-logo\"}"},
      {"k-agent-logo", "{\"purpose\":\"agent-logo\"}"},
      {"k-other", "{\"purpose\":\"report\"}"}};
  for (const auto& [key, purpose] : files_made) {
    Exec("INSERT INTO files (workspace_id, storage_key, file_name, mime_type, size_bytes, metadata) "
         "VALUES ($1::uuid, $2, $2, 'image/png', 3, $3::jsonb)",
         {ws_, key, purpose});
  }
  // Logo files are left out of the listing, while purposeless and other-purpose files appear.
  ToolReply files = Call("documents", "{\"operation\":\"files\"}");
  ASSERT_FALSE(files.is_error) << files.text;
  std::vector<std::string> names;
  const qor::json::Value listed = files.Json();
  for (const qor::json::Value& f : listed.elements()) {
    names.push_back(f.Find("fileName")->string_value());
  }
  // Sorted because the listing's order is not part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"k-other", "k-plain"}));
  const std::string file = Text("SELECT id FROM files WHERE storage_key = 'k-plain'");
  ToolReply one = Call("documents", qor::StrCat("{\"operation\":\"file_get\",\"id\":\"", file, "\"}"));
  ASSERT_FALSE(one.is_error) << one.text;
  // The single-file reply must not mention storage at all, so the storage key is not exposed.
  EXPECT_EQ(one.text.find("storage"), std::string::npos) << one.text;

  // Deleting answers with its own acknowledgement, after which get finds nothing.
  EXPECT_EQ(Call("documents", qor::StrCat("{\"operation\":\"delete\",\"id\":\"", document, "\"}"))
                .text,
            qor::StrCat("{\"deleted\":true,\"documentId\":\"", document, "\"}"));
  EXPECT_EQ(Call("documents", qor::StrCat("{\"operation\":\"get\",\"id\":\"", document, "\"}")).text,
            qor::StrCat("documents get", kNotFoundText));
  // An unknown documents operation fails as not found but is audited once.
  EXPECT_EQ(Call("documents", "{\"operation\":\"rename\"}").text,
            qor::StrCat("documents rename", kNotFoundText));
  EXPECT_EQ(AuditRows("documents.rename"), 1);
  // Listing files is a read and writes no audit row.
  EXPECT_EQ(AuditRows("documents.files"), 0);
}

}  // namespace
}  // namespace keelhouse::httpapi
