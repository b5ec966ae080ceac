/*
 * Drives one agent run against its runtime. Each dispatch checks the run's ids and the resolved
 * target binding, reads the run's durable delivery row, composes the request body, and stores it
 * once so every retry sends the same request. It then either posts the request or looks the run
 * up, marks the run started, pulls the events page after the stored cursor, and projects that
 * page. The run is completed only when the runtime reports a terminal status and has no more
 * events. StopRun asks the runtime to cancel and projects the result the same way, and runs that
 * can never be sent are ended as failed. Every request goes to a checked loopback origin, carries
 * identity headers and has a size-capped answer.
 */
#include "services/keelhouse/internal/collaboration/runtime_dispatcher.hpp"

#include <boost/url/parse.hpp>

#include <chrono>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/collaboration/runtime_body.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;
using qor::Fail;
using qor::StrCat;

// Every field check in ValidateRunTarget reports this one message, so the failure does not say
// which field was wrong.
constexpr std::string_view kBindingInvalid =
    "resolved AgentRuntime binding is incomplete or mismatched";
constexpr std::string_view kURLInvalid = "resolved AgentRuntime URL is invalid";

// Internal-kind errors that carry their text as the message; ScopeInvalid matches on that text, so
// the message in ValidateRunDispatch and the one it compares must stay identical.
Error Plain(std::string_view text) { return Error(qor::ErrorKind::kInternal, std::string(text)); }

// The parts of a checked runtime URL that requests are built from.
struct RuntimeOrigin {
  std::string scheme;
  std::string authority;  // host and port as written
};

// Internal peers are reached on loopback only.
bool LoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

Result<RuntimeOrigin> CheckTargetURL(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return Fail(Plain(kURLInvalid));
  const std::string scheme(url->scheme());
  const std::string path(url->encoded_path());
  if ((scheme != "http" && scheme != "https") || !url->has_authority() ||
      url->encoded_host().empty() || url->has_userinfo() || url->has_query() ||
      url->has_fragment() || (!path.empty() && path != "/") ||
      !LoopbackHost(std::string(url->host_address()))) {
    return Fail(Plain(kURLInvalid));
  }
  // Only scheme and authority are kept, so the path of every request comes entirely from the
  // caller.
  return RuntimeOrigin{scheme, std::string(url->encoded_host_and_port())};
}

// The target must name this agent, carry a token, a positive token generation and a service
// account with a uid, and point at a URL CheckTargetURL accepts. RuntimeJSON checks the URL again
// before each request.
Status ValidateRunTarget(const agentproxy::Target& t, std::string_view agent_id) {
  if (t.url.empty() || t.token.empty() || t.agent_id != agent_id || t.token_generation <= 0 ||
      t.service_account.empty() || t.service_account_uid.empty() || !SafeRuntimeID(agent_id)) {
    return Fail(Plain(kBindingInvalid));
  }
  auto origin = CheckTargetURL(t.url);
  if (!origin) return Fail(origin.error());
  return qor::Ok();
}

bool ScopeInvalid(const Error& e) { return e.Message() == "agent run dispatch scope is invalid"; }

// A session id is optional, but when present it must pass SafeRuntimeID like the other ids. Only
// queued and running runs pass, and that failure is not a scope failure, so DispatchRun returns it
// without ending the run.
Status ValidateRunDispatch(const AgentRunDispatch& d) {
  const AgentRun& run = d.run;
  if (!SafeRuntimeID(run.workspace_id) || !SafeRuntimeID(run.agent_id) || !SafeRuntimeID(run.id) ||
      !SafeRuntimeID(d.actor_user_id) ||
      (!run.session_id.empty() && !SafeRuntimeID(run.session_id))) {
    return Fail(Plain("agent run dispatch scope is invalid"));
  }
  if (run.status != kRunStatusQueued && run.status != kRunStatusRunning) {
    return Fail(Plain("only queued or running agent runs can be reconciled"));
  }
  return qor::Ok();
}

// The record must match the run's id, session and workspace exactly; an empty session on the run
// requires an empty one in the record. A parent run id is accepted only when absent or empty, and
// the status must be one of the known in-progress or terminal values.
Status ValidateRuntimeRecord(const RuntimeRunRecord& r, const AgentRun& run) {
  if (r.parent_run_id && !r.parent_run_id->empty()) {
    return Fail(Plain("runtime ingress unexpectedly references a parent run"));
  }
  if (r.run_id != run.id || r.session_id != run.session_id || r.tenant_id != run.workspace_id) {
    return Fail(Plain("runtime response scope is invalid"));
  }
  if (!RuntimeStatusInProgress(r.status) && !RuntimeStatusTerminal(r.status)) {
    return Fail(Plain("unknown runtime execution status"));
  }
  return qor::Ok();
}

// Everything one request of a step carries besides its method, path and body.
struct Exchange {
  const agentproxy::Target& target;
  const AgentRun& run;
  const AgentRunRuntimeScope& scope;
  const std::string& actor_context;
};

// A request's outcome: the status when the runtime answered, and the failure if any.
struct Answer {
  int status = 0;
  Status result = qor::Ok();
};

// Sends one JSON request to the target's checked origin and decodes a 2xx answer into record. A
// non-2xx answer fails but keeps its status, which Step and StopRun read to detect 404. An
// oversized or undecodable body also fails.
template <class Record>
Answer RuntimeJSON(AgentRunHTTPDoer& client, const Ctx& ctx, const Exchange& ex,
                   std::string_view method, std::string_view path, std::string_view body,
                   Record& record) {
  Answer answer;
  auto origin = CheckTargetURL(ex.target.url);
  if (!origin) {
    answer.result = Fail(origin.error());
    return answer;
  }
  qor::net::ClientRequest req;
  req.method = std::string(method);
  req.url = StrCat(origin->scheme, "://", origin->authority, path);
  req.body = std::string(body);
  const AgentRun& run = ex.run;
  // The run id doubles as the idempotency key, so a repeated POST for the same run carries the
  // same key.
  req.headers = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Idempotency-Key", run.id},
      {"X-Harrow-Token", ex.target.token},
      {"X-QOR-Workspace", run.workspace_id},
      {"X-QOR-Agent-ID", run.agent_id},
      {"X-QOR-Agent-Token-Generation", std::to_string(ex.target.token_generation)},
      {"X-QOR-Agent-Service-Account", ex.target.service_account},
      {"X-QOR-Agent-Service-Account-UID", ex.target.service_account_uid},
      {"X-QOR-Actor-Context", ex.actor_context},
      {"X-QOR-Run-ID", run.id},
  };
  if (!run.session_id.empty()) req.headers.push_back({"X-QOR-Session-ID", run.session_id});
  if (!ex.scope.project_id.empty()) req.headers.push_back({"X-QOR-Project-ID", ex.scope.project_id});
  if (!ex.scope.channel_id.empty()) req.headers.push_back({"X-QOR-Channel-ID", ex.scope.channel_id});
  // One byte past the cap tells an answer that is too long from one that fits exactly.
  req.response_limit =
      qor::net::ResponseLimit{static_cast<int64_t>(kMaxRuntimeAnswerBytes) + 1, qor::net::SizeRule::kCut};
  // Each request gets its own deadline of kRuntimeRequestTimeout on top of the caller's context.
  auto resp = client.Do(ctx.WithTimeout(kRuntimeRequestTimeout), req);
  if (!resp) {
    answer.result = Fail(resp.error());
    return answer;
  }
  answer.status = resp->status();
  if (answer.status < 200 || answer.status > 299) {
    answer.result = Fail(Plain(StrCat("runtime delivery returned status ", answer.status)));
    return answer;
  }
  if (resp->body.size() > kMaxRuntimeAnswerBytes) {
    answer.result = Fail(Plain("runtime delivery response exceeds limit"));
    return answer;
  }
  // Reset before decoding, so fields from an earlier use of the same record do not carry over.
  record = Record{};
  if (!qor::json::Decode(resp->body, record)) {
    answer.result = Fail(Plain("runtime delivery returned malformed data"));
  }
  return answer;
}

// The stored page cursor defaults to where the page was asked from.
Result<RuntimeEventsPage> FetchEvents(AgentRunHTTPDoer& client, const Ctx& ctx,
                                      const Exchange& ex, const AgentRunDispatch& dispatch,
                                      int64_t after) {
  RuntimeEventsPage page;
  Answer a = RuntimeJSON(client, ctx, ex, "GET",
                         StrCat("/api/v1/runs/", ex.run.id, "/events?after=", after), "", page);
  if (!a.result) return Fail(a.result.error());
  if (!page.cursor) page.cursor = after;
  if (Status s = ValidateRuntimeEvents(page, dispatch, after); !s) return Fail(s.error());
  return page;
}

// A run without a session gets an agent-level actor context; a session run gets one scoped to its
// session, project, channel and chain depth.
Result<std::string> IssueActorContext(const agentproxy::ActorContextIssuer& actors,
                                      const AgentRun& run, std::string_view actor_user_id,
                                      const AgentRunRuntimeScope& scope) {
  if (run.session_id.empty()) {
    return actors.IssueForAgent(run.workspace_id, run.agent_id, actor_user_id, scope.actor_role);
  }
  return actors.IssueScoped(run.workspace_id, run.agent_id, run.session_id, scope.project_id,
                            scope.channel_id, actor_user_id, scope.actor_role, run.chain_depth);
}

// Adapts the network client to the HTTP interface the dispatcher calls, which lets another
// AgentRunHTTPDoer be passed in instead.
class NetDoer final : public AgentRunHTTPDoer {
 public:
  explicit NetDoer(std::unique_ptr<qor::net::Client> client) : client_(std::move(client)) {}
  Result<qor::net::ClientResponse> Do(const Ctx& ctx,
                                      const qor::net::ClientRequest& request) override {
    return client_->Do(ctx, request);
  }

 private:
  std::unique_ptr<qor::net::Client> client_;
};

}  // namespace

// Overall request timeout matches the per-request deadline, with a five-second connect limit and
// at most eight idle connections per host.
Result<std::unique_ptr<AgentRunHTTPDoer>> NewAgentRunHTTPClient() {
  qor::net::ClientOptions o;
  o.connect_timeout = 5s;
  o.tcp_keepalive = 30s;
  o.timeout = kRuntimeRequestTimeout;
  o.max_idle_per_host = 8;
  auto client = qor::net::Client::Create(o);
  if (!client) return Fail(client.error());
  return std::unique_ptr<AgentRunHTTPDoer>(new NetDoer(std::move(*client)));
}

// delivery_ and dm_preparer_ are the same repository cast to the optional interfaces, and null
// when it does not implement them. Step fails without delivery_ and skips DM preparation without
// dm_preparer_.
RuntimeAgentRunDispatcher::RuntimeAgentRunDispatcher(agentproxy::TargetResolver* resolver,
                                                     const agentproxy::ActorContextIssuer* actors,
                                                     AgentRunRuntimeRepository* repository,
                                                     std::unique_ptr<AgentRunHTTPDoer> client,
                                                     qor::log::Logger logger)
    : resolver_(resolver),
      actors_(actors),
      repository_(repository),
      delivery_(dynamic_cast<RuntimeDeliveryRepository*>(repository)),
      dm_preparer_(dynamic_cast<AgentDMRunPreparer*>(repository)),
      client_(std::move(client)),
      logger_(std::move(logger)) {}

RuntimeAgentRunDispatcher::~RuntimeAgentRunDispatcher() = default;

Result<agentproxy::Target> RuntimeAgentRunDispatcher::ResolveTarget(const Ctx& ctx,
                                                                    std::string_view workspace_id,
                                                                    std::string_view agent_id) {
  auto target = resolver_->Resolve(ctx, workspace_id, agent_id);
  if (!target) return Fail(target.error());
  if (Status s = ValidateRunTarget(*target, agent_id); !s) return Fail(s.error());
  return target;
}

// Readiness means only that a valid target resolves; the runtime itself is not contacted.
Result<bool> RuntimeAgentRunDispatcher::RuntimeReady(const Ctx& ctx, std::string_view workspace_id,
                                                     std::string_view agent_id) {
  auto target = ResolveTarget(ctx, workspace_id, agent_id);
  if (!target) return Fail(target.error());
  return true;
}

// Completes the run as failed with code runtime_dispatch_failed and the cause's message, falling
// back to an empty scope when the scope cannot be resolved. It always returns a failure: the cause
// alone, or joined with the completion error when completing also failed.
Status RuntimeAgentRunDispatcher::EndUnsendable(const Ctx& ctx, const AgentRunDispatch& dispatch,
                                                const Error& cause) {
  const AgentRun& run = dispatch.run;
  // The events of the end keep the run's project and channel when they can still be found.
  auto scope = repository_->ResolveAgentRunRuntimeScope(ctx, run.workspace_id, run.agent_id,
                                                        run.session_id, dispatch.actor_user_id);
  std::string error;
  qor::json::Writer w(error);
  w.BeginObject();
  w.Key("code").String("runtime_dispatch_failed");
  w.Key("message").String(cause.Message());
  w.EndObject();
  AgentRunResult result{.output = "null", .error = error, .failed = true, .interrupted = false};
  Status ended = repository_->CompleteAgentRun(ctx, run.workspace_id, run.agent_id, run.id,
                                               dispatch.actor_user_id,
                                               scope ? *scope : AgentRunRuntimeScope{}, result);
  if (!ended) return Fail(qor::Join({cause, ended.error()}));
  return Fail(cause);
}

// Scope failures end the run at once; a run that is neither queued nor running is returned as an
// error and left as it is.
Status RuntimeAgentRunDispatcher::DispatchRun(const Ctx& ctx, const AgentRunDispatch& dispatch) {
  if (Status s = ValidateRunDispatch(dispatch); !s) {
    // The ids of a run never change: retrying would fail the same way for ever.
    if (ScopeInvalid(s.error())) return EndUnsendable(ctx, dispatch, s.error());
    return s;
  }
  return Step(ctx, dispatch);
}

// One pass of delivery for a run, which may end without completing it; a later pass continues from
// the cursor stored by this one. Steps run in a fixed order: read state, honour a stop, resolve
// scope, compose and freeze the body, reach the runtime, mark started, then project events and
// complete.
Status RuntimeAgentRunDispatcher::Step(const Ctx& ctx, const AgentRunDispatch& dispatch) {
  const AgentRun& run = dispatch.run;
  auto target = ResolveTarget(ctx, run.workspace_id, run.agent_id);
  if (!target) return Fail(target.error());
  if (delivery_ == nullptr) return Fail(Plain("durable runtime delivery repository is required"));
  // An empty body only reads, so a recorded stop is honoured before any body is composed.
  auto state = delivery_->RuntimeDelivery(ctx, dispatch, "");
  if (!state) return Fail(state.error());
  auto stop_by = [&](const RuntimeDeliveryState& st) {
    // A stop whose author's account is gone is carried out in the name of the run's creator.
    const std::string& by = st.stop_requested_by.empty() ? run.actor_user_id : st.stop_requested_by;
    return StopRun(ctx, AgentRunStop{run.workspace_id, run.agent_id, run.id, by, run.session_id});
  };
  if (state->stop_requested) return stop_by(*state);

  auto scope = repository_->ResolveAgentRunRuntimeScope(ctx, run.workspace_id, run.agent_id,
                                                        run.session_id, dispatch.actor_user_id);
  // Forbidden or not-found scope lookups become ErrAgentRunAuthorizationRevoked; other lookup
  // errors pass through unchanged.
  if (!scope) {
    if (scope.error().Is(domain::ErrForbidden) || scope.error().Is(domain::ErrNotFound)) {
      return Fail(Error(ErrAgentRunAuthorizationRevoked,
                        StrCat(ErrAgentRunAuthorizationRevoked.message, ": ",
                               scope.error().Message())));
    }
    return Fail(scope.error());
  }
  // The DM preparer may return a changed dispatch, and everything from here on uses that one.
  AgentRunDispatch entry = dispatch;
  if (dm_preparer_ != nullptr) {
    auto prepared = dm_preparer_->PrepareAgentDMRun(ctx, dispatch);
    if (!prepared) return Fail(prepared.error());
    entry = std::move(*prepared);
  }
  auto body = RuntimeRunBody(entry);
  if (!body) {
    // A body that can never be composed ends the run; any other composition error is returned so
    // the run can be retried.
    if (body.error().Is(ErrAgentRunNotComposable)) return EndUnsendable(ctx, entry, body.error());
    return Fail(body.error());
  }
  // Stores the body only when no request is stored yet; otherwise it returns the frozen request
  // with the body ignored.
  state = delivery_->RuntimeDelivery(ctx, entry, *body);
  if (!state) return Fail(state.error());
  // Read again on the second state, which reflects any stop stored after the first read.
  if (state->stop_requested) {
    const std::string& by =
        state->stop_requested_by.empty() ? entry.actor_user_id : state->stop_requested_by;
    return StopRun(ctx, AgentRunStop{run.workspace_id, run.agent_id, run.id, by, run.session_id});
  }
  auto actor = IssueActorContext(*actors_, entry.run, entry.actor_user_id, *scope);
  if (!actor) return Fail(actor.error());

  const Exchange ex{*target, entry.run, *scope, *actor};
  RuntimeRunRecord record;
  Answer asked;
  // Cases: a run the runtime accepted is only looked up. A request stored but never seen accepted
  // is looked up and posted again on a 404. A run with nothing stored yet is posted directly, with
  // the request returned by RuntimeDelivery.
  if (state->accepted || state->previously_prepared) {
    asked = RuntimeJSON(*client_, ctx, ex, "GET", StrCat("/api/v1/runs/", run.id), "", record);
    // An earlier post may never have reached the runtime; one it accepted is never posted again.
    if (!asked.result && asked.status == 404 && !state->accepted) {
      asked = RuntimeJSON(*client_, ctx, ex, "POST", "/api/v1/runs", state->request, record);
    }
  } else {
    asked = RuntimeJSON(*client_, ctx, ex, "POST", "/api/v1/runs", state->request, record);
  }
  if (!asked.result) return Fail(asked.result.error());
  // The record returned by either the GET or the POST must match this run before anything is
  // marked or projected.
  if (Status s = ValidateRuntimeRecord(record, entry.run); !s) return s;
  if (Status s = repository_->MarkAgentRunStarted(ctx, run.workspace_id, run.agent_id, run.id,
                                                  entry.actor_user_id, *scope);
      !s) {
    return s;
  }
  // Events are fetched after the cursor read with the second state, so pages already projected are
  // not asked for again.
  auto page = FetchEvents(*client_, ctx, ex, entry, state->cursor);
  if (!page) return Fail(page.error());
  if (Status s = delivery_->ProjectRuntimeDelivery(ctx, entry, *scope, record, *page); !s) return s;
  // Completion waits until the status is terminal and the last page has been projected; otherwise
  // the run stays open for a later step.
  if (RuntimeStatusTerminal(record.status) && !page->has_more) {
    return repository_->CompleteAgentRun(ctx, run.workspace_id, run.agent_id, run.id,
                                         entry.actor_user_id, *scope, RuntimeRecordResult(record));
  }
  return qor::Ok();
}

// Builds a minimal dispatch marked running so ValidateRunDispatch's status check passes for any
// stop. The runtime is asked to cancel, and its record is projected like in Step. A cancel that is
// not yet terminal returns ErrRuntimeStopPending.
Status RuntimeAgentRunDispatcher::StopRun(const Ctx& ctx, const AgentRunStop& stop) {
  AgentRunDispatch entry;
  entry.run.id = stop.run_id;
  entry.run.workspace_id = stop.workspace_id;
  entry.run.agent_id = stop.agent_id;
  entry.run.session_id = stop.session_id;
  entry.run.status = std::string(kRunStatusRunning);
  entry.run.actor_user_id = stop.actor_user_id;
  entry.actor_user_id = stop.actor_user_id;
  if (Status s = ValidateRunDispatch(entry); !s) return s;
  auto target = ResolveTarget(ctx, stop.workspace_id, stop.agent_id);
  if (!target) return Fail(target.error());
  auto scope = repository_->ResolveAgentRunRuntimeScope(ctx, stop.workspace_id, stop.agent_id,
                                                        stop.session_id, stop.actor_user_id);
  if (!scope) return Fail(scope.error());
  auto actor = IssueActorContext(*actors_, entry.run, stop.actor_user_id, *scope);
  if (!actor) return Fail(actor.error());
  const Exchange ex{*target, entry.run, *scope, *actor};
  RuntimeRunRecord record;
  Answer cancelled = RuntimeJSON(*client_, ctx, ex, "POST",
                                 StrCat("/api/v1/runs/", stop.run_id, "/cancel"), "", record);
  // A 404 completes the run as interrupted, not failed, with null output and error.
  if (!cancelled.result && cancelled.status == 404) {
    // The runtime never took the run or lost it: nothing there can end it any more.
    return repository_->CompleteAgentRun(
        ctx, stop.workspace_id, stop.agent_id, stop.run_id, stop.actor_user_id, *scope,
        {.output = "null", .error = "null", .failed = false, .interrupted = true});
  }
  if (!cancelled.result) return Fail(cancelled.result.error());
  if (Status s = ValidateRuntimeRecord(record, entry.run); !s) return s;
  if (delivery_ == nullptr) return Fail(Plain("durable runtime delivery repository is required"));
  // Reads the state only, to find the cursor to fetch events from.
  auto state = delivery_->RuntimeDelivery(ctx, entry, "");
  if (!state) return Fail(state.error());
  auto page = FetchEvents(*client_, ctx, ex, entry, state->cursor);
  if (!page) return Fail(page.error());
  if (Status s = delivery_->ProjectRuntimeDelivery(ctx, entry, *scope, record, *page); !s) return s;
  if (RuntimeStatusTerminal(record.status) && !page->has_more) {
    return repository_->CompleteAgentRun(ctx, stop.workspace_id, stop.agent_id, stop.run_id,
                                         stop.actor_user_id, *scope, RuntimeRecordResult(record));
  }
  // The cancel was taken but the run has not ended, or more events remain; the stop is not
  // complete yet.
  return Fail(ErrRuntimeStopPending);
}

// Fails when the resolver, issuer or repository is missing; a missing HTTP client is replaced with
// one from NewAgentRunHTTPClient.
Result<std::unique_ptr<RuntimeAgentRunDispatcher>> NewRuntimeAgentRunDispatcher(
    agentproxy::TargetResolver* resolver, const agentproxy::ActorContextIssuer* actors,
    AgentRunRuntimeRepository* repository, std::unique_ptr<AgentRunHTTPDoer> client,
    qor::log::Logger logger) {
  if (resolver == nullptr || actors == nullptr || repository == nullptr) {
    return Fail(Plain("agent run dispatcher dependencies are incomplete"));
  }
  if (client == nullptr) {
    auto own = NewAgentRunHTTPClient();
    if (!own) return Fail(own.error());
    client = std::move(*own);
  }
  return std::unique_ptr<RuntimeAgentRunDispatcher>(new RuntimeAgentRunDispatcher(
      resolver, actors, repository, std::move(client), std::move(logger)));
}

}  // namespace keelhouse::collaboration
