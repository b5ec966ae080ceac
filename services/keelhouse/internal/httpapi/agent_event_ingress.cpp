// The public webhook route of agents: outside services post events that keelhouse passes,
// uninterpreted, to the agent's runtime, relaying the runtime's receipt and recording each
// new delivery. Whether an event is genuine is the runtime's call: it gets the signature
// headers. The runtime call and the receipt's record run on the route's own threads; the
// request worker only checks the delivery and hands it over.
#include "services/keelhouse/internal/httpapi/agent_event_ingress.hpp"

#include <array>
#include <atomic>
#include <optional>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/defer.hpp"
#include "libs/net/mux.hpp"
#include "libs/net/status.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/automation_migration.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/middleware.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

// Deliveries being read, forwarded or answered at once, process-wide; the next is refused.
constexpr int kEventIngressSlots = 64;
constexpr std::size_t kEventBodyLimit = 512 << 10;
constexpr std::size_t kEventHeaderValueLimit = 4096;
constexpr std::string_view kEventReceivePath = "/api/qor/events/receive";
constexpr std::string_view kRefusedByRuntime = "The event delivery could not be accepted.";

// The only request headers that reach the runtime, in this order, under their lower-case
// names: the signature and secret headers of the usual webhook senders and the runtime's own.
constexpr std::array<std::string_view, 12> kEventIngressHeaders = {
    "Authorization",     "X-Harrow-Event-Secret",     "X-Signature-256",   "X-Delivery-Id",
    "X-Hub-Signature-256", "X-GitHub-Delivery",       "X-GitHub-Event",    "Stripe-Signature",
    "X-Slack-Request-Timestamp", "X-Slack-Signature", "Content-Type",      "Idempotency-Key"};

// The runtime's receipt; members it does not declare are ignored.
struct EventReceipt {
  std::string delivery_id;
  std::string status;
  bool duplicate = false;
  std::optional<std::string> challenge;
};

std::optional<EventReceipt> DecodeEventReceipt(std::string_view body) {
  EventReceipt r;
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  options.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  if (qor::Status st = qor::json::DecodeObject(body, options,
                                               [&](qor::json::ObjectReader& o) {
                                                 o.Field("delivery_id", r.delivery_id);
                                                 o.Field("status", r.status);
                                                 o.Field("duplicate", r.duplicate);
                                                 o.Field("challenge", r.challenge);
                                               });
      !st) {
    return std::nullopt;
  }
  if (r.delivery_id.size() > 128 || r.status.size() > 32 ||
      (r.challenge && r.challenge->size() > kEventHeaderValueLimit)) {
    return std::nullopt;
  }
  if (r.delivery_id.empty() && !r.challenge) return std::nullopt;
  return r;
}

std::string EncodeEventReceipt(const EventReceipt& r) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  if (!r.delivery_id.empty()) w.Key("delivery_id").String(r.delivery_id);
  if (!r.status.empty()) w.Key("status").String(r.status);
  if (r.duplicate) w.Key("duplicate").Bool(true);
  if (r.challenge) w.Key("challenge").String(*r.challenge);
  w.EndObject();
  return out;
}

// Every refusal is a problem in the ingress's own type (WriteProblem, like WriteJson, marks
// it no-store).
qor::net::Response IngressProblem(const qor::net::Request& req, int status,
                                  std::string_view detail) {
  return WriteProblem(req, status, "event-ingress", qor::net::StatusText(status), detail);
}

// A place among the ingress slots, given back when it goes, however the handler ends.
class IngressSlot {
 public:
  explicit IngressSlot(std::atomic<int>& used) : used_(used) {}
  ~IngressSlot() { used_.fetch_sub(1, std::memory_order_acq_rel); }
  IngressSlot(const IngressSlot&) = delete;
  IngressSlot& operator=(const IngressSlot&) = delete;

 private:
  std::atomic<int>& used_;
};

// Takes a place without waiting; false when every place is taken.
bool TakeIngressSlot(std::atomic<int>& used) {
  int n = used.load(std::memory_order_acquire);
  do {
    if (n >= kEventIngressSlots) return false;
  } while (!used.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

// A delivery that passed the checks, with all its answer needs: the request itself is gone
// once the handler returned. It holds its slot until it is answered.
struct IngressDelivery {
  qor::net::Request request;  // method, path and context only, for the problems
  std::string workspace_id;
  std::string agent_id;
  std::string event_id;
  std::string event;  // the encoded event object
  std::optional<IngressSlot> slot;
};

// The runtime call, the receipt's record and the answer of one delivery.
qor::net::Response ForwardDelivery(const IngressDelivery& d,
                                   collaboration::AutomationMigrationRuntime& runtime,
                                   collaboration::Service* collaboration,
                                   const qor::log::Logger& logger) {
  const qor::net::Request& req = d.request;
  auto answer =
      runtime.Call(req.ctx, d.workspace_id, d.agent_id, "POST", kEventReceivePath, d.event);
  if (!answer || answer->status == 0 || answer->status >= 500) {
    if (!answer) {
      logger.Warn("agent event ingress failed",
                  {{"error", answer.error()}, {"requestId", RequestID(req.ctx)}});
    }
    return IngressProblem(req, 503, "event ingress unavailable");
  }
  switch (answer->status) {
    case 200:
    case 202:
      break;
    case 400:
    case 401:
    case 404:
    case 413:
    case 429: {
      qor::net::Response refused = IngressProblem(req, answer->status, kRefusedByRuntime);
      if (answer->status == 429) refused.headers.Set("Retry-After", "60");
      return refused;
    }
    default:
      return IngressProblem(req, 503, "event ingress unavailable");
  }

  const std::optional<EventReceipt> receipt = DecodeEventReceipt(answer->body);
  if (!receipt) return IngressProblem(req, 502, "invalid event receipt");
  if (!receipt->delivery_id.empty() && collaboration != nullptr) {
    if (qor::Status st = collaboration->RecordAutomationWebhookReceipt(
            req.ctx, d.workspace_id, d.agent_id, d.event_id, receipt->delivery_id);
        !st) {
      logger.Warn("agent event receipt not recorded",
                  {{"error", st.error()}, {"requestId", RequestID(req.ctx)}});
      return IngressProblem(req, 503, "event receipt audit unavailable; retry the same delivery");
    }
  }
  return WriteJson(answer->status, EncodeEventReceipt(*receipt));
}

}  // namespace

EventIngressWorkers::EventIngressWorkers(int limit)
    : limit_(static_cast<std::size_t>(limit < 1 ? 1 : limit)) {
  threads_.reserve(limit_);
}

EventIngressWorkers::~EventIngressWorkers() { Stop(); }

bool EventIngressWorkers::Post(const qor::Ctx& ctx, std::function<void(const qor::Ctx&)> fn) {
  auto [task_ctx, cancel] = ctx.WithCancel();
  std::lock_guard lock(mu_);
  if (stop_) return false;
  // A thread that cannot be started throws before anything is queued.
  if (queue_.size() >= idle_ && threads_.size() < limit_) {
    threads_.emplace_back([this] { Run(); });
  }
  const std::uint64_t id = next_id_++;
  unfinished_.emplace(id, std::move(cancel));
  queue_.push_back({id, std::move(task_ctx), std::move(fn)});
  cv_.notify_one();
  return true;
}

void EventIngressWorkers::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stop_) return;
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    std::optional<Task> task(std::move(queue_.front()));
    queue_.pop_front();
    const std::uint64_t id = task->id;
    lock.unlock();
    try {
      task->fn(task->ctx);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the work answers its own failures
    }
    task.reset();
    lock.lock();
    unfinished_.erase(id);
  }
}

void EventIngressWorkers::Stop() {
  std::vector<std::thread> threads;
  std::vector<qor::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    for (const auto& [id, cancel] : unfinished_) cancels.push_back(cancel);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (const qor::CancelFunc& cancel : cancels) cancel();
  for (std::thread& t : threads) t.join();
}

std::size_t EventIngressWorkers::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void Server::RegisterAgentEventIngressRoutes(qor::net::Mux& root) {
  event_ingress_runtime_ =
      std::make_unique<collaboration::ProxyAutomationRuntime>(*agent_runtime_proxy_);
  event_ingress_workers_ = std::make_unique<EventIngressWorkers>(kEventIngressSlots);
  // Over the limit the handler still runs, so that the refusal comes after the slot check
  // and in the ingress's own words.
  AddWithBodyLimit(
      root, "POST /api/v1/hooks/workspaces/{workspaceID}/agents/{agentID}/events/{eventID}",
      [this](qor::net::Request& r) { return AgentEventIngress(r); }, kEventBodyLimit);
}

void Server::StopEventIngress() {
  if (event_ingress_workers_) event_ingress_workers_->Stop();
}

qor::net::Response Server::AgentEventIngress(qor::net::Request& req) {
  return ForwardAgentEventIngress(req, *event_ingress_runtime_);
}

qor::net::Response Server::ForwardAgentEventIngress(
    qor::net::Request& req, collaboration::AutomationMigrationRuntime& runtime) {
  const std::string_view workspace_path = req.PathValue("workspaceID");
  auto d = std::make_shared<IngressDelivery>();
  d->agent_id = req.PathValue("agentID");
  d->event_id = req.PathValue("eventID");
  if (!qor::crypto::IsUuidText(workspace_path,
                               {.letter_case = qor::crypto::UuidRule::Case::kEither}) ||
      !collaboration::MatchAutomationID(d->agent_id) ||
      !collaboration::MatchAutomationID(d->event_id)) {
    return IngressProblem(req, 404, "not found");
  }
  // Runtimes and stored rows know a workspace by its lower-case id.
  d->workspace_id = qor::text::ToLowerAscii(workspace_path);

  if (!TakeIngressSlot(event_ingress_slots_used_)) {
    qor::net::Response busy = IngressProblem(req, 503, "busy");
    busy.headers.Set("Retry-After", "5");
    return busy;
  }
  d->slot.emplace(event_ingress_slots_used_);

  // The listener stopped reading at the limit and closes the connection after this reply.
  if (req.body_too_large) return IngressProblem(req, 413, "payload too large");

  qor::json::Writer w(d->event);
  w.BeginObject();
  w.Key("eventId").String(d->event_id);
  w.Key("headers").BeginObject();
  for (std::string_view name : kEventIngressHeaders) {
    const std::vector<std::string_view> values = req.headers.Values(name);
    if (values.empty()) continue;
    if (values.size() > 1 || values[0].size() > kEventHeaderValueLimit) {
      return IngressProblem(req, 400, "invalid headers");
    }
    w.Key(qor::text::ToLowerAscii(name)).String(values[0]);
  }
  w.EndObject();
  w.Key("body").String(qor::crypto::Base64Std(req.body));
  w.EndObject();

  d->request.method = req.method;
  d->request.path = req.path;
  d->request.ctx = req.ctx;
  // Only HTTP/1.x can be answered later; over h2 the worker makes the call itself.
  if (req.version >= 20) return ForwardDelivery(*d, runtime, collaboration_, logger_);
  return qor::net::Defer([this, &runtime, d = std::move(d)](
                             std::shared_ptr<qor::net::DeferredReply> reply) mutable {
    std::shared_ptr<IngressDelivery> mine = std::move(d);
    const qor::Ctx ctx = mine->request.ctx;
    auto forward = [this, &runtime, reply, mine](const qor::Ctx& task_ctx) {
      mine->request.ctx = task_ctx;
      qor::net::Response res;
      try {
        res = ForwardDelivery(*mine, runtime, collaboration_, logger_);
      } catch (...) {
        res = AnswerHandlerPanic(logger_, mine->request);
      }
      // The place is free before the sender can see the answer.
      mine->slot.reset();
      reply->Answer(std::move(res));
    };
    bool posted = false;
    try {
      posted = event_ingress_workers_->Post(ctx, std::move(forward));
    } catch (...) {
      logger_.Error("agent event ingress could not start",
                    {{"requestId", RequestID(mine->request.ctx)}});
    }
    if (!posted) {
      mine->slot.reset();
      reply->Answer(IngressProblem(mine->request, 503, "event ingress unavailable"));
    }
  });
}

}  // namespace keelhouse::httpapi
