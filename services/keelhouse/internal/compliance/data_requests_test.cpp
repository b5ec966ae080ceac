/*
 * Tests what the compliance data-request code keeps out of exports and which arguments it refuses.
 * exportSecretKey is checked on a table of member names. sanitizeExportMetadata is checked for
 * removal at any depth, member order, number text and input that is not an object. The Service's
 * list, export and complete calls run over RecordingRepository, which logs every call that reaches
 * the store as one line. Refused cases must show an ErrInvalidRequest error and an empty call log,
 * so each case clears the log first.
 */
#include "services/keelhouse/internal/compliance/data_requests.hpp"

#include <gtest/gtest.h>

#include "libs/base/clock.hpp"
#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"

namespace keelhouse::compliance {
namespace {

// The expected values show that matching ignores case and separators ("X-Api-Key", "api.key", "
// HMAC ") and accepts a secret word inside a longer camel-case name. A bare "token" or "key" is
// not secret, and neither are "cookies" or "authorized", even though "cookie" and "Authorization"
// are.
TEST(ComplianceExportSecretKey, Table) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case kCases[] = {
      {"access_token", true},
      {"accessToken", true},
      {"accessTokenExpiresAt", true},
      {"X-Shopify-Access-Token", true},
      {"X-Api-Key", true},
      {"api.key", true},
      {"client.secret", true},
      {"webhookSigningSecret", true},
      {"password_hash", true},
      {"userPassword", true},
      {"refresh-token", true},
      {"private key", true},
      {"oauthCredentials", true},
      {" HMAC ", true},
      {"Authorization", true},
      {"cookie", true},
      {"raw_body", true},
      {"raw.webhook", true},
      {"token", false},
      {"key", false},
      {"name", false},
      {"email", false},
      {"authorized", false},
      {"webhook_id", false},
      {"cookies", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(exportSecretKey(c.key), c.secret);
  }
}

// Output is compact JSON with members sorted by key and numbers copied as written (1.50 and 1e3
// stay as they are). Arrays keep their length even when their objects become empty. Any input that
// is not a single JSON object becomes "{}", and only the first of several values is read.
TEST(ComplianceExportMetadata, Scrubbed) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;
  };
  const Case kCases[] = {
      {"secret members dropped at every depth, arrays kept",
       R"({"name":"Ann","accessToken":"t","items":[{"client_secret":"s"},{"clientSecret":"x"}]})",
       R"({"items":[{},{}],"name":"Ann"})"},
      {"members sorted, numbers as written", R"({"b":1.50,"a":{"z":1e3,"X-Api-Key":"k"}})",
       R"({"a":{"z":1e3},"b":1.50})"},
      {"nested arrays", R"({"l":[[{"password":"p","id":12}]]})", R"({"l":[[{"id":12}]]})"},
      {"not an object", "[1,2]", "{}"},
      {"a string", R"("x")", "{}"},
      {"not JSON", "{", "{}"},
      {"empty", "", "{}"},
      {"first value only", R"({"a":1} {"b":2})", R"({"a":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeExportMetadata(c.raw), c.want);
  }
}

// Builds 5000 nested objects around {"secret":1}. The output must be exactly the input minus the
// 10 characters of "secret":1, so deep nesting is neither cut off nor reformatted.
TEST(ComplianceExportMetadata, DeepDocument) {
  std::string raw;
  for (int i = 0; i < 5000; ++i) raw += "{\"a\":";
  raw += "{\"secret\":1}";
  for (int i = 0; i < 5000; ++i) raw += "}";
  const std::string out = sanitizeExportMetadata(raw);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_EQ(out.size(), raw.size() - std::string("\"secret\":1").size());
}

// Records what reaches the store; every other repository is unused.
class RecordingRepository final : public Repository,
                                  public ReceiptRepository,
                                  public InboxProcessorRepository {
 public:
  // Logs "list <workspace> [<status>] <limit>" and keeps the time the service passed in, so tests
  // can compare it with the fixture's clock.
  qor::Result<std::vector<DataRequestTarget>> ListShopifyDataRequests(const Ctx&,
                                                                      std::string_view workspace_id,
                                                                      std::string_view status,
                                                                      int limit,
                                                                      qor::Time now) override {
    calls.push_back(qor::StrCat("list ", workspace_id, " [", status, "] ", limit));
    this->now = now;
    return std::vector<DataRequestTarget>{};
  }
  // Every export page has two resources. The first has a member the scrubber keeps ("token") and
  // one it drops ("apiKey"). The second has "null" metadata, which must come back as "{}".
  qor::Result<DataRequestExport> ExportShopifyDataRequest(const Ctx&, std::string_view,
                                                          std::string_view target_id,
                                                          std::string_view cursor, int limit,
                                                          qor::Time) override {
    calls.push_back(qor::StrCat("export ", target_id, " [", cursor, "] ", limit));
    DataRequestExport page;
    page.Resources.resize(2);
    page.Resources[0].Metadata = R"({"token":"t","apiKey":"k"})";
    page.Resources[1].Metadata = "null";
    return page;
  }
  qor::Result<CompleteDataRequestResult> CompleteShopifyDataRequest(const Ctx&, std::string_view,
                                                                    std::string_view target_id,
                                                                    std::string_view actor,
                                                                    qor::Time) override {
    calls.push_back(qor::StrCat("complete ", target_id, " ", actor));
    return CompleteDataRequestResult{};
  }
  // Fails on purpose, because no test here should reach the enqueue or inbox paths.
  qor::Result<compliance::Result> EnqueueShopifyCompliance(const Ctx&, const Request&,
                                                           qor::Time) override {
    return qor::Fail(qor::ErrorKind::kInternal, "unused");
  }
  qor::Result<compliance::Result> ProcessShopifyComplianceInbox(const Ctx&, const Request&,
                                                                qor::Time, qor::Time) override {
    return qor::Fail(qor::ErrorKind::kInternal, "unused");
  }

  // One line per store call, in call order. ExpectRefused requires this to be empty.
  std::vector<std::string> calls;
  qor::Time now{};
};

// Lowercase UUIDs. The ListFilters and CompleteChecksIdentifiers cases show that upper-case or
// non-UUID identifiers are refused.
constexpr const char* kWorkspace = "0b6c3c6e-8d5f-4f4e-9a39-6a2b1d7c9e01";
constexpr const char* kUser = "1c7d4d7f-9e60-4f5f-8b4a-7b3c2e8d0f12";

class ComplianceDataRequestService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one recording object serves as both the repository and the receipt store.
    auto service = Service::NewDurableService(&repo_, &repo_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    // The fake clock lets ListFilters check that the service hands its own clock time to the
    // store.
    service_->WithClock(clock_);
  }
  // Refused before the store was asked.
  template <class T>
  void ExpectRefused(const qor::Result<T>& out) {
    // The error must be an invalid-request error, and no store call may have been logged, which
    // shows validation runs before the repository is called.
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(ErrInvalidRequest));
    EXPECT_TRUE(repo_.calls.empty());
  }

  qor::Ctx ctx_ = qor::Ctx::Background();
  // A fixed instant, so the time the repository sees can be compared exactly.
  qor::FakeClock clock_{qor::Time(std::chrono::seconds(1'800'000'000))};
  RecordingRepository repo_;
  std::unique_ptr<Service> service_;
};

TEST_F(ComplianceDataRequestService, ListFilters) {
  struct Case {
    const char* name;
    const char* workspace;
    const char* status;
    int limit;
    const char* call;  // nullptr: refused
  };
  const std::string ws = kWorkspace;
  // Cases show that a blank status means "pending", "all" drops the filter, and surrounding
  // whitespace (including a tab) is trimmed. Status matching is case-sensitive, the limit must be
  // 1 to 200, and the workspace must be a lowercase UUID.
  const Case kCases[] = {
      {"empty means pending", kWorkspace, "  ", 1, "list [pending] 1"},
      {"all is no filter", kWorkspace, "all", 200, "list [] 200"},
      {"trimmed", kWorkspace, " completed\t", 5, "list [completed] 5"},
      {"retained", kWorkspace, "retained_legal", 5, "list [retained_legal] 5"},
      {"unknown status", kWorkspace, "failed", 5, nullptr},
      {"upper case status", kWorkspace, "Pending", 5, nullptr},
      {"limit 0", kWorkspace, "", 0, nullptr},
      {"limit 201", kWorkspace, "", 201, nullptr},
      {"upper-case workspace", "0B6C3C6E-8D5F-4F4E-9A39-6A2B1D7C9E01", "", 5, nullptr},
      {"workspace not a UUID", "ws", "", 5, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    repo_.calls.clear();
    auto out = service_->ListDataRequests(ctx_, c.workspace, c.status, c.limit);
    if (c.call == nullptr) {
      ExpectRefused(out);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(repo_.calls.size(), 1u);
    std::string want = c.call;
    // The workspace is spliced in after the 5 characters of "list ", so each case's expected line
    // leaves it out. For example, "list [] 200" becomes "list <kWorkspace> [] 200".
    want.insert(5, qor::StrCat(ws, " "));
    EXPECT_EQ(repo_.calls[0], want);
    EXPECT_EQ(repo_.now, clock_.Now());
  }
}

TEST_F(ComplianceDataRequestService, ExportChecksAndScrubs) {
  struct Case {
    const char* name;
    const char* target;
    const char* cursor;
    int limit;
    const char* call;  // nullptr: refused
  };
  // Cases show an export limit of 1 to 100 and a cursor that is empty or a trimmed lowercase UUID.
  // The target must be a decimal number with no sign, no leading zero, not zero, and at most 32
  // digits.
  const Case kCases[] = {
      {"first page", "12", "", 100, "export 12 [] 100"},
      {"cursor trimmed", "9", " 2c7d4d7f-9e60-4f5f-8b4a-7b3c2e8d0f12 ", 1,
       "export 9 [2c7d4d7f-9e60-4f5f-8b4a-7b3c2e8d0f12] 1"},
      {"limit 0", "12", "", 0, nullptr},
      {"limit 101", "12", "", 101, nullptr},
      {"upper-case cursor", "12", "2C7D4D7F-9E60-4F5F-8B4A-7B3C2E8D0F12", 1, nullptr},
      {"cursor not a UUID", "12", "abc", 1, nullptr},
      {"leading zero", "012", "", 1, nullptr},
      {"zero", "0", "", 1, nullptr},
      {"33 digits", "123456789012345678901234567890123", "", 1, nullptr},
      {"32 digits", "12345678901234567890123456789012", "", 1,
       "export 12345678901234567890123456789012 [] 1"},
      {"sign", "+1", "", 1, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    repo_.calls.clear();
    auto out = service_->ExportDataRequest(ctx_, kWorkspace, c.target, c.cursor, c.limit);
    if (c.call == nullptr) {
      ExpectRefused(out);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(repo_.calls.size(), 1u);
    EXPECT_EQ(repo_.calls[0], c.call);
    ASSERT_EQ(out->Resources.size(), 2u);
    // apiKey is dropped and token survives, matching the exportSecretKey table.
    EXPECT_EQ(out->Resources[0].Metadata, R"({"token":"t"})");
    EXPECT_EQ(out->Resources[1].Metadata, "{}");
  }
}

TEST_F(ComplianceDataRequestService, CompleteChecksIdentifiers) {
  EXPECT_TRUE(service_->CompleteDataRequest(ctx_, kWorkspace, "7", kUser));
  ASSERT_EQ(repo_.calls.size(), 1u);
  EXPECT_EQ(repo_.calls[0], qor::StrCat("complete 7 ", kUser));
  // Each tuple breaks exactly one identifier: a non-UUID workspace, a target with a leading zero,
  // a non-UUID user, or an empty target.
  for (auto [ws, target, user] : {std::tuple{"x", "7", kUser},
                                  {kWorkspace, "07", kUser},
                                  {kWorkspace, "7", "user"},
                                  {kWorkspace, "", kUser}}) {
    SCOPED_TRACE(qor::StrCat(ws, " ", target, " ", user));
    // Cleared because the valid call above left one entry, and ExpectRefused requires none.
    repo_.calls.clear();
    ExpectRefused(service_->CompleteDataRequest(ctx_, ws, target, user));
  }
}

}  // namespace
}  // namespace keelhouse::compliance
