/*
 * Fake repositories and a builder for a valid receipt, used by the compliance tests. ValidRequest
 * builds a customer redaction that passes Request::Validate. DataOnlyRepository implements only
 * the data-request interface, so NewDurableService refuses it. FakeRepository adds inbox
 * processing, counts each call and can answer through a caller-set function.
 */
#pragma once
// Hand-written stand-ins for the compliance package's repositories, for tests.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "services/keelhouse/internal/compliance/types.hpp"

namespace keelhouse::compliance::testing {

// A valid "customers/redact" receipt of one shop.
inline Request ValidRequest(std::string event_id = "evt-1",
                            std::string shop = "cool-store.myshopify.com") {
  // The customer id and the absent data-request id satisfy the customers/redact rules, and the
  // body digest is 64 lower-case hex digits.
  Request r;
  r.EventID = std::move(event_id);
  r.BodySHA256 = std::string(64, 'b');
  r.Topic = std::string(kTopicCustomersRedact);
  r.ShopDomain = std::move(shop);
  r.ShopID = "1001";
  r.CustomerID = "12";
  r.OrderIDs = std::vector<std::string>{"7"};
  return r;
}

// Only the data-request workflow: not enough for the durable service.
class DataOnlyRepository : public Repository {
 public:
  // Each data-request method fails with kInternal, so a test that reaches one sees an error.
  qor::Result<std::vector<DataRequestTarget>> ListShopifyDataRequests(const Ctx&,
                                                                      std::string_view,
                                                                      std::string_view, int,
                                                                      qor::Time) override {
    return qor::Fail(qor::ErrorKind::kInternal, "not used");
  }
  qor::Result<DataRequestExport> ExportShopifyDataRequest(const Ctx&, std::string_view,
                                                          std::string_view, std::string_view, int,
                                                          qor::Time) override {
    return qor::Fail(qor::ErrorKind::kInternal, "not used");
  }
  qor::Result<CompleteDataRequestResult> CompleteShopifyDataRequest(const Ctx&, std::string_view,
                                                                    std::string_view,
                                                                    std::string_view,
                                                                    qor::Time) override {
    return qor::Fail(qor::ErrorKind::kInternal, "not used");
  }
};

// Processing answered by a function (by default a completed result with no targets).
class FakeRepository final : public DataOnlyRepository, public InboxProcessorRepository {
 public:
  using Process = std::function<qor::Result<compliance::Result>(const Ctx&, const Request&)>;
  // The processing time is ignored.
  qor::Result<compliance::Result> ProcessShopifyComplianceInbox(const Ctx& ctx,
                                                                const Request& request,
                                                                qor::Time received_at,
                                                                qor::Time) override {
    // The count is taken before the hook runs, so calls answered by a failing hook are counted
    // too.
    ++processed;
    if (process) return process(ctx, request);
    // By default the result is "completed" and not a duplicate, with zero counts and a deadline
    // 720 hours after receipt.
    return compliance::Result{request.EventID, "completed", received_at + kPrivacyDeadline,
                              false, 0, 0, {}};
  }
  // When set, its result or error is returned unchanged.
  Process process;
  // Atomic, so increments from concurrent callers do not race.
  std::atomic<int> processed{0};
};

}  // namespace keelhouse::compliance::testing
