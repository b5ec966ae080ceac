/*
 * Tests the realtime decisions and event paging without a database. Table tests pin down
 * RealtimeAction and EventResourceScope. FixedResolver returns one preset Access (or error) for
 * every scope and records the scopes it saw, which isolates the exact-chain check in
 * AuthorizeRealtime. FakeLog pages an in-memory event list the way the real reader does, and
 * ProjectHidingResolver decides by project id, together driving VisibleEvents' paging, cursor and
 * error cases.
 */
#include "services/keelhouse/internal/collaboration/event_reads.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// A fixed workspace id placed in every scope and event built here.
constexpr const char* kWs = "33333333-3333-4333-8333-333333333333";

// Positional order is project, channel, conversation, document, agent, session, connector. For
// example, Scope("", "", "", "", "", "ses_s") names only a session.
ResourceScope Scope(std::string project = "", std::string channel = "",
                    std::string conversation = "", std::string document = "",
                    std::string agent = "", std::string session = "",
                    std::string connector = "") {
  ResourceScope s;
  s.workspace_id = kWs;
  s.project_id = std::move(project);
  s.channel_id = std::move(channel);
  s.conversation_id = std::move(conversation);
  s.document_id = std::move(document);
  s.agent_id = std::move(agent);
  s.session_id = std::move(session);
  s.connector_installation_id = std::move(connector);
  return s;
}

struct ActionCase {
  const char* name;
  const char* action;
  ResourceScope scope;
  std::optional<std::string_view> permission;
};

// Cases cover the narrowest-id order for the read and write rows, each action that needs a
// specific id, and text that must match exactly (an unknown name, different case, empty).
TEST(RealtimeAction, Table) {
  const ActionCase cases[] = {
      {"subscribe document wins over project", "realtime.subscribe",
       Scope("prj_p", "", "", "doc_d"), kActionDocumentRead},
      {"subscribe conversation", "realtime.subscribe", Scope("prj_p", "chn_c", "cnv_c"),
       kActionMessageRead},
      {"subscribe channel", "realtime.subscribe", Scope("prj_p", "chn_c"), kActionChannelRead},
      {"subscribe session only", "realtime.subscribe", Scope("", "", "", "", "", "ses_s"),
       kActionAgentRead},
      {"subscribe agent", "realtime.subscribe", Scope("prj_p", "", "", "", "agt_a"),
       kActionAgentRead},
      {"subscribe connector", "realtime.subscribe", Scope("prj_p", "", "", "", "", "", "cin_i"),
       kActionConnectorRead},
      {"subscribe project", "realtime.subscribe", Scope("prj_p"), kActionProjectRead},
      {"subscribe workspace", "realtime.subscribe", Scope(), kActionWorkspaceRead},
      {"heartbeat channel", "presence.heartbeat", Scope("", "chn_c"), kActionChannelRead},
      {"heartbeat workspace", "presence.heartbeat", Scope(), kActionWorkspaceRead},
      {"publish document", "realtime.publish", Scope("prj_p", "", "", "doc_d"),
       kActionDocumentWrite},
      {"publish conversation", "realtime.publish", Scope("", "", "cnv_c"), kActionMessageWrite},
      {"publish channel", "realtime.publish", Scope("", "chn_c"), kActionChannelWrite},
      {"publish session", "realtime.publish", Scope("", "", "", "", "agt_a", "ses_s"),
       kActionAgentWrite},
      {"publish connector", "realtime.publish", Scope("", "", "", "", "", "", "cin_i"),
       kActionConnectorWrite},
      {"publish project", "realtime.publish", Scope("prj_p"), kActionProjectWrite},
      {"publish workspace", "realtime.publish", Scope(), kActionWorkspaceWrite},
      {"document.read with document", "document.read", Scope("prj_p", "", "", "doc_d"),
       kActionDocumentRead},
      {"document.read without document", "document.read", Scope("prj_p"), std::nullopt},
      {"document.write with document", "document.write", Scope("", "", "", "doc_d"),
       kActionDocumentWrite},
      {"document.write without document", "document.write", Scope(), std::nullopt},
      {"voice.join channel", "voice.join", Scope("", "chn_c"), kActionChannelRead},
      {"voice.join without channel", "voice.join", Scope("prj_p"), std::nullopt},
      {"typing.publish channel", "typing.publish", Scope("", "chn_c", "cnv_c"),
       kActionChannelRead},
      {"typing.publish without channel", "typing.publish", Scope("", "", "cnv_c"), std::nullopt},
      {"revoke session", "access.revoke", Scope("prj_p", "", "", "", "", "ses_s"),
       kActionAgentRead},
      {"revoke project", "access.revoke", Scope("prj_p"), kActionProjectManage},
      {"revoke workspace", "access.revoke", Scope(), kActionWorkspaceWrite},
      {"unknown action", "realtime.unsubscribe", Scope(), std::nullopt},
      {"case differs", "Realtime.Subscribe", Scope(), std::nullopt},
      {"empty action", "", Scope(), std::nullopt},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RealtimeAction(c.action, c.scope), c.permission);
  }
}

struct ScopeCase {
  const char* name;
  const char* kind;
  const char* payload;
  std::string agent;
  std::string session;
  std::string document;
  std::string connector;
};

// scope_id is always "scope", so an expected "scope" shows which field the scope kind filled. The
// other ids come from the payload.
TEST(EventResourceScope, ByKind) {
  const ScopeCase cases[] = {
      {"agent takes the payload's session", "agent", R"({"sessionId":"ses_1"})", "scope", "ses_1",
       "", ""},
      {"session takes the payload's agent", "session", R"({"agentId":"agt_1"})", "agt_1", "scope",
       "", ""},
      {"session falls back to session.agentId", "session",
       R"({"session":{"agentId":"agt_2","id":"x"}})", "agt_2", "scope", "", ""},
      {"agentId beats session.agentId", "session",
       R"({"agentId":"agt_1","session":{"agentId":"agt_2"}})", "agt_1", "scope", "", ""},
      {"a non-text agentId counts as empty", "session",
       R"({"agentId":5,"session":{"agentId":"agt_2"}})", "agt_2", "scope", "", ""},
      {"a payload that is not an object", "session", R"([1,2])", "", "scope", "", ""},
      {"a payload that does not parse", "agent", R"({"sessionId":)", "scope", "", "", ""},
      {"document", "document", R"({"agentId":"agt_1"})", "", "", "scope", ""},
      {"connector", "connector", "{}", "", "", "", "scope"},
      {"project adds nothing", "project", R"({"agentId":"agt_1","sessionId":"ses_1"})", "", "",
       "", ""},
  };
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Event e;
    e.workspace_id = kWs;
    e.scope_kind = c.kind;
    e.scope_id = "scope";
    e.project_id = "prj_p";
    e.channel_id = "chn_c";
    e.conversation_id = "cnv_c";
    e.payload = c.payload;
    // The four column-copied ids must come through unchanged whatever the kind or payload.
    ResourceScope s = EventResourceScope(e);
    EXPECT_EQ(s.workspace_id, kWs);
    EXPECT_EQ(s.project_id, "prj_p");
    EXPECT_EQ(s.channel_id, "chn_c");
    EXPECT_EQ(s.conversation_id, "cnv_c");
    EXPECT_EQ(s.agent_id, c.agent);
    EXPECT_EQ(s.session_id, c.session);
    EXPECT_EQ(s.document_id, c.document);
    EXPECT_EQ(s.connector_installation_id, c.connector);
  }
}

// Resolves every scope to a fixed snapshot: what the database would have resolved.
class FixedResolver final : public AccessResolver {
 public:
  // Records each scope it is asked about, then returns the preset error if one is set, otherwise
  // the preset Access regardless of scope.
  Result<Access> ResolveAccess(const Ctx&, std::string_view,
                               const ResourceScope& scope) override {
    scopes.push_back(scope);
    if (error) return qor::Fail(*error);
    return access;
  }
  // Returned for every scope.
  Access access;
  // When set, takes precedence over access.
  std::optional<Error> error;
  // Every scope resolved, in call order.
  std::vector<ResourceScope> scopes;
};

// A principal with only a user id.
domain::Principal Caller() {
  domain::Principal p;
  p.user_id = "11111111-1111-4111-8111-111111111111";
  return p;
}

// A decision that resolved the chain project prj_p → document doc_d. Only a scope naming exactly
// these two ids (plus a workspace) passes the exact check.
Access OwnerOfDocument() {
  Access a;
  a.workspace_role = "owner";
  a.realtime_generation = "gen_0123456789abcdef0123456789abcdef";
  a.realtime_authorized_at = qor::Time(std::chrono::seconds(1700000000));
  a.resource_project_id = "prj_p";
  a.resource_document_id = "doc_d";
  return a;
}

struct GrantCase {
  const char* name;
  const char* action;
  ResourceScope scope;
  Access access;
  bool granted;
};

// In "scope names more than the chain", subscribe maps to document read, but the scope's agt_a
// does not match the resolved empty agent id. "no permission applies" is refused before the
// resolver, because document.read needs a document id.
TEST(AuthorizeRealtime, ScopeMustNameTheResolvedChain) {
  Access no_generation = OwnerOfDocument();
  no_generation.realtime_generation.clear();
  ResourceScope no_workspace = Scope("prj_p", "", "", "doc_d");
  no_workspace.workspace_id.clear();
  const GrantCase cases[] = {
      {"full chain", "document.read", Scope("prj_p", "", "", "doc_d"), OwnerOfDocument(), true},
      {"project missing from the scope", "document.read", Scope("", "", "", "doc_d"),
       OwnerOfDocument(), false},
      {"scope names more than the chain", "realtime.subscribe",
       Scope("prj_p", "", "", "doc_d", "agt_a"), OwnerOfDocument(), false},
      {"no realtime generation", "document.read", Scope("prj_p", "", "", "doc_d"), no_generation,
       false},
      {"no workspace", "document.read", no_workspace, OwnerOfDocument(), false},
      {"no permission applies", "document.read", Scope("prj_p"), OwnerOfDocument(), false},
  };
  for (const GrantCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixedResolver resolver;
    resolver.access = c.access;
    Authorizer authorizer(resolver);
    auto grant = AuthorizeRealtime(Ctx::Background(), authorizer, Caller(), c.action, c.scope);
    EXPECT_EQ(grant.has_value(), c.granted);
    if (grant) {
      EXPECT_EQ(grant->generation, c.access.realtime_generation);
      EXPECT_EQ(grant->authorized_at, c.access.realtime_authorized_at);
    } else {
      EXPECT_TRUE(grant.error().Is(domain::ErrForbidden)) << grant.error().Message();
    }
  }
}

// A not-found from the resolver passes through instead of becoming forbidden.
TEST(AuthorizeRealtime, DecisionErrorsComeBackUnchanged) {
  FixedResolver resolver;
  resolver.error = Error(domain::ErrNotFound);
  Authorizer authorizer(resolver);
  auto grant = AuthorizeRealtime(Ctx::Background(), authorizer, Caller(), "realtime.subscribe",
                                 Scope("prj_p"));
  ASSERT_FALSE(grant);
  EXPECT_TRUE(grant.error().Is(domain::ErrNotFound));
}

// The same authorizer grants each channel action first, then refuses it with forbidden once
// DisableChannels has been called on it.
TEST(AuthorizeRealtime, ChannelsOffRefuseVoiceTypingAndChannelPresence) {
  struct Case {
    const char* name;
    const char* action;
    ResourceScope scope;
    bool granted;
  };
  // A resolved chain of just chn_c, which matches Scope("", "chn_c") exactly.
  Access channel = OwnerOfDocument();
  channel.resource_project_id.clear();
  channel.resource_document_id.clear();
  channel.resource_channel_id = "chn_c";
  const Case cases[] = {
      {"voice", "voice.join", Scope("", "chn_c"), false},
      {"typing", "typing.publish", Scope("", "chn_c"), false},
      {"presence on a channel", "presence.heartbeat", Scope("", "chn_c"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedResolver resolver;
    resolver.access = channel;
    Authorizer authorizer(resolver);
    auto on = AuthorizeRealtime(Ctx::Background(), authorizer, Caller(), c.action, c.scope);
    EXPECT_TRUE(on) << "granted while channels are on";
    authorizer.DisableChannels();
    auto off = AuthorizeRealtime(Ctx::Background(), authorizer, Caller(), c.action, c.scope);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().Is(domain::ErrForbidden));
  }
}

// A log of n events; page reads are counted.
struct FakeLog {
  // The log in id order; ids are "evt_0", "evt_1", ….
  std::vector<Event> events;
  // Counts calls, so tests can check how many pages VisibleEvents read.
  int reads = 0;
  // The limit of each call, checked to be always 500.
  std::vector<int> limits;

  // An after that matches no id returns not found; otherwise reading starts just past it.
  // next_cursor is the last returned id only while events remain. With 1200 events the third call,
  // after evt_999, returns 200 items with no cursor.
  Result<EventPage> Read(std::string_view after, int limit) {
    ++reads;
    limits.push_back(limit);
    size_t start = 0;
    if (!after.empty()) {
      while (start < events.size() && events[start].id != after) ++start;
      if (start == events.size()) return qor::Fail(Error(domain::ErrNotFound));
      ++start;
    }
    EventPage page;
    for (size_t i = start; i < events.size() && page.items.size() < size_t(limit); ++i) {
      page.items.push_back(events[i]);
    }
    if (start + page.items.size() < events.size()) page.next_cursor = page.items.back().id;
    return page;
  }
};

// Visible: workspace-scoped events; the rest belong to a project the resolver refuses.
class ProjectHidingResolver final : public AccessResolver {
 public:
  // "prj_hidden" is refused with forbidden (skipped by VisibleEvents), and "prj_broken" fails with
  // an internal error (which ends the call). Every other scope is allowed as an owner with a
  // realtime generation.
  Result<Access> ResolveAccess(const Ctx&, std::string_view,
                               const ResourceScope& scope) override {
    if (scope.project_id == "prj_hidden") return qor::Fail(Error(domain::ErrForbidden));
    if (scope.project_id == "prj_broken") return qor::Fail(qor::ErrorKind::kInternal, "db down");
    Access a;
    a.workspace_role = "owner";
    a.realtime_generation = "gen_0123456789abcdef0123456789abcdef";
    return a;
  }
};

// Builds events evt_0 to evt_{n-1}, each scoped to the given project except the listed indices,
// which become workspace-scoped with no project.
FakeLog Log(int n, const std::vector<int>& visible, const char* hidden = "prj_hidden") {
  FakeLog log;
  for (int i = 0; i < n; ++i) {
    Event e;
    e.id = "evt_" + std::to_string(i);
    e.workspace_id = kWs;
    e.scope_kind = "project";
    e.scope_id = hidden;
    e.project_id = hidden;
    for (int v : visible) {
      if (v == i) {
        e.scope_kind = "workspace";
        e.scope_id = kWs;
        e.project_id.clear();
      }
    }
    log.events.push_back(e);
  }
  return log;
}

struct PageCase {
  const char* name;
  int events;
  std::vector<int> visible;
  const char* after;
  int limit;
  size_t items;
  std::string next_cursor;
  int reads;
};

// In "full page", 700 visible events with limit 10 stop after evt_9 within the first read. "after
// the newest" gets an empty first page, so it makes one read and gives no cursor. "partial page"
// reads all 20 events in one page, finds 2 visible and, being non-empty, sets no cursor.
TEST(VisibleEvents, Paging) {
  const std::vector<int> all_visible = [] {
    std::vector<int> v;
    for (int i = 0; i < 700; ++i) v.push_back(i);
    return v;
  }();
  const PageCase cases[] = {
      {"only the last of 1200 visible", 1200, {1199}, "", 10, 1, "", 3},
      {"none of 1200 visible", 1200, {}, "", 10, 0, "evt_1199", 3},
      {"after the newest", 5, {0, 1, 2, 3, 4}, "evt_4", 10, 0, "", 1},
      {"full page", 700, all_visible, "", 10, 10, "evt_9", 1},
      {"limit 0 is 100", 700, all_visible, "", 0, 100, "evt_99", 1},
      {"limit 501 is 100", 700, all_visible, "", 501, 100, "evt_99", 1},
      {"limit -5 is 100", 700, all_visible, "", -5, 100, "evt_99", 1},
      {"limit 500 stays", 700, all_visible, "", 500, 500, "evt_499", 1},
      {"partial page carries no cursor", 20, {3, 7}, "", 10, 2, "", 1},
      {"after skips what came before", 20, {3, 7}, "evt_3", 10, 1, "", 1},
      {"empty log", 0, {}, "", 10, 0, "", 1},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLog log = Log(c.events, c.visible);
    ProjectHidingResolver resolver;
    Authorizer authorizer(resolver);
    auto page = VisibleEvents(Ctx::Background(), authorizer, Caller(), kWs, c.after, c.limit,
                              [&](const Ctx&, std::string_view after, int limit) {
                                return log.Read(after, limit);
                              });
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->items.size(), c.items);
    EXPECT_EQ(page->next_cursor, c.next_cursor);
    EXPECT_EQ(log.reads, c.reads);
    // The read size stays 500 whatever limit the caller passed.
    for (int limit : log.limits) EXPECT_EQ(limit, 500);
  }
}

// With events 0 and 1 under "prj_broken", the first event's internal error is returned as is.
// "evt_origin" is not in the log, so the reader's not-found ends the call before any decision on
// events.
TEST(VisibleEvents, ErrorsEndTheCall) {
  struct Case {
    const char* name;
    const char* hidden_project;
    const char* after;
    const qor::Sentinel* sentinel;  // null: an internal error
  };
  const Case cases[] = {
      {"a decision error other than forbidden or not found", "prj_broken", "", nullptr},
      {"an unknown cursor", "prj_hidden", "evt_origin", &domain::ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLog log = Log(3, {2}, c.hidden_project);
    ProjectHidingResolver resolver;
    Authorizer authorizer(resolver);
    auto page = VisibleEvents(Ctx::Background(), authorizer, Caller(), kWs, c.after, 10,
                              [&](const Ctx&, std::string_view after, int limit) {
                                return log.Read(after, limit);
                              });
    ASSERT_FALSE(page);
    if (c.sentinel) {
      EXPECT_TRUE(page.error().Is(*c.sentinel));
    } else {
      EXPECT_EQ(page.error().kind(), qor::ErrorKind::kInternal);
    }
  }
}

// The resolver refuses everything, so the workspace.read check fails first: the reader is never
// called, and the only scope resolved is the bare workspace one, with no project.
TEST(VisibleEvents, WorkspaceReadIsDecidedFirst) {
  FixedResolver resolver;
  resolver.error = Error(domain::ErrNotFound);
  Authorizer authorizer(resolver);
  int reads = 0;
  auto page = VisibleEvents(Ctx::Background(), authorizer, Caller(), kWs, "", 10,
                            [&](const Ctx&, std::string_view, int) -> Result<EventPage> {
                              ++reads;
                              return EventPage{};
                            });
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(domain::ErrNotFound));
  EXPECT_EQ(reads, 0);
  ASSERT_EQ(resolver.scopes.size(), 1u);
  EXPECT_EQ(resolver.scopes[0].project_id, "");
}

}  // namespace
}  // namespace keelhouse::collaboration
