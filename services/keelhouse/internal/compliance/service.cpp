/*
 * Builds the compliance service and implements its receipt and inbox-processing paths.
 * NewDurableService checks both pointers and that the repository object also implements
 * InboxProcessorRepository, keeping only references. Receive validates a receipt, replaces a plain
 * e-mail with its SHA-256 and enqueues it at the clock's current time. ProcessInboxItem re-checks
 * a leased item before handing it to the processor.
 */
#include "services/keelhouse/internal/compliance/service.hpp"

#include <string>

#include "libs/crypto/crypto.hpp"

namespace keelhouse::compliance {

qor::Result<std::unique_ptr<Service>> Service::NewDurableService(Repository* repository,
                                                                 ReceiptRepository* inbox) {
  if (repository == nullptr) {
    return qor::Fail(qor::ErrorKind::kInternal, "Shopify compliance repository is required");
  }
  if (inbox == nullptr) {
    return qor::Fail(qor::ErrorKind::kInternal,
                     "Shopify compliance inbox repository is required");
  }
  // The processor is the same object seen through its second interface. A repository implementing
  // only Repository gives nullptr here and is refused.
  auto* processor = dynamic_cast<InboxProcessorRepository*>(repository);
  if (processor == nullptr) {
    return qor::Fail(qor::ErrorKind::kInternal,
                     "Shopify compliance inbox processor repository is required");
  }
  // The constructor is private, hence new instead of make_unique.
  return std::unique_ptr<Service>(new Service(*repository, *inbox, *processor));
}

qor::Result<compliance::Result> Service::Receive(const Ctx& ctx, Request request) {
  // Validate fails only with ErrInvalidRequest, so nothing is lost by returning that sentinel.
  // Invalid receipts never reach the inbox.
  if (!request.Validate()) return qor::Fail(ErrInvalidRequest);
  if (!request.CustomerEmail.empty()) {
    // request is a by-value copy, so the caller's object keeps its address while the inbox sees
    // only the digest.
    request.CustomerEmailHash = qor::crypto::Sha256(request.CustomerEmail);
    qor::crypto::Wipe(request.CustomerEmail);
    // clear() leaves the field empty whatever Wipe leaves behind; a request holding both the
    // address and its hash would be refused.
    request.CustomerEmail.clear();
  }
  auto result = inbox_.EnqueueShopifyCompliance(ctx, request, Now());
  // Runs whether or not the enqueue succeeded.
  qor::crypto::Wipe(request.CustomerEmailHash);
  // A dead-lettered re-delivery still returns the inbox's success result; only this log tells it
  // apart.
  if (result && !result->DeadLetterCode.empty()) {
    logger_.Warn("dead-lettered Shopify compliance receipt delivered again",
                 {{"event_id", request.EventID},
                  {"topic", request.Topic},
                  {"error_code", result->DeadLetterCode}});
  }
  return result;
}

qor::Result<compliance::Result> Service::ProcessInboxItem(const Ctx& ctx, const InboxItem& item,
                                                          qor::Time processed_at) {
  // A zero qor::Time counts as missing, and equal receipt and processing times are allowed. A
  // plain address is refused because Receive only ever enqueues the hash.
  if (item.ReceivedAt == qor::Time{} || item.Attempt <= 0 ||
      !item.Request.CustomerEmail.empty() || !item.Request.Validate() ||
      processed_at == qor::Time{} || processed_at < item.ReceivedAt) {
    return qor::Fail(ErrInvalidRequest);
  }
  return inbox_processor_.ProcessShopifyComplianceInbox(ctx, item.Request, item.ReceivedAt,
                                                        processed_at);
}

}  // namespace keelhouse::compliance
