/*
 * Tests Service's construction, receipt and inbox processing against a recording receipt inbox and
 * the fakes from testing.hpp. Receipt tests fix the clock so the enqueue time can be compared
 * exactly. Processing tests read FakeRepository's call counter to prove that refused items never
 * reach the processor.
 */
#include "services/keelhouse/internal/compliance/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/crypto/crypto.hpp"
#include "services/keelhouse/internal/compliance/testing.hpp"

namespace keelhouse::compliance {
namespace {

using testing::FakeRepository;
using testing::ValidRequest;

// Keeps every enqueued request and the last receipt time. It answers with a "queued" result whose
// deadline field is simply the receipt time.
class RecordingInbox final : public ReceiptRepository {
 public:
  qor::Result<compliance::Result> EnqueueShopifyCompliance(const Ctx&, const Request& request,
                                                           qor::Time received_at) override {
    seen.push_back(request);
    at = received_at;
    return compliance::Result{request.EventID, "queued", received_at, false, 0, 0, {}};
  }
  std::vector<Request> seen;
  qor::Time at{};
};

// Each missing part gives its own message. DataOnlyRepository passes the null check but fails the
// InboxProcessorRepository cast.
TEST(ComplianceServiceNew, RefusesMissingParts) {
  FakeRepository repository;
  testing::DataOnlyRepository data_only;
  RecordingInbox inbox;
  struct Case {
    const char* name;
    Repository* repository;
    ReceiptRepository* inbox;
    const char* error;
  };
  const Case kCases[] = {
      {"no repository", nullptr, &inbox, "Shopify compliance repository is required"},
      {"no inbox", &repository, nullptr, "Shopify compliance inbox repository is required"},
      {"repository without processing", &data_only, &inbox,
       "Shopify compliance inbox processor repository is required"},
      {"complete", &repository, &inbox, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto service = Service::NewDurableService(c.repository, c.inbox);
    if (c.error == nullptr) {
      EXPECT_TRUE(service);
    } else {
      ASSERT_FALSE(service);
      EXPECT_EQ(service.error().Message(), c.error);
    }
  }
}

TEST(ComplianceServiceReceive, StoresOnlyTheEmailDigest) {
  FakeRepository repository;
  RecordingInbox inbox;
  auto service = Service::NewDurableService(&repository, &inbox);
  ASSERT_TRUE(service);
  // The clock reads 500000 hours after the zero time, so the receipt time is non-zero and can be
  // compared exactly.
  const qor::FakeClock clock(qor::Time{} + std::chrono::hours(500000));
  (*service)->WithClock(clock);
  Request r = ValidRequest();
  r.CustomerEmail = "someone@example.com";
  auto out = (*service)->Receive(Ctx::Background(), r);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(inbox.seen.size(), 1u);
  // Only the digest reaches the inbox, stamped with the clock's reading.
  EXPECT_TRUE(inbox.seen[0].CustomerEmail.empty());
  EXPECT_EQ(inbox.seen[0].CustomerEmailHash, qor::crypto::Sha256("someone@example.com"));
  EXPECT_EQ(inbox.at, clock.Now());

  // r was passed by value, so it still holds its original fields. The upper-case letter makes
  // ValidEmail fail, and the inbox count stays at 1, showing the refusal comes before the enqueue.
  r.CustomerEmail = "Someone@example.com";
  auto refused = (*service)->Receive(Ctx::Background(), r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidRequest));
  EXPECT_EQ(inbox.seen.size(), 1u);
}

TEST(ComplianceServiceProcessInboxItem, RefusesBrokenItems) {
  FakeRepository repository;
  RecordingInbox inbox;
  auto service = Service::NewDurableService(&repository, &inbox);
  ASSERT_TRUE(service);
  // A non-zero receipt time, reused as the processing time in most cases since equal times are
  // allowed.
  const qor::Time received = qor::Time{} + std::chrono::hours(500000);
  const InboxItem good{ValidRequest(), received, 1};
  struct Case {
    const char* name;
    InboxItem item;
    qor::Time processed_at;
    bool valid;
  };
  InboxItem no_time = good;
  no_time.ReceivedAt = {};
  InboxItem no_attempt = good;
  no_attempt.Attempt = 0;
  InboxItem plain_email = good;
  plain_email.Request.CustomerEmail = "a@example.com";
  InboxItem invalid = good;
  invalid.Request.OrderIDs.reset();
  const Case kCases[] = {
      {"good", good, received, true},
      {"no receipt time", no_time, received, false},
      {"no attempt", no_attempt, received, false},
      {"plain e-mail", plain_email, received, false},
      {"invalid request", invalid, received, false},
      {"no processing time", good, qor::Time{}, false},
      {"processing before receipt", good, received - std::chrono::seconds(1), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reset before each case so processed counts only this call: 1 for a valid item, 0 when
    // ProcessInboxItem refuses before reaching the processor.
    repository.processed = 0;
    auto out = (*service)->ProcessInboxItem(Ctx::Background(), c.item, c.processed_at);
    EXPECT_EQ(out.has_value(), c.valid);
    EXPECT_EQ(repository.processed, c.valid ? 1 : 0);
    if (!out) {
      EXPECT_TRUE(out.error().Is(ErrInvalidRequest));
    }
  }
}

}  // namespace
}  // namespace keelhouse::compliance
