// portlatch's privacy receipt route over the real handler chain, the compliance service and
// the store's durable inbox.
#include <chrono>
#include <string>
#include <thread>

#include "libs/crypto/crypto.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"
#include "services/keelhouse/internal/compliance/testing.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/store/compliance_inbox.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;

constexpr std::string_view kComplianceRoutesPath = "/internal/v1/shopify/compliance";

// A receipt body from its members; `extra` is appended inside the object.
std::string Body(std::string_view event_id, std::string_view topic, std::string_view customer,
                 std::string_view orders, std::string_view extra = "",
                 std::string_view body_hex = "", std::string_view shop = "cool-store.myshopify.com") {
  // body_sha256 defaults to 64 'a' characters, so bodies built with the defaults share one digest
  // and only an explicit hex changes it; shop_id is always "1001".
  std::string out = "{\"event_id\":\"" + std::string(event_id) + "\",\"body_sha256\":\"" +
                    (body_hex.empty() ? std::string(64, 'a') : std::string(body_hex)) +
                    "\",\"topic\":\"" + std::string(topic) + "\",\"shop_domain\":\"" +
                    std::string(shop) + "\",\"shop_id\":\"1001\"";
  // An empty customer or order list leaves the key out entirely, which is how the "missing" cases
  // are built; orders is raw JSON, so "null" and "[]" go in as they are.
  if (!customer.empty()) out += ",\"customer_id\":\"" + std::string(customer) + "\"";
  if (!orders.empty()) out += ",\"order_ids\":" + std::string(orders);
  // extra is raw `"key":value` text placed after a comma, so it can add an undeclared key or a
  // second field such as data_request_id.
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// Defaults to a customers/redact receipt for customer "12" with orders ["7","8"]; passing "" for
// orders or customer drops that key from the body.
std::string Redact(std::string_view event_id, std::string_view orders = "[\"7\",\"8\"]",
                   std::string_view extra = "", std::string_view body_hex = "",
                   std::string_view shop = "cool-store.myshopify.com",
                   std::string_view customer = "12") {
  return Body(event_id, "customers/redact", customer, orders, extra, body_hex, shop);
}

class ComplianceRouteTest : public ApiTest {
 protected:
  // The client waits 10 s, longer than the route's 2500 ms receipt limit, so a slow enqueue ends
  // in the handler's own 503 rather than in a client timeout.
  ComplianceRouteTest() { request_timeout_ = 10s; }
  // The service is durable over the real store inbox but a fake repository; it shares clock_ with
  // the test, so deadline_at can be predicted from clock_.Now().
  void Configure(Server& server) override {
    inbox_ = std::make_unique<store::ComplianceInbox>(*db_);
    auto service = compliance::Service::NewDurableService(&repository_, inbox_.get());
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    service_->WithClock(clock_);
    qor::log::LoggerOptions log_options;
    // Every log line goes into log_ under log_mu_; the dead-letter test counts its warnings in the
    // text returned by Log().
    log_options.sink = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.append(line);
    };
    service_->WithLogger(qor::log::Logger(log_options));
    server.WithCompliance(*service_);
  }
  // Adds portlatch's bearer token and the JSON content type; the token test calls Do directly so
  // that the Authorization header is left out.
  Reply Post(std::string body) {
    return Do(
        "POST", kComplianceRoutesPath, std::move(body),
        {{"Authorization", "Bearer " + kPortlatchToken}, {"Content-Type", "application/json"}});
  }
  // Leases the receipt as a worker slot would.
  void Lease(const std::string& event_id) {
    // Claims as worker "w.1" with hash_, leased for 60 s from the test clock; the same worker and
    // hash must then be passed to the mark and retry calls that follow.
    auto item = inbox_->ClaimShopifyCompliance(Ctx(), "w.1", hash_, clock_.Now(),
                                               clock_.Now() + 60s);
    ASSERT_TRUE(item) << item.error().Message();
    ASSERT_TRUE(*item);
    // Checks that the claimed item is the receipt the test just posted.
    ASSERT_EQ((*item)->Request.EventID, event_id);
  }
  // Yields -1 when the key is missing, is not a number or does not fit int64, so a missing count
  // fails an equality check against 0.
  int64_t Number(const Reply& r, std::string_view key) {
    const qor::json::Value json = r.Json();
    const qor::json::Value* v = json.Find(key);
    if (v == nullptr || !v->is_number()) return -1;
    auto n = v->AsInt64();
    return n ? *n : -1;
  }
  // False for a missing or non-boolean key as well as for false, so EXPECT_FALSE on "duplicate"
  // also passes when the key is absent.
  bool Flag(const Reply& r, std::string_view key) {
    const qor::json::Value json = r.Json();
    const qor::json::Value* v = json.Find(key);
    return v != nullptr && v->is_bool() && v->bool_value();
  }

  compliance::testing::FakeRepository repository_;
  // inbox_ is declared before service_, so service_, which holds the raw inbox pointer, is
  // destroyed first.
  std::unique_ptr<store::ComplianceInbox> inbox_;
  std::unique_ptr<compliance::Service> service_;
  // One fixed digest is used as the lease hash for every claim, mark and retry in these tests.
  const std::string hash_ = qor::crypto::Sha256("lease");
};

// The deadline is set when a receipt is first stored: 720 h after the first post, and unchanged by
// the 5 s advance or by the later outcome.
TEST_F(ComplianceRouteTest, SameBodyTwiceIsADuplicateWithTheStoredOutcome) {
  const std::string body = Redact("evt-1");
  const Reply first = Post(body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  EXPECT_EQ(first.Str("event_id"), "evt-1");
  EXPECT_EQ(first.Str("status"), "queued");
  EXPECT_FALSE(Flag(first, "duplicate"));
  EXPECT_EQ(first.Str("deadline_at"), qor::timefmt::FormatRFC3339Nano(clock_.Now() + 720h));
  EXPECT_EQ(Number(first, "target_count"), 0);
  EXPECT_EQ(Number(first, "redacted_resource_count"), 0);

  // Moves the clock so that a recomputed deadline would differ from the stored one.
  clock_.Advance(5s);
  const Reply second = Post(body);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(Flag(second, "duplicate"));
  EXPECT_EQ(second.Str("status"), "queued");
  EXPECT_EQ(second.Str("deadline_at"), first.Str("deadline_at"));

  Lease("evt-1");
  // The outcome record carries 3 and 4, which the next duplicate reply returns as target_count and
  // redacted_resource_count.
  ASSERT_TRUE(inbox_->MarkShopifyComplianceProcessed(
      Ctx(), "evt-1", "w.1", hash_, {"evt-1", "completed", {}, false, 3, 4, {}}, clock_.Now()));
  const Reply processed = Post(body);
  ASSERT_EQ(processed.status, 200) << processed.body;
  EXPECT_TRUE(Flag(processed, "duplicate"));
  EXPECT_EQ(processed.Str("status"), "completed");
  EXPECT_EQ(Number(processed, "target_count"), 3);
  EXPECT_EQ(Number(processed, "redacted_resource_count"), 4);
  EXPECT_EQ(processed.Str("deadline_at"), first.Str("deadline_at"));
}

// Each case keeps event id evt-1 and changes one field, and every one must be refused; even
// reordering ["7","8"] to ["8","7"] counts as other content.
TEST_F(ComplianceRouteTest, SameEventIDWithOtherContentIsAConflict) {
  const std::string first = Body("evt-1", "customers/data_request", "12", "[\"7\",\"8\"]",
                                 "\"data_request_id\":\"55\"");
  ASSERT_EQ(Post(first).status, 200);
  struct Case {
    const char* name;
    std::string body;
  };
  const Case kCases[] = {
      {"another body digest", Body("evt-1", "customers/data_request", "12", "[\"7\",\"8\"]",
                                   "\"data_request_id\":\"55\"", std::string(64, 'b'))},
      {"another shop", Body("evt-1", "customers/data_request", "12", "[\"7\",\"8\"]",
                            "\"data_request_id\":\"55\"", "", "other.myshopify.com")},
      {"another customer", Body("evt-1", "customers/data_request", "13", "[\"7\",\"8\"]",
                                "\"data_request_id\":\"55\"")},
      {"another order list", Body("evt-1", "customers/data_request", "12", "[\"7\"]",
                                  "\"data_request_id\":\"55\"")},
      {"the same orders in another order",
       Body("evt-1", "customers/data_request", "12", "[\"8\",\"7\"]",
            "\"data_request_id\":\"55\"")},
      {"another data request", Body("evt-1", "customers/data_request", "12", "[\"7\",\"8\"]",
                                    "\"data_request_id\":\"56\"")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(c.body);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.Slug(), "conflict");
  }
  // Exactly one row with the first body's orders, customer and data request id shows that no
  // conflicting post replaced or added a row.
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_inbox WHERE order_ids = "
                  "'{7,8}' AND customer_id = '12' AND data_request_id = '55'"),
            1);
}

// Unknown keys and a trailing second value fail at JSON decoding (invalid-json); well-formed
// bodies that break the topic rules fail in the service (invalid-shopify-compliance).
TEST_F(ComplianceRouteTest, RefusesReceiptsThatBreakTheContract) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* slug;
  };
  // 309 'a' characters plus "@example.com" (12 bytes) make the 321-byte address for the length
  // case.
  const std::string long_local(309, 'a');
  const Case kCases[] = {
      {"undeclared key", Redact("e1", "[\"7\"]", "\"phone\":\"555\""), 400, "invalid-json"},
      {"missing order list", Redact("e2", ""), 400, "invalid-shopify-compliance"},
      {"null order list", Redact("e3", "null"), 400, "invalid-shopify-compliance"},
      {"shop redact with an empty list", Body("e4", "shop/redact", "", "[]"), 200, nullptr},
      {"shop redact with orders", Body("e5", "shop/redact", "", "[\"7\"]"), 400,
       "invalid-shopify-compliance"},
      {"shop redact with a customer", Body("e6", "shop/redact", "12", "[]"), 400,
       "invalid-shopify-compliance"},
      {"shop redact without a list", Body("e7", "shop/redact", "", ""), 400,
       "invalid-shopify-compliance"},
      {"e-mail with an upper-case letter",
       Redact("e8", "[]", "\"customer_email\":\"Ann@example.com\""), 400,
       "invalid-shopify-compliance"},
      {"e-mail with two at signs", Redact("e9", "[]", "\"customer_email\":\"a@b@example.com\""),
       400, "invalid-shopify-compliance"},
      {"e-mail of 321 bytes",
       Redact("e10", "[]", "\"customer_email\":\"" + long_local + "@example.com\""), 400,
       "invalid-shopify-compliance"},
      {"second JSON value", Redact("e11") + "{}", 400, "invalid-json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.slug != nullptr) {
      EXPECT_EQ(r.Slug(), c.slug);
    }
  }
  // Only the shop/redact case with an empty list is accepted, so exactly one row is stored.
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_inbox"), 1);
}

// The customer is "" so customer_id is left out, and the address is the only customer reference in
// the body.
TEST_F(ComplianceRouteTest, StoresAnEmailOnlyAsItsDigest) {
  const std::string email = "ann.lee@example.com";
  const Reply r = Post(Redact("evt-mail", "[]", "\"customer_email\":\"" + email + "\"", "",
                              "cool-store.myshopify.com", ""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Text("SELECT encode(customer_email_hash, 'hex') FROM shopify_compliance_inbox"),
            qor::crypto::HexEncode(qor::crypto::Sha256(email)));
  // row_to_json searches every column of the row, so the plain address appears nowhere, not only
  // outside customer_email_hash.
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_inbox i WHERE "
                  "strpos(row_to_json(i)::text, 'ann.lee') > 0"),
            0);
}

// With no Authorization header the request ends in 401 before anything reaches the inbox.
TEST_F(ComplianceRouteTest, NeedsPortlatchsToken) {
  const Reply r =
      Do("POST", kComplianceRoutesPath, Redact("evt-1"), {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_inbox"), 0);
}

TEST_F(ComplianceRouteTest, ASilentDatabaseAnswers503) {
  // Another session holds the shop's inbox lock, so the enqueue cannot get through.
  auto conn = pool_->Begin(Ctx());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The lock is transaction-scoped, so it holds until the Rollback below and keyed to the shop in
  // the body that follows.
  ASSERT_TRUE(conn->AdvisoryXactLock(Ctx(), "qor:shopify-compliance-inbox:cool-store.myshopify.com"));
  const auto started = std::chrono::steady_clock::now();
  const Reply r = Post(Redact("evt-slow"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Slug(), "shopify-compliance-inbox-unavailable");
  EXPECT_EQ(r.Str("title"), "Shopify compliance receipt is unavailable");
  // The lower bound shows the handler waited out its full 2500 ms limit; the upper bound keeps it
  // well under the client's 10 s.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 8s);
  // Rolling back releases the lock; the timed-out receipt left no row behind.
  ASSERT_TRUE(conn->Rollback(Ctx()));
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_inbox"), 0);
  // portlatch's retry of that delivery then goes through.
  EXPECT_EQ(Post(Redact("evt-slow")).status, 200);
}

// The receipt is claimed and retried with "invalid_receipt" in a way the test treats as
// dead-lettered; redeliveries still answer queued and duplicate with a zero count.
TEST_F(ComplianceRouteTest, RedeliveredDeadLetterIsAnsweredQueuedAndLogged) {
  const std::string body = Redact("evt-dead");
  ASSERT_EQ(Post(body).status, 200);
  Lease("evt-dead");
  auto dead = inbox_->RetryShopifyCompliance(Ctx(), "evt-dead", "w.1", hash_, clock_.Now() + 2s,
                                             clock_.Now(), false, "invalid_receipt");
  ASSERT_TRUE(dead) << dead.error().Message();
  ASSERT_TRUE(*dead);
  const std::string warning =
      R"("level":"WARN","msg":"dead-lettered Shopify compliance receipt delivered again",)"
      R"("event_id":"evt-dead","topic":"customers/redact","error_code":"invalid_receipt"})";
  // Each redelivery adds exactly one warning, so after the n-th post the log holds n copies of the
  // line.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const Reply r = Post(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Str("status"), "queued");
    EXPECT_TRUE(Flag(r, "duplicate"));
    EXPECT_EQ(Number(r, "target_count"), 0);
    const std::string log = Log();
    int lines = 0;
    // Restarting the search at at + 1 counts every occurrence of the warning.
    for (std::size_t at = log.find(warning); at != std::string::npos;
         at = log.find(warning, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, n) << log;
  }
  // A receipt that is only queued is not reported.
  ASSERT_EQ(Post(Redact("evt-live", "[\"7\"]", "", "", "live.myshopify.com")).status, 200);
  // The second post is a duplicate of a receipt that is only queued, and the log must never
  // mention it.
  ASSERT_EQ(Post(Redact("evt-live", "[\"7\"]", "", "", "live.myshopify.com")).status, 200);
  EXPECT_EQ(Log().find("evt-live"), std::string::npos);
}

}  // namespace
}  // namespace keelhouse::httpapi
