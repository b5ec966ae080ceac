/*
 * Unit tests of the admin service, its workspace cursor, the platform administrator check and the
 * JSON writers, run over an in-memory repository instead of a database. FakeRepository counts
 * every call, records each workspace query and fails every method with its error when one is set,
 * so tests can prove that bad input is refused before any store call and that store errors pass
 * through unchanged. Its workspace listing applies the cursor and limit like the store, so pages
 * can be followed end to end, while search and status are only recorded. ServiceTest builds each
 * service over that repository with a fake clock fixed at kNow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "services/keelhouse/internal/admin/platform_admins.hpp"
#include "services/keelhouse/internal/admin/records.hpp"
#include "services/keelhouse/internal/admin/repository.hpp"
#include "services/keelhouse/internal/admin/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::admin {
namespace {

using namespace std::chrono_literals;

const qor::Time kNow = qor::Time(std::chrono::seconds(1'900'000'000));

// Builds a lowercase UUID-shaped id whose last twelve digits are n zero-padded, so Id(2) sorts
// after Id(1).
std::string Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// An in-memory repository that applies the query the way the store does, so paging can be
// walked end to end; records are kept newest first by (created_at, id).
class FakeRepository final : public Repository {
 public:
  Result<FeatureFlag> GetFeatureFlag(const Ctx&, std::string_view key) override {
    ++calls;
    if (error) return qor::Fail(*error);
    for (const FeatureFlag& f : flags) {
      if (f.key == key) return f;
    }
    return qor::Fail(domain::ErrNotFound);
  }
  Result<std::vector<WorkspaceRecord>> ListAdminWorkspaces(const Ctx&,
                                                           const WorkspaceQuery& q) override {
    ++calls;
    queries.push_back(q);
    if (error) return qor::Fail(*error);
    std::vector<WorkspaceRecord> out;
    for (const WorkspaceRecord& r : records) {
      // A record is kept only when (created_at, id) is strictly lower than the cursor position, so
      // the cursor's own record never appears twice; the filter applies only when both cursor
      // parts are set.
      if (q.before_created_at && !q.before_id.empty() &&
          !(std::tie(r.created_at, r.id) < std::tie(*q.before_created_at, q.before_id))) {
        continue;
      }
      // The limit counts the records returned, so a service asking for limit + 1 learns whether a
      // next page exists.
      if (static_cast<int>(out.size()) == q.limit) break;
      out.push_back(r);
    }
    return out;
  }
  Result<std::vector<FeatureFlag>> ListFeatureFlags(const Ctx&) override {
    ++calls;
    if (error) return qor::Fail(*error);
    return flags;
  }
  Result<OverviewData> ReadAdminOverview(const Ctx&) override {
    ++calls;
    if (error) return qor::Fail(*error);
    return overview;
  }
  Result<FeatureFlag> UpdateFeatureFlag(const Ctx&, std::string_view key, bool enabled,
                                        const AuditActor& actor) override {
    ++calls;
    if (error) return qor::Fail(*error);
    // The updated flag is built from the arguments and never stored, so flags stays unchanged.
    FeatureFlag f;
    f.key = std::string(key);
    f.enabled = enabled;
    f.updated_by = actor.user_id;
    return f;
  }

  void AddWorkspaces(int n, qor::Time created_at) {
    for (int i = 0; i < n; ++i) {
      WorkspaceRecord r;
      // Ids continue from the current record count, so records added by a later call never repeat
      // an id.
      r.id = Id(static_cast<int>(records.size()) + 1);
      r.created_at = created_at;
      records.push_back(r);
    }
    // Sorting after each addition keeps records newest first with ties by id descending, the order
    // the paging filter relies on.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id);
    });
  }

  int calls = 0;
  // When set, every method counts the call and then fails with this error.
  std::optional<qor::Error> error;
  std::vector<WorkspaceQuery> queries;
  std::vector<WorkspaceRecord> records;
  std::vector<FeatureFlag> flags;
  OverviewData overview;
};

// Ten active runtimes and a 1000 GiB pool with an 85 percent high-water mark, which gives 850 GiB.
const CapacityConfig kCapacity{10, 1000, 85};

class ServiceTest : public ::testing::Test {
 protected:
  Service Make(CapacityConfig capacity = kCapacity) {
    auto s = Service::NewService(repo_, capacity, clock_);
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }
  Ctx ctx_ = Ctx::Background();
  FakeRepository repo_;
  qor::FakeClock clock_{kNow};
};

TEST_F(ServiceTest, NewServiceRefusesInvalidCapacity) {
  struct Case {
    const char* name;
    CapacityConfig capacity;
    bool ok;
  };
  // Runtimes and pool must be at least 1 and the percentage must lie in 1..100; every refusal
  // carries the same message.
  const Case kCases[] = {
      {"smallest valid", {1, 1, 1}, true},     {"percent 100", {1, 1, 100}, true},
      {"no runtimes", {0, 1000, 85}, false},   {"negative runtimes", {-1, 1000, 85}, false},
      {"no pool", {10, 0, 85}, false},         {"percent 0", {10, 1000, 0}, false},
      {"percent 101", {10, 1000, 101}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = Service::NewService(repo_, c.capacity, clock_);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().Message(), "platform admin configuration is invalid");
    }
  }
}

TEST_F(ServiceTest, OverviewComputesCapacity) {
  struct Case {
    const char* name;
    CapacityConfig capacity;
    store::StatusCounts runtimes;
    std::int64_t allocated;
    std::int64_t active, slots, high_water, available_storage;
  };
  // Only provisioning, starting, ready and degraded count as active: 3 + 2 + 5 + 2 = 12 against a
  // limit of 10 leaves 0 slots, and 900 GiB against 850 leaves 0 available. The second case leaves
  // 10 - 3 = 7 slots and 850 - 100 = 750 GiB. A 7 GiB pool at 50 percent gives 3.5, rounded down
  // to 3. An unknown status stays in the map but is not active.
  const Case kCases[] = {
      {"over the runtime limit",
       {10, 1000, 85},
       {{"provisioning", 3},
        {"starting", 2},
        {"ready", 5},
        {"degraded", 2},
        {"stopped", 7},
        {"pending_capacity", 4},
        {"pending_deletion", 1}},
       900,
       12,
       0,
       850,
       0},
      {"room left", {10, 1000, 85}, {{"ready", 3}, {"stopped", 9}}, 100, 3, 7, 850, 750},
      {"high water rounds down", {5, 7, 50}, {}, 0, 0, 5, 3, 3},
      {"unknown status is not active", {5, 100, 100}, {{"hibernating", 4}}, 100, 0, 5, 100, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Resetting the overview keeps runtime counts from the previous case out of this one.
    repo_.overview = {};
    repo_.overview.workspace_count = 14;
    repo_.overview.deleted_workspace_count = 2;
    repo_.overview.runtime_statuses = c.runtimes;
    repo_.overview.allocated_storage_gib = c.allocated;
    repo_.overview.sync.dead_letter_jobs = 4;
    Service s = Make(c.capacity);
    auto o = s.Overview(ctx_);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->generated_at, kNow);
    EXPECT_EQ(o->workspace_count, 14);
    EXPECT_EQ(o->deleted_workspace_count, 2);
    // The repository's counts reach the result unchanged; only the capacity block is computed by
    // the service.
    EXPECT_EQ(o->runtime_statuses, c.runtimes);
    EXPECT_EQ(o->sync.dead_letter_jobs, 4);
    EXPECT_EQ(o->capacity.max_active_runtimes, c.capacity.max_active_runtimes);
    EXPECT_EQ(o->capacity.storage_pool_gib, c.capacity.storage_pool_gib);
    EXPECT_EQ(o->capacity.active_runtimes, c.active);
    EXPECT_EQ(o->capacity.available_runtime_slots, c.slots);
    EXPECT_EQ(o->capacity.storage_high_water_gib, c.high_water);
    EXPECT_EQ(o->capacity.allocated_storage_gib, c.allocated);
    EXPECT_EQ(o->capacity.available_storage_gib, c.available_storage);
  }
}

TEST_F(ServiceTest, OverviewAnswersStoreErrorUnchanged) {
  // The store error's kind and message must both survive the service.
  repo_.error = qor::Error(qor::ErrorKind::kUnavailable, "connection lost");
  Service s = Make();
  auto o = s.Overview(ctx_);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind(), qor::ErrorKind::kUnavailable);
  EXPECT_EQ(o.error().Message(), "connection lost");
}

std::string B64(std::string_view json) {
  // The raw URL form has no padding, matching what the cursor encoder writes.
  return qor::crypto::Base64Encode(json, qor::crypto::Base64Form::kRawUrl);
}

TEST_F(ServiceTest, WorkspacesRefusesBadRequestsBeforeAnyQuery) {
  struct Case {
    const char* name;
    std::string search;
    std::string status;
    std::string cursor;
    int limit;
  };
  const std::string id = Id(1);
  // Limits must lie in 1..100, status must be a lowercase runtime status, search may hold at most
  // 120 bytes, and a cursor must be at most 512 characters of unpadded base64url holding a JSON
  // object with a lowercase UUID id and a real, non-zero createdAt.
  const Case kCases[] = {
      {"limit 0", "", "", "", 0},
      {"limit 101", "", "", "", 101},
      {"negative limit", "", "", "", -1},
      {"status in capitals", "", "Ready", "", 10},
      {"connection status", "", "running", "", 10},
      {"search of 121 bytes", std::string(121, 'a'), "", "", 10},
      {"search of 61 two-byte letters",
       [] {
         std::string s;
         for (int i = 0; i < 61; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "", "", 10},
      {"cursor of 513 characters", "", "", std::string(513, 'A'), 10},
      {"cursor not base64url", "", "", "not*base64", 10},
      {"padded cursor", "", "",
       B64(R"({"createdAt":"2026-01-01T00:00:00Z","id":")" + id + R"("})") + "=", 10},
      {"cursor not json", "", "", B64("hello"), 10},
      {"cursor is an array", "", "", B64("[1,2]"), 10},
      {"cursor id upper case", "", "",
       B64(R"({"createdAt":"2026-01-01T00:00:00Z","id":"0000000A-0000-4000-8000-000000000001"})"),
       10},
      {"cursor id not a uuid", "", "", B64(R"({"createdAt":"2026-01-01T00:00:00Z","id":"x"})"), 10},
      {"cursor without createdAt", "", "", B64(R"({"id":")" + id + R"("})"), 10},
      {"cursor with null createdAt", "", "", B64(R"({"createdAt":null,"id":")" + id + R"("})"), 10},
      {"cursor with zero createdAt", "", "",
       B64(R"({"createdAt":"0001-01-01T00:00:00Z","id":")" + id + R"("})"), 10},
      {"cursor createdAt not a time", "", "",
       B64(R"({"createdAt":"yesterday","id":")" + id + R"("})"), 10},
      {"cursor without id", "", "", B64(R"({"createdAt":"2026-01-01T00:00:00Z"})"), 10},
  };
  Service s = Make();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto page = s.Workspaces(ctx_, c.search, c.status, c.cursor, c.limit);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().Is(domain::ErrConflict)) << page.error().Message();
  }
  // No case reaches the repository, so validation happens before any query.
  EXPECT_EQ(repo_.calls, 0);
}

TEST_F(ServiceTest, WorkspacesAcceptsEdgeValuesAndTrims) {
  struct Case {
    const char* name;
    std::string search;
    std::string status;
    int limit;
    std::string want_search;
    std::string want_status;
  };
  const Case kCases[] = {
      {"limit 1", "", "", 1, "", ""},
      {"limit 100", "", "", 100, "", ""},
      {"search of 120 bytes", std::string(120, 'a'), "", 10, std::string(120, 'a'), ""},
      {"blanks around 120 bytes", "  " + std::string(120, 'a') + "\t", "", 10,
       std::string(120, 'a'), ""},
      {"status trimmed", " acme ", " ready\n", 10, "acme", "ready"},
      {"every valid status", "", "pending_deletion", 10, "", "pending_deletion"},
  };
  Service s = Make();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    repo_.queries.clear();
    auto page = s.Workspaces(ctx_, c.search, c.status, "", c.limit);
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(repo_.queries.size(), 1u);
    EXPECT_EQ(repo_.queries[0].search, c.want_search);
    EXPECT_EQ(repo_.queries[0].runtime_status, c.want_status);
    // The service asks for one record more than the limit, so it can tell a last page from one
    // with more to come.
    EXPECT_EQ(repo_.queries[0].limit, c.limit + 1);
    EXPECT_FALSE(repo_.queries[0].before_created_at);
    EXPECT_EQ(repo_.queries[0].before_id, "");
  }
}

TEST_F(ServiceTest, WorkspacesPagesWithCursor) {
  repo_.AddWorkspaces(3, kNow - 1h);
  Service s = Make();

  // Exactly limit records: no cursor.
  auto exact = s.Workspaces(ctx_, "", "", "", 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->items.size(), 3u);
  EXPECT_EQ(exact->next_cursor, "");

  // limit + 1 records: limit of them and a cursor that leads to the last one.
  repo_.AddWorkspaces(1, kNow - 2h);
  auto first = s.Workspaces(ctx_, "", "", "", 3);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 3u);
  ASSERT_NE(first->next_cursor, "");
  auto position = DecodeWorkspaceCursor(first->next_cursor);
  ASSERT_TRUE(position) << position.error().Message();
  EXPECT_EQ(position->id, first->items.back().id);
  EXPECT_EQ(position->created_at, first->items.back().created_at);

  auto second = s.Workspaces(ctx_, "", "", first->next_cursor, 3);
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(second->items.size(), 1u);
  // The second page starts strictly after the cursor's record and holds only the oldest record,
  // with no further cursor.
  EXPECT_EQ(second->items[0].id, repo_.records.back().id);
  EXPECT_EQ(second->next_cursor, "");
  const WorkspaceQuery& q = repo_.queries.back();
  ASSERT_TRUE(q.before_created_at);
  EXPECT_EQ(*q.before_created_at, first->items.back().created_at);
  EXPECT_EQ(q.before_id, first->items.back().id);
}

TEST_F(ServiceTest, WorkspacesAnswersStoreErrorUnchanged) {
  repo_.error = qor::Error(domain::ErrNotFound);
  Service s = Make();
  auto page = s.Workspaces(ctx_, "", "", "", 10);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(domain::ErrNotFound));
}

TEST(WorkspaceCursor, RoundTripsAndIgnoresUndeclaredMembers) {
  const WorkspaceCursor c{qor::Time(std::chrono::seconds(1'767'225'600)) + 123456789ns, Id(7)};
  std::string text = EncodeWorkspaceCursor(c);
  // Encoded cursors carry no base64 padding, which decoding refuses.
  EXPECT_EQ(text.find('='), std::string::npos);
  auto json = qor::crypto::Base64Decode(text, qor::crypto::Base64Form::kRawUrl);
  ASSERT_TRUE(json);
  // The time is written in UTC with all nine fractional digits, so the nanoseconds survive the
  // round trip.
  EXPECT_EQ(*json, R"({"createdAt":"2026-01-01T00:00:00.123456789Z","id":")" + Id(7) + R"("})");
  auto back = DecodeWorkspaceCursor(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->created_at, c.created_at);
  EXPECT_EQ(back->id, c.id);

  // Unknown members such as v are ignored, and a time with an offset is converted: 01:00 at +01:00
  // is 00:00 UTC, the same second as above.
  auto extra = DecodeWorkspaceCursor(
      B64(R"({"v":2,"createdAt":"2026-01-01T01:00:00+01:00","id":")" + Id(7) + R"("})"));
  ASSERT_TRUE(extra) << extra.error().Message();
  EXPECT_EQ(extra->created_at, qor::Time(std::chrono::seconds(1'767'225'600)));
}

TEST(WorkspaceCursor, ErrorTexts) {
  auto long_cursor = DecodeWorkspaceCursor(std::string(513, 'A'));
  ASSERT_FALSE(long_cursor);
  EXPECT_EQ(long_cursor.error().Message(), "cursor too long");
  auto bad_base64 = DecodeWorkspaceCursor("a*b");
  ASSERT_FALSE(bad_base64);
  // Base64 failures carry the decoder's message, while content failures share the text "invalid
  // cursor".
  EXPECT_NE(bad_base64.error().Message().find("illegal base64"), std::string::npos);
  auto bad_id = DecodeWorkspaceCursor(B64(R"({"createdAt":"2026-01-01T00:00:00Z","id":""})"));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().Message(), "invalid cursor");
  // 512 characters pass the length check and fail only on content.
  auto at_limit = DecodeWorkspaceCursor(std::string(512, 'A'));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().Message(), "invalid cursor");
}

TEST_F(ServiceTest, FeatureFlagEnabledNeedsAvailableAndEnabled) {
  // The fields run key, description, enabled, available, updated_by, updated_at, so available_only
  // is available but disabled.
  repo_.flags = {{"both_on", "d", true, true, "", kNow},
                 {"available_only", "d", false, true, "", kNow},
                 {"neither", "d", false, false, "", kNow}};
  struct Case {
    const char* name;
    const char* key;
    bool want;
  };
  const Case kCases[] = {
      {"available and enabled", "both_on", true},
      {"available, disabled", "available_only", false},
      {"unavailable", "neither", false},
  };
  Service s = Make();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto on = s.FeatureFlagEnabled(ctx_, c.key);
    ASSERT_TRUE(on);
    // A flag reads as on only when it is both available and enabled.
    EXPECT_EQ(*on, c.want);
  }
  auto unknown = s.FeatureFlagEnabled(ctx_, "missing_flag");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(domain::ErrNotFound));
}

TEST_F(ServiceTest, UpdateFeatureFlagValidatesBeforeTheStore) {
  const AuditActor full{"user-1", "identity-1", "req-1", "", ""};
  struct Case {
    const char* name;
    std::string key;
    AuditActor actor;
    bool ok;
  };
  // A key must start with a lowercase letter, continue with lowercase letters, digits or
  // underscores, and be 3 to 64 characters long; the actor needs user, identity and request ids,
  // while its last two fields may be empty.
  const Case kCases[] = {
      {"shortest key", "abc", full, true},
      {"64 characters", "a" + std::string(63, '_'), full, true},
      {"digits and underscores", "a1_b2", full, true},
      {"two characters", "ab", full, false},
      {"65 characters", "a" + std::string(64, 'b'), full, false},
      {"upper-case start", "Public_workspace_creation", full, false},
      {"upper case inside", "public_Workspace", full, false},
      {"digit start", "1abc", full, false},
      {"underscore start", "_abc", full, false},
      {"hyphen", "public-flag", full, false},
      {"empty", "", full, false},
      {"no user id", "public_workspace_creation", {"", "identity-1", "req-1", "", ""}, false},
      {"no identity id", "public_workspace_creation", {"user-1", "", "req-1", "", ""}, false},
      {"no request id", "public_workspace_creation", {"user-1", "identity-1", "", "", ""}, false},
  };
  Service s = Make();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    repo_.calls = 0;
    auto f = s.UpdateFeatureFlag(ctx_, c.key, true, c.actor);
    EXPECT_EQ(f.has_value(), c.ok);
    // One repository call for an accepted update and none for a refused one shows validation runs
    // before the store.
    EXPECT_EQ(repo_.calls, c.ok ? 1 : 0);
    if (!f) {
      EXPECT_TRUE(f.error().Is(domain::ErrConflict)) << f.error().Message();
    }
  }
}

TEST(PlatformAdmins, RefusesEveryoneElse) {
  // Configured entries are trimmed and compared without regard to case, and blank entries are
  // dropped, so an empty identity matches none of them.
  PlatformAdmins admins({"  0E8A3C1D-1111-4222-8333-444455556666 ", "", "   ",
                         "aaaaaaaa-1111-4222-8333-444455556666"});
  struct Case {
    const char* name;
    std::optional<std::string> identity;  // nullopt: no principal
    const qor::Sentinel* want;            // null: allowed
  };
  const Case kCases[] = {
      {"configured in capitals with blanks", "0e8a3c1d-1111-4222-8333-444455556666", nullptr},
      {"caller in capitals", "AAAAAAAA-1111-4222-8333-444455556666", nullptr},
      {"workspace owner who is not an administrator", "bbbbbbbb-1111-4222-8333-444455556666",
       &domain::ErrForbidden},
      {"empty identity", "", &domain::ErrForbidden},
      {"no principal", std::nullopt, &domain::ErrUnauthenticated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    domain::Principal p;
    if (c.identity) p.identity_id = *c.identity;
    // A null principal means no caller at all and is refused as unauthenticated; any caller not on
    // the list is forbidden.
    qor::Status st = admins.Require(c.identity ? &p : nullptr);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want));
    }
  }
}

TEST(AdminJson, OmitsAbsentFieldsAndSortsMaps) {
  Overview o;
  o.generated_at = kNow;
  o.workspace_count = 2;
  o.runtime_statuses = {{"stopped", 1}, {"ready", 1}};
  // Capacity order: max active runtimes, active runtimes, slots, pool, high water, allocated,
  // available.
  o.capacity = {10, 1, 9, 1000, 850, 20, 830};
  o.sync.connection_statuses = {{"queued", 0}, {"idle", 2}};
  o.sync.job_statuses = {{"superseded", 0}, {"dead_letter", 1}};
  o.sync.dead_letter_jobs = 1;
  // Map keys come out sorted whatever the insertion order, zero counts are kept, and
  // oldestPendingAt is left out while unset.
  EXPECT_EQ(ToJson(o),
            R"({"generatedAt":"2030-03-17T17:46:40Z","workspaceCount":2,"deletedWorkspaceCount":0,)"
            R"("runtimeStatuses":{"ready":1,"stopped":1},"capacity":{"maxActiveRuntimes":10,)"
            R"("activeRuntimes":1,"availableRuntimeSlots":9,"storagePoolGiB":1000,)"
            R"("storageHighWaterGiB":850,"allocatedStorageGiB":20,"availableStorageGiB":830},)"
            R"("sync":{"connectionStatuses":{"idle":2,"queued":0},)"
            R"("jobStatuses":{"dead_letter":1,"superseded":0},"deadLetterJobs":1}})");
  o.sync.oldest_pending_at = kNow - 1s;
  EXPECT_NE(ToJson(o).find(R"("deadLetterJobs":1,"oldestPendingAt":"2030-03-17T17:46:39Z"})"),
            std::string::npos);

  WorkspaceRecord r;
  r.id = Id(1);
  r.name = "Acme <1>";
  r.slug = "acme";
  r.member_count = 3;
  r.created_at = kNow;
  r.updated_at = kNow;
  r.runtime = {"ready", "Running", 10, 2, 1, "", kNow};
  r.sync.connection_statuses = {{"idle", 1}};
  WorkspacePage page{{r}, ""};
  EXPECT_EQ(ToJson(page),
            R"({"items":[{"id":")" + Id(1) +
                R"(","name":"Acme \u003c1\u003e","slug":"acme","memberCount":3,)"
                R"("createdAt":"2030-03-17T17:46:40Z","updatedAt":"2030-03-17T17:46:40Z",)"
                R"("runtime":{"phase":"ready","desiredState":"Running","storageGiB":10,)"
                R"("generation":2,"observedGeneration":1,"updatedAt":"2030-03-17T17:46:40Z"},)"
                R"("sync":{"connectionStatuses":{"idle":1},"deadLetterJobs":0,)"
                R"("retryScheduledJobs":0}}]})");
  page.items[0].deleted_at = kNow;
  page.items[0].runtime.last_error = "boom";
  page.items[0].sync.last_synced_at = kNow;
  page.next_cursor = "abc";
  std::string json = ToJson(page);
  // Once set, deletedAt follows updatedAt, lastError precedes the runtime's updatedAt and
  // nextCursor closes the page object.
  EXPECT_NE(json.find(R"("updatedAt":"2030-03-17T17:46:40Z","deletedAt":")"), std::string::npos);
  EXPECT_NE(json.find(R"("lastError":"boom","updatedAt")"), std::string::npos);
  EXPECT_NE(json.find(R"("lastSyncedAt":"2030-03-17T17:46:40Z"}}],"nextCursor":"abc"})"),
            std::string::npos);

  FeatureFlag f{"direct_meta_ads", "Meta", false, false, "", kNow};
  std::string flags;
  qor::json::Writer w(flags);
  // The list writer wraps flags in an items array and leaves out an empty updatedBy.
  WriteFlagList(w, {f});
  EXPECT_EQ(flags, R"({"items":[{"key":"direct_meta_ads","description":"Meta","enabled":false,)"
                   R"("available":false,"updatedAt":"2030-03-17T17:46:40Z"}]})");
  f.updated_by = "u-1";
  EXPECT_NE(ToJson(f).find(R"("available":false,"updatedBy":"u-1","updatedAt")"),
            std::string::npos);
  std::string empty;
  qor::json::Writer we(empty);
  WriteFlagList(we, {});
  // An empty list still writes an empty items array.
  EXPECT_EQ(empty, R"({"items":[]})");
}

}  // namespace
}  // namespace keelhouse::admin
