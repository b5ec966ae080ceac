// The workspace route table as a whole: which routes exist with which optional services, the plain
// 404 of the ones left out, and the audited agent and connector rows.
#include <algorithm>
#include <fstream>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"
#include "services/keelhouse/internal/operations/keyring_cipher.hpp"
#include "services/keelhouse/internal/operations/oauth.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Every pattern that WorkspaceRoutes() reports begins with this prefix after the method and a
// space, so Holds and the index checks below prepend it to a short suffix to get the full table
// entry.
constexpr std::string_view kPrefix = "/api/v1/workspaces/{workspaceID}";

// The fixture adds real file storage and connector operations services to the AgentApiTest base,
// so that RoutesWith can turn each optional service on or off; two of the tests use the base's
// server_ instead.
class WorkspaceRouteTableTest : public AgentApiTest {
 protected:
  void SetUp() override {
    // The connector catalog is initialised before the base SetUp, so it is in place before
    // anything the base builds.
    ASSERT_TRUE(collaboration::InitConnectorCatalog());
    AgentApiTest::SetUp();
    // An ASSERT inside the base SetUp only returns from that function, so this check keeps the
    // rest of SetUp from running after a fatal failure there.
    if (HasFatalFailure()) return;
    // The process id keeps the storage roots of test binaries running side by side apart.
    root_ = ::testing::TempDir() + "/route_table_" + std::to_string(::getpid());
    auto adapter = filestorage::NewNativeAdapter(root_, "http://127.0.0.1:9", std::string(40, 'k'),
                                                 {.clock = &clock_});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
    auto repo = filestorage::NewPostgres(pool_.get());
    ASSERT_TRUE(repo);
    files_repo_ = std::move(*repo);
    filestorage::Config config;
    config.bucket = "qor-files";
    config.allowed_content_types = {"image/png"};
    config.maximum_size_bytes = 1024;
    config.intent_ttl = std::chrono::minutes(10);
    config.clock = &clock_;
    auto files = filestorage::NewService(config, files_repo_.get(), adapter_.get(), adapter_.get());
    ASSERT_TRUE(files) << files.error().Message();
    files_ = std::move(*files);

    // The keyring file holds one 32-byte key under version 1, base64 encoded. The ofstream is a
    // temporary, so it is flushed and closed at the end of the statement, before LoadAESGCMKeyring
    // reads the file.
    keyring_path_ = root_ + "_keys";
    std::ofstream(keyring_path_, std::ios::trunc)
        << R"({"active_version":1,"keys":{"1":")" << qor::crypto::Base64Std(std::string(32, '\x07'))
        << R"("}})";
    auto keyring = runtimeidentity::LoadAESGCMKeyring(keyring_path_);
    ASSERT_TRUE(keyring) << keyring.error().Message();
    keyring_ = std::make_unique<runtimeidentity::AESGCMKeyring>(std::move(*keyring));
    cipher_ = std::make_unique<operations::KeyringCipher>(*keyring_);
    ops_repo_ = std::make_unique<store::OperationsRepository>(*db_);
    // These tests only count routes and check statuses, so the operations service is built over an
    // exchanger that cannot complete any OAuth exchange.
    exchanger_ = operations::NewUnavailableOAuthExchanger();
    auto ops = operations::Service::NewService(ops_repo_.get(), cipher_.get(), exchanger_.get(),
                                               {.max_connections = 25,
                                                .oauth_ttl = std::chrono::minutes(10),
                                                .approval_ttl = std::chrono::hours(24),
                                                .allowed_return_urls = {},
                                                .provider_redirects = {},
                                                .clock = &clock_});
    ASSERT_TRUE(ops) << ops.error().Message();
    ops_ = std::move(*ops);
  }
  void TearDown() override {
    AgentApiTest::TearDown();
    // The key file lives beside root_ rather than inside it, so it is removed on its own after the
    // base teardown.
    std::remove(keyring_path_.c_str());
  }

  // Each flag attaches one optional service in RoutesWith; all default to off, so {} means the
  // collaboration routes alone.
  struct Options {
    bool files = false;
    bool tidewire = false;
    bool operations = false;
  };
  // The workspace routes of a server over the fixture's collaboration model.
  std::vector<std::string> RoutesWith(Options o) {
    // A new server is built on every call, so no route registration carries over from one
    // configuration to the next.
    Server server(*store_, *authenticator_, qor::log::Logger(qor::log::LoggerOptions{}), Config{},
                  &clock_);
    server.WithCollaboration(*collab_);
    if (o.files) server.WithFileStorage(*files_);
    if (o.tidewire) server.WithTidewire(*proxy_);
    if (o.operations) server.WithOperations(*ops_);
    (void)server.Handler();
    return server.WorkspaceRoutes();
  }
  static bool Holds(const std::vector<std::string>& routes, std::string_view method,
                    std::string_view path) {
    // Only an exact match counts; for example, Holds(routes, "POST", "/typing") looks for "POST
    // /api/v1/workspaces/{workspaceID}/typing".
    return std::find(routes.begin(), routes.end(), qor::StrCat(method, " ", kPrefix, path)) !=
           routes.end();
  }

  std::string root_;
  std::string keyring_path_;
  std::unique_ptr<filestorage::NativeAdapter> adapter_;
  std::unique_ptr<filestorage::Repository> files_repo_;
  std::unique_ptr<filestorage::Service> files_;
  std::unique_ptr<runtimeidentity::AESGCMKeyring> keyring_;
  std::unique_ptr<operations::KeyringCipher> cipher_;
  std::unique_ptr<store::OperationsRepository> ops_repo_;
  std::unique_ptr<operations::OAuthExchanger> exchanger_;
  std::unique_ptr<operations::Service> ops_;
};

TEST_F(WorkspaceRouteTableTest, RoutesPerConfiguration) {
  struct Case {
    const char* name;
    Options options;
    std::size_t routes;
  };
  // The counts give the size of each optional group: file storage and tidewire together add 9
  // routes (103 − 94), and operations adds 2 (105 − 103). With the fixture's tidewire-only server
  // at 99, tidewire alone adds 5 and file storage 4.
  const Case cases[] = {
      {"none of the optional services", {}, 94},
      {"file storage and tidewire", {.files = true, .tidewire = true}, 103},
      {"every optional service", {.files = true, .tidewire = true, .operations = true}, 105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> routes = RoutesWith(c.options);
    EXPECT_EQ(routes.size(), c.routes);
    // A set of the same strings with the same size shows that no route is registered twice.
    EXPECT_EQ(std::set<std::string>(routes.begin(), routes.end()).size(), routes.size());
    // These two rows belong to the core table and must appear in every configuration.
    EXPECT_TRUE(Holds(routes, "PUT", "/connector-installations/{installationID}/grants"));
    EXPECT_TRUE(Holds(routes, "POST", "/agents/{agentID}/schedules/{scheduleId}/toggle"));
    // Comparing the lookup with the flag checks both directions: the row appears when its service
    // is attached and is absent when it is not.
    EXPECT_EQ(Holds(routes, "POST", "/connector-installations/{installationID}/credentials"),
              c.options.operations);
    EXPECT_EQ(Holds(routes, "GET", "/files/{fileId}/content"), c.options.files);
    EXPECT_EQ(Holds(routes, "POST", "/typing"), c.options.tidewire);
  }
  // The agent rows sit in the table's order: after the uploads, before the connector catalog.
  const std::vector<std::string> all =
      RoutesWith({.files = true, .tidewire = true, .operations = true});
  // The ASSERT stops the test before the indexing below can run past the end of a shorter list.
  ASSERT_EQ(all.size(), 105u);
  EXPECT_EQ(all[63], qor::StrCat("DELETE ", kPrefix, "/file-uploads/{intentID}"));
  // Indices 64 to 89 hold 26 agent rows, the same 26 agent routes listed in
  // AuditedAgentAndConnectorRows.
  EXPECT_EQ(all[64], qor::StrCat("GET ", kPrefix, "/agents"));
  EXPECT_EQ(all[89],
            qor::StrCat("POST ", kPrefix, "/agents/{agentID}/schedules/{scheduleId}/toggle"));
  EXPECT_EQ(all[90], qor::StrCat("GET ", kPrefix, "/connector-catalog"));
  EXPECT_EQ(all[97],
            qor::StrCat("GET ", kPrefix, "/connector-installations/{installationID}/grants"));
  EXPECT_EQ(all[99], qor::StrCat("GET ", kPrefix, "/realtime/events"));
}

// The fixture's server has tidewire but neither file storage nor connector operations.
TEST_F(WorkspaceRouteTableTest, AbsentRoutesAreThePlainNotFound) {
  // 99 is the 94 core routes plus the 5 tidewire routes, which agrees with the counts in
  // RoutesWith's cases.
  EXPECT_EQ(server_->WorkspaceRoutes().size(), 99u);
  // The installation id is a well-formed UUID, so these 404s cannot be put down to an id that
  // fails validation.
  const std::string installation =
      At("/connector-installations/00000000-0000-4000-8000-000000000001");
  // The first four paths belong to services this server lacks; the agent path is not in the table
  // under any configuration.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", installation + "/credentials"},
           {"POST", installation + "/oauth/start"},
           {"GET", At("/files/fil_1/content")},
           {"POST", At("/file-uploads")},
           {"GET", At("/agents/agt_1/unknown")},
       }) {
    SCOPED_TRACE(method + " " + path);
    Reply r = Do(method, path, "{}", As("ann"));
    EXPECT_EQ(r.status, 404);
    // This exact plain-text body comes from the router's unmatched-path reply, not from a JSON
    // problem, which tells a missing route apart from a handler's own 404.
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

// Every changing agent and connector route stops before its handler when the audit record cannot be
// stored; the reads go on.
TEST_F(WorkspaceRouteTableTest, AuditedAgentAndConnectorRows) {
  struct Case {
    const char* method;
    std::string path;
    bool audited;
  };
  const std::string a = "/agents/agt_1";
  const std::string s = a + "/sessions/ses_1";
  const std::string i = "/connector-installations/00000000-0000-4000-8000-000000000001";
  // Each read is a GET and each changing method is audited; the order follows the agent and
  // connector rows of the table.
  const Case cases[] = {
      {"GET", "/agents", false},
      {"POST", "/agents", true},
      {"GET", a, false},
      {"PATCH", a, true},
      {"DELETE", a, true},
      {"GET", a + "/sessions", false},
      {"POST", a + "/sessions", true},
      {"PATCH", s, true},
      {"DELETE", s, true},
      {"POST", s + "/restore", true},
      {"PUT", s + "/participants/usr_1", true},
      {"DELETE", s + "/participants/usr_1", true},
      {"GET", a + "/runs", false},
      {"POST", a + "/runs", true},
      {"POST", a + "/runs/run_1/retry", true},
      {"POST", a + "/runs/run_1/stop", true},
      {"GET", a + "/workflows", false},
      {"POST", a + "/workflows", true},
      {"PATCH", a + "/workflows/wf_1", true},
      {"DELETE", a + "/workflows/wf_1", true},
      {"POST", a + "/workflows/wf_1/run", true},
      {"GET", a + "/schedules", false},
      {"POST", a + "/schedules", true},
      {"PATCH", a + "/schedules/sc_1", true},
      {"DELETE", a + "/schedules/sc_1", true},
      {"POST", a + "/schedules/sc_1/toggle", true},
      {"GET", "/connector-catalog", false},
      {"GET", "/connector-installations", false},
      {"POST", "/connector-installations", true},
      {"GET", i, false},
      {"DELETE", i, true},
      {"GET", i + "/grants", false},
      {"PUT", i + "/grants", true},
  };
  // The refusal applies to every request in the loop, so each audited route meets a failing audit
  // insert.
  RefuseWrites("audit_events", "INSERT");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = Do(c.method, At(c.path), "{}", As("ann"));
    if (c.audited) {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Slug(), "audit-unavailable");
      continue;
    }
    // For reads, the three checks show that the route exists and the method is registered without
    // saying what the handler answers; a missing agent, for example, may still return its own 404
    // problem.
    EXPECT_NE(r.status, 503) << r.body;
    EXPECT_NE(r.body, "404 page not found\n");
    EXPECT_NE(r.status, 405) << r.body;
  }
}

// Every path value of every workspace route, in turn, as bytes that are not UTF-8 (the others
// plausible): the route names nothing and says so before anything reaches the database, so
// not even the mutation audit records the attempt.
TEST_F(WorkspaceRouteTableTest, PathValuesThatAreNotUtf8AreNotFound) {
  // This baseline lets the end of the test show that no request added an audit row.
  const int64_t audit_rows = Count("SELECT count(*) FROM audit_events");
  const std::vector<std::string>& routes = server_->WorkspaceRoutes();
  ASSERT_FALSE(routes.empty());
  int requests = 0;
  for (const std::string& route : routes) {
    // Each entry is "METHOD pattern", so the first space divides the method from the path pattern.
    const std::size_t blank = route.find(' ');
    const std::string method = route.substr(0, blank);
    const std::string pattern = route.substr(blank + 1);
    // Each placeholder gets a turn at holding the bad value, and each turn sends two bad values. A
    // pattern with {workspaceID} and {agentID} therefore gives 4 requests.
    for (std::size_t open = pattern.find('{'); open != std::string::npos;
         open = pattern.find('{', open + 1)) {
      for (const char* bad : {"%ff%fe", "%c3%28"}) {
        // The chosen value is bad; every other one is the workspace or a plausible id.
        std::string path;
        // The path is rebuilt from the pattern: the chosen placeholder gets the bad bytes,
        // workspaceID gets the fixture's workspace, and any other gets "x_1". For example, with
        // {agentID} chosen, ".../workspaces/{workspaceID}/agents/{agentID}" becomes
        // ".../workspaces/<ws_>/agents/%ff%fe".
        for (std::size_t at = 0; at < pattern.size();) {
          const std::size_t brace = pattern.find('{', at);
          if (brace == std::string::npos) {
            path += pattern.substr(at);
            break;
          }
          const std::size_t close = pattern.find('}', brace);
          path += pattern.substr(at, brace - at);
          const std::string name = pattern.substr(brace + 1, close - brace - 1);
          path += brace == open ? std::string(bad) : name == "workspaceID" ? ws_ : "x_1";
          at = close + 1;
        }
        SCOPED_TRACE(method + " " + path);
        // GET requests go without a body and every other method sends "{}", so a body decoder
        // meets valid JSON rather than failing first.
        Reply r = Do(method, path, method == "GET" ? "" : "{}", As("ann"));
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(r.Slug(), "not-found") << r.body;
        ++requests;
      }
    }
  }
  // Every route has at least {workspaceID}, so at least 2 requests go out per route; a strict
  // "greater than" also needs some route with a second placeholder to have been exercised.
  EXPECT_GT(requests, 2 * static_cast<int>(routes.size()));
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), audit_rows);
  // A request that reached a failing database call would most likely be logged at ERROR level, so
  // an empty log shows each one ended early.
  EXPECT_EQ(Log().find("\"level\":\"ERROR\""), std::string::npos) << Log();
}

}  // namespace
}  // namespace keelhouse::httpapi
