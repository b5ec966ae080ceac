// The commerce platform's customer data requests as owners and admins work them off: the
// list, one target's export page by page, and the confirmed delivery.
#include <climits>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/compliance/data_requests.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

// The shared route prefix; its {workspaceID}, and {targetID} on the longer routes, are read back
// through PathValue.
constexpr std::string_view kDataRequests =
    "/api/v1/workspaces/{workspaceID}/compliance/shopify/data-requests";
// 1 << 20 is 1,048,576 bytes, the largest completion body accepted.
constexpr std::size_t kCompletionBodyLimit = 1 << 20;

// The query limit (default 100) as an int; a value past int's range stays out of range for
// the service to refuse. Not an integer: nullopt.
std::optional<int> QueryLimit(const qor::net::Request& req) {
  auto limit = OptionalInt(req, "limit", 100);
  if (!limit) return std::nullopt;
  // Clamping keeps an oversized value out of range instead of wrapping it. For example,
  // 99999999999 becomes INT_MAX, 2147483647, which the service then refuses as a filter error.
  return static_cast<int>(std::clamp<int64_t>(*limit, INT_MIN, INT_MAX));
}

}  // namespace

// Only the completion route is wrapped in AuditMutationAttempt and registered with true; the two
// GET routes are neither.
void Server::RegisterComplianceDataRequestRoutes(qor::net::Mux& p) {
  Add(p, qor::StrCat("GET ", kDataRequests),
      [this](qor::net::Request& r) { return listShopifyDataRequests(r); });
  Add(p, qor::StrCat("GET ", kDataRequests, "/{targetID}/export"),
      [this](qor::net::Request& r) { return exportShopifyDataRequest(r); });
  Add(p, qor::StrCat("POST ", kDataRequests, "/{targetID}/complete"),
      AuditMutationAttempt([this](qor::net::Request& r) { return completeShopifyDataRequest(r); }),
      true);
}

qor::net::Response Server::listShopifyDataRequests(qor::net::Request& req) {
  // When Require fails, its error is already a response and is returned as it is.
  auto membership = Require(req, rbac::kComplianceRead);
  if (!membership) return std::move(membership.error());
  const std::optional<int> limit = QueryLimit(req);
  // A non-integer limit is refused here with the "limit" title. A numeric limit out of range
  // reaches the service and comes back under the "filter" title.
  if (!limit) {
    return WriteProblem(req, 422, "validation", "Invalid privacy request limit",
                        "limit must be an integer between 1 and 200.");
  }
  // An absent status is passed as an empty string for the service to interpret.
  const std::string status = QueryValue(req, "status").value_or("");
  auto items = compliance_->ListDataRequests(req.ctx, req.PathValue("workspaceID"), status, *limit);
  if (!items) {
    if (items.error().Is(compliance::ErrInvalidRequest)) {
      return WriteProblem(
          req, 422, "validation", "Invalid privacy request filter",
          "status must be pending, completed, retained_legal, or all; limit must be between 1 "
          "and 200.");
    }
    return Fail(req, items.error());
  }
  return WriteItems(*items);
}

qor::net::Response Server::exportShopifyDataRequest(qor::net::Request& req) {
  auto membership = Require(req, rbac::kComplianceRead);
  if (!membership) return std::move(membership.error());
  const std::optional<int> limit = QueryLimit(req);
  // The same parsing applies as for the list, but this detail names 1 to 100, and an absent limit
  // defaults to 100.
  if (!limit) {
    return WriteProblem(req, 422, "validation", "Invalid privacy export limit",
                        "limit must be an integer between 1 and 100.");
  }
  const std::string cursor = QueryValue(req, "cursor").value_or("");
  auto page = compliance_->ExportDataRequest(req.ctx, req.PathValue("workspaceID"),
                                             req.PathValue("targetID"), cursor, *limit);
  if (!page) {
    if (page.error().Is(compliance::ErrInvalidRequest)) {
      return WriteProblem(req, 422, "validation", "Invalid privacy export request",
                          "The target, cursor, or page limit is invalid.");
    }
    return Fail(req, page.error());
  }
  // Each page leaves its own record before any of it is sent.
  std::map<std::string, qor::json::Value> metadata;
  metadata.emplace("eventId", qor::json::Value::String(page->Target.EventID));
  metadata.emplace("connectionId", qor::json::Value::String(page->Target.ConnectionID));
  metadata.emplace("resourceCount",
                   qor::json::Value::Int(static_cast<int64_t>(page->Resources.size())));
  metadata.emplace("hasMore", qor::json::Value::Bool(!page->NextCursor.empty()));
  // The audit record is required before the body is built. If writing it fails, its refusal is
  // returned, so neither resources nor the attachment header leave.
  if (auto refusal =
          AuditRequired(req, membership->workspace_id, membership->user_id,
                        "compliance.shopify.data_request_exported", "shopify_compliance_target",
                        page->Target.TargetID, std::move(metadata))) {
    return std::move(*refusal);
  }
  std::string body;
  qor::json::Writer w(body);
  compliance::WriteJson(w, *page);
  // The writer reports a serialization failure only through status(), so it is checked before any
  // response is built.
  if (!w.status()) return Fail(req, w.status().error());
  qor::net::Response resp = WriteJson(200, std::move(body));
  // The download name comes from the data request id; for example, 4242 gives
  // shopify-data-request-4242.json.
  resp.headers.Set("Content-Disposition",
                   qor::StrCat("attachment; filename=\"shopify-data-request-",
                               page->Target.DataRequestID, ".json\""));
  return resp;
}

qor::net::Response Server::completeShopifyDataRequest(qor::net::Request& req) {
  auto membership = Require(req, rbac::kComplianceWrite);
  if (!membership) return std::move(membership.error());
  bool delivered = false;
  // Only "delivered" is read. When the member is absent, delivered stays false and gets the same
  // 422 as an explicit false.
  if (auto bad = DecodeJsonWithLimit(req, kCompletionBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("delivered", delivered);
      })) {
    return std::move(*bad);
  }
  if (!delivered) {
    return WriteProblem(req, 422, "delivery-confirmation-required",
                        "Delivery confirmation required",
                        "Confirm that every export page was delivered to the verified store "
                        "owner before completing the request.");
  }
  // The acting user's id is passed to the service, which records who completed the target.
  auto result = compliance_->CompleteDataRequest(req.ctx, req.PathValue("workspaceID"),
                                                 req.PathValue("targetID"), membership->user_id);
  if (!result) {
    if (result.error().Is(compliance::ErrInvalidRequest)) {
      return WriteProblem(req, 422, "validation", "Invalid privacy completion request",
                          "The workspace or target identifier is invalid.");
    }
    return Fail(req, result.error());
  }
  std::string body;
  qor::json::Writer w(body);
  compliance::WriteJson(w, *result);
  return WriteJson(200, std::move(body));
}

}  // namespace keelhouse::httpapi
