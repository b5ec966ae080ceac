// The receivers in front of the real keelhouse client, with keelhouse played by a recording
// stand-in, so the records are checked as keelhouse receives them.

#include "services/portlatch/internal/webhooks/shopify.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "libs/base/strcat.hpp"
#include "libs/testkit/standin_http.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/portlatch/internal/gateway/keelhouse.hpp"
#include "services/portlatch/internal/webhooks/webhooks_testing.hpp"

namespace portlatch::webhooks {
namespace {

using namespace std::chrono_literals;
using qor::StrCat;
using qor::testkit::StandinReply;
using testing::kCurrent;
using testing::kPrevious;
using testing::Sign;

// Shop domain the default delivery sends in both the shop header and the body; the table expects a
// case difference in either place to be refused.
constexpr std::string_view kShop = "acme-store.myshopify.com";
constexpr std::string_view kComplianceResult =
    R"({"event_id":"e","status":"received","deadline_at":"2027-02-01T00:00:00Z","duplicate":false,"target_count":1,"redacted_resource_count":0})";
// Fixed time for the uninstall receiver's clock, equal to the default triggered-at. The age rows
// step exactly 24 h back or 5 min forward from it, then one second past each bound.
const qor::Time kNow = qor::Time(std::chrono::sys_days(std::chrono::year(2027) / 1 / 15)) + 12h;

// One delivery, signed with `secret` unless `signature` is set.
struct Delivery {
  // The defaults describe a valid customer redaction delivery, and each table row copies them and
  // changes only what it tests.
  std::string path = "/webhooks/shopify/compliance";
  std::string method = "POST";
  std::string query;
  std::string topic = "customers/redact";
  std::string shop = std::string(kShop);
  std::string id = "Evt-1A";
  std::string version = "2026-07";
  std::string content_type = "application/json";
  std::string triggered = "2027-01-15T12:00:00Z";
  // The first ComplianceTable row repeats this body's ids and e-mail in its expected record.
  // Editing these values means editing that record too; the hash follows automatically.
  std::string body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42,"email":"a@b.example","phone":"+1 555"},"orders_to_redact":[3,1]})";
  // Key Build signs the body with; rows set it to the previous secret to test rotation.
  std::string secret = std::string(kCurrent);
  // When set, this is sent as is in place of the computed signature, for the malformed-signature
  // rows.
  std::optional<std::string> signature;
  // These are added after the standard headers and bypass omit, so a name already present is sent
  // a second time.
  std::vector<std::pair<std::string, std::string>> extra;
  // Exact header names Build leaves out of the standard set.
  std::vector<std::string> omit;

  // The target carries "?query" only when a query is set, and has_query follows the same test, so
  // the query-string rows reach the receiver as a real query.
  qor::net::Request Build() const {
    qor::net::Request r;
    r.method = method;
    r.path = path;
    r.raw_query = query;
    r.has_query = !query.empty();
    r.target = query.empty() ? path : StrCat(path, "?", query);
    r.body = body;
    // Skips any standard header whose name is listed in omit; the match is exact, so omit entries
    // must use the spelling below.
    auto add = [&](std::string_view name, std::string_view value) {
      for (const std::string& o : omit) {
        if (o == name) return;
      }
      r.headers.Add(name, value);
    };
    // The signature is computed over the final body, so rows that replace or pad the body stay
    // validly signed unless they also set signature.
    add("X-Shopify-Hmac-Sha256", signature ? *signature : Sign(secret, body));
    add("X-Shopify-Topic", topic);
    add("X-Shopify-Shop-Domain", shop);
    add("X-Shopify-Webhook-Id", id);
    add("X-Shopify-Api-Version", version);
    add("X-Shopify-Triggered-At", triggered);
    add("Content-Type", content_type);
    // Extras bypass add, which is how rows duplicate the signature or topic header.
    for (const auto& [name, value] : extra) r.headers.Add(name, value);
    return r;
  }
};

// Keeps the other defaults, such as the triggered-at equal to kNow. It takes its own path and
// topic, an upper-case UUID-shaped id that the record is expected to lower-case, and a body
// holding only an id.
Delivery Uninstall() {
  Delivery d;
  d.path = "/webhooks/shopify/app-uninstalled";
  d.topic = "app/uninstalled";
  d.id = "0B4F8D2C-1A2B-4C3D-8E9F-0123456789AB";
  d.body = R"({"id":123456789})";
  return d;
}

class WebhookReceivers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keelhouse_.Start());
    // Every recorded request is answered with whatever reply_ holds at that moment; the lock pairs
    // with Reply, which tests call to switch answers mid-test.
    keelhouse_.SetHandler([this](const qor::testkit::StandinRequest&) {
      std::lock_guard l(mu_);
      return reply_;
    });
    // Only the current secret is written. The previous path is named but left absent, which is why
    // a delivery signed with the previous secret is refused in the table.
    current_ = dir_.Write("current", kCurrent);
    previous_ = dir_.Path("previous");
    auto client = gateway::NewHTTPKeelhouse(
        keelhouse_.base_url(),
        std::make_shared<gateway::FileSecretSource>(dir_.Write("token", "svc-token-0123456789")),
        nullptr);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // The source is built from paths, and RotationFollowsThePreviousFile rewrites and deletes the
    // previous file after construction; the tests expect deliveries to follow those changes.
    auto source = NewFileComplianceSecretSource(current_, previous_);
    ASSERT_TRUE(source);
    source_ = *source;
    // Both handlers receive raw pointers to source_ and client_. Member order destroys compliance_
    // and uninstall_ before those members.
    auto compliance = NewShopifyComplianceHandler(&source_, client_.get());
    ASSERT_TRUE(compliance) << compliance.error().Message();
    compliance_ = std::move(*compliance);
    // Only the uninstall handler takes the fake clock, which its age window rows depend on.
    auto uninstall = NewShopifyAppUninstalledHandler(&source_, client_.get(), &clock_);
    ASSERT_TRUE(uninstall) << uninstall.error().Message();
    uninstall_ = std::move(*uninstall);
  }
  void Reply(StandinReply r) {
    std::lock_guard l(mu_);
    reply_ = std::move(r);
  }
  qor::net::Response Deliver(const Delivery& d) {
    qor::net::Request r = d.Build();
    // Routes on the path suffix alone: the uninstall path goes to the uninstall handler, and every
    // other path, unknown ones included, goes to the compliance handler.
    return d.path.ends_with("app-uninstalled") ? uninstall_->ServeHTTP(r) : compliance_->ServeHTTP(r);
  }
  // The body of the last record keelhouse received, or "" when none came.
  std::string LastRecord() const {
    auto requests = keelhouse_.requests();
    return requests.empty() ? "" : requests.back().body;
  }

  // One table case: a trace name, an edit to the base delivery, the expected status, and either an
  // empty detail for acceptance or the problem detail text expected in the body.
  struct Row {
    const char* name;
    std::function<void(Delivery&)> change;
    int status;
    std::string detail;  // "" for an accepted delivery
    std::string record = {};  // when set, the exact record keelhouse received
  };
  // Each row runs on its own copy of base, so no row's edits leak into the next. Every response,
  // accepted or not, must carry the no-store and nosniff headers.
  void Walk(Delivery base, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Delivery d = base;
      row.change(d);
      // Counting before delivery lets an accepted row prove that exactly one record reached
      // keelhouse.
      const std::size_t before = keelhouse_.request_count();
      qor::net::Response res = Deliver(d);
      EXPECT_EQ(res.status, row.status) << res.body;
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
      if (row.detail.empty()) {
        EXPECT_EQ(res.body, "");
        ASSERT_EQ(keelhouse_.request_count(), before + 1);
      } else {
        // The detail is matched as a quoted JSON member, for example "detail":"Webhook body is too
        // large", so a detail that is only a prefix of another won't match.
        EXPECT_NE(res.body.find(StrCat("\"detail\":\"", row.detail, "\"")), std::string::npos)
            << res.body;
        EXPECT_EQ(res.headers.Get("Content-Type"), "application/problem+json");
      }
      // Rows that set record also pin the exact serialized record, key order included; others
      // check only status, headers and body.
      if (!row.record.empty()) {
        EXPECT_EQ(LastRecord(), row.record);
      }
    }
  }

  testing::ScratchDir dir_;
  qor::testkit::StandinHttp keelhouse_;
  std::mutex mu_;
  StandinReply reply_ = StandinReply::Text(200, std::string(kComplianceResult));
  std::string current_;
  std::string previous_;
  std::unique_ptr<gateway::HTTPKeelhouse> client_;
  FileComplianceSecretSource source_;
  std::unique_ptr<ShopifyComplianceHandler> compliance_;
  std::unique_ptr<ShopifyAppUninstalledHandler> uninstall_;
  qor::FakeClock clock_{kNow};
};

// Lower-case hex SHA-256 of a body, used to build the body_sha256 and bodySHA256 fields of
// expected records.
std::string Sha(std::string_view body) { return qor::crypto::Sha256Hex(body); }

// Comma-separated ids from 1 to n, for example Ids(3) gives 1,2,3; an n below 1 gives an empty
// string.
std::string Ids(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += StrCat(i > 1 ? "," : "", i);
  return out;
}

TEST_F(WebhookReceivers, ComplianceTable) {
  const std::string redact_body = Delivery().body;
  // Trailing spaces bring the valid body to exactly 65536 bytes, the largest the compliance
  // receiver accepts. The JSON stays valid and the signature is computed over the padded text, so
  // one more space yields 413 for size alone.
  const std::string padded = redact_body + std::string(65536 - redact_body.size(), ' ');
  // Expected records carry numeric ids as strings and keep order ids in payload order, so [3,1]
  // becomes ["3","1"]; the phone number never appears. Of the content-type parameters, only
  // charset is accepted.
  const std::vector<Row> rows = {
      {"customer redaction", [](Delivery&) {}, 200, "",
       StrCat(R"({"event_id":"Evt-1A","body_sha256":")", Sha(redact_body),
              R"(","topic":"customers/redact","shop_domain":"acme-store.myshopify.com","shop_id":"7","customer_id":"42","customer_email":"a@b.example","order_ids":["3","1"]})")},
      {"shop redaction",
       [](Delivery& d) {
         d.topic = "shop/redact";
         // Shop redaction has no customer, yet its record still carries an empty order_ids list.
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com"})";
       },
       200, "",
       StrCat(R"({"event_id":"Evt-1A","body_sha256":")",
              Sha(R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com"})"),
              R"(","topic":"shop/redact","shop_domain":"acme-store.myshopify.com","shop_id":"7","order_ids":[]})")},
      {"data request, upper-case e-mail only",
       [](Delivery& d) {
         d.topic = "customers/data_request";
         // Here the record is expected to lower-case the e-mail, omit any customer id and turn
         // data_request.id into the string "9".
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","orders_requested":[],"customer":{"email":"A@B.Example"},"data_request":{"id":9}})";
       },
       200, "",
       StrCat(R"({"event_id":"Evt-1A","body_sha256":")",
              Sha(R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","orders_requested":[],"customer":{"email":"A@B.Example"},"data_request":{"id":9}})"),
              R"(","topic":"customers/data_request","shop_domain":"acme-store.myshopify.com","shop_id":"7","customer_email":"a@b.example","order_ids":[],"data_request_id":"9"})")},
      {"charset parameter", [](Delivery& d) { d.content_type = "application/json; charset=UTF-8"; }, 200, ""},
      {"another parameter", [](Delivery& d) { d.content_type = "application/json; x=1"; }, 400,
       "Webhook metadata is invalid"},
      {"body of 65536 bytes", [&](Delivery& d) { d.body = padded; }, 200, ""},
      {"body of 65537 bytes", [&](Delivery& d) { d.body = padded + " "; }, 413, "Webhook body is too large"},
      {"previous secret without a previous file",
       [](Delivery& d) { d.secret = std::string(kPrevious); }, 401, "Webhook signature is invalid"},
      {"signature of 31 bytes",
       [](Delivery& d) { d.signature = qor::crypto::Base64Std(std::string(31, 'x')); }, 401,
       "Webhook signature is invalid"},
      {"signature of 33 bytes",
       [](Delivery& d) { d.signature = qor::crypto::Base64Std(std::string(33, 'x')); }, 401,
       "Webhook signature is invalid"},
      {"signature without padding",
       [](Delivery& d) {
         std::string s = Sign(kCurrent, d.body);
         // Drops the last base64 character, which for a 32-byte digest is the single '=' pad, so
         // an otherwise correct HMAC must still be refused.
         s.pop_back();
         d.signature = s;
       },
       401, "Webhook signature is invalid"},
      {"signature sent twice",
       [](Delivery& d) { d.extra.push_back({"X-Shopify-Hmac-Sha256", Sign(kCurrent, d.body)}); }, 401,
       "Webhook signature is invalid"},
      {"no signature", [](Delivery& d) { d.omit.push_back("X-Shopify-Hmac-Sha256"); }, 401,
       "Webhook signature is invalid"},
      {"content encoding", [](Delivery& d) { d.extra.push_back({"Content-Encoding", "identity"}); },
       400, "Webhook metadata is invalid"},
      {"empty content encoding", [](Delivery& d) { d.extra.push_back({"Content-Encoding", ""}); },
       400, "Webhook metadata is invalid"},
      {"comma in a header", [](Delivery& d) { d.id = "Evt-1A,Evt-2"; }, 400,
       "Webhook metadata is invalid"},
      {"topic sent twice", [](Delivery& d) { d.extra.push_back({"X-Shopify-Topic", d.topic}); }, 400,
       "Webhook metadata is invalid"},
      {"other version", [](Delivery& d) { d.version = "2026-04"; }, 400, "Webhook metadata is invalid"},
      {"upper-case shop header", [](Delivery& d) { d.shop = "Acme-store.myshopify.com"; }, 400,
       "Webhook metadata is invalid"},
      {"uninstall topic", [](Delivery& d) { d.topic = "app/uninstalled"; }, 400,
       "Webhook topic is not a compliance topic"},
      {"orders null",
       [](Delivery& d) {
         // A null or absent order list is refused, while the empty list in the next row but one is
         // accepted.
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42},"orders_to_redact":null})";
       },
       400, "Webhook payload is invalid"},
      {"orders absent",
       [](Delivery& d) { d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42}})"; },
       400, "Webhook payload is invalid"},
      {"orders empty",
       [](Delivery& d) {
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42},"orders_to_redact":[]})";
       },
       200, ""},
      {"customer without id or e-mail",
       [](Delivery& d) {
         // A customer needs a non-null id or a non-empty e-mail; a null id with an empty e-mail is
         // refused.
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":null,"email":""},"orders_to_redact":[]})";
       },
       400, "Webhook payload is invalid"},
      {"order id 0",
       [](Delivery& d) {
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42},"orders_to_redact":[0]})";
       },
       400, "Webhook payload is invalid"},
      {"repeated order id",
       [](Delivery& d) {
         // Duplicate order ids are refused rather than merged.
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42},"orders_to_redact":[5,5]})";
       },
       400, "Webhook payload is invalid"},
      {"10001 order ids",
       [](Delivery& d) {
         // About 49000 bytes, still under the 65536-byte body limit, so the refusal comes from the
         // count of 10001 ids, one past the 10000 accepted below.
         d.body = StrCat(R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42},"orders_to_redact":[)",
                         Ids(10001), "]}");
       },
       400, "Webhook payload is invalid"},
      {"10000 order ids",
       [](Delivery& d) {
         d.body = StrCat(R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42},"orders_to_redact":[)",
                         Ids(10000), "]}");
       },
       200, ""},
      {"unknown key inside the customer",
       [](Delivery& d) {
         // Unknown keys are refused both inside customer and at the top level, in the next row.
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42,"name":"x"},"orders_to_redact":[]})";
       },
       400, "Webhook payload is invalid"},
      {"unknown key at the top",
       [](Delivery& d) {
         d.body = R"({"shop_id":7,"shop_domain":"acme-store.myshopify.com","customer":{"id":42},"orders_to_redact":[],"x":1})";
       },
       400, "Webhook payload is invalid"},
      {"shop domain differing in case",
       [](Delivery& d) {
         // The body's shop_domain must equal the header exactly, case included.
         d.body = R"({"shop_id":7,"shop_domain":"ACME-store.myshopify.com","customer":{"id":42},"orders_to_redact":[]})";
       },
       400, "Webhook payload is invalid"},
      {"query string", [](Delivery& d) { d.query = "x=1"; }, 404, "Unknown webhook endpoint"},
      {"GET", [](Delivery& d) { d.method = "GET"; }, 404, "Unknown webhook endpoint"},
  };
  // Walk copies Delivery() for each row, so every row starts from the compliance defaults.
  Walk(Delivery(), rows);
}

// The uninstall receiver is stricter: no content-type parameter at all, a UUID webhook id, and a
// triggered-at no more than 24 h before or 5 min after the fake clock.
TEST_F(WebhookReceivers, UninstallTable) {
  const std::string body = Uninstall().body;
  // 4096 bytes is the uninstall receiver's largest accepted body; padded plus one space yields
  // 413.
  const std::string padded = body + std::string(4096 - body.size(), ' ');
  // Records use camelCase keys, a lower-cased id and a triggered-at rewritten in UTC with trailing
  // fraction zeros dropped: 13:00:00.250000+01:00 becomes 12:00:00.25Z.
  const std::vector<Row> rows = {
      {"accepted, id lower-cased", [](Delivery&) {}, 200, "",
       StrCat(R"({"eventId":"0b4f8d2c-1a2b-4c3d-8e9f-0123456789ab","shopDomain":"acme-store.myshopify.com","occurredAt":"2027-01-15T12:00:00Z","bodySHA256":")",
              Sha(body), R"("})")},
      {"fraction trimmed and offset to UTC",
       [](Delivery& d) { d.triggered = "2027-01-15T13:00:00.250000+01:00"; }, 200, "",
       StrCat(R"({"eventId":"0b4f8d2c-1a2b-4c3d-8e9f-0123456789ab","shopDomain":"acme-store.myshopify.com","occurredAt":"2027-01-15T12:00:00.25Z","bodySHA256":")",
              Sha(body), R"("})")},
      {"exactly 24 h old", [](Delivery& d) { d.triggered = "2027-01-14T12:00:00Z"; }, 200, ""},
      {"24 h and 1 s old", [](Delivery& d) { d.triggered = "2027-01-14T11:59:59Z"; }, 400,
       "Webhook metadata is invalid"},
      {"5 min ahead", [](Delivery& d) { d.triggered = "2027-01-15T12:05:00Z"; }, 200, ""},
      {"5 min and 1 s ahead", [](Delivery& d) { d.triggered = "2027-01-15T12:05:01Z"; }, 400,
       "Webhook metadata is invalid"},
      {"not a timestamp", [](Delivery& d) { d.triggered = "yesterday"; }, 400,
       "Webhook metadata is invalid"},
      {"body of 4096 bytes", [&](Delivery& d) { d.body = padded; }, 200, ""},
      {"body of 4097 bytes", [&](Delivery& d) { d.body = padded + " "; }, 413, "Webhook body is too large"},
      {"charset parameter", [](Delivery& d) { d.content_type = "application/json; charset=UTF-8"; }, 400,
       "Webhook metadata is invalid"},
      {"compliance topic", [](Delivery& d) { d.topic = "shop/redact"; }, 400, "Webhook metadata is invalid"},
      {"id not a UUID", [](Delivery& d) { d.id = "Evt-1A"; }, 400, "Webhook metadata is invalid"},
      {"content encoding", [](Delivery& d) { d.extra.push_back({"Content-Encoding", "gzip"}); }, 400,
       "Webhook metadata is invalid"},
      {"id as a string", [](Delivery& d) { d.body = R"({"id":"123"})"; }, 400, "Webhook payload is invalid"},
      {"id 0", [](Delivery& d) { d.body = R"({"id":0})"; }, 400, "Webhook payload is invalid"},
      {"another key", [](Delivery& d) { d.body = R"({"id":1,"domain":"x"})"; }, 400,
       "Webhook payload is invalid"},
      {"trailing value", [](Delivery& d) { d.body = R"({"id":1} {})"; }, 400, "Webhook payload is invalid"},
      {"no triggered-at", [](Delivery& d) { d.omit.push_back("X-Shopify-Triggered-At"); }, 400,
       "Webhook metadata is invalid"},
      {"query string", [](Delivery& d) { d.query = "a"; }, 404, "Unknown webhook endpoint"},
  };
  Walk(Uninstall(), rows);
}

// Keelhouse answers map differently per receiver. A 409 becomes a replay conflict for compliance
// but 503 for uninstall, and a 500 becomes 503. A 200 with {} fails compliance yet satisfies
// uninstall.
TEST_F(WebhookReceivers, KeelhouseConflictAndFailure) {
  // The reply stays in force for every later delivery until the next Reply call.
  Reply(StandinReply::Text(409, "{}"));
  qor::net::Response res = Deliver(Delivery());
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find(R"("code":"webhook_replay_conflict")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("Webhook identity conflicts with an earlier delivery"), std::string::npos);
  res = Deliver(Uninstall());
  EXPECT_EQ(res.status, 503);
  EXPECT_NE(res.body.find("Webhook could not be persisted"), std::string::npos) << res.body;
  Reply(StandinReply::Text(500, "{}"));
  EXPECT_EQ(Deliver(Delivery()).status, 503);
  Reply(StandinReply::Text(200, "{}"));  // an unusable compliance result
  EXPECT_EQ(Deliver(Delivery()).status, 503);
  EXPECT_EQ(Deliver(Uninstall()).status, 200);
}

// The previous file is consulted per delivery: writing it admits the previous secret, deleting it
// refuses that secret again, and the current secret works throughout.
TEST_F(WebhookReceivers, RotationFollowsThePreviousFile) {
  Delivery old_secret;
  old_secret.secret = std::string(kPrevious);
  dir_.Write("previous", kPrevious);
  EXPECT_EQ(Deliver(old_secret).status, 200);
  EXPECT_EQ(Deliver(Delivery()).status, 200);
  std::filesystem::remove(previous_);
  EXPECT_EQ(Deliver(old_secret).status, 401);
  EXPECT_EQ(Deliver(Delivery()).status, 200);

  dir_.Write("previous", "\n");  // empty: the keyring is invalid
  qor::net::Response res = Deliver(Delivery());
  // A present but empty previous file fails deliveries with 503 rather than being treated as
  // absent.
  EXPECT_EQ(res.status, 503);
  EXPECT_NE(res.body.find("Webhook verification is unavailable"), std::string::npos);
  // Construction checks the keyring too, so the same file fails a new handler.
  EXPECT_FALSE(NewShopifyComplianceHandler(&source_, client_.get()));
  std::filesystem::remove(previous_);

  std::filesystem::create_directory(previous_);  // exists, but reading it fails
  EXPECT_EQ(Deliver(Delivery()).status, 503);
  std::filesystem::remove(previous_);
  // The previous path runs through a regular file, so it can never be opened; construction is
  // expected to fail rather than treat the previous secret as absent.
  dir_.Write("blocker", "x");
  FileComplianceSecretSource unopenable{};
  unopenable.CurrentPath = current_;
  unopenable.PreviousPath = dir_.Path("blocker") + "/previous";
  auto handler = NewShopifyComplianceHandler(&unopenable, client_.get());
  EXPECT_FALSE(handler);
}

// Both constructors must fail with the same message for each keyring case: a 15-byte secret, an
// inner blank, identical current and previous secrets, and a whitespace-only previous file.
TEST(WebhookReceiverConstruction, KeyringStopsStartUp) {
  testing::ScratchDir dir;
  struct Case {
    const char* name;
    std::string current;
    std::string previous;
    const char* error;
  };
  const Case cases[] = {
      {"15 bytes", "0123456789abcde", "", "Shopify client secret keyring is invalid"},
      {"blank inside", "0123456789 abcdef", "", "Shopify client secret keyring is invalid"},
      {"equal secrets", std::string(kCurrent), std::string(kCurrent),
       "Shopify client secret keyring contains duplicates"},
      {"empty previous", std::string(kCurrent), " ", "Shopify client secret keyring is invalid"},
  };
  // Only a constructed client is needed here; each case expects construction itself to fail.
  auto client = gateway::NewHTTPKeelhouse("http://127.0.0.1:9", std::make_shared<gateway::FileSecretSource>("/x"), nullptr);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty previous in a case means no previous file, so an empty path is passed. Write
    // truncates, so each iteration replaces the earlier files' content.
    auto source = NewFileComplianceSecretSource(
        dir.Write("current", c.current), c.previous.empty() ? "" : dir.Write("previous", c.previous));
    ASSERT_TRUE(source);
    auto compliance = NewShopifyComplianceHandler(&*source, client->get());
    ASSERT_FALSE(compliance);
    EXPECT_EQ(compliance.error().Message(), c.error);
    auto uninstall = NewShopifyAppUninstalledHandler(&*source, client->get());
    ASSERT_FALSE(uninstall);
    EXPECT_EQ(uninstall.error().Message(), c.error);
  }
  // With a valid keyring, a null keelhouse client alone is enough to make construction fail.
  auto source = NewFileComplianceSecretSource(dir.Write("current", kCurrent), "");
  auto missing = NewShopifyComplianceHandler(&*source, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "invalid connector arguments");
}

}  // namespace
}  // namespace portlatch::webhooks
