/*
 * Runs the ticket issuer against a real PostgreSQL pool through PostgresReplayGuard. The tests
 * check the stored row, single use, racing consumers, expiry at both layers and the pass-through
 * of database errors. The suite opens one fresh pool and inserts one user and one workspace before
 * any test. Each test gets its own fake clock, guard and issuer with a 30 s ttl. Rows from earlier
 * tests stay in the table, so each test works only with ids it issues itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentproxy/internal/test_support.hpp"
#include "services/keelhouse/internal/agentproxy/replay_guard.hpp"
#include "services/keelhouse/internal/agentproxy/ticket.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kWorkspace = "33333333-3333-4333-8333-333333333333";
using test_support::kKey;
using test_support::RefusedWith;
// The sub-microsecond nanoseconds make the microsecond rounding done by Stored show up in
// comparisons.
const qor::Time kStart =
    qor::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) + 10h + 123456789ns;

// PostgreSQL rounds to microseconds.
qor::Time Stored(qor::Time t) { return std::chrono::round<std::chrono::microseconds>(t); }

// The 30 s timeout bounds each database call, so a hung connection fails the test instead of
// blocking it.
qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

TicketClaims Claims() {
  TicketClaims c;
  c.workspace_id = kWorkspace;
  c.agent_id = "agent-1";
  c.user_id = kUser;
  c.identity_id = "id-owner";
  c.role = "owner";
  c.path = "/ws/collaboration";
  return c;
}

class TicketPgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A pool of four connections, matching the four racers in ConcurrentConsumesAdmitOne.
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    // Released into a static raw pointer so it lives across all tests; TearDownTestSuite deletes
    // it.
    pool_ = pool->release();
    ASSERT_TRUE(pool_->ExecScript(
        Ctx(), qor::StrCat("INSERT INTO users (id, identity_id, email) VALUES ('", kUser,
                           "', 'id-owner', 'owner@example.com');"
                           "INSERT INTO workspaces (id, name, slug) VALUES ('",
                           kWorkspace, "', 'Acme', 'acme');")));
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pool_); }

  static qor::pg::Pool* pool_;
  qor::FakeClock clock_{kStart};
  PostgresReplayGuard guard_{*pool_};
  std::unique_ptr<TicketIssuer> issuer_ = NewTicketIssuer(kKey, 30s, guard_, clock_).value();
};

qor::pg::Pool* TicketPgTest::pool_ = nullptr;

// The row is found by the SHA-256 of the jti, not by the jti itself. It holds the
// microsecond-rounded full expiry, and used_at is still NULL.
TEST_F(TicketPgTest, RowHoldsTheIdDigest) {
  auto issued = issuer_->Issue(Ctx(), Claims());
  ASSERT_TRUE(issued) << issued.error().Message();
  auto claims = issuer_->Inspect(issued->ticket);
  ASSERT_TRUE(claims);
  auto row = pool_->QueryRow(
      Ctx(),
      "SELECT workspace_id::text, user_id::text, expires_at, used_at FROM agent_ws_tickets "
      "WHERE jti_hash = $1",
      {qor::pg::Bytea(qor::crypto::Sha256(claims->jti))});
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Get<std::string>(0).value(), kWorkspace);
  EXPECT_EQ(row->Get<std::string>(1).value(), kUser);
  // The expected value is kStart + 30 s at microsecond precision, not the whole-second exp carried
  // in the ticket.
  EXPECT_EQ(row->Get<qor::Time>(2).value(), Stored(kStart + 30s));
  EXPECT_FALSE(row->Get<std::optional<qor::Time>>(3).value());
}

// A consumed ticket still passes Inspect, because Inspect never asks the guard. used_at records
// the clock value passed to Consume, 2 s after kStart.
TEST_F(TicketPgTest, SecondConsumeIsRefusedWhileInspectStillSucceeds) {
  auto issued = issuer_->Issue(Ctx(), Claims());
  ASSERT_TRUE(issued) << issued.error().Message();
  clock_.Advance(2s);
  auto first = issuer_->Consume(Ctx(), issued->ticket);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->user_id, kUser);

  auto second = issuer_->Consume(Ctx(), issued->ticket);
  EXPECT_TRUE(RefusedWith(second, domain::ErrInvalidToken));
  EXPECT_TRUE(issuer_->Inspect(issued->ticket));

  auto used_at = pool_->QueryRow(Ctx(), "SELECT used_at FROM agent_ws_tickets WHERE jti_hash = $1",
                                 {qor::pg::Bytea(qor::crypto::Sha256(first->jti))});
  ASSERT_TRUE(used_at);
  EXPECT_EQ(used_at->Get<qor::Time>(0).value(), Stored(kStart + 2s));
}

// Each round issues a fresh ticket and lets four threads consume it at once. The conditional
// UPDATE must admit exactly one and refuse the rest with ErrInvalidToken.
TEST_F(TicketPgTest, ConcurrentConsumesAdmitOne) {
  constexpr int kRounds = 5;
  constexpr int kRacers = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto issued = issuer_->Issue(Ctx(), Claims());
    ASSERT_TRUE(issued) << issued.error().Message();
    // Errors other than ErrInvalidToken are counted in neither counter, so any of them fails the
    // refused check.
    std::atomic<int> admitted = 0, refused = 0;
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        auto claims = issuer_->Consume(Ctx(), issued->ticket);
        if (claims) {
          ++admitted;
        } else if (claims.error().Is(domain::ErrInvalidToken)) {
          ++refused;
        }
      });
    }
    for (std::thread& t : racers) t.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(refused.load(), kRacers - 1);
  }
}

TEST_F(TicketPgTest, ExpiredTickets) {
  auto issued = issuer_->Issue(Ctx(), Claims());
  ASSERT_TRUE(issued);
  // 31 s is past the 30 s ttl, so Inspect refuses with ErrExpired before the database is asked.
  clock_.Advance(31s);
  auto late = issuer_->Consume(Ctx(), issued->ticket);
  EXPECT_TRUE(RefusedWith(late, domain::ErrExpired));

  // The row's own expiry holds too, and an unknown id is refused alike.
  auto fresh = issuer_->Issue(Ctx(), Claims());
  ASSERT_TRUE(fresh);
  const std::string hash = qor::crypto::Sha256(issuer_->Inspect(fresh->ticket)->jti);
  // Calling the guard directly with now equal to the row's expiry bypasses the ticket's exp. It
  // shows that the SQL condition itself refuses the boundary.
  auto past_row = guard_.Consume(Ctx(), hash, fresh->expires_at);
  EXPECT_TRUE(RefusedWith(past_row, domain::ErrInvalidToken));
  auto unknown = guard_.Consume(Ctx(), qor::crypto::Sha256("never issued"), kStart);
  EXPECT_TRUE(RefusedWith(unknown, domain::ErrInvalidToken));
  // One microsecond before the expiry the row is still live, so this consume succeeds. This also
  // shows the earlier refusals left the row unused.
  EXPECT_TRUE(guard_.Consume(Ctx(), hash, fresh->expires_at - 1us));
}

// The Issue below uses a workspace id that was never inserted, so it fails at the insert. The
// message carries Issue's prefix, and the SQLSTATE survives the wrapping.
TEST_F(TicketPgTest, FailingInsertIsReported) {
  TicketClaims claims = Claims();
  claims.workspace_id = "44444444-4444-4444-8444-444444444444";
  auto issued = issuer_->Issue(Ctx(), claims);
  ASSERT_FALSE(issued);
  EXPECT_TRUE(issued.error().Message().starts_with("register websocket ticket: "))
      << issued.error().Message();
  EXPECT_EQ(qor::pg::SqlState(issued.error()), "23503");

  // The same hash is registered twice: the first insert succeeds, and the database refuses the
  // repeated id with a different SQLSTATE.
  auto duplicate = guard_.Register(Ctx(), qor::crypto::Sha256("same"), kWorkspace, kUser, kStart);
  ASSERT_TRUE(duplicate) << duplicate.error().Message();
  duplicate = guard_.Register(Ctx(), qor::crypto::Sha256("same"), kWorkspace, kUser, kStart);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(qor::pg::SqlState(duplicate.error()), "23505");
}

}  // namespace
}  // namespace keelhouse::agentproxy
