// The store against a real database: generations, consent, the kill switch, bindings and
// their fences, validation, and that no refusal leaves an audit row.
#include <atomic>
#include <mutex>
#include <thread>

#include "services/keelhouse/internal/clientcapabilities/testdata/fixture.hpp"

namespace keelhouse::clientcapabilities {
namespace {

using namespace std::chrono_literals;

using testing::CapabilityDB;
using testing::kReadFile;
using testing::kShell;

// Builds the id from a fixed prefix, twelve 'a's and the number, so BindingID(1) is
// "capb_binding_aaaaaaaaaaaa1"; a test passes a new number whenever a bind must insert a row of
// its own.
std::string BindingID(int n) { return "capb_binding_" + std::string(12, 'a') + std::to_string(n); }

// Adds nothing to CapabilityDB; it gives these tests their own fixture name over the database,
// store, users, workspace, agent and session that CapabilityDB provides.
class CapabilityStore : public CapabilityDB {};

TEST_F(CapabilityStore, Registration) {
  ASSERT_TRUE(store_->RegisterHost(Ctx(), ann_, ws_, Input("dev", "inst", 1), t0_));
  // Succeeds although consent was never granted; the next line checks that consent is still off.
  auto alive = store_->Heartbeat(Ctx(), ann_, ws_, "dev", 1, t0_);
  ASSERT_TRUE(alive) << alive.error().Message();
  EXPECT_FALSE(alive->consent_enabled);  // heartbeats need no consent

  // The same generation again: label and tools change, heartbeat and bindings stay.
  ASSERT_TRUE(store_->SetConsent(Ctx(), ann_, ws_, "dev", 1, true, t0_));
  // Consent and a binding are set up first so the same-generation registration below can be seen
  // to keep the heartbeat and the binding.
  auto bound = store_->Bind(Ctx(), BindingID(1), ann_, ws_, BindTo("dev"), t0_);
  ASSERT_TRUE(bound) << bound.error().Message();
  RegisterHostInput again = Input("dev", "inst", 1, {kShell, kReadFile});
  again.device_label = "  Renamed  ";
  auto same = store_->RegisterHost(Ctx(), ann_, ws_, again, t0_ + 1s);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->device_label, "  Renamed  ");
  EXPECT_EQ(same->tools.size(), 2u);
  // The heartbeat stays at t0_ while updated_at moves to t0_ + 1s, so re-registering at the same
  // generation does not count as a heartbeat.
  EXPECT_EQ(same->last_heartbeat_at, t0_);
  EXPECT_EQ(same->updated_at, t0_ + 1s);
  // Both registrations, the first and this same-generation one, appended a host_registered event.
  EXPECT_EQ(Audits("client_capability.host_registered"), 2);
  EXPECT_EQ(store_->ListBindings(Ctx(), ann_, ws_, agent_, session_)->size(), 1u);

  // A higher generation clears the heartbeat and leaves no active binding.
  auto higher = store_->RegisterHost(Ctx(), ann_, ws_, Input("dev", "inst", 2), t0_ + 2s);
  ASSERT_TRUE(higher) << higher.error().Message();
  // Going from generation 1 to 2 clears last_heartbeat_at but leaves consent_enabled true.
  EXPECT_FALSE(higher->last_heartbeat_at);
  EXPECT_TRUE(higher->consent_enabled);
  EXPECT_TRUE(store_->ListBindings(Ctx(), ann_, ws_, agent_, session_)->empty());

  // Snapshot of all audit rows, compared after the refusals below to show none of them added one.
  const int64_t audits = Audits();
  struct Case {
    const char* name;
    std::string owner;
    RegisterHostInput input;
    const qor::Sentinel* error;
  };
  // Each case runs against the host now at generation 2 from "inst": a lower generation; a higher
  // one from another installation, still stale; a second device id for the same installation;
  // ann's device id taken by bob; a device id with a leading blank.
  const Case kCases[] = {
      {"a lower generation", ann_, Input("dev", "inst", 1), &ErrStaleGeneration},
      {"another client installation", ann_, Input("dev", "inst-2", 3), &ErrStaleGeneration},
      {"a second device of one installation", ann_, Input("dev-2", "inst", 1),
       &domain::ErrConflict},
      {"another user's device", bob_, Input("dev", "inst-b", 5), &domain::ErrForbidden},
      {"an identifier with blanks", ann_, Input(" dev-3", "inst-3", 1), &domain::ErrConflict},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = store_->RegisterHost(Ctx(), c.owner, ws_, c.input, t0_ + 3s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.error)) << r.error().Message();
  }
  // The host keeps generation 2 and installation "inst", and the audit count is unchanged, so no
  // refusal left a partial write.
  auto host = store_->GetHost(Ctx(), ann_, ws_, "dev");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->generation, 2);
  EXPECT_EQ(host->client_instance_id, "inst");
  EXPECT_EQ(Audits(), audits);
}

TEST_F(CapabilityStore, RegistrationWithoutToolsStoresTheEmptyCatalogue) {
  auto host = store_->RegisterHost(Ctx(), ann_, ws_, Input("dev", "inst", 1, {}), t0_);
  ASSERT_TRUE(host) << host.error().Message();
  // An empty tool list is stored as the JSON array [], which this count matches literally.
  EXPECT_EQ(Count("SELECT count(*) FROM client_capability_hosts WHERE tools = '[]'::jsonb"), 1);
  // bob sees no hosts in the same workspace because the only host is ann's.
  auto listed = store_->ListHosts(Ctx(), bob_, ws_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(CapabilityStore, HeartbeatsConsentAndKillSwitch) {
  ASSERT_TRUE(store_->RegisterHost(Ctx(), ann_, ws_, Input("dev", "inst", 1), t0_));
  // The stored generation is 1, so generation 2, although newer, is refused as stale.
  auto stale = store_->Heartbeat(Ctx(), ann_, ws_, "dev", 2, t0_);
  EXPECT_TRUE(stale.error().Is(ErrStaleGeneration));
  EXPECT_TRUE(store_->Heartbeat(Ctx(), bob_, ws_, "dev", 1, t0_).error().Is(domain::ErrForbidden));
  EXPECT_TRUE(store_->Heartbeat(Ctx(), ann_, ws_, "nope", 1, t0_).error().Is(domain::ErrNotFound));

  // Granting twice: one event.
  ASSERT_TRUE(store_->SetConsent(Ctx(), ann_, ws_, "dev", 1, true, t0_));
  // A second grant returns consent_updated_at unchanged at t0_ and adds no consent_granted event,
  // so a grant that changes nothing writes nothing.
  auto twice = store_->SetConsent(Ctx(), ann_, ws_, "dev", 1, true, t0_ + 1s);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->consent_updated_at, t0_);
  EXPECT_EQ(Audits("client_capability.consent_granted"), 1);

  // Withdrawing raises the generation by exactly 1, clears the heartbeat, revokes bindings.
  ASSERT_TRUE(store_->Heartbeat(Ctx(), ann_, ws_, "dev", 1, t0_));
  ASSERT_TRUE(store_->Bind(Ctx(), BindingID(1), ann_, ws_, BindTo("dev"), t0_));
  auto withdrawn = store_->SetConsent(Ctx(), ann_, ws_, "dev", 1, false, t0_ + 2s);
  ASSERT_TRUE(withdrawn) << withdrawn.error().Message();
  EXPECT_EQ(withdrawn->generation, 2);
  EXPECT_FALSE(withdrawn->last_heartbeat_at);
  auto revoked = store_->GetBinding(Ctx(), ann_, ws_, BindingID(1));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->revoked_at, t0_ + 2s);
  // The revoked binding takes the host's new generation, 2, along with revoked_at at the
  // withdrawal time.
  EXPECT_EQ(revoked->binding_generation, 2);

  // The kill switch raises the generation by 1; a repeat at the new one changes nothing.
  const int64_t audits = Audits();
  // Engaging at the current generation 2 moves the host to 3 and turns consent off.
  auto killed = store_->EngageKillSwitch(Ctx(), ann_, ws_, "dev", 2, t0_ + 3s);
  ASSERT_TRUE(killed) << killed.error().Message();
  EXPECT_EQ(killed->generation, 3);
  EXPECT_TRUE(killed->kill_switch_engaged);
  EXPECT_FALSE(killed->consent_enabled);
  // The repeat passes the new generation 3 and returns the host untouched: updated_at stays t0_ +
  // 3s and only the first engagement added an event.
  auto repeat = store_->EngageKillSwitch(Ctx(), ann_, ws_, "dev", 3, t0_ + 4s);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->generation, 3);
  EXPECT_EQ(repeat->updated_at, t0_ + 3s);
  EXPECT_EQ(Audits(), audits + 1);
  struct Case {
    const char* name;
    qor::Result<Host> result;
    const qor::Sentinel* error;
  };
  // Each result is computed as the array is built, in order, so the three refusals run before the
  // registration; the registration alone succeeds and shows the kill switch outlives
  // re-registering.
  const Case kCases[] = {
      {"kill switch at the old generation",
       store_->EngageKillSwitch(Ctx(), ann_, ws_, "dev", 2, t0_), &ErrStaleGeneration},
      {"heartbeat after the kill switch", store_->Heartbeat(Ctx(), ann_, ws_, "dev", 3, t0_),
       &ErrKillSwitchEngaged},
      {"consent after the kill switch",
       store_->SetConsent(Ctx(), ann_, ws_, "dev", 3, true, t0_), &ErrKillSwitchEngaged},
      {"re-registering keeps it", store_->RegisterHost(Ctx(), ann_, ws_, Input("dev", "inst", 3),
                                                       t0_),
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null error marks the one case expected to succeed; for it only the kept kill switch is
    // checked.
    if (c.error == nullptr) {
      ASSERT_TRUE(c.result);
      EXPECT_TRUE(c.result->kill_switch_engaged);
      continue;
    }
    ASSERT_FALSE(c.result);
    EXPECT_TRUE(c.result.error().Is(*c.error)) << c.result.error().Message();
  }
  // Two over the baseline: the kill-switch engagement and the re-registration, as the refusals
  // leave no row.
  EXPECT_EQ(Audits(), audits + 2);  // the registration only
}

TEST_F(CapabilityStore, Bindings) {
  // "dev" gets a heartbeat 30 s before t0_, right at the edge of the window, and "dev-2" a fresh
  // one.
  ReadyHost("dev", t0_ - 30s);
  ReadyHost("dev-2", t0_);
  // A heartbeat exactly 30 s old binds; validation at that instant does not.
  auto bound = store_->Bind(Ctx(), BindingID(1), ann_, ws_, BindTo("dev"), t0_);
  // Binding at t0_ accepts a heartbeat exactly 30 s old, yet validating at the same instant
  // refuses it, so the bind window includes its end and the validation window does not.
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->binding_generation, 1);
  EXPECT_TRUE(bound->access_generation.starts_with("gen_"));
  EXPECT_TRUE(store_->ValidateBinding(Ctx(), bindingClaims(*bound), t0_)
                  .error()
                  .Is(ErrHostUnavailable));
  // The database keeps microseconds: the window ends one of them later.
  auto valid = store_->ValidateBinding(Ctx(), bindingClaims(*bound), t0_ - 1us);
  // At t0_ - 1us the heartbeat is 29.999999 s old, inside the validation window; one microsecond
  // is the smallest step the database keeps.
  ASSERT_TRUE(valid) << valid.error().Message();
  EXPECT_EQ(valid->tools, std::vector<Tool>{kShell});

  // Again to the same device and generation: the same binding, no event.
  const int64_t bound_events = Audits("client_capability.host_bound");
  // Same agent, session, device and generation under a new id returns the existing binding, so
  // BindingID(2) is never stored and no host_bound event is added.
  auto again = store_->Bind(Ctx(), BindingID(2), ann_, ws_, BindTo("dev"), t0_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, bound->id);
  EXPECT_EQ(Audits("client_capability.host_bound"), bound_events);

  // To another device: the old one is revoked.
  auto moved = store_->Bind(Ctx(), BindingID(3), ann_, ws_, BindTo("dev-2"), t0_ + 1s);
  // Binding the same agent and session to "dev-2" revoked the "dev" binding, raising its
  // generation to 2 and stamping revoked_at with this call's time.
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->id, BindingID(3));
  auto old = store_->GetBinding(Ctx(), ann_, ws_, bound->id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->binding_generation, 2);
  EXPECT_EQ(old->revoked_at, t0_ + 1s);
  auto listed = store_->ListBindings(Ctx(), ann_, ws_, agent_, session_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, moved->id);
  // The listed binding has no tools, whereas the validated one above carried kShell.
  EXPECT_TRUE(listed->front().tools.empty());

  // Revoking twice changes nothing the second time.
  auto revoked = store_->RevokeBinding(Ctx(), ann_, ws_, moved->id, t0_ + 2s);
  // The first revoke raises the binding generation to 2.
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->binding_generation, 2);
  const int64_t audits = Audits();
  auto twice = store_->RevokeBinding(Ctx(), ann_, ws_, moved->id, t0_ + 3s);
  ASSERT_TRUE(twice);
  // The second revoke succeeds but returns the first revocation's time and generation and adds no
  // audit row.
  EXPECT_EQ(twice->revoked_at, t0_ + 2s);
  EXPECT_EQ(twice->binding_generation, 2);
  EXPECT_EQ(Audits(), audits);
  EXPECT_TRUE(store_->RevokeBinding(Ctx(), bob_, ws_, moved->id, t0_).error().Is(
      domain::ErrForbidden));
  EXPECT_TRUE(store_->GetBinding(Ctx(), ann_, ws_, BindingID(9)).error().Is(domain::ErrNotFound));
}

TEST_F(CapabilityStore, BindRefusalsLeaveNoAuditRow) {
  // "idle" is registered without consent and "old" has a heartbeat 31 s before t0_, one second
  // past the bind window.
  ReadyHost("dev", t0_);
  ASSERT_TRUE(store_->RegisterHost(Ctx(), ann_, ws_, Input("idle", "inst-idle", 1), t0_));
  ReadyHost("old", t0_ - 31s);
  // A session of another agent lets one case pair ann's agent with a session it does not own.
  const std::string other_agent = MakeAgent("Other");
  const std::string other_session = MakeSession(other_agent);
  const int64_t audits = Audits();
  struct Case {
    const char* name;
    std::string owner;
    BindInput input;
    const qor::Sentinel* error;
  };
  const Case kCases[] = {
      {"another generation", ann_, BindTo("dev", 2), &ErrStaleGeneration},
      {"no consent", ann_, BindTo("idle"), &ErrConsentRequired},
      {"heartbeat 31 s old", ann_, BindTo("old"), &ErrHostUnavailable},
      {"no such host", ann_, BindTo("none"), &domain::ErrNotFound},
      {"another user's host", bob_, BindTo("dev"), &domain::ErrForbidden},
      {"a session of another agent", ann_, BindInput{agent_, other_session, "dev", 1},
       &domain::ErrForbidden},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case reuses BindingID(1), possible only because no refusal inserts; the binding count
    // of zero below confirms it.
    auto r = store_->Bind(Ctx(), BindingID(1), c.owner, ws_, c.input, t0_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.error)) << r.error().Message();
  }
  EXPECT_EQ(Audits(), audits);
  EXPECT_EQ(Count("SELECT count(*) FROM client_capability_bindings"), 0);
}

TEST_F(CapabilityStore, ValidityFollowsAccessAndTheStoredCatalogue) {
  ReadyHost("dev", t0_);
  auto bound = store_->Bind(Ctx(), BindingID(1), ann_, ws_, BindTo("dev"), t0_);
  ASSERT_TRUE(bound) << bound.error().Message();
  // Validates at t0_ because the heartbeat is also at t0_.
  ASSERT_TRUE(store_->ValidateBinding(Ctx(), bindingClaims(*bound), t0_));

  // Joining a project replaces ann's access generation: listed, but no longer valid.
  collaboration::CreateProjectInput project{"alpha", "Alpha", "", "public"};
  // Creating a project changes ann's access generation, so the binding stops validating while
  // ListBindings still returns it.
  ASSERT_TRUE(collab_->CreateProject(Ctx(), As(ann_), ws_, project, {}));
  EXPECT_TRUE(store_->ValidateBinding(Ctx(), bindingClaims(*bound), t0_)
                  .error()
                  .Is(ErrHostUnavailable));
  EXPECT_EQ(store_->ListBindings(Ctx(), ann_, ws_, agent_, session_)->size(), 1u);
  ASSERT_TRUE(store_->RevokeBinding(Ctx(), ann_, ws_, bound->id, t0_));
  // Once the old binding is revoked, a new bind takes the current access generation and validates
  // again.
  auto fresh = store_->Bind(Ctx(), BindingID(2), ann_, ws_, BindTo("dev"), t0_);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_TRUE(store_->ValidateBinding(Ctx(), bindingClaims(*fresh), t0_));

  // A stored catalogue edited into a forbidden one, then into no list at all.
  Exec("UPDATE client_capability_hosts SET tools = "
       "'[{\"server\":\"shell\",\"name\":\"shell_exec\",\"classification\":\"read_only\"}]'");
  // The catalogue written straight into every host row is one the store no longer allows, so
  // validation refuses it as domain::ErrForbidden.
  EXPECT_TRUE(store_->ValidateBinding(Ctx(), bindingClaims(*fresh), t0_)
                  .error()
                  .Is(domain::ErrForbidden));
  // Dropping the check constraint lets a JSON object replace the array; both validation and
  // GetHost then fail with the same message.
  Exec("ALTER TABLE client_capability_hosts DROP CONSTRAINT client_capability_hosts_tools_check");
  Exec("UPDATE client_capability_hosts SET tools = '{\"tools\":1}'::jsonb");
  auto broken = store_->ValidateBinding(Ctx(), bindingClaims(*fresh), t0_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "client capability tools are invalid");
  EXPECT_EQ(store_->GetHost(Ctx(), ann_, ws_, "dev").error().Message(),
            "client capability tools are invalid");
}

TEST_F(CapabilityStore, TriggersRevokeOnParticipantAndMemberRemoval) {
  // bob registers, consents and heartbeats his own host so each case can bind it with the
  // fixture's session.
  auto host = store_->RegisterHost(Ctx(), bob_, ws_, Input("bob-dev", "bob-inst", 1), t0_);
  ASSERT_TRUE(host) << host.error().Message();
  ASSERT_TRUE(store_->SetConsent(Ctx(), bob_, ws_, "bob-dev", 1, true, t0_));
  ASSERT_TRUE(store_->Heartbeat(Ctx(), bob_, ws_, "bob-dev", 1, t0_));
  struct Case {
    const char* name;
    const char* removal;
  };
  // Both statements take the same three parameters; the membership one has no use for the session
  // id, so it tests $2 only in a condition that always holds.
  const Case kCases[] = {
      {"session participation",
       "DELETE FROM agent_session_participants WHERE workspace_id = $1 AND session_id = $2 "
       "AND user_id = $3"},
      {"workspace membership",
       "DELETE FROM workspace_memberships WHERE workspace_id = $1 AND user_id = $3 "
       "AND $2::text <> ''"},
  };
  // Incremented before use, so the cases bind ids 11 and 12, each a fresh row.
  int n = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bound = store_->Bind(Ctx(), BindingID(++n), bob_, ws_, BindTo("bob-dev"), t0_);
    ASSERT_TRUE(bound) << bound.error().Message();
    // The binding is revoked by the removal alone, through triggers, with no call on the store.
    Exec(c.removal, {ws_, session_, bob_});
    auto after = store_->GetBinding(Ctx(), bob_, ws_, bound->id);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->revoked_at);
    // revoked_at is set by the database at transaction time, not from the test clock, so it is not
    // t0_.
    EXPECT_NE(after->revoked_at, t0_);  // the database's transaction time
    EXPECT_EQ(after->binding_generation, 2);
    // The participant row is restored so the next case can bind; ON CONFLICT DO NOTHING covers a
    // row that was not deleted.
    Exec("INSERT INTO agent_session_participants (workspace_id, session_id, user_id) "
         "VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
         {ws_, session_, bob_});
  }
}

TEST_F(CapabilityStore, ValidationMovesTheHeartbeat) {
  ReadyHost("dev", t0_);
  auto bound = store_->Bind(Ctx(), BindingID(1), ann_, ws_, BindTo("dev"), t0_);
  ASSERT_TRUE(bound);
  // Validation at t0_ + 20s writes that time as the host's heartbeat.
  auto valid = store_->ValidateBindingAndHeartbeat(Ctx(), bindingClaims(*bound), t0_ + 20s);
  ASSERT_TRUE(valid) << valid.error().Message();
  EXPECT_EQ(valid->tools, std::vector<Tool>{kShell});
  // GetHost confirms the moved heartbeat; at t0_ + 45s the first heartbeat would be 45 s old, but
  // this one is 25 s old, so the next validation passes.
  EXPECT_EQ(store_->GetHost(Ctx(), ann_, ws_, "dev")->last_heartbeat_at, t0_ + 20s);
  // Beyond the window of the first heartbeat, still alive thanks to the validation.
  EXPECT_TRUE(store_->ValidateBindingAndHeartbeat(Ctx(), bindingClaims(*bound), t0_ + 45s));
  // A token at binding generation 2 no longer matches the stored binding and is refused.
  TokenClaims other = bindingClaims(*bound);
  other.binding_generation = 2;
  EXPECT_TRUE(store_->ValidateBindingAndHeartbeat(Ctx(), other, t0_ + 46s)
                  .error()
                  .Is(ErrHostUnavailable));
}

// tidewire checks a binding per connection and per refresh: validations at once must all
// pass, not lose a serialization race, whether they share one binding or each has its own
// host and session (those still read the index pages that the others' heartbeats write).
TEST_F(CapabilityStore, ConcurrentValidationsAllSucceed) {
  struct Case {
    const char* name;
    int hosts;
    int rounds;
  };
  // One binding puts all eight callers on the same rows; eight bindings give each caller a host
  // and session of its own.
  const Case kCases[] = {{"one binding", 1, 10}, {"distinct bindings", 8, 150}};
  constexpr int kCallers = 8;
  // Keeps counting across cases so device names and binding ids stay unique in the shared
  // database.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<TokenClaims> claims;
    for (int h = 0; h < c.hosts; ++h) {
      const std::string device = "dev-" + std::to_string(++n);
      ReadyHost(device, t0_);
      const BindInput in{agent_, MakeSession(agent_), device, 1};
      auto bound = store_->Bind(Ctx(), BindingID(n), ann_, ws_, in, t0_);
      ASSERT_TRUE(bound) << bound.error().Message();
      claims.push_back(bindingClaims(*bound));
    }
    std::atomic<int> failures{0};
    std::string first_error;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        for (int r = 0; r < c.rounds; ++r) {
          // Callers pick claims by i modulo the count, so with one binding all share it, and
          // validate at times i + r milliseconds after t0_, well inside the window.
          auto v = store_->ValidateBindingAndHeartbeat(
              Ctx(), claims[i % claims.size()], t0_ + std::chrono::milliseconds(i + r));
          // The failure count is atomic; the mutex guards only the first message kept for the
          // report.
          if (!v) {
            ++failures;
            std::lock_guard lock(mu);
            if (first_error.empty()) first_error = v.error().Message();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << first_error;
  }
}

TEST_F(CapabilityStore, ConcurrentFirstBindsGiveOneBinding) {
  ReadyHost("dev", t0_);
  ReadyHost("dev-2", t0_);
  // Both results start as failures, so a thread that never assigns counts against the test.
  std::vector<qor::Result<Binding>> results(2, qor::Fail(domain::ErrNotFound));
  // Both binds take their snapshot before either inserts: the host rows they lock first are
  // held until both wait for them.
  auto blocker = pool_->Begin(Ctx());
  ASSERT_TRUE(blocker);
  // This open transaction locks every host row, so both binds block behind it.
  ASSERT_TRUE(blocker->Exec(Ctx(), "SELECT 1 FROM client_capability_hosts FOR UPDATE"));
  std::thread a([&] {
    results[0] = store_->Bind(Ctx(), BindingID(1), ann_, ws_, BindTo("dev"), t0_);
  });
  std::thread b([&] {
    results[1] = store_->Bind(Ctx(), BindingID(2), ann_, ws_, BindTo("dev-2"), t0_);
  });
  // Polls up to 500 times at 10 ms, about five seconds, until two backends wait on locks, that is,
  // until both binds are blocked.
  for (int i = 0; i < 500 && Count("SELECT count(*) FROM pg_stat_activity "
                                   "WHERE datname = current_database() "
                                   "AND wait_event_type = 'Lock'") < 2;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Committing releases both binds together; the test then expects one of them to fail with
  // domain::ErrConflict.
  ASSERT_TRUE(blocker->Commit(Ctx()));
  a.join();
  b.join();
  int ok = 0;
  int conflicts = 0;
  for (auto& r : results) {
    if (r) {
      ++ok;
    } else if (r.error().Is(domain::ErrConflict)) {
      ++conflicts;
    }
  }
  // One bind wins and the other is a conflict rather than any other error, leaving one active
  // binding and one host_bound event.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM client_capability_bindings WHERE revoked_at IS NULL"), 1);
  EXPECT_EQ(Audits("client_capability.host_bound"), 1);
}

}  // namespace
}  // namespace keelhouse::clientcapabilities
