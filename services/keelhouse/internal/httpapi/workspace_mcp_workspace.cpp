// The "workspace", "projects" and "channels" tools of the workspace MCP server. The
// workspace tool checks the person's role itself; projects and channels leave every
// decision to the collaboration model.
#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"
#include "services/keelhouse/internal/collaboration/channels.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/project_members.hpp"
#include "services/keelhouse/internal/collaboration/projects.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/workspace_mcp.hpp"

namespace keelhouse::httpapi {
namespace {

// Three Server tool handlers dispatch on args.operation by plain string comparison and return
// either JSON text or a qor error; an unknown operation fails with ErrNotFound. The workspace
// handler checks an rbac permission through WorkspaceMCPMembership in every branch but events,
// then calls the store. The projects and channels handlers pass a Principal built from the actor
// to the collaboration service and run no permission checks of their own. Operations that change
// someone's access finish through WorkspaceMCPRevoke, which takes the result text and the
// revocation records. Small confirmation records come from Outcome.
void WriteRawList(qor::json::Writer& w, const std::vector<std::string>& encoded) {
  w.BeginArray();
  // Records arrive as already-encoded JSON text and go to w.Raw instead of being encoded again.
  for (const std::string& record : encoded) w.Raw(record);
  w.EndArray();
}

template <class T>
void WriteList(qor::json::Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  // T needs a matching WriteJson overload for the writer.
  for (const T& item : items) WriteJson(w, item);
  w.EndArray();
}

qor::Status Need(std::string_view value, std::string_view name) {
  // Only an empty value counts as missing; nothing here trims, so a value of spaces passes.
  // Failing with ErrConflict gives the agent the conflict text.
  if (value.empty()) return qor::Fail(domain::ErrConflict, qor::StrCat(name, " is required"));
  return qor::Ok();
}

std::unexpected<qor::Error> UnknownOperation(std::string_view operation) {
  // ErrNotFound makes an unknown operation read as "found no such resource" rather than as a
  // conflict.
  return qor::Fail(domain::ErrNotFound, qor::StrCat("no operation ", operation));
}

// {"<id key>": id, "<flag>": value, ["userId": user]}, keys ascending.
std::string Outcome(std::string_view id_key, std::string_view id, std::string_view flag,
                    bool value, std::string_view user_id = {}) {
  // std::map keeps the keys sorted and SortedObject writes them in that order. For example,
  // Outcome("projectId", "p1", "removed", true, "u1") writes projectId, removed, userId.
  std::map<std::string, qor::json::Value> fields{{std::string(id_key), qor::json::Value::String(std::string(id))},
                                                 {std::string(flag), qor::json::Value::Bool(value)}};
  // An empty user id leaves the userId key out instead of writing an empty string.
  if (!user_id.empty()) fields.emplace("userId", qor::json::Value::String(std::string(user_id)));
  std::string out;
  qor::json::Writer w(out);
  w.SortedObject(fields, [](qor::json::Writer& w, const qor::json::Value& v) { w.Value(v); });
  return out;
}

// The roles that a role change may give, compared exactly.
bool AssignableRoleText(std::string_view role) {
  return role == domain::kRoleOwner || role == domain::kRoleAdmin || role == domain::kRoleMember ||
         role == domain::kRoleGuest;
}

collaboration::RealtimeRevocation WorkspaceRevocation(std::string_view workspace_id,
                                                      std::string_view user_id,
                                                      std::string outbox_id,
                                                      std::string generation,
                                                      qor::Time revoked_at) {
  // Only the workspace id is set in the scope; the other scope fields keep their default values.
  collaboration::RealtimeRevocation r;
  r.outbox_id = std::move(outbox_id);
  r.target_user_id = std::string(user_id);
  r.generation = std::move(generation);
  r.scope.workspace_id = std::string(workspace_id);
  r.revoked_at = revoked_at;
  return r;
}

}  // namespace

// Read operations come first, then the audited mutations. Each branch asks for its own rbac
// permission and reuses the returned membership's role.
qor::Result<std::string> Server::WorkspaceMCPWorkspace(const qor::net::Request& req,
                                                       const ActorContextClaims& actor,
                                                       const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);

  if (op == "events") {
    // Events has no membership check here. The cursor is trimmed and the int64 limit is clamped to
    // -1..1048576 before narrowing, so a huge value cannot wrap when cast to int.
    return WorkspaceMCPEncoded(collaboration_->Events(
        ctx, principal, ws, qor::text::TrimSpace(args.cursor),
        static_cast<int>(std::clamp<std::int64_t>(args.limit, -1, 1 << 20))));
  }
  if (op == "members") {
    auto m = WorkspaceMCPMembership(ctx, actor, rbac::kMembersRead);
    if (!m) return qor::Fail(m.error());
    return WorkspaceMCPEncodedList(store_.ListMembers(ctx, ws));
  }
  if (op == "overview" || op == "settings") {
    auto m = WorkspaceMCPMembership(ctx, actor, rbac::kWorkspaceRead);
    if (!m) return qor::Fail(m.error());
    auto workspace = store_.GetWorkspace(ctx, ws);
    if (!workspace) return qor::Fail(workspace.error());
    // The encoded workspace carries the acting member's role, set from the membership just read.
    workspace->role = m->role;
    // settings stops here. overview goes on to load the bootstrap snapshot and the member list,
    // and fails as a whole if either load fails.
    if (op == "settings") return domain::ToJson(*workspace);
    auto snapshot = collaboration_->Bootstrap(ctx, principal, ws);
    if (!snapshot) return qor::Fail(snapshot.error());
    auto members = store_.ListMembers(ctx, ws);
    if (!members) return qor::Fail(members.error());
    const collaboration::Bootstrap& b = *snapshot;
    std::string out;
    qor::json::Writer w(out);
    // Keys are written by hand in ascending order, the same order Outcome's sorted map gives.
    // Documents, files and work items appear only as counts, not as records.
    w.BeginObject();
    w.Key("agentSessions");
    WriteRawList(w, b.agent_sessions);
    w.Key("agents");
    WriteRawList(w, b.agents);
    w.Key("channelMembers");
    WriteList(w, b.channel_members);
    w.Key("channels");
    WriteList(w, b.channels);
    w.Key("connectorInstallations");
    WriteRawList(w, b.connector_installations);
    w.Key("conversations");
    WriteList(w, b.conversations);
    w.Key("counts").BeginObject();
    w.Key("documents").Uint(b.documents.size()).Key("files").Uint(b.files.size());
    w.Key("workItems").Uint(b.work_items.size()).EndObject();
    w.Key("cursor").String(b.cursor);
    w.Key("members");
    WriteList(w, *members);
    w.Key("milestones");
    WriteList(w, b.milestones);
    w.Key("projectMembers");
    WriteList(w, b.project_members);
    w.Key("projects");
    WriteList(w, b.projects);
    w.Key("workspace");
    domain::WriteJson(w, *workspace);
    // "you" echoes the token claims of the acting context; the role comes from the membership, not
    // from the claims.
    w.Key("you").BeginObject();
    w.Key("agentId").String(actor.agent_id).Key("channelId").String(actor.channel_id);
    w.Key("projectId").String(actor.project_id).Key("role").String(m->role.text());
    w.Key("sessionId").String(actor.session_id).Key("userId").String(actor.user_id);
    w.EndObject().EndObject();
    return out;
  }
  if (op == "invitations") {
    auto m = WorkspaceMCPMembership(ctx, actor, rbac::kMembersInvite);
    if (!m) return qor::Fail(m.error());
    return WorkspaceMCPEncodedList(store_.ListInvitations(ctx, ws));
  }

  // Audited operations.
  if (op == "invite") {
    auto m = WorkspaceMCPMembership(ctx, actor, rbac::kMembersInvite);
    if (!m) return qor::Fail(m.error());
    std::string email, role;
    // Input is strict: only email and role are accepted, and any other key fails with ErrConflict.
    if (qor::Status st = WorkspaceMCPInput(args,
                                           [&](qor::json::ObjectReader& o) {
                                             o.Field("email", email);
                                             o.Field("role", role);
                                           });
        !st) {
      return qor::Fail(st.error());
    }
    email = qor::text::ToLowerAscii(qor::text::TrimSpace(email));
    if (!ValidEmail(email)) return qor::Fail(domain::ErrConflict, "invalid e-mail address");
    // The role must be one of the four assignable roles, and only an owner may invite another
    // owner.
    if (!AssignableRoleText(role) ||
        (role == domain::kRoleOwner && m->role != domain::kRoleOwner)) {
      return qor::Fail(domain::ErrConflict, "invalid role for the acting member");
    }
    auto invitation = IssueWorkspaceInvitation(req, ws, *m, email, domain::Role(role));
    if (!invitation) return qor::Fail(invitation.error());
    return domain::ToJson(*invitation);
  }
  if (op == "member_role" || op == "member_remove") {
    // Both operations share the permission, the target lookup and the owner rule; remove skips the
    // role check.
    const bool remove = op == "member_remove";
    auto m = WorkspaceMCPMembership(ctx, actor, rbac::kMembersManage);
    if (!m) return qor::Fail(m.error());
    const std::string role(qor::text::TrimSpace(args.role));
    // The role is trimmed here, then compared exactly against the assignable roles.
    if (!remove && !AssignableRoleText(role)) return qor::Fail(domain::ErrConflict, "invalid role");
    if (qor::Status st = Need(args.user_id, "userId"); !st) return qor::Fail(st.error());
    auto target = store_.Membership(ctx, ws, args.user_id);
    if (!target) return qor::Fail(target.error());
    // A non-owner may not change an owner's membership or make anyone an owner. For example, an
    // admin setting a member to owner gets ErrForbidden.
    if (m->role != domain::kRoleOwner &&
        (target->role == domain::kRoleOwner || (!remove && role == domain::kRoleOwner))) {
      return qor::Fail(domain::ErrForbidden, "only an owner may change an owner");
    }
    if (remove) {
      // The store's revocation id, generation and time become a workspace-scoped revocation, which
      // is handed to WorkspaceMCPRevoke together with the outcome record.
      auto removed = store_.RemoveMember(ctx, ws, actor.user_id, args.user_id);
      if (!removed) return qor::Fail(removed.error());
      return WorkspaceMCPRevoke(
          ctx, actor, Outcome("userId", args.user_id, "removed", true),
          {WorkspaceRevocation(ws, args.user_id, removed->revocation_id, removed->generation,
                               removed->revoked_at)});
    }
    // A role change also yields a revocation. The result text is the updated membership record.
    auto change =
        store_.UpdateMemberRole(ctx, ws, actor.user_id, args.user_id, domain::Role(role));
    if (!change) return qor::Fail(change.error());
    return WorkspaceMCPRevoke(ctx, actor, domain::ToJson(change->membership),
                              {WorkspaceRevocation(ws, args.user_id, change->revocation_id,
                                                   change->generation, change->revoked_at)});
  }
  if (op == "settings_update") {
    auto m = WorkspaceMCPMembership(ctx, actor, rbac::kWorkspaceUpdate);
    if (!m) return qor::Fail(m.error());
    std::string name, slug;
    qor::json::Raw logo;
    // logoFileId is kept as raw JSON so ParseLogoChange sees its exact form; a form it rejects
    // fails with ErrConflict.
    if (qor::Status st = WorkspaceMCPInput(args,
                                           [&](qor::json::ObjectReader& o) {
                                             o.Field("logoFileId", logo);
                                             o.Field("name", name);
                                             o.Field("slug", slug);
                                           });
        !st) {
      return qor::Fail(st.error());
    }
    // Same normalization as the HTTP PATCH route: the name is trimmed and checked by
    // ValidHumanText with 120; the slug is trimmed and lower-cased before MatchesSlug.
    name = std::string(qor::text::TrimSpace(name));
    slug = qor::text::ToLowerAscii(qor::text::TrimSpace(slug));
    if (!ValidHumanText(name, 120)) return qor::Fail(domain::ErrConflict, "invalid name");
    if (!MatchesSlug(slug)) return qor::Fail(domain::ErrConflict, "invalid slug");
    const std::optional<LogoChange> change = ParseLogoChange(logo);
    if (!change) return qor::Fail(domain::ErrConflict, "invalid logo file id");
    auto workspace = store_.UpdateWorkspace(ctx, ws, name, slug, *change);
    if (!workspace) return qor::Fail(workspace.error());
    workspace->role = m->role;
    return domain::ToJson(*workspace);
  }
  if (op == "invitation_revoke") {
    auto m = WorkspaceMCPMembership(ctx, actor, rbac::kMembersInvite);
    if (!m) return qor::Fail(m.error());
    if (qor::Status st = Need(args.id, "id"); !st) return qor::Fail(st.error());
    // The result echoes the given id; it is not a record read back from the store.
    if (qor::Status st = store_.RevokeInvitation(ctx, ws, args.id, Now()); !st) {
      return qor::Fail(st.error());
    }
    return Outcome("invitationId", args.id, "revoked", true);
  }
  return UnknownOperation(op);
}

// Every result comes from collaboration calls. create, update and list need no id; every other
// known operation needs one, and member operations also need userId.
qor::Result<std::string> Server::WorkspaceMCPProjects(const qor::net::Request& req,
                                                      const ActorContextClaims& actor,
                                                      const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  if (op == "list") return WorkspaceMCPEncodedList(collab.ListProjects(ctx, principal, ws));
  if (op == "create") {
    return WorkspaceMCPWithInput<collaboration::CreateProjectInput>(
        args, [&](collaboration::CreateProjectInput& input) -> qor::Result<std::string> {
          // The key is checked inside the callback before the service call, so a bad key stops the
          // create. update takes no idempotency key.
          auto mutation = WorkspaceMCPMutation(args);
          if (!mutation) return qor::Fail(mutation.error());
          return WorkspaceMCPEncodedCreated(
              collab.CreateProject(ctx, principal, ws, std::move(input), *mutation));
        });
  }
  if (op == "update") {
    return WorkspaceMCPWithInput<collaboration::UpdateProjectInput>(
        args, [&](collaboration::UpdateProjectInput& input) -> qor::Result<std::string> {
          if (qor::Status st = Need(args.id, "id"); !st) return qor::Fail(st.error());
          return WorkspaceMCPEncoded(collab.UpdateProject(ctx, principal, ws, args.id, input));
        });
  }
  // Unknown operations are refused before the id check, so a mistyped operation gets the not-found
  // text rather than a missing-id conflict.
  const bool known = op == "get" || op == "members" || op == "delete" || op == "member_set" ||
                     op == "member_remove";
  if (!known) return UnknownOperation(op);
  if (qor::Status st = Need(args.id, "id"); !st) return qor::Fail(st.error());
  if (op == "get") return WorkspaceMCPEncoded(collab.GetProject(ctx, principal, ws, args.id));
  if (op == "members") {
    return WorkspaceMCPEncodedList(collab.ListProjectMembers(ctx, principal, ws, args.id));
  }
  if (op == "delete") {
    if (qor::Status st = collab.DeleteProject(ctx, principal, ws, args.id); !st) {
      return qor::Fail(st.error());
    }
    return Outcome("projectId", args.id, "deleted", true);
  }
  // From here the operation is member_set or member_remove, and both name a user.
  if (qor::Status st = Need(args.user_id, "userId"); !st) return qor::Fail(st.error());
  if (op == "member_set") {
    auto set = collab.UpsertProjectMember(ctx, principal, ws, args.id, args.user_id,
                                          qor::text::TrimSpace(args.role));
    if (!set) return qor::Fail(set.error());
    // UpsertProjectMember returns a pair. The member record is encoded with EncodeRecord and the
    // revocation goes to WorkspaceMCPRevoke.
    return WorkspaceMCPRevoke(ctx, actor, collaboration::EncodeRecord(set->first), {set->second});
  }
  auto removed = collab.RemoveProjectMember(ctx, principal, ws, args.id, args.user_id);
  if (!removed) return qor::Fail(removed.error());
  return WorkspaceMCPRevoke(ctx, actor, Outcome("projectId", args.id, "removed", true, args.user_id),
                            {*removed});
}

// Same shape as the projects handler, except that adding and removing a channel member share one
// service call.
qor::Result<std::string> Server::WorkspaceMCPChannels(const qor::net::Request& req,
                                                      const ActorContextClaims& actor,
                                                      const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  if (op == "list") return WorkspaceMCPEncodedList(collab.ListChannels(ctx, principal, ws));
  if (op == "create") {
    return WorkspaceMCPWithInput<collaboration::CreateChannelInput>(
        args, [&](collaboration::CreateChannelInput& input) -> qor::Result<std::string> {
          auto mutation = WorkspaceMCPMutation(args);
          if (!mutation) return qor::Fail(mutation.error());
          return WorkspaceMCPEncodedCreated(
              collab.CreateChannel(ctx, principal, ws, std::move(input), *mutation));
        });
  }
  if (op == "update") {
    return WorkspaceMCPWithInput<collaboration::UpdateChannelInput>(
        args, [&](collaboration::UpdateChannelInput& input) -> qor::Result<std::string> {
          if (qor::Status st = Need(args.id, "id"); !st) return qor::Fail(st.error());
          return WorkspaceMCPEncoded(collab.UpdateChannel(ctx, principal, ws, args.id, input));
        });
  }
  const bool known = op == "get" || op == "members" || op == "delete" || op == "member_add" ||
                     op == "member_remove";
  if (!known) return UnknownOperation(op);
  if (qor::Status st = Need(args.id, "id"); !st) return qor::Fail(st.error());
  if (op == "get") return WorkspaceMCPEncoded(collab.GetChannel(ctx, principal, ws, args.id));
  if (op == "members") {
    return WorkspaceMCPEncodedList(collab.ListChannelMembers(ctx, principal, ws, args.id));
  }
  if (op == "delete") {
    if (qor::Status st = collab.DeleteChannel(ctx, principal, ws, args.id); !st) {
      return qor::Fail(st.error());
    }
    return Outcome("channelId", args.id, "deleted", true);
  }
  if (qor::Status st = Need(args.user_id, "userId"); !st) return qor::Fail(st.error());
  // member_add passes true and member_remove passes false; both return a revocation. After a
  // removal the outcome reads {"channelId":"c1","member":false,"userId":"u1"}.
  const bool add = op == "member_add";
  auto revocation = collab.SetChannelMember(ctx, principal, ws, args.id, args.user_id, add);
  if (!revocation) return qor::Fail(revocation.error());
  return WorkspaceMCPRevoke(ctx, actor, Outcome("channelId", args.id, "member", add, args.user_id),
                            {*revocation});
}

}  // namespace keelhouse::httpapi
