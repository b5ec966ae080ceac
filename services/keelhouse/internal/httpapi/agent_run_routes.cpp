// What an agent does on its own: its runs, workflows and cron schedules. The keyed creates decode
// the body before they read the Idempotency-Key; retry and stop read no body at all.
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/internal/content_replies.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

using content::PrincipalOf;

// Runs.

qor::net::Response Server::CollaborationAgentRuns(qor::net::Request& req) {
  // Lists the agent's runs: the principal and both path values go straight to the collaboration
  // service, and ReplyItems writes the result as an items object (an agent with no runs answers
  // {"items":[]}).
  return content::ReplyItems(
      *this, req,
      collaboration_->ListRuns(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                               req.PathValue("agentID")));
}

// Starts a run of the agent; the answer is 201 with the new run, or with the run an earlier call
// under the same key already made.
qor::net::Response Server::CollaborationCreateAgentRun(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateRunInput input;
  // DecodeInput gives back a refusal only when the body fails; returning it here means no mutation
  // is prepared for a bad body, for example a body carrying originAgentId is answered 400
  // invalid-json.
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  // The mutation is built from the request; when it cannot be built, CollaborationFail turns its
  // error into the answer and CreateRun is never called.
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  // The decoded input is moved into CreateRun because nothing here reads it afterwards;
  // ReplyCreated answers the service's result, with 201 on success.
  return content::ReplyCreated(
      *this, req,
      collaboration_->CreateRun(req.ctx, principal, req.PathValue("workspaceID"),
                                req.PathValue("agentID"), std::move(input), *mutation));
}

// Retries the run named by runId as a new run with its own mutation; the new run carries
// retryOfRunId pointing at the source and triggerKind "retry", and since DecodeInput is never
// called, a text/plain body that is not JSON still gets 201.
qor::net::Response Server::CollaborationRetryAgentRun(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  return content::ReplyCreated(
      *this, req,
      collaboration_->RetryRun(req.ctx, principal, req.PathValue("workspaceID"),
                               req.PathValue("agentID"), req.PathValue("runId"), *mutation));
}

// A stop the runtime has not confirmed yet is recorded and the run queue finishes it, so it answers
// 202 with the run as it stands (its stop requested) rather than a failure.
qor::net::Response Server::CollaborationStopAgentRun(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  // StopRun gives the run together with a stop_pending flag, not a bare run record, so the status
  // code can be chosen here.
  auto stopped =
      collaboration_->StopRun(req.ctx, principal, req.PathValue("workspaceID"),
                              req.PathValue("agentID"), req.PathValue("runId"), *mutation);
  if (!stopped) return CollaborationFail(req, stopped.error());
  // For example, a running run whose stop the dispatcher has not confirmed answers 202 with status
  // "running"; a stop that completes answers 200 with status "cancelled".
  return WriteJson(stopped->stop_pending ? 202 : 200, collaboration::EncodeRecord(stopped->run));
}

// Workflows.

qor::net::Response Server::CollaborationAgentWorkflows(qor::net::Request& req) {
  // Lists the agent's workflows in the same items shape as the runs list.
  return content::ReplyItems(
      *this, req,
      collaboration_->ListWorkflows(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                    req.PathValue("agentID")));
}

// Not idempotent: an Idempotency-Key is never read, every call creates.
qor::net::Response Server::CollaborationCreateAgentWorkflow(qor::net::Request& req) {
  // The status 201 is passed explicitly because ReplyRecord otherwise answers 200, as the toggle
  // route does; input is passed as is, not moved.
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateWorkflowInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->CreateWorkflow(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), input),
      201);
}

// Updates the workflow named by workflowId; the decoded body is required, and failures are
// answered through ReplyRecord.
qor::net::Response Server::CollaborationUpdateAgentWorkflow(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateWorkflowInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->UpdateWorkflow(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), req.PathValue("workflowId"), input));
}

// Deletion needs a body holding the version: an empty body is 400 invalid-json, version 0 is 409,
// a version that does not match is 404, and a successful delete is 204 with an empty body.
qor::net::Response Server::CollaborationDeleteAgentWorkflow(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::DeleteWorkflowInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyDone(
      *this, req,
      collaboration_->DeleteWorkflow(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), req.PathValue("workflowId"), input));
}

// Runs a workflow as a new agent run: the body (at least "{}") is decoded first, then the mutation
// is built, so a replay under the same key returns the same run with triggerKind "workflow".
qor::net::Response Server::CollaborationRunAgentWorkflow(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::RunWorkflowInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  return content::ReplyCreated(
      *this, req,
      collaboration_->RunWorkflow(req.ctx, principal, req.PathValue("workspaceID"),
                                  req.PathValue("agentID"), req.PathValue("workflowId"), input,
                                  *mutation));
}

// Schedules.

qor::net::Response Server::CollaborationAgentSchedules(qor::net::Request& req) {
  // Lists the agent's schedules in the same items shape.
  return content::ReplyItems(
      *this, req,
      collaboration_->ListSchedules(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                    req.PathValue("agentID")));
}

// Not idempotent, as the workflow create.
qor::net::Response Server::CollaborationCreateAgentSchedule(qor::net::Request& req) {
  // Creates a schedule from a body such as a cron expression with a timezone; every call makes a
  // new schedule and answers 201.
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateScheduleInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->CreateSchedule(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), input),
      201);
}

// Updates the schedule named by scheduleId from the decoded body.
qor::net::Response Server::CollaborationUpdateAgentSchedule(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateScheduleInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->UpdateSchedule(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), req.PathValue("scheduleId"), input));
}

// Same version rules as the workflow delete: missing body 400, version 0 409, mismatched version
// 404, success 204.
qor::net::Response Server::CollaborationDeleteAgentSchedule(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::DeleteScheduleInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyDone(
      *this, req,
      collaboration_->DeleteSchedule(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), req.PathValue("scheduleId"), input));
}

// Flips the schedule's enabled flag at the version in the body; for example, version 1 of an
// enabled schedule answers 200 with enabled false and version 2.
qor::net::Response Server::CollaborationToggleAgentSchedule(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::ToggleScheduleInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->ToggleSchedule(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), req.PathValue("scheduleId"), input));
}

}  // namespace keelhouse::httpapi
