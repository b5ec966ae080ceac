/*
 * Tests the authorizer and the database resolver against a live database. SetUp empties the
 * workspaces and users tables, inserts the shared fixture plus extra projects, channels,
 * conversations, documents, agents, sessions and connector installations, then wraps the pool in a
 * Postgres repository. Tests name a principal with Who and a scope with Where. As and At turn
 * these into a Principal and a ResourceScope carrying the ids SetUp created, and Outcome folds a
 * result into a Want. Matrix tables pair these with an action and an expected outcome, and
 * CountingResolver sits between authorizer and database resolver to count reads. The hook tests
 * drive the resolver's retry loop with committed role changes, a held row lock and a cancelled
 * context.
 */
#include "services/keelhouse/internal/collaboration/access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

// kOutsider is a well-formed uuid that has no membership row, so it reaches the database and comes
// back not found. kBlank is whitespace only and is refused before any read.
enum class Who { kOwner, kAdmin, kMember, kGuest, kOutsider, kBlank };
// The three outcomes the tests tell apart. Outcome reports any other error as a test failure.
enum class Want { kAllowed, kForbidden, kNotFound };

// Scopes of the matrix; the ids come from the rows SetUp inserts.
enum class Where {
  kWorkspace,
  kBlankWorkspace,
  kPublicProject,
  kPrivateProject,
  kManagedProject,    // private; the member is its manager
  kGeneralProject,    // the member is contributor, the guest viewer (database trigger)
  // No row has this id, so the resolver answers not found, even for the owner.
  kMissingProject,
  // SetUp's first statement archives this project, so reading it answers not found rather than
  // forbidden.
  kArchivedProject,
  kChannel,           // public channel of the public project
  kChannelConversation,
  kGroupConversation,  // no project or channel; only the member belongs to it
  kPublicDocument,
  kPrivateDocument,
  kWorkspaceDocument,
  // The document belongs to the public project but the scope names the private one. The ids do not
  // belong together, so even the owner is forbidden.
  kPublicDocumentInPrivateProject,
  kWorkspaceSession,  // visibility workspace, nobody participates
  kPrivateSession,
  kPublicProjectSession,   // visibility project; the agent has a grant
  kPrivateProjectSession,  // visibility project; no grant
  // ses_ws belongs to agt_one, while this scope names agt_two; the mismatch is forbidden.
  kSessionOfOtherAgent,
  kAgent,
  kAgentInPrivateProject,
  kAgentInManagedProject,  // no grant for that project
  kWideAgentInManagedProject,  // a workspace-wide agent needs no grant
  kCustomSession,              // visibility custom, nobody participates
  kCustomSessionWithMember,    // visibility custom, the member participates
  kManagedInstallation,    // project-scoped, in the managed project
  kWorkspaceInstallation,
  kPrivateChannel,          // private channel of the public project, nobody a member
  kChannelInPrivateProject,  // the public channel named with the private project
};

// The literal ids must match the literals in SetUp's SQL. The managed and archived project ids are
// generated by InsertProject and are filled in by SetUp.
struct World {
  testdata::Fixture f;
  std::string managed_project;
  std::string archived_project;
  std::string channel = "chn_pub";
  std::string private_channel = "chn_priv";
  std::string channel_conversation = "cnv_chn";
  std::string group_conversation = "cnv_grp";
  std::string agent = "agt_one";
  std::string other_agent = "agt_two";
};

// Every test shares one fixture; each starts from the rows SetUp rebuilds after truncating.
class AccessTest : public testdata::SuitePoolTest<8> {
 protected:
  // Order matters: the truncate clears the previous test's rows, and the managed and archived
  // projects are created before the SQL list because its statements refer to them through $6 and
  // $2.
  void SetUp() override {
    ASSERT_NE(pool_, nullptr);
    ASSERT_TRUE(pool_->ExecScript(Ctx(), "TRUNCATE workspaces, users CASCADE"));
    auto f = testdata::InsertFixture(*pool_, Ctx());
    ASSERT_TRUE(f) << f.error().Message();
    w_.f = *f;
    auto managed = testdata::InsertProject(*pool_, Ctx(), ws(), "managed", "private");
    ASSERT_TRUE(managed);
    w_.managed_project = *managed;
    ASSERT_TRUE(testdata::InsertProjectMember(*pool_, Ctx(), ws(), w_.managed_project,
                                              w_.f.member_id, "manager"));
    auto archived = testdata::InsertProject(*pool_, Ctx(), ws(), "archived", "public");
    ASSERT_TRUE(archived);
    w_.archived_project = *archived;
    const std::string& pub = w_.f.public_project_id;
    const std::string& priv = w_.f.private_project_id;
    // Runs in order, since later rows refer to earlier ones: chn_pub before the conversation on
    // it, cnv_grp before its membership, sessions before their participant. Parameters: $1
    // workspace, $2 archived project, $3 public project, $4 private project, $5 member user, $6
    // managed project.
    const char* sql[] = {
        {"UPDATE projects SET archived = true WHERE id = $2"},
        {"INSERT INTO channels (id, workspace_id, project_id, name, visibility) "
         "VALUES ('chn_pub', $1::uuid, $3, 'pub', 'public'), "
         "('chn_priv', $1::uuid, $3, 'priv', 'private')"},
        {"INSERT INTO conversations (id, workspace_id, project_id, channel_id, kind) "
         "VALUES ('cnv_chn', $1::uuid, $3, 'chn_pub', 'channel')"},
        {"INSERT INTO conversations (id, workspace_id, kind) VALUES ('cnv_grp', $1::uuid, 'group')"},
        {"INSERT INTO conversation_memberships (workspace_id, conversation_id, user_id) "
         "VALUES ($1::uuid, 'cnv_grp', $5::uuid)"},
        {"INSERT INTO documents (id, workspace_id, project_id, title) VALUES "
         "('doc_pub', $1::uuid, $3, 'P'), ('doc_priv', $1::uuid, $4, 'Q'), "
         "('doc_ws', $1::uuid, NULL, 'W')"},
        {"INSERT INTO agents (id, workspace_id, name, workspace_wide) VALUES "
         "('agt_one', $1::uuid, 'One', false), ('agt_two', $1::uuid, 'Two', false), "
         "('agt_wide', $1::uuid, 'Wide', true)"},
        {"INSERT INTO agent_project_grants (workspace_id, agent_id, project_id) "
         "VALUES ($1::uuid, 'agt_one', $3)"},
        {"INSERT INTO agent_sessions (id, workspace_id, agent_id, project_id, visibility) VALUES "
         "('ses_ws', $1::uuid, 'agt_one', NULL, 'workspace'), "
         "('ses_priv', $1::uuid, 'agt_one', NULL, 'private'), "
         "('ses_pub', $1::uuid, 'agt_one', $3, 'project'), "
         "('ses_privprj', $1::uuid, 'agt_one', $4, 'project'), "
         "('ses_custom', $1::uuid, 'agt_one', NULL, 'custom'), "
         "('ses_custom_m', $1::uuid, 'agt_one', NULL, 'custom')"},
        {"INSERT INTO agent_session_participants (workspace_id, session_id, user_id) "
         "VALUES ($1::uuid, 'ses_custom_m', $5::uuid)"},
        {"INSERT INTO connector_installations (id, workspace_id, project_id, catalog_id, "
         "capability, provider, display_name, scope_kind) VALUES "
         "('cni_managed', $1::uuid, $6, 'github', 'files', 'github', 'GitHub', 'project'), "
         "('cni_ws', $1::uuid, NULL, 'github', 'files', 'github', 'GitHub', 'workspace')"},
    };
    for (const char* text : sql) {
      // Each statement binds the same six values; unused ones are cast so the server
      // accepts them.
      std::string full = qor::StrCat(
          "WITH _p AS (SELECT $1::uuid, $2::text, $3::text, $4::text, $5::uuid, $6::text) ",
          text);
      auto n = pool_->Exec(Ctx(), full,
                           {ws(), w_.archived_project, pub, priv, w_.f.member_id,
                            w_.managed_project});
      // A failing statement stops SetUp, and the message names that statement.
      ASSERT_TRUE(n) << text << ": " << n.error().Message();
    }
    // Created last, once all rows exist. Each test builds its resolvers on this member, which
    // outlives them, as the resolver requires.
    db_ = std::make_unique<Postgres>(*pool_);
  }

  // Each call starts a fresh 30-second deadline, so slow earlier steps do not shorten later ones.
  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }
  const std::string& ws() const { return w_.f.workspace_id; }

  // Only user_id is set; every matrix decision depends on the user alone.
  domain::Principal As(Who who) const {
    domain::Principal p;
    switch (who) {
      case Who::kOwner: p.user_id = w_.f.owner_id; break;
      case Who::kAdmin: p.user_id = w_.f.admin_id; break;
      case Who::kMember: p.user_id = w_.f.member_id; break;
      case Who::kGuest: p.user_id = w_.f.guest_id; break;
      case Who::kOutsider: p.user_id = "99999999-9999-4999-8999-999999999999"; break;
      case Who::kBlank: p.user_id = "  "; break;
    }
    return p;
  }

  // Every scope starts in the fixture workspace; kBlankWorkspace replaces it with a single space.
  // The cases that name two ids (document and project, channel and project, session and agent)
  // test the resolver's check that the ids belong together.
  ResourceScope At(Where where) const {
    ResourceScope s;
    s.workspace_id = ws();
    switch (where) {
      case Where::kWorkspace: break;
      case Where::kBlankWorkspace: s.workspace_id = " "; break;
      case Where::kPublicProject: s.project_id = w_.f.public_project_id; break;
      case Where::kPrivateProject: s.project_id = w_.f.private_project_id; break;
      case Where::kManagedProject: s.project_id = w_.managed_project; break;
      case Where::kGeneralProject: s.project_id = w_.f.general_project_id; break;
      case Where::kMissingProject: s.project_id = "prj_missing"; break;
      case Where::kArchivedProject: s.project_id = w_.archived_project; break;
      case Where::kChannel: s.channel_id = w_.channel; break;
      case Where::kChannelConversation: s.conversation_id = w_.channel_conversation; break;
      case Where::kGroupConversation: s.conversation_id = w_.group_conversation; break;
      case Where::kPublicDocument: s.document_id = "doc_pub"; break;
      case Where::kPrivateDocument: s.document_id = "doc_priv"; break;
      case Where::kWorkspaceDocument: s.document_id = "doc_ws"; break;
      case Where::kPublicDocumentInPrivateProject:
        s.document_id = "doc_pub";
        s.project_id = w_.f.private_project_id;
        break;
      case Where::kWorkspaceSession: s.session_id = "ses_ws"; break;
      case Where::kPrivateSession: s.session_id = "ses_priv"; break;
      case Where::kPublicProjectSession: s.session_id = "ses_pub"; break;
      case Where::kPrivateProjectSession: s.session_id = "ses_privprj"; break;
      case Where::kSessionOfOtherAgent:
        s.session_id = "ses_ws";
        s.agent_id = w_.other_agent;
        break;
      case Where::kAgent: s.agent_id = w_.agent; break;
      case Where::kAgentInPrivateProject:
        s.agent_id = w_.agent;
        s.project_id = w_.f.private_project_id;
        break;
      case Where::kAgentInManagedProject:
        s.agent_id = w_.agent;
        s.project_id = w_.managed_project;
        break;
      case Where::kWideAgentInManagedProject:
        s.agent_id = "agt_wide";
        s.project_id = w_.managed_project;
        break;
      case Where::kCustomSession: s.session_id = "ses_custom"; break;
      case Where::kCustomSessionWithMember: s.session_id = "ses_custom_m"; break;
      case Where::kManagedInstallation: s.connector_installation_id = "cni_managed"; break;
      case Where::kWorkspaceInstallation: s.connector_installation_id = "cni_ws"; break;
      case Where::kPrivateChannel: s.channel_id = w_.private_channel; break;
      case Where::kChannelInPrivateProject:
        s.channel_id = w_.channel;
        s.project_id = w_.f.private_project_id;
        break;
    }
    return s;
  }

  // For a decision with or without its snapshot.
  template <class R>
  static Want Outcome(const R& r) {
    // Works for both Result<Access> and Status, since both test true on success and expose
    // error().
    if (r) return Want::kAllowed;
    if (r.error().Is(domain::ErrForbidden)) return Want::kForbidden;
    if (r.error().Is(domain::ErrNotFound)) return Want::kNotFound;
    ADD_FAILURE() << "unexpected error: " << r.error().Message();
    // Returns allowed only so the loop can continue; ADD_FAILURE has already failed the test.
    return Want::kAllowed;
  }

  World w_;
  std::unique_ptr<Postgres> db_;
};


// Counts the calls that reach the database resolver.
class CountingResolver final : public AccessResolver {
 public:
  // Only ResolveAccess is overridden, so AuthorizeEach goes through the base ResolveAccessEach.
  // The read counts in AuthorizeEachReadsNothingAfterAnEarlyRefusal rely on each of its
  // resolutions arriving here.
  explicit CountingResolver(AccessResolver& next) : next_(next) {}
  Result<Access> ResolveAccess(const Ctx& ctx, std::string_view user_id,
                               const ResourceScope& scope) override {
    ++calls;
    return next_.ResolveAccess(ctx, user_id, scope);
  }
  // Atomic, because a resolver may be called from several threads at once.
  std::atomic<int> calls{0};

 private:
  AccessResolver& next_;
};

// reads_database false means the authorizer must refuse without calling the resolver at all.
struct MatrixCase {
  const char* name;
  Who who;
  std::string_view action;
  Where where;
  Want want;
  bool reads_database = true;
};

// Short aliases that keep the rows of the tables on one line each.
constexpr Want kOk = Want::kAllowed;
constexpr Want kNo = Want::kForbidden;
constexpr Want kGone = Want::kNotFound;

// Channels are switched off, as in the running system.
const MatrixCase kMatrix[] = {
    {"owner reads workspace", Who::kOwner, kActionWorkspaceRead, Where::kWorkspace, kOk},
    {"guest reads workspace", Who::kGuest, kActionWorkspaceRead, Where::kWorkspace, kOk},
    {"guest writes workspace content", Who::kGuest, kActionWorkspaceContentWrite,
     Where::kWorkspace, kNo},
    {"member writes workspace content", Who::kMember, kActionWorkspaceContentWrite,
     Where::kWorkspace, kOk},
    {"member workspace.write", Who::kMember, kActionWorkspaceWrite, Where::kWorkspace, kNo},
    {"admin workspace.write", Who::kAdmin, kActionWorkspaceWrite, Where::kWorkspace, kOk},
    {"member agent.write", Who::kMember, kActionAgentWrite, Where::kWorkspace, kNo},
    {"admin agent.write", Who::kAdmin, kActionAgentWrite, Where::kWorkspace, kOk},
    {"member manages without project", Who::kMember, kActionProjectManage, Where::kWorkspace,
     kNo},
    {"admin manages without project", Who::kAdmin, kActionProjectManage, Where::kWorkspace, kOk},
    {"outsider reads workspace", Who::kOutsider, kActionWorkspaceRead, Where::kWorkspace, kGone},
    {"blank user", Who::kBlank, kActionWorkspaceRead, Where::kWorkspace, kNo, false},
    {"blank workspace", Who::kOwner, kActionWorkspaceRead, Where::kBlankWorkspace, kNo, false},
    {"unknown action", Who::kOwner, "workspace.delete", Where::kWorkspace, kNo, false},

    {"member reads public project without row", Who::kMember, kActionProjectRead,
     Where::kPublicProject, kOk},
    {"member writes public project without row", Who::kMember, kActionProjectWrite,
     Where::kPublicProject, kNo},
    {"guest reads public project without row", Who::kGuest, kActionProjectRead,
     Where::kPublicProject, kNo},
    {"owner writes public project", Who::kOwner, kActionProjectWrite, Where::kPublicProject, kOk},
    {"member reads private project", Who::kMember, kActionProjectRead, Where::kPrivateProject,
     kNo},
    {"admin reads private project", Who::kAdmin, kActionProjectRead, Where::kPrivateProject, kOk},
    {"manager manages", Who::kMember, kActionProjectManage, Where::kManagedProject, kOk},
    {"manager writes", Who::kMember, kActionProjectWrite, Where::kManagedProject, kOk},
    {"contributor manages", Who::kMember, kActionProjectManage, Where::kGeneralProject, kNo},
    {"contributor writes", Who::kMember, kActionProjectWrite, Where::kGeneralProject, kOk},
    {"guest viewer reads", Who::kGuest, kActionProjectRead, Where::kGeneralProject, kOk},
    {"guest viewer writes", Who::kGuest, kActionProjectWrite, Where::kGeneralProject, kNo},
    {"missing project", Who::kOwner, kActionProjectRead, Where::kMissingProject, kGone},
    {"archived project", Who::kMember, kActionProjectRead, Where::kArchivedProject, kGone},

    {"owner channel.read on workspace", Who::kOwner, kActionChannelRead, Where::kWorkspace, kNo,
     false},
    {"owner channel.write on project", Who::kOwner, kActionChannelWrite, Where::kPublicProject,
     kNo, false},
    {"admin channel.read on channel", Who::kAdmin, kActionChannelRead, Where::kChannel, kNo,
     false},
    {"owner message.read on channel", Who::kOwner, kActionMessageRead, Where::kChannel, kNo,
     false},
    {"owner reads channel conversation", Who::kOwner, kActionMessageRead,
     Where::kChannelConversation, kNo},
    {"member writes channel conversation", Who::kMember, kActionMessageWrite,
     Where::kChannelConversation, kNo},

    {"member writes own group", Who::kMember, kActionMessageWrite, Where::kGroupConversation,
     kOk},
    {"admin reads group without membership", Who::kAdmin, kActionMessageRead,
     Where::kGroupConversation, kOk},
    {"guest reads group without membership", Who::kGuest, kActionMessageRead,
     Where::kGroupConversation, kNo},

    {"member reads public document", Who::kMember, kActionDocumentRead, Where::kPublicDocument,
     kOk},
    {"member writes public document as viewer", Who::kMember, kActionDocumentWrite,
     Where::kPublicDocument, kNo},
    {"member reads private document", Who::kMember, kActionDocumentRead,
     Where::kPrivateDocument, kNo},
    {"member writes workspace document", Who::kMember, kActionDocumentWrite,
     Where::kWorkspaceDocument, kOk},
    {"owner: document of another project", Who::kOwner, kActionDocumentRead,
     Where::kPublicDocumentInPrivateProject, kNo},

    {"member reads workspace session", Who::kMember, kActionAgentRead, Where::kWorkspaceSession,
     kOk},
    {"guest reads workspace session", Who::kGuest, kActionAgentRead, Where::kWorkspaceSession,
     kNo},
    {"member reads private session", Who::kMember, kActionAgentRead, Where::kPrivateSession, kNo},
    {"admin reads private session", Who::kAdmin, kActionAgentRead, Where::kPrivateSession, kOk},
    {"member reads granted project session", Who::kMember, kActionAgentRead,
     Where::kPublicProjectSession, kOk},
    {"owner reads ungranted project session", Who::kOwner, kActionAgentRead,
     Where::kPrivateProjectSession, kOk},
    {"owner: session of another agent", Who::kOwner, kActionAgentRead,
     Where::kSessionOfOtherAgent, kNo},

    {"member reads agent", Who::kMember, kActionAgentRead, Where::kAgent, kOk},
    {"member agent in private project", Who::kMember, kActionAgentRead,
     Where::kAgentInPrivateProject, kNo},
    {"manager: agent without grant", Who::kMember, kActionAgentRead,
     Where::kAgentInManagedProject, kNo},
    {"manager: workspace-wide agent", Who::kMember, kActionAgentRead,
     Where::kWideAgentInManagedProject, kOk},
    {"member reads custom session", Who::kMember, kActionAgentRead, Where::kCustomSession, kNo},
    {"participant reads custom session", Who::kMember, kActionAgentRead,
     Where::kCustomSessionWithMember, kOk},
    {"admin: agent without grant", Who::kAdmin, kActionAgentRead, Where::kAgentInManagedProject,
     kOk},

    {"manager writes project installation", Who::kMember, kActionConnectorWrite,
     Where::kManagedInstallation, kOk},
    {"member writes workspace installation", Who::kMember, kActionConnectorWrite,
     Where::kWorkspaceInstallation, kNo},
    {"admin writes workspace installation", Who::kAdmin, kActionConnectorWrite,
     Where::kWorkspaceInstallation, kOk},
    {"member reads workspace installation", Who::kMember, kActionConnectorRead,
     Where::kWorkspaceInstallation, kOk},
    {"guest writes project installation", Who::kGuest, kActionConnectorWrite,
     Where::kManagedInstallation, kNo},
    {"guest reads project installation", Who::kGuest, kActionConnectorRead,
     Where::kManagedInstallation, kNo},
};

// Each case must give its outcome with exactly one resolver call, or none for a refusal made
// before any read. With channels off, channel.read on the workspace is refused without a read.
// message.read on the channel conversation does read, because only the resolved snapshot shows
// that the conversation belongs to a channel.
TEST_F(AccessTest, MatrixWithChannelsOff) {
  PostgresAccessResolver resolver(*db_);
  CountingResolver counting(resolver);
  Authorizer authorizer(counting);
  authorizer.DisableChannels();
  ASSERT_TRUE(authorizer.ChannelsDisabled());
  for (const MatrixCase& c : kMatrix) {
    SCOPED_TRACE(c.name);
    // The counter is cumulative across cases, so each case compares against its own starting
    // value.
    int before = counting.calls;
    auto got = authorizer.AuthorizeAccess(Ctx(), As(c.who), c.action, At(c.where));
    EXPECT_EQ(Outcome(got), c.want);
    EXPECT_EQ(counting.calls - before, c.reads_database ? 1 : 0);
    // Only allowed decisions are repeated through Authorize; refusals were already checked above.
    if (!got) continue;
    // Authorize makes the same decision.
    auto status = authorizer.Authorize(Ctx(), As(c.who), c.action, At(c.where));
    EXPECT_TRUE(status);
  }
}

// AuthorizeEach over pairs of the matrix: the outcome of deciding one after the other.
TEST_F(AccessTest, AuthorizeEachGivesTheFirstRefusalInOrder) {
  // For each case, the nearest later case of the same principal, wrapping round the end of the
  // table. The last case of a principal therefore pairs with its first, so both orders occur.
  // kBlank and kOutsider have one case each, find no partner and are not checked.
  PostgresAccessResolver resolver(*db_);
  Authorizer authorizer(resolver);
  authorizer.DisableChannels();
  const size_t n = std::size(kMatrix);
  for (size_t i = 0; i < n; ++i) {
    const MatrixCase& first = kMatrix[i];
    // The next case of the same principal, in both orders.
    for (size_t k = 1; k < n; ++k) {
      // k starts at 1 and stops before n, so a case never pairs with itself.
      const MatrixCase& second = kMatrix[(i + k) % n];
      if (second.who != first.who) continue;
      SCOPED_TRACE(qor::StrCat(first.name, " + ", second.name));
      const AccessCheck checks[] = {{first.action, At(first.where)},
                                    {second.action, At(second.where)}};
      // Deciding one after the other: a refusal or error in the first check wins, else the second
      // check decides. Example: guest workspace.read (allowed) followed by guest workspace content
      // write (forbidden) gives forbidden.
      Want want = first.want != kOk ? first.want : second.want;
      Status got = authorizer.AuthorizeEach(Ctx(), As(first.who), checks);
      EXPECT_EQ(Outcome(got), want);
      // Only the nearest partner is used, one pair per case.
      break;
    }
  }
}

// Channels stay on here; none of the checks touch channels.
TEST_F(AccessTest, AuthorizeEachReadsNothingAfterAnEarlyRefusal) {
  PostgresAccessResolver resolver(*db_);
  CountingResolver counting(resolver);
  Authorizer authorizer(counting);
  struct Case {
    const char* name;
    std::vector<AccessCheck> checks;
    Want want;
    int reads;
  };
  // Blank workspace first: the precheck refuses check one, so nothing is read, though check two
  // would have needed a read. Unknown action second: check one reads once and finds no project,
  // and that not-found outcome wins. Both allowed: two reads. An empty list succeeds without
  // reading.
  const Case cases[] = {
      {"blank workspace first",
       {{kActionWorkspaceRead, At(Where::kBlankWorkspace)},
        {kActionWorkspaceRead, At(Where::kWorkspace)}},
       kNo,
       0},
      {"unknown action second",
       {{kActionWorkspaceRead, At(Where::kMissingProject)},
        {"workspace.delete", At(Where::kWorkspace)}},
       kGone,
       1},
      {"both allowed",
       {{kActionWorkspaceRead, At(Where::kWorkspace)},
        {kActionDocumentRead, At(Where::kPublicDocument)}},
       kOk,
       2},
      {"none", {}, kOk, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = counting.calls;
    // Every case uses the member, so the outcomes come from the scopes and actions alone.
    Status got = authorizer.AuthorizeEach(Ctx(), As(Who::kMember), c.checks);
    EXPECT_EQ(Outcome(got), c.want);
    EXPECT_EQ(counting.calls - before, c.reads);
  }
}

// DisableChannels is never called, so channel actions reach the resolver and Decide.
TEST_F(AccessTest, MatrixWithChannelsOn) {
  PostgresAccessResolver resolver(*db_);
  Authorizer authorizer(resolver);
  const MatrixCase cases[] = {
      {"member reads public channel", Who::kMember, kActionChannelRead, Where::kChannel, kOk},
      {"guest reads public channel without project role", Who::kGuest, kActionChannelRead,
       Where::kChannel, kNo},
      {"member writes public channel as viewer", Who::kMember, kActionChannelWrite,
       Where::kChannel, kNo},
      {"member reads private channel", Who::kMember, kActionChannelRead, Where::kPrivateChannel,
       kNo},
      {"owner reads private channel", Who::kOwner, kActionChannelRead, Where::kPrivateChannel,
       kOk},
      {"member reads channel conversation", Who::kMember, kActionMessageRead,
       Where::kChannelConversation, kOk},
      {"channel outside the named project", Who::kOwner, kActionChannelRead,
       Where::kChannelInPrivateProject, kNo},
  };
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(authorizer.AuthorizeAccess(Ctx(), As(c.who), c.action, At(c.where))),
              c.want);
  }
}

// A read is allowed through the implicit viewer role of a public project, but the snapshot keeps
// the stored role, which is empty. The project id is filled from the document, though the scope
// named only the document.
TEST_F(AccessTest, SnapshotOfImplicitViewer) {
  PostgresAccessResolver resolver(*db_);
  Authorizer authorizer(resolver);
  auto a = authorizer.AuthorizeAccess(Ctx(), As(Who::kMember), kActionDocumentRead,
                                      At(Where::kPublicDocument));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->workspace_role, "member");
  EXPECT_EQ(a->project_role, "");  // the implicit viewer role is not stored in the snapshot
  EXPECT_EQ(a->project_visibility, "public");
  EXPECT_EQ(a->resource_project_id, w_.f.public_project_id);  // taken from the document
  EXPECT_EQ(a->resource_document_id, "doc_pub");
  // True here, because the scope names no agent.
  EXPECT_TRUE(a->agent_project_granted);
  // Only the prefix is checked; the rest of the generation is not fixed by the test.
  EXPECT_TRUE(a->realtime_generation.starts_with("gen_")) << a->realtime_generation;
  EXPECT_GT(a->realtime_authorized_at, qor::Time{});

  auto session = authorizer.AuthorizeAccess(Ctx(), As(Who::kMember), kActionAgentRead,
                                            At(Where::kPublicProjectSession));
  ASSERT_TRUE(session) << session.error().Message();
  // The scope named only the session; the agent and project come from its row.
  EXPECT_EQ(session->resource_agent_id, w_.agent);  // taken from the session
  EXPECT_EQ(session->resource_session_id, "ses_pub");
  EXPECT_EQ(session->session_visibility, "project");
  EXPECT_FALSE(session->session_participant);
  EXPECT_TRUE(session->agent_project_granted);

  auto install = authorizer.AuthorizeAccess(Ctx(), As(Who::kMember), kActionConnectorWrite,
                                            At(Where::kManagedInstallation));
  ASSERT_TRUE(install) << install.error().Message();
  EXPECT_EQ(install->connector_scope_kind, "project");
  EXPECT_EQ(install->connector_project_id, w_.managed_project);
  // The role is the member's stored manager role in the installation's project, which the scope
  // never named.
  EXPECT_EQ(install->project_role, "manager");
}

// The smallest scope: it reads only the membership, which suits the tests that change the member's
// role.
ResourceScope WorkspaceScope(const std::string& ws) {
  ResourceScope s;
  s.workspace_id = ws;
  return s;
}

// Sets the member's workspace role on another connection and commits.
qor::Status SetMemberRole(qor::pg::Pool& pool, const qor::Ctx& ctx, const std::string& ws,
                          const std::string& user, std::string_view role) {
  auto n = pool.Exec(ctx,
                     "UPDATE workspace_memberships SET role = $3::workspace_role "
                     "WHERE workspace_id = $1::uuid AND user_id = $2::uuid",
                     {ws, user, role});
  if (!n) return qor::Fail(n.error());
  return qor::Ok();
}

// On attempt 1 the hook runs a query inside the repeatable-read transaction first, which fixes its
// snapshot. The role change then commits after that snapshot, so the share-locked read of the
// changed row fails with a serialization failure. Attempt 2 changes nothing, reads guest and
// succeeds after a single 5 ms wait.
TEST_F(AccessTest, RoleChangeCommittedDuringResolutionIsRetried) {
  auto before = pool_->QueryRow(Ctx(),
                                "SELECT realtime_access_generation FROM workspace_memberships "
                                "WHERE workspace_id = $1::uuid AND user_id = $2::uuid",
                                {ws(), w_.f.member_id});
  ASSERT_TRUE(before);
  std::vector<int> attempts;
  std::vector<qor::Nanos> waits;
  AccessResolverHooks hooks;
  hooks.before_attempt = [&](const qor::Ctx& ctx, qor::pg::Tx& tx, int attempt) -> qor::Status {
    attempts.push_back(attempt);
    if (attempt != 1) return qor::Ok();
    // Fix the snapshot first, so the committed change lies after it.
    if (auto r = tx.Query(ctx, "SELECT 1"); !r) return qor::Fail(r.error());
    return SetMemberRole(*pool_, ctx, ws(), w_.f.member_id, "guest");
  };
  hooks.sleep = [&](const qor::Ctx&, qor::Nanos d) -> qor::Status {
    waits.push_back(d);
    return qor::Ok();
  };
  PostgresAccessResolver resolver(*db_, hooks);
  ResourceScope scope = WorkspaceScope(ws());
  auto a = resolver.ResolveAccess(Ctx(), w_.f.member_id, scope);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->workspace_role, "guest");
  // The test expects the committed role change to have replaced the generation as well.
  EXPECT_NE(a->realtime_generation, *before->Get<std::string>(0));
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(waits, (std::vector<qor::Nanos>{5ms}));
}

TEST_F(AccessTest, ResolutionWaitsForLockedMembershipThenSeesTheChange) {
  // An uncommitted update holds the member's row lock, so the resolver's share lock must wait for
  // it.
  auto tx = pool_->Begin(Ctx());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(Ctx(),
                       "UPDATE workspace_memberships SET role = 'guest' "
                       "WHERE workspace_id = $1::uuid AND user_id = $2::uuid",
                       {ws(), w_.f.member_id}));
  // Only the wait is hooked: the attempts run as in production, each in one round trip.
  std::atomic<int> waits{0};
  AccessResolverHooks hooks;
  hooks.sleep = [&](const qor::Ctx&, qor::Nanos) -> qor::Status {
    ++waits;
    return qor::Ok();
  };
  PostgresAccessResolver resolver(*db_, hooks);
  Authorizer authorizer(resolver);
  std::optional<Result<Access>> got;
  // The decision runs on its own thread, because it blocks until this test commits.
  std::thread t([&] {
    got = authorizer.AuthorizeAccess(Ctx(), As(Who::kMember), kActionProjectWrite,
                                     At(Where::kGeneralProject));
  });
  // Wait (bounded) until the resolver's share lock queues behind our row lock.
  bool waiting = false;
  // Polls at most 2000 times, 2 ms apart (about 4 s), for another backend waiting on a lock. It
  // recognises the resolver by a fragment of its statement text.
  for (int i = 0; i < 2000 && !waiting; ++i) {
    auto row = pool_->QueryRow(
        Ctx(),
        "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        "AND wait_event_type = 'Lock' AND query LIKE '%clock_timestamp() FROM workspace_m%'");
    waiting = row && *row->Get<int64_t>(0) > 0;
    if (!waiting) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(waiting);
  // Committing releases the lock. The waiting attempt then meets a row changed after its snapshot,
  // which is a serialization failure.
  EXPECT_TRUE(tx->Commit(Ctx()));
  t.join();
  ASSERT_TRUE(got.has_value());
  // The retried attempt read the new role: a guest may not write.
  EXPECT_EQ(Outcome(*got), Want::kForbidden);
  EXPECT_EQ(waits.load(), 1);  // one serialization failure, then the retry
}

// Each failing attempt commits a role change after fixing its snapshot. With three failures the
// third is a domain conflict: no fourth attempt and no third wait.
TEST_F(AccessTest, SerializationFailuresAreRetriedTwice) {
  struct Case {
    const char* name;
    int failures;  // attempts that meet a concurrent committed change
    bool ok;
    std::vector<int> attempts;
    std::vector<qor::Nanos> waits;
  };
  const Case cases[] = {
      {"two failures then success", 2, true, {1, 2, 3}, {5ms, 10ms}},
      {"three failures", 3, false, {1, 2, 3}, {5ms, 10ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> attempts;
    std::vector<qor::Nanos> waits;
    AccessResolverHooks hooks;
    hooks.before_attempt = [&](const qor::Ctx& ctx, qor::pg::Tx& tx, int attempt) -> qor::Status {
      attempts.push_back(attempt);
      if (attempt > c.failures) return qor::Ok();
      if (auto r = tx.Query(ctx, "SELECT 1"); !r) return qor::Fail(r.error());
      // Odd attempts set guest and even ones member. With two failures, attempt 1 sets guest and
      // attempt 2 sets member, so attempt 3 reads member.
      return SetMemberRole(*pool_, ctx, ws(), w_.f.member_id, attempt % 2 ? "guest" : "member");
    };
    hooks.sleep = [&](const qor::Ctx&, qor::Nanos d) -> qor::Status {
      waits.push_back(d);
      return qor::Ok();
    };
    PostgresAccessResolver resolver(*db_, hooks);
    auto a = resolver.ResolveAccess(Ctx(), w_.f.member_id, WorkspaceScope(ws()));
    EXPECT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->workspace_role, "member");  // the second change set it back
    } else {
      EXPECT_TRUE(a.error().Is(domain::ErrConflict)) << a.error().Message();
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(waits, c.waits);
  }
}

// before_attempt forces a serialization failure on attempt 1 and then cancels. No sleep hook is
// set, so the default wait between attempts sees the ended context and returns its error.
TEST_F(AccessTest, ContextEndingStopsTheRetry) {
  // Cancelled while waiting between attempts: the wait ends with the context's error.
  auto [ctx, cancel] = Ctx().WithCancel();
  int attempts = 0;
  AccessResolverHooks hooks;
  hooks.before_attempt = [&](const qor::Ctx& c, qor::pg::Tx& tx, int) -> qor::Status {
    ++attempts;
    if (auto r = tx.Query(c, "SELECT 1"); !r) return qor::Fail(r.error());
    // Uses a fresh context, not the one about to be cancelled, so the change still commits and
    // causes the failure.
    auto s = SetMemberRole(*pool_, Ctx(), ws(), w_.f.member_id, "guest");
    cancel();
    return s;
  };
  PostgresAccessResolver resolver(*db_, hooks);
  auto a = resolver.ResolveAccess(ctx, w_.f.member_id, WorkspaceScope(ws()));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(qor::ErrCanceled)) << a.error().Message();
  EXPECT_EQ(attempts, 1);

  // Already ended: no attempt at all.
  attempts = 0;
  // The context has already ended, so ResolveAccess returns before any attempt and the hook never
  // runs.
  auto b = resolver.ResolveAccess(ctx, w_.f.member_id, WorkspaceScope(ws()));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(qor::ErrCanceled));
  EXPECT_EQ(attempts, 0);
}

// A user or workspace id that is not a uuid comes back as not found, never as a database error.
TEST_F(AccessTest, IdsThatAreNotUuidsNameNobody) {
  PostgresAccessResolver resolver(*db_);
  struct Case {
    const char* name;
    std::string user;
    std::string workspace;
  };
  const Case cases[] = {
      {"user", "not-a-uuid", ws()},
      {"workspace", w_.f.member_id, "acme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = resolver.ResolveAccess(Ctx(), c.user, WorkspaceScope(c.workspace));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Is(domain::ErrNotFound)) << a.error().Message();
  }
}

TEST_F(AccessTest, IdsWithANulNameNothing) {
  // The server reads a text parameter only up to the NUL.
  const std::string nul("\0", 1);
  PostgresAccessResolver resolver(*db_);
  struct Case {
    const char* name;
    ResourceScope scope;
  };
  ResourceScope project = WorkspaceScope(ws());
  project.project_id = nul;
  ResourceScope agent = WorkspaceScope(ws());
  agent.agent_id = nul;
  // The project id and the agent id are each tested alone; both must come back as not found.
  const Case cases[] = {{"project", project}, {"agent", agent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = resolver.ResolveAccess(Ctx(), w_.f.member_id, c.scope);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Is(domain::ErrNotFound)) << a.error().Message();
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
