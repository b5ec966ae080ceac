/*
 * Tests drive HTTPKeelhouse against a local test server and check what each call sends, how
 * answers and statuses are read, and which inputs are refused before any request leaves. The
 * fixture starts the server, writes a service token file in a temporary directory and builds a
 * client from it. Each test sets replies keyed by "METHOD target" and then reads the server's
 * request log. Most tests compare request counts taken before and after a call, so they can tell
 * that a call was sent exactly once or not sent at all.
 */
#include "services/portlatch/internal/gateway/keelhouse.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "libs/base/strcat.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/records_json.hpp"

namespace portlatch::gateway {
namespace {

using qor::StrCat;
using qor::testkit::StandinHttp;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

// Sent as the X-QOR-Workspace-Token header by calls that take a projected token; calls without one
// send no such header.
constexpr const char* kProjected = "projected-token";
constexpr const char* kActor = "qor_actor_abc";

// Builds a reply with a JSON content type and the given status; the body is used exactly as given,
// so it can also be empty, blank or malformed.
StandinReply Json(int status, std::string body) {
  StandinReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Builds one connection record whose capability can be changed, so a test can return a record that
// does not match the capability it asked for.
std::string ConnectionJSON(std::string_view id, std::string_view capability = "files") {
  return StrCat(R"({"id":")", id, R"(","workspace_id":"ws_1","capability":")", capability,
                R"(","provider":"google_drive","display_name":"Drive","external_id":"e",)",
                R"("scopes":["a"],"enabled":true,"lifecycle_cleanup":true,"config":{"k":1},)",
                R"("sync":{"cursor":"c","version":1,"updated_at":"2026-01-01T00:00:00Z"}})");
}

constexpr const char* kCredentialJSON =
    R"({"kind":"oauth2_bearer","secret":"s3cret-value","header":"Authorization","scheme":"Bearer","version":"1"})";

// A keelhouse stand-in: answers by "METHOD target" from a table (204 otherwise) and keeps
// every request.
class KeelhouseTest : public ::testing::Test {
 protected:
  // The URL gets two extra trailing slashes. The URL rule accepts them, and the request targets
  // checked below still begin with a single "/internal".
  void SetUp() override {
    char dir_template[] = "/tmp/portlatch-keelhouse-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    token_path_ = dir_ + "/token";
    WriteToken("service-secret\n");
    // A one-shot reply takes priority over the table; a key found in neither gets an empty 204.
    server_.SetHandler([this](const StandinRequest& req) {
      std::lock_guard lock(mu_);
      // extract removes the entry, so the reply is moved out and served only once; an empty node
      // handle is false and falls through to the table.
      if (auto once = once_.extract(req.method + " " + req.target)) return std::move(once.mapped());
      auto it = replies_.find(req.method + " " + req.target);
      return it == replies_.end() ? StandinReply::Text(204, "") : it->second;
    });
    ASSERT_TRUE(server_.Start().has_value());
    auto client = NewHTTPKeelhouse(server_.base_url() + "//",
                                   std::make_shared<FileSecretSource>(token_path_), nullptr);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    keelhouse_ = std::move(*client);
  }
  void TearDown() override {
    server_.Stop();
    std::system(("rm -rf " + dir_).c_str());
  }

  // Truncates the file on each write, so FileSecretSource sees only the newest content on its next
  // read.
  void WriteToken(const std::string& content) {
    std::ofstream(token_path_, std::ios::trunc | std::ios::binary) << content;
  }
  void Reply(const std::string& key, StandinReply reply) {
    std::lock_guard lock(mu_);
    replies_[key] = std::move(reply);
  }
  // Answered once, ahead of Reply's table: a large body is handed over, not copied.
  void ReplyOnce(const std::string& key, StandinReply reply) {
    std::lock_guard lock(mu_);
    once_[key] = std::move(reply);
  }
  // Gives back an empty request when nothing has been received, so header lookups on it find
  // nothing.
  StandinRequest Last() {
    auto all = server_.requests();
    return all.empty() ? StandinRequest{} : all.back();
  }

  qor::Ctx ctx_ = qor::Ctx::Background();
  std::string dir_;
  std::string token_path_;
  StandinHttp server_;
  std::mutex mu_;
  // The handler runs on the server's thread while tests add replies, so both maps are read and
  // written only under mu_.
  std::map<std::string, StandinReply> replies_;  // guarded by mu_
  std::map<std::string, StandinReply> once_;     // guarded by mu_
  std::unique_ptr<HTTPKeelhouse> keelhouse_;
};

// Each row is checked for acceptance or for its exact error message; the three messages separate a
// malformed URL, a wrong shape and a host that is not internal.
TEST(ParseInternalServiceURL, Rule) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
  };
  const char* kForm =
      "keelhouse URL must be an internal origin without credentials, path, query, or fragment";
  const char* kHost = "keelhouse URL must use loopback or Kubernetes service DNS";
  const Case cases[] = {
      {"http://127.0.0.1:8080", nullptr},
      {"http://127.0.0.1:8080///", nullptr},
      {"https://LOCALHOST:9", nullptr},
      {"http://127.9.9.9", nullptr},
      {"http://[::1]:80/", nullptr},
      {"http://keelhouse.qor.svc:8080", nullptr},
      {"http://keelhouse.qor.svc.", nullptr},
      {"http://keelhouse.qor.svc.cluster.local.", nullptr},
      {"http://127.0.0.1/x", kForm},
      {"http://127.0.0.1/?", kForm},
      {"http://127.0.0.1/?a=1", kForm},
      {"http://127.0.0.1/#f", kForm},
      {"http://u:p@127.0.0.1", kForm},
      {"ftp://127.0.0.1", "invalid keelhouse URL"},
      {"http://", "invalid keelhouse URL"},
      {"127.0.0.1:8080", "invalid keelhouse URL"},
      {"http://10.0.0.1", kHost},
      {"http://keelhouse.example.com", kHost},
      {"http://[::2]", kHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = parseInternalServiceURL(c.input, "keelhouse");
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The scheme is lower-cased and the trailing slash dropped in Origin().
  auto origin = parseInternalServiceURL("HTTP://127.0.0.1:8080/", "keelhouse");
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->Origin(), "http://127.0.0.1:8080");
  // The URL is valid here, so the failure comes from the null token source.
  EXPECT_FALSE(NewHTTPKeelhouse("http://127.0.0.1", nullptr, nullptr).has_value());
}

// The size limit is inclusive: 65536 bytes are returned as written, and 65537 bytes give "too
// large". Blank content gives "empty".
TEST_F(KeelhouseTest, ServiceTokenFile) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  // The content returned at the limit equals the file exactly, so ReadSecret gives back an
  // accepted token without trimming it.
  const Case cases[] = {
      {"at the limit", std::string(65536, 't'), nullptr},
      {"one over", std::string(65537, 't'), "service token is too large"},
      {"white space", " \n\t ", "service token is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteToken(c.content);
    auto got = FileSecretSource(token_path_).ReadSecret(ctx_);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // Ready fails for each bad token file with a single generic message, whichever read error
      // caused it.
      auto call = keelhouse_->Ready(ctx_);
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error().Message(), "keelhouse service authentication is unavailable");
    }
  }
  EXPECT_EQ(FileSecretSource("  ").ReadSecret(ctx_).error().Message(),
            "service token file is not configured");
  EXPECT_EQ(FileSecretSource(dir_ + "/missing").ReadSecret(ctx_).error().Message(),
            "service token is unavailable");
  // None of the failures above reached the server: the token is read before anything is sent.
  EXPECT_EQ(server_.request_count(), 0u);

  // The trailing newline is not part of the Bearer value, and rewriting the file changes the very
  // next call, because the token is read again on each call.
  WriteToken("first\n");
  ASSERT_TRUE(keelhouse_->Ready(ctx_).has_value());
  EXPECT_EQ(Last().Header("Authorization").value_or(""), "Bearer first");
  WriteToken("second");
  ASSERT_TRUE(keelhouse_->Ready(ctx_).has_value());
  EXPECT_EQ(Last().Header("Authorization").value_or(""), "Bearer second");
}

// 1 << 20 is 1048576 bytes. A body of exactly that size is read, and one byte more fails as
// "keelhouse response is invalid" even though the status is 500, so the size check comes before
// the status check.
TEST_F(KeelhouseTest, ResponseLimitsAndStatuses) {
  const std::string at_limit(1 << 20, 'x');
  Reply("GET /internal/v1/runtime-identity/healthz", StandinReply::Text(200, at_limit));
  EXPECT_TRUE(keelhouse_->Ready(ctx_).has_value());
  Reply("GET /internal/v1/runtime-identity/healthz", StandinReply::Text(500, at_limit + "x"));
  auto over = keelhouse_->Ready(ctx_);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "keelhouse response is invalid");

  // A 302 is not followed. It is reported as a rejection whose status KeelhouseStatus recovers,
  // and the count of 3 shows that the redirect target was never fetched.
  Reply("GET /internal/v1/runtime-identity/healthz", StandinReply::Redirect(302, "/elsewhere"));
  auto redirect = keelhouse_->Ready(ctx_);
  ASSERT_FALSE(redirect.has_value());
  EXPECT_EQ(redirect.error().Message(), "keelhouse request was rejected");
  EXPECT_EQ(KeelhouseStatus(redirect.error()), 302);
  EXPECT_EQ(server_.request_count(), 3u);

  Reply("GET /internal/v1/workspaces/ws_1/connections?capability=files",
        StandinReply::Redirect(302, "/elsewhere"));
  auto listed = keelhouse_->ListConnections(ctx_, "ws_1", "files");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(KeelhouseStatus(listed.error()), 302);
  // 404 becomes ErrNotFound and 410 becomes ErrConflict for the connection list.
  Reply("GET /internal/v1/workspaces/ws_1/connections?capability=files", Json(404, "{}"));
  EXPECT_TRUE(keelhouse_->ListConnections(ctx_, "ws_1", "files").error().Is(domain::ErrNotFound));
  Reply("GET /internal/v1/workspaces/ws_1/connections?capability=files", Json(410, "{}"));
  EXPECT_TRUE(keelhouse_->ListConnections(ctx_, "ws_1", "files").error().Is(domain::ErrConflict));
}

// Covers empty, blank and extra content in answers: unknown members are tolerated, while an empty
// body or a second JSON value after the first is refused.
TEST_F(KeelhouseTest, EmptyAndLenientAnswers) {
  // 204 (the stand-in's default) where a record is expected.
  auto job = keelhouse_->ClaimProviderCleanup(ctx_, "worker-1", 60);
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_FALSE(job->has_value());
  Reply("POST /internal/v1/provider-cleanup/jobs/claim", Json(200, R"({"job":null})"));
  job = keelhouse_->ClaimProviderCleanup(ctx_, "worker-1", 60);
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(job->has_value());

  // An empty 200 body for introspection counts as a rejected token rather than a decoding error.
  Reply("POST /internal/v1/runtime-identity/introspect", Json(200, ""));
  EXPECT_EQ(keelhouse_->Authenticate(ctx_, kProjected).error().Message(),
            "projected token was rejected");
  // A blank credential body fails the binding check instead of decoding.
  Reply("GET /internal/v1/workspaces/ws_1/connections/conn-1/credential", Json(200, " "));
  EXPECT_EQ(keelhouse_->ResolveConnectionCredential(ctx_, "ws_1", "conn-1").error().Message(),
            "keelhouse returned an invalid credential binding");

  // The "extra" member is ignored, and the named identity fields are read through.
  Reply("POST /internal/v1/runtime-identity/introspect",
        Json(200, R"({"active":true,"workspace_id":"ws_1","agent_id":"agent-1",)"
                  R"("subject":"s","token_id":"t1","extra":{"x":[1]}})"));
  auto id = keelhouse_->Authenticate(ctx_, kProjected);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->AgentID, "agent-1");
  EXPECT_EQ(id->TokenID, "t1");

  // Trailing content after the first object fails: introspection reports the token as rejected,
  // and the pass-through reports an invalid response.
  Reply("POST /internal/v1/runtime-identity/introspect",
        Json(200, R"({"active":true,"workspace_id":"ws_1"} {})"));
  EXPECT_EQ(keelhouse_->Authenticate(ctx_, kProjected).error().Message(),
            "projected token was rejected");
  Reply("POST /internal/v1/runtime/managed-state/watch", Json(200, R"({"a":1} {})"));
  EXPECT_EQ(keelhouse_->ManagedState(ctx_, kProjected, "watch", "{}").error().Message(),
            "keelhouse response is invalid");
  // A dot is not allowed in the workspace id that keelhouse returns.
  Reply("POST /internal/v1/runtime-identity/introspect",
        Json(200, R"({"active":true,"workspace_id":"ws.1"})"));
  EXPECT_EQ(keelhouse_->Authenticate(ctx_, kProjected).error().Message(),
            "keelhouse returned an invalid workspace identity");
}

// Exercises the list limit, duplicate and mismatched records, local query checks, and the two
// credential endpoints.
TEST_F(KeelhouseTest, ConnectionsAndCredentials) {
  auto list_of = [](int n) {
    std::string body = R"({"connections":[)";
    for (int i = 0; i < n; ++i) body += (i ? "," : "") + ConnectionJSON(StrCat("conn-", i));
    return body + "]}";
  };
  const std::string key = "GET /internal/v1/workspaces/ws_1/connections?capability=files";
  // 25 connections are accepted and 26 are refused, so 25 is the largest list allowed.
  Reply(key, Json(200, list_of(25)));
  auto got = keelhouse_->ListConnections(ctx_, "ws_1", "files");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), 25u);
  Reply(key, Json(200, list_of(26)));
  EXPECT_EQ(keelhouse_->ListConnections(ctx_, "ws_1", "files").error().Message(),
            "keelhouse returned too many connections");
  // Two records with the same id are refused even though both are otherwise valid.
  Reply(key, Json(200, StrCat(R"({"connections":[)", ConnectionJSON("c1"), ",",
                              ConnectionJSON("c1"), "]}")));
  EXPECT_EQ(keelhouse_->ListConnections(ctx_, "ws_1", "files").error().Message(),
            "keelhouse returned duplicate connections");
  // A record whose capability differs from the one asked for ("ads" against "files") is refused.
  Reply(key, Json(200, StrCat(R"({"connections":[)", ConnectionJSON("c1", "ads"), "]}")));
  EXPECT_EQ(keelhouse_->ListConnections(ctx_, "ws_1", "files").error().Message(),
            "keelhouse returned an invalid connection");
  // A dotted workspace id and an unknown capability are refused before sending, so the count does
  // not change.
  const std::size_t before = server_.request_count();
  EXPECT_EQ(keelhouse_->ListConnections(ctx_, "ws.1", "files").error().Message(),
            "invalid connection query");
  EXPECT_EQ(keelhouse_->ListConnections(ctx_, "ws_1", "mail").error().Message(),
            "invalid connection query");
  EXPECT_EQ(server_.request_count(), before);

  Reply("GET /internal/v1/workspaces/ws_1/connections/conn-1/credential",
        Json(200, StrCat(R"({"connection":)", ConnectionJSON("conn-1"), R"(,"credential":)",
                         kCredentialJSON, "}")));
  auto bound = keelhouse_->ResolveConnectionCredential(ctx_, "ws_1", "conn-1");
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  // The config object is kept as its raw JSON text, and Redact replaces the secret wherever it
  // appears.
  EXPECT_EQ(bound->Connection.Config, R"({"k":1})");
  EXPECT_EQ(bound->Credential.Redact("x s3cret-value"), "x [REDACTED]");
  // An unknown credential kind fails while decoding, which gives the generic invalid-response
  // message.
  Reply("GET /internal/v1/workspaces/ws_1/connections/conn-1/credential",
        Json(200, StrCat(R"({"connection":)", ConnectionJSON("conn-1"),
                         R"(,"credential":{"kind":"password","secret":"s"}})")));
  EXPECT_EQ(keelhouse_->ResolveConnectionCredential(ctx_, "ws_1", "conn-1").error().Message(),
            "keelhouse response is invalid");
  // The answer is well formed but belongs to conn-1 while conn-2 was asked for, so the binding
  // check refuses it.
  Reply("GET /internal/v1/workspaces/ws_1/connections/conn-2/credential",
        Json(200, StrCat(R"({"connection":)", ConnectionJSON("conn-1"), R"(,"credential":)",
                         kCredentialJSON, "}")));
  EXPECT_EQ(keelhouse_->ResolveConnectionCredential(ctx_, "ws_1", "conn-2").error().Message(),
            "keelhouse returned an invalid credential binding");

  Reply("GET /internal/v1/workspaces/ws_1/connections/conn-1/lifecycle-credential",
        Json(200, StrCat(R"({"connection":)", ConnectionJSON("conn-1"), R"(,"credential":)",
                         kCredentialJSON, "}")));
  EXPECT_TRUE(keelhouse_->ResolveLifecycleCredential(ctx_, "ws_1", "conn-1").has_value());
}

// A denied allowance is still valid data. The rows show that a limit of 29 or a sync limit of 17,
// a used count above its limit, and a missing reset time are all refused with the same message.
TEST_F(KeelhouseTest, Allowance) {
  struct Case {
    const char* name;
    const char* body;
    bool valid;
  };
  const Case cases[] = {
      {"denied is a success",
       R"({"allowed":false,"used":30,"limit":30,"reset_at":"2026-01-01T00:00:00Z","sync_used":18,"sync_limit":18})",
       true},
      {"limit 29",
       R"({"allowed":true,"used":1,"limit":29,"reset_at":"2026-01-01T00:00:00Z","sync_used":0,"sync_limit":18})",
       false},
      {"sync limit 17",
       R"({"allowed":true,"used":1,"limit":30,"reset_at":"2026-01-01T00:00:00Z","sync_used":0,"sync_limit":17})",
       false},
      {"used 31",
       R"({"allowed":true,"used":31,"limit":30,"reset_at":"2026-01-01T00:00:00Z","sync_used":0,"sync_limit":18})",
       false},
      {"sync used 19",
       R"({"allowed":true,"used":1,"limit":30,"reset_at":"2026-01-01T00:00:00Z","sync_used":19,"sync_limit":18})",
       false},
      {"no reset", R"({"allowed":true,"used":1,"limit":30,"sync_used":0,"sync_limit":18})", false},
  };
  const domain::ProviderCallReservation reservation{"pipeboard", "sync", "ads.pipeboard.read"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply("POST /internal/v1/workspaces/ws_1/connections/conn-1/provider-calls/reserve",
          Json(200, c.body));
    auto got = keelhouse_->ReserveProviderCall(ctx_, "ws_1", "conn-1", reservation);
    EXPECT_EQ(got.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(got.error().Message(), "keelhouse returned an invalid provider call allowance");
    }
  }
  // This reservation is refused before sending, with its own message instead of the allowance
  // error.
  EXPECT_EQ(keelhouse_->ReserveProviderCall(ctx_, "ws_1", "conn-1", {"shopify", "sync", "x"})
                .error()
                .Message(),
            "invalid provider call reservation");
}

// Status handling for compliance differs from the generic translation: 409 maps to
// ErrComplianceReplayConflict, and 404 stays a rejection whose status is still readable.
TEST_F(KeelhouseTest, ComplianceAndInsights) {
  domain::ShopifyComplianceRequest request;
  request.EventID = "evt-1";
  request.BodySHA256 = std::string(64, 'a');
  request.Topic = "customers/redact";
  request.ShopDomain = "demo-shop.myshopify.com";
  request.ShopID = "42";
  request.CustomerID = "7";
  // An order list that is present but empty, as opposed to one left unset.
  request.OrderIDs = std::vector<std::string>{};
  Reply("POST /internal/v1/shopify/compliance", Json(409, "{}"));
  EXPECT_TRUE(keelhouse_->SubmitShopifyCompliance(ctx_, request)
                  .error()
                  .Is(domain::ErrComplianceReplayConflict));
  Reply("POST /internal/v1/shopify/compliance", Json(404, "{}"));
  auto missing = keelhouse_->SubmitShopifyCompliance(ctx_, request);
  // A 404 here is not turned into ErrNotFound, unlike the connection list above.
  EXPECT_FALSE(missing.error().Is(domain::ErrNotFound));
  EXPECT_EQ(KeelhouseStatus(missing.error()), 404);
  Reply("POST /internal/v1/shopify/compliance",
        Json(200, R"({"event_id":"evt-1","status":"received","deadline_at":"2026-02-01T00:00:00Z",)"
                  R"("duplicate":false,"target_count":1,"redacted_resource_count":0})"));
  auto ok = keelhouse_->SubmitShopifyCompliance(ctx_, request);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->TargetCount, 1);

  const std::size_t before = server_.request_count();
  struct Case {
    const char* from;
    const char* to;
    int horizon;
    const char* error;
  };
  // Horizon 14 is outside 7, 30 and 90. One date without the other, a month without zero padding,
  // and a day that does not exist in its month are each refused with their own message.
  const Case cases[] = {
      {"", "", 14, "invalid workspace insights query"},
      {"2026-01-01", "", 30, "invalid workspace insights date range"},
      {"2026-1-01", "2026-01-31", 30, "invalid workspace insights start date"},
      {"2026-01-01", "2026-02-30", 30, "invalid workspace insights end date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(keelhouse_->ReadAccountingSummary(ctx_, "ws_1", c.from, c.to, c.horizon)
                  .error()
                  .Message(),
              c.error);
  }
  // None of the insight checks reached the server.
  EXPECT_EQ(server_.request_count(), before);
  // The query keys are sent in ascending order (from, horizon, to), whatever order the arguments
  // come in.
  Reply("GET /internal/v1/workspaces/ws_1/business-overview?from=2026-01-01&horizon=7&to=2026-01-31",
        Json(200, R"( {"a": 1} )"));
  auto overview = keelhouse_->ReadBusinessOverview(ctx_, "ws_1", "2026-01-01", "2026-01-31", 7);
  ASSERT_TRUE(overview.has_value()) << overview.error().Message();
  // White space around the JSON answer is trimmed before it is returned.
  EXPECT_EQ(*overview, R"({"a": 1})");
  // With no reply set, the empty 204 becomes a distinct "empty" error rather than an empty
  // success.
  EXPECT_TRUE(keelhouse_->ReadAccountingSummary(ctx_, "ws_1", "", "", 90)
                  .error()
                  .Message() == "keelhouse returned an empty workspace insights response");
}

// Authorize decides locally: read and draft are allowed, and the five other risks are denied with
// no approval id.
TEST_F(KeelhouseTest, Authorize) {
  domain::ApprovalRequest request;
  for (const char* risk : {"read", "draft"}) {
    request.Risk = risk;
    auto got = keelhouse_->Authorize(ctx_, "ws_1", "conn-1", request);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Decision, "allowed");
    EXPECT_EQ(got->Reason, "safe explicit action");
  }
  for (const char* risk : {"write", "publish", "spend", "destructive", "raw"}) {
    SCOPED_TRACE(risk);
    request.Risk = risk;
    auto got = keelhouse_->Authorize(ctx_, "ws_1", "conn-1", request);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Decision, "denied");
    EXPECT_EQ(got->Reason,
              "protected actions are unavailable while action controls are being redesigned");
    EXPECT_TRUE(got->ApprovalID.empty());
  }
  // A cancelled context is reported as ErrCanceled even though nothing would be sent.
  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  request.Risk = "read";
  EXPECT_TRUE(keelhouse_->Authorize(cancelled, "ws_1", "conn-1", request)
                  .error()
                  .Is(qor::ErrCanceled));
  // The scope is checked locally, and the final count confirms that Authorize never contacts the
  // server.
  EXPECT_EQ(keelhouse_->Authorize(ctx_, "ws.1", "conn-1", request).error().Message(),
            "action scope is invalid");
  EXPECT_EQ(server_.request_count(), 0u);
}

// What each operation sends: method, target, body and the workload token.
TEST_F(KeelhouseTest, RequestsCarryExactlyTheListedMembers) {
  domain::AuditEvent event;
  event.EventID = "evt";
  event.Risk = "read";
  event.OccurredAt = qor::Time(std::chrono::seconds(1767225600));
  domain::ConnectorInstallationOutcomeRequest outcome;
  outcome.ProjectedToken = kProjected;
  outcome.ActorContext = kActor;
  outcome.AgentID = "agent-1";
  outcome.SessionID = "sess-1";
  outcome.Outcome.OutcomeID = "out_1";
  outcome.Outcome.AttemptCount = 1;

  // call returns only whether the operation succeeded, and the loop ignores it. Many of these get
  // the default empty 204 and may fail to decode, but only the request that was sent is checked.
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* request_line;
    std::string body;
    const char* workspace_token;  // nullptr: none
  };
  const Case cases[] = {
      {"authenticate", [&] { return !!keelhouse_->Authenticate(ctx_, kProjected); },
       "POST /internal/v1/runtime-identity/introspect", "", kProjected},
      {"ready", [&] { return !!keelhouse_->Ready(ctx_); },
       "GET /internal/v1/runtime-identity/healthz", "", nullptr},
      {"actor context with a blank is still sent",
       [&] { return !!keelhouse_->ResolveActorContext(ctx_, "qor_actor_a b", "ws_1"); },
       "POST /internal/v1/agent-context/introspect",
       R"({"token":"qor_actor_a b","workspace_id":"ws_1"})", nullptr},
      {"installation",
       [&] { return !!keelhouse_->ResolveInstallation(ctx_, "inst-1", kProjected, kActor); },
       "POST /internal/v1/connector-installations/inst-1/resolve",
       R"({"actor_context":"qor_actor_abc"})", kProjected},
      {"lifecycle",
       [&] {
         // include_revoked=true appears in the query only when the flag is set; the case below
         // with false sends no query at all.
         return !!keelhouse_->GetProviderLifecycle(ctx_, "ws_1", "conn-1", "shopify", true);
       },
       "GET /internal/v1/workspaces/ws_1/connections/conn-1/provider-lifecycle?include_revoked=true",
       "", nullptr},
      {"lifecycle without revoked",
       [&] {
         return !!keelhouse_->GetProviderLifecycle(ctx_, "ws_1", "conn-1", "google_drive", false);
       },
       "GET /internal/v1/workspaces/ws_1/connections/conn-1/provider-lifecycle", "", nullptr},
      {"claim", [&] { return !!keelhouse_->ClaimProviderCleanup(ctx_, "w-1", 15); },
       "POST /internal/v1/provider-cleanup/jobs/claim", R"({"worker_id":"w-1","lease_seconds":15})",
       nullptr},
      {"heartbeat",
       [&] {
         // The lease token, worker and lease length are sent in the body, and the job id goes in
         // the path.
         return !!keelhouse_->HeartbeatProviderCleanup(ctx_, "job-1", "w-1",
                                                       "lease-token-0123456789", 300);
       },
       "POST /internal/v1/provider-cleanup/jobs/job-1/heartbeat",
       R"({"worker_id":"w-1","lease_token":"lease-token-0123456789","lease_seconds":300})",
       nullptr},
      {"audit", [&] { return !!keelhouse_->RecordAudit(ctx_, "ws_1", "conn-1", event); },
       "POST /internal/v1/workspaces/ws_1/connections/conn-1/audit-events",
       domain::EncodeJson(event), nullptr},
      {"installation outcome",
       [&] { return !!keelhouse_->RecordInstallationOutcome(ctx_, "ws_1", "inst-1", outcome); },
       "POST /internal/v1/workspaces/ws_1/connector-installations/inst-1/usage-outcomes",
       StrCat(R"({"actor_context":"qor_actor_abc","agent_id":"agent-1","session_id":"sess-1",)",
              R"("project_id":"","outcome":)", domain::EncodeJson(outcome.Outcome), "}"),
       kProjected},
      {"delete webhook with a dotted workspace",
       [&] { return !!keelhouse_->DeleteWebhook(ctx_, "ws.1", "conn-1", "shopify", "hook-1"); },
       "DELETE /internal/v1/provider-cleanup/workspaces/ws.1/connections/conn-1/webhooks/shopify/hook-1",
       "", nullptr},
      {"credential",
       [&] { return !!keelhouse_->ResolveConnectionCredential(ctx_, "ws_1", "conn-1"); },
       "GET /internal/v1/workspaces/ws_1/connections/conn-1/credential", "", nullptr},
      {"complete",
       [&] {
         // The braced values fill the completion in order: worker, lease token, revision and
         // completion time; the time is reused from the audit event.
         return !!keelhouse_->CompleteProviderCleanup(
             ctx_, "job-1", {"w-1", "lease-token-0123456789", 3, event.OccurredAt});
       },
       "POST /internal/v1/provider-cleanup/jobs/job-1/complete",
       R"({"worker_id":"w-1","lease_token":"lease-token-0123456789","revision":3,"completed_at":"2026-01-01T00:00:00Z"})",
       nullptr},
      {"fail",
       [&] {
         // The failure carries worker, lease token, retryable flag, error code and time, all
         // encoded as the members listed below.
         return !!keelhouse_->FailProviderCleanup(
             ctx_, "job-1", {"w-1", "lease-token-0123456789", true, "http_500", event.OccurredAt});
       },
       "POST /internal/v1/provider-cleanup/jobs/job-1/fail",
       R"({"worker_id":"w-1","lease_token":"lease-token-0123456789","retryable":true,"error_code":"http_500","failed_at":"2026-01-01T00:00:00Z"})",
       nullptr},
      {"reserve",
       [&] {
         // A source of "interactive" for this provider is accepted, unlike the "sync" reservation
         // refused in the Allowance test.
         return !!keelhouse_->ReserveProviderCall(ctx_, "ws_1", "conn-1",
                                                  {"pipeboard", "interactive", "ads.read"});
       },
       "POST /internal/v1/workspaces/ws_1/connections/conn-1/provider-calls/reserve",
       R"({"provider":"pipeboard","source":"interactive","operation":"ads.read"})", nullptr},
      {"installation audit",
       [&] {
         // The projected token and actor context go in separate places: the token goes in the
         // workspace token header and the actor context in the body.
         domain::ConnectorInstallationAuditRequest audit;
         audit.ProjectedToken = kProjected;
         audit.ActorContext = kActor;
         audit.AgentID = "agent-1";
         audit.SessionID = "sess-1";
         audit.ProjectID = "proj-1";
         audit.Event = event;
         return !!keelhouse_->RecordInstallationAudit(ctx_, "ws_1", "inst-1", audit);
       },
       "POST /internal/v1/workspaces/ws_1/connector-installations/inst-1/audit-events",
       StrCat(R"({"actor_context":"qor_actor_abc","agent_id":"agent-1","session_id":"sess-1",)",
              R"("project_id":"proj-1","event":)", domain::EncodeJson(event), "}"),
       kProjected},
      {"accounting summary",
       [&] { return !!keelhouse_->ReadAccountingSummary(ctx_, "ws_1", "", "", 30); },
       "GET /internal/v1/workspaces/ws_1/accounting/summary?horizon=30", "", nullptr},
      {"computers",
       [&] { return !!keelhouse_->ComputerMCP(ctx_, kProjected, kActor, R"([1])"); },
       "POST /internal/v1/computers/mcp", R"({"actorContext":"qor_actor_abc","request":[1]})",
       kProjected},
      {"workspace",
       [&] { return !!keelhouse_->WorkspaceMCP(ctx_, kProjected, kActor, R"({"a":"<"})"); },
       "POST /internal/v1/workspace/mcp",
       R"({"actorContext":"qor_actor_abc","request":{"a":"\u003c"}})", kProjected},
      {"dm", [&] { return !!keelhouse_->AgentDMMCP(ctx_, kProjected, kActor, R"({"id":1})"); },
       "POST /internal/v1/agent-dm/mcp", R"({"actorContext":"qor_actor_abc","request":{"id":1}})",
       kProjected},
      {"managed state",
       [&] { return !!keelhouse_->ManagedState(ctx_, kProjected, "snapshot", R"({"x":true})"); },
       "POST /internal/v1/runtime/managed-state/snapshot", R"({"x":true})", kProjected},
      {"automation",
       [&] { return !!keelhouse_->AutomationAuthorization(ctx_, kProjected, R"({"a":1})"); },
       "POST /internal/v1/automations/authorization", R"({"a":1})", kProjected},
  };
  // Each case must send exactly one request, and its line, body and headers are compared exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.request_count();
    c.call();
    ASSERT_EQ(server_.request_count(), before + 1);
    const StandinRequest r = Last();
    EXPECT_EQ(r.method + " " + r.target, c.request_line);
    EXPECT_EQ(r.body, c.body);
    // The service token file still holds the fixture's content, so every call carries the same
    // bearer value.
    EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer service-secret");
    EXPECT_EQ(r.Header("Accept").value_or(""), "application/json");
    EXPECT_EQ(r.Header("User-Agent").value_or(""), "QOR-Portlatch/1");
    // Content-Type is set only when there is a body, so GET, DELETE and bodyless calls have none.
    EXPECT_EQ(r.Header("Content-Type").has_value(), !c.body.empty());
    if (c.workspace_token == nullptr) {
      EXPECT_FALSE(r.Header("X-QOR-Workspace-Token").has_value());
    } else {
      EXPECT_EQ(r.Header("X-QOR-Workspace-Token").value_or(""), c.workspace_token);
    }
  }

  // The following calls are refused locally, so the request count must stay the same.
  const std::size_t before = server_.request_count();
  // ResolveActorContext above sent this same blank-containing actor context as it was, but
  // installation resolution refuses it before sending.
  EXPECT_EQ(keelhouse_->ResolveInstallation(ctx_, "inst-1", kProjected, "qor_actor_a b")
                .error()
                .Message(),
            "connector installation context is invalid");
  auto bad_scope = outcome;
  bad_scope.SessionID = "sess:1";
  EXPECT_EQ(keelhouse_->RecordInstallationOutcome(ctx_, "ws_1", "inst-1", bad_scope)
                .error()
                .Message(),
            "invalid connector installation outcome scope");
  // Only known operation names can reach the managed-state path, because the operation becomes a
  // path segment.
  EXPECT_EQ(keelhouse_->ManagedState(ctx_, kProjected, "other", "{}").error().Message(),
            "invalid managed state operation");
  // The provider is checked here, while the dotted workspace id accepted earlier for this call is
  // allowed.
  EXPECT_EQ(keelhouse_->DeleteWebhook(ctx_, "ws.1", "conn-1", "gmail", "h").error().Message(),
            "invalid webhook deletion");
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(KeelhouseTest, RawAnswerLimits) {
  // An attachment near 90 MiB passes; a snapshot over 2 MiB and an authorization over 16 KiB
  // do not; an envelope over 1 MiB is never sent.
  // Built in place and handed to the stand-in whole: copies of 89 MiB would dominate the time.
  std::string big((89 << 20) + 2, 'a');
  // (89 << 20) + 2 bytes with a quote at each end is one JSON string holding 89 MiB of 'a', i.e.
  // 93,323,266 bytes in all.
  big.front() = big.back() = '"';
  // The size is saved first, because big is moved into the reply on the next line and is empty
  // afterwards.
  const std::size_t big_size = big.size();
  ReplyOnce("POST /internal/v1/runtime/managed-state/attachment", Json(200, std::move(big)));
  auto attachment = keelhouse_->ManagedState(ctx_, kProjected, "attachment", "{}");
  ASSERT_TRUE(attachment.has_value()) << attachment.error().Message();
  EXPECT_EQ(attachment->size(), big_size);
  // 2 << 20 letters plus two quotes is 2,097,154 bytes, just over the 2 MiB answer limit for a
  // snapshot, while the attachment above is far larger.
  Reply("POST /internal/v1/runtime/managed-state/snapshot",
        Json(200, StrCat("\"", std::string(2 << 20, 'a'), "\"")));
  EXPECT_EQ(keelhouse_->ManagedState(ctx_, kProjected, "snapshot", "{}").error().Message(),
            "keelhouse response is invalid");
  // 16 << 10 letters plus two quotes is 16,386 bytes, just over 16 KiB.
  Reply("POST /internal/v1/automations/authorization",
        Json(200, StrCat("\"", std::string(16 << 10, 'a'), "\"")));
  EXPECT_FALSE(keelhouse_->AutomationAuthorization(ctx_, kProjected, "{}").has_value());
  const std::size_t before = server_.request_count();
  // The request value alone is 1 << 20 plus 2 bytes and the actor context makes the envelope
  // longer still, so it is over 1 MiB and is refused before sending.
  EXPECT_EQ(keelhouse_->AgentDMMCP(ctx_, kProjected, kActor,
                                   StrCat("\"", std::string(1 << 20, 'a'), "\""))
                .error()
                .Message(),
            "keelhouse request is invalid");
  EXPECT_EQ(server_.request_count(), before);
}

}  // namespace
}  // namespace portlatch::gateway
