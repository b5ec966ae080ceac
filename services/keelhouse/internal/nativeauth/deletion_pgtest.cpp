/*
 * Runs AuthorizeWorkspaceDeletion against a fresh database. SetUp creates a local account with a
 * known password, its user, a live device session, and a workspace that user owns with a runtime.
 * Authorize sends a request from a chosen address, and the resulting context is handed to
 * SoftDeleteWorkspace to see whether the store accepts it. MalformedSignIn drives the login
 * endpoint so the tests can show that deletion and sign-in share one per-address limiter.
 */
#include <gtest/gtest.h>

#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/nativeauth/service.hpp"
#include "services/keelhouse/internal/store/deletion.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::nativeauth {
namespace {

using namespace std::chrono_literals;
using qor::pg::Param;

// Passed to the Service as its enrollment key; these tests never register.
constexpr const char* kDeletionKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kName = "Acme Works";
// Fixed instant handed to SoftDeleteWorkspace as the deletion time.
const qor::Time kNow = qor::Time(std::chrono::seconds(1'900'000'000));

// The store judges a proof's age by the wall clock, so the service's clock starts there.
qor::Time WallNow() {
  return std::chrono::time_point_cast<qor::Nanos>(std::chrono::system_clock::now());
}

class WorkspaceDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<store::Postgres>(*pool_);
    service_ = std::make_unique<Service>(*pool_, *db_, kDeletionKey, &clock_);

    const std::string salt = "0123456789abcdef0123456789abcdef";
    auto hash = service_->PasswordHash(kPassword, salt);
    ASSERT_TRUE(hash);
    principal_.identity_id =
        Sql("INSERT INTO qor_local_accounts (email, display_name, salt, password_hash) "
            "VALUES ('ada@example.com', 'Ada', $1, $2) RETURNING identity_id::text",
            {qor::pg::Bytea(salt), qor::pg::Bytea(*hash)});
    principal_.user_id =
        Sql("INSERT INTO users (identity_id, email, name) VALUES ($1, 'ada@example.com', 'Ada') "
            "RETURNING id::text",
            {principal_.identity_id});
    // The expiries are relative to the database's now(), so the session is live for any run of the
    // test.
    principal_.session_id = Sql(
        "INSERT INTO device_sessions (user_id, device_name, access_token_hash, refresh_token_hash, "
        "access_expires_at, refresh_expires_at) VALUES ($1, 'QOR Client', gen_random_bytes(32), "
        "gen_random_bytes(32), now() + interval '15 minutes', now() + interval '30 days') "
        "RETURNING id::text",
        {principal_.user_id});
    principal_.auth_method = std::string(domain::kAuthMethodDevice);
    // The workspace is named kName, so Authorize's default confirmation types the name exactly.
    workspace_ =
        Sql("INSERT INTO workspaces (name, slug) VALUES ($1, 'acme') RETURNING id::text", {kName});
    Sql("INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ($1, $2, 'owner')",
        {workspace_, principal_.user_id});
    Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name) VALUES ($1, 'rt-acme')",
        {workspace_});
  }
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // Returns the first column of the first row as text, or "" when the query failed or returned
  // nothing; a failure is also recorded by the EXPECT.
  std::string Sql(std::string_view sql, const std::vector<Param>& params = {}) {
    auto rows = pool_->Query(Ctx(), sql, params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().Message());
    if (!rows || rows->empty() || rows->ColumnCount() == 0) return "";
    return std::string(rows->front().Text(0));
  }
  static qor::net::Request From(std::string_view address) {
    qor::net::Request req;
    // The port is appended so that ClientAddress has to strip it; the limiter key is the bare
    // address.
    req.remote_addr = std::string(address) + ":40000";
    return req;
  }
  qor::Result<qor::Ctx> Authorize(std::string_view address, std::string_view password,
                                  std::string_view confirmation = kName) {
    return service_->AuthorizeWorkspaceDeletion(From(address), Ctx(), principal_, password,
                                                confirmation);
  }
  // A sign-in attempt that the limiter counts but that never reaches a password hash.
  int MalformedSignIn(std::string_view address) {
    qor::net::Request req = From(address);
    req.method = "POST";
    // SignIn asks the address limiter before it decodes the body, so this request counts. It then
    // answers 400 for the body, or 429 once the address is full.
    req.target = req.path = "/api/v1/local-auth/login";
    req.body = "not json";
    auto handler =
        service_->Handler([](qor::net::Request&) { return qor::net::Response::Text(418, "next"); });
    return handler(req).status;
  }
  // True while the workspace is not soft-deleted (the count is "1").
  bool Live() {
    return Sql("SELECT count(*) FROM workspaces WHERE id = $1 AND deleted_at IS NULL",
               {workspace_}) == "1";
  }

  // The service is given a pointer to this fake clock, so Advance moves the limiter windows in the
  // tests below.
  qor::FakeClock clock_{WallNow()};
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<store::Postgres> db_;
  std::unique_ptr<Service> service_;
  domain::Principal principal_;
  std::string workspace_;
};

TEST_F(WorkspaceDeletionTest, RightPasswordGivesAProofTheStoreAccepts) {
  auto ctx = Authorize("203.0.113.7", kPassword);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  ASSERT_TRUE(store::SoftDeleteWorkspace(*db_, *ctx, workspace_, kNow));
  EXPECT_FALSE(Live());
}

// Typing the name in another case still yields a proof, but the store refuses it as forbidden and
// the workspace stays live.
TEST_F(WorkspaceDeletionTest, ProofCarriesTheConfirmationAsTyped) {
  auto ctx = Authorize("203.0.113.7", kPassword, "ACME WORKS");
  ASSERT_TRUE(ctx) << ctx.error().Message();
  qor::Status s = store::SoftDeleteWorkspace(*db_, *ctx, workspace_, kNow);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrForbidden));
  EXPECT_TRUE(Live());
}

TEST_F(WorkspaceDeletionTest, WrongPasswordIsForbiddenAndCountsAgainstTheSharedLimiter) {
  const std::string address = "203.0.113.9";
  // The wrong password is the first entry for this address.
  auto wrong = Authorize(address, "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(domain::ErrForbidden)) << wrong.error().Message();
  // Nine more attempts on the sign-in path fill the address's ten.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(MalformedSignIn(address), 400) << i;
  // The eleventh attempt is refused by the limiter before the password is checked, so even the
  // right password is forbidden.
  auto limited = Authorize(address, kPassword);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(domain::ErrForbidden));
  EXPECT_EQ(MalformedSignIn(address), 429);
  // Other addresses are counted on their own.
  EXPECT_TRUE(Authorize("203.0.113.10", kPassword));
  // Once the first attempt is 60 s old the address may try again.
  clock_.Advance(60s);
  // The fake clock did not move during the eleven attempts, so all ten entries share one instant
  // and reach 60 s together.
  EXPECT_TRUE(Authorize(address, kPassword));
}

TEST_F(WorkspaceDeletionTest, MalformedRequestsAreForbiddenWithoutCounting) {
  struct Case {
    const char* name;
    std::string_view method;
    std::string password;
    std::string confirmation;
  };
  // Each case fails a check that comes before the limiter; three rounds of five cases make fifteen
  // refusals.
  const Case cases[] = {
      {"not a device principal", domain::kAuthMethodKratos, kPassword, kName},
      {"empty password", domain::kAuthMethodDevice, "", kName},
      {"password of 1025 bytes", domain::kAuthMethodDevice, std::string(1025, 'p'), kName},
      {"empty confirmation", domain::kAuthMethodDevice, kPassword, ""},
      {"confirmation of 121 bytes", domain::kAuthMethodDevice, kPassword, std::string(121, 'c')},
  };
  const std::string address = "198.51.100.4";
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      domain::Principal p = principal_;
      p.auth_method = std::string(c.method);
      auto r =
          service_->AuthorizeWorkspaceDeletion(From(address), Ctx(), p, c.password, c.confirmation);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(domain::ErrForbidden));
    }
  }
  // Fifteen refusals have not used up the address's ten attempts.
  EXPECT_TRUE(Authorize(address, kPassword));
}

TEST_F(WorkspaceDeletionTest, UnknownAccountIsUnauthenticated) {
  // An identity id absent from qor_local_accounts makes the account lookup fail.
  principal_.identity_id = "00000000-0000-4000-8000-000000000001";
  auto r = Authorize("203.0.113.7", kPassword);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrUnauthenticated));
}

}  // namespace
}  // namespace keelhouse::nativeauth
