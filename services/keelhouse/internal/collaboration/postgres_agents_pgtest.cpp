/*
 * Integration tests for agent creation, update, deletion and listing, run against a real Postgres
 * pool supplied by the testdata::AgentTest fixture. Most tests call the service with a caller
 * built by As(user). Some tests call the store functions DeleteAgent and UpdateAgent on *db_
 * directly. Each test then checks the results through raw SQL on agents, grants, the revocation
 * outbox and the event log. Table-driven cases name the error kind they expect, and OutcomeOf maps
 * each returned Error onto that kind. The helpers in AgentsTest insert file, upload-intent,
 * connector-installation and grant rows directly, so the tests can build states the service is not
 * asked to create.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/agents.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/agent_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

// Error kinds the table-driven cases expect; kOk marks a case that must succeed and is never
// produced by OutcomeOf from a recognised error.
enum class Outcome { kOk, kConflict, kForbidden, kNotFound };

// Checks conflict, then forbidden, then not found. Any other error fails the test and returns kOk,
// which can never equal a case's wanted error, because callers only reach this for cases whose
// want is not kOk.
Outcome OutcomeOf(const Error& err) {
  if (err.Is(domain::ErrConflict)) return Outcome::kConflict;
  if (err.Is(domain::ErrForbidden)) return Outcome::kForbidden;
  if (err.Is(domain::ErrNotFound)) return Outcome::kNotFound;
  ADD_FAILURE() << "unexpected error: " << err.Message();
  return Outcome::kOk;
}

// Concatenates unit n times; n of zero or less gives an empty string. With the two-byte unit used
// below, 4000 repeats are 8000 bytes but, per the case names, 4000 runes, so the description limit
// is shown to count runes.
std::string Utf8Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Adds row-inserting helpers on top of the shared fixture, whose f_ holds the workspace, its four
// users and its projects.
class AgentsTest : public testdata::AgentTest {
 protected:
  // A workspace-level file with its upload intent; returns the file id.
  std::string InsertLogo(int n, std::string_view purpose, std::string_view mime, int64_t size) {
    // 'a' + n picks one letter per logo, so n = 0 gives 24 'a's and n = 1 gives 24 'b's. This
    // keeps storage keys, intent ids and idempotency keys distinct for the n values 0 to 3 used
    // here.
    const std::string key = "objects/ag/ag" + std::string(24, 'a' + n);
    // Purpose goes into the file's metadata JSON, and mime type and size come from the caller, so
    // each UpdateLogo case can fail on exactly one of them.
    auto file = pool_->QueryRow(
        Ctx(),
        "INSERT INTO files (workspace_id, storage_key, file_name, mime_type, size_bytes, "
        "metadata) VALUES ($1::uuid, $2, 'logo', $3, $4, jsonb_build_object('purpose', $5::text)) "
        "RETURNING id",
        {f_.workspace_id, key, mime, size, purpose});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. A failed insert therefore continues and the helper returns an empty id.
    EXPECT_TRUE(file) << (file ? "" : file.error().Message());
    // The matching intent is already 'verified' and shares the file's storage key and purpose. Its
    // content type and size are fixed rather than taken from the arguments.
    auto intent = pool_->Exec(
        Ctx(),
        "INSERT INTO file_upload_intents (id, workspace_id, actor_user_id, idempotency_key, "
        "request_fingerprint, storage_key, file_name, content_type, size_bytes, checksum_sha256, "
        "issued_at, expires_at, status, verified_etag, verified_at, retention_until, purpose) "
        "VALUES ('upl_' || $3, $1::uuid, $4::uuid, 'idempotency-' || $3, repeat('a', 64), $2, "
        "'logo', 'image/png', 10, repeat('b', 64), now(), now() + interval '10 minutes', "
        "'verified', 'etag', now(), now() + interval '1 hour', $5)",
        {f_.workspace_id, key, std::string(24, 'a' + n), f_.owner_id, purpose});
    EXPECT_TRUE(intent) << (intent ? "" : intent.error().Message());
    return file ? std::string(file->Text(0)) : std::string();
  }

  // A connector installation of the workspace (project empty) or of a project.
  std::string InsertInstallation(std::string_view project_id, bool revoked) {
    // An empty project_id is stored as NULL with scope 'workspace', and any other value gives
    // scope 'project'. revoked sets status 'revoked' and revoked_at to now(); otherwise the CASE
    // has no ELSE, so revoked_at stays NULL.
    return Text(
        "INSERT INTO connector_installations (workspace_id, project_id, catalog_id, capability, "
        "provider, display_name, scope_kind, status, revoked_at) "
        "VALUES ($1::uuid, NULLIF($2, ''), 'shop', 'commerce', 'shop', 'Shop', "
        "CASE WHEN $2 = '' THEN 'workspace' ELSE 'project' END, "
        "CASE WHEN $3 THEN 'revoked' ELSE 'connected' END, CASE WHEN $3 THEN now() END) "
        "RETURNING id",
        {f_.workspace_id, project_id, revoked});
  }

  // ASSERT_TRUE inside a void helper only returns from the helper, so the calling test keeps
  // running after a failed insert.
  void Grant(const std::string& installation, const std::string& agent) {
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO connector_grants (workspace_id, installation_id, "
                            "agent_id) VALUES ($1::uuid, $2, $3)",
                            {f_.workspace_id, installation, agent}));
  }
};

TEST_F(AgentsTest, InputRules) {
  // A second fixture supplies a project from another workspace for case A8.
  auto other = testdata::InsertFixture(*pool_, Ctx());
  ASSERT_TRUE(other) << other.error().Message();
  // Creating and then deleting "Gone" leaves a deleted agent whose name the cases below try to
  // reuse.
  Agent gone = MakeAgent("Gone");
  ASSERT_TRUE(DeleteAgent(*db_, Ctx(), f_.workspace_id, gone.id, f_.owner_id));

  using Ids = std::vector<std::string>;
  // workspace_wide and project_ids are the values expected on success and are ignored for failing
  // cases. In input, the fifth field is the workspace-wide flag and the sixth is the project id
  // list. The third and fourth are the flags case A4 sends false.
  struct Case {
    const char* name;
    std::string caller;
    CreateAgentInput input;
    Outcome want;
    bool workspace_wide = false;
    Ids project_ids;
  };
  const std::string& pub = f_.public_project_id;
  const std::string& priv = f_.private_project_id;
  // A5 fails although deduplication would leave a single id, while A6 accepts a duplicate, so the
  // id cap applies to the raw list. A6 expects ids trimmed and in sorted order, hence the pub <
  // priv comparison. For guests, broken input gives Conflict while the archived project gives
  // Forbidden, and the member's taken name is also refused as Forbidden.
  const Case cases[] = {
      {"defaults to workspace-wide",
       f_.owner_id,
       {"A1", "", {}, {}, {}, {}},
       Outcome::kOk,
       true,
       {}},
      {"restricted without projects",
       f_.owner_id,
       {"A2", "", {}, {}, false, {}},
       Outcome::kOk,
       false,
       {}},
      {"workspace-wide with a project",
       f_.owner_id,
       {"A3", "", {}, {}, true, Ids{pub}},
       Outcome::kConflict,
       false,
       {}},
      {"fixed flags sent false",
       f_.owner_id,
       {"A4", "", false, false, {}, {}},
       Outcome::kOk,
       true,
       {}},
      {"1001 ids all the same",
       f_.owner_id,
       {"A5", "", {}, {}, {}, Ids(1001, pub)},
       Outcome::kConflict,
       false,
       {}},
      {"ids trimmed and deduplicated",
       f_.owner_id,
       {"A6", "", {}, {}, {}, Ids{" " + pub, pub, priv}},
       Outcome::kOk,
       false,
       pub < priv ? Ids{pub, priv} : Ids{priv, pub}},
      {"archived project",
       f_.owner_id,
       {"A7", "", {}, {}, {}, Ids{archived_project_id_}},
       Outcome::kConflict,
       false,
       {}},
      {"another workspace's project",
       f_.owner_id,
       {"A8", "", {}, {}, {}, Ids{other->public_project_id}},
       Outcome::kConflict,
       false,
       {}},
      {"description with a tab",
       f_.owner_id,
       {"A9", "a\tb", {}, {}, {}, {}},
       Outcome::kConflict,
       false,
       {}},
      {"description with a line feed",
       f_.owner_id,
       {"A10", "a\nb", {}, {}, {}, {}},
       Outcome::kConflict,
       false,
       {}},
      {"description of 4000 runes",
       f_.owner_id,
       {"A11", Utf8Repeat("\xc3\xa9", 4000), {}, {}, {}, {}},
       Outcome::kOk,
       true,
       {}},
      {"description of 4001 runes",
       f_.owner_id,
       {"A12", Utf8Repeat("\xc3\xa9", 4001), {}, {}, {}, {}},
       Outcome::kConflict,
       false,
       {}},
      {"name of a deleted agent",
       f_.owner_id,
       {"Gone", "", {}, {}, {}, {}},
       Outcome::kConflict,
       false,
       {}},
      {"blank name", f_.owner_id, {"  ", "", {}, {}, {}, {}}, Outcome::kConflict, false, {}},
      // Input rules come before the decision; what needs the database comes after it.
      {"guest, broken input",
       f_.guest_id,
       {"G1", "a\tb", {}, {}, {}, {}},
       Outcome::kConflict,
       false,
       {}},
      {"guest, workspace-wide with a project",
       f_.guest_id,
       {"G2", "", {}, {}, true, Ids{pub}},
       Outcome::kConflict,
       false,
       {}},
      {"guest, archived project",
       f_.guest_id,
       {"G3", "", {}, {}, {}, Ids{archived_project_id_}},
       Outcome::kForbidden,
       false,
       {}},
      {"member, taken name",
       f_.member_id,
       {"Gone", "", {}, {}, {}, {}},
       Outcome::kForbidden,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty last argument sends no idempotency key; CreateIsIdempotent passes one there.
    auto created = service_->CreateAgent(Ctx(), As(c.caller), f_.workspace_id, c.input, {});
    // Failing cases are checked only for their error kind.
    if (c.want != Outcome::kOk) {
      ASSERT_FALSE(created);
      EXPECT_EQ(OutcomeOf(created.error()), c.want) << created.error().Message();
      continue;
    }
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->status, 201);
    const Agent& a = created->value;
    EXPECT_TRUE(a.id.starts_with("agt_")) << a.id;
    EXPECT_EQ(a.workspace_wide, c.workspace_wide);
    EXPECT_EQ(a.project_ids, c.project_ids);
    // Both flags come back true whatever was sent, A4 included, and the stored row is checked as
    // well, not only the response.
    EXPECT_TRUE(a.retain_session_memory && a.local_computer_enabled);
    EXPECT_EQ(Text("SELECT (retain_session_memory AND local_computer_enabled)::text FROM agents "
                   "WHERE id = $1",
                   {a.id}),
              "true");
    // Reading back as a plain member must encode byte for byte like the create response, so the
    // response reflects stored state.
    auto read = service_->GetAgent(Ctx(), As(f_.member_id), f_.workspace_id, a.id);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(EncodeRecord(*read), EncodeRecord(a));
  }
  // An agent without projects encodes projectIds as an empty array rather than omitting the field.
  EXPECT_NE(EncodeRecord(MakeAgent("Json")).find("\"projectIds\":[]"), std::string::npos);
}

TEST_F(AgentsTest, CreateIsIdempotent) {
  CreateAgentInput in{"Helper", "Does things", {}, {}, {}, {}};
  auto first = service_->CreateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, in, {"key-1"});
  ASSERT_TRUE(first) << first.error().Message();
  // Repeating the same key with identical input returns the first agent with status 201 and emits
  // no second agent.created event.
  auto again = service_->CreateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, in, {"key-1"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, 201);
  EXPECT_EQ(again->value.id, first->value.id);
  EXPECT_EQ(EventCount("agent.created"), 1);
  in.description = "Does other things";
  // Reusing the key with a changed description is refused, and the count below shows no second row
  // was written.
  auto other = service_->CreateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, in, {"key-1"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict));
  EXPECT_EQ(Count("SELECT count(*) FROM agents WHERE workspace_id = $1::uuid", {f_.workspace_id}),
            1);
}

TEST_F(AgentsTest, UpdateLogo) {
  Agent a = MakeAgent("Logo");
  const std::string good = InsertLogo(0, "agent-logo", "image/png", 100);
  const std::string other_purpose = InsertLogo(1, "workspace-logo", "image/png", 100);
  // 2097153 is 2 × 1024 × 1024 + 1, one byte over the 2 MiB limit.
  const std::string too_big = InsertLogo(2, "agent-logo", "image/jpeg", 2097153);
  const std::string gif = InsertLogo(3, "agent-logo", "image/gif", 100);
  struct Case {
    const char* name;
    std::string logo;  // raw JSON; empty: absent
    Outcome want;
    std::string stored;
  };
  // Order matters: "absent keeps" relies on "set" having stored good before it, and "null clears"
  // runs last to show null removes it.
  const Case cases[] = {
      {"set", "\"" + good + "\"", Outcome::kOk, good},
      {"absent keeps", "", Outcome::kOk, good},
      {"empty string", "\"\"", Outcome::kConflict, ""},
      {"blank string", "\"  \"", Outcome::kConflict, ""},
      {"not a string", "12", Outcome::kConflict, ""},
      {"another purpose", "\"" + other_purpose + "\"", Outcome::kNotFound, ""},
      {"over 2 MiB", "\"" + too_big + "\"", Outcome::kNotFound, ""},
      {"not PNG or JPEG", "\"" + gif + "\"", Outcome::kNotFound, ""},
      {"null clears", "null", Outcome::kOk, ""},
  };
  // Only successful cases advance version. Failed cases leave it unchanged, so "null clears" sends
  // the version returned by "absent keeps".
  int64_t version = a.version;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateAgentInput in;
    in.logo_file_id.text = c.logo;
    // Name is resent unchanged in every case so only the logo differs.
    in.name = "Logo";
    in.version = version;
    auto updated = service_->UpdateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, a.id, in);
    if (c.want != Outcome::kOk) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(OutcomeOf(updated.error()), c.want) << updated.error().Message();
      continue;
    }
    ASSERT_TRUE(updated) << updated.error().Message();
    version = updated->agent.version;
    EXPECT_EQ(updated->agent.logo_file_id, c.stored);
    // Changing the logo never triggers realtime revocations.
    EXPECT_TRUE(updated->revocations.empty());
  }
}

TEST_F(AgentsTest, UpdateScope) {
  Agent a = MakeAgent("Scoped", false,
                      std::vector<std::string>{f_.public_project_id, f_.private_project_id});
  // Baseline row counts, so the no-op update below can be shown to write neither grants nor outbox
  // rows.
  const int64_t grants = Rows("agent_project_grants");
  const int64_t outbox = Rows("collaboration_realtime_revocation_outbox");

  // The same set in another order with the same flag writes nothing and revokes nothing.
  UpdateAgentInput same;
  same.name = "Scoped";
  same.workspace_wide = false;
  same.project_ids = std::vector<std::string>{f_.private_project_id, f_.public_project_id};
  same.version = a.version;
  auto unchanged = service_->UpdateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, a.id, same);
  ASSERT_TRUE(unchanged) << unchanged.error().Message();
  EXPECT_TRUE(unchanged->revocations.empty());
  EXPECT_EQ(Rows("agent_project_grants"), grants);
  EXPECT_EQ(Rows("collaboration_realtime_revocation_outbox"), outbox);

  // A workspace-wide agent keeps its stored flag: one project is a conflict.
  Agent wide = MakeAgent("Wide");
  // workspace_wide is left unset, so the stored true applies and the single project conflicts with
  // it.
  UpdateAgentInput one;
  one.name = "Wide";
  one.project_ids = std::vector<std::string>{f_.public_project_id};
  one.version = wide.version;
  auto refused = service_->UpdateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, wide.id, one);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));

  // Ending workspace-wide reach revokes every member's generation from before the change.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO agent_project_grants (workspace_id, agent_id, project_id) "
                          "VALUES ($1::uuid, $2, $3)",
                          {f_.workspace_id, wide.id, f_.public_project_id}));
  // Generations are captured before the change and sorted by user id to line up with the order of
  // the returned revocations.
  std::vector<std::pair<std::string, std::string>> before;
  for (const std::string* u : {&f_.owner_id, &f_.admin_id, &f_.member_id, &f_.guest_id}) {
    before.emplace_back(*u, Generation(*u));
  }
  std::sort(before.begin(), before.end());
  UpdateAgentInput restrict;
  restrict.name = "Wide";
  restrict.workspace_wide = false;
  restrict.version = wide.version;
  auto restricted =
      service_->UpdateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, wide.id, restrict);
  ASSERT_TRUE(restricted) << restricted.error().Message();
  EXPECT_FALSE(restricted->agent.workspace_wide);
  // Restricting without sending ids leaves an agent that is neither workspace-wide nor tied to any
  // project.
  EXPECT_TRUE(restricted->agent.project_ids.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM agent_project_grants WHERE agent_id = $1", {wide.id}), 0);
  // One revocation per fixture user, each carrying that user's old generation, which has since
  // changed. All share one revoked_at, and each outbox row names the owner as actor.
  ASSERT_EQ(restricted->revocations.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    const RealtimeRevocation& r = restricted->revocations[i];
    EXPECT_EQ(r.target_user_id, before[i].first);
    EXPECT_EQ(r.generation, before[i].second);
    EXPECT_NE(Generation(before[i].first), before[i].second);
    EXPECT_EQ(r.revoked_at, restricted->revocations[0].revoked_at);
    EXPECT_EQ(r.scope.workspace_id, f_.workspace_id);
    EXPECT_EQ(Text("SELECT COALESCE(actor_user_id::text, '') FROM "
                   "collaboration_realtime_revocation_outbox WHERE id = $1",
                   {r.outbox_id}),
              f_.owner_id);
  }
}

TEST_F(AgentsTest, RenameLocksNoMembership) {
  Agent a = MakeAgent("Before");
  // The open transaction holds the member's membership row locked until the rollback at the end.
  auto holder = pool_->Begin(Ctx());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(Ctx(),
                           "SELECT 1 FROM workspace_memberships WHERE workspace_id = $1::uuid "
                           "AND user_id = $2::uuid FOR UPDATE",
                           {f_.workspace_id, f_.member_id}));
  UpdateAgentInput in;
  in.name = "After";
  in.version = a.version;
  // A rename waiting on the held row would run into this deadline.
  auto updated = UpdateAgent(*db_, qor::Ctx::Background().WithTimeout(5s), f_.workspace_id, a.id,
                             f_.owner_id, in);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->agent.name, "After");
  EXPECT_TRUE(updated->revocations.empty());
  ASSERT_TRUE(holder->Rollback(Ctx()));
}

TEST_F(AgentsTest, Delete) {
  Agent a = MakeAgent("Doomed");
  Agent b = MakeAgent("Stays");
  // shared is workspace-level and granted to both agents, alone is project-level and granted only
  // to a, and revoked is already revoked and granted to a.
  const std::string shared = InsertInstallation("", false);
  const std::string alone = InsertInstallation(f_.public_project_id, false);
  const std::string revoked = InsertInstallation("", true);
  Grant(shared, a.id);
  Grant(shared, b.id);
  Grant(alone, a.id);
  Grant(revoked, a.id);
  // Events after this sequence are exactly those caused by the delete below.
  const int64_t from = LastSequence();

  // The decision lets nobody but owners and admins through; the store checks again.
  auto by_member = DeleteAgent(*db_, Ctx(), f_.workspace_id, a.id, f_.member_id);
  ASSERT_FALSE(by_member);
  EXPECT_TRUE(by_member.error().Is(domain::ErrForbidden));

  ASSERT_TRUE(service_->DeleteAgent(Ctx(), As(f_.owner_id), f_.workspace_id, a.id));
  // Deleting leaves a with no live connector grants.
  EXPECT_EQ(Count("SELECT count(*) FROM connector_grants WHERE agent_id = $1 "
                  "AND revoked_at IS NULL",
                  {a.id}),
            0);
  auto events = EventsAfter(from);
  // Expected events: one grants.replaced per live installation, none for the revoked one, ordered
  // by installation id, then agent.deleted.
  ASSERT_EQ(events.size(), 3u);
  const std::string& first = shared < alone ? shared : alone;
  const std::string& second = shared < alone ? alone : shared;
  for (size_t i = 0; i < 2; ++i) {
    const std::string& id = i == 0 ? first : second;
    SCOPED_TRACE(id);
    EXPECT_EQ(events[i].type, "connector.grants.replaced");
    EXPECT_EQ(events[i].aggregate_id, id);
    EXPECT_EQ(events[i].version, 2);
    if (id == shared) {
      EXPECT_EQ(events[i].scope, "workspace/" + f_.workspace_id);
      // shared still lists b, while alone's payload carries an empty agentIds list.
      EXPECT_EQ(events[i].payload,
                "{\"id\": \"" + shared + "\", \"agentIds\": [\"" + b.id + "\"]}");
    } else {
      EXPECT_EQ(events[i].scope, "project/" + f_.public_project_id);
      EXPECT_EQ(events[i].payload, "{\"id\": \"" + alone + "\", \"agentIds\": []}");
    }
  }
  EXPECT_EQ(events[2].type, "agent.deleted");
  EXPECT_EQ(events[2].version, a.version + 1);
  // The row is kept with status 'deleting' rather than removed, yet reads and a second delete both
  // report not found.
  EXPECT_EQ(Text("SELECT status FROM agents WHERE id = $1", {a.id}), "deleting");

  auto read = service_->GetAgent(Ctx(), As(f_.owner_id), f_.workspace_id, a.id);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(domain::ErrNotFound));
  auto again = DeleteAgent(*db_, Ctx(), f_.workspace_id, a.id, f_.owner_id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
}

TEST_F(AgentsTest, ListOrderAndProjects) {
  Agent first = MakeAgent("First", false,
                          std::vector<std::string>{f_.public_project_id, f_.private_project_id});
  Agent second = MakeAgent("Second");
  Agent third = MakeAgent("Third");
  // Overwriting second's created_at with a default qor::Time makes it expected first, so the list
  // follows created_at rather than insertion order.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agents SET created_at = $2 WHERE id = $1",
                          {second.id, qor::Time{}}));
  // The deleted third agent and the archived private project must both drop out of a guest's
  // listing.
  ASSERT_TRUE(DeleteAgent(*db_, Ctx(), f_.workspace_id, third.id, f_.owner_id));
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE projects SET archived = true WHERE id = $1",
                          {f_.private_project_id}));
  auto list = service_->ListAgents(Ctx(), As(f_.guest_id), f_.workspace_id);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, second.id);
  EXPECT_EQ((*list)[1].id, first.id);
  EXPECT_EQ((*list)[1].project_ids, std::vector<std::string>{f_.public_project_id});
}

}  // namespace
}  // namespace keelhouse::collaboration
