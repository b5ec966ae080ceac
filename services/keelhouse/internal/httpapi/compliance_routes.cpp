// portlatch's receipts of the commerce platform's privacy webhooks.
#include <chrono>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

// The receipt must be committed well before portlatch gives up on the platform's delivery.
constexpr auto kReceiptLimit = std::chrono::milliseconds(2500);

}  // namespace

void Server::RegisterComplianceInternalRoutes(qor::net::Mux& root) {
  AddPortlatch(
      root, "POST /internal/v1/shopify/compliance",
      [this](qor::net::Request& r) { return internalShopifyCompliance(r); }, true);
}

qor::net::Response Server::internalShopifyCompliance(qor::net::Request& req) {
  compliance::Request receipt;
  // A body that fails to decode is answered with the decoder's own response, before any deadline
  // is set or the service is called.
  if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, receipt)) return std::move(*bad);
  // The 2500 ms deadline covers the whole receive; the silent-database test expects a blocked
  // enqueue to end as 503 after at least that long.
  const qor::Ctx ctx = ContextWithTimeout(req, kReceiptLimit);
  auto received = compliance_->Receive(ctx, std::move(receipt));
  if (received) {
    std::string body;
    qor::json::Writer w(body);
    compliance::WriteJson(w, *received);
    return WriteJson(200, std::move(body));
  }
  const qor::Error& err = received.error();
  if (err.Is(compliance::ErrInvalidRequest)) {
    return WriteProblem(
        req, 400, "invalid-shopify-compliance", "Invalid Shopify compliance request",
        "The authenticated compliance request does not match the mandatory Shopify contract.");
  }
  // The context's own error is also checked, so a receive that ran out of time answers 503 even
  // when the service reports it as some other error.
  const std::optional<qor::Error> ended = ctx.Err();
  if (err.Is(compliance::ErrInboxUnavailable) || err.Is(qor::ErrorKind::kDeadlineExceeded) ||
      (ended && ended->Is(qor::ErrorKind::kDeadlineExceeded))) {
    return WriteProblem(
        req, 503, "shopify-compliance-inbox-unavailable", "Shopify compliance receipt is unavailable",
        "The durable privacy inbox did not commit this delivery; Shopify should retry it.");
  }
  // Every other error uses the server's general mapping; the conflict test expects a reused event
  // id with different content to arrive here as 409 with slug "conflict".
  return Fail(req, err);
}

}  // namespace keelhouse::httpapi
