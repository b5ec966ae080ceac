// portlatch's provider cleanup leases, Pipeboard call reservations, webhook
// deletion and the provider lifecycle read.
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::httpapi {
namespace {

// A boolean in the usual spellings; nullopt for anything else.
std::optional<bool> BooleanWord(std::string_view s) {
  // Matching is exact and case-sensitive, so "yes", "tRuE" or " true" all give nullopt rather than
  // a guess.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Serializes through whichever operations::WriteJson overload fits T, and always answers 200;
// failures must be handled before calling it.
template <class T>
qor::net::Response JsonReply(const T& record) {
  std::string body;
  qor::json::Writer w(body);
  operations::WriteJson(w, record);
  return WriteJson(200, std::move(body));
}

}  // namespace

// Every route here goes through AddPortlatch; route binds the Server member pointer and this into
// a handler so each table line names only a pattern and a method.
void Server::RegisterProviderCleanupRoutes(qor::net::Mux& root) {
  auto route = [&](std::string_view pattern,
                   qor::net::Response (Server::*method)(qor::net::Request&)) {
    AddPortlatch(root, pattern,
                 [this, method](qor::net::Request& r) { return (this->*method)(r); });
  };
  route("POST /internal/v1/provider-cleanup/jobs/claim", &Server::InternalClaimProviderCleanup);
  route("POST /internal/v1/provider-cleanup/jobs/{jobID}/heartbeat",
        &Server::InternalHeartbeatProviderCleanup);
  route("POST /internal/v1/provider-cleanup/jobs/{jobID}/complete",
        &Server::InternalCompleteProviderCleanup);
  route("POST /internal/v1/provider-cleanup/jobs/{jobID}/fail",
        &Server::InternalFailProviderCleanup);
  route(
      "POST "
      "/internal/v1/workspaces/{workspaceID}/connections/{connectionID}/provider-calls/reserve",
      &Server::InternalReserveProviderCall);
  route(
      "DELETE "
      "/internal/v1/provider-cleanup/workspaces/{workspaceID}/connections/{connectionID}/webhooks/"
      "{provider}/{hookID}",
      &Server::InternalDeleteWebhook);
  route("GET /internal/v1/workspaces/{workspaceID}/connections/{connectionID}/provider-lifecycle",
        &Server::InternalGetProviderLifecycle);
}

// Claims one cleanup job for worker_id with a lease of lease_seconds; the result has two layers:
// an error becomes a problem reply, an empty value (no job to hand out) becomes 204, and a claimed
// job is wrapped as {"job": ...} with 200.
qor::net::Response Server::InternalClaimProviderCleanup(qor::net::Request& req) {
  std::string worker_id;
  int64_t lease_seconds = 0;
  // A body that fails to decode or exceeds kDefaultBodyLimit yields a ready-made error response,
  // returned unchanged before the operations layer is reached.
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("worker_id", worker_id);
        o.Field("lease_seconds", lease_seconds);
      })) {
    return std::move(*bad);
  }
  auto job = operations_->ClaimProviderCleanup(req.ctx, worker_id, lease_seconds);
  if (!job) return Fail(req, job.error());
  if (!*job) return WriteNoContent();
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("job");
  operations::WriteJson(w, **job);
  w.EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response Server::InternalHeartbeatProviderCleanup(qor::net::Request& req) {
  std::string worker_id, lease_token;
  int64_t lease_seconds = 0;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("worker_id", worker_id);
        o.Field("lease_token", lease_token);
        o.Field("lease_seconds", lease_seconds);
      })) {
    return std::move(*bad);
  }
  // The job ID comes only from the path, never the body; the lease is checked and extended by the
  // operations layer, and success carries no body (204).
  qor::Status st = operations_->HeartbeatProviderCleanup(req.ctx, req.PathValue("jobID"), worker_id,
                                                         lease_token, lease_seconds);
  if (!st) return Fail(req, st.error());
  return WriteNoContent();
}

qor::net::Response Server::InternalCompleteProviderCleanup(qor::net::Request& req) {
  operations::CompleteProviderCleanup in;
  std::string lease_token;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("worker_id", in.worker_id);
        o.Field("lease_token", lease_token);
        o.Field("revision", in.revision);
        o.Field("completed_at", in.completed_at);
      })) {
    return std::move(*bad);
  }
  // job_id is filled from the path after decoding, while the lease token travels beside the
  // request struct rather than inside it.
  in.job_id = std::string(req.PathValue("jobID"));
  qor::Status st = operations_->CompleteProviderCleanup(req.ctx, std::move(in), lease_token);
  if (!st) return Fail(req, st.error());
  return WriteNoContent();
}

qor::net::Response Server::InternalFailProviderCleanup(qor::net::Request& req) {
  operations::FailProviderCleanup in;
  std::string lease_token;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("worker_id", in.worker_id);
        o.Field("lease_token", lease_token);
        o.Field("retryable", in.retryable);
        o.Field("error_code", in.error_code);
        o.Field("failed_at", in.failed_at);
      })) {
    return std::move(*bad);
  }
  in.job_id = std::string(req.PathValue("jobID"));
  // Unlike complete, a failure report returns the operations layer's decision as JSON with 200;
  // the retryable flag from the body is one of its inputs.
  auto decision = operations_->FailProviderCleanup(req.ctx, std::move(in), lease_token);
  if (!decision) return Fail(req, decision.error());
  return JsonReply(*decision);
}

qor::net::Response Server::InternalReserveProviderCall(qor::net::Request& req) {
  std::string provider, source, operation;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("provider", provider);
        o.Field("source", source);
        o.Field("operation", operation);
      })) {
    return std::move(*bad);
  }
  // Workspace and connection identify the target from the path; provider, source and operation
  // come from the body, and the granted allowance is echoed back as JSON.
  auto allowance =
      operations_->ReserveProviderCall(req.ctx, req.PathValue("workspaceID"),
                                       req.PathValue("connectionID"), provider, source, operation);
  if (!allowance) return Fail(req, allowance.error());
  return JsonReply(*allowance);
}

// No body is read: all four identifiers, including provider and hook ID, come from the path, and
// success is 204.
qor::net::Response Server::InternalDeleteWebhook(qor::net::Request& req) {
  qor::Status st = operations_->DeleteWebhook(req.ctx, req.PathValue("workspaceID"),
                                              req.PathValue("connectionID"),
                                              req.PathValue("provider"), req.PathValue("hookID"));
  if (!st) return Fail(req, st.error());
  return WriteNoContent();
}

qor::net::Response Server::InternalGetProviderLifecycle(qor::net::Request& req) {
  // A missing or empty include_revoked means false, "True" or "1" mean true, and any other
  // spelling such as "yes" is refused with 422 before the operations layer is called.
  const std::string flag = QueryValue(req, "include_revoked").value_or("");
  const std::optional<bool> include_revoked = flag.empty() ? false : BooleanWord(flag);
  if (!include_revoked) {
    return WriteProblem(req, 422, "validation", "Invalid lifecycle query",
                        "include_revoked must be a boolean");
  }
  auto lifecycle = operations_->GetProviderLifecycle(
      req.ctx, req.PathValue("workspaceID"), req.PathValue("connectionID"), *include_revoked);
  if (!lifecycle) return Fail(req, lifecycle.error());
  return JsonReply(*lifecycle);
}

}  // namespace keelhouse::httpapi
