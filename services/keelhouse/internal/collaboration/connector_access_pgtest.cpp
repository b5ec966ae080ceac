/*
 * Postgres-backed tests for resolving connector access, credential and OAuth targets, managed
 * state, and appending installation audit events and usage outcomes. ConnectorAccessTest sets up
 * three agents, a connected gmail installation and a session without a project in which the owner
 * writes and the member only participates. Resolve goes through the service, and Expect checks
 * sorted tool lists and the access class they imply. AuditTest adds connected imap_smtp and
 * clickup installations and a default owner scope. It checks that audit events replay
 * idempotently, that any change conflicts, and that usage outcomes need an earlier audit event.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/managed_state.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/connector_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;
using testdata::InsertProjectMember;

// Takes its argument by value and returns it sorted, to match the map order of the resolved tool
// lists.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Concatenates and sorts but keeps duplicates, so it matches the deduplicated result only while
// the two catalog lists share no name.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return Sorted(std::move(a));
}

class ConnectorAccessTest : public testdata::ConnectorTest {
 protected:
  // The early return stops a broken base setup from cascading into further failures.
  void SetUp() override {
    ConnectorTest::SetUp();
    if (HasFatalFailure()) return;
    wide_ = MakeAgent("Wide");
    other_ = MakeAgent("Other");
    // restricted_ is granted only the public project, which the Reachability case "restricted
    // agent outside its projects" relies on.
    restricted_ = MakeAgent("Restricted", false, std::vector<std::string>{f_.public_project_id});
    gmail_ = Connected("gmail", "gmail", "outreach");
    // Each pair is a user and whether that participant may write. The member joins as a
    // non-writer, so the member gets read tools only on this session.
    session_ = InsertSession(wide_, "", {{f_.owner_id, true}, {f_.member_id, false}});
  }

  // Installs and connects, then records the connection id under the installation id, or "" if
  // connecting failed. EXPECT rather than ASSERT lets the calling test go on.
  ConnectorInstallation Connected(const std::string& catalog, const std::string& provider,
                                  const std::string& category, const std::string& project = "") {
    ConnectorInstallation i = Install(catalog, project);
    auto c = Connect(i.id, provider, category);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    connection_[i.id] = c ? *c : "";
    return i;
  }

  // Resolves through the service as `user`, passing the agent's id, the session and an optional
  // claimed project.
  Result<ConnectorInstallationAccess> Resolve(const std::string& user, const std::string& id,
                                              const Agent& agent, const std::string& session,
                                              const std::string& project = "") {
    return service_->ResolveConnectorInstallationAccess(Ctx(), As(user), f_.workspace_id, id,
                                                        agent.id, session, project);
  }

  Agent wide_;
  Agent other_;
  Agent restricted_;
  ConnectorInstallation gmail_;
  std::string session_;
  // Maps installation id to connection id. The tests use it to look up the connection's handle and
  // to degrade that connection directly.
  std::map<std::string, std::string> connection_;
};

// A null error means success is expected, with exactly these sorted tool lists.
struct ConnectorAccessWant {
  const qor::Sentinel* error = nullptr;
  std::vector<std::string> tools;
  std::vector<std::string> write_tools;
};

// The expected access class follows from want.write_tools, in the same way the production code
// derives it from the writable tools actually held.
void Expect(const Result<ConnectorInstallationAccess>& got, const ConnectorAccessWant& want) {
  if (want.error != nullptr) {
    ASSERT_FALSE(got) << "tools: " << got->tool_names.size();
    EXPECT_TRUE(got.error().Is(*want.error)) << got.error().Message();
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->tool_names, want.tools);
  EXPECT_EQ(got->write_tool_names, want.write_tools);
  EXPECT_EQ(got->access_class, want.write_tools.empty() ? "read" : "write");
}

// The owner, a writing participant, gets the catalog's read and agent tools. The member, a
// non-writing participant, gets the read tools only.
TEST_F(ConnectorAccessTest, GmailAnswers) {
  const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry("gmail");
  const auto read = Sorted(entry->item.read_tools);
  const auto write = Sorted(entry->item.agent_tools);
  const auto all = Join(entry->item.read_tools, entry->item.agent_tools);

  auto writer = Resolve(f_.owner_id, gmail_.id, wide_, session_);
  Expect(writer, {nullptr, all, write});
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->execution_kind, "legacy_connection");
  // The connection's handle stands for it.
  const std::string handle =
      Text("SELECT handle FROM connections WHERE id = $1::uuid", {connection_[gmail_.id]});
  EXPECT_EQ(writer->legacy_connection_id, handle);
  EXPECT_NE(EncodeRecord(*writer).find("\"connection_id\":\"" + handle + "\""),
            std::string::npos);
  Expect(Resolve(f_.member_id, gmail_.id, wide_, session_), {nullptr, read, {}});
  auto reader = Resolve(f_.member_id, gmail_.id, wide_, session_);
  ASSERT_TRUE(reader);
  // The member holds no writable tool, so the encoded record has write_tool_names set to null
  // rather than [].
  EXPECT_NE(EncodeRecord(*reader).find("\"write_tool_names\":null"), std::string::npos);

  // An explicit write grant does not make a non-writer write; a sentinel row on a legacy
  // installation adds nothing.
  ASSERT_TRUE(service_->ReplaceExplicitConnectorGrants(Ctx(), As(f_.owner_id), f_.workspace_id,
                                                       gmail_.id, {{wide_.id}}));
  // A sentinel write row on a legacy installation is skipped, so other_ below gets just the
  // catalog's implicit tools, the same as wide_.
  InsertGrant(gmail_.id, other_.id, {std::string(kCustomMCPAllTools)}, "write");
  const std::string other_session = InsertSession(other_, "", {{f_.owner_id, true}});
  Expect(Resolve(f_.member_id, gmail_.id, wide_, session_), {nullptr, read, {}});
  Expect(Resolve(f_.owner_id, gmail_.id, other_, other_session), {nullptr, all, write});

  // Operators and viewers never write, even as writing participants.
  for (const char* role : {"operator", "viewer"}) {
    SCOPED_TRACE(role);
    const std::string user = InsertMember(role);
    const std::string s = InsertSession(wide_, "", {{user, true}});
    Expect(Resolve(user, gmail_.id, wide_, s), {nullptr, read, {}});
  }
}

// Only the own install gets the agent's sentinel grant, through ReplaceExplicitConnectorGrants.
// The member cannot write, so that write row is dropped and nothing remains. The all-agents
// sentinel row is not the agent's own, and the install with no grant holds no tools, so both are
// refused.
TEST_F(ConnectorAccessTest, CustomMCPNeedsTheAgentsOwnWriteGrant) {
  const std::string config = R"({"endpoint":"https://mcp.example.com/v1"})";
  const ConnectorInstallation own = Install("custom-mcp", "", config);
  const ConnectorInstallation all_agents = Install("custom-mcp", "", config);
  const ConnectorInstallation none = Install("custom-mcp", "", config);
  ASSERT_TRUE(service_->ReplaceExplicitConnectorGrants(Ctx(), As(f_.owner_id), f_.workspace_id,
                                                       own.id, {{wide_.id}}));
  InsertGrant(all_agents.id, "", {std::string(kCustomMCPAllTools)}, "write");
  const std::vector<std::string> sentinel = {std::string(kCustomMCPAllTools)};

  auto got = Resolve(f_.owner_id, own.id, wide_, session_);
  Expect(got, {nullptr, sentinel, sentinel});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->execution_kind, "custom_mcp");
  EXPECT_EQ(got->endpoint, "https://mcp.example.com/v1");
  EXPECT_EQ(got->legacy_connection_id, "");
  Expect(Resolve(f_.member_id, own.id, wide_, session_), {&domain::ErrForbidden, {}, {}});
  Expect(Resolve(f_.owner_id, all_agents.id, wide_, session_), {&domain::ErrForbidden, {}, {}});
  Expect(Resolve(f_.owner_id, none.id, wide_, session_), {&domain::ErrForbidden, {}, {}});
}

// GitHub gives no implicit catalog tools here, so without a usable grant the result is refused. A
// 129-character name exceeds the 128 limit and is skipped.
TEST_F(ConnectorAccessTest, GrantsWithoutCatalogTools) {
  const ConnectorInstallation github = Connected("github", "github", "files");
  Expect(Resolve(f_.owner_id, github.id, wide_, session_), {&domain::ErrForbidden, {}, {}});
  const std::string too_long(129, 't');
  InsertGrant(github.id, wide_.id, {too_long}, "read");
  Expect(Resolve(f_.owner_id, github.id, wide_, session_), {&domain::ErrForbidden, {}, {}});
  const std::string other_session = InsertSession(other_, "", {{f_.owner_id, true}});
  // This grant belongs to other_, so wide_ never sees it. For other_, the overlong name is dropped
  // and the valid one is kept.
  InsertGrant(github.id, other_.id, {too_long, "files.github.repos.list"}, "read");
  Expect(Resolve(f_.owner_id, github.id, other_, other_session),
         {nullptr, {"files.github.repos.list"}, {}});
}

TEST_F(ConnectorAccessTest, Reachability) {
  const ConnectorInstallation project = Connected("gmail", "gmail", "outreach", f_.public_project_id);
  const std::string in_public =
      InsertSession(wide_, f_.public_project_id, {{f_.owner_id, true}, {f_.member_id, true}});
  const std::string in_private = InsertSession(wide_, f_.private_project_id, {{f_.owner_id, true}});
  const std::string restricted_private =
      InsertSession(restricted_, f_.private_project_id, {{f_.owner_id, true}});
  const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry("gmail");
  const auto read = Sorted(entry->item.read_tools);
  const auto all = Join(entry->item.read_tools, entry->item.agent_tools);
  const auto write = Sorted(entry->item.agent_tools);

  struct Case {
    const char* name;
    std::string user;
    std::string installation;
    const Agent* agent;
    std::string session;
    std::string project;
    ConnectorAccessWant want;
  };
  const Case cases[] = {
      {"project installation from its project", f_.owner_id, project.id, &wide_, in_public,
       f_.public_project_id, {nullptr, all, write}},
      {"from another project's session", f_.owner_id, project.id, &wide_, in_private, "",
       {&domain::ErrNotFound, {}, {}}},
      {"naming the other project", f_.owner_id, project.id, &wide_, in_private,
       f_.private_project_id, {&domain::ErrForbidden, {}, {}}},
      {"from a session without project", f_.owner_id, project.id, &wide_, session_, "",
       {&domain::ErrNotFound, {}, {}}},
      {"workspace installation from a project session", f_.owner_id, gmail_.id, &wide_,
       in_public, f_.public_project_id, {nullptr, all, write}},
      {"restricted agent outside its projects", f_.owner_id, gmail_.id, &restricted_,
       restricted_private, f_.private_project_id, {&domain::ErrNotFound, {}, {}}},
      {"member without write role in the project", f_.member_id, gmail_.id, &wide_, in_public,
       f_.public_project_id, {nullptr, read, {}}},
      {"empty session", f_.owner_id, gmail_.id, &wide_, "", "", {&domain::ErrForbidden, {}, {}}},
  };
  // Each case resolves through the service with the case's user, agent, session and claimed
  // project.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(Resolve(c.user, c.installation, *c.agent, c.session, c.project), c.want);
  }

  // The repository's own checks, past the access decision.
  auto mismatch = ConnectorInstallationAccessFor(*db_, Ctx(), f_.workspace_id, gmail_.id,
                                                 wide_.id, in_public, "", f_.owner_id, false);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(domain::ErrForbidden));
  // Degrading only the legacy connection while the installation stays connected shows that the
  // query's connection filter alone yields ErrNotFound.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE connections SET status = 'degraded' WHERE id = $1::uuid",
                          {connection_[gmail_.id]}));
  ASSERT_TRUE(pool_->Exec(
      Ctx(), "UPDATE connector_installations SET status = 'connected' WHERE id = $1", {gmail_.id}));
  auto unconnected = ConnectorInstallationAccessFor(*db_, Ctx(), f_.workspace_id, gmail_.id,
                                                    wide_.id, session_, "", f_.owner_id, false);
  ASSERT_FALSE(unconnected);
  EXPECT_TRUE(unconnected.error().Is(domain::ErrNotFound));
}

// Inspection uses the installation's own project instead of a session. The member writes only
// after gaining a contributor role in that project, and an unknown installation id gives
// ErrNotFound.
TEST_F(ConnectorAccessTest, InspectWithholdsWritesWithoutAProjectRole) {
  const ConnectorInstallation project = Connected("gmail", "gmail", "outreach", f_.public_project_id);
  const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry("gmail");
  auto inspect = [&](const std::string& user) {
    return service_->InspectConnectorInstallation(Ctx(), As(user), f_.workspace_id, project.id,
                                                  wide_.id);
  };
  Expect(inspect(f_.owner_id), {nullptr, Join(entry->item.read_tools, entry->item.agent_tools),
                                Sorted(entry->item.agent_tools)});
  Expect(inspect(f_.member_id), {nullptr, Sorted(entry->item.read_tools), {}});
  ASSERT_TRUE(InsertProjectMember(*pool_, Ctx(), f_.workspace_id, f_.public_project_id,
                                  f_.member_id, "contributor"));
  Expect(inspect(f_.member_id), {nullptr, Join(entry->item.read_tools, entry->item.agent_tools),
                                 Sorted(entry->item.agent_tools)});
  auto missing = service_->InspectConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id,
                                                        "cni_missing", wide_.id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

// The github installation resolves to no tools and is left out of the managed state, so only gmail
// is listed, with the tool count expected for it.
TEST_F(ConnectorAccessTest, ManagedStateListsOnlyUsableInstallations) {
  const ConnectorInstallation github = Connected("github", "github", "files");
  ServiceConnectorAccess access(*service_);
  service_->ConfigureManagedState({.connectors = &access, .retry = {}});
  ResourceScope scope;
  scope.workspace_id = f_.workspace_id;
  scope.agent_id = wide_.id;
  scope.session_id = session_;
  auto state = service_->ManagedState(Ctx(), As(f_.owner_id), scope);
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_EQ(state->connectors.size(), 1u);
  EXPECT_EQ(state->connectors[0].id, gmail_.id);
  EXPECT_EQ(state->connectors[0].tool_names.size(), 7u);
}

// Each installation is checked against both the credential and the OAuth lookup, and each kind of
// install passes at most one of them. A null expectation means the call must succeed and return
// the same id. Revoked installations are not found by either lookup.
TEST_F(ConnectorAccessTest, CredentialAndOAuthTargets) {
  const ConnectorInstallation vantro = Install("vantro");
  const ConnectorInstallation vantro_project = Install("vantro", f_.public_project_id);
  const ConnectorInstallation gmail = Install("gmail");
  const ConnectorInstallation gmail_project = Install("gmail", f_.public_project_id);
  const ConnectorInstallation pipeboard = Install("pipeboard");
  const ConnectorInstallation degraded = Install("imap_smtp");
  ASSERT_TRUE(Connect(degraded.id, "imap_smtp", "outreach", "degraded"));
  const ConnectorInstallation connected = Connected("imap_smtp", "imap_smtp", "outreach");
  const ConnectorInstallation revoked = Install("vantro");
  ASSERT_TRUE(
      service_->RevokeConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, revoked.id));
  // Connecting with no installation id leaves an installation whose catalog id is 'acme', and the
  // query below fetches it for the case "catalog id the catalog lacks".
  ASSERT_TRUE(Connect("", "acme", "files", "pending"));
  const std::string legacy = Text(
      "SELECT id FROM connector_installations WHERE workspace_id = $1::uuid AND catalog_id = "
      "'acme'",
      {f_.workspace_id});
  ASSERT_TRUE(InsertProjectMember(*pool_, Ctx(), f_.workspace_id, f_.public_project_id,
                                  f_.member_id, "manager"));
  // This second user is a plain workspace member with no role in the public project, unlike the
  // member who was just made its manager.
  const std::string viewer = InsertMember("member");

  struct Case {
    const char* name;
    std::string user;
    std::string id;
    const qor::Sentinel* credential;  // null: a target
    const qor::Sentinel* oauth;
  };
  const Case cases[] = {
      {"vantro", f_.owner_id, vantro.id, nullptr, &domain::ErrConflict},
      {"project vantro for its manager", f_.member_id, vantro_project.id, nullptr,
       &domain::ErrConflict},
      {"gmail", f_.owner_id, gmail.id, &domain::ErrConflict, nullptr},
      {"project gmail for its manager", f_.member_id, gmail_project.id, &domain::ErrConflict,
       nullptr},
      {"project gmail for a viewer", viewer, gmail_project.id, &domain::ErrConflict,
       &domain::ErrForbidden},
      {"workspace gmail for a member", f_.member_id, gmail.id, &domain::ErrConflict,
       &domain::ErrForbidden},
      {"pipeboard", f_.owner_id, pipeboard.id, nullptr, &domain::ErrConflict},
      {"degraded imap", f_.owner_id, degraded.id, nullptr, &domain::ErrConflict},
      {"connected imap", f_.owner_id, connected.id, &domain::ErrConflict, &domain::ErrConflict},
      {"catalog id the catalog lacks", f_.owner_id, legacy, &domain::ErrConflict,
       &domain::ErrConflict},
      {"revoked", f_.owner_id, revoked.id, &domain::ErrNotFound, &domain::ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto credential =
        service_->ConnectorCredentialTarget(Ctx(), As(c.user), f_.workspace_id, c.id);
    auto oauth = service_->ConnectorOAuthTarget(Ctx(), As(c.user), f_.workspace_id, c.id);
    // Pairs each result with its expected sentinel. The pointers let both results be checked in
    // one loop without copying them.
    for (auto [got, want] : {std::pair{&credential, c.credential}, std::pair{&oauth, c.oauth}}) {
      if (want == nullptr) {
        ASSERT_TRUE(*got) << got->error().Message();
        EXPECT_EQ((*got)->id, c.id);
      } else {
        ASSERT_FALSE(*got);
        EXPECT_TRUE(got->error().Is(*want)) << got->error().Message();
      }
    }
  }
}

class AuditTest : public ConnectorAccessTest {
 protected:
  void SetUp() override {
    ConnectorAccessTest::SetUp();
    if (HasFatalFailure()) return;
    imap_ = Connected("imap_smtp", "imap_smtp", "outreach");
    clickup_ = Connected("clickup", "clickup", "files");
    // The default audit scope is wide_ in session_ as the owner, with no project.
    scope_ = {wide_.id, session_, "", f_.owner_id};
  }

  // IDs, invocation and idempotency key all derive from `id`, so distinct events never collide by
  // accident. The metadata is deliberately unordered, nested and spaced so that replay and storage
  // can be checked against the canonical form.
  domain::InternalAuditEvent Event(std::string id, std::string operation, std::string risk,
                                   std::string provider = "clickup",
                                   std::string capability = "files") {
    domain::InternalAuditEvent e;
    e.event_id = id;
    e.invocation_id = "inv-" + id;
    e.idempotency_key = "key-" + id;
    e.actor = {"user", f_.owner_id};
    e.capability = std::move(capability);
    e.provider = std::move(provider);
    e.operation = std::move(operation);
    e.risk = std::move(risk);
    e.phase = "provider_started";
    e.payload_hash = std::string(64, 'a');
    e.occurred_at = qor::Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(1500);
    e.metadata.text = R"({"b": 1, "a": {"y": 2, "x": 1}})";
    return e;
  }

  Status Audit(const std::string& id, const domain::InternalAuditEvent& e,
               std::optional<ConnectorInstallationAuditScope> scope = std::nullopt) {
    return service_->AppendConnectorInstallationAudit(Ctx(), f_.workspace_id, id,
                                                      scope.value_or(scope_), e);
  }

  // Counts only audit rows for connector installations in the test workspace.
  int64_t AuditRows() {
    return Count("SELECT count(*) FROM audit_events WHERE workspace_id = $1::uuid "
                 "AND resource_type = 'connector_installation'",
                 {f_.workspace_id});
  }

  ConnectorInstallation imap_;
  ConnectorInstallation clickup_;
  ConnectorInstallationAuditScope scope_;
};

TEST_F(AuditTest, ReplaysAndChanges) {
  const int64_t seq = LastSequence();
  const auto e = Event("ev-1", "files.clickup.tasks.get", "read");
  ASSERT_TRUE(Audit(clickup_.id, e));
  auto respaced = e;
  // Same JSON, different spacing and key order. This must replay as the same event, and the row
  // must store the key-sorted form.
  respaced.metadata.text = R"({"a":{"x":1,"y":2},  "b":1})";
  Status replay = Audit(clickup_.id, respaced);
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(AuditRows(), 1);
  EXPECT_EQ(Text("SELECT metadata::text FROM audit_events WHERE event_id = 'ev-1'"),
            R"({"a": {"x": 1, "y": 2}, "b": 1})");

  struct Case {
    const char* name;
    void (*change)(domain::InternalAuditEvent&);
  };
  const Case cases[] = {
      {"risk", [](domain::InternalAuditEvent& x) { x.risk = "draft"; }},
      {"metadata", [](domain::InternalAuditEvent& x) { x.metadata.text = R"({"b":2})"; }},
      {"hash", [](domain::InternalAuditEvent& x) { x.payload_hash = std::string(64, 'b'); }},
      {"time", [](domain::InternalAuditEvent& x) { x.occurred_at += std::chrono::seconds(1); }},
      {"retry safe", [](domain::InternalAuditEvent& x) { x.provider_retry_safe = true; }},
      {"invocation", [](domain::InternalAuditEvent& x) { x.invocation_id = "other"; }},
  };
  // Each case changes one field of an already stored event. The change must conflict without
  // adding a row or advancing the sequence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = e;
    c.change(changed);
    Status s = Audit(clickup_.id, changed);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrConflict)) << s.error().Message();
  }
  EXPECT_EQ(AuditRows(), 1);
  EXPECT_EQ(LastSequence(), seq);
}

TEST_F(AuditTest, EventRules) {
  struct Case {
    const char* name;
    domain::InternalAuditEvent event;
    std::string installation;
    const qor::Sentinel* error;
  };
  auto metadata = [&](std::string text) {
    auto e = Event("m-" + std::to_string(text.size()) + text.substr(0, 1), "files.clickup.tasks.get",
                   "read");
    e.metadata.text = std::move(text);
    return e;
  };
  auto retry_safe_send =
      Event("send-safe", "outreach.imap.messages.send", "publish", "imap_smtp", "outreach");
  retry_safe_send.provider_retry_safe = true;
  auto no_prefix = Event("np", "files.tasks.get", "read");
  const Case cases[] = {
      {"metadata null", metadata("null"), clickup_.id, &domain::ErrConflict},
      {"metadata array", metadata("[]"), clickup_.id, &domain::ErrConflict},
      {"metadata string", metadata("\"x\""), clickup_.id, &domain::ErrConflict},
      {"object then object", metadata("{} {}"), clickup_.id, &domain::ErrConflict},
      {"object then number", metadata("{} 7"), clickup_.id, nullptr},
      {"metadata absent", metadata(""), clickup_.id, nullptr},
      {"imap send retry safe", retry_safe_send, imap_.id, &domain::ErrConflict},
      {"imap read as draft",
       Event("draft", "outreach.imap.messages.get", "draft", "imap_smtp", "outreach"), imap_.id,
       &domain::ErrConflict},
      {"clickup without prefix", no_prefix, clickup_.id, &domain::ErrConflict},
      {"clickup raw", Event("raw", "files.clickup.tasks.get", "raw"), clickup_.id,
       &domain::ErrConflict},
      {"provider differs from the installation",
       Event("pd", "outreach.imap.messages.get", "read", "imap_smtp", "outreach"), clickup_.id,
       &domain::ErrForbidden},
      {"tool outside the catalog", Event("tc", "files.clickup.nothing", "read"), clickup_.id,
       &domain::ErrForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = Audit(c.installation, c.event);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(*c.error)) << s.error().Message();
    }
  }
  EXPECT_EQ(Text("SELECT metadata::text FROM audit_events WHERE event_id = 'm-0'"), "{}");

  // A user id that is not a uuid conflicts, and an unknown workspace id gives ErrNotFound.
  auto not_uuid_user = scope_;
  not_uuid_user.user_id = "user-1";
  auto e = Event("u", "files.clickup.tasks.get", "read");
  e.actor.id = "user-1";
  EXPECT_TRUE(Audit(clickup_.id, e, not_uuid_user).error().Is(domain::ErrConflict));
  EXPECT_TRUE(service_
                  ->AppendConnectorInstallationAudit(Ctx(), "not-a-workspace", clickup_.id,
                                                     scope_, Event("w", "files.clickup.tasks.get",
                                                                   "read"))
                  .error()
                  .Is(domain::ErrNotFound));
}

// An IMAP send is admitted once. Unlike a read, even an identical resend conflicts, as does
// another event reusing its invocation or idempotency key. A non-writing member's send is
// forbidden, so only one row remains.
TEST_F(AuditTest, IMAPSendIsAdmittedOnce) {
  const auto send = Event("s1", "outreach.imap.messages.send", "publish", "imap_smtp", "outreach");
  Status first = Audit(imap_.id, send);
  ASSERT_TRUE(first) << first.error().Message();
  auto same_invocation = send;
  same_invocation.event_id = "s2";
  same_invocation.idempotency_key = "key-other";
  auto same_key = send;
  same_key.event_id = "s3";
  same_key.invocation_id = "inv-other";
  for (const domain::InternalAuditEvent* e :
       std::vector<const domain::InternalAuditEvent*>{&send, &same_invocation, &same_key}) {
    SCOPED_TRACE(e->event_id);
    Status s = Audit(imap_.id, *e);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrConflict));
  }
  // A non-writing participant may not send.
  auto member_send =
      Event("s4", "outreach.imap.messages.send", "publish", "imap_smtp", "outreach");
  member_send.actor.id = f_.member_id;
  Status denied = Audit(imap_.id, member_send, ConnectorInstallationAuditScope{
                                                  wide_.id, session_, "", f_.member_id});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(domain::ErrForbidden)) << denied.error().Message();
  EXPECT_EQ(AuditRows(), 1);
}

// A write by a non-writing participant is forbidden, while the same call marked as a draft passes.
TEST_F(AuditTest, WriteRiskNeedsAWritingParticipant) {
  const ConnectorInstallationAuditScope member{wide_.id, session_, "", f_.member_id};
  auto write = Event("w1", "files.clickup.tasks.create", "write");
  write.actor.id = f_.member_id;
  Status s = Audit(clickup_.id, write, member);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrForbidden));
  auto draft = write;
  draft.event_id = "w2";
  draft.risk = "draft";
  Status passed = Audit(clickup_.id, draft, member);
  EXPECT_TRUE(passed) << passed.error().Message();

  // Custom MCP calls pass only as writes of the agent's own sentinel grant.
  const ConnectorInstallation custom =
      Install("custom-mcp", "", R"({"endpoint":"https://mcp.example.com"})");
  ASSERT_TRUE(service_->ReplaceExplicitConnectorGrants(Ctx(), As(f_.owner_id), f_.workspace_id,
                                                       custom.id, {{wide_.id}}));
  // With the agent's own sentinel grant, a custom MCP call passes as a write and is forbidden as a
  // read.
  EXPECT_TRUE(Audit(custom.id, Event("c1", "files.remote.anything", "write", "custom_mcp")));
  EXPECT_TRUE(Audit(custom.id, Event("c2", "files.remote.anything", "read", "custom_mcp"))
                  .error()
                  .Is(domain::ErrForbidden));
}

// An outcome before its audit event gives ErrNotFound. After the event, the first outcome is
// stored and an identical post replays. A second outcome id or a changed attempt count conflicts,
// one row remains, and the sequence does not move past the value read after the audit event.
TEST_F(AuditTest, Outcomes) {
  const auto e = Event("ev-o", "files.clickup.tasks.get", "read");
  domain::UsageOutcome o;
  o.outcome_id = "out-1";
  o.invocation_id = e.invocation_id;
  o.idempotency_key = e.idempotency_key;
  o.operation = e.operation;
  o.outcome = "succeeded";
  o.provider_status = 200;
  o.attempt_count = 1;
  o.started_at = e.occurred_at + std::chrono::nanoseconds(300);
  o.finished_at = o.started_at;
  auto post = [&](const domain::UsageOutcome& x) {
    return service_->AppendConnectorInstallationUsageOutcome(Ctx(), f_.workspace_id, clickup_.id,
                                                             scope_, x);
  };
  Status early = post(o);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(domain::ErrNotFound));
  ASSERT_TRUE(Audit(clickup_.id, e));
  const int64_t seq = LastSequence();
  Status stored = post(o);
  ASSERT_TRUE(stored) << stored.error().Message();
  Status replay = post(o);
  EXPECT_TRUE(replay) << replay.error().Message();
  auto second = o;
  second.outcome_id = "out-2";
  Status refused = post(second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  auto changed = o;
  changed.attempt_count = 2;
  EXPECT_TRUE(post(changed).error().Is(domain::ErrConflict));
  EXPECT_EQ(Count("SELECT count(*) FROM connector_installation_usage_outcomes "
                  "WHERE workspace_id = $1::uuid",
                  {f_.workspace_id}),
            1);
  EXPECT_EQ(LastSequence(), seq);
}

}  // namespace
}  // namespace keelhouse::collaboration
