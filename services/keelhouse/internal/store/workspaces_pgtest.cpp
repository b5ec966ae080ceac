/*
 * Runs the workspace store against a live PostgreSQL database and checks its effects with raw SQL
 * sent through the pool, not through the store. Each test gets a new pool, a Postgres wrapper over
 * it and an owner user from SetUp. Exec, Scalar and Count turn queries into assertions or text,
 * and many checks join several columns with '|' so that one string comparison covers a whole row.
 * The fixture states a case needs (soft deletion, expiry, legacy runtimes) are written directly in
 * SQL, and the store calls then run against those states.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/json/writer.hpp"
#include "libs/pg/listener.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/devices.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;

// The exact timezone_warning text that CreateWorkspace stores when the client timezone is blank.
// The create test compares it verbatim, so any change to the stored wording must also be made
// here.
constexpr std::string_view kFallbackWarning =
    "Workspace timezone was not provided; UTC is used until an owner selects a timezone.";

// The caller's clock at the database's precision.
qor::Time Now() {
  // Flooring to microseconds lets a time the test keeps, written to the database and read back,
  // compare equal. The revoked_at, accepted_at and updated_at equality checks below depend on
  // this.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Copies the hash bytes into a string of h.size() characters. This is the form
// WithNativeOAuthBridge takes and qor::pg::Bytea wraps. The (pointer, size) constructor keeps
// embedded zero bytes that a C-string constructor would cut off.
std::string Bytes(const domain::TokenHash& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// The fixture owns one pool per test. Every helper dereferences pool_ or db_, so helpers only work
// after SetUp has succeeded.
class WorkspacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::FreshTestPool(8);
    // A fatal failure here ends SetUp and gtest then skips the test body, so no test runs with a
    // null pool.
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<Postgres>(*pool_);
    owner_ = NewUser("owner");
  }
  // Each call builds a new context with its own 30 s deadline. A query that blocks, for example on
  // a held lock, then fails the test instead of hanging it.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // Identity, e-mail and display name all come from the tag. On failure it records a non-fatal
  // failure and returns a default User with an empty id, which makes later calls with that id
  // fail.
  domain::User NewUser(const std::string& tag) {
    auto u = EnsureUser(*db_, Ctx(), "identity-" + tag, tag + "@example.com", "User " + tag);
    EXPECT_TRUE(u) << u.error().Message();
    return u ? *u : domain::User{};
  }
  // The defaults are a blank timezone (fallback UTC), an empty environment (production) and
  // max_owned 10. On failure it returns a default Workspace, so callers that need the id check it,
  // as the notification test does.
  domain::Workspace NewWorkspace(const domain::User& owner, const std::string& slug,
                                 int64_t max_owned = 10) {
    CreateWorkspaceParams p{owner.id, "Workspace " + slug, slug, "", max_owned, ""};
    auto ws = CreateWorkspace(*db_, Ctx(), p);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? *ws : domain::Workspace{};
  }
  void AddMember(const domain::Workspace& ws, const domain::User& u, std::string_view role) {
    // Inserts the membership row directly, so invitation quotas and the store's checks are
    // bypassed. An ASSERT inside a void helper returns only from the helper, not from the test.
    ASSERT_TRUE(Exec("INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                     "VALUES ($1, $2, $3)",
                     {ws.id, u.id, role}));
  }
  // Returns whether the statement succeeded, so callers can wrap it in ASSERT_TRUE to stop the
  // test. The EXPECT inside records the database's error message.
  bool Exec(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    auto r = pool_->Exec(Ctx(), sql, params);
    EXPECT_TRUE(r) << r.error().Message();
    return r.has_value();
  }
  // The first column of the first row as text; "<none>" without a row, "<null>" for NULL.
  std::string Scalar(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    auto rows = pool_->Query(Ctx(), sql, params);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->empty()) return "<none>";
    if (rows->front().IsNull(0)) return "<null>";
    return std::string(rows->front().Text(0));
  }
  int64_t Count(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    return std::stoll(Scalar(sql, params));
  }
  // The generation is read as text, so it can be compared with the string that UpdateMemberRole
  // and RemoveMember return.
  std::string Generation(const domain::Workspace& ws, const domain::User& u) {
    return Scalar(
        "SELECT realtime_access_generation FROM workspace_memberships "
        "WHERE workspace_id = $1 AND user_id = $2",
        {ws.id, u.id});
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  // db_ holds a reference into *pool_. Because members are destroyed in reverse order of
  // declaration, db_ goes before the pool it refers to.
  std::unique_ptr<Postgres> db_;
  domain::User owner_;
};

TEST_F(WorkspacesTest, CreateWritesWorkspaceMembershipProjectSettingsAndRuntime) {
  struct Case {
    const char* name;
    const char* zone;
    const char* environment;
    const char* want_zone;
    const char* want_source;
    std::string_view want_warning;
    const char* want_environment;
  };
  // A whitespace-only zone counts as blank and gives the fallback. "Staging" in another letter
  // case gives production. A client zone is stored trimmed, with source "client" and an empty
  // warning.
  const Case cases[] = {
      {"empty zone", "", "", "UTC", "fallback", kFallbackWarning, "production"},
      {"blank zone, staging in other case", " \t ", "Staging", "UTC", "fallback", kFallbackWarning,
       "production"},
      {"client zone trimmed, staging", "  Europe/Berlin\n", "staging", "Europe/Berlin", "client", "",
       "staging"},
      {"client zone, production", "America/New_York", "production", "America/New_York", "client",
       "", "production"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slugs create-1 to create-4 give one distinct workspace per case for the same owner, staying
    // under max_owned 10.
    const std::string slug = "create-" + std::to_string(++n);
    CreateWorkspaceParams p{owner_.id, "Acme " + slug, slug, c.zone, 10, c.environment};
    auto ws = CreateWorkspace(*db_, Ctx(), p);
    ASSERT_TRUE(ws) << ws.error().Message();
    EXPECT_EQ(ws->role, domain::kRoleOwner);
    EXPECT_EQ(ws->member_count, 1);
    EXPECT_EQ(ws->runtime_status, "stopped");
    EXPECT_FALSE(ws->logo_file_id);
    EXPECT_FALSE(ws->deleted_at);
    EXPECT_EQ(ws->slug, slug);
    EXPECT_EQ(Scalar("SELECT runtime_status::text FROM workspaces WHERE id = $1", {ws->id}),
              "stopped");
    EXPECT_EQ(Scalar("SELECT role::text FROM workspace_memberships "
                     "WHERE workspace_id = $1 AND user_id = $2",
                     {ws->id, owner_.id}),
              "owner");
    // The "general" project that the schema adds gives the creating owner the project role
    // "manager".
    EXPECT_EQ(Scalar("SELECT pm.role FROM project_memberships pm JOIN projects p "
                     "ON p.id = pm.project_id WHERE p.workspace_id = $1 AND p.slug = 'general' "
                     "AND pm.user_id = $2",
                     {ws->id, owner_.id}),
              "manager");
    // In SQL, || with any NULL operand yields NULL, which Scalar reports as "<null>". So for
    // client zones the warning must be stored as an empty string, not NULL, to give
    // "...|client||<owner id>".
    EXPECT_EQ(Scalar("SELECT timezone || '|' || timezone_source || '|' || timezone_warning || '|' "
                     "|| updated_by::text FROM workspace_growth_settings WHERE workspace_id = $1",
                     {ws->id}),
              std::string(c.want_zone) + "|" + c.want_source + "|" + std::string(c.want_warning) +
                  "|" + owner_.id);
    // For the empty-zone case the expected text is "<id>|production|false|Stopped|stopped": the
    // resource name is the workspace id and the row is not legacy.
    EXPECT_EQ(Scalar("SELECT resource_name || '|' || environment || '|' || legacy_compute::text "
                     "|| '|' || desired_state || '|' || status::text "
                     "FROM workspace_runtimes WHERE workspace_id = $1",
                     {ws->id}),
              ws->id + "|" + c.want_environment + "|false|Stopped|stopped");
  }
}

TEST_F(WorkspacesTest, CreateNotifiesManagedStateAfterCommit) {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;          // guarded by mu
  std::vector<std::string> seen;   // guarded by mu
  // The listener opens its own connection from the pool's conninfo. That way the notification is
  // seen from outside the transaction that created the workspace.
  qor::pg::ListenerOptions options;
  options.conninfo = pool_->Config().conninfo;
  options.channels = {"qor_managed_state"};
  options.on_notification = [&](const qor::pg::Notification& n) {
    std::lock_guard lock(mu);
    seen.push_back(n.payload);
    cv.notify_all();
  };
  options.on_state = [&](bool up) {
    std::lock_guard lock(mu);
    connected = up;
    cv.notify_all();
  };
  auto listener = qor::pg::Listener::Start(std::move(options));
  ASSERT_TRUE(listener) << listener.error().Message();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return connected; }));
  }
  domain::Workspace ws = NewWorkspace(owner_, "notified");
  ASSERT_FALSE(ws.id.empty());
  std::unique_lock lock(mu);
  // The payload expected is the new workspace's id. The predicate is rechecked on each callback,
  // and the wait releases mu, so the callback can append while the test waits, for up to 10 s.
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] {
    return std::find(seen.begin(), seen.end(), ws.id) != seen.end();
  }));
}

TEST_F(WorkspacesTest, OwnerQuotaIgnoresSoftDeletedAndSlugsStayTaken) {
  // Three live workspaces reach this owner's limit of 3, so the fourth creation must be refused.
  for (int i = 1; i <= 3; ++i) NewWorkspace(owner_, "quota-" + std::to_string(i), 3);
  const int64_t before = Count("SELECT count(*) FROM workspaces");
  auto fourth = CreateWorkspace(*db_, Ctx(), {owner_.id, "Fourth", "quota-4", "", 3, ""});
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().Is(domain::ErrQuotaExceeded)) << fourth.error().Message();
  // An unchanged total row count shows that the refused creation wrote nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM workspaces"), before);

  // Another owner counts only their own workspaces.
  domain::User other = NewUser("other");
  // This succeeds with max_owned 1 while owner_ is at its limit, which shows the quota counts only
  // the requesting owner's workspaces.
  auto others = CreateWorkspace(*db_, Ctx(), {other.id, "Other", "quota-other", "", 1, ""});
  ASSERT_TRUE(others) << others.error().Message();

  // After quota-1 is soft-deleted, owner_ has 2 live workspaces out of 3, so quota-4 now fits.
  ASSERT_TRUE(Exec("UPDATE workspaces SET deleted_at = now(), purge_after = now() + interval '30 "
                   "days' WHERE slug = 'quota-1'"));
  auto after_delete = CreateWorkspace(*db_, Ctx(), {owner_.id, "Fourth", "quota-4", "", 3, ""});
  ASSERT_TRUE(after_delete) << after_delete.error().Message();

  // A soft-deleted workspace still holds its slug, so quota-1 cannot be reused, even with a quota
  // of 10.
  auto reuse = CreateWorkspace(*db_, Ctx(), {owner_.id, "Again", "quota-1", "", 10, ""});
  ASSERT_FALSE(reuse);
  EXPECT_TRUE(reuse.error().Is(domain::ErrConflict));
  EXPECT_NE(reuse.error().Message().find("workspaces_slug_key"), std::string::npos)
      << reuse.error().Message();

  // The one-letter uppercase slug "A" breaks the slug check. The check violation surfaces as
  // ErrConflict.
  auto bad_slug = CreateWorkspace(*db_, Ctx(), {owner_.id, "Bad", "A", "", 10, ""});
  ASSERT_FALSE(bad_slug);
  EXPECT_TRUE(bad_slug.error().Is(domain::ErrConflict));
  // A malformed owner id fails uuid parsing in the database, and Classify turns that into
  // ErrNotFound.
  auto bad_owner = CreateWorkspace(*db_, Ctx(), {"not-a-uuid", "Bad", "bad-owner", "", 10, ""});
  ASSERT_FALSE(bad_owner);
  EXPECT_TRUE(bad_owner.error().Is(domain::ErrNotFound));
}

TEST_F(WorkspacesTest, ConcurrentCreatesStayWithinTheQuota) {
  std::vector<std::thread> threads;
  // Each result starts as an internal failure, so a thread that never assigned its result counts
  // as failed. Each thread writes only its own index, and all are joined before the results are
  // read.
  std::vector<Result<domain::Workspace>> results(4, Fail(qor::ErrorKind::kInternal, "not run"));
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // The four slugs are distinct, so a slug clash cannot decide the race; only the quota of 1
      // can.
      results[i] = CreateWorkspace(
          *db_, Ctx(), {owner_.id, "Race", "race-" + std::to_string(i), "", 1, ""});
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& r : results) {
    if (r) {
      ++created;
    } else {
      // A loser fails with ErrQuotaExceeded if it saw the winner's commit, or ErrConflict for a
      // serialization failure. The store retries neither.
      EXPECT_TRUE(r.error().Is(domain::ErrConflict) || r.error().Is(domain::ErrQuotaExceeded))
          << r.error().Message();
    }
  }
  EXPECT_EQ(created, 1);
  // This counts every workspace row, so it relies on the database starting this test with none.
  EXPECT_EQ(Count("SELECT count(*) FROM workspaces"), 1);
}

TEST_F(WorkspacesTest, ListAndGetSeeOnlyLiveWorkspaces) {
  domain::User member = NewUser("member");
  domain::Workspace first = NewWorkspace(owner_, "list-first");
  domain::Workspace second = NewWorkspace(member, "list-second");
  domain::Workspace gone = NewWorkspace(owner_, "list-gone");
  // owner_ becomes an admin of a workspace that member owns, so the list mixes two roles.
  AddMember(second, owner_, "admin");
  // Backdating first by an hour fixes the newest-first order, so it does not depend on creation
  // times a few microseconds apart.
  ASSERT_TRUE(Exec("UPDATE workspaces SET created_at = now() - interval '1 hour' WHERE id = $1",
                   {first.id}));
  ASSERT_TRUE(Exec("UPDATE workspaces SET deleted_at = now(), purge_after = now() WHERE id = $1",
                   {gone.id}));

  auto list = ListWorkspaces(*db_, Ctx(), owner_.id);
  ASSERT_TRUE(list) << list.error().Message();
  // gone is soft-deleted and therefore left out. second counts member and owner_, giving a member
  // count of 2.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, second.id);
  EXPECT_EQ((*list)[0].role, domain::kRoleAdmin);
  EXPECT_EQ((*list)[0].member_count, 2);
  EXPECT_EQ((*list)[1].id, first.id);
  EXPECT_EQ((*list)[1].role, domain::kRoleOwner);
  EXPECT_EQ((*list)[1].member_count, 1);

  auto got = GetWorkspace(*db_, Ctx(), second.id);
  ASSERT_TRUE(got) << got.error().Message();
  // GetWorkspace is not asked about any user, so no role is filled in.
  EXPECT_TRUE(got->role.empty());
  EXPECT_EQ(got->member_count, 2);
  // A soft-deleted id, a malformed id and a random unused uuid all come back as ErrNotFound.
  for (const std::string& id : {gone.id, std::string("not-a-uuid"), *secure::UUID()}) {
    SCOPED_TRACE(id);
    auto missing = GetWorkspace(*db_, Ctx(), id);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  }

  auto m = GetMembership(*db_, Ctx(), second.id, owner_.id);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->role, domain::kRoleAdmin);
  EXPECT_EQ(m->email, "owner@example.com");
  EXPECT_EQ(m->profile_version, 1);
  auto deleted_membership = GetMembership(*db_, Ctx(), gone.id, owner_.id);
  ASSERT_FALSE(deleted_membership);
  EXPECT_TRUE(deleted_membership.error().Is(domain::ErrNotFound));

  auto members = ListMembers(*db_, Ctx(), second.id);
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].user_id, member.id);  // the creator's membership is the oldest
  EXPECT_EQ((*members)[1].user_id, owner_.id);
  // Unlike the other reads, ListMembers still lists a soft-deleted workspace's owner membership.
  auto gone_members = ListMembers(*db_, Ctx(), gone.id);
  ASSERT_TRUE(gone_members);
  EXPECT_EQ(gone_members->size(), 1u);
}

TEST_F(WorkspacesTest, UpdateWorkspaceLogoRules) {
  domain::Workspace ws = NewWorkspace(owner_, "logo");
  domain::Workspace other = NewWorkspace(owner_, "logo-other");
  // The id of the general project, used to make a file project-level rather than workspace-level.
  const std::string general =
      Scalar("SELECT id FROM projects WHERE workspace_id = $1 AND slug = 'general'", {ws.id});
  enum class Intent { kNone, kVerified, kPending, kOtherPurpose };
  struct Case {
    const char* name;
    const char* mime;
    int64_t size;
    bool project_level;
    bool deleted;
    Intent intent;
    bool applies;
  };
  // The size boundary is 2 MiB = 2 * 1024 * 1024 = 2097152 bytes. 2097152 qualifies and 2097153 is
  // refused.
  const Case cases[] = {
      {"project-level file", "image/png", 1000, true, false, Intent::kVerified, false},
      {"deleted file", "image/png", 1000, false, true, Intent::kVerified, false},
      {"over 2 MiB", "image/png", 2097153, false, false, Intent::kVerified, false},
      {"gif", "image/gif", 1000, false, false, Intent::kVerified, false},
      {"no upload intent", "image/png", 1000, false, false, Intent::kNone, false},
      {"intent not verified", "image/png", 1000, false, false, Intent::kPending, false},
      {"intent for an agent logo", "image/png", 1000, false, false, Intent::kOtherPurpose, false},
      {"png of exactly 2 MiB", "image/png", 2097152, false, false, Intent::kVerified, true},
      {"jpeg", "image/jpeg", 5000, false, false, Intent::kVerified, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string tail = "lg" + std::to_string(n) + std::string(24, 'x');
    const std::string key = "objects/lg/" + tail;
    // A project-level case gets a project_id and a workspace-level case gets NULL. A CASE with no
    // ELSE leaves deleted_at NULL unless c.deleted is set.
    const std::string file_id = Scalar(
        "INSERT INTO files (workspace_id, project_id, storage_key, file_name, mime_type, "
        "size_bytes, deleted_at) VALUES ($1, $2, $3, 'logo', $4, $5, "
        "CASE WHEN $6::boolean THEN now() END) RETURNING id",
        {ws.id, c.project_level ? std::optional<std::string>(general) : std::nullopt, key, c.mime,
         c.size, c.deleted});
    // An intent row is matched to its file by storage_key. A verified intent gets status
    // "verified", an etag and verified_at. A pending one has none of these. The other-purpose case
    // is verified but carries "agent-logo".
    if (c.intent != Intent::kNone) {
      const bool verified = c.intent != Intent::kPending;
      ASSERT_TRUE(Exec(
          "INSERT INTO file_upload_intents (id, workspace_id, actor_user_id, idempotency_key, "
          "request_fingerprint, storage_key, file_name, content_type, size_bytes, "
          "checksum_sha256, issued_at, expires_at, status, verified_etag, verified_at, "
          "retention_until, purpose) VALUES ($1, $2, $3, $4, $5, $6, 'logo', $7, $8, $5, now(), "
          "now() + interval '10 minutes', $9, $10, CASE WHEN $11::boolean THEN now() END, "
          "now() + interval '1 day', $12)",
          {"upl_" + std::string(24, 'a') + std::to_string(n), ws.id, owner_.id,
           "idempotency-key-" + std::to_string(n), std::string(64, '0'), key, c.mime, c.size,
           verified ? "verified" : "pending",
           verified ? std::optional<std::string>("etag") : std::nullopt, verified,
           c.intent == Intent::kOtherPurpose ? "agent-logo" : "workspace-logo"}));
    }
    const std::string name = "Logo " + std::to_string(n);
    // Each case also sets a new name. On refusal the stored name must differ from it, which shows
    // the rename was not applied either.
    auto r = UpdateWorkspace(*db_, Ctx(), ws.id, name, "logo", {file_id});
    if (c.applies) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->logo_file_id, file_id);
      EXPECT_EQ(r->name, name);
      EXPECT_EQ(r->member_count, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(domain::ErrNotFound)) << r.error().Message();
      EXPECT_NE(Scalar("SELECT name FROM workspaces WHERE id = $1", {ws.id}), name);
    }
  }
  // After the loop, the logo is the jpeg case's file, because that case applied last and the
  // refused cases changed nothing.
  const std::string logo = Scalar("SELECT logo_file_id FROM workspaces WHERE id = $1", {ws.id});
  auto kept = UpdateWorkspace(*db_, Ctx(), ws.id, "Kept", "logo", {});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->logo_file_id, logo);
  // Another workspace's qualifying file does not qualify here.
  auto foreign = UpdateWorkspace(*db_, Ctx(), other.id, "Other", "logo-other", {logo});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(domain::ErrNotFound));
  auto cleared = UpdateWorkspace(*db_, Ctx(), ws.id, "Cleared", "logo", {std::nullopt});
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_FALSE(cleared->logo_file_id);

  // The slug "logo-other" belongs to the other workspace, so the unique key refuses it.
  auto taken = UpdateWorkspace(*db_, Ctx(), ws.id, "Taken", "logo-other", {});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(domain::ErrConflict));
  EXPECT_NE(taken.error().Message().find("workspaces_slug_key"), std::string::npos);
  // An empty name breaks the name check, which surfaces as ErrConflict, not as an invalid
  // argument.
  auto bad = UpdateWorkspace(*db_, Ctx(), ws.id, "", "logo", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrConflict));
  ASSERT_TRUE(Exec("UPDATE workspaces SET deleted_at = now(), purge_after = now() WHERE id = $1",
                   {other.id}));
  auto deleted = UpdateWorkspace(*db_, Ctx(), other.id, "Other", "logo-other", {});
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(domain::ErrNotFound));
}

TEST_F(WorkspacesTest, RoleChangeRecordsRevocationWithLockedGeneration) {
  domain::Workspace ws = NewWorkspace(owner_, "roles");
  domain::User member = NewUser("member");
  AddMember(ws, member, "member");
  // The generation read before the change is the value the revocation must carry.
  const std::string before = Generation(ws, member);

  auto changed = UpdateMemberRole(*db_, Ctx(), ws.id, owner_.id, member.id, domain::Role("admin"));
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(changed->membership.role, domain::kRoleAdmin);
  EXPECT_EQ(changed->membership.email, "member@example.com");
  EXPECT_EQ(changed->generation, before);
  // rfind at position 0 is a prefix test, so this checks that the id starts with "rev_".
  EXPECT_EQ(changed->revocation_id.rfind("rev_", 0), 0u) << changed->revocation_id;
  // The change must also replace the membership's generation. Otherwise a later revocation would
  // carry the same value.
  EXPECT_NE(Generation(ws, member), before);
  // Promotion to admin also realigns the general-project role to "manager".
  EXPECT_EQ(Scalar("SELECT role FROM project_memberships pm JOIN projects p ON p.id = "
                   "pm.project_id WHERE p.workspace_id = $1 AND p.slug = 'general' AND "
                   "pm.user_id = $2",
                   {ws.id, member.id}),
            "manager");
  // The scope is compared with the column's text form, which puts a space after the colon.
  EXPECT_EQ(Scalar("SELECT actor_user_id::text || '|' || target_user_id::text || '|' || "
                   "generation || '|' || scope::text FROM collaboration_realtime_revocation_outbox "
                   "WHERE id = $1",
                   {changed->revocation_id}),
            owner_.id + "|" + member.id + "|" + before + "|{\"workspaceId\": \"" + ws.id + "\"}");
  // Exactly one outbox row exists for this member within the change's transaction, so the change
  // records only one revocation.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox o WHERE "
                  "target_user_id = $1 AND transaction_id = (SELECT transaction_id FROM "
                  "collaboration_realtime_revocation_outbox WHERE id = $2)",
                  {member.id, changed->revocation_id}),
            1);
  // revoked_at is the database clock read back exactly. A time set by the caller would not match
  // this row.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE id = $1 "
                  "AND revoked_at = $2",
                  {changed->revocation_id, changed->revoked_at}),
            1);

  // The same role again: nothing is updated, realigned or revoked.
  const int64_t rows = Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox");
  const std::string generation = Generation(ws, member);
  const std::string stamps = Scalar(
      "SELECT m.updated_at::text || '|' || pm.updated_at::text FROM workspace_memberships m "
      "JOIN project_memberships pm ON pm.workspace_id = m.workspace_id AND pm.user_id = m.user_id "
      "WHERE m.workspace_id = $1 AND m.user_id = $2",
      {ws.id, member.id});
  auto same = UpdateMemberRole(*db_, Ctx(), ws.id, owner_.id, member.id, domain::Role("admin"));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->membership.role, domain::kRoleAdmin);
  EXPECT_TRUE(same->revocation_id.empty());
  EXPECT_TRUE(same->generation.empty());
  EXPECT_EQ(same->revoked_at, qor::Time{});
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox"), rows);
  EXPECT_EQ(Generation(ws, member), generation);
  EXPECT_EQ(Scalar("SELECT m.updated_at::text || '|' || pm.updated_at::text FROM "
                   "workspace_memberships m JOIN project_memberships pm ON pm.workspace_id = "
                   "m.workspace_id AND pm.user_id = m.user_id WHERE m.workspace_id = $1 AND "
                   "m.user_id = $2",
                   {ws.id, member.id}),
            stamps);

  struct Case {
    const char* name;
    std::string user;
    const char* role;
    const qor::Sentinel* want;
  };
  // A user id that is not a uuid fails the same way as a well-formed uuid that has no membership.
  const Case refused[] = {
      {"demoting the only owner", owner_.id, "admin", &domain::ErrLastOwner},
      {"not a member", *secure::UUID(), "admin", &domain::ErrNotFound},
      {"malformed user id", "nope", "admin", &domain::ErrNotFound},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = UpdateMemberRole(*db_, Ctx(), ws.id, owner_.id, c.user, domain::Role(c.role));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
  // The refused demotion left the only owner in place.
  EXPECT_EQ(Scalar("SELECT role::text FROM workspace_memberships WHERE workspace_id = $1 AND "
                   "user_id = $2",
                   {ws.id, owner_.id}),
            "owner");

  // With a second owner the first may step down.
  auto promoted = UpdateMemberRole(*db_, Ctx(), ws.id, owner_.id, member.id, domain::Role("owner"));
  ASSERT_TRUE(promoted) << promoted.error().Message();
  auto demoted = UpdateMemberRole(*db_, Ctx(), ws.id, member.id, owner_.id, domain::Role("member"));
  ASSERT_TRUE(demoted) << demoted.error().Message();
  EXPECT_EQ(demoted->membership.role, domain::kRoleMember);
}

TEST_F(WorkspacesTest, RemoveMemberKeepsAnOwnerAndRecordsRevocation) {
  domain::Workspace ws = NewWorkspace(owner_, "remove");
  domain::User second = NewUser("second");
  AddMember(ws, second, "member");

  // The argument order is actor then target: second, a plain member, tries to remove owner_, who
  // is the only owner.
  auto only = RemoveMember(*db_, Ctx(), ws.id, second.id, owner_.id);
  ASSERT_FALSE(only);
  EXPECT_TRUE(only.error().Is(domain::ErrLastOwner)) << only.error().Message();

  ASSERT_TRUE(UpdateMemberRole(*db_, Ctx(), ws.id, owner_.id, second.id, domain::Role("owner")));
  // The generation is read after the promotion, which changed only second's generation, so
  // owner_'s value is the one removal must report.
  const std::string before = Generation(ws, owner_);
  auto removed = RemoveMember(*db_, Ctx(), ws.id, second.id, owner_.id);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->generation, before);
  EXPECT_EQ(removed->revocation_id.rfind("rev_", 0), 0u);
  // (revoked_at = $2)::text gives "true" only when the returned time equals the stored one.
  EXPECT_EQ(Scalar("SELECT actor_user_id::text || '|' || generation || '|' || scope::text || '|' "
                   "|| (revoked_at = $2)::text FROM collaboration_realtime_revocation_outbox "
                   "WHERE id = $1",
                   {removed->revocation_id, removed->revoked_at}),
            second.id + "|" + before + "|{\"workspaceId\": \"" + ws.id + "\"}|true");
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_memberships WHERE workspace_id = $1 AND "
                  "user_id = $2",
                  {ws.id, owner_.id}),
            0);
  // Removal also deletes the member's project memberships.
  EXPECT_EQ(Count("SELECT count(*) FROM project_memberships WHERE workspace_id = $1 AND "
                  "user_id = $2",
                  {ws.id, owner_.id}),
            0);
  auto again = RemoveMember(*db_, Ctx(), ws.id, second.id, owner_.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
}

TEST_F(WorkspacesTest, InvitationSeatsExpiryAndConflicts) {
  domain::Workspace ws = NewWorkspace(owner_, "invites");
  domain::User member = NewUser("member");
  AddMember(ws, member, "member");
  auto invite = [&](const std::string& email, const std::string& token, int64_t max) {
    return CreateInvitation(*db_, Ctx(),
                            {ws.id, email, domain::Role("member"), owner_.id,
                             secure::Hash(token), Now() + 24h, max});
  };

  // The workspace has owner_ and member, so 2 seats out of 3 are used and one invitation fits. The
  // e-mail comes back trimmed and lower-cased.
  auto first = invite("  Carol@Example.com ", "tok-1", 3);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->email, "carol@example.com");
  EXPECT_FALSE(first->accepted_at);
  EXPECT_FALSE(first->revoked_at);

  // 2 members plus 1 open invitation make 3, which is not below 3, so the next invitation is
  // refused.
  auto full = invite("dave@example.com", "tok-2", 3);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(domain::ErrQuotaExceeded)) << full.error().Message();

  // Expiring the first invitation frees its seat. Backdating created_at fixes the newest-first
  // order checked later.
  ASSERT_TRUE(Exec("UPDATE workspace_invitations SET expires_at = now() - interval '1 minute', "
                   "created_at = now() - interval '1 hour' WHERE id = $1",
                   {first->id}));
  // Before counting seats, the creation revokes the expired invitation, which lets dave in.
  auto freed = invite("dave@example.com", "tok-3", 3);
  ASSERT_TRUE(freed) << freed.error().Message();
  EXPECT_EQ(Scalar("SELECT (revoked_at IS NOT NULL)::text FROM workspace_invitations WHERE id = $1",
                   {first->id}),
            "true");

  struct Case {
    const char* name;
    const char* email;
    const char* detail;  // expected in the message, or empty
  };
  // max_members is 100 here, so quota cannot be the cause. Both e-mails differ only in case and
  // blanks from an existing member or invitation.
  const Case conflicts[] = {
      {"e-mail of a member", " MEMBER@example.com", ""},
      {"open invitation for the same e-mail", "Dave@Example.com ", "invitations_pending_email_idx"},
  };
  int n = 10;
  for (const Case& c : conflicts) {
    SCOPED_TRACE(c.name);
    auto r = invite(c.email, "tok-" + std::to_string(++n), 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
    // find("") returns 0, so an empty detail accepts any message.
    EXPECT_NE(r.error().Message().find(c.detail), std::string::npos) << r.error().Message();
  }

  // The list still includes the revoked invitation, giving two rows.
  auto list = ListInvitations(*db_, Ctx(), ws.id);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, freed->id);
  EXPECT_EQ((*list)[1].id, first->id);
  EXPECT_TRUE((*list)[1].revoked_at);

  const qor::Time now = Now();
  ASSERT_TRUE(RevokeInvitation(*db_, Ctx(), ws.id, freed->id, now));
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_invitations WHERE id = $1 AND revoked_at = $2",
                  {freed->id, now}),
            1);
  // Revoking again finds no open invitation. A malformed id fails the same way.
  for (const std::string& id : {freed->id, std::string("nope")}) {
    SCOPED_TRACE(id);
    auto again = RevokeInvitation(*db_, Ctx(), ws.id, id, now);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
  }
}

TEST_F(WorkspacesTest, AcceptInvitation) {
  domain::Workspace ws = NewWorkspace(owner_, "accept");
  domain::User carol = NewUser("carol");
  domain::User dave = NewUser("dave");
  const qor::Time now = Now();
  // Invitations here carry role guest and a seat limit of 100, so only the cases below can run
  // into a quota.
  auto invite = [&](const std::string& email, const std::string& token, qor::Time expires) {
    auto inv = CreateInvitation(*db_, Ctx(),
                                {ws.id, email, domain::Role("guest"), owner_.id,
                                 secure::Hash(token), expires, 100});
    EXPECT_TRUE(inv) << inv.error().Message();
    return inv ? *inv : domain::Invitation{};
  };
  const domain::Invitation for_carol = invite("carol@example.com", "inv-carol", now + 1h);
  const domain::Invitation for_erin = invite("erin@example.com", "inv-erin", now + 1h);
  const domain::Invitation expiring = invite("dave@example.com", "inv-dave", now + 1min);
  const domain::Invitation for_frank = invite("frank@example.com", "inv-frank", now + 1h);

  struct Case {
    const char* name;
    const char* token;
    std::string user;
    const char* email;
    qor::Time at;
    int64_t max_members;
    const qor::Sentinel* want;  // null: accepted
  };
  // The cases run in order and build on each other. Carol's refusal for a seat (1 member, limit 1)
  // comes before her acceptance, "twice" then finds the invitation accepted, and "already a
  // member" uses frank's invitation for carol after she has joined.
  const Case cases[] = {
      {"another e-mail", "inv-erin", dave.id, "dave@example.com", now, 100, &domain::ErrForbidden},
      {"at the expiry instant", "inv-dave", dave.id, "dave@example.com", expiring.expires_at, 100,
       &domain::ErrExpired},
      {"no seat left", "inv-carol", carol.id, "carol@example.com", now, 1,
       &domain::ErrQuotaExceeded},
      {"other letter case and blanks", "inv-carol", carol.id, "  CAROL@Example.COM\t", now, 100,
       nullptr},
      {"twice", "inv-carol", carol.id, "carol@example.com", now, 100, &domain::ErrNotFound},
      {"already a member", "inv-frank", carol.id, "frank@example.com", now, 100,
       &domain::ErrConflict},
      {"unknown token", "inv-none", dave.id, "dave@example.com", now, 100, &domain::ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AcceptInvitation(*db_, Ctx(),
                              {secure::Hash(c.token), c.user, c.email, c.at, c.max_members});
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->user_id, c.user);
      EXPECT_EQ(r->workspace_id, ws.id);
      EXPECT_EQ(r->role, domain::kRoleGuest);
      // The membership reports the e-mail from carol's profile, not the blank-padded one passed
      // in.
      EXPECT_EQ(r->email, "carol@example.com");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    }
  }
  // accepted_at is the `now` the caller passed, not the database clock.
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_invitations WHERE id = $1 AND accepted_at = $2 "
                  "AND accepted_by = $3",
                  {for_carol.id, now, carol.id}),
            1);
  // Only the one successful acceptance marked an invitation.
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_invitations WHERE accepted_at IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_memberships WHERE workspace_id = $1", {ws.id}), 2);
  EXPECT_FALSE(for_erin.id.empty());
  EXPECT_FALSE(for_frank.id.empty());

  // The store does not refuse an acceptance into a soft-deleted workspace.
  ASSERT_TRUE(Exec("UPDATE workspaces SET deleted_at = now(), purge_after = now() WHERE id = $1",
                   {ws.id}));
  // dave passes erin's e-mail, which matches the invitation. The comparison is with the e-mail
  // argument, not with dave's profile address.
  auto deleted = AcceptInvitation(*db_, Ctx(),
                                  {secure::Hash("inv-erin"), dave.id, "erin@example.com", now, 100});
  ASSERT_TRUE(deleted) << deleted.error().Message();
}

TEST_F(WorkspacesTest, ActiveAndNativeRuntime) {
  domain::Workspace ws = NewWorkspace(owner_, "runtime");
  // Gives the runtime row values that differ from its defaults, so the JSON shows they are read as
  // stored.
  ASSERT_TRUE(Exec("UPDATE workspace_runtimes SET resources = '{\"limits\": {\"cpu\": \"1\"}}', "
                   "generation = 2, observed_generation = 1, status = 'ready' "
                   "WHERE workspace_id = $1",
                   {ws.id}));
  auto rt = NativeWorkspaceRuntime(*db_, Ctx(), ws.id);
  ASSERT_TRUE(rt) << rt.error().Message();
  auto json = runtimeplane::ToJson(*rt);
  ASSERT_TRUE(json) << json.error().Message();
  std::string updated;
  // updated_at is rendered with the same JSON writer, so its format matches what ToJson produces.
  qor::json::Writer(updated).Time(rt->intent.updated_at);
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_runtimes WHERE workspace_id = $1 AND "
                  "updated_at = $2",
                  {ws.id, rt->intent.updated_at}),
            1);
  // The observed part repeats the workspace id, generations and phase. Its conditions are always
  // an empty list.
  EXPECT_EQ(*json, "{\"intent\":{\"workspaceId\":\"" + ws.id + "\",\"resourceName\":\"" + ws.id +
                       "\",\"environment\":\"production\",\"desiredState\":\"Stopped\","
                       "\"storageGiB\":10,\"resources\":{\"limits\":{\"cpu\":\"1\"}},"
                       "\"generation\":2,\"observedGeneration\":1,\"phase\":\"ready\","
                       "\"updatedAt\":" +
                       updated + "},\"observed\":{\"workspaceId\":\"" + ws.id +
                       "\",\"generation\":2,\"observedGeneration\":1,\"phase\":\"ready\","
                       "\"conditions\":[]}}");
  ASSERT_TRUE(WorkspaceActive(*db_, Ctx(), ws.id));

  struct Case {
    const char* name;
    const char* sql;  // applied to a fresh workspace $1
    bool active;
    bool runtime;
  };
  // The two reads disagree on purpose. A legacy or missing runtime row leaves the workspace active
  // but with no native runtime. Pending deletion keeps the runtime readable but makes the
  // workspace inactive. Soft deletion fails both.
  const Case cases[] = {
      {"legacy runtime row", "UPDATE workspace_runtimes SET legacy_compute = true "
                             "WHERE workspace_id = $1",
       true, false},
      {"pending deletion", "UPDATE workspaces SET runtime_status = 'pending_deletion' WHERE id = $1",
       false, true},
      {"soft-deleted",
       "UPDATE workspaces SET deleted_at = now(), purge_after = now() WHERE id = $1", false, false},
      {"no runtime row", "DELETE FROM workspace_runtimes WHERE workspace_id = $1", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh workspace per case, so no state carries over from one case to the next.
    domain::Workspace w = NewWorkspace(owner_, "runtime-" + std::to_string(++n));
    ASSERT_TRUE(Exec(c.sql, {w.id}));
    auto active = WorkspaceActive(*db_, Ctx(), w.id);
    EXPECT_EQ(active.has_value(), c.active);
    if (!active) {
      EXPECT_TRUE(active.error().Is(domain::ErrNotFound));
    }
    auto r = NativeWorkspaceRuntime(*db_, Ctx(), w.id);
    EXPECT_EQ(r.has_value(), c.runtime);
    if (!r) {
      EXPECT_TRUE(r.error().Is(domain::ErrNotFound));
    }
  }
  // A malformed id and an unused uuid are both ErrNotFound, not errors of another kind.
  for (const std::string& id : {std::string("nope"), *secure::UUID()}) {
    SCOPED_TRACE(id);
    auto active = WorkspaceActive(*db_, Ctx(), id);
    ASSERT_FALSE(active);
    EXPECT_TRUE(active.error().Is(domain::ErrNotFound));
  }
}

TEST_F(WorkspacesTest, NativeOAuthBridgeGuard) {
  domain::Workspace ws = NewWorkspace(owner_, "bridge");
  // Only the id of this device session is used. Its hash columns just need values.
  const std::string session = Scalar(
      "INSERT INTO device_sessions (user_id, device_name, access_token_hash, refresh_token_hash, "
      "access_expires_at, refresh_expires_at) VALUES ($1, 'desk', '\\x01', '\\x02', "
      "now() + interval '1 hour', now() + interval '1 day') RETURNING id::text",
      {owner_.id});
  const std::string state = Scalar(
      "INSERT INTO oauth_states (workspace_id, user_id, provider, state_hash, redirect_uri, "
      "expires_at) VALUES ($1, $2, 'shopify', '\\x03', 'https://example.com/cb', "
      "now() + interval '10 minutes') RETURNING id::text",
      {ws.id, owner_.id});
  // The digest as raw bytes, the same form passed to WithNativeOAuthBridge below.
  const std::string cookie_hash = Bytes(secure::Hash("qor_ob_cookie"));
  // The bridge binds this session, this oauth state, owner_ and the cookie digest.
  ASSERT_TRUE(Exec("INSERT INTO qor_native_oauth_bridges (continuation_hash, device_session_id, "
                   "oauth_state_id, user_id, cookie_hash, expires_at) VALUES ('\\x04', $1, $2, "
                   "$3, $4, now() + interval '10 minutes')",
                   {session, state, owner_.id, qor::pg::Bytea(cookie_hash)}));

  struct Case {
    const char* name;
    bool authority;
    std::string session;
    std::string hash;
    std::string state;
    bool pass;
  };
  // Each failing case changes exactly one of digest, session or state from the matching bridge. An
  // empty state never matches.
  const Case cases[] = {
      {"no authority", false, "", "", "", true},
      {"matching bridge", true, session, cookie_hash, state, true},
      {"wrong cookie hash", true, session, Bytes(secure::Hash("qor_ob_other")), state, false},
      {"other device session", true, *secure::UUID(), cookie_hash, state, false},
      {"other oauth state", true, session, cookie_hash, *secure::UUID(), false},
      {"empty oauth state", true, session, cookie_hash, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::Ctx ctx = Ctx();
    if (c.authority) ctx = WithNativeOAuthBridge(ctx, c.session, c.hash);
    // The transaction lives until the end of the iteration, so any locks taken by the guard are
    // still held during the check below.
    auto tx = pool_->Begin(ctx);
    ASSERT_TRUE(tx);
    auto st = LockNativeOAuthBridge(ctx, *tx, c.state);
    if (c.pass) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(domain::ErrUnauthenticated)) << st.error().Message();
    }
    if (c.authority && c.pass) {
      // The checked rows stay share-locked while the caller's transaction is open.
      auto locked = pool_->Exec(Ctx(),
                                "SELECT 1 FROM workspace_memberships WHERE workspace_id = $1 "
                                "FOR UPDATE NOWAIT",
                                {ws.id});
      EXPECT_FALSE(locked);
    }
  }

  // A demoted owner's bridge no longer passes.
  domain::User admin = NewUser("admin");
  // A second owner lets owner_ be demoted without ErrLastOwner. As a member, owner_ neither owns
  // nor administers the state's workspace, so the bridge is refused.
  AddMember(ws, admin, "owner");
  ASSERT_TRUE(UpdateMemberRole(*db_, Ctx(), ws.id, admin.id, owner_.id, domain::Role("member")));
  qor::Ctx ctx = WithNativeOAuthBridge(Ctx(), session, cookie_hash);
  auto tx = pool_->Begin(ctx);
  ASSERT_TRUE(tx);
  auto st = LockNativeOAuthBridge(ctx, *tx, state);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrUnauthenticated));
}

}  // namespace
}  // namespace keelhouse::store
