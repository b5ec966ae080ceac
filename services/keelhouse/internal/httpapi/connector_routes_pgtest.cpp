// The connector catalog, installation and grant routes over the real handler chain: the audit
// events of their own next to the wrapper's, and the service's refusals as the client sees them.
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

class ConnectorRoutesTest : public AgentApiTest {
 protected:
  void SetUp() override {
    // The catalog must be loaded before the base fixture starts. A failed load stops this test's
    // setup.
    ASSERT_TRUE(collaboration::InitConnectorCatalog());
    AgentApiTest::SetUp();
  }
  std::string Installations(const std::string& rest = "") const {
    return At("/connector-installations" + rest);
  }
  // A workspace installation of Google Drive; a project one when project is given.
  std::string MakeInstallation(const std::string& project = "") {
    std::string body = R"({"catalogId":"google-drive","displayName":"Drive","scopeKind":)";
    // With project "p1" the body becomes
    // {"catalogId":"google-drive","displayName":"Drive","scopeKind":"project","projectId":"p1","config":{}}.
    body += project.empty() ? R"("workspace")" : R"("project","projectId":")" + project + "\"";
    body += R"(,"config":{}})";
    Reply r = Do("POST", Installations(), body, As("ann"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("id");
  }
  int64_t AuditCount(std::string_view action, const std::string& resource_id) {
    return Count(
        "SELECT count(*) FROM audit_events WHERE action = $1 AND "
        "resource_id = $2",
        {action, resource_id});
  }
  // The metadata keys of the installation's audit events with this action, sorted.
  std::string AuditMetadata(std::string_view action, const std::string& resource_id) {
    // jsonb_object_keys yields one row per key per event, so two events that each hold requestId
    // aggregate to "requestId,requestId".
    return Text(
        "SELECT string_agg(k, ',' ORDER BY k) FROM audit_events, "
        "jsonb_object_keys(metadata) k WHERE action = $1 AND resource_id = $2",
        {action, resource_id});
  }
};

TEST_F(ConnectorRoutesTest, CatalogAndEmptyLists) {
  Reply catalog = Do("GET", At("/connector-catalog"), "", As("bob"));
  EXPECT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_EQ(Ids(catalog).front(), "google-drive");
  // The empty list is compared as exact text, trailing newline included.
  EXPECT_EQ(Do("GET", Installations(), "", As("bob")).body, "{\"items\":[]}\n");
}

TEST_F(ConnectorRoutesTest, Revoke) {
  const std::string id = MakeInstallation();
  // The second revoke of the same installation still answers 204, and each pass raises the audit
  // count to i.
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    Reply r = Do("DELETE", Installations("/" + id), "", As("ann"));
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(AuditCount("connector.installation.revoked", id), i);
  }
  EXPECT_EQ(AuditMetadata("connector.installation.revoked", id), "requestId,requestId");
  // After revoking, the installation, its grants and its list entry are all gone to the caller.
  EXPECT_EQ(Do("GET", Installations("/" + id), "", As("ann")).status, 404);
  EXPECT_EQ(Do("GET", Installations("/" + id + "/grants"), "", As("ann")).status, 404);
  EXPECT_EQ(Ids(Do("GET", Installations(), "", As("ann"))), std::vector<std::string>{});

  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  Reply missing = Do("DELETE", Installations("/" + unknown), "", As("ann"));
  EXPECT_EQ(missing.status, 404) << missing.body;
  // The unknown id answers 404 and records no revoke event.
  EXPECT_EQ(AuditCount("connector.installation.revoked", unknown), 0);
  // The wrapper's event is keyed by the route pattern and counts every DELETE: two revokes plus
  // the unknown one make 3.
  EXPECT_EQ(AuditCount("api.mutation_requested",
                       "DELETE /api/v1/workspaces/{workspaceID}/connector-installations/"
                       "{installationID}"),
            3);
}

TEST_F(ConnectorRoutesTest, Grants) {
  const std::string id = MakeInstallation();
  const std::string agent = MakeAgent("Helper");
  const std::string grants = Installations("/" + id + "/grants");

  Reply two = Do("PUT", grants, R"({"agentIds":[")" + agent + R"("]})", As("ann"));
  EXPECT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(Ids(two).size(), 2u);  // a read grant and a write grant
  Reply none = Do("PUT", grants, R"({"agentIds":[]})", As("ann"));
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "{\"items\":[]}\n");
  // One event per successful replace, in id order: one agent, then none.
  EXPECT_EQ(Text("SELECT string_agg(metadata->>'agentCount', ',' ORDER BY id) "
                 "FROM audit_events WHERE action = 'connector.grants.replaced'"),
            "1,0");
  EXPECT_EQ(AuditMetadata("connector.grants.replaced", id),
            "agentCount,agentCount,requestId,requestId");

  std::string many = R"({"agentIds":[)";
  // Builds 257 distinct ids, agt_0 through agt_256, so the refusal comes from the count and not
  // from repeats.
  for (int i = 0; i < 257; ++i) many += (i ? ",\"agt_" : "\"agt_") + std::to_string(i) + "\"";
  many += "]}";
  ExpectRefusals({
      {"a repeated agent", "PUT", grants, R"({"agentIds":[")" + agent + R"(",")" + agent + R"("]})",
       "ann", 409, "conflict"},
      {"257 agents", "PUT", grants, many, "ann", 409, "conflict"},
      {"no body", "PUT", grants, "", "ann", 400, "invalid-json"},
  });
  // None of the three refusals added a grants event, so the count stays at the two successful
  // replaces.
  EXPECT_EQ(AuditCount("connector.grants.replaced", id), 2);
}

TEST_F(ConnectorRoutesTest, Create) {
  const std::string project = MakeProject("alpha");
  const std::string drive = R"("catalogId":"google-drive","displayName":"Drive")";
  ExpectRefusals({
      {"api key in the config", "POST", Installations(),
       "{" + drive + R"(,"scopeKind":"workspace","config":{"apiKey":"x"}})", "ann", 403,
       "forbidden"},
      {"client secret deep in the config", "POST", Installations(),
       "{" + drive + R"(,"scopeKind":"workspace","config":{"a":[{"client_secret":"x"}]}})", "ann",
       403, "forbidden"},
      {"project scope without project", "POST", Installations(),
       "{" + drive + R"(,"scopeKind":"project","config":{}})", "ann", 409, "conflict"},
      {"workspace scope with a project", "POST", Installations(),
       "{" + drive + R"(,"scopeKind":"workspace","projectId":")" + project + R"(","config":{}})",
       "ann", 409, "conflict"},
  });

  // The body asks for capability "ads" and provider "other". The reply shows the catalog row's
  // values instead.
  const std::string body =
      "{" + drive + R"(,"capability":"ads","provider":"other","scopeKind":"workspace"})";
  // Keyed sends the request with key "i-1". Repeating the same body under that key answers 201
  // with the identical reply.
  Reply first = Do("POST", Installations(), body, Keyed("ann", "i-1"));
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Str("capability"), "files");
  EXPECT_EQ(first.Str("provider"), "google_drive");
  Reply again = Do("POST", Installations(), body, Keyed("ann", "i-1"));
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.body, first.body);
  // The body is compared after the catalog row replaced capability and provider.
  const std::string renamed =
      R"({"catalogId":"google-drive","displayName":"Other","scopeKind":"workspace"})";
  // The same key with a different displayName is a conflict, and only the first create left a row.
  EXPECT_EQ(Do("POST", Installations(), renamed, Keyed("ann", "i-1")).status, 409);
  EXPECT_EQ(Count("SELECT count(*) FROM connector_installations"), 1);
}

TEST_F(ConnectorRoutesTest, ProjectInstallationsOnlyForProjectMembers) {
  // A private project, so only its members see installations scoped to it.
  collaboration::CreateProjectInput in{"secret", "Secret", "", "private"};
  auto project = collab_->CreateProject(Ctx(), Principal("ann"), ws_, in, {});
  ASSERT_TRUE(project) << project.error().Message();
  const std::string workspace_wide = MakeInstallation();
  const std::string scoped = MakeInstallation(project->value.id);
  EXPECT_EQ(Ids(Do("GET", Installations(), "", As("ann"))),
            (std::vector<std::string>{workspace_wide, scoped}));
  // bob is not a member of the private project, so he sees only the workspace-wide installation.
  EXPECT_EQ(Ids(Do("GET", Installations(), "", As("bob"))),
            std::vector<std::string>{workspace_wide});
}

}  // namespace
}  // namespace keelhouse::httpapi
