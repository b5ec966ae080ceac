// The collaboration routes through the real server and middleware against PostgreSQL: the
// common handler steps, the route table, bootstrap, event feed, projects, project members
// and the switched-off channels.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;

// Agents for the bootstrap that can run a step while the bootstrap is assembled.
class SteppingSources final : public collaboration::BootstrapSources {
 public:
  // Stores the step that later ListAgents calls run; passing nullptr turns it off again.
  void OnAgents(std::function<void()> step) {
    std::lock_guard lock(mu_);
    step_ = std::move(step);
  }
  qor::Result<std::vector<collaboration::BootstrapAgent>> ListAgents(const qor::Ctx&,
                                                                     std::string_view) override {
    // The step is copied under mu_ and run after the lock is released, so a step that itself calls
    // OnAgents does not block on the non-recursive mutex.
    std::function<void()> step;
    {
      std::lock_guard lock(mu_);
      step = step_;
    }
    if (step) step();
    // Always empty, as are the two lists below, so a bootstrap's agents, agentSessions and
    // connectorInstallations come out as empty arrays in the tests.
    return std::vector<collaboration::BootstrapAgent>{};
  }
  qor::Result<std::vector<std::string>> ListAgentSessions(const qor::Ctx&, std::string_view,
                                                          std::string_view,
                                                          std::string_view) override {
    return std::vector<std::string>{};
  }
  qor::Result<std::vector<std::string>> ListConnectorInstallations(const qor::Ctx&,
                                                                   std::string_view,
                                                                   std::string_view) override {
    return std::vector<std::string>{};
  }

 private:
  std::mutex mu_;
  std::function<void()> step_;  // guarded by mu_
};

// The collaboration service as start-up builds it: channels off.
class CollaborationRoutesTest : public CollabTest {
 protected:
  // collab_ is used only after the base Configure has run; channels are then turned off, and the
  // bootstrap reads its agents from sources_, which lives as long as the fixture.
  void Configure(Server& server) override {
    CollabTest::Configure(server);
    collab_->DisableChannels();
    collab_->ConfigureBootstrapSources(&sources_);
  }

  static std::string Base(const std::string& ws) { return "/api/v1/workspaces/" + ws; }
  // Takes the headers by value and returns that copy with one more field, so the result of As can
  // be extended inline.
  Fields With(Fields h, std::string name, std::string value) {
    h.push_back({std::move(name), std::move(value)});
    return h;
  }
  // The identity's request headers plus an Idempotency-Key, the header the create routes read.
  Fields Keyed(const std::string& identity, const std::string& key) {
    return With(As(identity), "Idempotency-Key", key);
  }
  // A principal for calls straight to the service, which bypass the HTTP routes and their
  // middleware.
  domain::Principal Principal(const std::string& identity) {
    domain::Principal p;
    p.user_id = UserID(identity);
    p.identity_id = "kratos-" + identity;
    return p;
  }
  // A project made through the service; returns its id.
  std::string MakeProject(const std::string& ws, const std::string& owner, const std::string& slug,
                          const std::string& visibility) {
    // The fields are slug, name, an empty description and visibility; the empty Mutation carries
    // no idempotency key.
    collaboration::CreateProjectInput in{slug, "Project " + slug, "", visibility};
    auto made = collab_->CreateProject(Ctx(), Principal(owner), ws, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    // An empty id after a failed create lets the test go on with its other checks, while
    // EXPECT_TRUE has already recorded the failure.
    return made ? made->value.id : "";
  }
  int64_t Projects(const std::string& ws) {
    // Counts every project of the workspace, including the general one that a new workspace starts
    // with.
    return Count("SELECT count(*) FROM projects WHERE workspace_id = $1::uuid", {ws});
  }
  // Every revocation so far counts as delivered, so a test sees only its own.
  void ClearOutbox() {
    auto r = pool_->Exec(
        Ctx(), "UPDATE collaboration_realtime_revocation_outbox SET delivered_at = now()", {});
    ASSERT_TRUE(r) << r.error().Message();
  }
  int64_t Undelivered(const std::string& user) {
    // Rows this user still waits for; calling ClearOutbox first makes the count start from zero.
    return Count(
        "SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE "
        "target_user_id = $1::uuid AND delivered_at IS NULL",
        {user});
  }
  // Counts occurrences of message in the server log. Each search restarts one byte after the last
  // hit, so overlapping hits count: "aa" is found twice in "aaa".
  size_t LogCount(std::string_view message) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
      ++n;
    }
    return n;
  }

  SteppingSources sources_;
};

// Member names in document order, so comparing them also checks the order in which the encoder
// writes the keys.
std::vector<std::string> Keys(const qor::json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& m : v.members()) out.push_back(m.name);
  return out;
}

// Ids of the items array of a list or feed reply, in order; empty when the reply has no such
// array.
std::vector<std::string> Ids(const Reply& r) {
  std::vector<std::string> out;
  const qor::json::Value v = r.Json();
  const qor::json::Value* items = v.Find("items");
  if (items == nullptr || !items->is_array()) return out;
  for (const auto& item : items->elements()) out.push_back(item.Find("id")->string_value());
  return out;
}

// --- Common steps ----------------------------------------------------------------------

TEST_F(CollaborationRoutesTest, CommonStepsOnProjectCreate) {
  // Every case sends the same POST with only body, content type and key varying, and a refusal
  // must leave the project count unchanged.
  const std::string ws = Workspace("ann", "acme");
  const std::string route = Base(ws) + "/projects";
  auto body = [](const std::string& slug) {
    return "{\"slug\":\"" + slug + "\",\"name\":\"Project " + slug + "\"}";
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> key;
    int status;
    const char* slug;    // problem slug of a refusal
    const char* detail;  // nullptr: not checked
  };
  // A body just over 1 MiB, padded with 1 << 20 = 1048576 spaces, which the test expects refused
  // as invalid JSON.
  const std::string big = "{\"slug\":\"big\"," + std::string(1 << 20, ' ') + "}";
  // The faulty-key rows pair a 129-byte key with a body fault to show that the body checks answer
  // first, with 400 or 415 and not 409.
  const Case cases[] = {
      {"128-byte key", body("k128"), std::nullopt, std::string(128, 'k'), 201, "", nullptr},
      {"129-byte key", body("k129"), std::nullopt, std::string(129, 'k'), 409, "conflict",
       nullptr},
      {"faulty body and faulty key", "{", std::nullopt, std::string(129, 'k'), 400,
       "invalid-json", "The request body is not valid JSON."},
      {"wrong type and faulty key", body("tp"), "text/plain", std::string(129, 'k'), 415,
       "content-type", "Use application/json."},
      {"json with charset", body("charset"), "application/json; charset=utf-8", std::nullopt, 201,
       "", nullptr},
      {"no content type", body("bare"), std::nullopt, std::nullopt, 201, "", nullptr},
      {"text/plain", body("plain"), "text/plain", std::nullopt, 415, "content-type", nullptr},
      {"empty body", "", std::nullopt, std::nullopt, 400, "invalid-json",
       "The request body is not valid JSON."},
      {"two objects", body("two") + body("three"), std::nullopt, std::nullopt, 400,
       "invalid-json", "The request body must contain one JSON value."},
      {"over 1 MiB", big, std::nullopt, std::nullopt, 400, "invalid-json",
       "The request body is not valid JSON."},
      {"undeclared key", "{\"slug\":\"und\",\"name\":\"U\",\"color\":\"red\"}", std::nullopt,
       std::nullopt, 400, "invalid-json", "The request body is not valid JSON."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before each request so that a refusal can be shown to have created nothing.
    const int64_t before = Projects(ws);
    Fields h = As("ann");
    if (c.content_type) h.push_back({"Content-Type", *c.content_type});
    if (c.key) h.push_back({"Idempotency-Key", *c.key});
    Reply r = Do("POST", route, c.body, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Accepted cases have no slug or detail to check, but each must add exactly one project.
    if (c.status == 201) {
      EXPECT_EQ(Projects(ws), before + 1);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      continue;
    }
    EXPECT_EQ(r.Slug(), c.slug);
    if (c.detail != nullptr) {
      EXPECT_EQ(r.Str("detail"), c.detail);
    }
    EXPECT_EQ(Projects(ws), before);
  }

  // Keys that differ only in surrounding white space (here a no-break space) are one key.
  Reply first = Do("POST", route, body("spaced"), Keyed("ann", "key-spaced"));
  ASSERT_EQ(first.status, 201) << first.body;
  Reply again = Do("POST", route, body("spaced"), Keyed("ann", "\xC2\xA0key-spaced\t"));
  EXPECT_EQ(again.status, 201);
  // The replay returns the first reply's body byte for byte, and the slug count below shows that
  // no second project was made.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(Count("SELECT count(*) FROM projects WHERE workspace_id = $1::uuid AND slug = 'spaced'",
                  {ws}),
            1);

  // A delete answers a bare 204.
  Reply removed = Do("DELETE", route + "/" + first.Str("id"), "", As("ann"));
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(removed.Header("Content-Type"), "");
}

// --- Route table -----------------------------------------------------------------------

TEST_F(CollaborationRoutesTest, OptionalRowsNeedTheirComponents) {
  const std::string ws = Workspace("ann", "acme");
  // No file storage here: its four rows are absent, the router answers.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/files/fil_1/content"},
           {"POST", "/file-uploads"},
           {"POST", "/file-uploads/upl_1/finalize"},
           {"DELETE", "/file-uploads/upl_1"}}) {
    SCOPED_TRACE(method + " " + path);
    // POST rows get a JSON body, so any 404 comes from the router, with its plain-text page, and
    // not from a handler.
    Reply r = Do(method, Base(ws) + path, method == "POST" ? "{}" : "", As("ann"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // With tidewire its rows reach it.
  Reply typing = Do("POST", Base(ws) + "/typing", "{\"typing\":true}", As("ann"));
  EXPECT_EQ(typing.status, 200) << typing.body;
  // Exactly one forwarded request shows that the row reached the tidewire fake.
  EXPECT_EQ(TidewireRequests("/internal/v1/typing").size(), 1u);
}

class NoTidewireTest : public CollaborationRoutesTest {
 protected:
  // Set in the constructor, which gtest runs before SetUp, so the flag is in place before the
  // fixture is set up.
  NoTidewireTest() { with_tidewire_ = false; }
};

TEST_F(NoTidewireTest, TidewireRowsAreAbsent) {
  const std::string ws = Workspace("ann", "acme");
  // The five tidewire routes; each must get the router's 404, and no request may reach the fake.
  for (const char* path : {"/realtime/tickets", "/presence/heartbeat", "/typing", "/voice/tokens",
                           "/documents/doc_1/tokens"}) {
    SCOPED_TRACE(path);
    Reply r = Do("POST", Base(ws) + path, "{}", As("ann"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_TRUE(tidewire_.http.requests().empty());
}

TEST_F(CollaborationRoutesTest, AuditBeforeTheHandler) {
  const std::string ws = Workspace("ann", "acme");
  // A non-member is recorded with the candidate workspace, then refused by the handler.
  Reply outsider = Do("POST", Base(ws) + "/projects", "{\"slug\":\"x\",\"name\":\"X\"}",
                      As("zed"));
  // The audit row is written first; the refusal comes afterwards, from the handler, as 404
  // not-found.
  EXPECT_EQ(outsider.status, 404) << outsider.body;
  EXPECT_EQ(outsider.Slug(), "not-found");
  // Still one project: the refused POST created nothing beside the general project.
  EXPECT_EQ(Projects(ws), 1);  // the general project
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
                  "AND workspace_id IS NULL AND actor_user_id = $2::uuid "
                  "AND metadata->>'workspaceCandidate' = $1 "
                  "AND resource_id = 'POST /api/v1/workspaces/{workspaceID}/projects'",
                  {ws, UserID("zed")}),
            1);

  // The resource id is the pattern, not the path.
  const std::string project = MakeProject(ws, "ann", "gone", "private");
  Reply removed = Do("DELETE", Base(ws) + "/projects/" + project, "", As("ann"));
  EXPECT_EQ(removed.status, 204) << removed.body;
  // The row's resource type is api_route, and its metadata repeats the method and the pattern as
  // route.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
                  "AND workspace_id = $1::uuid AND resource_type = 'api_route' AND resource_id = "
                  "'DELETE /api/v1/workspaces/{workspaceID}/projects/{projectID}' "
                  "AND metadata->>'method' = 'DELETE' AND metadata->>'route' = resource_id",
                  {ws}),
            1);
  // Reads are not audited.
  EXPECT_EQ(Do("GET", Base(ws) + "/projects", "", As("ann")).status, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE resource_id LIKE 'GET %'"), 0);
}

TEST_F(CollaborationRoutesTest, FailingAuditStoreStopsOnlyAuditedRoutes) {
  const std::string ws = Workspace("ann", "acme");
  const std::string project = MakeProject(ws, "ann", "kept", "public");
  // Every audit insert now fails: mutations must stop before they change anything, while reads
  // keep working.
  RefuseWrites("audit_events", "INSERT");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  };
  // One case for each audited method, POST, PATCH, DELETE and PUT, each a change that the audit
  // failure must prevent.
  const Case refused[] = {
      {"POST", "/projects", "{\"slug\":\"new\",\"name\":\"New\"}"},
      {"PATCH", "/projects/" + project, "{\"name\":\"Renamed\",\"visibility\":\"public\",\"version\":1}"},
      {"DELETE", "/projects/" + project, ""},
      {"PUT", "/projects/" + project + "/members/" + UserID("ann"), "{\"role\":\"viewer\"}"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = Do(c.method, Base(ws) + c.path, c.body, As("ann"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Slug(), "audit-unavailable");
  }
  // Two projects, the general one and kept: the refused POST made none.
  EXPECT_EQ(Projects(ws), 2);
  // Name, version and archived flag are still those from creation, so neither the PATCH nor the
  // DELETE took effect.
  EXPECT_EQ(Text("SELECT name || ':' || version || ':' || archived FROM projects WHERE id = $1",
                 {project}),
            "Project kept:1:false");
  // ann keeps the manager role that came with creating the project, so the PUT to viewer did not
  // apply.
  EXPECT_EQ(Text("SELECT role FROM project_memberships WHERE project_id = $1 AND user_id = $2",
                 {project, UserID("ann")}),
            "manager");
  // Reads and the tidewire rows go on.
  EXPECT_EQ(Do("GET", Base(ws) + "/projects", "", As("ann")).status, 200);
  EXPECT_EQ(Do("GET", Base(ws) + "/bootstrap", "", As("ann")).status, 200);
  EXPECT_EQ(Do("GET", Base(ws) + "/realtime/events", "", As("ann")).status, 200);
  EXPECT_EQ(Do("POST", Base(ws) + "/typing", "{\"typing\":true}", As("ann")).status, 200);
  EXPECT_EQ(Do("POST", Base(ws) + "/presence/heartbeat", "{\"status\":\"online\"}", As("ann"))
                .status,
            200);
}

// Path values that are no UUID where the store keeps uuids name nothing: the routes answer as
// for an absent record, never with a failed cast.
TEST_F(CollaborationRoutesTest, MalformedIdsAreAbsentRecords) {
  const std::string ws = Workspace("ann", "acme");
  const std::string project = MakeProject(ws, "ann", "core", "private");
  const std::string ann = UserID("ann");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  };
  std::vector<Case> cases;
  // The last two decode to bytes that are not UTF-8; they name no project either.
  for (const std::string& bad : {std::string("not-a-uuid"), std::string("%00"),
                                 std::string(40, 'a'), std::string("%ff%fe"),
                                 std::string("%c3%28")}) {
    // Each bad value is tried in the workspace position of every workspace route, and as project
    // id and user id under the good workspace.
    const std::string w = "/api/v1/workspaces/" + bad;
    const std::string here = "/api/v1/workspaces/" + ws;
    cases.push_back({"GET", here + "/projects/" + bad, ""});
    cases.push_back({"DELETE", here + "/projects/" + bad, ""});
    cases.push_back({"DELETE", w + "/projects/x", ""});
    cases.push_back({"GET", w + "/bootstrap", ""});
    cases.push_back({"GET", w + "/realtime/events", ""});
    cases.push_back({"GET", w + "/projects", ""});
    cases.push_back({"POST", w + "/projects", "{\"slug\":\"x\",\"name\":\"X\"}"});
    cases.push_back({"GET", w + "/projects/" + project, ""});
    cases.push_back({"GET", w + "/channels", ""});
    cases.push_back({"PUT", w + "/projects/" + project + "/members/" + ann,
                     "{\"role\":\"viewer\"}"});
    const std::string member = "/api/v1/workspaces/" + ws + "/projects/" + project + "/members/";
    cases.push_back({"PUT", member + bad, "{\"role\":\"viewer\"}"});
    cases.push_back({"DELETE", member + bad, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = Do(c.method, c.path, c.body, As("ann"));
    // Either refusal is accepted; what counts is that no request fails with a server error from a
    // cast in the store.
    EXPECT_TRUE(r.status == 403 || r.status == 404) << r.status << " " << r.body;
  }
  // No ERROR line in the log confirms that none of the bad ids reached a failing query.
  EXPECT_EQ(Log().find("\"level\":\"ERROR\""), std::string::npos) << Log();
}

// --- Bootstrap -------------------------------------------------------------------------

TEST_F(CollaborationRoutesTest, BootstrapOfANewWorkspace) {
  const std::string ws = Workspace("ann", "acme");
  const std::string ann = UserID("ann");
  Reply r = Do("GET", Base(ws) + "/bootstrap", "", As("ann"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const qor::json::Value v = r.Json();
  // The exact keys and their order as the bootstrap writes them; Keys lets the comparison check
  // both.
  const std::vector<std::string> keys = {
      "authorizationGeneration", "projects",  "projectMembers",
      "channels",                "channelMembers", "conversations",
      "conversationReadSummaries", "workItems", "milestones",
      "documents",               "files",     "agents",
      "agentSessions",           "connectorInstallations", "cursor"};
  EXPECT_EQ(Keys(v), keys);
  EXPECT_EQ(r.Str("authorizationGeneration"), Generation(ws, ann));
  // A new workspace's cursor is the evt_origin marker rather than the id of a stored event.
  EXPECT_EQ(r.Str("cursor"), "evt_origin");
  const qor::json::Value* projects = v.Find("projects");
  ASSERT_TRUE(projects != nullptr && projects->is_array());
  ASSERT_EQ(projects->elements().size(), 1u);
  EXPECT_EQ(projects->elements()[0].Find("slug")->string_value(), "general");
  const qor::json::Value* members = v.Find("projectMembers");
  ASSERT_TRUE(members != nullptr && members->is_array());
  ASSERT_EQ(members->elements().size(), 1u);
  EXPECT_EQ(members->elements()[0].Find("userId")->string_value(), ann);
  // The single membership is ann's, in the general project.
  EXPECT_EQ(members->elements()[0].Find("projectId")->string_value(),
            projects->elements()[0].Find("id")->string_value());
  // Every other list must be present and empty; the agent lists are empty because SteppingSources
  // returns none.
  for (const std::string& key : keys) {
    if (key == "authorizationGeneration" || key == "cursor" || key == "projects" ||
        key == "projectMembers") {
      continue;
    }
    SCOPED_TRACE(key);
    const qor::json::Value* list = v.Find(key);
    ASSERT_TRUE(list != nullptr && list->is_array());
    EXPECT_TRUE(list->elements().empty());
  }
}

TEST_F(CollaborationRoutesTest, BootstrapRefusals) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "bob", "member");
  // The full problem document, compared byte for byte, trailing newline included.
  const std::string stale_body =
      "{\"code\":\"bootstrap_stale\",\"detail\":\"Workspace access changed while loading. "
      "Fetch a fresh bootstrap before reconnecting.\",\"status\":409,"
      "\"type\":\"https://qor.app/problems/bootstrap_stale\"}\n";

  Reply outsider = Do("GET", Base(ws) + "/bootstrap", "", As("zed"));
  // A non-member's bootstrap is refused with 403, while the event feed answers such a caller with
  // 404; this refusal too carries no-store.
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(outsider.Slug(), "forbidden");
  EXPECT_EQ(outsider.Header("Cache-Control"), "no-store");

  // The generation changes while the lists are read.
  sources_.OnAgents([&] {
    auto n = pool_->Exec(Ctx(),
                         "UPDATE workspace_memberships SET role = 'admin' "
                         "WHERE workspace_id = $1::uuid AND user_id = $2::uuid",
                         {ws, UserID("bob")});
    EXPECT_TRUE(n) << n.error().Message();
  });
  // The step runs while the bootstrap lists agents; the role change made there is expected to
  // change bob's generation, and the bootstrap must then answer 409.
  Reply changed = Do("GET", Base(ws) + "/bootstrap", "", As("bob"));
  // Cleared at once so later bootstraps run without the step; the next one succeeds with 200.
  sources_.OnAgents(nullptr);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.Header("Content-Type"), "application/json");
  EXPECT_EQ(changed.Header("Cache-Control"), "no-store");
  EXPECT_EQ(changed.body, stale_body);
  EXPECT_EQ(Do("GET", Base(ws) + "/bootstrap", "", As("bob")).status, 200);

  // A member without a realtime generation (the schema normally forbids it).
  auto cleared = pool_->ExecScript(
      Ctx(),
      "ALTER TABLE workspace_memberships DROP CONSTRAINT "
      "workspace_memberships_realtime_generation_format;"
      "ALTER TABLE workspace_memberships DISABLE TRIGGER USER;"
      "UPDATE workspace_memberships SET realtime_access_generation = '' WHERE role = 'admin';");
  ASSERT_TRUE(cleared) << cleared.error().Message();
  // The format constraint and the user triggers were taken off so that an empty generation could
  // be stored for the admin, bob; the bootstrap must then refuse with the same stale body.
  Reply none = Do("GET", Base(ws) + "/bootstrap", "", As("bob"));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.Header("Content-Type"), "application/json");
  EXPECT_EQ(none.Header("Cache-Control"), "no-store");
  EXPECT_EQ(none.body, stale_body);
}

// --- Event feed ------------------------------------------------------------------------

TEST_F(CollaborationRoutesTest, EventFeedLimitsAndCursors) {
  const std::string ws = Workspace("ann", "acme");
  // 110 projects make at least 110 events, more than the default page of 100.
  for (int i = 0; i < 110; ++i) MakeProject(ws, "ann", "p-" + std::to_string(i), "private");
  const int64_t total =
      Count("SELECT count(*) FROM collaboration_events WHERE workspace_id = $1::uuid", {ws});
  ASSERT_GE(total, 110);
  const std::string route = Base(ws) + "/realtime/events";
  struct Case {
    const char* query;
    size_t items;
  };
  // Out-of-range and non-integer limits fall back to 100 events, and 500 returns every event
  // because the total is expected to stay within it.
  const Case cases[] = {
      {"?limit=1000", 100},         {"?limit=0", 100},
      {"?limit=-5", 100},           {"?limit=x", 100},
      {"", 100},                    {"?limit=500", static_cast<size_t>(total)},
      {"?limit=7&limit=1000", 7},   {"?limit=%2B3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Do("GET", route + c.query, "", As("ann"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Ids(r).size(), c.items);
  }

  Reply head = Do("GET", route + "?limit=3", "", As("ann"));
  const std::vector<std::string> first = Ids(head);
  ASSERT_EQ(first.size(), 3u);
  // nextCursor is the id of the page's last event.
  EXPECT_EQ(head.Str("nextCursor"), first[2]);
  Reply plain = Do("GET", route + "?limit=2&after=" + first[0], "", As("ann"));
  EXPECT_EQ(Ids(plain), (std::vector<std::string>{first[1], first[2]}));
  // White space around the cursor is trimmed, and a repeated after takes its first value; both
  // give the plain page.
  EXPECT_EQ(Do("GET", route + "?limit=2&after=%20" + first[0] + "%09", "", As("ann")).body,
            plain.body);
  EXPECT_EQ(Do("GET", route + "?limit=2&after=" + first[0] + "&after=" + first[2], "", As("ann"))
                .body,
            plain.body);

  // Cursors that name no event of this workspace.
  const std::string other = Workspace("ann", "other");
  MakeProject(other, "ann", "elsewhere", "private");
  const std::string foreign =
      Text("SELECT id FROM collaboration_events WHERE workspace_id = $1::uuid", {other});
  // Both evt_origin, the cursor a new workspace's bootstrap hands out, and an event id from
  // another workspace are answered with 404 here.
  for (const std::string& after : {std::string("evt_origin"), foreign}) {
    SCOPED_TRACE(after);
    Reply r = Do("GET", route + "?after=" + after, "", As("ann"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Slug(), "not-found");
  }

  // Exactly as many events left as asked for: a cursor, then an empty page without one.
  const std::string last = Text(
      "SELECT id FROM collaboration_events WHERE workspace_id = $1::uuid ORDER BY sequence DESC "
      "LIMIT 1",
      {ws});
  // OFFSET 2 picks the third event from the end, leaving exactly two after it.
  const std::string before_last = Text(
      "SELECT id FROM collaboration_events WHERE workspace_id = $1::uuid ORDER BY sequence DESC "
      "OFFSET 2 LIMIT 1",
      {ws});
  Reply full = Do("GET", route + "?limit=2&after=" + before_last, "", As("ann"));
  EXPECT_EQ(Ids(full).size(), 2u);
  // A full page still carries a cursor; only the following empty page, without one, shows that the
  // end is reached.
  EXPECT_EQ(full.Str("nextCursor"), last);
  Reply end = Do("GET", route + "?limit=2&after=" + last, "", As("ann"));
  EXPECT_EQ(end.status, 200);
  EXPECT_EQ(end.body, "{\"items\":[]}\n");
}

TEST_F(CollaborationRoutesTest, EventFeedSkipsWhatTheCallerMayNotSee) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "bob", "member");
  const std::string route = Base(ws) + "/realtime/events";
  // A member with nothing visible gets an empty page and no cursor.
  EXPECT_EQ(Do("GET", route, "", As("bob")).body, "{\"items\":[]}\n");

  MakeProject(ws, "ann", "secret-1", "private");
  MakeProject(ws, "ann", "secret-2", "private");
  const std::string last = Text(
      "SELECT id FROM collaboration_events WHERE workspace_id = $1::uuid ORDER BY sequence DESC "
      "LIMIT 1",
      {ws});
  Reply hidden = Do("GET", route, "", As("bob"));
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  // The two private-project events are hidden from bob, yet nextCursor moves to the last of them,
  // so a client does not fetch them again.
  EXPECT_EQ(hidden.body, "{\"items\":[],\"nextCursor\":\"" + last + "\"}\n");
  EXPECT_EQ(Do("GET", route + "?after=" + last, "", As("bob")).body, "{\"items\":[]}\n");
  EXPECT_EQ(Ids(Do("GET", route, "", As("ann"))).size(), 2u);
  // A non-member reads nothing.
  EXPECT_EQ(Do("GET", route, "", As("zed")).status, 404);
}

// --- Projects --------------------------------------------------------------------------

TEST_F(CollaborationRoutesTest, ProjectCreateIsIdempotent) {
  const std::string ws = Workspace("ann", "acme");
  const std::string route = Base(ws) + "/projects";
  // Mixed-case slug and padded name: the reply shows the slug lowercased and visibility defaulting
  // to private.
  const std::string body = "{\"slug\":\"Roadmap\",\"name\":\" Roadmap \"}";
  Reply first = Do("POST", route, body, Keyed("ann", "create-1"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Str("visibility"), "private");
  EXPECT_EQ(first.Str("slug"), "roadmap");
  Reply second = Do("POST", route, body, Keyed("ann", "create-1"));
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(Count("SELECT count(*) FROM projects WHERE workspace_id = $1::uuid AND slug = "
                  "'roadmap'",
                  {ws}),
            1);
  // The replay records no second project.created event.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE event_type = "
                  "'project.created' AND aggregate_id = $1",
                  {first.Str("id")}),
            1);
  // The same key with a different body is a conflict and stores nothing: the two projects are the
  // general one and roadmap.
  Reply other = Do("POST", route, "{\"slug\":\"other\",\"name\":\"Other\"}",
                   Keyed("ann", "create-1"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.Slug(), "conflict");
  EXPECT_EQ(Projects(ws), 2);
}

TEST_F(CollaborationRoutesTest, ProjectUpdateAndArchive) {
  const std::string ws = Workspace("ann", "acme");
  const std::string project = MakeProject(ws, "ann", "site", "public");
  const std::string route = Base(ws) + "/projects/" + project;
  // Sends a full update at the given version, with any extra fields placed first.
  auto patch = [&](const std::string& extra, int version) {
    return Do("PATCH", route,
              "{" + extra + "\"name\":\"Site\",\"description\":\"d\",\"visibility\":\"public\","
              "\"archived\":false,\"version\":" + std::to_string(version) + "}",
              As("ann"));
  };
  // Version 0 is refused as a conflict, while a version the project lacks (7) is answered as if
  // the project were absent.
  Reply zero = patch("", 0);
  EXPECT_EQ(zero.status, 409);
  EXPECT_EQ(zero.Slug(), "conflict");
  Reply stale = patch("", 7);
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.Slug(), "not-found");

  // A logo file is stored directly and linked to the project, to see what a PATCH without
  // logoFileId does to it.
  auto file = pool_->QueryRow(
      Ctx(),
      "INSERT INTO files (workspace_id, project_id, storage_key, file_name, mime_type, "
      "size_bytes, metadata) VALUES ($1::uuid, $2, 'objects/lg/site', 'logo', 'image/png', 10, "
      "'{\"purpose\":\"project-logo\"}') RETURNING id",
      {ws, project});
  ASSERT_TRUE(file) << file.error().Message();
  const std::string logo(file->Text(0));
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE projects SET logo_file_id = $2 WHERE id = $1",
                          {project, logo}));
  // Leaving logoFileId out keeps the logo and sending null clears it; each accepted update moves
  // the version on, hence 1 and then 2.
  Reply kept = patch("", 1);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.Str("logoFileId"), logo);
  EXPECT_EQ(kept.Str("description"), "d");
  Reply cleared = patch("\"logoFileId\":null,", 2);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(cleared.Json().Find("logoFileId")->is_null());

  // After the delete, the list keeps the project, flagged archived and sorted after the two active
  // ones.
  const std::string active = MakeProject(ws, "ann", "later", "public");
  EXPECT_EQ(Do("DELETE", route, "", As("ann")).status, 204);
  Reply list = Do("GET", Base(ws) + "/projects", "", As("ann"));
  ASSERT_EQ(list.status, 200);
  const std::vector<std::string> ids = Ids(list);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.back(), project);
  EXPECT_TRUE(list.Json().Find("items")->elements().back().Find("archived")->bool_value());
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  };
  const std::string bob = UserID("bob");
  AddMember(ws, "bob", "member");
  // On an archived project every project and member route must answer 404 not-found, whatever its
  // body.
  const Case gone[] = {
      {"GET", "", ""},
      {"PATCH", "",
       "{\"name\":\"Site\",\"visibility\":\"public\",\"archived\":false,\"version\":4}"},
      {"DELETE", "", ""},
      {"GET", "/members", ""},
      {"PUT", "/members/" + bob, "{\"role\":\"viewer\"}"},
      {"DELETE", "/members/" + UserID("ann"), ""},
  };
  for (const Case& c : gone) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = Do(c.method, route + c.path, c.body, As("ann"));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.Slug(), "not-found");
  }
}

// --- Project members -------------------------------------------------------------------

TEST_F(CollaborationRoutesTest, ProjectMemberChangesDeliverTheirRevocation) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "bob", "member");
  const std::string bob = UserID("bob");
  const std::string project = MakeProject(ws, "ann", "core", "private");
  const std::string member = Base(ws) + "/projects/" + project + "/members/";
  ClearOutbox();

  // The owner role cannot be given here (409), and zed, not a workspace member, cannot be added
  // (404).
  Reply owner = Do("PUT", member + bob, "{\"role\":\"owner\"}", As("ann"));
  EXPECT_EQ(owner.status, 409);
  EXPECT_EQ(owner.Slug(), "conflict");
  Reply stranger = Do("PUT", member + UserID("zed"), "{\"role\":\"viewer\"}", As("ann"));
  EXPECT_EQ(stranger.status, 404);

  // A successful change answers 200 without the pending header once its one revocation has reached
  // tidewire.
  Reply put = Do("PUT", member + bob, "{\"role\":\"contributor\"}", As("ann"));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("X-QOR-Revocation"), "");
  EXPECT_EQ(put.Str("role"), "contributor");
  EXPECT_EQ(put.Str("userId"), bob);
  EXPECT_EQ(Undelivered(bob), 0);
  auto sent = TidewireRequests("/internal/v1/revocations");
  ASSERT_EQ(sent.size(), 1u);
  // The id in the request body names the outbox row, whose delivered_at must now be set.
  const std::string outbox = qor::json::Parse(sent[0].body)->Find("id")->string_value();
  EXPECT_NE(Text("SELECT delivered_at::text FROM collaboration_realtime_revocation_outbox "
                 "WHERE id = $1 AND target_user_id = $2::uuid",
                 {outbox, bob}),
            "<null>");

  Reply removed = Do("DELETE", member + bob, "", As("ann"));
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(Undelivered(bob), 0);
  // The removal sends a second revocation and answers the usual bare 204.
  EXPECT_EQ(TidewireRequests("/internal/v1/revocations").size(), 2u);

  // Not a member of the project (any more): nothing to revoke, nothing sent.
  Reply again = Do("DELETE", member + bob, "", As("ann"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(TidewireRequests("/internal/v1/revocations").size(), 2u);
  EXPECT_EQ(LogCount("realtime revocation failed"), 0u);
}

TEST_F(CollaborationRoutesTest, ProjectMemberChangesWhileTidewireFails) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "bob", "member");
  const std::string bob = UserID("bob");
  const std::string project = MakeProject(ws, "ann", "core", "private");
  const std::string members = Base(ws) + "/projects/" + project + "/members";
  ClearOutbox();
  // Every tidewire call now fails with 500.
  tidewire_.failure_status = 500;
  tidewire_.failing = true;

  Reply put = Do("PUT", members + "/" + bob, "{\"role\":\"viewer\"}", As("ann"));
  // The role change is stored yet answered with 202, the pending header and the member record, and
  // its outbox row stays undelivered.
  ASSERT_EQ(put.status, 202) << put.body;
  EXPECT_EQ(put.Header("X-QOR-Revocation"), "pending");
  EXPECT_EQ(put.Str("userId"), bob);
  EXPECT_EQ(put.Str("role"), "viewer");
  EXPECT_EQ(LogCount("project membership changed but realtime revocation failed"), 1u);
  EXPECT_EQ(Undelivered(bob), 1);
  // The listing shows bob as a member despite the failed delivery.
  Reply listed = Do("GET", members, "", As("ann"));
  EXPECT_NE(listed.body.find("\"userId\":\"" + bob + "\""), std::string::npos);

  Reply removed = Do("DELETE", members + "/" + bob, "", As("ann"));
  ASSERT_EQ(removed.status, 202) << removed.body;
  EXPECT_EQ(removed.Header("X-QOR-Revocation"), "pending");
  EXPECT_EQ(removed.Header("Content-Type"), "application/json");
  // The removal answers with the receipt because 204 has no body, and bob is gone from the listing
  // below.
  EXPECT_EQ(removed.body, "{\"id\":\"" + bob + "\",\"removed\":true}\n");
  EXPECT_EQ(LogCount("project membership removed but realtime revocation failed"), 1u);
  EXPECT_EQ(Do("GET", members, "", As("ann")).body.find(bob), std::string::npos);
  // At least one row, because the row left by the PUT is counted too.
  EXPECT_GE(Undelivered(bob), 1);
  // Each change tried tidewire once, two requests in all.
  EXPECT_EQ(TidewireRequests("/internal/v1/revocations").size(), 2u);
}

// A tidewire address where nothing listens.
class UnreachableTidewireTest : public CollaborationRoutesTest {
 protected:
  std::string TidewireOrigin() override {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);  // bound, never listening: connections are refused
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
};

TEST_F(UnreachableTidewireTest, ProjectMemberChangesStayPending) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "bob", "member");
  const std::string bob = UserID("bob");
  const std::string project = MakeProject(ws, "ann", "core", "private");
  const std::string member = Base(ws) + "/projects/" + project + "/members/" + bob;
  ClearOutbox();
  // A refused connection is handled like an error status: 202 with the pending header, and an
  // undelivered row.
  Reply put = Do("PUT", member, "{\"role\":\"viewer\"}", As("ann"));
  EXPECT_EQ(put.status, 202) << put.body;
  EXPECT_EQ(put.Header("X-QOR-Revocation"), "pending");
  EXPECT_EQ(Undelivered(bob), 1);
  Reply removed = Do("DELETE", member, "", As("ann"));
  EXPECT_EQ(removed.status, 202) << removed.body;
  EXPECT_EQ(removed.body, "{\"id\":\"" + bob + "\",\"removed\":true}\n");
  EXPECT_EQ(LogCount("project membership changed but realtime revocation failed"), 1u);
  // Each failure is logged once.
  EXPECT_EQ(LogCount("project membership removed but realtime revocation failed"), 1u);
}

TEST_F(NoTidewireTest, ProjectMemberChangesAnswerAtOnce) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "bob", "member");
  const std::string bob = UserID("bob");
  const std::string project = MakeProject(ws, "ann", "core", "private");
  const std::string member = Base(ws) + "/projects/" + project + "/members/" + bob;
  // Without tidewire no delivery is tried, so the answers are the plain 200 and 204, with no
  // pending header.
  Reply put = Do("PUT", member, "{\"role\":\"manager\"}", As("ann"));
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("X-QOR-Revocation"), "");
  Reply removed = Do("DELETE", member, "", As("ann"));
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(removed.Header("X-QOR-Revocation"), "");
  // The rows wait for the worker.
  EXPECT_GE(Undelivered(bob), 1);
}

// --- Channels (switched off) -----------------------------------------------------------

TEST_F(CollaborationRoutesTest, ChannelsAreSwitchedOff) {
  const std::string ws = Workspace("ann", "acme");
  const std::string ann = UserID("ann");
  // A channel and its conversation are stored directly, because the service refuses to create
  // them.
  auto stored = pool_->QueryRow(
      Ctx(), "INSERT INTO channels (workspace_id, name) VALUES ($1::uuid, 'lobby') RETURNING id",
      {ws});
  ASSERT_TRUE(stored) << stored.error().Message();
  const std::string lobby(stored->Text(0));
  Text("INSERT INTO conversations (workspace_id, channel_id, kind, title) "
       "VALUES ($1::uuid, $2, 'channel', 'lobby') RETURNING id",
       {ws, lobby});
  // An id in channel form that names no stored channel.
  const std::string nowhere = "chn_" + std::string(32, 'a');
  const std::string route = Base(ws) + "/channels";
  const std::string valid_update =
      "{\"name\":\"Lobby\",\"topic\":\"\",\"visibility\":\"public\",\"archived\":false,"
      "\"version\":1}";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    Fields headers;
    int status;
  };
  // Checks that come before the service's refusal still answer first: an undeclared key gets 400,
  // a 129-byte key and version 0 get 409, and an unknown channel gets 404 for update, delete and
  // membership, though reading it gives 403.
  const Case cases[] = {
      {"list", "GET", "", "", As("ann"), 200},
      {"create", "POST", "", "{\"name\":\"general\",\"kind\":\"text\",\"visibility\":\"public\"}",
       As("ann"), 403},
      {"create with undeclared key", "POST", "", "{\"name\":\"x\",\"color\":\"red\"}", As("ann"),
       400},
      {"create with 129-byte key", "POST", "", "{\"name\":\"x\"}",
       Keyed("ann", std::string(129, 'k')), 409},
      {"read a channel that exists nowhere", "GET", "/" + nowhere, "", As("ann"), 403},
      {"read a stored channel", "GET", "/" + lobby, "", As("ann"), 403},
      {"members of a stored channel", "GET", "/" + lobby + "/members", "", As("ann"), 403},
      {"update at version 0", "PATCH", "/" + nowhere,
       "{\"name\":\"Lobby\",\"visibility\":\"public\",\"version\":0}", As("ann"), 409},
      {"update of an unknown channel", "PATCH", "/" + nowhere, valid_update, As("ann"), 404},
      {"update of a stored channel", "PATCH", "/" + lobby, valid_update, As("ann"), 403},
      {"delete of an unknown channel", "DELETE", "/" + nowhere, "", As("ann"), 404},
      {"delete of a stored channel", "DELETE", "/" + lobby, "", As("ann"), 403},
      {"add to an unknown channel", "PUT", "/" + nowhere + "/members/" + ann, "", As("ann"), 404},
      {"add to a stored channel", "PUT", "/" + lobby + "/members/" + ann, "", As("ann"), 403},
      {"remove from an unknown channel", "DELETE", "/" + nowhere + "/members/" + ann, "",
       As("ann"), 404},
      {"remove from a stored channel", "DELETE", "/" + lobby + "/members/" + ann, "", As("ann"),
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.method, route + c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The list is the one route left on, and it returns no channels although one is stored.
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"items\":[]}\n");
    }
    if (c.status == 403) {
      EXPECT_EQ(r.Slug(), "forbidden");
      EXPECT_EQ(r.Str("detail"), "You do not have permission to perform this action.");
    }
  }
  // Only the stored channel remains and no membership was made, so no revocation was sent.
  EXPECT_EQ(Count("SELECT count(*) FROM channels WHERE workspace_id = $1::uuid", {ws}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM channel_memberships WHERE workspace_id = $1::uuid", {ws}),
            0);
  EXPECT_TRUE(TidewireRequests("/internal/v1/revocations").empty());
  // A non-member of the workspace gets no list.
  EXPECT_EQ(Do("GET", route, "", As("zed")).status, 404);
}

}  // namespace
}  // namespace keelhouse::httpapi
