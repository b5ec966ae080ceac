/*
 * Integration tests for the device store, run against a fresh Postgres pool for each test. SetUp
 * creates one user, and every authorization and session belongs to that user. Authorize and
 * Exchange derive the code and the verifier from the same integer n, so a matching n passes the
 * PKCE check and distinct n values never collide. Every instant is an offset from the fixed
 * kDevicesNow rather than the wall clock, so expiry boundaries can be hit exactly. Count runs
 * scalar SQL checks against the pool directly, bypassing the store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/devices.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;

// A fixed instant makes "now", expiry and boundary comparisons deterministic. Exchange puts access
// expiry at +15min and refresh expiry at +24h from it.
const qor::Time kDevicesNow = qor::Time(std::chrono::seconds(1'900'000'000));

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes gtest skip the test body, so no test runs without a pool
    // and a user.
    auto pool = database::FreshTestPool(8);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    // db_ is declared after pool_, so it is destroyed before the pool it was built from.
    db_ = std::make_unique<Postgres>(*pool_);
    // The padded, mixed-case e-mail lets the first test check trimming and lower-casing against
    // the stored row.
    auto u = EnsureUser(*db_, Ctx(), "identity-1", "  Ada@Example.COM ", "Ada");
    ASSERT_TRUE(u) << u.error().Message();
    user_ = *u;
  }
  // Each call builds a new background context with its own 30-second timeout, so the threads of
  // the concurrency test do not share one.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // Creates an authorization for code "code-<n>" with verifier "verifier-<n>".
  void Authorize(int n, qor::Time expires) {
    domain::DeviceAuthorization a;
    a.id = *secure::UUID();
    a.user_id = user_.id;
    a.client_name = "QOR Client";
    a.redirect_uri = "qor://auth/callback";
    // The challenge is computed from "verifier-<n>", which is exactly what Exchange sends as
    // code_verifier_hash for the same n. An ASSERT failure in this void helper returns only from
    // the helper, not from the calling test.
    a.code_challenge = secure::PKCEChallenge("verifier-" + std::to_string(n));
    a.code_hash = secure::Hash("code-" + std::to_string(n));
    a.expires_at = expires;
    ASSERT_TRUE(CreateDeviceAuthorization(*db_, Ctx(), a));
  }
  // The values follow the field order of ExchangeDeviceParams: code, verifier challenge, access,
  // refresh, access expiry, refresh expiry, now. The access expiry at kDevicesNow+15min is the
  // boundary checked later.
  ExchangeDeviceParams Exchange(int n, std::string_view access, std::string_view refresh) {
    return {secure::Hash("code-" + std::to_string(n)),
            secure::PKCEChallenge("verifier-" + std::to_string(n)),
            secure::Hash(access),
            secure::Hash(refresh),
            kDevicesNow + 15min,
            kDevicesNow + 24h,
            kDevicesNow};
  }
  // On a failed query this records a non-fatal failure and returns -1, which makes the caller's
  // equality check fail as well.
  int64_t Count(std::string_view sql) {
    auto row = pool_->QueryRow(Ctx(), sql);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<Postgres> db_;
  domain::User user_;
};

TEST_F(DevicesTest, EnsureUserNormalisesAndKeepsUnchangedRows) {
  EXPECT_EQ(user_.email, "ada@example.com");
  auto again = EnsureUser(*db_, Ctx(), "identity-1", "ada@example.com", "Ada");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, user_.id);
  EXPECT_EQ(again->updated_at, user_.updated_at);
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE users SET profile_name_custom = true"));
  auto renamed = EnsureUser(*db_, Ctx(), "identity-1", "new@example.com", "Other");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->email, "new@example.com");
  EXPECT_EQ(renamed->name, "Ada");
  auto taken = EnsureUser(*db_, Ctx(), "identity-2", "NEW@example.com", "B");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(domain::ErrConflict)) << taken.error().Message();
  auto bad = EnsureUser(*db_, Ctx(), "identity-3", "@nobody", "C");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrConflict));
}

// Each case authorizes its own code (101, 102, 103) and expects a refusal. The count checks after
// the loop show that refusals neither create sessions nor mark codes consumed. Code 999 was never
// authorized.
TEST_F(DevicesTest, ExchangeRefusals) {
  struct Case {
    const char* name;
    qor::Time expires;
    std::string verifier;
    const qor::Sentinel* want;
  };
  // Expiry equal to now already counts as expired, so the expiry check is exclusive.
  const Case cases[] = {
      {"expired exactly now", kDevicesNow, "verifier-1", &domain::ErrExpired},
      {"wrong verifier", kDevicesNow + 1min, "verifier-x", &domain::ErrInvalidToken},
      {"shorter challenge", kDevicesNow + 1min, "", &domain::ErrInvalidToken},
  };
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Authorize(n, c.expires);
    auto p = Exchange(n, "at", "rt");
    // An empty verifier selects a literal string in place of a computed challenge.
    p.code_verifier_hash = c.verifier.empty() ? "short" : secure::PKCEChallenge(c.verifier);
    auto r = ExchangeDeviceAuthorization(*db_, Ctx(), p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM device_sessions"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM device_authorizations WHERE consumed_at IS NOT NULL"), 0);
  auto unknown = ExchangeDeviceAuthorization(*db_, Ctx(), Exchange(999, "a", "r"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(domain::ErrInvalidToken));
}

// A successful exchange names the device after the authorization's client_name and writes one
// audit row carrying that name. Replaying the same code with new token digests is ErrInvalidToken.
// The access token resolves at +1min but not at +15min, its exact expiry.
TEST_F(DevicesTest, ExchangeCreatesSessionOnceAndAudits) {
  Authorize(1, kDevicesNow + 1min);
  auto r = ExchangeDeviceAuthorization(*db_, Ctx(), Exchange(1, "at-1", "rt-1"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first.device_name, "QOR Client");
  EXPECT_EQ(r->second.id, user_.id);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'device.session_created' "
                  "AND metadata->>'deviceName' = 'QOR Client'"),
            1);
  auto again = ExchangeDeviceAuthorization(*db_, Ctx(), Exchange(1, "at-2", "rt-2"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrInvalidToken));

  auto found = UserByAccessToken(*db_, Ctx(), secure::Hash("at-1"), kDevicesNow + 1min);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->second.id, r->first.id);
  auto at_expiry = UserByAccessToken(*db_, Ctx(), secure::Hash("at-1"), kDevicesNow + 15min);
  ASSERT_FALSE(at_expiry);
  EXPECT_TRUE(at_expiry.error().Is(domain::ErrNotFound));
}

// Four threads race to exchange code 7. Each loser sees either a serialization conflict
// (ErrConflict) or the already consumed code (ErrInvalidToken), and exactly one session row must
// exist.
TEST_F(DevicesTest, ConcurrentExchangesYieldOneSession) {
  Authorize(7, kDevicesNow + 1min);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop variable changes before the threads run.
    threads.emplace_back([&, i] {
      auto r = ExchangeDeviceAuthorization(
          *db_, Ctx(), Exchange(7, "at-" + std::to_string(i), "rt-" + std::to_string(i)));
      if (r) {
        ++ok;
      } else {
        EXPECT_TRUE(r.error().Is(domain::ErrConflict) || r.error().Is(domain::ErrInvalidToken))
            << r.error().Message();
      }
    });
  }
  // All threads are joined before ok is read, so every increment is visible.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM device_sessions"), 1);
}

// stored is the first refresh expiry, kDevicesNow+24h. Each case presents the refresh token issued
// by the previous case. Asking for +48h keeps stored, asking for stored-1h (kDevicesNow+23h) is
// taken, and asking for stored again keeps +23h because the expiry never moves later.
TEST_F(DevicesTest, RotationNeverExtendsRefreshAndRefusesOldToken) {
  Authorize(2, kDevicesNow + 1min);
  auto created = ExchangeDeviceAuthorization(*db_, Ctx(), Exchange(2, "at-a", "rt-a"));
  ASSERT_TRUE(created);
  const qor::Time stored = created->first.refresh_expires_at;
  struct Case {
    const char* name;
    const char* old_refresh;
    const char* new_refresh;
    qor::Time asked;
    qor::Time want;
  };
  const Case cases[] = {
      {"later keeps stored", "rt-a", "rt-b", stored + 48h, stored},
      {"earlier is taken", "rt-b", "rt-c", stored - 1h, stored - 1h},
      {"later again keeps shortened", "rt-c", "rt-d", stored, stored - 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new access digest is of "at-" plus the new refresh string, e.g. "at-rt-b". now is
    // kDevicesNow+1min, well before either expiry.
    RotateDeviceParams p{secure::Hash(c.old_refresh),
                         secure::Hash(std::string("at-") + c.new_refresh),
                         secure::Hash(c.new_refresh),
                         kDevicesNow + 15min,
                         c.asked,
                         kDevicesNow + 1min};
    auto r = RotateDeviceSession(*db_, Ctx(), p);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first.refresh_expires_at, c.want);
  }
  // rt-a was superseded by the first rotation, so presenting it again is ErrInvalidToken rather
  // than a fresh rotation.
  RotateDeviceParams stale{
      secure::Hash("rt-a"), secure::Hash("x"), secure::Hash("y"), kDevicesNow + 15min, stored,
      kDevicesNow + 1min};
  auto r = RotateDeviceSession(*db_, Ctx(), stale);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrInvalidToken));
  // At +2min the original access token is still inside its 15-minute lifetime, so the miss shows
  // that rotation replaced the access digest.
  EXPECT_FALSE(UserByAccessToken(*db_, Ctx(), secure::Hash("at-a"), kDevicesNow + 2min));
  // Three rotations succeeded; the refused stale one wrote no audit row.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'device.session_rotated'"), 3);

  ASSERT_TRUE(RevokeDeviceSession(*db_, Ctx(), user_.id, created->first.id, kDevicesNow + 2min));
  auto twice = RevokeDeviceSession(*db_, Ctx(), user_.id, created->first.id, kDevicesNow + 3min);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(domain::ErrNotFound));
  // rt-d is the current refresh token, but the session is now revoked, so the answer is ErrExpired
  // rather than ErrInvalidToken.
  RotateDeviceParams revoked{
      secure::Hash("rt-d"), secure::Hash("x"), secure::Hash("y"), kDevicesNow + 15min, stored,
      kDevicesNow + 3min};
  auto after = RotateDeviceSession(*db_, Ctx(), revoked);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(domain::ErrExpired));
  // Revoked sessions are still listed, with revoked_at set.
  auto list = ListDeviceSessions(*db_, Ctx(), user_.id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().revoked_at.has_value());
}

}  // namespace
}  // namespace keelhouse::store
