/*
 * Builds the workspace bootstrap for one principal and writes it as JSON. LoadBootstrap first
 * checks "workspace.read" and records the caller's realtime generation, then reads the latest
 * event cursor. It then reads the project lists, keeping only projects that pass "project.read",
 * and their members. Next come channels (via Service::ListChannels) with members, direct messages
 * with one read summary each, and the content of each readable project plus the workspace level.
 * The optional BootstrapSources lists follow. Last, it reads the generation again and fails with
 * ErrBootstrapStale if it moved. WriteJson emits the fields of the assembled Bootstrap in a fixed
 * key order.
 */
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"

#include <utility>

#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {

// Conflict kind. BootstrapAccess returns it when the generation is empty, and LoadBootstrap
// returns it when the generation read after the lists differs from the one read before.
const qor::Sentinel ErrBootstrapStale{qor::ErrorKind::kConflict,
                                      "bootstrap authorization changed"};

namespace {

using qor::Fail;

// Calls the WriteJson overload for T, so every element type in Bootstrap needs one; an empty
// vector still writes the key with [].
template <class T>
void WriteList(qor::json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key).BeginArray();
  for (const T& item : items) WriteJson(w, item);
  w.EndArray();
}

// Each string goes out through Raw unchanged, so every item must already be a complete JSON value
// such as an agent record object.
void WriteRawList(qor::json::Writer& w, std::string_view key,
                  const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const std::string& item : items) w.Raw(item);
  w.EndArray();
}

// Moves each element onto the end of to, keeping the order of earlier batches; from is left with
// moved-from elements and is not used afterwards.
template <class T>
void Append(std::vector<T>& to, std::vector<T>&& from) {
  for (T& item : from) to.push_back(std::move(item));
}

// The caller's generation under "workspace.read" on the bare workspace. Not being a member
// is forbidden here, never not found, so a bootstrap does not reveal which workspaces exist.
Result<std::string> BootstrapAccess(const Ctx& ctx, const Authorizer& authorizer,
                                    const domain::Principal& principal,
                                    std::string_view workspace_id) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  auto access = authorizer.AuthorizeAccess(ctx, principal, kActionWorkspaceRead, scope);
  // Any failure other than not found, such as forbidden or a database error, passes through
  // unchanged.
  if (!access) {
    if (access.error().Is(domain::ErrNotFound)) return Fail(Error(domain::ErrForbidden));
    return Fail(access.error());
  }
  // A caller with access but no generation cannot be checked for changes later, so it is treated
  // like a change.
  if (access->realtime_generation.empty()) return Fail(Error(ErrBootstrapStale));
  return std::move(access->realtime_generation);
}

// The listed projects the caller may open: a public project is listed for every member,
// but a guest (or anyone the decision refuses) must not see one it cannot read.
Result<std::vector<Project>> ReadableProjects(const Ctx& ctx, const Authorizer& authorizer,
                                              const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::vector<Project> listed) {
  // Keeps the order of the listed projects; one authorization call is made per project.
  std::vector<Project> readable;
  for (Project& project : listed) {
    ResourceScope scope;
    scope.workspace_id = std::string(workspace_id);
    scope.project_id = project.id;
    // The scope names the project, so the decision sees it; the bare workspace scope in
    // BootstrapAccess would not.
    Status allowed = authorizer.Authorize(ctx, principal, kActionProjectRead, scope);
    if (!allowed) {
      // Forbidden and not found only drop this project. Any other error aborts the whole bootstrap
      // instead of returning a shorter list.
      if (allowed.error().Is(domain::ErrForbidden) || allowed.error().Is(domain::ErrNotFound)) {
        continue;
      }
      return Fail(allowed.error());
    }
    readable.push_back(std::move(project));
  }
  return readable;
}

// The four content lists of one project (empty id: the workspace level), appended.
Status AppendContent(const Ctx& ctx, Postgres& db, std::string_view workspace_id,
                     std::string_view project_id, Bootstrap& b) {
  // Stops at the first failing list; earlier lists have already been appended to b, but the caller
  // discards b on error.
  auto items = ListWorkItems(db, ctx, workspace_id, project_id);
  if (!items) return Fail(items.error());
  Append(b.work_items, std::move(*items));
  auto milestones = ListMilestones(db, ctx, workspace_id, project_id);
  if (!milestones) return Fail(milestones.error());
  Append(b.milestones, std::move(*milestones));
  auto documents = ListDocuments(db, ctx, workspace_id, project_id);
  if (!documents) return Fail(documents.error());
  Append(b.documents, std::move(*documents));
  auto files = ListFiles(db, ctx, workspace_id, project_id);
  if (!files) return Fail(files.error());
  Append(b.files, std::move(*files));
  return qor::Ok();
}

}  // namespace

// Key order is fixed; the generation comes first and the cursor last, and projects precede
// projectMembers.
void WriteJson(qor::json::Writer& w, const Bootstrap& b) {
  w.BeginObject();
  w.Key("authorizationGeneration").String(b.authorization_generation);
  WriteList(w, "projects", b.projects);
  WriteList(w, "projectMembers", b.project_members);
  WriteList(w, "channels", b.channels);
  WriteList(w, "channelMembers", b.channel_members);
  WriteList(w, "conversations", b.conversations);
  WriteList(w, "conversationReadSummaries", b.conversation_read_summaries);
  WriteList(w, "workItems", b.work_items);
  WriteList(w, "milestones", b.milestones);
  WriteList(w, "documents", b.documents);
  WriteList(w, "files", b.files);
  WriteRawList(w, "agents", b.agents);
  WriteRawList(w, "agentSessions", b.agent_sessions);
  WriteRawList(w, "connectorInstallations", b.connector_installations);
  w.Key("cursor").String(b.cursor);
  w.EndObject();
}

Result<Bootstrap> LoadBootstrap(const Ctx& ctx, Service& service,
                                const domain::Principal& principal,
                                std::string_view workspace_id, BootstrapSources* sources) {
  Postgres& db = service.repository();
  const Authorizer& authorizer = service.authorizer();
  // The user id filters projects, direct messages, read summaries, agent sessions and connector
  // installations.
  const std::string& caller = principal.user_id;
  Bootstrap b;

  auto generation = BootstrapAccess(ctx, authorizer, principal, workspace_id);
  if (!generation) return Fail(generation.error());
  b.authorization_generation = std::move(*generation);

  // Read before any list, so the client's catch-up covers every change the lists missed.
  auto cursor = db.LatestCursor(ctx, workspace_id);
  if (!cursor) return Fail(cursor.error());
  // An empty cursor means the workspace has no events; a new workspace gets "evt_origin".
  b.cursor = cursor->empty() ? std::string(kOriginCursor) : std::move(*cursor);

  // ListProjects takes the caller but can still return projects that "project.read" refuses, such
  // as public ones for a guest, hence the second filter.
  auto listed = ListProjects(db, ctx, workspace_id, caller);
  if (!listed) return Fail(listed.error());
  auto projects = ReadableProjects(ctx, authorizer, principal, workspace_id, std::move(*listed));
  if (!projects) return Fail(projects.error());
  b.projects = std::move(*projects);
  // Members are read only for projects that survived the filter, so members of a refused project
  // are never listed.
  for (const Project& project : b.projects) {
    auto members = ListProjectMembers(db, ctx, workspace_id, project.id);
    if (!members) return Fail(members.error());
    Append(b.project_members, std::move(*members));
  }

  // Goes through the service, which authorizes again and returns an empty list when channels are
  // disabled.
  auto channels = service.ListChannels(ctx, principal, workspace_id);
  if (!channels) return Fail(channels.error());
  b.channels = std::move(*channels);
  for (const Channel& channel : b.channels) {
    auto members = ListChannelMembers(db, ctx, workspace_id, channel.id);
    if (!members) return Fail(members.error());
    Append(b.channel_members, std::move(*members));
  }

  auto conversations = ListDirectMessages(db, ctx, workspace_id, caller);
  if (!conversations) return Fail(conversations.error());
  b.conversations = std::move(*conversations);
  // Summaries are pushed in conversation order, so entry i belongs to conversations[i].
  for (const Conversation& conversation : b.conversations) {
    auto summary = LoadConversationReadSummary(db, ctx, workspace_id, conversation.id, caller);
    if (!summary) return Fail(summary.error());
    b.conversation_read_summaries.push_back(std::move(*summary));
  }

  // Content of all projects and of the workspace level goes into the same four vectors, projects
  // first and in list order.
  for (const Project& project : b.projects) {
    Status s = AppendContent(ctx, db, workspace_id, project.id, b);
    if (!s) return Fail(s.error());
  }
  // The empty project id selects workspace-level content.
  if (Status s = AppendContent(ctx, db, workspace_id, "", b); !s) return Fail(s.error());

  // With no sources the three encoded lists stay empty and still write as [].
  if (sources != nullptr) {
    auto agents = sources->ListAgents(ctx, workspace_id);
    if (!agents) return Fail(agents.error());
    // Agents are not filtered by caller, but each agent's sessions are; sessions appear grouped in
    // agent order.
    for (BootstrapAgent& agent : *agents) {
      auto sessions = sources->ListAgentSessions(ctx, workspace_id, agent.id, caller);
      if (!sessions) return Fail(sessions.error());
      Append(b.agent_sessions, std::move(*sessions));
      b.agents.push_back(std::move(agent.json));
    }
    auto installations = sources->ListConnectorInstallations(ctx, workspace_id, caller);
    if (!installations) return Fail(installations.error());
    b.connector_installations = std::move(*installations);
  }

  // The lists are only consistent with one another if access did not move meanwhile.
  auto after = BootstrapAccess(ctx, authorizer, principal, workspace_id);
  if (!after) return Fail(after.error());
  // A role change during the load makes the generations differ here, and the whole result is
  // dropped.
  if (*after != b.authorization_generation) return Fail(Error(ErrBootstrapStale));
  return b;
}

}  // namespace keelhouse::collaboration
