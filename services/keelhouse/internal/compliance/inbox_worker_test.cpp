/*
 * Tests InboxWorker with no database. These tests cover option defaults and range checks, failure
 * of the random source, and the failure codes and retry delays. NoInbox never has a due receipt,
 * and its other methods fail if anything calls them.
 */
#include "services/keelhouse/internal/compliance/inbox_worker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "services/keelhouse/internal/compliance/service.hpp"
#include "services/keelhouse/internal/compliance/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::compliance {
namespace {

using namespace std::chrono_literals;

// Serves both as the inbox and as the Service's receipt store. Claiming always finds nothing.
class NoInbox final : public InboxRepository, public ReceiptRepository {
 public:
  qor::Result<std::optional<InboxItem>> ClaimShopifyCompliance(const Ctx&, std::string_view,
                                                               std::string_view, qor::Time,
                                                               qor::Time) override {
    return std::nullopt;
  }
  qor::Result<compliance::Result> EnqueueShopifyCompliance(const Ctx&, const Request&,
                                                           qor::Time) override {
    return qor::Fail(qor::ErrorKind::kInternal, "not used");
  }
  Status MarkShopifyComplianceProcessed(const Ctx&, std::string_view, std::string_view,
                                        std::string_view, const compliance::Result&,
                                        qor::Time) override {
    return qor::Fail(qor::ErrorKind::kInternal, "not used");
  }
  qor::Result<bool> RetryShopifyCompliance(const Ctx&, std::string_view, std::string_view,
                                           std::string_view, qor::Time, qor::Time, bool,
                                           std::string_view) override {
    return qor::Fail(qor::ErrorKind::kInternal, "not used");
  }
};

class InboxWorkerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Service::NewDurableService(&repository_, &receipts_);
    ASSERT_TRUE(made);
    service_ = std::move(*made);
  }
  // Sets only the two required dependencies. Every other option stays zero or empty so its default
  // applies.
  InboxWorkerOptions Options() {
    InboxWorkerOptions o;
    o.Repository = &inbox_;
    o.Processor = service_.get();
    return o;
  }
  testing::FakeRepository repository_;
  NoInbox inbox_;
  NoInbox receipts_;
  std::unique_ptr<Service> service_;
};

TEST_F(InboxWorkerOptionsTest, ZeroOptionsGiveTwoSlotsOfAGeneratedID) {
  auto worker = InboxWorker::NewInboxWorker(Options());
  ASSERT_TRUE(worker) << worker.error().Message();
  const std::string& id = (*worker)->worker_id();
  ASSERT_TRUE(id.starts_with("compliance_"));
  // "compliance_" plus 24 characters, which is 18 random bytes as unpadded base64url.
  EXPECT_EQ(id.size(), std::string_view("compliance_").size() + 24);
  EXPECT_EQ((*worker)->concurrency(), 2);
  EXPECT_EQ((*worker)->SlotID(1), id + ".1");
  EXPECT_EQ((*worker)->SlotID(2), id + ".2");
  // A second worker draws a new random id.
  auto other = InboxWorker::NewInboxWorker(Options());
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->worker_id(), id);
}

TEST_F(InboxWorkerOptionsTest, RefusesValuesOutsideTheirRange) {
  struct Case {
    const char* name;
    std::function<void(InboxWorkerOptions&)> change;
    const char* error;  // null: accepted
  };
  constexpr const char* kInvalid = "Shopify compliance inbox worker configuration is invalid";
  constexpr const char* kIncomplete = "Shopify compliance inbox worker dependencies are incomplete";
  // The cases show inclusive bounds (8 slots, 100 ms, 300 s and 128 bytes are accepted). Negative
  // values are refused, and the call timeout must be strictly shorter than the lease, including
  // the 45 s default against a 20 s lease.
  const Case kCases[] = {
      {"no repository", [](InboxWorkerOptions& o) { o.Repository = nullptr; }, kIncomplete},
      {"no processor", [](InboxWorkerOptions& o) { o.Processor = nullptr; }, kIncomplete},
      {"concurrency 8", [](InboxWorkerOptions& o) { o.Concurrency = 8; }, nullptr},
      {"concurrency 9", [](InboxWorkerOptions& o) { o.Concurrency = 9; }, kInvalid},
      {"negative concurrency", [](InboxWorkerOptions& o) { o.Concurrency = -1; }, kInvalid},
      {"poll 100 ms", [](InboxWorkerOptions& o) { o.PollInterval = 100ms; }, nullptr},
      {"poll 50 ms", [](InboxWorkerOptions& o) { o.PollInterval = 50ms; }, kInvalid},
      {"poll 61 s", [](InboxWorkerOptions& o) { o.PollInterval = 61s; }, kInvalid},
      {"negative poll", [](InboxWorkerOptions& o) { o.PollInterval = -1s; }, kInvalid},
      {"lease 300 s", [](InboxWorkerOptions& o) { o.Lease = 300s; }, nullptr},
      {"lease 301 s", [](InboxWorkerOptions& o) { o.Lease = 301s; }, kInvalid},
      {"lease 9 s", [](InboxWorkerOptions& o) { o.Lease = 9s; }, kInvalid},
      {"call timeout equal to the lease",
       [](InboxWorkerOptions& o) {
         o.Lease = 30s;
         o.CallTimeout = 30s;
       },
       kInvalid},
      {"default call timeout over a short lease", [](InboxWorkerOptions& o) { o.Lease = 20s; },
       kInvalid},
      {"call timeout under a second", [](InboxWorkerOptions& o) { o.CallTimeout = 999ms; },
       kInvalid},
      {"worker id with a line feed", [](InboxWorkerOptions& o) { o.WorkerID = "w\n1"; },
       kInvalid},
      {"worker id with a NUL",
       [](InboxWorkerOptions& o) { o.WorkerID = std::string("w\0", 2); }, kInvalid},
      {"worker id of 128 bytes", [](InboxWorkerOptions& o) { o.WorkerID = std::string(128, 'w'); },
       nullptr},
      {"worker id of 129 bytes", [](InboxWorkerOptions& o) { o.WorkerID = std::string(129, 'w'); },
       kInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InboxWorkerOptions o = Options();
    c.change(o);
    auto worker = InboxWorker::NewInboxWorker(o);
    if (c.error == nullptr) {
      EXPECT_TRUE(worker) << worker.error().Message();
    } else {
      ASSERT_FALSE(worker);
      EXPECT_EQ(worker.error().Message(), c.error);
    }
  }
}

TEST_F(InboxWorkerOptionsTest, RandomFailureIsReturnedUnchanged) {
  InboxWorkerOptions o = Options();
  // With no WorkerID set, NewInboxWorker asks this source for the id's bytes, so the failure
  // surfaces from construction.
  o.Random = [](std::size_t) -> qor::Result<std::string> {
    return qor::Fail(qor::ErrorKind::kInternal, "read random bytes: no entropy");
  };
  auto worker = InboxWorker::NewInboxWorker(o);
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().Message(), "read random bytes: no entropy");
}

TEST(InboxWorkerOutcome, CodesAndDelays) {
  struct Case {
    const char* name;
    qor::Error err;
    std::string_view code;
    bool retryable;
  };
  // Wrapped errors are still recognised. A deadline gets the general code and stays retryable.
  const Case kCases[] = {
      {"uninstall pending", qor::Wrap(ErrShopifyUninstallEventPending, "bind"),
       "shopify_uninstall_pending", true},
      {"invalid receipt", ErrInvalidRequest, "invalid_receipt", false},
      {"conflict", qor::Wrap(domain::ErrConflict, "process"), "processing_conflict", true},
      {"deadline", qor::ErrDeadlineExceeded, "processing_failed", true},
      {"other", qor::Error(qor::ErrorKind::kInternal, "boom"), "processing_failed", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const InboxOutcome got = ClassifyInboxFailure(c.err);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.retryable, c.retryable);
  }
  // Attempt 0 counts as 1 (2 s). Attempt 14 gives 16384 s. Attempt 15 would be 32768 s and is
  // capped at 23400 s. Attempt 128 counts as 16 and is capped the same way.
  EXPECT_EQ(InboxRetryDelay(0), 2s);
  EXPECT_EQ(InboxRetryDelay(1), 2s);
  EXPECT_EQ(InboxRetryDelay(3), 8s);
  EXPECT_EQ(InboxRetryDelay(14), 16384s);
  EXPECT_EQ(InboxRetryDelay(15), 23400s);
  EXPECT_EQ(InboxRetryDelay(128), 23400s);
}

}  // namespace
}  // namespace keelhouse::compliance
