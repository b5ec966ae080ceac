#pragma once
// The fixture of the content route tests (messages, task board, documents, comments): one
// workspace owned by ann with the members bob and cat, channels off as at start-up, and
// helpers that make records through the service.
#include <string>
#include <vector>

#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"

namespace keelhouse::httpapi::apitest {

class ContentTest : public CollabTest {
 protected:
  void Configure(Server& server) override {
    CollabTest::Configure(server);
    collab_->DisableChannels();
  }
  void SetUp() override {
    CollabTest::SetUp();
    ws_ = Workspace("ann", "acme");
    AddMember(ws_, "bob", "member");
    AddMember(ws_, "cat", "member");
  }

  // The path below the workspace.
  std::string At(const std::string& rest) const { return "/api/v1/workspaces/" + ws_ + rest; }
  Fields Keyed(const std::string& identity, const std::string& key) {
    Fields h = As(identity);
    h.push_back({"Idempotency-Key", key});
    return h;
  }
  domain::Principal Principal(const std::string& identity) {
    domain::Principal p;
    p.user_id = UserID(identity);
    p.identity_id = "kratos-" + identity;
    return p;
  }
  std::string MakeProject(const std::string& slug) {
    collaboration::CreateProjectInput in{slug, "Project " + slug, "", "public"};
    auto made = collab_->CreateProject(Ctx(), Principal("ann"), ws_, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.id : "";
  }
  // The conversation of `by` with the others (direct for one, group for more).
  std::string MakeConversation(const std::string& by, const std::vector<std::string>& others) {
    collaboration::CreateDirectMessageInput in;
    in.title = "Talk";
    for (const std::string& o : others) in.member_ids.push_back(UserID(o));
    auto made = collab_->CreateDirectMessage(Ctx(), Principal(by), ws_, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.id : "";
  }
  // A message of `by`; a reply when root is given.
  std::string MakeMessage(const std::string& by, const std::string& conversation,
                          const std::string& body, const std::string& root = "") {
    collaboration::CreateMessageInput in;
    in.conversation_id = conversation;
    in.body = body;
    in.thread_root_message_id = root;
    in.parent_message_id = root;
    auto made = collab_->CreateMessage(Ctx(), Principal(by), ws_, std::move(in), {});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.id : "";
  }

  // The "id" of each entry of "items".
  static std::vector<std::string> Ids(const Reply& r) {
    std::vector<std::string> out;
    const qor::json::Value v = r.Json();
    const qor::json::Value* items = v.Find("items");
    if (items == nullptr || !items->is_array()) return out;
    for (const auto& item : items->elements()) {
      const qor::json::Value* id = item.Find("id");
      out.push_back(id != nullptr && id->is_string() ? id->string_value() : "<no id>");
    }
    return out;
  }
  static int64_t Int(const Reply& r, std::string_view key) {
    const qor::json::Value v = r.Json();
    const qor::json::Value* m = v.Find(key);
    if (m == nullptr || !m->is_number()) return -1;
    auto n = m->AsInt64();
    return n ? *n : -1;
  }
  static bool Has(const Reply& r, std::string_view key) { return r.Json().Find(key) != nullptr; }

  // One request and the problem it must be refused with.
  struct Refusal {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    const char* who;
    int status;
    const char* slug;
  };
  void ExpectRefusals(const std::vector<Refusal>& refusals) {
    for (const Refusal& c : refusals) {
      SCOPED_TRACE(c.name);
      Reply r = Do(c.method, c.path, c.body, As(c.who));
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.Slug(), c.slug);
    }
  }

  std::string ws_;
};

}  // namespace keelhouse::httpapi::apitest
