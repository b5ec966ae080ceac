// The "tasks" tool of the workspace MCP server (work items, milestones and their comments)
// and the comment operations that it shares with "documents". The tool only picks the
// operation and reads its arguments; validation, permissions and versions are the
// collaboration model's.
#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/comments.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/milestones.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/workspace_mcp.hpp"

namespace keelhouse::httpapi {

// Matches by exact, case-sensitive comparison, so any other string, including an empty one, gives
// false and the caller moves on to its own fallback.
bool WorkspaceMCPIsCommentOperation(std::string_view operation) {
  return operation == "comment_add" || operation == "comment_edit" ||
         operation == "comment_delete";
}

// Each branch returns, so at most one operation runs per call. Reads are tested first and
// mutations after; a name that matches nothing ends in the not-found failure at the bottom.
qor::Result<std::string> Server::WorkspaceMCPTasks(const qor::net::Request& req,
                                                   const ActorContextClaims& actor,
                                                   const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  if (op == "list") {
    // list and milestones are scoped by args.project_id, while get and comments use args.id as the
    // work item.
    return WorkspaceMCPEncodedList(collab.ListWorkItems(ctx, principal, ws, args.project_id));
  }
  if (op == "get") return WorkspaceMCPEncoded(collab.GetWorkItem(ctx, principal, ws, args.id));
  if (op == "comments") {
    return WorkspaceMCPEncoded(
        collab.ListResourceComments(ctx, principal, ws, collaboration::kCommentKindWorkItem, args.id));
  }
  if (op == "milestones") {
    return WorkspaceMCPEncodedList(collab.ListMilestones(ctx, principal, ws, args.project_id));
  }

  // Mutations; the dispatch audited them before this point.
  if (op == "create") {
    // Unlike update, create also gets a Mutation key from the helper and passes it on. The decoded
    // input is moved into the service call because nothing reads it afterwards.
    return WorkspaceMCPWithKeyedInput<collaboration::CreateWorkItemInput>(
        args, [&](collaboration::CreateWorkItemInput& input, const collaboration::Mutation& key) {
          return WorkspaceMCPEncodedCreated(
              collab.CreateWorkItem(ctx, principal, ws, std::move(input), key));
        });
  }
  if (op == "update") {
    return WorkspaceMCPWithInput<collaboration::UpdateWorkItemInput>(
        args, [&](collaboration::UpdateWorkItemInput& input) {
          // The target comes from args.id, not from the decoded input, so the same input shape can
          // update any work item the caller names.
          return WorkspaceMCPEncoded(collab.UpdateWorkItem(ctx, principal, ws, args.id, input));
        });
  }
  if (op == "delete") {
    // A failed delete passes the service's error through unchanged; only success builds the
    // acknowledgement.
    if (qor::Status st = collab.DeleteWorkItem(ctx, principal, ws, args.id); !st) {
      return qor::Fail(st.error());
    }
    // The acknowledgement echoes the requested id rather than anything returned by the service.
    return WorkspaceMCPAcknowledgement({{"deleted", qor::json::Value::Bool(true)},
                                        {"workItemId", qor::json::Value::String(args.id)}});
  }
  // Milestone creation takes no idempotency key: a repeated call makes another milestone.
  if (op == "milestone_create") {
    return WorkspaceMCPWithInput<collaboration::CreateMilestoneInput>(
        args, [&](collaboration::CreateMilestoneInput& input) {
          return WorkspaceMCPEncoded(collab.CreateMilestone(ctx, principal, ws, input));
        });
  }
  if (op == "milestone_update") {
    return WorkspaceMCPWithInput<collaboration::UpdateMilestoneInput>(
        args, [&](collaboration::UpdateMilestoneInput& input) {
          return WorkspaceMCPEncoded(
              collab.UpdateMilestone(ctx, principal, ws, args.id, input));
        });
  }
  if (op == "milestone_delete") {
    // Unlike DeleteWorkItem, this delete also passes args.version to the service.
    if (qor::Status st = collab.DeleteMilestone(ctx, principal, ws, args.id, args.version); !st) {
      return qor::Fail(st.error());
    }
    return WorkspaceMCPAcknowledgement({{"deleted", qor::json::Value::Bool(true)},
                                        {"milestoneId", qor::json::Value::String(args.id)}});
  }
  // Comment operations are tested only after every work item and milestone name. The kind pins the
  // comment target to work items.
  if (WorkspaceMCPIsCommentOperation(op)) {
    return WorkspaceMCPComment(ctx, principal, ws, collaboration::kCommentKindWorkItem, args);
  }
  // For example, op "archive" fails with ErrNotFound and the message "no operation archive".
  return qor::Fail(domain::ErrNotFound, qor::StrCat("no operation ", op));
}

qor::Result<std::string> Server::WorkspaceMCPComment(const qor::Ctx& ctx,
                                                     const domain::Principal& principal,
                                                     std::string_view workspace_id,
                                                     std::string_view kind,
                                                     const WorkspaceMCPArguments& args) {
  collaboration::Service& collab = *collaboration_;
  // This one flag decides two things: whether input may be skipped, and the final argument of
  // UpdateResourceComment.
  const bool deleting = args.operation == "comment_delete";
  collaboration::ResourceCommentInput input;
  // A delete needs no body, so its input may be left out altogether.
  if (!deleting || !qor::text::TrimSpace(args.input.text).empty()) {
    if (qor::Status st = WorkspaceMCPInput(
            args, [&](qor::json::ObjectReader& o) { DecodeJson(o, input); });
        !st) {
      return qor::Fail(st.error());
    }
  }
  // A version of 0 in the input, or no decoded input at all, falls back to args.version. For
  // example, input version 3 stays 3, while an absent version with args.version 5 becomes 5.
  if (input.version == 0) input.version = args.version;
  if (args.operation == "comment_add") {
    // Only add needs a mutation key. If building the key fails, the call returns before the
    // service is reached.
    auto mutation = WorkspaceMCPMutation(args);
    if (!mutation) return qor::Fail(mutation.error());
    return WorkspaceMCPEncodedCreated(collab.CreateResourceComment(
        ctx, principal, workspace_id, kind, args.id, std::move(input), *mutation));
  }
  // Edit and delete share one service call: args.id names the resource, args.sub_id names the
  // comment, and deleting tells the two apart.
  return WorkspaceMCPEncoded(collab.UpdateResourceComment(
      ctx, principal, workspace_id, kind, args.id, args.sub_id, std::move(input), deleting));
}

}  // namespace keelhouse::httpapi
