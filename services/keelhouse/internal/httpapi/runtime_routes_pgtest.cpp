// The workspace's local-runtime routes over the real store: the read of its runtime row, and
// the start and stop that only the installation's command may do.
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Each test gets a fresh workspace, with its creator as owner, a viewer member, and a runtime row
// set to status "ready", generation 3, observed generation 2 and a one-key resources object, so
// every field in the reply can be traced to the row.
class LocalRuntimeRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // If the base setup failed, for example with no database, the fixture stops before using
    // `pool_`.
    if (HasFatalFailure()) return;
    // The process id in the name keeps workspaces from separate test runs apart.
    ws_ = Workspace("ann", "local-runtime-" + std::to_string(::getpid()));
    AddMember(ws_, "vic", "viewer");
    // The UPDATE relies on workspace creation having made a runtime row; the "no runtime row" case
    // deletes that row to get 404.
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "UPDATE workspace_runtimes SET status = 'ready', generation = 3, "
                            "observed_generation = 2, resources = '{\"cpu\": \"1\"}' "
                            "WHERE workspace_id = $1",
                            {ws_}));
  }
  // An empty tail gives the read route; "/start" or "/stop" gives the lifecycle routes.
  std::string Path(std::string_view tail = "") {
    return "/api/v1/workspaces/" + ws_ + "/local-runtime" + std::string(tail);
  }

  std::string ws_;
};

// Both the owner and the viewer may read. Generation 3 appears in both halves of the reply, while
// observedGeneration 2 appears only in "observed".
TEST_F(LocalRuntimeRoutesTest, ReadGivesTheRowWithoutPlacement) {
  for (const char* who : {"ann", "vic"}) {
    SCOPED_TRACE(who);
    Reply r = Do("GET", Path(), "", As(who));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    const qor::json::Value v = r.Json();
    const qor::json::Value* intent = v.Find("intent");
    const qor::json::Value* observed = v.Find("observed");
    ASSERT_TRUE(intent != nullptr && observed != nullptr) << r.body;
    EXPECT_EQ(intent->Find("workspaceId")->string_value(), ws_);
    EXPECT_EQ(intent->Find("phase")->string_value(), "ready");
    EXPECT_EQ(qor::json::Encode(*intent->Find("resources")), "{\"cpu\":\"1\"}");
    EXPECT_EQ(intent->Find("generation")->AsInt64().value_or(0), 3);
    EXPECT_EQ(observed->Find("workspaceId")->string_value(), ws_);
    EXPECT_EQ(observed->Find("generation")->AsInt64().value_or(0), 3);
    EXPECT_EQ(observed->Find("observedGeneration")->AsInt64().value_or(0), 2);
    EXPECT_EQ(observed->Find("phase")->string_value(), "ready");
    ASSERT_NE(observed->Find("conditions"), nullptr);
    EXPECT_EQ(qor::json::Encode(*observed->Find("conditions")), "[]");
    // The placement fields must not appear in the reply at all.
    for (const char* key :
         {"namespace", "serviceName", "serviceAccountUid", "pvcName", "lastReconciledAt"}) {
      EXPECT_EQ(observed->Find(key), nullptr) << key;
    }
  }
}

TEST_F(LocalRuntimeRoutesTest, ReadRefusals) {
  // One workspace is soft-deleted, with a purge date seven days out.
  const std::string gone = Workspace("ann", "local-runtime-gone-" + std::to_string(::getpid()));
  auto deleted = pool_->Exec(Ctx(), "UPDATE workspaces SET deleted_at = now(), "
                                           "purge_after = now() + interval '7 days' WHERE id = $1",
                              {gone});
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // The other keeps its membership but loses its runtime row.
  const std::string bare = Workspace("ann", "local-runtime-bare-" + std::to_string(::getpid()));
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM workspace_runtimes WHERE workspace_id = $1", {bare}));
  struct Case {
    const char* name;
    std::string workspace;
    Fields headers;
    int status;
    const char* slug;
  };
  // The cases follow the order of the checks: authentication, then membership (which a deleted
  // workspace no longer has), then the runtime row.
  const Case kCases[] = {
      {"no user", ws_, {}, 401, "unauthenticated"},
      {"not a member", ws_, As("mallory"), 403, "forbidden"},
      // A deleted workspace has no members any more.
      {"deleted workspace", gone, As("ann"), 403, "forbidden"},
      {"no runtime row", bare, As("ann"), 404, "not-found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", "/api/v1/workspaces/" + c.workspace + "/local-runtime", "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
  }
}

// The 403 is the same for members and non-members, because the handler checks nothing. The audit
// wrapper still stores one attempt per request, and the workspace scope of that row differs by
// membership.
TEST_F(LocalRuntimeRoutesTest, StartAndStopBelongToTheInstallation) {
  // A snapshot of desired_state and status, compared once all cases have run.
  const std::string state_before =
      Text("SELECT desired_state || '/' || status::text FROM workspace_runtimes "
           "WHERE workspace_id = $1",
           {ws_});
  struct Case {
    const char* name;
    const char* identity;
    const char* action;
    bool member;
  };
  const Case kCases[] = {
      {"owner starts", "ann", "/start", true},
      {"owner stops", "ann", "/stop", true},
      {"viewer starts", "vic", "/start", true},
      {"non-member starts", "mallory", "/start", false},
      {"non-member stops", "mallory", "/stop", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string user = UserID(c.identity);
    // The audit resource id is the route pattern as registered, not the concrete path.
    const std::string route = std::string("POST /api/v1/workspaces/{workspaceID}/local-runtime") +
                              c.action;
    // Counting before the request makes the expected "+1" independent of earlier cases and earlier
    // runs.
    const int64_t before =
        Count("SELECT count(*) FROM audit_events WHERE actor_user_id = $1 AND resource_id = $2",
              {user, route});
    Reply r = Do("POST", Path(c.action), "", As(c.identity));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.Slug(), "server-managed-workspaces");
    EXPECT_EQ(r.Str("title"), "Workspace lifecycle belongs to QOR Server");
    EXPECT_EQ(r.Str("detail"), "Use the local QOR Server workspace start or stop command.");
    // For a member, the row carries workspace_id and no candidate key; for a non-member,
    // workspace_id is null and the path's id is kept as the candidate in metadata.
    const std::string where =
        c.member ? "workspace_id = $3 AND NOT metadata ? 'workspaceCandidate'"
                 : "workspace_id IS NULL AND metadata->>'workspaceCandidate' = $3";
    EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE actor_user_id = $1 AND "
                    "action = 'api.mutation_requested' AND resource_type = 'api_route' AND "
                    "resource_id = $2 AND " + where,
                    {user, route, ws_}),
              before + 1);
  }
  // Five refused requests later, the runtime row must read exactly as before.
  EXPECT_EQ(Text("SELECT desired_state || '/' || status::text FROM workspace_runtimes "
                 "WHERE workspace_id = $1",
                 {ws_}),
            state_before);
}

}  // namespace
}  // namespace keelhouse::httpapi
