/*
 * Runs the collaboration Service's connector methods against a live database and checks both the
 * returned values and the rows and events they leave behind. The ConnectorTest fixture supplies
 * the service, the pool and helpers such as Install, Connect, MakeAgent, StatusOf, EventCount,
 * Text and Count. StatusOf renders an installation as "status/version", so many assertions follow
 * the version as each write bumps it. Steps inside a test depend on each other's order: later
 * checks expect the versions, sequences and grant ids that earlier calls produced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/connector_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;
using testdata::InsertProjectMember;
using testdata::InsertUser;

// Adds nothing to the fixture; it only groups the installation tests under their own name.
class InstallationsTest : public testdata::ConnectorTest {};

// Reading the catalog needs workspace read: the guest gets all 13 public entries, while a freshly
// inserted user with no membership is refused.
TEST_F(InstallationsTest, CatalogNeedsWorkspaceRead) {
  auto items = service_->ConnectorCatalog(Ctx(), As(f_.guest_id), f_.workspace_id);
  ASSERT_TRUE(items) << items.error().Message();
  // 13 is the size of the public catalog, so adding or removing a catalog entry changes this
  // expectation.
  EXPECT_EQ(items->size(), 13u);
  auto stranger = InsertUser(*pool_, Ctx(), "stranger");
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(service_->ConnectorCatalog(Ctx(), As(*stranger), f_.workspace_id));
}

TEST_F(InstallationsTest, CreateRules) {
  const std::string long_endpoint = "https://example.com/" + std::string(2028, 'a');
  struct Case {
    const char* name;
    std::string catalog;
    std::string scope;
    std::string project;
    std::string display_name;
    std::string config;
    const qor::Sentinel* error;  // null: created
    // The config as the database renders it with config::text, which puts a space after each
    // colon, so it differs in spacing from the input text.
    std::string want_config;
    std::string want_status;
  };
  const std::string pub = f_.public_project_id;
  // Custom MCP endpoints are trimmed, lowercased and stripped of a trailing host dot, and are
  // refused for http, an explicit port, a query, a fragment, user info, localhost names, IP
  // literals, extra keys, a trailing second JSON value or more than 2048 bytes. For gmail, null,
  // {} and an absent config are all stored as {} with status "pending". A key that looks like a
  // secret is ErrForbidden rather than ErrConflict, and " gmail " shows that the catalog id is
  // trimmed.
  const Case cases[] = {
      {"custom MCP normalised", "custom-mcp", "workspace", "", "MCP",
       R"({"endpoint":"  https://MCP.Example.com./v1  "})", nullptr,
       R"({"endpoint": "https://mcp.example.com/v1"})", "connected"},
      {"http", "custom-mcp", "workspace", "", "MCP", R"({"endpoint":"http://mcp.example.com"})",
       &domain::ErrConflict, "", ""},
      {"port 443", "custom-mcp", "workspace", "", "MCP",
       R"({"endpoint":"https://mcp.example.com:443"})", &domain::ErrConflict, "", ""},
      {"query", "custom-mcp", "workspace", "", "MCP", R"({"endpoint":"https://a.example.com/?x"})",
       &domain::ErrConflict, "", ""},
      {"fragment", "custom-mcp", "workspace", "", "MCP",
       R"({"endpoint":"https://a.example.com/#x"})", &domain::ErrConflict, "", ""},
      {"user", "custom-mcp", "workspace", "", "MCP", R"({"endpoint":"https://u@a.example.com"})",
       &domain::ErrConflict, "", ""},
      {"localhost", "custom-mcp", "workspace", "", "MCP", R"({"endpoint":"https://localhost"})",
       &domain::ErrConflict, "", ""},
      {"x.localhost", "custom-mcp", "workspace", "", "MCP",
       R"({"endpoint":"https://x.localhost"})", &domain::ErrConflict, "", ""},
      {"ipv4", "custom-mcp", "workspace", "", "MCP", R"({"endpoint":"https://192.0.2.1"})",
       &domain::ErrConflict, "", ""},
      {"ipv6", "custom-mcp", "workspace", "", "MCP", R"({"endpoint":"https://[2001:db8::1]"})",
       &domain::ErrConflict, "", ""},
      {"second key", "custom-mcp", "workspace", "", "MCP",
       R"({"endpoint":"https://a.example.com","b":"c"})", &domain::ErrConflict, "", ""},
      {"second value", "custom-mcp", "workspace", "", "MCP",
       R"({"endpoint":"https://a.example.com"} {})", &domain::ErrConflict, "", ""},
      {"2049 bytes", "custom-mcp", "workspace", "", "MCP",
       R"({"endpoint":")" + long_endpoint + "a\"}", &domain::ErrConflict, "", ""},
      {"2048 bytes", "custom-mcp", "workspace", "", "MCP",
       R"({"endpoint":")" + long_endpoint + "\"}", nullptr,
       R"({"endpoint": ")" + long_endpoint + "\"}", "connected"},
      {"gmail null", "gmail", "workspace", "", "Mail", "null", nullptr, "{}", "pending"},
      {"gmail empty object", "gmail", "workspace", "", "Mail", "{}", nullptr, "{}", "pending"},
      {"gmail absent", " gmail ", "workspace", "", "Mail", "", nullptr, "{}", "pending"},
      {"gmail ordinary key", "gmail", "workspace", "", "Mail", R"({"label":"x"})",
       &domain::ErrConflict, "", ""},
      {"gmail secret key", "gmail", "workspace", "", "Mail", R"({"Refresh-TOKEN_x":"x"})",
       &domain::ErrForbidden, "", ""},
      {"unknown catalog id", "nope", "workspace", "", "X", "", &domain::ErrConflict, "", ""},
      {"name 121", "gmail", "workspace", "", std::string(121, 'n'), "", &domain::ErrConflict, "",
       ""},
      {"name line feed", "gmail", "workspace", "", "a\nb", "", &domain::ErrConflict, "", ""},
      {"workspace scope with project", "gmail", "workspace", pub, "Mail", "",
       &domain::ErrConflict, "", ""},
      {"project scope without project", "gmail", "project", "", "Mail", "", &domain::ErrConflict,
       "", ""},
      {"scope kind", "gmail", "channel", "", "Mail", "", &domain::ErrConflict, "", ""},
      {"project installation", "gmail", "project", pub, "Mail", "", nullptr, "{}", "pending"},
  };
  // Each case creates a separate installation as the owner with no idempotency key, so successful
  // cases never collide with one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateConnectorInstallationInput in;
    in.catalog_id = c.catalog;
    in.scope_kind = c.scope;
    in.project_id = c.project;
    in.display_name = c.display_name;
    in.config.text = c.config;
    // Deliberately wrong capability and provider values; the checks below expect the created row
    // to carry the catalog entry's values instead.
    in.capability = "media";
    in.provider = "someone-else";
    auto created =
        service_->CreateConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, in, {});
    if (c.error != nullptr) {
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().Is(*c.error)) << created.error().Message();
      continue;
    }
    ASSERT_TRUE(created) << created.error().Message();
    // A fresh creation reports HTTP-style status 201.
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ(created->value.status, c.want_status);
    // Reads the stored jsonb back, so the check covers the normalised form that was persisted, not
    // just the returned struct.
    EXPECT_EQ(Text("SELECT config::text FROM connector_installations WHERE id = $1",
                   {created->value.id}),
              c.want_config);
    const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry(created->value.catalog_id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(created->value.capability, entry->item.capability);
    EXPECT_EQ(created->value.provider, entry->item.provider);
    // Workspace cases expect an empty project id and project cases expect the public project,
    // which confirms the scope shape was stored as given.
    EXPECT_EQ(created->value.project_id, c.project);
  }

  // Unlike the catalog id, the display name keeps its surrounding spaces: "  Support  " is stored
  // unchanged.
  CreateConnectorInstallationInput blanks;
  blanks.catalog_id = "vantro";
  blanks.scope_kind = "workspace";
  blanks.display_name = "  Support  ";
  auto kept =
      service_->CreateConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, blanks, {});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->value.display_name, "  Support  ");
}

// A member without connector write is refused. The owner's call with key "key-1" is then replayed
// to check idempotency.
TEST_F(InstallationsTest, CreateAccessAndIdempotency) {
  CreateConnectorInstallationInput in;
  in.catalog_id = "gmail";
  in.scope_kind = "workspace";
  in.display_name = "Mail";
  auto denied =
      service_->CreateConnectorInstallation(Ctx(), As(f_.member_id), f_.workspace_id, in, {});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(domain::ErrForbidden));

  // Baseline event count, because earlier fixture setup may already have emitted creation events.
  const int64_t before = EventCount("connector.installation.created");
  auto first = service_->CreateConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, in,
                                                     {"key-1"});
  ASSERT_TRUE(first) << first.error().Message();
  auto again = service_->CreateConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, in,
                                                     {"key-1"});
  ASSERT_TRUE(again) << again.error().Message();
  // The replay returns the first installation again with 201, not a new one, and no second event
  // or row is written.
  EXPECT_EQ(again->status, 201);
  EXPECT_EQ(again->value.id, first->value.id);
  EXPECT_EQ(again->value.config, "{}");
  EXPECT_EQ(EventCount("connector.installation.created"), before + 1);
  EXPECT_EQ(Count("SELECT count(*) FROM connector_installations WHERE workspace_id = $1::uuid",
                  {f_.workspace_id}),
            1);
  // Reusing "key-1" with a different display name is a conflict, not a replay.
  in.display_name = "Other";
  auto other = service_->CreateConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, in,
                                                     {"key-1"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict));
}

// The installation is created at version 1 and the grant replacement bumps it to 2. The first
// revoke moves it to 3, and the second revoke changes nothing.
TEST_F(InstallationsTest, RevokeTwiceRevokesGrantsAndHidesTheInstallation) {
  const Agent agent = MakeAgent("Mailer");
  const ConnectorInstallation gmail = Install("gmail");
  ASSERT_TRUE(service_->ReplaceExplicitConnectorGrants(Ctx(), As(f_.owner_id), f_.workspace_id,
                                                       gmail.id, {{agent.id}}));
  for (int i = 0; i < 2; ++i) {
    Status s =
        service_->RevokeConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, gmail.id);
    ASSERT_TRUE(s) << s.error().Message();
  }
  // Two successful revokes but a single revoked event: the repeat succeeds without writing
  // anything.
  EXPECT_EQ(EventCount("connector.installation.revoked"), 1);
  EXPECT_EQ(StatusOf(gmail.id), "revoked/3");
  // Revoking the installation also revokes every grant on it.
  EXPECT_EQ(Count("SELECT count(*) FROM connector_grants WHERE installation_id = $1 "
                  "AND revoked_at IS NULL",
                  {gmail.id}),
            0);
  // A revoked installation reads as not found, and an id that never existed is not found on revoke
  // as well.
  auto read =
      service_->GetConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, gmail.id);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(domain::ErrNotFound)) << read.error().Message();
  EXPECT_TRUE(service_
                  ->RevokeConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id,
                                                "cni_missing")
                  .error()
                  .Is(domain::ErrNotFound));
}

// A connection-backed installation, at "connected/2" after Connect, can only be revoked through a
// configured lifecycle.
TEST_F(InstallationsTest, RevokeThroughTheConnectionLifecycle) {
  const ConnectorInstallation mail = Install("imap_smtp");
  auto connection = Connect(mail.id, "imap_smtp", "outreach");
  ASSERT_TRUE(connection) << connection.error().Message();
  EXPECT_EQ(StatusOf(mail.id), "connected/2");

  // Without a lifecycle a connection-backed installation cannot be revoked.
  auto refused =
      service_->RevokeConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, mail.id);
  // Refusal leaves the status and version untouched.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  EXPECT_EQ(StatusOf(mail.id), "connected/2");

  // A second Service over the same database, this time given the SQL lifecycle double; it counts
  // its RevokeConnection calls.
  testdata::SqlConnectorLifecycle lifecycle(*pool_);
  auto with_lifecycle = Service::New(db_.get(), {&lifecycle});
  ASSERT_TRUE(with_lifecycle);
  (*with_lifecycle)->DisableChannels();
  Status s = (*with_lifecycle)
                 ->RevokeConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, mail.id);
  ASSERT_TRUE(s) << s.error().Message();
  // The lifecycle is called exactly once, before the repository revoke.
  EXPECT_EQ(lifecycle.calls, 1);
  // The trigger revoked it at version 3; the event names that version.
  EXPECT_EQ(StatusOf(mail.id), "revoked/3");
  // Count returns the single selected value, so here it yields the event's aggregate version
  // rather than a row count.
  EXPECT_EQ(Count("SELECT aggregate_version FROM collaboration_events WHERE aggregate_id = $1 "
                  "AND event_type = 'connector.installation.revoked'",
                  {mail.id}),
            3);
}

// Workspace installations are visible to every workspace member, and project installations only to
// that project's members.
TEST_F(InstallationsTest, ListShowsProjectInstallationsOnlyToProjectMembers) {
  const ConnectorInstallation ws = Install("gmail");
  const ConnectorInstallation prj = Install("vantro", f_.public_project_id);
  // A new member is stripped of every project membership so that only workspace-level
  // installations can match.
  const std::string loner = InsertMember("member");
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM project_memberships WHERE user_id = $1::uuid",
                          {loner}));
  auto listed = service_->ListConnectorInstallations(Ctx(), As(loner), f_.workspace_id);
  ASSERT_TRUE(listed) << listed.error().Message();
  // Without project membership, only the gmail workspace installation is listed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, ws.id);
  // Even the viewer role on the project is enough to see its installation.
  ASSERT_TRUE(InsertProjectMember(*pool_, Ctx(), f_.workspace_id, f_.public_project_id, loner,
                                  "viewer"));
  listed = service_->ListConnectorInstallations(Ctx(), As(loner), f_.workspace_id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The test expects the project installation to come second in the listing.
  EXPECT_EQ((*listed)[1].id, prj.id);
}

// Connect must refuse an installation that is revoked, that already has a connection, or whose
// status is already "connected". Each refusal carries the same binding message.
TEST_F(InstallationsTest, BindingNeedsAnOpenInstallation) {
  const ConnectorInstallation revoked = Install("imap_smtp", "", "", "Revoked");
  ASSERT_TRUE(
      service_->RevokeConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, revoked.id));
  const ConnectorInstallation bound = Install("imap_smtp", "", "", "Bound");
  ASSERT_TRUE(Connect(bound.id, "imap_smtp", "outreach"));
  const ConnectorInstallation connected = Install("imap_smtp", "", "", "Connected");
  // The status is forced straight to "connected" with no connection row, so this case tests the
  // status check on its own.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE connector_installations SET status = 'connected' "
                          "WHERE id = $1", {connected.id}));
  struct Case {
    const char* name;
    std::string id;
  };
  const Case cases[] = {
      {"revoked", revoked.id},
      {"has a connection", bound.id},
      {"already connected", connected.id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connect(c.id, "imap_smtp", "outreach");
    ASSERT_FALSE(connection);
    EXPECT_NE(connection.error().Message().find(
                  "connector installation OAuth binding is no longer valid"),
              std::string::npos)
        << connection.error().Message();
  }
}

// Replace always acts as the owner, so these tests exercise validation and the writes rather than
// authorization.
class GrantsTest : public testdata::ConnectorTest {
 protected:
  Result<std::vector<ConnectorGrant>> Replace(const std::string& installation_id,
                                              std::vector<std::string> agents) {
    return service_->ReplaceExplicitConnectorGrants(Ctx(), As(f_.owner_id), f_.workspace_id,
                                                    installation_id, {std::move(agents)});
  }
};

// Only changed rows produce events. Dropping and re-adding an agent revives its old rows, and an
// empty list revokes everything once.
TEST_F(GrantsTest, ReplaceWritesOnlyChanges) {
  const Agent a = MakeAgent("A");
  const Agent b = MakeAgent("B");
  const ConnectorInstallation gmail = Install("gmail");
  // The two agent ids sorted, because the service sorts agents and the grants and payload come
  // back in that order.
  const std::vector<std::string> ids = {a.id < b.id ? a.id : b.id, a.id < b.id ? b.id : a.id};

  const int64_t seq = LastSequence();
  // Passed in reverse order to show that the service's sort decides the output order.
  auto grants = Replace(gmail.id, {ids[1], ids[0]});
  ASSERT_TRUE(grants) << grants.error().Message();
  // gmail grants both read and write, so two agents give 4 rows, ordered by agent and then by
  // access class.
  ASSERT_EQ(grants->size(), 4u);
  const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry("gmail");
  const std::vector<std::pair<std::string, std::string>> want = {
      {ids[0], "read"}, {ids[0], "write"}, {ids[1], "read"}, {ids[1], "write"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*grants)[i].agent_id, want[i].first);
    EXPECT_EQ((*grants)[i].access_class, want[i].second);
    // Read grants take the catalog's read_tools and write grants take its agent_tools.
    EXPECT_EQ((*grants)[i].tool_names,
              want[i].second == "read" ? entry->item.read_tools : entry->item.agent_tools);
  }
  auto events = EventsAfter(seq);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "connector.grants.replaced");
  // Version 2 because the installation was created at version 1.
  EXPECT_EQ(events[0].version, 2);
  EXPECT_NE(events[0].payload.find("\"agentIds\": [\"" + ids[0] + "\", \"" + ids[1] + "\"]"),
            std::string::npos)
      << events[0].payload;

  // The same agents again: nothing written.
  ASSERT_TRUE(Replace(gmail.id, {ids[0], ids[1]}));
  // Still one event after seq, and the version stays 2: an unchanged agent set writes nothing.
  EXPECT_EQ(EventsAfter(seq).size(), 1u);
  EXPECT_EQ(StatusOf(gmail.id), "pending/2");

  // Dropping B, then adding it back, revives B's rows with their ids.
  const std::string b_read = (*grants)[2].id;
  const qor::Time b_created = (*grants)[2].created_at;
  // Dropping the second agent bumps the version to 3, and adding it back bumps it to 4.
  ASSERT_TRUE(Replace(gmail.id, {ids[0]}));
  auto revived = Replace(gmail.id, {ids[0], ids[1]});
  ASSERT_TRUE(revived);
  ASSERT_EQ(revived->size(), 4u);
  // The revived row keeps its id but gets a newer created_at.
  EXPECT_EQ((*revived)[2].id, b_read);
  EXPECT_GT((*revived)[2].created_at, b_created);

  // [] revokes everything with "agentIds": null, once.
  ASSERT_TRUE(Replace(gmail.id, {}));
  // The empty list bumps the version to 5.
  EXPECT_EQ(StatusOf(gmail.id), "pending/5");
  // Subtracting one from the last sequence selects just the event the empty replacement wrote.
  auto last = EventsAfter(LastSequence() - 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].payload.find("\"agentIds\": null"), std::string::npos) << last[0].payload;
  const int64_t after = LastSequence();
  // A second empty replacement finds nothing to revoke: it writes no event and leaves the sequence
  // and version unchanged.
  auto empty = Replace(gmail.id, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(LastSequence(), after);
  EXPECT_EQ(StatusOf(gmail.id), "pending/5");
}

// The access classes granted depend on the catalog entry. vantro is read-only, custom-mcp is
// write-only and google-drive has both.
TEST_F(GrantsTest, ToolsComeFromTheCatalog) {
  const Agent a = MakeAgent("A");
  struct Case {
    const char* catalog;
    std::vector<std::string> classes;
  };
  const Case cases[] = {
      {"vantro", {"read"}},
      {"custom-mcp", {"write"}},
      {"google-drive", {"read", "write"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalog);
    // custom-mcp cannot be installed without an endpoint, so only that case gets a config.
    const ConnectorInstallation i = Install(c.catalog, "",
                                            std::string(c.catalog) == "custom-mcp"
                                                ? R"({"endpoint":"https://a.example"})"
                                                : "");
    auto grants = Replace(i.id, {a.id});
    ASSERT_TRUE(grants) << grants.error().Message();
    ASSERT_EQ(grants->size(), c.classes.size());
    for (std::size_t k = 0; k < c.classes.size(); ++k) {
      EXPECT_EQ((*grants)[k].access_class, c.classes[k]);
    }
    if (std::string(c.catalog) == "custom-mcp") {
      // custom-mcp's single write grant carries one tool name covering all of the server's tools.
      EXPECT_EQ((*grants)[0].tool_names, std::vector<std::string>{"qor_custom_mcp_all_tools"});
    }
  }
  // github offers no tools. Granting agents is refused, but an empty list still succeeds because
  // the no-tools check only applies when agents are named.
  const ConnectorInstallation github = Install("github");
  auto refused = Replace(github.id, {a.id});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  EXPECT_TRUE(Replace(github.id, {}));
}

// Every malformed agent list is a conflict. Repeats, whitespace and the 257-id list are caught
// before the installation is loaded; the unknown agent passes those checks and is refused later.
TEST_F(GrantsTest, AgentListRules) {
  const Agent a = MakeAgent("A");
  const ConnectorInstallation gmail = Install("gmail");
  std::vector<std::string> many;
  // 257 ids, one more than the service's cap of 256.
  for (int i = 0; i < 257; ++i) many.push_back("agt_" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> agents;
  };
  const Case cases[] = {
      {"repeated", {a.id, a.id}},
      {"trailing blank", {a.id + " "}},
      {"257 ids", many},
      {"unknown agent", {a.id, "agt_missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Replace(gmail.id, c.agents);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::ErrConflict)) << got.error().Message();
  }
  // A valid list from a member is still forbidden, since authorization follows the list checks.
  auto member = service_->ReplaceExplicitConnectorGrants(Ctx(), As(f_.member_id), f_.workspace_id,
                                                         gmail.id, {{a.id}});
  ASSERT_FALSE(member);
  EXPECT_TRUE(member.error().Is(domain::ErrForbidden));
}

// A single grant can be revoked once. A second revoke is not found, and a replacement revives the
// same grant id so it can be revoked again.
TEST_F(GrantsTest, RevokeReviveRevoke) {
  const Agent a = MakeAgent("A");
  const ConnectorInstallation vantro = Install("vantro");
  auto grants = Replace(vantro.id, {a.id});
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  const std::string id = (*grants)[0].id;
  auto revoke = [&] {
    return service_->RevokeConnectorGrant(Ctx(), As(f_.owner_id), f_.workspace_id, vantro.id, id);
  };
  ASSERT_TRUE(revoke());
  auto twice = revoke();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(domain::ErrNotFound));
  // The grant is revoked but the templates still name it: a replacement revives it.
  auto revived = Replace(vantro.id, {a.id});
  ASSERT_TRUE(revived) << revived.error().Message();
  ASSERT_EQ(revived->size(), 1u);
  EXPECT_EQ((*revived)[0].id, id);
  Status again = revoke();
  ASSERT_TRUE(again) << again.error().Message();
  // Only events keyed on the grant id are read; the test expects exactly two, at versions 2 and 3
  // in sequence order.
  EXPECT_EQ(Text("SELECT string_agg(aggregate_version::text, ',' ORDER BY sequence) "
                 "FROM collaboration_events WHERE aggregate_id = $1",
                 {id}),
            "2,3");
  EXPECT_EQ(Count("SELECT count(*) FROM connector_grants WHERE id = $1 AND revoked_at IS NULL",
                  {id}),
            0);
  // Revoked grants are left out of the listing.
  auto listed = service_->ListConnectorGrants(Ctx(), As(f_.owner_id), f_.workspace_id, vantro.id);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace keelhouse::collaboration
