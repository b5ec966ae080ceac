/*
 * Database tests for workspace deletion, each with its own fresh pool, a Postgres store and one
 * owner who has a local account and a live device session. Fixture helpers insert workspaces,
 * connections, sync jobs, webhooks, OAuth states, tickets, audit and approval rows and usage
 * outcomes directly with SQL, and read results back as text, counts or times. The tests cover the
 * cleanup timing, what a soft delete changes and leaves alone, ErrNotFound on repeats, each way a
 * deletion proof fails, repeated runtime removal marks, purge limits, which workspaces a purge
 * takes and in what order, blocked workspaces and locked rows. The fixed kNow is passed as now,
 * while proof ages use the wall clock.
 */
#include <gtest/gtest.h>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/deletion.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using qor::pg::Param;

// Fixed instant passed as now to the code under test, so expected times are exact sums such as
// kNow + 16min.
const qor::Time kNow = qor::Time(std::chrono::seconds(1'900'000'000));
constexpr std::string_view kWorkspaceName = "Acme Works";
// Stored as the account's bytea password_hash; a proof must carry the same bytes.
constexpr std::string_view kPasswordHash = "stored-password-hash";

// Proof age is checked against the system clock, not against kNow, so proofs are dated from here.
qor::Time DeletionWallNow() {
  return std::chrono::time_point_cast<qor::Nanos>(std::chrono::system_clock::now());
}

// Ids of one account, its user and its device session, as a deletion proof needs them.
struct Owner {
  std::string user_id;
  std::string identity_id;
  std::string session_id;
};

class DeletionTest : public ::testing::Test {
 protected:
  // Each test starts on a fresh pool and store with a new owner.
  void SetUp() override {
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<Postgres>(*pool_);
    owner_ = NewOwner("ada@example.com");
  }
  // Each call gets a new 30-second deadline.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // Runs one statement and answers the first column of its first row as text ("" without).
  std::string Sql(std::string_view sql, const std::vector<Param>& params = {}) {
    auto rows = pool_->Query(Ctx(), sql, params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().Message());
    if (!rows || rows->empty() || rows->ColumnCount() == 0) return "";
    return std::string(rows->front().Text(0));
  }
  // The query must yield a number in its first column.
  int64_t Count(std::string_view sql, const std::vector<Param>& params = {}) {
    return std::stoll(Sql(sql, params));
  }
  // On failure it records the expectation and returns a default time, so the calling test still
  // goes on.
  qor::Time TimeOf(std::string_view sql, const std::vector<Param>& params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << sql;
    if (!row) return {};
    auto t = row->Get<qor::Time>(0);
    EXPECT_TRUE(t) << sql;
    return t ? *t : qor::Time{};
  }

  // The session's access expires in 15 minutes and refresh in 30 days by the database clock, so
  // kLockProof's expiry checks pass during a test.
  Owner NewOwner(std::string_view email) {
    Owner o;
    o.identity_id =
        Sql("INSERT INTO qor_local_accounts (email, display_name, salt, password_hash) "
            "VALUES ($1, 'Ada', '\\x00'::bytea, $2) RETURNING identity_id::text",
            {email, qor::pg::Bytea(kPasswordHash)});
    o.user_id = Sql(
        "INSERT INTO users (identity_id, email, name) VALUES ($1, $2, 'Ada') RETURNING id::text",
        {o.identity_id, email});
    o.session_id = Sql(
        "INSERT INTO device_sessions (user_id, device_name, access_token_hash, refresh_token_hash, "
        "access_expires_at, refresh_expires_at) VALUES ($1, 'QOR Client', gen_random_bytes(32), "
        "gen_random_bytes(32), now() + interval '15 minutes', now() + interval '30 days') "
        "RETURNING id::text",
        {o.user_id});
    return o;
  }
  // A live workspace with the owner as 'owner' and a runtime row at generation 3.
  std::string NewWorkspace(std::string_view name = kWorkspaceName,
                           std::string_view role = "owner") {
    // The counter makes each slug unique within the test.
    const std::string slug = "ws-" + std::to_string(++workspaces_);
    std::string id =
        Sql("INSERT INTO workspaces (name, slug) VALUES ($1, $2) RETURNING id::text", {name, slug});
    Sql("INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ($1, $2, "
        "$3::workspace_role)",
        {id, owner_.user_id, role});
    // Generation 3 lets tests see the soft delete's bump to 4.
    Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name, generation) VALUES ($1, $2, "
        "3)",
        {id, "rt-" + slug});
    return id;
  }
  // With credential, every credential column is set; without, they stay NULL. The tests expect
  // shopify and google_drive connections to have a lifecycle row and imap_smtp connections none;
  // this helper inserts no lifecycle row itself.
  std::string NewConnection(const std::string& ws, std::string_view provider, bool credential,
                            int64_t revision = 4) {
    constexpr std::string_view kWith =
        "INSERT INTO connections (workspace_id, category, provider, display_name, created_by, "
        "status, "
        "credential_ciphertext, credential_nonce, credential_key_version, credential_kind, "
        "credential_updated_at, credential_expires_at, sync_revision) "
        "VALUES ($1, 'commerce', $2, 'C', $3, 'connected', '\\x01', '\\x02', 1, 'oauth2_bearer', "
        "now(), "
        "now() + interval '1 day', $4) RETURNING id::text";
    constexpr std::string_view kWithout =
        "INSERT INTO connections (workspace_id, category, provider, display_name, created_by, "
        "status, "
        "sync_revision) VALUES ($1, 'commerce', $2, 'C', $3, 'connected', $4) RETURNING id::text";
    return Sql(credential ? kWith : kWithout, {ws, provider, owner_.user_id, revision});
  }
  // A sync job; a leased one gets a lease ending at lease_end.
  std::string NewJob(const std::string& ws, const std::string& conn, int64_t revision,
                     std::string_view kind, std::string_view status,
                     std::optional<qor::Time> lease_end = std::nullopt) {
    const bool leased = status == "leased";
    return Sql(
        "INSERT INTO connector_sync_jobs (workspace_id, connection_id, revision, job_kind, status, "
        "worker_id, lease_token_hash, lease_expires_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, CASE WHEN $7::boolean THEN '\\x01'::bytea END, $8) "
        "RETURNING id",
        {ws, conn, revision, kind, status, leased ? "worker-1" : "", leased,
         leased ? Param(lease_end.value_or(kNow + 1min)) : Param(std::nullopt)});
  }
  void NewWebhook(const std::string& ws, const std::string& conn, std::string_view hook) {
    Sql("INSERT INTO connector_webhooks (provider, hook_id, workspace_id, connection_id, "
        "secret_ciphertext, "
        "secret_nonce, secret_key_version, version) VALUES ('shopify', $1, $2, $3, '\\x01', "
        "'\\x02', 1, 'v1')",
        {hook, ws, conn});
  }
  // consumed_at is NULL for an open state.
  std::string NewOAuthState(const std::string& ws, std::optional<qor::Time> consumed) {
    return Sql(
        "INSERT INTO oauth_states (workspace_id, user_id, provider, state_hash, redirect_uri, "
        "expires_at, "
        "consumed_at) VALUES ($1, $2, 'shopify', gen_random_bytes(32), 'https://example.com/cb', "
        "now() + interval '10 minutes', $3) RETURNING id::text",
        {ws, owner_.user_id, consumed ? Param(*consumed) : Param(std::nullopt)});
  }
  // An agent WebSocket ticket valid for one minute.
  void NewTicket(const std::string& ws) {
    Sql("INSERT INTO agent_ws_tickets (jti_hash, workspace_id, user_id, expires_at) "
        "VALUES (gen_random_bytes(32), $1, $2, now() + interval '1 minute')",
        {ws, owner_.user_id});
  }
  // One audit row and one approval row, so a test can see the purge delete them, or keep them when
  // it fails.
  void NewAuditAndApproval(const std::string& ws) {
    Sql("INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type) "
        "VALUES ($1, $2, 'workspace.updated', 'workspace')",
        {ws, owner_.user_id});
    Sql("INSERT INTO approval_requests (workspace_id, requested_by_kind, requested_by_id, action, "
        "risk_class, "
        "payload, payload_hash, expires_at) VALUES ($1, 'system', 'sys', 'noop', 'read', '{}', "
        "'\\x00', now() + interval '1 hour')",
        {ws});
  }
  // A row of the append-only usage-outcome table, which keeps the workspace from being deleted.
  void NewUsageOutcome(const std::string& ws) {
    // Shares the workspace counter so agent, session and installation ids stay unique.
    const std::string n = std::to_string(++workspaces_);
    Sql("INSERT INTO agents (id, workspace_id, name) VALUES ($1, $2, 'agent')", {"agt_" + n, ws});
    Sql("INSERT INTO agent_sessions (id, workspace_id, agent_id, visibility) VALUES ($1, $2, $3, "
        "'private')",
        {"ses_" + n, ws, "agt_" + n});
    Sql("INSERT INTO connector_installations (id, workspace_id, catalog_id, capability, provider, "
        "display_name, "
        "scope_kind) VALUES ($1, $2, 'cat', 'commerce', 'shopify', 'Shop', 'workspace')",
        {"cni_" + n, ws});
    Sql("INSERT INTO connector_installation_usage_outcomes (workspace_id, "
        "connector_installation_id, agent_id, "
        "session_id, actor_user_id, tool_name, outcome_id, invocation_id, idempotency_key, "
        "operation, outcome, "
        "attempt_count, started_at, finished_at) VALUES ($1, $2, $3, $4, $5, 'op', 'o', 'i', 'k', "
        "'op', "
        "'succeeded', 1, now(), now())",
        {ws, "cni_" + n, "agt_" + n, "ses_" + n, owner_.user_id});
  }
  // Soft-deleted at `deleted` (purge after + 7 days), runtime removal recorded when `removed`.
  void MakeDeleted(const std::string& ws, qor::Time deleted, bool removed) {
    // No proof is in the context, so the soft delete checks none.
    ASSERT_TRUE(SoftDeleteWorkspace(*db_, Ctx(), ws, deleted));
    if (removed) {
      // The purge only needs resource_deleted_at set; the hour offset has no effect on due checks.
      ASSERT_TRUE(MarkRuntimeDeleted(*db_, Ctx(), ws, deleted + 1h));
    }
  }
  // A device principal of the current owner, matching what the proof query joins.
  domain::Principal Principal() const {
    domain::Principal p;
    p.user_id = owner_.user_id;
    p.identity_id = owner_.identity_id;
    p.session_id = owner_.session_id;
    p.auth_method = std::string(domain::kAuthMethodDevice);
    return p;
  }
  bool Live(const std::string& ws) {
    return Count("SELECT count(*) FROM workspaces WHERE id = $1 AND deleted_at IS NULL", {ws}) == 1;
  }
  // The table name is concatenated into the SQL; every caller passes a fixed name.
  int64_t Rows(std::string_view table, const std::string& ws) {
    return Count("SELECT count(*) FROM " + std::string(table) + " WHERE workspace_id = $1", {ws});
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<Postgres> db_;
  Owner owner_;
  int workspaces_ = 0;
};

// Each case uses a fresh connection so jobs of earlier cases do not count, and the lease ends are
// compared with kNow + 6min.
TEST_F(DeletionTest, ProviderCleanupAvailableAtWaitsForTheLatestSyncLease) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::optional<qor::Time>>> jobs;  // kind, lease end
    qor::Time want;
  };
  const Case cases[] = {
      {"no jobs", {}, kNow + 6min},
      {"lease ends later", {{"sync", kNow + 10min}}, kNow + 16min},
      {"lease already over", {{"sync", kNow - 10min}}, kNow + 6min},
      {"queued job has no lease", {{"sync-queued", std::nullopt}}, kNow + 6min},
      {"cleanup lease does not count", {{"lifecycle_cleanup", kNow + 30min}}, kNow + 6min},
  };
  const std::string ws = NewWorkspace();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conn = NewConnection(ws, "shopify", true);
    // Each job gets its own revision, counting up from 11.
    int64_t revision = 10;
    for (const auto& [kind, lease] : c.jobs) {
      if (std::string_view(kind) == "sync-queued") {
        NewJob(ws, conn, ++revision, "sync", "queued");
      } else {
        NewJob(ws, conn, ++revision, kind, "leased", lease);
      }
    }
    // Never committed; the locks end when tx goes out of scope.
    auto tx = pool_->Begin(Ctx());
    ASSERT_TRUE(tx);
    auto at = ProviderCleanupAvailableAt(Ctx(), *tx, conn, kNow);
    ASSERT_TRUE(at) << at.error().Message();
    EXPECT_EQ(*at, c.want);
  }
}

// One workspace holds every kind of connection, and a second workspace checks that nothing outside
// the deleted one changes.
TEST_F(DeletionTest, SoftDeleteHandsOverCredentialsAndClosesTheRest) {
  const std::string ws = NewWorkspace();
  const std::string other = NewWorkspace("Other");
  // Credential and lifecycle row, no sync jobs: cleanup six minutes from now.
  const std::string plain = NewConnection(ws, "shopify", true, 4);
  // A sync lease ending in ten minutes and a waiting sync job: cleanup after the lease.
  const std::string leased = NewConnection(ws, "google_drive", true, 8);
  const std::string leased_job = NewJob(ws, leased, 7, "sync", "leased", kNow + 10min);
  const std::string waiting_job = NewJob(ws, leased, 8, "sync", "retry_scheduled");
  // No credential: revoked directly, lifecycle 'removed'.
  const std::string bare = NewConnection(ws, "shopify", false, 2);
  const std::string bare_job = NewJob(ws, bare, 3, "sync", "queued");
  // A credential but no lifecycle row (no provider cleanup for it): revoked directly.
  const std::string unmanaged = NewConnection(ws, "imap_smtp", true, 1);
  // Already handed to provider cleanup by an earlier revocation: left as it is.
  const std::string pending = NewConnection(ws, "shopify", true, 6);
  // Puts the connection in the revoked, disabled state of an earlier revocation.
  Sql("UPDATE connections SET status = 'revoked', enabled = false, revoked_at = $2, disabled_at = "
      "$2 "
      "WHERE id = $1",
      {pending, kNow - 1h});
  Sql("UPDATE connection_provider_lifecycle SET desired_state = 'revoked', status = "
      "'retry_scheduled', "
      "generation = 5 WHERE connection_id = $1",
      {pending});
  // A queued cleanup job at the connection's sync_revision 6 makes it match the waiting condition,
  // so the soft delete leaves it alone.
  const std::string pending_job = NewJob(ws, pending, 6, "lifecycle_cleanup", "queued");
  NewWebhook(ws, plain, "hook-plain");
  NewWebhook(ws, bare, "hook-bare");
  NewWebhook(ws, pending, "hook-pending");
  const std::string open_state = NewOAuthState(ws, std::nullopt);
  const std::string used_state = NewOAuthState(ws, kNow - 1h);
  NewTicket(ws);
  // Another workspace's rows stay as they are.
  const std::string other_conn = NewConnection(other, "shopify", true, 4);
  NewWebhook(other, other_conn, "hook-other");
  NewJob(other, other_conn, 5, "sync", "queued");
  NewOAuthState(other, std::nullopt);
  NewTicket(other);

  // What the cleanup timing gives, read beforehand in a transaction that is rolled back.
  qor::Time plain_at, leased_at;
  {
    auto tx = pool_->Begin(Ctx());
    ASSERT_TRUE(tx);
    // Read in a transaction that is never committed, to get the expected times before the soft
    // delete locks anything.
    plain_at = *ProviderCleanupAvailableAt(Ctx(), *tx, plain, kNow);
    leased_at = *ProviderCleanupAvailableAt(Ctx(), *tx, leased, kNow);
  }
  EXPECT_EQ(plain_at, kNow + 6min);
  // The lease ends at kNow + 10min, plus 6 minutes gives kNow + 16min.
  EXPECT_EQ(leased_at, kNow + 16min);

  {
    Status s = SoftDeleteWorkspace(*db_, Ctx(), ws, kNow);
    ASSERT_TRUE(s) << s.error().Message();
  }

  EXPECT_EQ(TimeOf("SELECT deleted_at FROM workspaces WHERE id = $1", {ws}), kNow);
  EXPECT_EQ(TimeOf("SELECT deletion_requested_at FROM workspaces WHERE id = $1", {ws}), kNow);
  EXPECT_EQ(TimeOf("SELECT purge_after FROM workspaces WHERE id = $1", {ws}), kNow + 24h * 7);
  EXPECT_EQ(Sql("SELECT runtime_status::text FROM workspaces WHERE id = $1", {ws}),
            "pending_deletion");
  // Generation 3 from NewWorkspace plus one bump gives 4.
  EXPECT_EQ(Sql("SELECT status::text || '/' || generation FROM workspace_runtimes WHERE "
                "workspace_id = $1",
                {ws}),
            "pending_deletion/4");

  struct HandedOver {
    const char* name;
    std::string conn;
    int64_t revision;
    qor::Time available_at;
  };
  // Revisions are old + 1: 4 becomes 5 and 8 becomes 9.
  for (const HandedOver& h : {HandedOver{"without lease", plain, 5, plain_at},
                              HandedOver{"with later lease", leased, 9, leased_at}}) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(
        Sql("SELECT status::text || '/' || enabled || '/' || sync_revision || '/' || sync_status "
            "|| '/' || "
            "(last_error->>'code') || '/' || (credential_ciphertext IS NOT NULL) FROM connections "
            "WHERE id = $1 AND revoked_at = $2 AND disabled_at = $2 AND sync_completed_at = $2",
            {h.conn, kNow}),
        "revoked/false/" + std::to_string(h.revision) + "/failed/lifecycle_cleanup_pending/true");
    // Generation 1 after one bump, and an empty error code.
    EXPECT_EQ(
        Sql("SELECT desired_state || '/' || status || '/' || generation || '/' || last_error_code "
            "FROM connection_provider_lifecycle WHERE connection_id = $1",
            {h.conn}),
        "revoked/cleanup_pending/1/");
    EXPECT_EQ(
        TimeOf("SELECT reconcile_after FROM connection_provider_lifecycle WHERE connection_id = $1",
               {h.conn}),
        h.available_at);
    EXPECT_EQ(
        Sql("SELECT status || '/' || priority || '/' || revision FROM connector_sync_jobs "
            "WHERE connection_id = $1 AND job_kind = 'lifecycle_cleanup' AND requested_at = $2",
            {h.conn, kNow}),
        "queued/100/" + std::to_string(h.revision));
    EXPECT_EQ(TimeOf("SELECT available_at FROM connector_sync_jobs WHERE connection_id = $1 "
                     "AND job_kind = 'lifecycle_cleanup'",
                     {h.conn}),
              h.available_at);
  }
  // The waiting sync job is dead-lettered; the leased one only carries the code.
  EXPECT_EQ(Sql("SELECT status || '/' || error_code || '/' || worker_id || '/' || "
                "(lease_expires_at IS NULL) "
                "FROM connector_sync_jobs WHERE id = $1 AND completed_at = $2",
                {waiting_job, kNow}),
            "dead_letter/workspace_deleted//true");
  EXPECT_EQ(Sql("SELECT status || '/' || error_code || '/' || (completed_at IS NULL) FROM "
                "connector_sync_jobs "
                "WHERE id = $1",
                {leased_job}),
            "leased/workspace_deleted/true");
  EXPECT_EQ(
      Sql("SELECT status || '/' || error_code FROM connector_sync_jobs WHERE id = $1", {bare_job}),
      "dead_letter/workspace_deleted");

  // bare has no credential; unmanaged has one but no lifecycle row. Neither is handed over, so
  // both are revoked with the credential cleared and no cleanup job.
  for (const std::string& conn : {bare, unmanaged}) {
    EXPECT_EQ(Sql("SELECT status::text || '/' || enabled || '/' || (last_error->>'code') || '/' || "
                  "(credential_ciphertext IS NULL AND credential_nonce IS NULL AND "
                  "credential_key_version IS NULL "
                  "AND credential_kind IS NULL AND credential_expires_at IS NULL AND "
                  "credential_updated_at IS NULL) "
                  "FROM connections WHERE id = $1 AND revoked_at = $2",
                  {conn, kNow}),
              "revoked/false/workspace_deleted/true");
    EXPECT_EQ(Count("SELECT count(*) FROM connector_sync_jobs WHERE connection_id = $1 "
                    "AND job_kind = 'lifecycle_cleanup'",
                    {conn}),
              0);
  }
  // The lifecycle row goes to removed once the credential is gone, with no reconcile time.
  EXPECT_EQ(Sql("SELECT desired_state || '/' || status || '/' || generation || '/' || "
                "(reconcile_after IS NULL) "
                "FROM connection_provider_lifecycle WHERE connection_id = $1",
                {bare}),
            "revoked/removed/1/true");
  EXPECT_EQ(Count("SELECT count(*) FROM connection_provider_lifecycle WHERE connection_id = $1",
                  {unmanaged}),
            0);
  // The earlier revocation time and revision 6 are kept.
  EXPECT_EQ(
      Sql("SELECT sync_revision || '/' || (credential_ciphertext IS NOT NULL) FROM connections "
          "WHERE id = $1 AND revoked_at = $2",
          {pending, kNow - 1h}),
      "6/true");
  EXPECT_EQ(Sql("SELECT status || '/' || generation FROM connection_provider_lifecycle WHERE "
                "connection_id = $1",
                {pending}),
            "retry_scheduled/5");
  EXPECT_EQ(Sql("SELECT string_agg(id || '/' || status, ',') FROM connector_sync_jobs WHERE "
                "connection_id = $1",
                {pending}),
            pending_job + "/queued");

  // The hand-over's webhook stays (disabled) for the cleanup; the revoked connection's goes.
  EXPECT_EQ(Sql("SELECT string_agg(hook_id || '/' || enabled, ',' ORDER BY hook_id) FROM "
                "connector_webhooks "
                "WHERE workspace_id = $1",
                {ws}),
            "hook-pending/false,hook-plain/false");
  // The open state is closed at kNow with the workspace_deleted code.
  EXPECT_EQ(
      Sql("SELECT (failure->>'code') || '/' || (consumed_at = $2) FROM oauth_states WHERE id = $1",
          {open_state, kNow}),
      "workspace_deleted/true");
  // The already consumed state keeps its time and gets no failure.
  EXPECT_EQ(
      Sql("SELECT (failure IS NULL) || '/' || (consumed_at = $2) FROM oauth_states WHERE id = $1",
          {used_state, kNow - 1h}),
      "true/true");
  EXPECT_EQ(Rows("agent_ws_tickets", ws), 0);

  // Memberships stay until the purge; the other workspace is untouched.
  EXPECT_EQ(Rows("workspace_memberships", ws), 1);
  // Only the deleted workspace changes.
  EXPECT_TRUE(Live(other));
  EXPECT_EQ(
      Sql("SELECT status::text || '/' || enabled FROM connections WHERE id = $1", {other_conn}),
      "connected/true");
  EXPECT_EQ(
      Count("SELECT count(*) FROM connector_webhooks WHERE workspace_id = $1 AND enabled", {other}),
      1);
  EXPECT_EQ(
      Count(
          "SELECT count(*) FROM connector_sync_jobs WHERE workspace_id = $1 AND status = 'queued'",
          {other}),
      1);
  EXPECT_EQ(
      Count("SELECT count(*) FROM oauth_states WHERE workspace_id = $1 AND consumed_at IS NULL",
            {other}),
      1);
  EXPECT_EQ(Rows("agent_ws_tickets", other), 1);
  // The other runtime keeps status pending_capacity and generation 3.
  EXPECT_EQ(Sql("SELECT status::text || '/' || generation FROM workspace_runtimes WHERE "
                "workspace_id = $1",
                {other}),
            "pending_capacity/3");
}

// The first soft delete succeeds; every later call must give ErrNotFound and change nothing.
TEST_F(DeletionTest, SoftDeleteOfAnAbsentWorkspaceIsNotFound) {
  const std::string ws = NewWorkspace();
  ASSERT_TRUE(SoftDeleteWorkspace(*db_, Ctx(), ws, kNow));
  struct Case {
    const char* name;
    std::string id;
  };
  // An unknown id, a malformed id and a repeat all give ErrNotFound.
  const Case cases[] = {
      {"twice", ws},
      {"unknown", "00000000-0000-4000-8000-000000000001"},
      {"malformed", "not-a-uuid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = SoftDeleteWorkspace(*db_, Ctx(), c.id, kNow + 1min);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrNotFound)) << s.error().Message();
  }
  // The second call changed nothing.
  EXPECT_EQ(TimeOf("SELECT deleted_at FROM workspaces WHERE id = $1", {ws}), kNow);
}

// Each failing case differs from the valid one in exactly one field of the proof or the caller's
// state.
TEST_F(DeletionTest, DeletionProof) {
  struct Case {
    const char* name;
    bool with_proof;
    qor::Nanos age;  // of the proof, by the wall clock
    std::string confirmation;
    std::string password_hash;
    std::string_view method;
    std::string_view role;  // of the caller in the workspace
    bool revoke_session;
    bool want_ok;
  };
  const std::string name(kWorkspaceName);
  const std::string hash(kPasswordHash);
  const std::string_view device = domain::kAuthMethodDevice;
  // The role applies to the caller; a non-owner case also gets a separate owner.
  const Case cases[] = {
      {"valid", true, 1s, name, hash, device, "owner", false, true},
      {"no proof is not checked", false, 0s, "", "", device, "viewer", false, true},
      {"older than 60 s", true, 61s, name, hash, device, "owner", false, false},
      {"from the future", true, -5s, name, hash, device, "owner", false, false},
      {"confirmation in other letter case", true, 1s, "acme works", hash, device, "owner", false,
       false},
      {"password changed since", true, 1s, name, "other-hash", device, "owner", false, false},
      {"not a device principal", true, 1s, name, hash, domain::kAuthMethodKratos, "owner", false,
       false},
      {"not an owner", true, 1s, name, hash, device, "admin", false, false},
      {"session revoked", true, 1s, name, hash, device, "owner", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh owner per case keeps a revoked session from affecting later cases.
    owner_ = NewOwner("owner" + std::to_string(workspaces_) + "@example.com");
    const std::string ws = NewWorkspace(kWorkspaceName, c.role);
    // A workspace with only an admin caller would have no owner, so another account is added as
    // owner.
    if (c.role != "owner") {
      // The workspace still needs an owner; the caller holds the role under test.
      const Owner caller = owner_;
      owner_ = NewOwner("keeper" + std::to_string(workspaces_) + "@example.com");
      Sql("INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ($1, $2, "
          "'owner')",
          {ws, owner_.user_id});
      owner_ = caller;
    }
    const std::string conn = NewConnection(ws, "shopify", false);
    NewTicket(ws);
    if (c.revoke_session)
      Sql("UPDATE device_sessions SET revoked_at = now() WHERE id = $1", {owner_.session_id});
    domain::Principal p = Principal();
    p.auth_method = std::string(c.method);
    qor::Ctx ctx = Ctx();
    // The proof is dated by the wall clock minus the case's age; a negative age puts it in the
    // future.
    if (c.with_proof)
      ctx = WithNativeWorkspaceDeletion(ctx, p, c.password_hash, c.confirmation,
                                        DeletionWallNow() - c.age);

    Status s = SoftDeleteWorkspace(*db_, ctx, ws, kNow);
    if (c.want_ok) {
      EXPECT_TRUE(s) << s.error().Message();
      EXPECT_FALSE(Live(ws));
      continue;
    }
    // A refused proof must leave the workspace, connection, ticket and runtime generation exactly
    // as before.
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrForbidden)) << s.error().Message();
    // Nothing of the deletion happened.
    EXPECT_TRUE(Live(ws));
    EXPECT_EQ(Sql("SELECT status::text FROM connections WHERE id = $1", {conn}), "connected");
    EXPECT_EQ(Rows("agent_ws_tickets", ws), 1);
    EXPECT_EQ(Sql("SELECT generation FROM workspace_runtimes WHERE workspace_id = $1", {ws}), "3");
  }
}

// The second call moves last_reconciled_at but keeps the first resource_deleted_at; an unknown
// workspace is not found.
TEST_F(DeletionTest, MarkRuntimeDeletedKeepsTheFirstRemoval) {
  const std::string ws = NewWorkspace();
  ASSERT_TRUE(MarkRuntimeDeleted(*db_, Ctx(), ws, kNow));
  ASSERT_TRUE(MarkRuntimeDeleted(*db_, Ctx(), ws, kNow + 1h));
  EXPECT_EQ(
      TimeOf("SELECT resource_deleted_at FROM workspace_runtimes WHERE workspace_id = $1", {ws}),
      kNow);
  EXPECT_EQ(
      TimeOf("SELECT last_reconciled_at FROM workspace_runtimes WHERE workspace_id = $1", {ws}),
      kNow + 1h);
  EXPECT_EQ(Sql("SELECT status::text FROM workspace_runtimes WHERE workspace_id = $1", {ws}),
            "pending_deletion");
  Status s = MarkRuntimeDeleted(*db_, Ctx(), "00000000-0000-4000-8000-000000000001", kNow);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrNotFound));
}

// 0, -1 and 501 are refused, while the bounds 1 and 500 succeed even with nothing due.
TEST_F(DeletionTest, PurgeLimitOutsideRangeIsAConflict) {
  for (int limit : {0, -1, 501}) {
    SCOPED_TRACE(limit);
    auto r = PurgeExpiredWorkspaces(*db_, Ctx(), kNow, limit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
  }
  EXPECT_TRUE(PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 1));
  EXPECT_TRUE(PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 500));
}

TEST_F(DeletionTest, PurgeTakesOnlyDueWorkspacesWithoutPendingCleanup) {
  // Deleted eight days before kNow, so purge_after is one day before kNow.
  const qor::Time deleted = kNow - 24h * 8;  // due since a day
  struct Case {
    const char* name;
    qor::Time deleted_at;
    bool runtime_removed;
    const char* cleanup_status;  // a lifecycle_cleanup job in this status, or null
    bool soft_delete;
    bool want_purged;
  };
  // Each non-purged case breaks exactly one due condition.
  const Case cases[] = {
      // The due ones in purge_after order, which is the order they are taken in.
      {"due", deleted, true, nullptr, true, true},
      {"finished cleanup does not hold it", deleted + 1min, true, "dead_letter", true, true},
      {"due at the instant", kNow - 24h * 7, true, nullptr, true, true},
      {"not yet due", kNow - 24h * 6, true, nullptr, true, false},
      {"runtime not removed", deleted, false, nullptr, true, false},
      {"queued cleanup", deleted, true, "queued", true, false},
      {"leased cleanup", deleted, true, "leased", true, false},
      {"retry-scheduled cleanup", deleted, true, "retry_scheduled", true, false},
      {"live", deleted, true, nullptr, false, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string ws = NewWorkspace();
    ids.push_back(ws);
    NewAuditAndApproval(ws);
    // The cleanup job belongs to a connection without a credential, whose soft delete does not
    // touch lifecycle_cleanup jobs, so the job keeps its status.
    if (c.cleanup_status != nullptr) {
      const std::string conn = NewConnection(ws, "shopify", false);
      NewJob(ws, conn, 9, "lifecycle_cleanup", c.cleanup_status, kNow + 1min);
    }
    if (c.soft_delete) MakeDeleted(ws, c.deleted_at, c.runtime_removed);
  }

  auto r = PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 100);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->failures) << r->failures->Message();
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& ws = ids[i];
    const bool present = Count("SELECT count(*) FROM workspaces WHERE id = $1", {ws}) == 1;
    EXPECT_EQ(present, !c.want_purged);
    EXPECT_EQ(Rows("audit_events", ws), c.want_purged ? 0 : 1);
    EXPECT_EQ(Rows("approval_requests", ws), c.want_purged ? 0 : 1);
    EXPECT_EQ(Rows("workspace_memberships", ws), c.want_purged ? 0 : 1);
    // Every workspace here is expected to have one projects row, which must go with the purged
    // ones.
    EXPECT_EQ(Rows("projects", ws), c.want_purged ? 0 : 1);
    if (c.want_purged) want.push_back(ws);
  }
  // Purged in purge_after order: deleted, then deleted + 1min, then kNow - 7 days.
  EXPECT_EQ(r->purged, want);
  // The second pass finds nothing more.
  auto again = PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 100);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->purged.empty());
  EXPECT_FALSE(again->failures);
}

// The blocked workspace is due earliest, yet it is taken last.
TEST_F(DeletionTest, BlockedWorkspaceHoldsBackNoOtherPurge) {
  const qor::Time early = kNow - 24h * 30;
  const std::string blocked = NewWorkspace();
  NewAuditAndApproval(blocked);
  NewUsageOutcome(blocked);
  MakeDeleted(blocked, early, true);  // due first of all
  std::vector<std::string> first;
  for (int i = 0; i < 2; ++i) {
    first.push_back(NewWorkspace());
    NewAuditAndApproval(first.back());
    MakeDeleted(first.back(), early + std::chrono::hours(i + 1), true);
  }

  // With room for all three, both others are purged and the blocked one becomes a labelled
  // failure.
  auto pass1 = PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 10);
  ASSERT_TRUE(pass1) << pass1.error().Message();
  EXPECT_EQ(pass1->purged, first);
  ASSERT_TRUE(pass1->failures);
  EXPECT_NE(pass1->failures->Message().find("purge workspace " + blocked), std::string::npos)
      << pass1->failures->Message();
  // The blocked workspace keeps everything, its audit rows included.
  EXPECT_EQ(Count("SELECT count(*) FROM workspaces WHERE id = $1", {blocked}), 1);
  EXPECT_EQ(Rows("audit_events", blocked), 1);
  EXPECT_EQ(Rows("approval_requests", blocked), 1);

  // A later pass with room for fewer than all due workspaces still purges the others.
  std::vector<std::string> second;
  for (int i = 0; i < 2; ++i) {
    second.push_back(NewWorkspace());
    MakeDeleted(second.back(), early + std::chrono::hours(10 + i), true);
  }
  // A limit of 2 with three due: the blocked one sorts last, so both new ones are taken and it is
  // not even attempted.
  auto pass2 = PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 2);
  ASSERT_TRUE(pass2) << pass2.error().Message();
  EXPECT_EQ(pass2->purged, second);
  EXPECT_FALSE(pass2->failures);

  // Only the blocked workspace is left, and it fails again.
  auto pass3 = PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 10);
  ASSERT_TRUE(pass3);
  EXPECT_TRUE(pass3->purged.empty());
  ASSERT_TRUE(pass3->failures);
  EXPECT_NE(pass3->failures->Message().find(blocked), std::string::npos);
}

// A row lock held by another transaction makes the purge skip that workspace.
TEST_F(DeletionTest, PurgeSkipsWorkspacesAnotherPassHolds) {
  const std::string held = NewWorkspace();
  const std::string unheld = NewWorkspace();
  MakeDeleted(held, kNow - 24h * 9, true);
  MakeDeleted(unheld, kNow - 24h * 8, true);
  {
    auto other = pool_->Begin(Ctx());
    ASSERT_TRUE(other);
    // The lock lasts until other goes out of scope uncommitted.
    ASSERT_TRUE(other->Exec(Ctx(), "SELECT 1 FROM workspaces WHERE id = $1 FOR UPDATE", {held}));
    auto r = PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 10);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->purged, std::vector<std::string>{unheld});
  }
  // Once the lock is gone, the next pass purges the held workspace.
  auto r = PurgeExpiredWorkspaces(*db_, Ctx(), kNow, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->purged, std::vector<std::string>{held});
}

}  // namespace
}  // namespace keelhouse::store
