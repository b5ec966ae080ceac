// The service over the real registry and the collaboration authorizer, on a fake clock:
// tickets through their lifetime and every registry change, the agent hook, and the access
// rules of the operations.
#include "services/keelhouse/internal/computers/service.hpp"

#include "services/keelhouse/internal/computers/testdata/fixture.hpp"

namespace keelhouse::computers {
namespace {

using namespace std::chrono_literals;

using testing::ComputerDB;

// Turns a Result into a Status that keeps the same error, so ExpectError can check the sentinel of
// value-returning calls like Ticket, Inspect and Configure.
template <class T>
qor::Status StatusOf(const qor::Result<T>& r) {
  if (r) return qor::Ok();
  return qor::Fail(r.error());
}

// Each test runs on a fresh database from ComputerDB: ann owns the workspace and both projects,
// bob is a member who contributes only to shared_project_, and the service runs over the real
// Postgres registry.
class ComputerService : public ComputerDB {
 protected:
  void SetUp() override {
    ComputerDB::SetUp();
    // The authorizer wraps the fixture's collaboration service, so membership and project roles in
    // the database decide access. It must exist before Build, which passes its pointer to
    // NewService.
    authorizer_ = std::make_unique<CollaborationAuthorizer>(*collab_);
    // A 32-byte key. ShortKey shows that an empty or 31-byte key refuses both minting and
    // inspection, while this one works.
    service_ = Build(std::string(32, 'k'));
  }

  // Every service built here shares the fixture's repository, authorizer and fake clock. Tickets
  // from one can therefore be inspected by another that was given the same key.
  std::unique_ptr<Service> Build(const std::string& key) {
    auto s = NewService(computers_.get(), authorizer_.get(), &clock_);
    EXPECT_TRUE(s) << s.error().Message();
    (*s)->WithSigningKey(key);
    (*s)->WithAgentAuthorizer(
        [this](const qor::Ctx&, const Claims& claims, const Computer& computer) -> qor::Status {
          ++hook_calls_;
          EXPECT_EQ(claims.computer_id, computer.id);
          // Returning a member instead of a fixed value lets a test change the hook's decision
          // between two calls on the same service.
          return hook_result_;
        });
    return std::move(*s);
  }

  // ann's workspace-wide computer, alive now.
  Computer Online(const std::string& id = "desk") {
    Create(ann_, id);
    auto alive = service_->Heartbeat(Ctx(), Device(ann_), ws_, id, 1);
    EXPECT_TRUE(alive) << alive.error().Message();
    // On failure the EXPECT has already been recorded; the empty Computer only lets the test keep
    // running.
    return alive ? *alive : Computer{};
  }

  // Kind and expiry are left unset. The AgentTickets test expects the minted ticket to come back
  // as kKindOperator.
  Claims AgentClaims(std::int64_t generation) {
    Claims c;
    c.agent_id = "agent-1";
    c.session_id = "session-1";
    c.project_id = shared_project_;
    c.workspace_id = ws_;
    c.computer_id = "desk";
    c.user_id = ann_;
    c.generation = generation;
    return c;
  }

  // An ASSERT inside a helper returns only from the helper. If the call succeeds, the test records
  // the failure and goes on.
  void ExpectError(const qor::Status& st, const qor::Sentinel& want) {
    ASSERT_FALSE(st) << "succeeded";
    EXPECT_TRUE(st.error().Is(want)) << st.error().Message();
  }

  // The clock starts at t0_, the same instant Create passes to the repository. Advancing it ages
  // both ticket expiry and heartbeats.
  qor::FakeClock clock_{t0_};
  std::unique_ptr<CollaborationAuthorizer> authorizer_;
  std::unique_ptr<Service> service_;
  int hook_calls_ = 0;
  qor::Status hook_result_ = qor::Ok();
};

// A ticket expires 60 whole seconds after now, rounded down. If t0_ is 1000.7 s, expires is 1060:
// at 1059.7 s it passes, and at 1060.7 s it is refused as unauthenticated.
TEST_F(ComputerService, TicketLivesSixtySeconds) {
  Online();
  auto ticket = service_->Ticket(Ctx(), Device(ann_), ws_, "desk", kKindHost, 1);
  ASSERT_TRUE(ticket) << ticket.error().Message();
  clock_.Advance(59s);
  auto claims = service_->Inspect(Ctx(), *ticket);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->kind, kKindHost);
  EXPECT_EQ(claims->user_id, ann_);
  EXPECT_EQ(claims->generation, 1);
  EXPECT_EQ(claims->expires,
            std::chrono::floor<std::chrono::seconds>(t0_.time_since_epoch()).count() + 60);
  // A user ticket carries no agent or session, unlike the tickets from AgentTicket.
  EXPECT_TRUE(claims->agent_id.empty() && claims->session_id.empty());
  clock_.Advance(1s);
  ExpectError(StatusOf(service_->Inspect(Ctx(), *ticket)), domain::ErrUnauthenticated);
}

// signTicket with the service's own key yields an authentic ticket, so the expiry alone decides
// the outcome. An expiry exactly 60 s ahead is accepted; 61 s ahead is refused as unauthenticated.
TEST_F(ComputerService, TicketDatedAheadIsRefused) {
  Online();
  const std::int64_t t = std::chrono::floor<std::chrono::seconds>(t0_.time_since_epoch()).count();
  Claims c;
  c.workspace_id = ws_;
  c.computer_id = "desk";
  c.user_id = ann_;
  c.generation = 1;
  c.kind = std::string(kKindHost);
  c.expires = t + 60;
  auto at_limit = signTicket(std::string(32, 'k'), c);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(service_->Inspect(Ctx(), *at_limit));
  c.expires = t + 61;
  auto ahead = signTicket(std::string(32, 'k'), c);
  ASSERT_TRUE(ahead);
  ExpectError(StatusOf(service_->Inspect(Ctx(), *ahead)), domain::ErrUnauthenticated);
}

// A short key turns minting into forbidden and inspection into unauthenticated. This holds even
// for a ticket that a service with the full key signed correctly.
TEST_F(ComputerService, ShortKey) {
  Online();
  auto good = service_->Ticket(Ctx(), Device(ann_), ws_, "desk", kKindHost, 1);
  ASSERT_TRUE(good);
  for (const std::string& key : {std::string(), std::string(31, 'k')}) {
    SCOPED_TRACE(key.size());
    auto weak = Build(key);
    ExpectError(StatusOf(weak->Ticket(Ctx(), Device(ann_), ws_, "desk", kKindHost, 1)),
                domain::ErrForbidden);
    ExpectError(StatusOf(weak->Ticket(Ctx(), Browser(ann_), ws_, "desk", kKindOperator, 1)),
                domain::ErrForbidden);
    ExpectError(StatusOf(weak->AgentTicket(Ctx(), AgentClaims(1))), domain::ErrForbidden);
    ExpectError(StatusOf(weak->Inspect(Ctx(), *good)), domain::ErrUnauthenticated);
  }
}

// Connect, disconnect, configure and revoke each move the computer past generation 1. Host and
// operator tickets minted at 1 then fail with ErrGeneration.
TEST_F(ComputerService, RegistryChangesEndOldTickets) {
  struct Case {
    const char* name;
    std::function<qor::Status(const std::string& id)> change;
  };
  const Case kCases[] = {
      {"connect",
       [&](const std::string& id) {
         return StatusOf(service_->Connect(Ctx(), Device(ann_), ws_, id, 1));
       }},
      {"disconnect",
       [&](const std::string& id) { return service_->Disconnect(Ctx(), Device(ann_), ws_, id, 1); }},
      {"configure",
       [&](const std::string& id) {
         return StatusOf(service_->Configure(Ctx(), Device(ann_), ws_, id, Wide("Desk", 1)));
       }},
      {"revoke",
       [&](const std::string& id) { return service_->Revoke(Ctx(), Browser(ann_), ws_, id, 1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own computer, for example "desk-revoke", so a change made by an earlier
    // case cannot affect a later one.
    const std::string id = std::string("desk-") + c.name;
    Online(id);
    auto host = service_->Ticket(Ctx(), Device(ann_), ws_, id, kKindHost, 1);
    auto operator_ticket = service_->Ticket(Ctx(), Browser(bob_), ws_, id, kKindOperator, 1);
    ASSERT_TRUE(host) << host.error().Message();
    ASSERT_TRUE(operator_ticket) << operator_ticket.error().Message();
    ASSERT_TRUE(service_->Inspect(Ctx(), *host));
    ASSERT_TRUE(service_->Inspect(Ctx(), *operator_ticket));
    qor::Status changed = c.change(id);
    ASSERT_TRUE(changed) << changed.error().Message();
    // ErrGeneration is expected even after disconnect or revoke, where the computer is no longer
    // usable. A changed generation is reported rather than ErrOffline.
    ExpectError(StatusOf(service_->Inspect(Ctx(), *host)), ErrGeneration);
    ExpectError(StatusOf(service_->Inspect(Ctx(), *operator_ticket)), ErrGeneration);
  }
}

// Operator tickets need a heartbeat under 30 s old, both to mint and to inspect. Host tickets
// ignore heartbeat age and depend only on the 60 s ticket lifetime.
TEST_F(ComputerService, OperatorTicketsNeedAFreshHeartbeat) {
  Online();
  auto host = service_->Ticket(Ctx(), Device(ann_), ws_, "desk", kKindHost, 1);
  auto op = service_->Ticket(Ctx(), Browser(ann_), ws_, "desk", kKindOperator, 1);
  ASSERT_TRUE(host);
  ASSERT_TRUE(op);
  clock_.Advance(29s);
  EXPECT_TRUE(service_->Inspect(Ctx(), *op));
  clock_.Advance(1s);  // the heartbeat is 30 s old
  ExpectError(StatusOf(service_->Inspect(Ctx(), *op)), ErrOffline);
  EXPECT_TRUE(service_->Inspect(Ctx(), *host));
  ExpectError(StatusOf(service_->Ticket(Ctx(), Browser(ann_), ws_, "desk", kKindOperator, 1)),
              ErrOffline);
  EXPECT_TRUE(service_->Ticket(Ctx(), Device(ann_), ws_, "desk", kKindHost, 1));
}

TEST_F(ComputerService, TicketRequests) {
  Online();
  // bob's computer is never heartbeated, so it stays offline. ann is not its owner either.
  Create(bob_, "bobs");
  struct Case {
    const char* name;
    domain::Principal principal;
    std::string computer;
    std::string kind;
    std::int64_t generation;
    const qor::Sentinel* error;  // null: minted
  };
  const Case kCases[] = {
      {"host from the owner's device", Device(ann_), "desk", "host", 1, nullptr},
      {"host from the owner's browser", Browser(ann_), "desk", "host", 1, &domain::ErrForbidden},
      {"host for another owner's computer", Device(ann_), "bobs", "host", 1,
       &domain::ErrForbidden},
      {"operator from a browser", Browser(ann_), "desk", "operator", 1, nullptr},
      {"operator from a member's browser", Browser(bob_), "desk", "operator", 1, nullptr},
      {"operator offline", Browser(ann_), "bobs", "operator", 1, &ErrOffline},
      {"unknown kind", Device(ann_), "desk", "viewer", 1, &ErrInvalid},
      {"stale generation", Device(ann_), "desk", "host", 2, &ErrGeneration},
      {"missing computer", Device(ann_), "missing", "host", 1, &domain::ErrNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ticket = service_->Ticket(Ctx(), c.principal, ws_, c.computer, c.kind, c.generation);
    if (c.error == nullptr) {
      ASSERT_TRUE(ticket) << ticket.error().Message();
      auto claims = service_->Inspect(Ctx(), *ticket);
      ASSERT_TRUE(claims) << claims.error().Message();
      EXPECT_EQ(claims->kind, c.kind);
      EXPECT_EQ(claims->user_id, c.principal.user_id);
    } else {
      ExpectError(StatusOf(ticket), *c.error);
    }
  }
}

// The hook runs once when AgentTicket mints and again at every Inspect of an agent ticket, so
// hook_calls_ goes from 1 to 2.
TEST_F(ComputerService, AgentTickets) {
  Online();
  auto ticket = service_->AgentTicket(Ctx(), AgentClaims(1));
  ASSERT_TRUE(ticket) << ticket.error().Message();
  EXPECT_EQ(hook_calls_, 1);
  auto claims = service_->Inspect(Ctx(), *ticket);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(hook_calls_, 2);
  EXPECT_EQ(claims->kind, kKindOperator);
  EXPECT_EQ(claims->session_id, "session-1");
  EXPECT_EQ(claims->project_id, shared_project_);

  // The hook decides at every inspection.
  hook_result_ = qor::Fail(domain::ErrForbidden, "audience");
  ExpectError(StatusOf(service_->Inspect(Ctx(), *ticket)), domain::ErrForbidden);
  ExpectError(StatusOf(service_->AgentTicket(Ctx(), AgentClaims(1))), domain::ErrForbidden);
  hook_result_ = qor::Ok();

  // For agent tickets a stale generation comes back as ErrOffline, not ErrGeneration as in user
  // Ticket.
  ExpectError(StatusOf(service_->AgentTicket(Ctx(), AgentClaims(2))), ErrOffline);
  Claims no_session = AgentClaims(1);
  no_session.session_id.clear();
  // An agent ticket with no session id or no agent id is refused as forbidden.
  ExpectError(StatusOf(service_->AgentTicket(Ctx(), no_session)), domain::ErrForbidden);
  Claims no_agent = AgentClaims(1);
  no_agent.agent_id.clear();
  ExpectError(StatusOf(service_->AgentTicket(Ctx(), no_agent)), domain::ErrForbidden);

  // With no hook installed, agent minting is forbidden. So is inspecting an agent ticket that
  // another service signed with the same key.
  auto without_hook = NewService(computers_.get(), authorizer_.get(), &clock_);
  ASSERT_TRUE(without_hook);
  (*without_hook)->WithSigningKey(std::string(32, 'k'));
  ExpectError(StatusOf((*without_hook)->AgentTicket(Ctx(), AgentClaims(1))),
              domain::ErrForbidden);
  ExpectError(StatusOf((*without_hook)->Inspect(Ctx(), *ticket)), domain::ErrForbidden);

  // The heartbeat is now 30 s old, so agent minting fails as offline.
  clock_.Advance(30s);
  ExpectError(StatusOf(service_->AgentTicket(Ctx(), AgentClaims(1))), ErrOffline);
}

// The hook is set to refuse, yet a user's operator ticket mints and inspects, and the hook is
// never called.
TEST_F(ComputerService, UserOperatorTicketsSkipTheHook) {
  Online();
  hook_result_ = qor::Fail(domain::ErrForbidden, "never asked");
  auto ticket = service_->Ticket(Ctx(), Browser(bob_), ws_, "desk", kKindOperator, 1);
  ASSERT_TRUE(ticket) << ticket.error().Message();
  EXPECT_TRUE(service_->Inspect(Ctx(), *ticket));
  EXPECT_EQ(hook_calls_, 0);
}

// Inspection checks the ticket user's access again. A ticket minted while bob was a member stops
// working once his membership row is gone.
TEST_F(ComputerService, InspectionFollowsTheTicketUsersAccess) {
  Online();
  // This computer serves only the project bob cannot write in.
  Create(ann_, "private", ForProjects({private_project_}));
  ASSERT_TRUE(service_->Heartbeat(Ctx(), Device(ann_), ws_, "private", 1));
  auto ticket = service_->Ticket(Ctx(), Browser(bob_), ws_, "desk", kKindOperator, 1);
  ASSERT_TRUE(ticket);
  // bob cannot use a computer that serves only a project he does not write in.
  ExpectError(StatusOf(service_->Ticket(Ctx(), Browser(bob_), ws_, "private", kKindOperator, 1)),
              domain::ErrForbidden);
  // Deleting the row directly bypasses the service, so nothing but the next Inspect can notice the
  // change.
  auto removed = pool_->Exec(
      Ctx(), "DELETE FROM workspace_memberships WHERE workspace_id = $1 AND user_id = $2",
      {ws_, bob_});
  ASSERT_TRUE(removed);
  auto refused = service_->Inspect(Ctx(), *ticket);
  // Only the refusal is checked; its error kind is not asserted.
  ASSERT_FALSE(refused);
}

// Revoke is allowed for the computer's owner, or for a workspace member with "workspace.write".
TEST_F(ComputerService, RevokeNeedsWorkspaceWriteUnlessOwner) {
  Create(ann_, "anns");
  Create(bob_, "bobs");
  ExpectError(service_->Revoke(Ctx(), Browser(bob_), ws_, "anns", 1), domain::ErrForbidden);
  EXPECT_TRUE(service_->Revoke(Ctx(), Browser(bob_), ws_, "bobs", 1));
  Create(bob_, "bobs-2");
  // ann holds "workspace.write" as the workspace's owner.
  EXPECT_TRUE(service_->Revoke(Ctx(), Browser(ann_), ws_, "bobs-2", 1));
  // bob's refused revoke left ann's computer enabled.
  auto got = computers_->Get(Ctx(), ws_, "anns");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->enabled);
}

// The repository's guarded heartbeat and disconnect include the owner in their match. Another
// user's attempt matches no row and surfaces as ErrGeneration. Connect instead checks ownership
// itself and refuses as forbidden.
TEST_F(ComputerService, NonOwnersGetGenerationErrors) {
  Create(ann_, "anns");
  ExpectError(StatusOf(service_->Heartbeat(Ctx(), Device(bob_), ws_, "anns", 1)), ErrGeneration);
  ExpectError(service_->Disconnect(Ctx(), Device(bob_), ws_, "anns", 1), ErrGeneration);
  ExpectError(service_->Disconnect(Ctx(), Browser(bob_), ws_, "anns", 1), ErrGeneration);
  ExpectError(StatusOf(service_->Connect(Ctx(), Device(bob_), ws_, "anns", 1)),
              domain::ErrForbidden);
  // A browser session may disconnect its own computer.
  EXPECT_TRUE(service_->Disconnect(Ctx(), Browser(ann_), ws_, "anns", 1));
}

// Browser sessions are refused as forbidden, even when configuring an id that does not exist yet.
TEST_F(ComputerService, DeviceSessionsOnly) {
  Create(ann_, "anns");
  ExpectError(StatusOf(service_->Configure(Ctx(), Browser(ann_), ws_, "new", Wide())),
              domain::ErrForbidden);
  ExpectError(StatusOf(service_->Heartbeat(Ctx(), Browser(ann_), ws_, "anns", 1)),
              domain::ErrForbidden);
  ExpectError(StatusOf(service_->Connect(Ctx(), Browser(ann_), ws_, "anns", 1)),
              domain::ErrForbidden);
}

TEST_F(ComputerService, ConfigureChecks) {
  struct Case {
    const char* name;
    std::string user;
    std::string workspace;
    std::string computer;
    Configuration cfg;
    const qor::Sentinel* error;
  };
  // Wide uses consent version 2, and version 1 is rejected as invalid.
  Configuration consent1 = Wide();
  consent1.consent_version = 1;
  const Case kCases[] = {
      {"workspace-wide", ann_, ws_, "wide", Wide(), nullptr},
      {"bad computer id", ann_, ws_, "-bad", Wide(), &ErrInvalid},
      {"consent version 1", ann_, ws_, "c1", consent1, &ErrInvalid},
      {"a project bob writes in", bob_, ws_, "bob-shared", ForProjects({shared_project_}),
       nullptr},
      {"a project bob does not write in", bob_, ws_, "bob-private",
       ForProjects({shared_project_, private_project_}), &domain::ErrForbidden},
      {"a workspace id off the id rule", ann_, "not a uuid", "x", Wide(), &domain::ErrForbidden},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto made = service_->Configure(Ctx(), Device(c.user), c.workspace, c.computer, c.cfg);
    if (c.error == nullptr) {
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_EQ(made->owner_user_id, c.user);
      // updated_at equals the fake clock's t0_, which shows the service passes its own clock to
      // the repository.
      EXPECT_EQ(made->updated_at, t0_);
    } else {
      ExpectError(StatusOf(made), *c.error);
    }
  }
}

TEST_F(ComputerService, ListShowsOnlineUsableComputers) {
  auto ids = [&](const domain::Principal& p, std::string_view project) {
    auto list = service_->List(Ctx(), p, ws_, project);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (list) {
      for (const Computer& c : *list) out.push_back(c.id);
    }
    return out;
  };
  using Ids = std::vector<std::string>;
  // A workspace with no computers yields an empty list, not an error.
  EXPECT_EQ(ids(Browser(bob_), ""), Ids{});

  Create(ann_, "a-offline");
  Create(ann_, "b-wide");
  Create(ann_, "c-private", ForProjects({private_project_}));
  Create(ann_, "d-shared", ForProjects({private_project_, shared_project_}));
  // e-revoked is heartbeated and then revoked, so it is online but disabled.
  Create(ann_, "e-revoked");
  for (const char* id : {"b-wide", "c-private", "d-shared", "e-revoked"}) {
    ASSERT_TRUE(service_->Heartbeat(Ctx(), Device(ann_), ws_, id, 1));
  }
  ASSERT_TRUE(service_->Revoke(Ctx(), Browser(ann_), ws_, "e-revoked", 1));

  // a-offline never had a heartbeat and e-revoked is disabled, so both are left out. All five are
  // named "Desk", so the order falls back to id.
  EXPECT_EQ(ids(Browser(ann_), ""), (Ids{"b-wide", "c-private", "d-shared"}));
  // bob sees d-shared because one of its two projects is usable for him. c-private lists only the
  // project he cannot write in.
  EXPECT_EQ(ids(Browser(bob_), ""), (Ids{"b-wide", "d-shared"}));
  EXPECT_EQ(ids(Browser(bob_), shared_project_), (Ids{"b-wide", "d-shared"}));
  EXPECT_EQ(ids(Browser(ann_), private_project_), (Ids{"b-wide", "c-private", "d-shared"}));
  auto not_writer = service_->List(Ctx(), Browser(bob_), ws_, private_project_);
  // Asking for a project the principal cannot write in refuses the whole list, rather than
  // filtering it.
  ExpectError(StatusOf(not_writer), domain::ErrForbidden);

  // Every heartbeat is now 30 s old, so nothing is online.
  clock_.Advance(30s);
  EXPECT_EQ(ids(Browser(ann_), ""), Ids{});
}

// These computers were never heartbeated, yet CanUse accepts some of them. It decides access only
// and does not check whether a computer is online.
TEST_F(ComputerService, CanUse) {
  Computer wide = Create(ann_, "wide");
  Computer shared = Create(ann_, "shared", ForProjects({private_project_, shared_project_}));
  Computer priv = Create(ann_, "priv", ForProjects({private_project_}));
  struct Case {
    const char* name;
    domain::Principal principal;
    const Computer* computer;
    std::string project;
    bool ok;
  };
  // A principal with no user id is refused.
  domain::Principal nobody;
  const Case kCases[] = {
      {"workspace-wide, no project", Browser(bob_), &wide, "", true},
      {"workspace-wide, a project he writes in", Browser(bob_), &wide, shared_project_, true},
      {"workspace-wide, a project he only reads", Browser(bob_), &wide, private_project_, false},
      {"listed project", Browser(bob_), &shared, shared_project_, true},
      {"one usable project of two", Browser(bob_), &shared, "", true},
      {"no usable project", Browser(bob_), &priv, "", false},
      {"owner, a project not listed", Browser(ann_), &priv, shared_project_, false},
      {"no user", nobody, &wide, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::Status st = service_->CanUse(Ctx(), c.principal, *c.computer, c.project);
    // Every refusal is expected to be ErrForbidden, whatever its cause.
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_TRUE(st.error().Is(domain::ErrForbidden)) << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace keelhouse::computers
