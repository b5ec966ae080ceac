/*
 * Exercises the admin store queries against a real Postgres test database. The fixture gets a
 * fresh pool for each test, clears workspaces and inserts two users. Its helpers add workspaces
 * with optional runtime rows, memberships, connections and sync jobs shaped for the schema's
 * checks. Tests compare ReadAdminOverview and ListAdminWorkspaces with hand-counted expectations,
 * and drive UpdateFeatureFlag through stamping, auditing, refusals, rollback and a concurrent lock
 * conflict. The flag tests rely on the three feature flags present in a fresh database, and
 * revision_ gives each job within a test a distinct revision.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/admin_queries.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;

// Every test timestamp is an offset from this instant, so orderings and minima can be worked out
// by hand.
const qor::Time kT0 = qor::Time(std::chrono::seconds(1'767'225'600));  // 2026-01-01T00:00:00Z

// Inserted as users by SetUp and referenced as membership users, connection creators and flag
// updaters.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kUser2 = "11111111-1111-4111-8111-111111111112";

// Pads n to twelve digits in the last group, so WsId(3) ends in 000000000003. Ids with the same
// prefix then order by n, which the id tie-break test depends on.
std::string WsId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "aaaaaaaa-0000-4000-8000-%012d", n);
  return buf;
}

// The defaults give a ready runtime of 10 GiB; an unset last_error is inserted as NULL.
struct RuntimeRow {
  const char* status = "ready";
  int storage_gib = 10;
  const char* desired_state = "Running";
  int64_t generation = 0;
  int64_t observed_generation = 0;
  std::optional<std::string> last_error;
};

// Shorthand for a runtime that differs from the defaults only in status and size.
RuntimeRow Rt(const char* status, int storage_gib = 10) {
  RuntimeRow r;
  r.status = status;
  r.storage_gib = storage_gib;
  return r;
}

class AdminQueriesTest : public ::testing::Test {
 protected:
  // The ASSERTs here stop the test before its body when no pool can be made.
  void SetUp() override {
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<Postgres>(*pool_);
    // Clears any existing workspaces so every count starts from the rows the test itself inserts.
    Exec("DELETE FROM workspaces");
    Exec(
        "INSERT INTO users (id, identity_id, email) VALUES ($1, 'idn-1', 'one@example.com'), "
        "($2, 'idn-2', 'two@example.com')",
        {kUser, kUser2});
  }
  // Each helper call gets its own 30-second deadline.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // ASSERT_TRUE here only returns from the helper. The calling test keeps running, though the
  // failure is recorded.
  void Exec(std::string_view sql, std::vector<qor::pg::Param> params = {}) {
    auto r = pool_->Exec(Ctx(), sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Returns -1 after recording a failure when the query fails, so the caller's comparison fails
  // too.
  int64_t Count(std::string_view sql, std::vector<qor::pg::Param> params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }
  // Returns column 0 as text, or an empty string after recording a failure.
  std::string Text(std::string_view sql, std::vector<qor::pg::Param> params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? std::string(row->Text(0)) : "";
  }

  // A workspace with its runtime row (unless runtime is null); returns its id.
  std::string Workspace(int n, std::string name, std::string slug, qor::Time created_at,
                        std::optional<RuntimeRow> runtime = RuntimeRow{},
                        std::optional<qor::Time> deleted_at = std::nullopt) {
    const std::string id = WsId(n);
    std::optional<qor::Time> purge_after;
    // A deleted workspace also gets purge_after 720 hours after its deletion; a live one leaves
    // both columns NULL.
    if (deleted_at) purge_after = *deleted_at + 720h;
    Exec(
        "INSERT INTO workspaces (id, name, slug, created_at, deleted_at, purge_after) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        {id, name, slug, created_at, deleted_at ? qor::pg::Param(*deleted_at) : std::nullopt,
         purge_after ? qor::pg::Param(*purge_after) : std::nullopt});
    // With no runtime row, the workspace counts in the overview's workspace_count but never
    // appears in ListAdminWorkspaces, which inner-joins runtimes.
    if (runtime) {
      Exec(
          "INSERT INTO workspace_runtimes (workspace_id, resource_name, status, storage_gib, "
          "desired_state, generation, observed_generation, last_error, legacy_compute) "
          "VALUES ($1, $2, $3::runtime_status, $4, $5, $6, $7, $8, false)",
          {id, "ws-" + slug, runtime->status, runtime->storage_gib, runtime->desired_state,
           runtime->generation, runtime->observed_generation, runtime->last_error});
    }
    return id;
  }
  // role is cast to workspace_role, so it must be one of that enum's labels.
  void Member(const std::string& ws, const char* user, const char* role) {
    Exec(
        "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
        "VALUES ($1, $2, $3::workspace_role)",
        {ws, user, role});
  }
  // A connection; returns its id.
  std::string Connection(const std::string& ws, const char* sync_status, bool revoked = false,
                         std::optional<qor::Time> last_synced_at = std::nullopt) {
    // revoked drives three columns at once: status 'revoked', enabled false and revoked_at now().
    // Otherwise the row is 'connected' and enabled, and the ELSE-less CASE leaves revoked_at NULL.
    auto row = pool_->QueryRow(
        Ctx(),
        "INSERT INTO connections (workspace_id, category, provider, display_name, created_by, "
        "sync_status, last_synced_at, status, enabled, revoked_at) "
        "VALUES ($1, 'ads', 'meta_ads', 'Ads', $2, $3, $4, "
        "CASE WHEN $5 THEN 'revoked' ELSE 'connected' END::connection_status, NOT $5, "
        "CASE WHEN $5 THEN now() END) RETURNING id::text",
        {ws, kUser, sync_status, last_synced_at ? qor::pg::Param(*last_synced_at) : std::nullopt,
         revoked});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? std::string(row->Text(0)) : "";
  }
  // A sync job; leased and superseded jobs get the columns their shape checks demand.
  void Job(const std::string& ws, const std::string& conn, const char* status,
           qor::Time requested_at) {
    // Every job takes the next fixture revision, so no two jobs on one connection share a
    // revision.
    const int64_t revision = ++revision_;
    // A superseded job needs the job that replaced it. This inserts a succeeded job at revision r,
    // then the superseded one at r+1 pointing to it, so one call adds two jobs and consumes two
    // revisions.
    if (std::string_view(status) == "superseded") {
      Exec(
          "INSERT INTO connector_sync_jobs (workspace_id, connection_id, revision, status, "
          "requested_at) VALUES ($1, $2, $3, 'succeeded', $4)",
          {ws, conn, revision, requested_at});
      Exec(
          "INSERT INTO connector_sync_jobs (workspace_id, connection_id, revision, status, "
          "requested_at, superseded_by_job_id, completed_at) "
          "SELECT $1, $2, $3, 'superseded', $4, id, now() FROM connector_sync_jobs "
          "WHERE connection_id = $2 AND revision = $5",
          {ws, conn, revision + 1, requested_at, revision});
      ++revision_;
      return;
    }
    // Only leased jobs get a worker, a lease hash and an expiry; other statuses get an empty
    // worker_id and NULL lease columns.
    const bool leased = std::string_view(status) == "leased";
    Exec(
        "INSERT INTO connector_sync_jobs (workspace_id, connection_id, revision, status, "
        "requested_at, worker_id, lease_token_hash, lease_expires_at) "
        "VALUES ($1, $2, $3, $4, $5, CASE WHEN $6 THEN 'worker' ELSE '' END, "
        "CASE WHEN $6 THEN '\\x00'::bytea END, CASE WHEN $6 THEN now() END)",
        {ws, conn, revision, status, requested_at, leased});
  }

  // Counts only flag-update audit events, so other audit rows cannot disturb the checks.
  int64_t AuditRows() {
    return Count(
        "SELECT count(*) FROM audit_events WHERE action = 'platform.feature_flag_updated'");
  }

  // Returns the ids in listed order; a failed query records a failure and yields an empty vector.
  std::vector<std::string> Ids(const AdminWorkspaceQuery& q) {
    auto list = ListAdminWorkspaces(*db_, Ctx(), q);
    EXPECT_TRUE(list) << (list ? "" : list.error().Message());
    std::vector<std::string> out;
    if (list) {
      for (const auto& r : *list) out.push_back(r.id);
    }
    return out;
  }

  // Declared before db_, so it is destroyed after the Postgres object built over it.
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<Postgres> db_;
  // Shared by every Job call in one test; each test gets a new fixture, so it restarts at zero.
  int64_t revision_ = 0;
};

// With nothing inserted, every status map still carries all its keys at 0 because of the prefill,
// and the oldest pending time is absent.
TEST_F(AdminQueriesTest, OverviewOfAnEmptyInstallation) {
  auto o = ReadAdminOverview(*db_, Ctx());
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->workspace_count, 0);
  EXPECT_EQ(o->deleted_workspace_count, 0);
  EXPECT_EQ(o->allocated_storage_gib, 0);
  EXPECT_EQ(o->runtime_statuses, (StatusCounts{{"pending_capacity", 0},
                                               {"provisioning", 0},
                                               {"starting", 0},
                                               {"ready", 0},
                                               {"degraded", 0},
                                               {"stopped", 0},
                                               {"pending_deletion", 0}}));
  EXPECT_EQ(
      o->sync.connection_statuses,
      (StatusCounts{{"idle", 0}, {"queued", 0}, {"running", 0}, {"succeeded", 0}, {"failed", 0}}));
  EXPECT_EQ(o->sync.job_statuses, (StatusCounts{{"queued", 0},
                                                {"leased", 0},
                                                {"retry_scheduled", 0},
                                                {"succeeded", 0},
                                                {"dead_letter", 0},
                                                {"superseded", 0}}));
  EXPECT_EQ(o->sync.dead_letter_jobs, 0);
  EXPECT_FALSE(o->sync.oldest_pending_at);
}

// Worked totals: live workspaces 1 to 4 give 4, including the one without a runtime, plus one
// deleted. Storage is 12 + 10 + 25 = 47, with the deleted workspace's 20 left out. The connection
// counts take idle, running and b's failed, but neither the revoked connection nor the deleted
// workspace's one.
TEST_F(AdminQueriesTest, OverviewCountsLiveWorkspacesOnly) {
  std::string a = Workspace(1, "A", "ws-a", kT0, Rt("ready", 12));
  std::string b = Workspace(2, "B", "ws-b", kT0, Rt("stopped", 10));
  Workspace(3, "C", "ws-c", kT0, Rt("degraded", 25));
  Workspace(4, "E", "ws-e", kT0, std::nullopt);  // no runtime row: counted, no runtime status
  std::string d = Workspace(5, "D", "ws-d", kT0, Rt("ready", 20), kT0 + 1h);

  std::string a1 = Connection(a, "idle");
  Connection(a, "running");
  std::string a3 = Connection(a, "failed", /*revoked=*/true);
  std::string b1 = Connection(b, "failed");
  std::string d1 = Connection(d, "queued");

  // Pending jobs of live workspaces sit at +3h, +2h, +4h and +90min, so the oldest is +90min; the
  // deleted workspace's -24h job would win if it counted. The superseded call adds one succeeded
  // and one superseded job, and retry_scheduled is 2 because a3's job counts.
  Job(a, a1, "queued", kT0 + 3h);
  Job(a, a1, "dead_letter", kT0 + 1h);
  Job(a, a1, "dead_letter", kT0 + 1h);
  Job(a, a1, "superseded", kT0 + 1h);  // also a succeeded one
  Job(b, b1, "leased", kT0 + 2h);
  Job(b, b1, "retry_scheduled", kT0 + 4h);
  Job(a, a3, "retry_scheduled", kT0 + 90min);  // revoked connection: jobs still count
  Job(d, d1, "queued", kT0 - 24h);             // deleted workspace: left out

  auto o = ReadAdminOverview(*db_, Ctx());
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->workspace_count, 4);
  EXPECT_EQ(o->deleted_workspace_count, 1);
  EXPECT_EQ(o->allocated_storage_gib, 47);
  EXPECT_EQ(o->runtime_statuses, (StatusCounts{{"pending_capacity", 0},
                                               {"provisioning", 0},
                                               {"starting", 0},
                                               {"ready", 1},
                                               {"degraded", 1},
                                               {"stopped", 1},
                                               {"pending_deletion", 0}}));
  EXPECT_EQ(
      o->sync.connection_statuses,
      (StatusCounts{{"idle", 1}, {"queued", 0}, {"running", 1}, {"succeeded", 0}, {"failed", 1}}));
  EXPECT_EQ(o->sync.job_statuses, (StatusCounts{{"queued", 1},
                                                {"leased", 1},
                                                {"retry_scheduled", 2},
                                                {"succeeded", 1},
                                                {"dead_letter", 2},
                                                {"superseded", 1}}));
  EXPECT_EQ(o->sync.dead_letter_jobs, 2);
  ASSERT_TRUE(o->sync.oldest_pending_at);
  EXPECT_EQ(*o->sync.oldest_pending_at, kT0 + 90min);
}

// Soft-deleted workspaces appear in the list, while the one without a runtime never does. Creation
// offsets from +5h down to +1h set the newest-first order.
TEST_F(AdminQueriesTest, ListFiltersBySearchAndStatus) {
  std::string pct = Workspace(1, "Acme 100% Sales", "acme-sales", kT0 + 1h);
  std::string plain = Workspace(2, "Acme 1000 Sales", "acme-1000", kT0 + 2h, Rt("stopped"));
  std::string under = Workspace(3, "Under_Score", "under-score", kT0 + 3h);
  std::string lookalike = Workspace(4, "Underxscore", "underxscore", kT0 + 4h);
  std::string deleted = Workspace(5, "Gone", "gone-ws", kT0 + 5h, Rt("stopped"), kT0 + 6h);
  Workspace(6, "No Runtime", "no-runtime", kT0 + 6h, std::nullopt);

  struct Case {
    const char* name;
    std::string search;
    std::string status;
    std::vector<std::string> want;
  };
  // pct and plain differ only after "100", and under and lookalike only where the underscore sits,
  // so LIKE-style wildcards would match both of each pair. Search runs over name, blank, slug,
  // blank and id as one text, so a search can span fields across the blanks.
  const Case kCases[] = {
      {"everything with a runtime, newest first", "", "", {deleted, lookalike, under, plain, pct}},
      {"percent is an ordinary character", "100%", "", {pct}},
      {"a lone percent", "%", "", {pct}},
      {"underscore is an ordinary character", "r_s", "", {under}},
      {"a lone underscore", "_", "", {under}},
      {"letter case ignored on both sides", "aCmE", "", {plain, pct}},
      {"slug", "acme-1000", "", {plain}},
      {"name, blank and slug", "sales acme-sales", "", {pct}},
      {"slug, blank and id", "gone-ws " + deleted.substr(0, 8), "", {deleted}},
      {"part of an id", WsId(3).substr(24), "", {under}},
      {"upper-case id part", "AAAAAAAA-0000-4000-8000-000000000004", "", {lookalike}},
      {"no match", "nothing", "", {}},
      {"runtime status", "", "stopped", {deleted, plain}},
      {"search and status", "acme", "stopped", {plain}},
      {"status with no workspace", "", "provisioning", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AdminWorkspaceQuery q;
    q.search = c.search;
    q.runtime_status = c.status;
    q.limit = 100;
    EXPECT_EQ(Ids(q), c.want);
  }
}

// Three workspaces share kT0, so descending id breaks the tie: w3, w2, w1. newer is only one
// microsecond later and still sorts first, so the ordering keeps sub-second precision.
TEST_F(AdminQueriesTest, ListOrdersByCreationThenIdAndHonoursTheBound) {
  std::string w1 = Workspace(1, "One", "ws-one", kT0);
  std::string w2 = Workspace(2, "Two", "ws-two", kT0);
  std::string w3 = Workspace(3, "Three", "ws-three", kT0);
  std::string older = Workspace(4, "Older", "ws-older", kT0 - 1s);
  std::string newer = Workspace(5, "Newer", "ws-newer", kT0 + 1us);

  struct Case {
    const char* name;
    std::optional<qor::Time> before_at;
    std::string before_id;
    int limit;
    std::vector<std::string> want;
  };
  // The bound is exclusive: below (kT0, w3) the list starts at w2. A bound with only one part set
  // is ignored, because ListAdminWorkspaces then binds both parts as NULL.
  const Case kCases[] = {
      {"no bound", std::nullopt, "", 10, {newer, w3, w2, w1, older}},
      {"limit", std::nullopt, "", 2, {newer, w3}},
      {"below a shared instant", kT0, w3, 10, {w2, w1, older}},
      {"below the last of a shared instant", kT0, w1, 10, {older}},
      {"instant without id is no bound", kT0, "", 10, {newer, w3, w2, w1, older}},
      {"id without instant is no bound", std::nullopt, w2, 10, {newer, w3, w2, w1, older}},
      {"below everything", kT0 - 1s, older, 10, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AdminWorkspaceQuery q;
    q.before_created_at = c.before_at;
    q.before_id = c.before_id;
    q.limit = c.limit;
    EXPECT_EQ(Ids(q), c.want);
  }
}

// Workspace a is soft-deleted but still listed, and comes first because b was created an hour
// earlier.
TEST_F(AdminQueriesTest, ListAggregatesPerWorkspace) {
  // Fields in RuntimeRow order: status, storage, desired state, generation, observed generation,
  // last error.
  RuntimeRow rt{"degraded", 15, "Stopped", 7, 6, std::string("disk full")};
  std::string a = Workspace(1, "A", "ws-a", kT0, rt, kT0 + 2h);
  std::string b = Workspace(2, "B", "ws-b", kT0 - 1h);
  Member(a, kUser, "owner");
  Member(a, kUser2, "viewer");
  std::string c1 = Connection(a, "idle", false, kT0 + 1h);
  std::string c2 = Connection(a, "idle", false, kT0 + 3h);
  Connection(a, "succeeded");
  // This revoked connection's later sync and running status must not show in a's connection
  // aggregates. Its leased job still counts toward the oldest pending time, +4h.
  std::string revoked = Connection(a, "running", true, kT0 + 9h);
  Job(a, c1, "dead_letter", kT0);
  Job(a, c1, "retry_scheduled", kT0 + 5h);
  Job(a, c2, "retry_scheduled", kT0 + 6h);  // one pending job per connection
  Job(a, revoked, "leased", kT0 + 4h);
  Job(a, c1, "succeeded", kT0 - 5h);

  AdminWorkspaceQuery q;
  q.limit = 10;
  auto list = ListAdminWorkspaces(*db_, Ctx(), q);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const AdminWorkspaceRecord& ra = (*list)[0];
  EXPECT_EQ(ra.id, a);
  EXPECT_EQ(ra.name, "A");
  EXPECT_EQ(ra.slug, "ws-a");
  EXPECT_EQ(ra.member_count, 2);
  EXPECT_EQ(ra.created_at, kT0);
  ASSERT_TRUE(ra.deleted_at);
  EXPECT_EQ(*ra.deleted_at, kT0 + 2h);
  EXPECT_EQ(ra.runtime.phase, "degraded");
  EXPECT_EQ(ra.runtime.desired_state, "Stopped");
  EXPECT_EQ(ra.runtime.storage_gib, 15);
  EXPECT_EQ(ra.runtime.generation, 7);
  EXPECT_EQ(ra.runtime.observed_generation, 6);
  EXPECT_EQ(ra.runtime.last_error, "disk full");
  EXPECT_EQ(
      ra.sync.connection_statuses,
      (StatusCounts{{"idle", 2}, {"queued", 0}, {"running", 0}, {"succeeded", 1}, {"failed", 0}}));
  ASSERT_TRUE(ra.sync.last_synced_at);
  EXPECT_EQ(*ra.sync.last_synced_at, kT0 + 3h);  // the revoked connection's later sync is ignored
  // The dead_letter and retry_scheduled counts come from a's jobs with those statuses; the
  // succeeded job at -5h is not pending.
  EXPECT_EQ(ra.sync.dead_letter_jobs, 1);
  EXPECT_EQ(ra.sync.retry_scheduled_jobs, 2);
  ASSERT_TRUE(ra.sync.oldest_pending_at);
  EXPECT_EQ(*ra.sync.oldest_pending_at, kT0 + 4h);

  const AdminWorkspaceRecord& rb = (*list)[1];
  EXPECT_EQ(rb.id, b);
  // b has no memberships, connections or jobs, so its counts are zero and its max and min
  // timestamps come back NULL.
  EXPECT_EQ(rb.member_count, 0);
  EXPECT_FALSE(rb.deleted_at);
  EXPECT_EQ(rb.runtime.last_error, "");  // NULL in the row
  EXPECT_EQ(
      rb.sync.connection_statuses,
      (StatusCounts{{"idle", 0}, {"queued", 0}, {"running", 0}, {"succeeded", 0}, {"failed", 0}}));
  EXPECT_FALSE(rb.sync.last_synced_at);
  EXPECT_FALSE(rb.sync.oldest_pending_at);
  EXPECT_EQ(rb.sync.dead_letter_jobs, 0);
}

// Depends on the flags present in a fresh database: three keys, none changed yet, so updated_by
// reads as the COALESCE empty string.
TEST_F(AdminQueriesTest, FlagsAreListedByKeyAndReadOneByOne) {
  auto flags = ListFeatureFlags(*db_, Ctx());
  ASSERT_TRUE(flags) << flags.error().Message();
  std::vector<std::string> keys;
  for (const FeatureFlag& f : *flags) {
    keys.push_back(f.key);
    EXPECT_EQ(f.updated_by, "");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"direct_google_ads", "direct_meta_ads",
                                            "public_workspace_creation"}));
  auto pub = GetFeatureFlag(*db_, Ctx(), "public_workspace_creation");
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(pub->description, "Allow authenticated users to create new workspaces.");
  EXPECT_TRUE(pub->enabled);
  EXPECT_TRUE(pub->available);
  // A missing key reaches the caller as domain::ErrNotFound.
  auto missing = GetFeatureFlag(*db_, Ctx(), "no_such_flag");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

// public_workspace_creation starts enabled, so this sets it to the value it already has.
TEST_F(AdminQueriesTest, SettingTheSameValueStillStampsAndAudits) {
  const std::string before_at =
      Text("SELECT updated_at FROM platform_feature_flags WHERE key = 'public_workspace_creation'");
  AdminAuditActor actor{kUser, "idn-1", "req-42", "192.0.2.9", "admin-ui/1"};
  auto f = UpdateFeatureFlag(*db_, Ctx(), "public_workspace_creation", true, actor);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->enabled);
  EXPECT_EQ(f->updated_by, kUser);
  // updated_at must differ from the value read before the update.
  EXPECT_NE(Text("SELECT updated_at FROM platform_feature_flags "
                 "WHERE key = 'public_workspace_creation'"),
            before_at);
  EXPECT_EQ(Text("SELECT updated_by::text FROM platform_feature_flags "
                 "WHERE key = 'public_workspace_creation'"),
            kUser);
  ASSERT_EQ(AuditRows(), 1);
  auto row = pool_->QueryRow(
      Ctx(),
      "SELECT workspace_id IS NULL, actor_user_id::text, resource_type, resource_id, "
      "metadata::text, host(ip_address), user_agent, actor_type, actor_id "
      "FROM audit_events WHERE action = 'platform.feature_flag_updated'");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), "t");
  EXPECT_EQ(row->Text(1), kUser);
  EXPECT_EQ(row->Text(2), "platform_feature_flag");
  EXPECT_EQ(row->Text(3), "public_workspace_creation");
  // metadata::text is Postgres's jsonb rendering, so its key order and spacing come from jsonb
  // rather than from the writer's sorted output.
  EXPECT_EQ(row->Text(4), R"({"to": true, "from": true, "available": true, "requestId": "req-42", )"
                          R"("identityId": "idn-1"})");
  EXPECT_EQ(row->Text(5), "192.0.2.9");
  EXPECT_EQ(row->Text(6), "admin-ui/1");
  EXPECT_EQ(row->Text(7), "platform_admin");
  EXPECT_EQ(row->Text(8), "idn-1");

  // A second change by another administrator, with no client address.
  AdminAuditActor other{kUser2, "idn-2", "req-43", "  ", ""};
  // An address of two spaces counts as blank, so the audit row stores NULL; the recorded
  // transition is from true to false.
  auto off = UpdateFeatureFlag(*db_, Ctx(), "public_workspace_creation", false, other);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->updated_by, kUser2);
  EXPECT_EQ(AuditRows(), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE actor_id = 'idn-2' "
                  "AND ip_address IS NULL AND metadata->>'from' = 'true' "
                  "AND metadata->>'to' = 'false'"),
            1);
}

// Each refused call must leave no audit row and no stamp.
TEST_F(AdminQueriesTest, RefusedUpdatesWriteNothing) {
  AdminAuditActor actor{kUser, "idn-1", "req-1", "", ""};
  struct Case {
    const char* name;
    const char* key;
    bool enabled;
    const qor::Sentinel* want;
  };
  // direct_meta_ads is unavailable in a fresh database, so only enabling it is refused.
  const Case kCases[] = {
      {"enabling an unavailable flag", "direct_meta_ads", true, &domain::ErrConflict},
      {"unknown flag", "no_such_flag", true, &domain::ErrNotFound},
      {"unknown flag, disabling", "no_such_flag", false, &domain::ErrNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = UpdateFeatureFlag(*db_, Ctx(), c.key, c.enabled, actor);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(*c.want)) << f.error().Message();
    EXPECT_EQ(AuditRows(), 0);
  }
  // One query checks both that no flag was stamped and that the unavailable flag is still off.
  EXPECT_EQ(Count("SELECT count(*) FROM platform_feature_flags "
                  "WHERE updated_by IS NOT NULL OR (key = 'direct_meta_ads' AND enabled)"),
            0);

  // Disabling the unavailable flag is allowed and audited.
  auto off = UpdateFeatureFlag(*db_, Ctx(), "direct_meta_ads", false, actor);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->available);
  EXPECT_EQ(off->updated_by, kUser);
  // The audit metadata records availability false alongside the new value.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE resource_id = 'direct_meta_ads' "
                  "AND metadata->>'available' = 'false' AND metadata->>'to' = 'false'"),
            1);
}

TEST_F(AdminQueriesTest, AFailedAuditRollsTheFlagBack) {
  // A client address the server cannot read as inet fails the audit insert.
  AdminAuditActor actor{kUser, "idn-1", "req-1", "not-an-address", ""};
  // Disabling passes the availability gate and the flag write succeeds, so the failure comes only
  // from the audit insert's inet cast.
  auto f = UpdateFeatureFlag(*db_, Ctx(), "public_workspace_creation", false, actor);
  ASSERT_FALSE(f);
  EXPECT_EQ(AuditRows(), 0);
  // The flag is still enabled and unstamped, so the earlier write in the same transaction never
  // became visible.
  EXPECT_EQ(Count("SELECT count(*) FROM platform_feature_flags "
                  "WHERE key = 'public_workspace_creation' AND enabled AND updated_by IS NULL"),
            1);
}

TEST_F(AdminQueriesTest, AConcurrentChangeOfTheFlagIsAConflict) {
  // Another transaction holds the row and changes it while our update waits for the lock.
  auto holder = pool_->Begin(Ctx());
  ASSERT_TRUE(holder) << holder.error().Message();
  // holder takes the row lock first, under the pool's default isolation.
  ASSERT_TRUE(holder->Exec(Ctx(),
                           "SELECT 1 FROM platform_feature_flags "
                           "WHERE key = 'public_workspace_creation' FOR UPDATE"));
  std::optional<Result<FeatureFlag>> result;
  // The thread writes result, and the test reads it only after join, which orders the accesses.
  std::thread updater([&] {
    result.emplace(UpdateFeatureFlag(*db_, Ctx(), "public_workspace_creation", false,
                                     {kUser, "idn-1", "req-1", "", ""}));
  });
  bool waiting = false;
  // Polls up to 1000 times at 5 ms, about five seconds, for a session waiting on a lock while
  // running the flag lock query. If holder changed the row before the updater blocked, the test
  // would take a different path.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    waiting = Count(
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock' "
                  "AND query LIKE '%platform_feature_flags%FOR UPDATE%'") > 0;
    if (!waiting) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(waiting);
  // Changing the locked row and committing makes the waiting serializable transaction fail when
  // its lock wait ends, because the row changed after its snapshot.
  ASSERT_TRUE(holder->Exec(Ctx(),
                           "UPDATE platform_feature_flags SET description = 'changed' "
                           "WHERE key = 'public_workspace_creation'"));
  ASSERT_TRUE(holder->Commit(Ctx()));
  updater.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The serialization failure comes back as domain::ErrConflict with no retry, and the flag stays
  // enabled with no audit row.
  EXPECT_TRUE(result->error().Is(domain::ErrConflict)) << result->error().Message();
  EXPECT_EQ(AuditRows(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM platform_feature_flags "
                  "WHERE key = 'public_workspace_creation' AND enabled"),
            1);
}

}  // namespace
}  // namespace keelhouse::store
