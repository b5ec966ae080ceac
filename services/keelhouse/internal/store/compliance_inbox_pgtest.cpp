/*
 * Runs the inbox store against a test database. Each test enqueues receipts, drives claim passes
 * at chosen times and reads the table back with raw SQL to check status, error code, attempt count
 * and availability. The fixture builds a pool, then the Postgres store on it, then the inbox on
 * that store, since each takes a reference to the one before. Times are passed in explicitly
 * rather than read from a clock, so lease ends, retry delays and the privacy deadline can be
 * placed at exact offsets from now_. Cases that must not hold each other back give each receipt
 * its own shop.
 */
#include "services/keelhouse/internal/store/compliance_inbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/compliance/testing.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using compliance::testing::ValidRequest;

constexpr const char* kShop = "cool-store.myshopify.com";
constexpr const char* kOtherShop = "other-store.myshopify.com";

class ComplianceInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pool of four connections; the tests expect the inbox table to start empty.
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<Postgres>(*pool_);
    inbox_ = std::make_unique<ComplianceInbox>(*db_);
    // Whole microseconds, as the database keeps them.
    now_ = std::chrono::floor<std::chrono::microseconds>(qor::DefaultClock().Now());
    // The lease token digest that every claim and outcome call passes; a case that needs a wrong
    // token hashes another string.
    hash_ = qor::crypto::Sha256("lease token");
  }
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }
  // Returns the first column of the first row as text, or "" when there is no row or no column; a
  // failing query fails the test but still returns "".
  std::string Sql(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto rows = pool_->Query(Ctx(), sql, params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().Message());
    if (!rows || rows->empty() || rows->ColumnCount() == 0) return "";
    return std::string(rows->front().Text(0));
  }
  // status:last_error_code:attempt_count of the receipt.
  std::string State(const std::string& event_id) {
    return Sql(
        "SELECT status || ':' || last_error_code || ':' || attempt_count FROM "
        "shopify_compliance_inbox WHERE event_id = $1",
        {event_id});
  }
  qor::Time AvailableAt(const std::string& event_id) {
    auto row = pool_->QueryRow(Ctx(),
                               "SELECT available_at FROM shopify_compliance_inbox WHERE "
                               "event_id = $1",
                               {event_id});
    EXPECT_TRUE(row);
    // On a missing row the expectation above has already failed, and the zero Time only gives the
    // caller a value to compare.
    return row ? *row->Get<qor::Time>(0) : qor::Time{};
  }
  void Enqueue(const compliance::Request& r, qor::Time at) {
    auto out = inbox_->EnqueueShopifyCompliance(Ctx(), r, at);
    ASSERT_TRUE(out) << out.error().Message();
  }
  qor::Result<std::optional<compliance::InboxItem>> Claim(qor::Time at,
                                                          std::string worker = "w.1",
                                                          qor::Nanos lease = 60s) {
    // The lease ends `lease` after the claim time, so with the defaults a claim at T by w.1 holds
    // the receipt until T + 60s.
    return inbox_->ClaimShopifyCompliance(Ctx(), worker, hash_, at, at + lease);
  }
  // The event id that a claim at `at` leased, or "" for none.
  std::string Leased(qor::Time at, std::string worker = "w.1", qor::Nanos lease = 60s) {
    auto item = Claim(at, std::move(worker), lease);
    EXPECT_TRUE(item) << item.error().Message();
    return item && *item ? (*item)->Request.EventID : "";
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<Postgres> db_;
  std::unique_ptr<ComplianceInbox> inbox_;
  qor::Time now_;
  std::string hash_;
};

TEST_F(ComplianceInboxTest, ClaimHandsOutTheStoredReceipt) {
  compliance::Request r = ValidRequest("evt-a");
  // The receipt carries only an e-mail digest, never a plain address, and the claimed copy must
  // come back with an empty CustomerEmail.
  r.CustomerEmailHash = qor::crypto::Sha256("someone@example.com");
  r.OrderIDs = std::vector<std::string>{"9", "7"};
  Enqueue(r, now_);
  auto item = Claim(now_);
  ASSERT_TRUE(item) << item.error().Message();
  ASSERT_TRUE(*item);
  const compliance::InboxItem& got = **item;
  EXPECT_EQ(got.Request.EventID, "evt-a");
  EXPECT_EQ(got.Request.BodySHA256, r.BodySHA256);
  EXPECT_EQ(got.Request.Topic, r.Topic);
  EXPECT_EQ(got.Request.ShopDomain, kShop);
  // "1001" and "12" are the ShopID and CustomerID that ValidRequest fills in.
  EXPECT_EQ(got.Request.ShopID, "1001");
  EXPECT_EQ(got.Request.CustomerID, "12");
  EXPECT_EQ(got.Request.CustomerEmailHash, r.CustomerEmailHash);
  EXPECT_TRUE(got.Request.CustomerEmail.empty());
  EXPECT_EQ(got.Request.OrderIDs, r.OrderIDs);
  EXPECT_EQ(got.ReceivedAt, now_);
  // The claim counts the attempt: a fresh receipt at attempt 0 is handed out as attempt 1, and
  // State shows no error code between the colons.
  EXPECT_EQ(got.Attempt, 1);
  EXPECT_EQ(State("evt-a"), "leased::1");
  // The stored lease hash is compared inside the database as bytea, so the check does not depend
  // on how the digest prints as text.
  EXPECT_EQ(Sql("SELECT worker_id || ':' || (lease_token_hash = $1::bytea) FROM "
                "shopify_compliance_inbox",
                {qor::pg::Bytea(hash_)}),
            "w.1:true");
}

TEST_F(ComplianceInboxTest, HopelessReceiptsAreDeadLetteredAtTheClaimPass) {
  // Deadline 4 minutes after the claim pass, attempts left.
  Enqueue(ValidRequest("evt-late", kShop), now_ - 720h + 4min);
  // An attempt count of 128 marks this receipt as having used its attempts; it sits in another
  // shop so that each receipt is the head of its own shop.
  Enqueue(ValidRequest("evt-tired", kOtherShop), now_);
  Sql("UPDATE shopify_compliance_inbox SET attempt_count = 128 WHERE event_id = 'evt-tired'");
  // Neither claim pass leases anything, and afterwards both receipts are dead-lettered with the
  // claim time as completed_at.
  EXPECT_EQ(Leased(now_), "");
  EXPECT_EQ(Leased(now_), "");
  // Dead-lettering at the claim pass does not count an attempt: evt-late stays at 0 and evt-tired
  // at 128.
  EXPECT_EQ(State("evt-late"), "dead_letter:privacy_deadline_exceeded:0");
  EXPECT_EQ(State("evt-tired"), "dead_letter:max_attempts_exceeded:128");
  EXPECT_EQ(Sql("SELECT count(*) FROM shopify_compliance_inbox WHERE completed_at = $1",
                {now_}),
            "2");
}

TEST_F(ComplianceInboxTest, ExpiredLeasesAreRescheduled) {
  struct Case {
    const char* name;
    int attempts_before;        // attempt count before the lease
    qor::Nanos received_before;  // how long before the first claim it was received
    qor::Nanos expected_delay;   // after the reclaiming claim pass
  };
  // In the third case the receipt arrives 720h - 5min - 61s - 100s before now_, so its deadline is
  // now_ + 5min + 161s. The reclaim pass at now_ + 61s would wait much longer after fifteen
  // attempts, but availability is held at deadline minus five minutes, which is pass + 100s.
  const Case kCases[] = {
      {"after the first attempt", 0, 0s, 2s},
      {"after the fifteenth attempt", 14, 0s, 23400s},
      {"never past deadline minus five minutes", 14, 720h - 5min - 61s - 100s, 100s},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string event = "evt-expired-" + std::to_string(++n);
    const std::string shop = "shop-" + std::to_string(n) + ".myshopify.com";
    Enqueue(ValidRequest(event, shop), now_ - c.received_before);
    // The claim adds one to this count, so the value written here fixes which attempt the expired
    // lease was.
    Sql("UPDATE shopify_compliance_inbox SET attempt_count = $2 WHERE event_id = $1",
        {event, c.attempts_before});
    ASSERT_EQ(Leased(now_), event);
    // 61s after a claim with a 60s lease, so the first lease ended one second earlier.
    const qor::Time pass = now_ + 61s;
    // Another worker's claim at that time does not take the receipt; it reschedules the expired
    // lease, and the expiry counts as the attempt that was leased.
    EXPECT_EQ(Leased(pass, "w.2"), "");
    EXPECT_EQ(State(event),
              "retry_scheduled:worker_lease_expired:" + std::to_string(c.attempts_before + 1));
    EXPECT_EQ(AvailableAt(event), pass + c.expected_delay);
    // Finish it so that later cases see only their own receipt.
    Sql("UPDATE shopify_compliance_inbox SET status = 'dead_letter', completed_at = now(), "
        "last_error_code = 'test' WHERE event_id = $1",
        {event});
  }
}

TEST_F(ComplianceInboxTest, AShopWaitsForItsHeadReceipt) {
  Enqueue(ValidRequest("evt-1", kShop), now_);
  Enqueue(ValidRequest("evt-2", kShop), now_ + 1s);
  Enqueue(ValidRequest("evt-3", kOtherShop), now_ + 2s);
  const qor::Time t = now_ + 3s;
  ASSERT_EQ(Leased(t, "w.1"), "evt-1");
  // While the head is leased, the shop's next receipt waits and another shop's goes ahead.
  EXPECT_EQ(Leased(t, "w.2"), "evt-3");
  EXPECT_EQ(Leased(t, "w.3"), "");
  // The result tells whether the receipt was dead-lettered; false here means it was rescheduled to
  // t + 2s under the given error code.
  auto dead = inbox_->RetryShopifyCompliance(Ctx(), "evt-1", "w.1", hash_, t + 2s, t, true,
                                             "shopify_uninstall_pending");
  ASSERT_TRUE(dead) << dead.error().Message();
  EXPECT_FALSE(*dead);
  EXPECT_EQ(State("evt-1"), "retry_scheduled:shopify_uninstall_pending:1");
  // The second receipt is due, but the first waits for its retry.
  EXPECT_EQ(Leased(t + 1s, "w.3"), "");
  EXPECT_EQ(State("evt-2"), "queued::0");
  // Once its retry time arrives, the head receipt is leased again ahead of evt-2.
  EXPECT_EQ(Leased(t + 2s, "w.3"), "evt-1");
}

TEST_F(ComplianceInboxTest, OutcomesNeedTheLiveLease) {
  Enqueue(ValidRequest("evt-1"), now_);
  ASSERT_EQ(Leased(now_, "w.1", 60s), "evt-1");
  // The outcome a later re-delivery must echo: status completed, deadline now_ + 720h, two targets
  // and five redacted resources.
  const compliance::Result result{"evt-1", "completed", now_ + 720h, false, 2, 5, {}};
  struct Case {
    const char* name;
    std::string worker;
    std::string hash;
    qor::Time at;
  };
  const Case kCases[] = {
      {"after the lease end", "w.1", hash_, now_ + 60s},
      {"another worker", "w.2", hash_, now_ + 1s},
      {"another token", "w.1", qor::crypto::Sha256("other token"), now_ + 1s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Status marked = inbox_->MarkShopifyComplianceProcessed(Ctx(), "evt-1", c.worker, c.hash,
                                                           result, c.at);
    ASSERT_FALSE(marked);
    EXPECT_TRUE(marked.error().Is(compliance::ErrInboxLeaseLost));
    auto retried = inbox_->RetryShopifyCompliance(Ctx(), "evt-1", c.worker, c.hash, c.at + 2s,
                                                  c.at, true, "processing_failed");
    ASSERT_FALSE(retried);
    EXPECT_TRUE(retried.error().Is(compliance::ErrInboxLeaseLost));
    // A refused outcome leaves the receipt as it was: still leased, no error code, attempt 1.
    EXPECT_EQ(State("evt-1"), "leased::1");
  }
  compliance::Result other = result;
  other.EventID = "evt-2";
  // A result that names another event is refused as invalid input, even under the live lease.
  Status mismatched =
      inbox_->MarkShopifyComplianceProcessed(Ctx(), "evt-1", "w.1", hash_, other, now_ + 1s);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().Is(compliance::ErrInvalidRequest));

  ASSERT_TRUE(
      inbox_->MarkShopifyComplianceProcessed(Ctx(), "evt-1", "w.1", hash_, result, now_ + 1s));
  // Marking the receipt processed also clears the stored lease token hash.
  EXPECT_EQ(Sql("SELECT status || ':' || result_status || ':' || result_target_count || ':' || "
                "result_redacted_resource_count || ':' || (lease_token_hash IS NULL) FROM "
                "shopify_compliance_inbox"),
            "processed:completed:2:5:true");
  // A processed receipt answers re-deliveries with its outcome.
  auto again = inbox_->EnqueueShopifyCompliance(Ctx(), ValidRequest("evt-1"), now_ + 1h);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Status, "completed");
  EXPECT_EQ(again->TargetCount, 2);
  EXPECT_EQ(again->RedactedResource, 5);
  EXPECT_EQ(again->DeadlineAt, now_ + 720h);
}

TEST_F(ComplianceInboxTest, RetryDeadLettersWhatCannotBeRetried) {
  struct Case {
    const char* name;
    bool retryable;
    int attempts_before;
    qor::Nanos received_before;
    bool dead;
  };
  // In the last case the receipt arrives 720h - 5min - 30s before now_ + 1s, so its deadline is
  // now_ + 5min + 31s. The failure at now_ + 40s leaves less than five minutes, so the receipt is
  // dead-lettered even though the failure is retryable.
  const Case kCases[] = {
      {"retryable", true, 0, 0s, false},
      {"not retryable", false, 0, 0s, true},
      {"attempts used", true, 127, 0s, true},
      {"deadline within five minutes of the failure", true, 0, 720h - 5min - 30s, true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string event = "evt-r" + std::to_string(++n);
    const std::string shop = "retry-" + std::to_string(n) + ".myshopify.com";
    Enqueue(ValidRequest(event, shop), now_ - c.received_before + 1s);
    Sql("UPDATE shopify_compliance_inbox SET attempt_count = $2 WHERE event_id = $1",
        {event, c.attempts_before});
    ASSERT_EQ(Leased(now_ + 1s, "w.1"), event);
    auto dead = inbox_->RetryShopifyCompliance(Ctx(), event, "w.1", hash_, now_ + 50s,
                                               now_ + 40s, c.retryable, "processing_failed");
    ASSERT_TRUE(dead) << dead.error().Message();
    EXPECT_EQ(*dead, c.dead);
    EXPECT_EQ(Sql("SELECT status FROM shopify_compliance_inbox WHERE event_id = $1", {event}),
              c.dead ? "dead_letter" : "retry_scheduled");
  }
  // An empty error code is reported as invalid input rather than as a lost lease, even though
  // evt-r1 is no longer leased.
  auto refused = inbox_->RetryShopifyCompliance(Ctx(), "evt-r1", "w.1", hash_, now_, now_, true, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(compliance::ErrInvalidRequest));
}

TEST_F(ComplianceInboxTest, RefusesInvalidInput) {
  compliance::Request plain = ValidRequest();
  // A plain address is refused at enqueue, and nothing is stored.
  plain.CustomerEmail = "a@example.com";
  auto enqueued = inbox_->EnqueueShopifyCompliance(Ctx(), plain, now_);
  ASSERT_FALSE(enqueued);
  EXPECT_TRUE(enqueued.error().Is(compliance::ErrInvalidRequest));
  EXPECT_EQ(Sql("SELECT count(*) FROM shopify_compliance_inbox"), "0");
  // Each claim breaks one rule: an empty worker id, a lease hash too short to be a digest, and a
  // lease that ends when it begins.
  for (auto claim : {inbox_->ClaimShopifyCompliance(Ctx(), "", hash_, now_, now_ + 1s),
                     inbox_->ClaimShopifyCompliance(Ctx(), "w", "short", now_, now_ + 1s),
                     inbox_->ClaimShopifyCompliance(Ctx(), "w", hash_, now_, now_)}) {
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().Is(compliance::ErrInvalidRequest));
  }
}

}  // namespace
}  // namespace keelhouse::store
