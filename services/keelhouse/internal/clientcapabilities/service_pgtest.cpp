// The service over the real store and the collaboration authorizer: what is refused before
// authorization or the store, what minting and validation demand, and the heartbeat that a
// validation leaves.
#include <atomic>

#include "services/keelhouse/internal/clientcapabilities/testdata/fixture.hpp"

namespace keelhouse::clientcapabilities {
namespace {

using namespace std::chrono_literals;

using testing::CapabilityDB;

// The real store, counting the calls that reach it.
class CountingRepository final : public Repository {
 public:
  // Forwards every Repository call to the wrapped store after bumping calls, so a test can show
  // that a refusal happened before anything reached the database. The wrapped store is held by
  // reference and must outlive this wrapper.
  explicit CountingRepository(Repository& inner) : inner_(inner) {}
  // Tests read this with load() before and after the calls under test. Setup helpers that go
  // through the service also count, so only zero or a difference between two readings is
  // meaningful.
  std::atomic<int> calls{0};

  qor::Result<Binding> Bind(const qor::Ctx& c, std::string_view id, std::string_view o,
                            std::string_view w, const BindInput& in, qor::Time t) override {
    ++calls;
    return inner_.Bind(c, id, o, w, in, t);
  }
  qor::Result<Host> EngageKillSwitch(const qor::Ctx& c, std::string_view o, std::string_view w,
                                     std::string_view d, std::int64_t g, qor::Time t) override {
    ++calls;
    return inner_.EngageKillSwitch(c, o, w, d, g, t);
  }
  qor::Result<Binding> GetBinding(const qor::Ctx& c, std::string_view o, std::string_view w,
                                  std::string_view id) override {
    ++calls;
    return inner_.GetBinding(c, o, w, id);
  }
  qor::Result<Host> GetHost(const qor::Ctx& c, std::string_view o, std::string_view w,
                            std::string_view d) override {
    ++calls;
    return inner_.GetHost(c, o, w, d);
  }
  qor::Result<Host> Heartbeat(const qor::Ctx& c, std::string_view o, std::string_view w,
                              std::string_view d, std::int64_t g, qor::Time t) override {
    ++calls;
    return inner_.Heartbeat(c, o, w, d, g, t);
  }
  qor::Result<std::vector<Binding>> ListBindings(const qor::Ctx& c, std::string_view o,
                                                 std::string_view w, std::string_view a,
                                                 std::string_view s) override {
    ++calls;
    return inner_.ListBindings(c, o, w, a, s);
  }
  qor::Result<std::vector<Host>> ListHosts(const qor::Ctx& c, std::string_view o,
                                           std::string_view w) override {
    ++calls;
    return inner_.ListHosts(c, o, w);
  }
  qor::Result<Host> RegisterHost(const qor::Ctx& c, std::string_view o, std::string_view w,
                                 const RegisterHostInput& in, qor::Time t) override {
    ++calls;
    return inner_.RegisterHost(c, o, w, in, t);
  }
  qor::Result<Binding> RevokeBinding(const qor::Ctx& c, std::string_view o, std::string_view w,
                                     std::string_view id, qor::Time t) override {
    ++calls;
    return inner_.RevokeBinding(c, o, w, id, t);
  }
  qor::Result<Host> SetConsent(const qor::Ctx& c, std::string_view o, std::string_view w,
                               std::string_view d, std::int64_t g, bool e,
                               qor::Time t) override {
    ++calls;
    return inner_.SetConsent(c, o, w, d, g, e, t);
  }
  qor::Result<Binding> ValidateBinding(const qor::Ctx& c, const TokenClaims& k,
                                       qor::Time t) override {
    ++calls;
    return inner_.ValidateBinding(c, k, t);
  }
  qor::Result<Binding> ValidateBindingAndHeartbeat(const qor::Ctx& c, const TokenClaims& k,
                                                   qor::Time t) override {
    ++calls;
    return inner_.ValidateBindingAndHeartbeat(c, k, t);
  }

 private:
  Repository& inner_;
};

// The collaboration decision, counting the calls.
class CountingAuthorizer final : public Authorizer {
 public:
  // Builds its own CollaborationAuthorizer over the collaboration service and counts each
  // Authorize before delegating. Tests use the count to show that input validation or ownership
  // checks refused a request without any authorization call.
  explicit CountingAuthorizer(collaboration::Service& s) : inner_(s) {}
  qor::Status Authorize(const qor::Ctx& ctx, const domain::Principal& p, std::string_view action,
                        const collaboration::ResourceScope& scope) override {
    ++calls;
    return inner_.Authorize(ctx, p, action, scope);
  }
  std::atomic<int> calls{0};

 private:
  CollaborationAuthorizer inner_;
};

// Reduces a Result of any type to a plain Status that keeps only its error. This lets calls with
// different result types share one table of std::function<qor::Status()> cases.
template <class T>
qor::Status StatusOf(const qor::Result<T>& r) {
  if (r) return qor::Ok();
  return qor::Fail(r.error());
}

class CapabilityService : public CapabilityDB {
 protected:
  // The base SetUp must run first because it creates store_ and collab_, which the counting
  // wrappers wrap. The service is then built over the wrappers, so every store and authorizer call
  // it makes is counted. The issuer gets a 32-byte key (exactly the minimum NewTokenIssuer
  // accepts), a 30 s TTL and the fake clock, so Advance moves token time, heartbeat age and the
  // service's clock together.
  void SetUp() override {
    CapabilityDB::SetUp();
    repository_ = std::make_unique<CountingRepository>(*store_);
    authorizer_ = std::make_unique<CountingAuthorizer>(*collab_);
    auto issuer = NewTokenIssuer(std::string(32, 'k'), 30s, &clock_);
    ASSERT_TRUE(issuer);
    issuer_ = std::move(*issuer);
    auto service = NewService(repository_.get(), authorizer_.get(), issuer_.get(), &clock_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    cat_ = User("cat");  // not a member
  }

  // ann's host "dev" ready at the clock's now and bound to the fixture's session.
  Binding Bound() {
    // ReadyHost writes through store_ directly, not through the counting wrapper, so within this
    // helper only the Bind below can reach repository_ and authorizer_.
    ReadyHost("dev", clock_.Now());
    auto b = service_->Bind(Ctx(), As(ann_), ws_, BindTo("dev"));
    EXPECT_TRUE(b) << b.error().Message();
    // On failure an empty Binding comes back, so the test keeps running and fails on its own
    // expectations instead of dereferencing an error.
    return b ? *b : Binding{};
  }
  // Builds the scope that a validation of this binding expects. The scope's generation is taken
  // from the binding's host_generation.
  TokenScope ScopeOf(const Binding& b) {
    return {b.workspace_id, b.owner_user_id, b.agent_id, b.session_id, b.device_id,
            b.host_generation};
  }

  // Starts at t0_, which is in whole seconds, so the token's floored iat and exp line up exactly
  // with clock_.Now() plus whole-second advances.
  qor::FakeClock clock_{t0_};
  std::unique_ptr<CountingRepository> repository_;
  std::unique_ptr<CountingAuthorizer> authorizer_;
  std::unique_ptr<TokenIssuer> issuer_;
  std::unique_ptr<Service> service_;
  std::string cat_;
};

// Construction refuses a null store or a null token issuer with exact messages. NewPostgres
// refuses a null pool with the same database message.
TEST_F(CapabilityService, SetUpRefusals) {
  EXPECT_EQ(NewService(nullptr, authorizer_.get(), issuer_.get()).error().Message(),
            "client capability database is required");
  EXPECT_EQ(NewService(repository_.get(), authorizer_.get(), nullptr).error().Message(),
            "client capability token issuer is required");
  EXPECT_EQ(NewPostgres(nullptr).error().Message(), "client capability database is required");
}

// Every case is sent by cat_, who is not a workspace member, so an authorization check would fail
// with some other error. Getting ErrInvalidInput from all of them, with both counters still at
// zero, shows that malformed input is rejected before the authorizer or the store is consulted.
TEST_F(CapabilityService, InvalidInputComesFirst) {
  struct Case {
    const char* name;
    std::function<qor::Status()> call;
  };
  const Case kCases[] = {
      {"consent version 2",
       [&] { return StatusOf(service_->SetConsent(Ctx(), As(cat_), ws_, "dev", {1, 2}, true)); }},
      {"consent generation 0",
       [&] { return StatusOf(service_->SetConsent(Ctx(), As(cat_), ws_, "dev", {0, 1}, false)); }},
      {"heartbeat of a bad device",
       [&] { return StatusOf(service_->Heartbeat(Ctx(), As(cat_), ws_, "-dev", 1)); }},
      {"bindings without an agent",
       [&] { return StatusOf(service_->ListBindings(Ctx(), As(cat_), ws_, "", session_)); }},
      {"mint for a bad binding id",
       [&] { return StatusOf(service_->MintToken(Ctx(), As(cat_), ws_, "capb/x")); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidInput)) << st.error().Message();
  }
  EXPECT_EQ(authorizer_->calls.load(), 0);
  EXPECT_EQ(repository_->calls.load(), 0);
  // A valid request of a non-member is the authorizer's refusal.
  auto refused = service_->ListHosts(Ctx(), As(cat_), ws_);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(ErrInvalidInput));
}

// bob is a member and writes in the session, yet ann's binding is forbidden to him, and a
// well-formed id with no row is not found. The authorizer count stays at its value from after
// Bound, which shows both refusals come before any authorization call.
TEST_F(CapabilityService, OwnedBindingsBeforeTheSessionCheck) {
  const Binding b = Bound();
  const int before = authorizer_->calls.load();
  EXPECT_TRUE(service_->MintToken(Ctx(), As(bob_), ws_, b.id).error().Is(domain::ErrForbidden));
  EXPECT_TRUE(service_->RevokeBinding(Ctx(), As(bob_), ws_, b.id).error().Is(
      domain::ErrForbidden));
  // Unlike "capb/x" above, this id is well formed, so the request passes input validation and gets
  // as far as the lookup.
  const std::string missing = "capb_" + std::string(24, 'z');
  EXPECT_TRUE(service_->MintToken(Ctx(), As(ann_), ws_, missing).error().Is(domain::ErrNotFound));
  EXPECT_TRUE(service_->RevokeBinding(Ctx(), As(ann_), ws_, missing).error().Is(
      domain::ErrNotFound));
  EXPECT_EQ(authorizer_->calls.load(), before);
}

TEST_F(CapabilityService, MintingDemandsAValidBinding) {
  const Binding b = Bound();
  // The grant carries the tools registered with the host (ReadyHost registers only kShell). It
  // expires exactly one issuer TTL, 30 s, after the fake clock's now.
  auto grant = service_->MintToken(Ctx(), As(ann_), ws_, b.id);
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(grant->binding.tools, std::vector<Tool>{testing::kShell});
  EXPECT_EQ(grant->expires_at, clock_.Now() + 30s);

  clock_.Advance(30s);  // the heartbeat is now 30 s old
  // At a heartbeat age of 30 s the host no longer counts as available for minting. One second
  // earlier, at 29 s, it still does, which pins the boundary.
  EXPECT_TRUE(service_->MintToken(Ctx(), As(ann_), ws_, b.id).error().Is(ErrHostUnavailable));
  clock_.Advance(-1s);
  ASSERT_TRUE(service_->MintToken(Ctx(), As(ann_), ws_, b.id));

  // Creating a project in the workspace is enough on its own to make the same binding refuse
  // minting with ErrHostUnavailable, even though the heartbeat is still only 29 s old.
  collaboration::CreateProjectInput project{"alpha", "Alpha", "", "public"};
  ASSERT_TRUE(collab_->CreateProject(Ctx(), As(ann_), ws_, project, {}));
  EXPECT_TRUE(service_->MintToken(Ctx(), As(ann_), ws_, b.id).error().Is(ErrHostUnavailable));

  // A revoked binding is also refused with ErrHostUnavailable, not with Forbidden or NotFound.
  ASSERT_TRUE(service_->RevokeBinding(Ctx(), As(ann_), ws_, b.id));
  EXPECT_TRUE(service_->MintToken(Ctx(), As(ann_), ws_, b.id).error().Is(ErrHostUnavailable));
}

TEST_F(CapabilityService, ValidateToken) {
  const Binding b = Bound();
  auto grant = service_->MintToken(Ctx(), As(ann_), ws_, b.id);
  ASSERT_TRUE(grant) << grant.error().Message();

  // This snapshot is taken after minting. Each mismatch case below must be refused with
  // ErrForbidden without adding a single store call, so the scope is compared with the token's
  // claims before the store is asked.
  const int calls = repository_->calls.load();
  struct Case {
    const char* name;
    std::function<void(TokenScope&)> change;
  };
  const Case kCases[] = {
      {"another owner", [&](TokenScope& s) { s.owner_user_id = bob_; }},
      {"another device", [](TokenScope& s) { s.device_id = "dev-2"; }},
      {"another generation", [](TokenScope& s) { s.generation = 2; }},
      {"another session", [](TokenScope& s) { s.session_id = "ses_other"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TokenScope scope = ScopeOf(b);
    c.change(scope);
    EXPECT_TRUE(service_->ValidateToken(Ctx(), grant->token, scope).error().Is(
        domain::ErrForbidden));
  }
  EXPECT_EQ(repository_->calls.load(), calls);

  // At 20 s after minting, the token is still inside its 30 s lifetime. A successful validation
  // also records a heartbeat, so the host's last_heartbeat_at becomes exactly this now, and its
  // phase computed 30 s later still reads connected.
  clock_.Advance(20s);
  auto valid = service_->ValidateToken(Ctx(), grant->token, ScopeOf(b));
  ASSERT_TRUE(valid) << valid.error().Message();
  EXPECT_EQ(valid->id, b.id);
  auto host = store_->GetHost(Ctx(), ann_, ws_, "dev");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->last_heartbeat_at, clock_.Now());
  EXPECT_EQ(host->WithPhase(clock_.Now() + 30s).phase, kPhaseConnected);

  // Now it is 30 s after minting. exp equals t0_ + 30 in whole seconds, and Inspect treats exp <=
  // now's seconds as expired, so the token stops working exactly at its TTL.
  clock_.Advance(10s);
  EXPECT_TRUE(service_->ValidateToken(Ctx(), grant->token, ScopeOf(b)).error().Is(
      domain::ErrExpired));
  // Back inside the lifetime, revoking the binding makes the still correctly signed token fail the
  // store's check with ErrHostUnavailable rather than a token error.
  clock_.Advance(-10s);
  ASSERT_TRUE(service_->RevokeBinding(Ctx(), As(ann_), ws_, b.id));
  EXPECT_TRUE(service_->ValidateToken(Ctx(), grant->token, ScopeOf(b)).error().Is(
      ErrHostUnavailable));
}

// Walks a host through its phases. Registered without consent it is disabled; consent plus a
// heartbeat makes it connected; 31 s without a heartbeat makes it unavailable; the kill switch
// makes it revoked.
TEST_F(CapabilityService, ListsAndPhases) {
  auto hosts = service_->ListHosts(Ctx(), As(ann_), ws_);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  EXPECT_TRUE(hosts->empty());
  auto bindings = service_->ListBindings(Ctx(), As(ann_), ws_, agent_, session_);
  ASSERT_TRUE(bindings) << bindings.error().Message();
  EXPECT_TRUE(bindings->empty());

  RegisterHostInput in = Input("dev", "inst", 1);
  auto host = service_->RegisterHost(Ctx(), As(ann_), ws_, in);
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(host->phase, kPhaseDisabled);
  ASSERT_TRUE(service_->SetConsent(Ctx(), As(ann_), ws_, "dev", {1, 1}, true));
  auto alive = service_->Heartbeat(Ctx(), As(ann_), ws_, "dev", 1);
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->phase, kPhaseConnected);
  clock_.Advance(31s);
  hosts = service_->ListHosts(Ctx(), As(ann_), ws_);
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ(hosts->front().phase, kPhaseUnavailable);
  auto killed = service_->EngageKillSwitch(Ctx(), As(ann_), ws_, "dev", 1);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->phase, kPhaseRevoked);
}

}  // namespace
}  // namespace keelhouse::clientcapabilities
