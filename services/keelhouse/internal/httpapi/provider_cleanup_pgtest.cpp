// portlatch's provider cleanup leases, call reservations, webhook deletion and
// lifecycle read, over the real handler chain and PostgreSQL.
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;

// Neither sealing nor OAuth is reached by these routes.
class ProviderCleanupNoCipher final : public operations::CredentialCipher {
 public:
  // Failing with kInternal means a route that did seal or open a credential would show up as an
  // error.
  qor::Result<operations::SealedBytes> Encrypt(std::string_view, std::string_view) const override {
    return qor::Fail(qor::ErrorKind::kInternal, "unused");
  }
  qor::Result<operations::Secret> Decrypt(std::string_view, std::string_view, int32_t,
                                          std::string_view) const override {
    return qor::Fail(qor::ErrorKind::kInternal, "unused");
  }
};
// Both calls fail as kUnavailable; no route here goes through OAuth.
class NoOAuth final : public operations::OAuthExchanger {
 public:
  qor::Result<std::string> AuthorizationURL(const qor::Ctx&, const operations::OAuthState&,
                                            std::string_view, std::string_view) override {
    return qor::Fail(qor::ErrorKind::kUnavailable, "unused");
  }
  qor::Result<operations::OAuthExchange> Exchange(const qor::Ctx&, const operations::OAuthState&,
                                                  std::string_view, std::string_view) override {
    return qor::Fail(qor::ErrorKind::kUnavailable, "unused");
  }
};

// id is the connections row key used in SQL. handle is what route paths take, and responses return
// it as connection_id.
struct Made {
  std::string id;  // UUID
  std::string handle;
};

class ProviderCleanupTest : public ApiTest {
 protected:
  // The service reads time from clock_, so lease expiry, retry times and the call-budget window
  // all follow clock_.Advance. The process id in the workspace slug makes it differ between test
  // processes.
  void Configure(Server& server) override {
    repo_ = std::make_unique<store::OperationsRepository>(*db_);
    auto ops = operations::Service::NewService(repo_.get(), &cipher_, &oauth_,
                                               {.max_connections = 25,
                                                .oauth_ttl = 10min,
                                                .approval_ttl = 24h,
                                                .allowed_return_urls = {},
                                                .provider_redirects = {},
                                                .clock = &clock_});
    ASSERT_TRUE(ops) << ops.error().Message();
    ops_ = std::move(*ops);
    server.WithOperations(*ops_);
    ws_ = Workspace("ann", "cleanup-" + std::to_string(::getpid()));
  }

  // Internal routes answer 401 without this bearer token.
  static Fields Portlatch() { return {{"Authorization", "Bearer " + kPortlatchToken}}; }
  Reply Post(const std::string& path, const std::string& body) {
    return Do("POST", path, body, Portlatch());
  }

  // Creates the connection through the repository, without HTTP, together with a stored
  // credential. The credential fields are fixed text, and nothing here decrypts them. An empty ws
  // means the test workspace.
  Made Connect(std::string provider, std::string category, const std::string& ws = "") {
    operations::CreateConnection in;
    in.id = *secure::UUID();
    in.handle = *secure::RandomToken("conn_", 18);
    in.workspace_id = ws.empty() ? ws_ : ws;
    in.category = std::move(category);
    in.provider = provider;
    in.display_name = "Account";
    in.created_by = UserID("ann");
    in.max_per_category = 25;
    operations::StoredCredential c;
    c.connection_id = in.id;
    c.workspace_id = in.workspace_id;
    c.provider = provider;
    c.kind = "oauth2_bearer";
    c.header = "Authorization";
    c.scheme = "Bearer";
    c.ciphertext = "sealed";
    c.nonce = "nonce-12byte";
    c.key_version = 1;
    c.updated_at = clock_.Now();
    in.credential = c;
    auto made = repo_->CreateConnection(Ctx(), in);
    EXPECT_TRUE(made) << made.error().Message();
    return {in.id, in.handle};
  }
  // The insert copies workspace_id and id from the connection row, so a hook can be filed under
  // any provider name, including one that is not the connection's.
  void Hook(const Made& c, std::string_view provider, std::string_view hook_id) {
    auto r = pool_->Exec(Ctx(),
                         "INSERT INTO connector_webhooks (provider, hook_id, workspace_id, "
                         "connection_id, secret_ciphertext, secret_nonce, secret_key_version, "
                         "version) SELECT $1, $2, workspace_id, id, '\\x00', '\\x00', 1, 'v1' FROM "
                         "connections WHERE id = $3::uuid",
                         {provider, hook_id, c.id});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // A Drive connection revoked long enough ago for its cleanup job to be due.
  Made RevokedDrive() {
    // The hook id takes the first eight characters of the UUID, which keeps each revoked
    // connection's hook distinct.
    Made d = Connect("google_drive", "files");
    Hook(d, "google_drive", "hook-" + d.id.substr(0, 8));
    EXPECT_TRUE(repo_->RevokeConnection(Ctx(), ws_, d.handle, clock_.Now() - 10min));
    return d;
  }
  // status and error_code are joined by a blank, so a job with an empty error code reads like
  // "leased ".
  std::string JobStatus(const Made& c) {
    return Text(
        "SELECT status || ' ' || error_code FROM connector_sync_jobs WHERE connection_id = "
        "$1::uuid AND job_kind = 'lifecycle_cleanup'",
        {c.id});
  }
  // Reads the lifecycle row the same way: status, a blank, then last_error_code.
  std::string Lifecycle(const Made& c) {
    return Text(
        "SELECT status || ' ' || last_error_code FROM connection_provider_lifecycle WHERE "
        "connection_id = $1::uuid",
        {c.id});
  }

  // revision is what completion must send back unchanged; a different value is refused.
  struct Lease {
    std::string id;
    std::string token;
    int64_t revision = 0;
  };
  // Quote escapes the worker id, so padded or empty ids reach the route as written.
  Reply Claim(std::string_view worker = "worker-a", int lease_seconds = 60) {
    return Post("/internal/v1/provider-cleanup/jobs/claim",
                qor::StrCat(R"({"worker_id":)", qor::json::Quote(worker), R"(,"lease_seconds":)",
                            lease_seconds, "}"));
  }
  // An answer without a job, such as a 204, yields an empty Lease; a missing revision reads as -1.
  Lease Claimed(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.Json();
    const qor::json::Value* job = v.Find("job");
    if (job == nullptr) return {};
    return {job->Find("id")->string_value(), job->Find("lease_token")->string_value(),
            job->Find("revision")->AsInt64().value_or(-1)};
  }
  std::string JobPath(const Lease& l, std::string_view action) {
    return qor::StrCat("/internal/v1/provider-cleanup/jobs/", l.id, "/", action);
  }
  // An empty token means the lease's own token; a caller passes another to test refusals.
  Reply Heartbeat(const Lease& l, std::string_view worker = "worker-a",
                  std::string_view token = {}) {
    return Post(
        JobPath(l, "heartbeat"),
        qor::StrCat(R"({"worker_id":)", qor::json::Quote(worker), R"(,"lease_token":)",
                    qor::json::Quote(token.empty() ? l.token : token), R"(,"lease_seconds":60})"));
  }
  // completed_at is checked against the clock: six minutes ahead is refused, and a minute in the
  // past is accepted.
  Reply Complete(const Lease& l, int64_t revision, qor::Time at, std::string_view token = {}) {
    return Post(
        JobPath(l, "complete"),
        qor::StrCat(R"({"worker_id":"worker-a","lease_token":)",
                    qor::json::Quote(token.empty() ? l.token : token), R"(,"revision":)", revision,
                    R"(,"completed_at":")", qor::timefmt::FormatRFC3339Nano(at), R"("})"));
  }
  // The error code must keep the lifecycle row's form: "Provider_down" and "provider:down" are
  // both refused.
  Reply FailJob(const Lease& l, bool retryable, std::string_view code = "provider_down",
                std::string_view worker = "worker-a") {
    return Post(
        JobPath(l, "fail"),
        qor::StrCat(R"({"worker_id":)", qor::json::Quote(worker), R"(,"lease_token":)",
                    qor::json::Quote(l.token), R"(,"retryable":)", retryable ? "true" : "false",
                    R"(,"error_code":)", qor::json::Quote(code), R"(,"failed_at":")",
                    qor::timefmt::FormatRFC3339Nano(clock_.Now()), R"("})"));
  }
  // The operation is fixed. provider and ws can be overridden to test mismatches.
  Reply Reserve(const Made& c, std::string_view source, std::string_view provider = "pipeboard",
                std::string ws = "") {
    return Post(qor::StrCat("/internal/v1/workspaces/", ws.empty() ? ws_ : ws, "/connections/",
                            c.handle, "/provider-calls/reserve"),
                qor::StrCat(R"({"provider":)", qor::json::Quote(provider), R"(,"source":)",
                            qor::json::Quote(source), R"(,"operation":"ads.insights.read"})"));
  }
  Reply GetLifecycle(const Made& c, std::string_view query) {
    return Do("GET",
              qor::StrCat("/internal/v1/workspaces/", ws_, "/connections/", c.handle,
                          "/provider-lifecycle", query),
              "", Portlatch());
  }

  ProviderCleanupNoCipher cipher_;
  NoOAuth oauth_;
  std::unique_ptr<store::OperationsRepository> repo_;
  std::unique_ptr<operations::Service> ops_;
  std::string ws_;
};

// Input checks on claim answer 409 "conflict", not 400. lease_seconds must be within 15..300. The
// worker id is trimmed, but "Worker-a" and an empty id are refused. With nothing due the answer is
// 204 with an empty body.
TEST_F(ProviderCleanupTest, ClaimInputsAndNothingDue) {
  EXPECT_EQ(Do("POST", "/internal/v1/provider-cleanup/jobs/claim",
               R"({"worker_id":"w","lease_seconds":60})")
                .status,
            401);
  struct Case {
    std::string_view worker;
    int lease_seconds;
    int status;
  };
  const Case cases[] = {{"worker-a", 14, 409},    {"worker-a", 301, 409}, {"worker-a", 15, 204},
                        {"worker-a", 300, 204},   {"Worker-a", 60, 409},  {"", 60, 409},
                        {"  worker-a  ", 60, 204}};
  for (const Case& c : cases) {
    SCOPED_TRACE(qor::StrCat(c.worker, " ", c.lease_seconds));
    Reply r = Claim(c.worker, c.lease_seconds);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 409) {
      EXPECT_EQ(r.Slug(), "conflict");
    }
  }
  // "extra" is an undeclared member, so the strict body reader refuses it with 400 before any
  // claim logic runs.
  EXPECT_EQ(
      Post("/internal/v1/provider-cleanup/jobs/claim", R"({"worker_id":"w","extra":1})").status,
      400);
}

TEST_F(ProviderCleanupTest, LeaseProtocolThroughCompletion) {
  Made drive = RevokedDrive();
  // other is not revoked, so the only due job is drive's, and the claim must name drive.
  Made other = Connect("google_drive", "files");
  Hook(other, "google_drive", "hook-other");

  Reply first = Claim("  worker-a  ");
  Lease lease = Claimed(first);
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  const qor::json::Value body = first.Json();
  const qor::json::Value* job = body.Find("job");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->Find("connection_id")->string_value(), drive.handle);
  EXPECT_EQ(job->Find("workspace_id")->string_value(), ws_);
  EXPECT_EQ(job->Find("capability")->string_value(), "files");
  EXPECT_EQ(job->Find("provider")->string_value(), "google_drive");
  // The first claim is attempt 1 of 8; eight is the count at which the failure test dead-letters.
  EXPECT_EQ(job->Find("attempt")->AsInt64().value_or(-1), 1);
  EXPECT_EQ(job->Find("max_attempts")->AsInt64().value_or(-1), 8);
  EXPECT_TRUE(lease.token.starts_with("qor_cleanup_lease_"));
  // The token is "qor_cleanup_lease_" followed by 43 characters. The job row stores the worker id
  // trimmed.
  EXPECT_EQ(lease.token.size(), std::string_view("qor_cleanup_lease_").size() + 43);
  EXPECT_EQ(Text("SELECT worker_id FROM connector_sync_jobs WHERE id = $1", {lease.id}),
            "worker-a");
  // Only its hash is stored.
  EXPECT_EQ(Count("SELECT count(*) FROM connector_sync_jobs WHERE id = $1 AND "
                  "lease_token_hash = sha256(convert_to($2, 'UTF8'))",
                  {lease.id, lease.token}),
            1);
  // The connection holds a lease: nothing else is due.
  EXPECT_EQ(Claim("worker-b").status, 204);

  // The worker id as leased, and an acceptable token, or nothing.
  EXPECT_EQ(Heartbeat(lease, "  worker-a  ").status, 409);
  // Only the exact trimmed worker id with the exact token keeps the lease.
  EXPECT_EQ(Heartbeat(lease).status, 204);
  EXPECT_EQ(Heartbeat(lease, "worker-b").status, 409);
  // A trailing blank, a truncated token and an over-long token (prefix plus 239 characters) are
  // all refused as 409, like a wrong token.
  for (const std::string& bad :
       {lease.token + " ", lease.token.substr(4), "qor_cleanup_lease_" + std::string(239, 'a')}) {
    SCOPED_TRACE(bad.size());
    EXPECT_EQ(Heartbeat(lease, "worker-a", bad).status, 409);
  }
  // A wrong revision is refused, and the job stays leased with an empty error code.
  EXPECT_EQ(Complete(lease, lease.revision + 1, clock_.Now()).status, 409);
  EXPECT_EQ(JobStatus(drive), "leased ");
  EXPECT_EQ(Complete(lease, lease.revision, clock_.Now() + 6min).status, 409);
  // Claim trims the worker id, but fail does not: "  worker-a" is refused.
  EXPECT_EQ(FailJob(lease, true, "Provider_down").status, 409);
  EXPECT_EQ(FailJob(lease, true, "provider_down", "  worker-a").status, 409);
  // An unknown job id answers 404 rather than the 409 given for a known job with bad lease data.
  Reply unknown = Complete({"job_0123", lease.token, 1}, 1, clock_.Now());
  EXPECT_EQ(unknown.status, 404) << unknown.body;

  // The lease runs out: completion is refused and the next claim reschedules
  // the job.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE connector_sync_jobs SET lease_expires_at = $2 WHERE id = $1",
                          {lease.id, clock_.Now() - 1s}));
  // Setting lease_expires_at one second in the past ends the lease, so the still-matching token
  // can no longer complete.
  EXPECT_EQ(Complete(lease, lease.revision, clock_.Now()).status, 409);
  // The claim finds the expired lease, reschedules the job with code "lease_expired" and
  // available_at 30 s later (the first retry delay), and answers 204 because nothing is due yet.
  EXPECT_EQ(Claim("worker-b").status, 204);
  EXPECT_EQ(JobStatus(drive), "retry_scheduled lease_expired");
  EXPECT_EQ(Lifecycle(drive), "retry_scheduled lease_expired");
  EXPECT_EQ(Count("SELECT count(*) FROM connector_sync_jobs WHERE id = $1 AND "
                  "available_at = $2",
                  {lease.id, clock_.Now() + 30s}),
            1);
  // 31 s puts the clock past available_at, so the same job is leased again with a new token. The
  // old token stays refused.
  clock_.Advance(31s);
  Lease again = Claimed(Claim());
  EXPECT_EQ(again.id, lease.id);
  EXPECT_NE(again.token, lease.token);
  EXPECT_EQ(Complete(lease, lease.revision, clock_.Now()).status, 409);

  // Success clears the stored credential, sets the connection's last error code to
  // "connection_revoked", marks the lifecycle "removed" and deletes this connection's webhooks,
  // leaving other's hook in place.
  Reply done = Complete(again, again.revision, clock_.Now() - 1min);
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(JobStatus(drive), "succeeded ");
  EXPECT_EQ(Lifecycle(drive), "removed ");
  EXPECT_EQ(Text("SELECT (credential_ciphertext IS NULL)::text || ' ' || "
                 "(last_error->>'code') FROM connections WHERE id = $1::uuid",
                 {drive.id}),
            "true connection_revoked");
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhooks WHERE connection_id "
                  "= $1::uuid",
                  {drive.id}),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhooks WHERE connection_id "
                  "= $1::uuid",
                  {other.id}),
            1);
  // After cleanup the lifecycle credential route no longer finds the connection.
  EXPECT_EQ(Do("GET",
               qor::StrCat("/internal/v1/workspaces/", ws_, "/connections/", drive.handle,
                           "/lifecycle-credential"),
               "", Portlatch())
                .status,
            404);
}

TEST_F(ProviderCleanupTest, FailuresRetryThenDeadLetter) {
  Made drive = RevokedDrive();
  // Retry delays double from 30 s. After failed attempt n, next_attempt_at is now plus
  // delays[n-1]; for example attempt 3 gives now + 2 min.
  const qor::Nanos delays[] = {30s, 60s, 2min, 4min, 8min, 16min, 32min};
  for (int attempt = 1; attempt <= 8; ++attempt) {
    SCOPED_TRACE(attempt);
    Lease lease = Claimed(Claim());
    Reply r = FailJob(lease, true);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = r.Json();
    EXPECT_EQ(v.Find("attempt")->AsInt64().value_or(-1), attempt);
    // Attempts 1 to 7 are rescheduled and not claimable until the delay passes. The eighth
    // retryable failure reaches max_attempts and dead-letters without a next_attempt_at.
    if (attempt < 8) {
      EXPECT_EQ(v.Find("status")->string_value(), "retry_scheduled");
      EXPECT_EQ(v.Find("next_attempt_at")->string_value(),
                qor::timefmt::FormatRFC3339Nano(clock_.Now() + delays[attempt - 1]));
      EXPECT_EQ(Lifecycle(drive), "retry_scheduled provider_down");
      EXPECT_EQ(Claim("worker-b").status, 204);  // not due yet
      clock_.Advance(delays[attempt - 1]);
    } else {
      EXPECT_EQ(v.Find("status")->string_value(), "dead_letter");
      EXPECT_EQ(v.Find("next_attempt_at"), nullptr);
    }
  }
  // Dead-lettering leaves the lifecycle "degraded" with the last code, clears the credential and
  // sets the connection error to "lifecycle_cleanup_failed".
  EXPECT_EQ(JobStatus(drive), "dead_letter provider_down");
  EXPECT_EQ(Lifecycle(drive), "degraded provider_down");
  EXPECT_EQ(Text("SELECT (credential_ciphertext IS NULL)::text || ' ' || "
                 "(last_error->>'code') FROM connections WHERE id = $1::uuid",
                 {drive.id}),
            "true lifecycle_cleanup_failed");

  // A failure that cannot be retried gives up at once.
  Made second = RevokedDrive();
  // The earlier job is dead-lettered, so this claim leases second's job. A non-retryable failure
  // dead-letters on attempt 1, and second's webhook row is gone afterwards.
  Lease lease = Claimed(Claim());
  Reply r = FailJob(lease, false, "scope_missing");
  EXPECT_EQ(r.Str("status"), "dead_letter") << r.body;
  EXPECT_EQ(Lifecycle(second), "degraded scope_missing");
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhooks WHERE connection_id "
                  "= $1::uuid",
                  {second.id}),
            0);
  // A code the lifecycle row refuses changes nothing.
  Made third = RevokedDrive();
  Lease held = Claimed(Claim());
  // An error code with ":" is refused with 409, and the job stays leased with no error recorded.
  EXPECT_EQ(FailJob(held, true, "provider:down").status, 409);
  EXPECT_EQ(JobStatus(third), "leased ");
}

TEST_F(ProviderCleanupTest, ClaimSkipsIneligibleJobsAndRacesCleanly) {
  // A job whose connection has no credential, and one whose lifecycle is already degraded, are
  // both skipped: the claim answers 204 and both stay "queued".
  Made no_credential = RevokedDrive();
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE connections SET credential_ciphertext = NULL, credential_nonce = "
                          "NULL, credential_key_version = NULL, credential_kind = NULL, "
                          "credential_expires_at = NULL, credential_updated_at = NULL WHERE id = "
                          "$1::uuid",
                          {no_credential.id}));
  Made degraded = RevokedDrive();
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE connection_provider_lifecycle SET status = 'degraded' WHERE "
                          "connection_id = $1::uuid",
                          {degraded.id}));
  EXPECT_EQ(Claim().status, 204);
  EXPECT_EQ(JobStatus(no_credential), "queued ");
  EXPECT_EQ(JobStatus(degraded), "queued ");

  // A third revoked connection gives one eligible job. In each round two concurrent claims must
  // leave exactly one 200 and one 204, so a job is never leased twice.
  RevokedDrive();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Reply a, b;
    std::thread ta([&] { a = Claim("worker-a"); });
    std::thread tb([&] { b = Claim("worker-b"); });
    ta.join();
    tb.join();
    EXPECT_EQ(std::min(a.status, b.status), 200);
    EXPECT_EQ(std::max(a.status, b.status), 204);
    Lease l = Claimed(a.status == 200 ? a : b);
    // Putting the job back to queued with no lease lets the next round race for the same job.
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "UPDATE connector_sync_jobs SET status = 'queued', worker_id = '', "
                            "lease_token_hash = NULL, lease_expires_at = NULL WHERE id = $1",
                            {l.id}));
  }
}

TEST_F(ProviderCleanupTest, CallBudgetWindow) {
  Made a = Connect("pipeboard", "ads");
  Made b = Connect("pipeboard", "ads");
  const std::string reset = qor::timefmt::FormatRFC3339Nano(clock_.Now() + 7 * 24h);
  // a and b alternate on one provider and share one budget: 18 "sync" calls are allowed, and
  // reset_at is the first call's time plus seven days.
  for (int i = 0; i < 18; ++i) {
    Reply r = Reserve(i % 2 == 0 ? a : b, "sync");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json().Find("allowed") != nullptr && r.Json().Find("allowed")->bool_value(), true);
    EXPECT_EQ(r.Str("reset_at"), reset);
  }
  // The 19th sync call is answered 200 with allowed false; sync_used and sync_limit are both 18,
  // and used is 18.
  Reply refused = Reserve(a, "sync");
  auto v = refused.Json();
  EXPECT_EQ(v.Find("allowed")->bool_value(), false);
  EXPECT_EQ(v.Find("sync_used")->AsInt64().value_or(-1), 18);
  EXPECT_EQ(v.Find("sync_limit")->AsInt64().value_or(-1), 18);
  EXPECT_EQ(v.Find("used")->AsInt64().value_or(-1), 18);
  clock_.Advance(1h);
  // An hour later, 12 interactive calls bring used to 30, the overall limit. reset_at still
  // follows the oldest call.
  for (int i = 0; i < 12; ++i) {
    Reply r = Reserve(i % 2 == 0 ? b : a, "interactive");
    const qor::json::Value v = r.Json();
    EXPECT_TRUE(v.Find("allowed") != nullptr && v.Find("allowed")->bool_value()) << i;
    EXPECT_EQ(r.Str("reset_at"), reset);
  }
  // The 31st call is refused with status 200, not an error status.
  Reply full = Reserve(b, "interactive");
  v = full.Json();
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(v.Find("allowed")->bool_value(), false);
  EXPECT_EQ(v.Find("used")->AsInt64().value_or(-1), 30);
  EXPECT_EQ(v.Find("limit")->AsInt64().value_or(-1), 30);
  EXPECT_EQ(full.Str("reset_at"), reset);
  // Exactly seven days after the first eighteen they no longer count.
  clock_.Advance(7 * 24h - 1h);
  Reply later = Reserve(a, "sync");
  v = later.Json();
  EXPECT_EQ(v.Find("allowed")->bool_value(), true) << later.body;
  EXPECT_EQ(v.Find("used")->AsInt64().value_or(-1), 13);
  EXPECT_EQ(v.Find("sync_used")->AsInt64().value_or(-1), 1);
}

TEST_F(ProviderCleanupTest, CallBudgetRefusals) {
  Made live = Connect("pipeboard", "ads");
  Made drive = Connect("google_drive", "files");
  std::string upper = ws_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A provider other than the connection's, an unknown source, an upper-cased workspace id and a
  // connection of another provider all answer 409, and no reservation is stored.
  EXPECT_EQ(Reserve(live, "sync", "shopify").status, 409);
  EXPECT_EQ(Reserve(live, "webhook").status, 409);
  EXPECT_EQ(Reserve(live, "sync", "pipeboard", upper).status, 409);
  EXPECT_EQ(Reserve(drive, "sync").status,
            409);  // another provider's connection
  EXPECT_EQ(Count("SELECT count(*) FROM connector_provider_call_reservations"), 0);
  EXPECT_EQ(Post(qor::StrCat("/internal/v1/workspaces/", ws_, "/connections/", live.handle,
                             "/provider-calls/reserve"),
                 R"({"provider":"pipeboard","source":"sync","operation":"x","more":1})")
                .status,
            400);

  // A disabled connection, a revoked connection and a connection in a deleted workspace all answer
  // 404.
  Made disabled = Connect("pipeboard", "ads");
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE connections SET enabled = false WHERE id = $1::uuid",
                          {disabled.id}));
  EXPECT_EQ(Reserve(disabled, "sync").status, 404);
  Made revoked = Connect("pipeboard", "ads");
  ASSERT_TRUE(repo_->RevokeConnection(Ctx(), ws_, revoked.handle, clock_.Now()));
  EXPECT_EQ(Reserve(revoked, "sync").status, 404);
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE workspaces SET deleted_at = now(), purge_after = now() + "
                          "interval '30 days' WHERE id = $1::uuid",
                          {ws_}));
  EXPECT_EQ(Reserve(live, "sync").status, 404);
}

TEST_F(ProviderCleanupTest, LifecycleRead) {
  Made drive = Connect("google_drive", "files");
  // include_revoked accepts an empty value, "1", "false", "true" and "True"; "yes" answers 422
  // "validation" with its own title and detail.
  Reply bad = GetLifecycle(drive, "?include_revoked=yes");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Slug(), "validation");
  EXPECT_EQ(bad.Str("title"), "Invalid lifecycle query");
  EXPECT_EQ(bad.Str("detail"), "include_revoked must be a boolean");
  // A live connection reads "ready" with desired_state "active", a metadata object and no
  // last_error_code, whatever the flag says.
  for (std::string_view query : {"", "?include_revoked=", "?include_revoked=1"}) {
    SCOPED_TRACE(query);
    Reply r = GetLifecycle(drive, query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Str("connection_id"), drive.handle);
    EXPECT_EQ(r.Str("provider"), "google_drive");
    EXPECT_EQ(r.Str("desired_state"), "active");
    EXPECT_EQ(r.Str("status"), "ready");
    const qor::json::Value v = r.Json();
    EXPECT_TRUE(v.Find("metadata") != nullptr && v.Find("metadata")->is_object());
    EXPECT_EQ(v.Find("last_error_code"), nullptr);
  }
  ASSERT_TRUE(repo_->RevokeConnection(Ctx(), ws_, drive.handle, clock_.Now()));
  // A revoked connection is hidden unless include_revoked is true. It then reads "cleanup_pending"
  // with desired_state "revoked" and a reconcile_after time.
  EXPECT_EQ(GetLifecycle(drive, "?include_revoked=false").status, 404);
  Reply pending = GetLifecycle(drive, "?include_revoked=true");
  EXPECT_EQ(pending.Str("status"), "cleanup_pending") << pending.body;
  EXPECT_EQ(pending.Str("desired_state"), "revoked");
  EXPECT_NE(pending.Str("reconcile_after"), "<absent>");
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE workspaces SET deleted_at = now(), purge_after = now() + "
                          "interval '30 days' WHERE id = $1::uuid",
                          {ws_}));
  // After the workspace is soft-deleted the connection can still be read with
  // include_revoked=True, but not without it.
  EXPECT_EQ(GetLifecycle(drive, "?include_revoked=True").status, 200);
  EXPECT_EQ(GetLifecycle(drive, "").status, 404);
  // Connections of other providers have no lifecycle to read.
  Made mail = Connect("github", "files");
  EXPECT_EQ(GetLifecycle(mail, "?include_revoked=1").status, 404);
}

TEST_F(ProviderCleanupTest, WebhookDeletion) {
  Made drive = Connect("google_drive", "files");
  Made other = Connect("google_drive", "files");
  Hook(drive, "google_drive", "hook-a");
  Hook(drive, "github", "hook-b");
  Hook(other, "google_drive", "hook-c");
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO connector_webhook_events (provider, hook_id, event_id, "
                          "topic, occurred_at) VALUES ('google_drive', 'hook-a', 'e1', 'files', "
                          "now())"));
  auto del = [&](const Made& c, std::string_view provider, std::string_view hook) {
    return Do("DELETE",
              qor::StrCat("/internal/v1/provider-cleanup/workspaces/", ws_, "/connections/",
                          c.handle, "/webhooks/", provider, "/", hook),
              "", Portlatch());
  };
  // Provider and hook id match case-sensitively: "Hook-A" and "Google" are refused with 409. An
  // unknown hook answers 204, so deletion can be repeated.
  EXPECT_EQ(del(drive, "google_drive", "Hook-A").status, 409);
  EXPECT_EQ(del(drive, "Google", "hook-a").status, 409);
  EXPECT_EQ(del(drive, "google_drive", "hook-unknown").status, 204);
  // A hook under another provider than the connection's is left alone.
  EXPECT_EQ(del(drive, "github", "hook-b").status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhooks WHERE hook_id = 'hook-b'"), 1);
  // Deleting hook-a also removes its webhook events. other's hook-c and drive's github hook-b
  // stay.
  EXPECT_EQ(del(drive, "google_drive", "hook-a").status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhooks WHERE hook_id = 'hook-a'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhook_events WHERE hook_id "
                  "= 'hook-a'"),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhooks WHERE hook_id = 'hook-c'"), 1);
  // Without the bearer token the route answers 401 before anything is deleted.
  EXPECT_EQ(Do("DELETE",
               qor::StrCat("/internal/v1/provider-cleanup/workspaces/", ws_, "/connections/",
                           drive.handle, "/webhooks/google_drive/hook-c"),
               "")
                .status,
            401);
}

}  // namespace
}  // namespace keelhouse::httpapi
