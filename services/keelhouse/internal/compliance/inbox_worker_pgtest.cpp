// The inbox worker over the store's durable inbox, with the processing stood in for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/compliance/inbox_worker.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"
#include "services/keelhouse/internal/compliance/testing.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/store/compliance_inbox.hpp"

namespace keelhouse::compliance {
namespace {

using namespace std::chrono_literals;
using testing::ValidRequest;

// Uses a fresh database pool with four connections, the real inbox store, and a Service whose
// processing comes from FakeRepository's process hook, which each test sets.
class InboxWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<store::Postgres>(*pool_);
    inbox_ = std::make_unique<store::ComplianceInbox>(*db_);
    auto service = Service::NewDurableService(&repository_, inbox_.get());
    ASSERT_TRUE(service);
    service_ = std::move(*service);
    qor::log::LoggerOptions log_options;
    // Worker threads write to the sink, so appends are taken under log_mu_.
    log_options.sink = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.append(line);
    };
    logger_ = qor::log::Logger(log_options);
  }
  // Fills in the required dependencies and the capturing logger, and uses the fake clock unless
  // the test gives its own. Returns nullptr on refusal so ASSERT_TRUE(worker) stops the test.
  std::unique_ptr<InboxWorker> Worker(InboxWorkerOptions o = {}) {
    o.Repository = inbox_.get();
    o.Processor = service_.get();
    o.Logger = &logger_;
    if (!o.Now) o.Now = [this] { return clock_.Now(); };
    auto worker = InboxWorker::NewInboxWorker(std::move(o));
    EXPECT_TRUE(worker) << worker.error().Message();
    return worker ? std::move(*worker) : nullptr;
  }
  // A fresh 30 s limit for each helper query and direct cycle, so a hung database fails the test
  // instead of stalling it.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }
  void Enqueue(const Request& r) {
    auto out = inbox_->EnqueueShopifyCompliance(Ctx(), r, clock_.Now());
    ASSERT_TRUE(out) << out.error().Message();
  }
  // Returns the first column of the first row as text. A failed query or an empty result gives "".
  std::string Sql(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto rows = pool_->Query(Ctx(), sql, params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().Message());
    if (!rows || rows->empty()) return "";
    return std::string(rows->front().Text(0));
  }
  // Formats a row as status:last_error_code:attempt_count. For example, "processed::1" means no
  // error code after one attempt.
  std::string State(std::string_view event_id) {
    return Sql("SELECT status || ':' || last_error_code || ':' || attempt_count FROM "
               "shopify_compliance_inbox WHERE event_id = $1",
               {event_id});
  }
  qor::Time AvailableAt(std::string_view event_id) {
    auto row = pool_->QueryRow(
        Ctx(), "SELECT available_at FROM shopify_compliance_inbox WHERE event_id = $1", {event_id});
    EXPECT_TRUE(row);
    return row ? *row->Get<qor::Time>(0) : qor::Time{};
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Whole microseconds of the real time, as the database keeps them and checks leases.
  qor::FakeClock clock_{std::chrono::floor<std::chrono::microseconds>(qor::DefaultClock().Now())};
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<store::Postgres> db_;
  std::unique_ptr<store::ComplianceInbox> inbox_;
  testing::FakeRepository repository_;
  std::unique_ptr<Service> service_;
  std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
  qor::log::Logger logger_;
};

TEST_F(InboxWorkerTest, ProcessedReceiptIsRecordedUnderTheSlot) {
  Enqueue(ValidRequest("evt-ok"));
  repository_.process = [](const qor::Ctx&, const Request& r) -> qor::Result<Result> {
    // The Result has target count 2 and redacted resource count 9, which must appear in the stored
    // row.
    return Result{r.EventID, "completed", {}, false, 2, 9, {}};
  };
  auto worker = Worker({.WorkerID = "w"});
  ASSERT_TRUE(worker);
  const InboxCycle cycle = worker->ProcessOne(Ctx(), "w.1");
  EXPECT_TRUE(cycle.Leased);
  EXPECT_TRUE(cycle.Err) << cycle.Err.error().Message();
  EXPECT_EQ(Sql("SELECT status || ':' || result_status || ':' || result_target_count || ':' || "
                "result_redacted_resource_count FROM shopify_compliance_inbox"),
            "processed:completed:2:9");
  // The only receipt is now processed, so the next cycle finds nothing: not leased, and Ok.
  const InboxCycle idle = worker->ProcessOne(Ctx(), "w.1");
  EXPECT_FALSE(idle.Leased);
  EXPECT_TRUE(idle.Err);
}

TEST_F(InboxWorkerTest, InvalidReceiptIsDeadLetteredAtOnce) {
  Enqueue(ValidRequest("evt-bad"));
  repository_.process = [](const qor::Ctx&, const Request&) -> qor::Result<Result> {
    return qor::Fail(qor::Wrap(ErrInvalidRequest, "process"));
  };
  auto worker = Worker({.WorkerID = "w"});
  ASSERT_TRUE(worker);
  const InboxCycle cycle = worker->ProcessOne(Ctx(), "w.1");
  EXPECT_TRUE(cycle.Leased);
  // The cycle carries the processing error even though the dead-letter write succeeded.
  ASSERT_FALSE(cycle.Err);
  EXPECT_TRUE(cycle.Err.error().Is(ErrInvalidRequest));
  // Dead-lettered after one attempt, because invalid receipts are not retryable.
  EXPECT_EQ(State("evt-bad"), "dead_letter:invalid_receipt:1");
  // The dead-letter line is logged at ERROR with the receipt's event id, topic, shop domain,
  // attempt count and error code.
  EXPECT_NE(Log().find(R"("level":"ERROR","msg":"Shopify compliance receipt reached dead letter",)"
                       R"("event_id":"evt-bad","topic":"customers/redact",)"
                       R"("shop_domain":"cool-store.myshopify.com","attempt":1,)"
                       R"("error_code":"invalid_receipt"})"),
            std::string::npos)
      << Log();
}

TEST_F(InboxWorkerTest, PendingUninstallIsRetriedWithGrowingDelays) {
  Request r = ValidRequest("evt-shop");
  // A shop redaction carries no customer or orders.
  r.Topic = std::string(kTopicShopRedact);
  r.CustomerID.clear();
  r.OrderIDs = std::vector<std::string>{};
  Enqueue(r);
  repository_.process = [](const qor::Ctx&, const Request&) -> qor::Result<Result> {
    return qor::Fail(qor::Wrap(ErrShopifyUninstallEventPending, "bind"));
  };
  auto worker = Worker({.WorkerID = "w"});
  ASSERT_TRUE(worker);
  // Each failed attempt n schedules the receipt 2^n seconds later: 2 s, 4 s, then 8 s.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const qor::Time t = clock_.Now();
    const InboxCycle cycle = worker->ProcessOne(Ctx(), "w.1");
    ASSERT_TRUE(cycle.Leased);
    EXPECT_EQ(State("evt-shop"), "retry_scheduled:shopify_uninstall_pending:" +
                                     std::to_string(attempt));
    const qor::Nanos delay = std::chrono::seconds(1 << attempt);
    EXPECT_EQ(AvailableAt("evt-shop"), t + delay);
    // Not due before its time.
    clock_.Advance(delay - 1us);
    // One microsecond before it is due, the claim finds nothing. The database keeps microseconds,
    // so this bound is exact.
    EXPECT_FALSE(worker->ProcessOne(Ctx(), "w.1").Leased);
    // Makes the receipt due exactly, so the next iteration's t equals its available time.
    clock_.Advance(1us);
  }
}

TEST_F(InboxWorkerTest, CancellationMidProcessingIsRecordedAndNotLogged) {
  Enqueue(ValidRequest("evt-cut"));
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  // Cancels Run's context while processing is under way, then returns the call context's error.
  repository_.process = [&cancel](const qor::Ctx& call, const Request&) -> qor::Result<Result> {
    cancel();
    return qor::Fail(*call.Err());
  };
  // One slot, so the single receipt is handled once.
  auto worker = Worker({.WorkerID = "w", .Concurrency = 1});
  ASSERT_TRUE(worker);
  // Returns because the slot's wait sees the cancellation.
  worker->Run(ctx);
  // The retry is still recorded under the recording context, and a cancellation after shutdown is
  // not logged.
  EXPECT_EQ(State("evt-cut"), "retry_scheduled:processing_failed:1");
  EXPECT_EQ(Log(), "");
}

TEST_F(InboxWorkerTest, ASlotClaimsTheNextReceiptWithoutPausing) {
  Enqueue(ValidRequest("evt-1", "one.myshopify.com"));
  Enqueue(ValidRequest("evt-2", "two.myshopify.com"));
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  std::vector<std::string> seen;
  // Cancels once both receipts have been seen, so Run ends after the second cycle.
  repository_.process = [&](const qor::Ctx&, const Request& r) -> qor::Result<Result> {
    seen.push_back(r.EventID);
    if (seen.size() == 2) cancel();
    return Result{r.EventID, "completed", {}, false, 0, 0, {}};
  };
  // The 60 s poll would make Run outlast the 30 s check below if the slot paused between
  // successful cycles.
  auto worker = Worker({.WorkerID = "w", .Concurrency = 1, .PollInterval = 60s});
  ASSERT_TRUE(worker);
  const auto started = std::chrono::steady_clock::now();
  worker->Run(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(seen, (std::vector<std::string>{"evt-1", "evt-2"}));
  EXPECT_EQ(State("evt-1"), "processed::1");
  EXPECT_EQ(State("evt-2"), "processed::1");
  EXPECT_EQ(Log(), "");
}

TEST_F(InboxWorkerTest, FailedPassesAreLoggedAtWarn) {
  Enqueue(ValidRequest("evt-fail"));
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  // Cancels before failing, so Run stops after this cycle, but the non-cancellation error must
  // still be logged.
  repository_.process = [&cancel](const qor::Ctx&, const Request&) -> qor::Result<Result> {
    cancel();
    return qor::Fail(qor::ErrorKind::kInternal, "redaction step failed");
  };
  auto worker = Worker({.WorkerID = "w", .Concurrency = 1});
  ASSERT_TRUE(worker);
  worker->Run(ctx);
  EXPECT_EQ(State("evt-fail"), "retry_scheduled:processing_failed:1");
  // The WARN line carries the processing error's message.
  EXPECT_NE(Log().find(R"("level":"WARN","msg":"Shopify compliance inbox processing failed",)"
                       R"("error":"redaction step failed"})"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace keelhouse::compliance
