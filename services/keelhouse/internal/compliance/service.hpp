#pragma once
// The compliance service: receipt of the commerce platform's privacy requests into the
// durable inbox, the processing of a leased receipt, and the data-request workflow of
// owners and admins. Built once at start-up by NewDurableService and shared by every request
// and by the inbox worker; thread-safe (it keeps no state between calls). Every operation
// blocks on the database.

#include <memory>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/log/log.hpp"
#include "services/keelhouse/internal/compliance/types.hpp"

namespace keelhouse::compliance {

class Service {
 public:
  // The repository and inbox are not owned and must outlive the service; the repository
  // must also be the InboxProcessorRepository. Errors: "Shopify compliance repository is
  // required", "Shopify compliance inbox repository is required", "Shopify compliance inbox
  // processor repository is required".
  static qor::Result<std::unique_ptr<Service>> NewDurableService(Repository* repository,
                                                                 ReceiptRepository* inbox);

  // Tests move time; the clock must outlive the service.
  void WithClock(const qor::Clock& clock) { clock_ = &clock; }
  // Where a re-delivery of a dead-lettered receipt is reported (default: standard output).
  void WithLogger(const qor::log::Logger& logger) { logger_ = logger; }

  // Validates the receipt, replaces a plain e-mail by its SHA-256 and commits it to the
  // inbox. ErrInvalidRequest, ErrInboxUnavailable, or the inbox's error unchanged. A
  // re-delivery of a dead-lettered receipt is answered like any queued duplicate and logged
  // at WARN, since that request will never be processed.
  qor::Result<compliance::Result> Receive(const Ctx& ctx, Request request);

  // Runs the processing of one leased item. ErrInvalidRequest for an item without receipt
  // time or attempt, with a plain e-mail or an invalid request, or a processing time that is
  // missing or before the receipt; otherwise the processing's result and error unchanged.
  qor::Result<compliance::Result> ProcessInboxItem(const Ctx& ctx, const InboxItem& item,
                                                   qor::Time processed_at);

  // The data-request workflow (refusals are ErrInvalidRequest; store errors unchanged).
  qor::Result<std::vector<DataRequestTarget>> ListDataRequests(const Ctx& ctx,
                                                               std::string_view workspace_id,
                                                               std::string_view status,
                                                               int limit);
  qor::Result<DataRequestExport> ExportDataRequest(const Ctx& ctx, std::string_view workspace_id,
                                                   std::string_view target_id,
                                                   std::string_view cursor, int limit);
  qor::Result<CompleteDataRequestResult> CompleteDataRequest(const Ctx& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view target_id,
                                                             std::string_view actor_user_id);

 private:
  Service(Repository& repository, ReceiptRepository& inbox, InboxProcessorRepository& processor)
      : repository_(repository), inbox_(inbox), inbox_processor_(processor) {}
  qor::Time Now() const { return clock_->Now(); }

  Repository& repository_;
  ReceiptRepository& inbox_;
  InboxProcessorRepository& inbox_processor_;
  const qor::Clock* clock_ = &qor::DefaultClock();
  qor::log::Logger logger_;
};

}  // namespace keelhouse::compliance
