/*
 * Runs the automation service against a real database through the RunTest fixture and checks the
 * results as rows, events and error kinds. AutomationAuthorizationPg covers registering, resolving
 * and binding authorizations, including child records, digest replacement, id limits,
 * execution-session visibility and version sharing across agents. AutomationReceiptPg covers
 * webhook delivery receipts. Tests build records with the Record helper and inspect tables through
 * the fixture's Rows, Text, Count and EventCount queries.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/keelhouse/internal/collaboration/automations.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::RunTest;

// Two distinct 64-character lowercase digests; the tests use an all-uppercase one as a form the
// digest check refuses.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

class AutomationAuthorizationPg : public RunTest {
 protected:
  // Builds an owner-authored record with no project, channel or source session, which takes the
  // write-access path in AuthorizeAutomation.
  AutomationAuthorization Record(std::string kind, std::string resource_id,
                                 std::string digest = kDigestA) {
    AutomationAuthorization a;
    a.workspace_id = f_.workspace_id;
    a.agent_id = agent_.id;
    a.kind = std::move(kind);
    a.resource_id = std::move(resource_id);
    a.definition_digest = std::move(digest);
    a.user_id = f_.owner_id;
    return a;
  }

  int64_t Executions() { return Rows("agent_automation_executions"); }
};

// Registration turns a child record away with Conflict, yet the same record binds directly when it
// uses a member's writable private session as its source.
TEST_F(AutomationAuthorizationPg, ChildIsBoundButNeverRegistered) {
  const std::string source = InsertSession("private", "", f_.member_id, {{f_.member_id, true}});
  AutomationAuthorization child = Record("child", "parent-run-1");
  child.user_id = f_.member_id;
  child.source_session_id = source;
  auto registered = service_->RegisterAutomationAuthorization(Ctx(), child);
  ASSERT_FALSE(registered);
  EXPECT_TRUE(registered.error().Is(domain::ErrConflict));

  auto role = service_->BindAutomationExecution(Ctx(), child, "child-run-1", "child-session-1");
  ASSERT_TRUE(role) << role.error().Message();
  // On the sourced path the member needs only read access to the agent, so the bind succeeds and
  // reports the member's role.
  EXPECT_EQ(*role, "member");
  EXPECT_EQ(Text("SELECT COALESCE(source_session_id, '') FROM agent_automation_executions "
                 "WHERE run_id = 'child-run-1'"),
            source);

  // Without write access in the source session the same child is refused.
  const std::string read_only = InsertSession("private", "", f_.member_id, {{f_.member_id, false}});
  // The member is a participant here but without write access, so the source-session query returns
  // no row.
  child.source_session_id = read_only;
  auto refused = service_->BindAutomationExecution(Ctx(), child, "child-run-2", "child-session-2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden));
}

// A second registration of the same workflow overwrites the single row, bumps its version to 2,
// and adds a second event whose version is also 2.
TEST_F(AutomationAuthorizationPg, RegisteringAgainReplacesTheDigest) {
  ASSERT_TRUE(service_->RegisterAutomationAuthorization(Ctx(), Record("workflow", "wf-1")));
  auto second =
      service_->RegisterAutomationAuthorization(Ctx(), Record("workflow", "wf-1", kDigestB));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->version, 2);
  EXPECT_EQ(Rows("agent_automation_authorizations"), 1);
  EXPECT_EQ(Text("SELECT definition_digest FROM agent_automation_authorizations"), kDigestB);
  EXPECT_EQ(EventCount("agent.automation.authorized"), 2);
  EXPECT_EQ(Count("SELECT max(aggregate_version) FROM collaboration_events "
                  "WHERE event_type = 'agent.automation.authorized'"),
            2);
}

// Each bad record fails the input check with Conflict before any access check; the kind, a leading
// dash in the id, an uppercase digest or a missing author is each enough.
TEST_F(AutomationAuthorizationPg, RegistrationRefusesBadRecords) {
  struct Case {
    const char* name;
    AutomationAuthorization record;
  };
  AutomationAuthorization no_author = Record("workflow", "wf-1");
  no_author.user_id.clear();
  const Case cases[] = {
      {"kind", Record("document", "wf-1")},
      {"resource id", Record("workflow", "-wf")},
      {"digest", Record("workflow", "wf-1", std::string(64, 'A'))},
      {"author", no_author},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service_->RegisterAutomationAuthorization(Ctx(), c.record);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  }
  // A member may read but not write the agent.
  AutomationAuthorization member = Record("workflow", "wf-1");
  member.user_id = f_.member_id;
  auto refused = service_->RegisterAutomationAuthorization(Ctx(), member);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden));
  // Neither the loop nor the member attempt leaves a row behind.
  EXPECT_EQ(Rows("agent_automation_authorizations"), 0);
}

// An admin re-registering with digest B takes over authorship, so resolution returns the admin's
// role at version 2.
TEST_F(AutomationAuthorizationPg, ResolveNeedsTheCurrentDigestAndAuthor) {
  ASSERT_TRUE(service_->RegisterAutomationAuthorization(Ctx(), Record("workflow", "wf-1")));
  AutomationAuthorization admin = Record("workflow", "wf-1", kDigestB);
  admin.user_id = f_.admin_id;
  ASSERT_TRUE(service_->RegisterAutomationAuthorization(Ctx(), admin));

  auto ok = service_->ResolveAutomationAuthorization(Ctx(), f_.workspace_id, agent_.id,
                                                     "workflow", "wf-1", kDigestB);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->role, "admin");
  EXPECT_EQ(ok->authorization.user_id, f_.admin_id);
  EXPECT_EQ(ok->authorization.version, 2);

  struct Case {
    const char* name;
    std::string digest;
  };
  // Uppercase B fails the digest pattern; digest A is well formed but has been replaced.
  const Case cases[] = {{"upper case", std::string(64, 'B')}, {"older definition", kDigestA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service_->ResolveAutomationAuthorization(Ctx(), f_.workspace_id, agent_.id,
                                                      "workflow", "wf-1", c.digest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrForbidden));
  }
  // No authorization row exists for wf-2, and that surfaces as NotFound rather than Forbidden.
  auto missing = service_->ResolveAutomationAuthorization(Ctx(), f_.workspace_id, agent_.id,
                                                          "workflow", "wf-2", kDigestB);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));

  // Removing the stored author's membership makes the re-run access check fail even though the
  // digest still matches.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "DELETE FROM workspace_memberships WHERE workspace_id = $1::uuid "
                          "AND user_id = $2::uuid",
                          {f_.workspace_id, f_.admin_id}));
  auto gone = service_->ResolveAutomationAuthorization(Ctx(), f_.workspace_id, agent_.id,
                                                       "workflow", "wf-1", kDigestB);
  EXPECT_FALSE(gone);
}

// The second bind of run-1 hits the same-execution check, so only one session, participant,
// execution and event exist afterwards.
TEST_F(AutomationAuthorizationPg, BindingTheSameRunAgainChangesNothing) {
  const AutomationAuthorization record = Record("workflow", "wf-1");
  for (int i = 0; i < 2; ++i) {
    auto role = service_->BindAutomationExecution(Ctx(), record, "run-1", "exec-session-1");
    ASSERT_TRUE(role) << role.error().Message();
    EXPECT_EQ(*role, "owner");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM agent_sessions WHERE id = 'exec-session-1'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_session_participants "
                  "WHERE session_id = 'exec-session-1' AND can_write"),
            1);
  EXPECT_EQ(Executions(), 1);
  EXPECT_EQ(EventCount("agent.automation.execution_authorized"), 1);
  // The execution session is inserted directly, not through a session-created event.
  EXPECT_EQ(EventCount("agent.session.created"), 0);

  // A new run that reuses an existing session id fails with Conflict and adds no execution.
  auto reused = service_->BindAutomationExecution(Ctx(), record, "run-2", "exec-session-1");
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().Is(domain::ErrConflict));
  EXPECT_EQ(Executions(), 1);
}

// Ids are checked before access: 129 characters, a leading dash or an empty value is Conflict,
// while 128 characters is accepted.
TEST_F(AutomationAuthorizationPg, BindRefusesRunAndSessionIds) {
  struct Case {
    const char* name;
    std::string run_id;
    std::string session_id;
  };
  const Case cases[] = {
      {"run id of 129", std::string(129, 'r'), "s-1"},
      {"run id with a leading dash", "-run", "s-1"},
      {"empty session id", "run-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service_->BindAutomationExecution(Ctx(), Record("workflow", "wf-1"), c.run_id,
                                               c.session_id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  }
  auto longest = service_->BindAutomationExecution(Ctx(), Record("workflow", "wf-1"),
                                                   std::string(128, 'r'), "s-1");
  EXPECT_TRUE(longest) << longest.error().Message();
}

// Binds one scheduled task under three scopes and checks each session's visibility: channel wins
// over project, and with neither set the session is private.
TEST_F(AutomationAuthorizationPg, ExecutionSessionVisibilityFollowsTheScope) {
  // Channels on for this case: a channel-scoped record needs them.
  auto open = NewService();
  ASSERT_TRUE(open);
  // Creates a channel in the general project so the channel case has a real id.
  const std::string channel = Text(
      "INSERT INTO channels (workspace_id, project_id, name) VALUES ($1::uuid, $2, 'ops') "
      "RETURNING id",
      {f_.workspace_id, f_.general_project_id});
  struct Case {
    const char* name;
    std::string project_id;
    std::string channel_id;
    const char* visibility;
  };
  const Case cases[] = {
      {"channel", f_.general_project_id, channel, "channel"},
      {"project", f_.general_project_id, "", "project"},
      {"neither", "", "", "private"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutomationAuthorization record = Record("scheduled_task", "task-1");
    record.project_id = c.project_id;
    record.channel_id = c.channel_id;
    // Each case needs a fresh session id, which also serves as the run id.
    const std::string session = "vis-session-" + std::to_string(++n);
    auto role = open->BindAutomationExecution(Ctx(), record, session, session);
    ASSERT_TRUE(role) << role.error().Message();
    EXPECT_EQ(Text("SELECT visibility FROM agent_sessions WHERE id = $1", {session}),
              c.visibility);
  }
}

// With one resource id shared across agents and kinds, the other agent's row starts at version 1
// but its event takes 2. The event kind then takes 3, and the first agent's row version 2 is
// already taken, so it gets 4.
TEST_F(AutomationAuthorizationPg, SameIdsOfAnotherAgentGetTheirOwnEvents) {
  Agent other = MakeAgent("Other");
  ASSERT_TRUE(service_->RegisterAutomationAuthorization(Ctx(), Record("workflow", "shared-1")));
  AutomationAuthorization second = Record("workflow", "shared-1");
  second.agent_id = other.id;
  auto other_agent = service_->RegisterAutomationAuthorization(Ctx(), second);
  ASSERT_TRUE(other_agent) << other_agent.error().Message();
  EXPECT_EQ(other_agent->version, 1);
  auto other_kind =
      service_->RegisterAutomationAuthorization(Ctx(), Record("event", "shared-1"));
  ASSERT_TRUE(other_kind) << other_kind.error().Message();
  // The first agent's next registration takes the next free version too.
  ASSERT_TRUE(service_->RegisterAutomationAuthorization(Ctx(), Record("workflow", "shared-1")));
  EXPECT_EQ(Text("SELECT string_agg(aggregate_version::text, ',' ORDER BY sequence) "
                 "FROM collaboration_events WHERE aggregate_id = 'shared-1'"),
            "1,2,3,4");

  // Three bindings with the same run id but a different agent or kind each write their own
  // execution event.
  ASSERT_TRUE(service_->BindAutomationExecution(Ctx(), Record("workflow", "shared-1"),
                                                "shared-run", "shared-s1"));
  ASSERT_TRUE(service_->BindAutomationExecution(Ctx(), second, "shared-run", "shared-s2"));
  ASSERT_TRUE(service_->BindAutomationExecution(Ctx(), Record("event", "shared-1"),
                                                "shared-run", "shared-s3"));
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE aggregate_id = 'shared-run'"),
            3);
}

// Uses the fixture unchanged.
class AutomationReceiptPg : public RunTest {};

// Recording the same delivery twice writes one receipt and one event.
TEST_F(AutomationReceiptPg, FirstDeliveryWritesOneRowAndEvent) {
  const int64_t before = LastSequence();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(service_->RecordAutomationWebhookReceipt(Ctx(), f_.workspace_id, agent_.id,
                                                         "evt-1", "dlv-1"));
  }
  EXPECT_EQ(Rows("agent_webhook_receipts"), 1);
  auto events = EventsAfter(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "agent.event.received");
  EXPECT_EQ(events[0].aggregate_id, "dlv-1");
  EXPECT_EQ(events[0].version, 1);
  // The event is scoped to the agent and versioned from 1 under the delivery id.
  EXPECT_EQ(events[0].scope, "agent/" + agent_.id);
  EXPECT_EQ(events[0].payload, R"({"eventId": "evt-1", "deliveryId": "dlv-1"})");

  // Reusing the delivery id for another event is Conflict, and the first event id stays stored.
  auto reused = service_->RecordAutomationWebhookReceipt(Ctx(), f_.workspace_id, agent_.id,
                                                         "evt-2", "dlv-1");
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().Is(domain::ErrConflict));
  EXPECT_EQ(Text("SELECT event_id FROM agent_webhook_receipts"), "evt-1");
}

// The same delivery id under another agent is a separate receipt, but its event shares the
// delivery-id counter and so gets version 2.
TEST_F(AutomationReceiptPg, AnotherAgentsDeliveryIsSeparate) {
  Agent other = MakeAgent("Other");
  ASSERT_TRUE(service_->RecordAutomationWebhookReceipt(Ctx(), f_.workspace_id, agent_.id,
                                                       "evt-1", "dlv-1"));
  auto second = service_->RecordAutomationWebhookReceipt(Ctx(), f_.workspace_id, other.id,
                                                         "evt-1", "dlv-1");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Rows("agent_webhook_receipts"), 2);
  EXPECT_EQ(Text("SELECT string_agg(aggregate_version::text || scope_id, ',' ORDER BY sequence) "
                 "FROM collaboration_events WHERE event_type = 'agent.event.received'"),
            "1" + agent_.id + ",2" + other.id);
}

// Delivery ids must be non-empty, at most 128 characters, and must not start with an underscore or
// dash. An unknown agent also fails with Conflict.
TEST_F(AutomationReceiptPg, IdentifierRules) {
  struct Case {
    const char* name;
    std::string agent_id;
    std::string delivery_id;
    bool ok;
  };
  const Case cases[] = {
      {"128 characters", agent_.id, std::string(128, 'd'), true},
      {"129 characters", agent_.id, std::string(129, 'd'), false},
      {"empty", agent_.id, "", false},
      {"leading underscore", agent_.id, "_d", false},
      {"leading dash", agent_.id, "-d", false},
      {"unknown agent", "agt-missing", "d-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service_->RecordAutomationWebhookReceipt(Ctx(), f_.workspace_id, c.agent_id, "evt",
                                                      c.delivery_id);
    EXPECT_EQ(bool(s), c.ok);
    if (!s) {
      EXPECT_TRUE(s.error().Is(domain::ErrConflict)) << s.error().Message();
    }
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
