/*
 * Carries out one provider invocation over HTTP. It checks the idempotency key, builds a request
 * plan, then runs an attempt loop that applies the credential, validates it, sends the request and
 * reads a bounded body. Each attempt then retries, fails with a classified ProviderError, or
 * decodes and redacts the answer into a domain::Result. Totals holds the attempt number and byte
 * counts across attempts, so every error and the result report the same running figures. For the
 * vantro provider each attempt first runs validateVantroContext, a separate bounded request whose
 * bytes are added to the totals.
 */
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/detect.hpp"
#include "services/portlatch/internal/providers/io.hpp"
#include "services/portlatch/internal/providers/plan.hpp"
#include "services/portlatch/internal/providers/platform.hpp"

namespace portlatch::providers {
namespace {

using domain::ProviderError;

constexpr std::string_view kInvokeAccept =
    "application/json, application/octet-stream;q=0.9, */*;q=0.8";
constexpr std::string_view kInvokeUserAgent = "QOR-Connector/1.0";
// Keys longer than this are refused before any request is sent; exactly 256 bytes pass.
constexpr std::size_t kMaxIdempotencyKeyBytes = 256;

// Running counters shared by all attempts of one Invoke; attempt is the 1-based number of the
// current attempt.
struct Totals {
  std::int64_t attempt = 0;
  std::int64_t requestBytes = 0;
  std::int64_t responseBytes = 0;
};

// Builds a ProviderError of the given kind that carries the totals as they stand at the moment of
// failure. Status 0 and an empty providerID mean no response was read.
std::unexpected<qor::Error> InvokeFailure(std::string kind, const Totals& totals,
                                          std::int64_t status = 0, std::string providerID = {}) {
  return qor::Fail(domain::MakeProviderError(ProviderError{std::move(kind), status,
                                                           std::move(providerID), totals.attempt,
                                                           totals.requestBytes,
                                                           totals.responseBytes}));
}

// Joins a sentinel such as ErrProviderPermission with a ProviderError, so callers can test one
// error for either.
std::unexpected<qor::Error> Joined(qor::Error first, std::unexpected<qor::Error> second) {
  return qor::Fail(qor::Join({std::move(first), std::move(second.error())}));
}

}  // namespace

// Checks that the authorization belongs to the organization named in the connection config. The
// credential must pass the platform check, and the config must be a JSON object whose
// organization_id is a string in UUID form. A POST to /mcp/ must then answer 200 with a body
// within kVantroContextMaxBytes that decodes and validates against that ID. Every failure is the
// same permission error, yet it still reports the bytes sent and read so the caller can add them
// to its totals.
HTTPAdapter::contextCheck HTTPAdapter::validateVantroContext(const qor::Ctx& ctx,
                                                             const domain::Invocation& invocation,
                                                             std::string_view authorization) const {
  const auto denied = [](std::int64_t sent, std::int64_t read) {
    return contextCheck{sent, read, qor::Fail(domain::ErrProviderPermission)};
  };
  if (!validatePlatformCredential("vantro", authorization)) return denied(0, 0);
  auto config = qor::json::Parse(invocation.Connection.Config);
  const qor::json::Value* organization =
      config && config->is_object() ? config->Find("organization_id") : nullptr;
  if (organization == nullptr || !organization->is_string()) return denied(0, 0);
  const std::string organizationID = organization->string_value();
  if (!validPlatformUUID(organizationID)) {
    return denied(0, 0);
  }
  qor::net::ClientRequest request;
  request.method = "POST";
  request.url = qor::StrCat(domain::kVantroOrigin, "/mcp/");
  request.headers = {{"Authorization", std::string(authorization)},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"},
                     {"MCP-Protocol-Version", "2025-03-26"},
                     {"User-Agent", "QOR-Vantro-Context/1"}};
  request.body = kVantroContextRequest;
  // The cut sits one byte above the maximum, so readBounded can tell an over-size body from one
  // exactly at the limit.
  request.response_limit = qor::net::ResponseLimit{kVantroContextMaxBytes + 1,
                                                   qor::net::SizeRule::kCut};
  // Counted before the call, so a transport failure still reports the request body's size.
  const std::int64_t sent = static_cast<std::int64_t>(kVantroContextRequest.size());
  auto response = doer_->Do(ctx.WithTimeout(std::chrono::seconds(10)), request);
  if (!response) return denied(sent, 0);
  StringReader reader(response->body);
  BoundedRead read = readBounded(reader, kVantroContextMaxBytes);
  const std::int64_t received = static_cast<std::int64_t>(read.data.size());
  if (read.error || read.exceeded || response->status() != 200) return denied(sent, received);
  auto message = decodeMCPBody(read.data, response->Header("Content-Type").value_or(""));
  if (!message || !validVantroContext(*message, organizationID)) return denied(sent, received);
  return contextCheck{sent, received, qor::Ok()};
}

qor::Result<domain::Result> HTTPAdapter::Invoke(const qor::Ctx& ctx,
                                                const domain::Invocation& invocation) const {
  // The key must fit in 256 bytes and hold no CR, LF or NUL, because it can be copied into a
  // request header. The explicit length 3 keeps the NUL in the set.
  const std::string& key = invocation.Idempotency;
  if (key.size() > kMaxIdempotencyKeyBytes ||
      key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  auto built = buildPlan(invocation);
  if (!built) return qor::Fail(built.error());
  const requestPlan& plan = *built;
  // Content uploads run their own exchange with its own retries and result.
  if (plan.driveUpload) return invokeDriveUpload(ctx, invocation, plan);
  const OperationManifest& op = plan.operation;

  // Attempts default to one. Only reads, GET requests, and retryable writes that carry a key may
  // use MaxAttempts, raised to 1 if it is zero or negative.
  std::int64_t allowed = 1;
  if (op.Risk == domain::kRiskRead || plan.method == "GET" ||
      (op.Retry.RetryableWrite && !key.empty())) {
    allowed = std::max<std::int64_t>(op.Retry.MaxAttempts, 1);
  }
  // Reported as idempotency_applied "true" only when there is a key and the operation names a
  // header or a GraphQL variable to carry it.
  const bool sendsKey =
      !key.empty() && (!op.IdempotencyHeader.empty() || !op.GraphQLIdempotencyVariable.empty());

  Totals totals;
  // The loop leaves only through a return. Every continue happens when the attempt is not the
  // last, so it runs at most allowed times.
  for (totals.attempt = 1;; ++totals.attempt) {
    const bool last = totals.attempt >= allowed;
    // The request is rebuilt on each attempt, so the credential is applied afresh with the current
    // time from now_().
    qor::net::ClientRequest request;
    request.method = plan.method;
    request.url = plan.target;
    request.body = plan.body;
    // One byte over the limit is enough to know it was exceeded.
    request.response_limit =
        qor::net::ResponseLimit{manifest_.MaxResponseBytes + 1, qor::net::SizeRule::kCut};
    request.headers = {{"Accept", std::string(kInvokeAccept)},
                       {"User-Agent", std::string(kInvokeUserAgent)}};
    if (!plan.body.empty()) request.headers.push_back({"Content-Type", plan.contentType});
    if (!key.empty() && !op.IdempotencyHeader.empty()) {
      request.headers.push_back({domain::CanonicalHeaderName(op.IdempotencyHeader), key});
    }
    // A credential that cannot be applied with the manifest's header and scheme fails before
    // anything is sent.
    if (!invocation.Credential.Apply(&request.headers, manifest_.CredentialHeader,
                                     manifest_.CredentialScheme, now_())) {
      return InvokeFailure("credential_error", totals);
    }
    // The platform check sees the Authorization header as applied; a missing header is passed as
    // empty.
    const std::string authorization(
        qor::net::FindHeader(request.headers, "Authorization").value_or(""));
    if (qor::Status st = validatePlatformCredential(manifest_.Provider, authorization); !st) {
      return qor::Fail(st.error());
    }
    // The context check runs on every attempt before the main request, and a failure ends the
    // invocation without a retry.
    if (manifest_.Provider == "vantro") {
      contextCheck check = validateVantroContext(ctx, invocation, authorization);
      totals.requestBytes += check.requestBytes;
      totals.responseBytes += check.responseBytes;
      if (!check.status) {
        return Joined(check.status.error(), InvokeFailure("credential_scope_error", totals));
      }
    }
    // Body bytes are counted before sending, so failed attempts still count. For example, a write
    // sent twice reports twice its body size.
    totals.requestBytes += static_cast<std::int64_t>(plan.body.size());
    auto response = doer_->Do(ctx, request);
    // A transport failure is retried after the plan's back-off with no Retry-After hint. A failed
    // or cancelled sleep returns its own error, not a ProviderError.
    if (!response) {
      if (last) return InvokeFailure("network_error", totals);
      if (qor::Status st = sleep_(ctx, retryDelay(op.Retry, totals.attempt, "")); !st) {
        return qor::Fail(st.error());
      }
      continue;
    }
    StringReader reader(response->body);
    // The body was cut at MaxResponseBytes + 1, so reading at most MaxResponseBytes sets exceeded
    // only when that extra byte arrived. The raw body is then cleared.
    BoundedRead read = readBounded(reader, manifest_.MaxResponseBytes);
    response->body.clear();
    const std::string providerID = providerRequestID(response->head.headers);
    const int status = response->status();
    // Response bytes are added before any check, so over-size, error and retried answers are all
    // counted.
    totals.responseBytes += static_cast<std::int64_t>(read.data.size());
    if (read.error) return InvokeFailure("response_error", totals, status, providerID);
    // Size errors are decided before the status, so an over-size answer fails at once even on a
    // status that would be retried.
    if (read.exceeded) return InvokeFailure("response_too_large", totals, status, providerID);
    // The secret is redacted from the raw data before classification and decoding; the error paths
    // below carry only the status, not the body.
    const std::string data = invocation.Credential.Redact(read.data);

    // A non-2xx status listed in the retry statuses is retried unless this is the last attempt,
    // and Retry-After is passed to retryDelay. Otherwise 429 becomes rate_limited, 401 and 403
    // also carry ErrProviderPermission, and every other status, redirects included, is
    // provider_error.
    if (status < 200 || status > 299) {
      const auto& statuses = op.Retry.Statuses;
      if (!last && std::find(statuses.begin(), statuses.end(), status) != statuses.end()) {
        const qor::Nanos delay =
            retryDelay(op.Retry, totals.attempt, response->Header("Retry-After").value_or(""));
        if (qor::Status st = sleep_(ctx, delay); !st) return qor::Fail(st.error());
        continue;
      }
      if (status == 429) return InvokeFailure("rate_limited", totals, status, providerID);
      if (status == 401 || status == 403) {
        return Joined(domain::ErrProviderPermission,
                      InvokeFailure("provider_error", totals, status, providerID));
      }
      return InvokeFailure("provider_error", totals, status, providerID);
    }

    // A 2xx answer can still report an error in its body. A GraphQL permission denial is joined
    // with ErrProviderPermission; other application errors become provider_operation_error.
    if (shopifyGraphQLPermissionDenied(manifest_.Provider, plan, data)) {
      return Joined(domain::ErrProviderPermission,
                    InvokeFailure("provider_permission", totals, status, providerID));
    }
    if (providerApplicationError(manifest_.Provider, plan, data)) {
      return InvokeFailure("provider_operation_error", totals, status, providerID);
    }
    domain::Result result;
    // A body that does not decode leaves Data at its default and the call still succeeds. Decoded
    // values are redacted again, because escapes can hide the secret from the raw redaction.
    if (auto decoded =
            decodeProviderBody(data, response->Header("Content-Type").value_or(""))) {
      redactDecodedAnswer(*decoded, invocation.Credential);
      // HTML characters are kept as they are rather than escaped in the encoded answer.
      result.Data = qor::json::Encode(*decoded, {.html = qor::json::HtmlEscaping::kKeep});
    }
    result.ProviderID = providerID;
    result.ProviderStatus = status;
    result.Attempts = totals.attempt;
    result.RequestBytes = totals.requestBytes;
    result.ResponseBytes = totals.responseBytes;
    result.Metadata = {{"provider", manifest_.Provider},
                       {"api_version", manifest_.APIVersion},
                       {"operation", op.Name},
                       {"idempotency_applied", sendsKey ? "true" : "false"}};
    return result;
  }
}

}  // namespace portlatch::providers
