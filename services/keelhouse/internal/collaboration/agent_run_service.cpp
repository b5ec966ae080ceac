/*
 * Handles creating, retrying, stopping and listing agent runs for a principal, with each method
 * checking access before it calls into the run repository. A new or retried run must pass AdmitRun
 * before the repository writes anything: if a session is named, the user must be able to write to
 * it, and then the runtime must report ready. QueuedRun finishes both paths by waking the run
 * workers and reading the run back as the caller sees it. StopRun records the stop through the
 * repository first and only asks the runtime to stop when the repository reports that one is
 * needed. All methods share repository_, authorizer_ and the optional agent_run_dispatcher_, which
 * can be absent.
 */
#include <utility>

#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/runtime_dispatcher.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Narrows the agent session scope to one session. An empty session id still gets assigned, which
// leaves the scope at agent level.
ResourceScope RunScope(std::string_view workspace_id, std::string_view agent_id,
                       std::string_view session_id) {
  ResourceScope scope = AgentSessionScope(workspace_id, agent_id);
  scope.session_id = std::string(session_id);
  return scope;
}

}  // namespace

// There are three ways to refuse. With no dispatcher configured it returns ErrConflict. A
// dispatcher error is passed through unchanged, so a sentinel such as ErrAgentNotReady reaches the
// caller. A false readiness answer becomes ErrConflict.
Status Service::RuntimeReady(const Ctx& ctx, std::string_view workspace_id,
                             std::string_view agent_id) {
  if (agent_run_dispatcher_ == nullptr) {
    return Fail(domain::ErrConflict, "no agent run dispatcher is configured");
  }
  auto ready = agent_run_dispatcher_->RuntimeReady(ctx, workspace_id, agent_id);
  if (!ready) return Fail(ready.error());
  if (!*ready) return Fail(domain::ErrConflict, "the agent runtime is not ready");
  return qor::Ok();
}

// The session check comes before the readiness check, so a caller who cannot write to the session
// is refused as forbidden even when no runtime exists. An empty session id skips straight to
// readiness.
Status Service::AdmitRun(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                         std::string_view session_id, std::string_view user_id) {
  if (!session_id.empty()) {
    auto access =
        SessionAccessOwnTx(*repository_, ctx, workspace_id, agent_id, session_id, user_id, false);
    if (!access) return Fail(access.error());
    if (!access->can_write) return Fail(domain::ErrForbidden, "session not writable");
  }
  return RuntimeReady(ctx, workspace_id, agent_id);
}

// A failed create is forwarded before any wake, so a refused create never wakes the workers. On
// success it wakes every time, including an idempotent replay. It then re-reads the run filtered
// by the principal's user id and keeps the status code the repository chose for the creation.
Result<Created<AgentRun>> Service::QueuedRun(const Ctx& ctx, const domain::Principal& principal,
                                             std::string_view workspace_id,
                                             std::string_view agent_id,
                                             const Result<Created<AgentRun>>& created) {
  if (!created) return Fail(created.error());
  WakeAgentRuns();
  auto run = collaboration::Run(*repository_, ctx, workspace_id, agent_id, created->value.id,
                                principal.user_id);
  if (!run) return Fail(run.error());
  return Created<AgentRun>{std::move(*run), created->status};
}

// Authorization is only checked at agent level. The per-session filtering comes from passing the
// user id to the repository list, which leaves out runs in sessions the user cannot read.
Result<std::vector<AgentRun>> Service::ListRuns(const Ctx& ctx, const domain::Principal& principal,
                                                std::string_view workspace_id,
                                                std::string_view agent_id) {
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::ListRuns(*repository_, ctx, workspace_id, agent_id, principal.user_id);
}

Result<Created<AgentRun>> Service::CreateRun(const Ctx& ctx, const domain::Principal& principal,
                                             std::string_view workspace_id,
                                             std::string_view agent_id, CreateRunInput input,
                                             const Mutation& mutation) {
  // This shape check runs before authorization or any database access. Callers may only start
  // manual or mention runs; retries and workflow runs must not be created from outside through
  // this path.
  if (!input.workflow_id.empty() || !input.retry_of_run_id.empty() ||
      (input.trigger_kind != "manual" && input.trigger_kind != "mention")) {
    return Fail(domain::ErrConflict, "run input");
  }
  input.input = JsonOrEmptyObject(input.input);
  // Only read access is authorized here, at session scope. Write access to the session is checked
  // afterwards in AdmitRun.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                        RunScope(workspace_id, agent_id, input.session_id));
      !s) {
    return Fail(s.error());
  }
  if (Status s = AdmitRun(ctx, workspace_id, agent_id, input.session_id, principal.user_id); !s) {
    return Fail(s.error());
  }
  auto created = collaboration::CreateRun(*repository_, ctx, workspace_id, agent_id,
                                          principal.user_id, input, mutation);
  return QueuedRun(ctx, principal, workspace_id, agent_id, created);
}

Result<Created<AgentRun>> Service::RetryRun(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id,
                                            std::string_view agent_id, std::string_view run_id,
                                            const Mutation& mutation) {
  // The source run is read as the principal sees it, so a run in a session the user cannot read
  // fails here, typically with not found, before any status or control check.
  auto source =
      collaboration::Run(*repository_, ctx, workspace_id, agent_id, run_id, principal.user_id);
  if (!source) return Fail(source.error());
  if (source->status != kRunStatusFailed && source->status != kRunStatusCancelled) {
    return Fail(domain::ErrConflict, "only failed or cancelled runs are retried");
  }
  // Being allowed to read the run is not enough; the user must also be allowed to control it. A
  // read-only member who did not create the run is refused with forbidden.
  auto allowed =
      CanControlRun(*repository_, ctx, workspace_id, agent_id, run_id, principal.user_id);
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) return Fail(domain::ErrForbidden, "retry run");
  if (Status s = AdmitRun(ctx, workspace_id, agent_id, source->session_id, principal.user_id); !s) {
    return Fail(s.error());
  }
  // The input is built here and handed to the repository directly, bypassing Service::CreateRun.
  // That method's shape check would reject the "retry" trigger and the non-empty retry_of_run_id
  // set below.
  CreateRunInput input;
  input.session_id = source->session_id;
  input.trigger_kind = "retry";
  input.input = source->input;
  input.retry_of_run_id = source->id;
  input.origin_agent_id = source->origin_agent_id;
  auto created = collaboration::CreateRun(*repository_, ctx, workspace_id, agent_id,
                                          principal.user_id, input, mutation);
  return QueuedRun(ctx, principal, workspace_id, agent_id, created);
}

Result<StoppedRun> Service::StopRun(const Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view agent_id,
                                  std::string_view run_id, const Mutation& mutation) {
  // The run is read first so that an unreadable run fails before any control check, and so that
  // its session id is available for the runtime stop request.
  auto run =
      collaboration::Run(*repository_, ctx, workspace_id, agent_id, run_id, principal.user_id);
  if (!run) return Fail(run.error());
  auto allowed =
      CanControlRun(*repository_, ctx, workspace_id, agent_id, run_id, principal.user_id);
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) return Fail(domain::ErrForbidden, "stop run");
  // The dispatcher check happens before the repository stop, so without a dispatcher nothing is
  // recorded and a queued run stays queued.
  if (agent_run_dispatcher_ == nullptr) {
    return Fail(domain::ErrConflict, "no agent run dispatcher is configured");
  }
  auto stopped = collaboration::StopRun(*repository_, ctx, workspace_id, agent_id, run_id,
                                        principal.user_id, mutation);
  if (!stopped) return Fail(stopped.error());
  StoppedRun out;
  // stop_required is set by the repository only when the runtime has to act. A queued run that was
  // never handed to the runtime is cancelled in the repository and the dispatcher is not called.
  if (stopped->stop_required) {
    WakeAgentRuns();
    AgentRunStop stop{std::string(workspace_id), std::string(agent_id), std::string(run_id),
                      principal.user_id, run->session_id};
    if (Status s = agent_run_dispatcher_->StopRun(ctx, stop); !s) {
      // A stop the runtime has accepted but not finished is reported through stop_pending and is
      // not an error. Any other dispatcher error is returned even though the repository stop has
      // already run.
      if (!s.error().Is(ErrRuntimeStopPending)) return Fail(s.error());
      out.stop_pending = true;
    }
  }
  // The run is read again so that the caller sees its state after the stop, for example cancelled
  // or still running with a stop requested.
  auto current =
      collaboration::Run(*repository_, ctx, workspace_id, agent_id, run_id, principal.user_id);
  if (!current) return Fail(current.error());
  out.run = std::move(*current);
  return out;
}

}  // namespace keelhouse::collaboration
