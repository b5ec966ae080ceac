#pragma once
// harrow-standin: the agent runtime's stand-in. It serves what keelhouse expects of a runtime
// (GET /healthz and the run API under /api/v1/runs) behind one token, and a control route on
// the same listener (/_control/...) through which tests script each run and read back the
// requests it received.
//
// By default a posted run answers "accepted", then "running" and "success" on the next two
// reads, with one "status" event per status and the string output "Done: <input>". A script
// (POST /_control/runs/{id}, before or after the run is posted) replaces any of:
//   "statuses"        the statuses a run walks through, one per read of the run
//   "cancel_statuses" the statuses cancels answer, one per cancel (default ["cancelled"])
//   "output"          the output of a terminal record (any JSON value)
//   "events"          the run's events [{"kind", "payload"}] (cursors 1, 2, ...), all at once
//   "page_size"       events per page (default 100)
//   "tenant_id"       the tenant its records name (default the posting workspace)
//   "faults"          [{"on": "post"|"get"|"events"|"cancel", "status", "delay_ms",
//                      "redirect", "body_bytes", "extra_key", "two_values", "body",
//                      "process"}], each used once, in order, by the next request of its kind
// POST /api/qor/automations/import answers 200 with the echoed migration id, the SHA-256 hex
// of the request as digest, phase "copied" and one authorization entry per definition and per
// attached schedule (author and enabled flag as sent); /activate answers phase "active" with
// the import's digest. POST /_control/automations scripts the next calls: {"import_status",
// "missing_entry" (a resourceId left out), "foreign_entry" (a resourceId with another
// author), "activate_digest"}, each used once.
// Scheduled tasks: the "scheduled_task" definitions of an import run once its migration is
// activated. An enabled task whose cron expression parses comes due at each occurrence of it
// in its "timezone" (UTC when absent) after the activation; RunDueTasks then runs its
// "prompt" as a posted run (recorded with the runs, default output "Done: <prompt>") and
// posts the output (on one line: control characters become spaces) as the agent through
// skiffmate: POST /runtime/automations/authorization
// {"action": "authorize", "kind": "scheduled_task", "resourceId", "definitionDigest" (the
// receipt's), "runId", "sessionId"} gives the run's actor context, with which POST /mcp/dm
// calls dm_send to the task's author (idempotency key: the run id). Occurrences missed while
// nothing looked run once.
// POST /_control/runs/{id}/forget drops a run; GET /_control/requests returns every request
// of the runtime API (control and health requests left out) with its headers and body.
//
// Model providers and models (GET and POST /api/providers, DELETE /api/providers/{id}, GET
// and POST /api/models, PUT /api/models/{id}, replies {"providers"}, {"provider"},
// {"models"}, {"model"}) live in memory; POST /_control/catalog seeds them ({"providers",
// "models"}) and scripts failures ({"faults": [{"on": "create_provider"|"delete_provider",
// "status"}]}, each used once); GET /_control/catalog reads them back. A posted provider's
// "api_key" is kept out of every reply. Each recorded request carries "actor": the claims of
// its X-QOR-Actor-Context header (null without one).
// POST /api/qor/session-ancestry answers {"ancestries": {id: chain}} for the requested
// "session_ids" that POST /_control/session-ancestry named in {"chains": {id: [parent, ...,
// root]}}; its "status" (other than 200) or raw "body" replaces every answer until scripted
// again.
// POST /api/qor/events/receive answers 202 with the receipt {"delivery_id": "dlv_" + eventId,
// "status": "accepted", "duplicate": whether that event id came before}, unless scripted:
// POST /_control/events {"replies": [{"status", "receipt" (any JSON value, sent as the body),
// "body" (raw text), "hold" (wait until released), "count" (how many deliveries it serves,
// default 1)}]} queues replies used in order. POST /_control/events/release answers every
// held delivery, or with {"count"} that many of those held longest ({"released": n}); POST /_control/events/held {"count", "timeout_ms"} waits
// until that many deliveries are held and answers {"held": n}. A held delivery gives up after
// a minute. Deliveries are recorded with the other requests.
//
// Any other path below /api/ answers 200 with the JSON echo {"method", "path", "query",
// "headers": {name: value}} of what it received (recorded with the requests; POST
// /_control/echo {"delay_ms"} holds the next echo back that long), and /ws/collaboration is
// an echo socket.
//
// Started as a bundle's interpreter ("-m qor_agent_runtime"), it reads its start-up faults
// from harrow-standin.json in the bundle (StartupFaults); without the file it is ready at
// once and its scheduled tasks keep real time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"

namespace qor::net {
class Client;
}  // namespace qor::net

namespace qor::harrow {

// What goes wrong at start-up, from {"health_delay_ms", "never_ready", "protocol",
// "exit_after_ms", "exit_code", "clock_rate"} (each optional).
struct StartupFaults {
  int64_t health_delay_ms = 0;  // /healthz answers 503 "starting" until then
  bool never_ready = false;     // /healthz never answers ready
  std::string protocol = "harrow-runs-v1";
  int64_t exit_after_ms = 0;    // the program exits this long after start (0: never)
  int exit_code = 3;
  // The scheduled tasks' clock runs this many times as fast as the real one from the start,
  // so that tests see a per-minute schedule fire within seconds. Below 1: 1.
  int64_t clock_rate = 1;
};

// The faults in text; members of other types are ignored, as is anything but an object.
StartupFaults ParseStartupFaults(std::string_view text);

// The real clock, sped up by a rate from the moment it is made. Thread-safe.
class RateClock final : public Clock {
 public:
  explicit RateClock(int64_t rate, const Clock& base = DefaultClock());
  Time Now() const override;
  SteadyTime SteadyNow() const override { return base_.SteadyNow(); }

 private:
  const Clock& base_;
  int64_t rate_;
  Time start_;
};

// Where the stand-in reaches the workspace as an agent runtime does: skiffmate's origin
// ("http://127.0.0.1:<port>") and the token skiffmate wants in X-QOR-Sidecar-Token.
struct Sidecar {
  std::string origin;
  std::string token;
};

// One scheduled task that came due: its run and whether its answer was posted.
struct ScheduledRun {
  std::string task_id;
  std::string run_id;
  Status posted;
};

class Standin {
 public:
  // clock: the scheduled tasks' time; not owned, it outlives the stand-in.
  explicit Standin(std::string token, StartupFaults faults = {}, Sidecar sidecar = {},
                   const Clock& clock = DefaultClock());
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Thread-safe; may sleep for a scripted delay.
  net::Response Serve(net::Request& req);

  // Runs every scheduled task that has come due by the clock (see above), in the order they
  // were imported, and returns them. Thread-safe; blocks on the calls to skiffmate, each
  // bounded by ctx and 30 s. A failed post is not tried again: the task waits for its next
  // occurrence.
  std::vector<ScheduledRun> RunDueTasks(const Ctx& ctx);

 private:
  struct State;
  net::Response Health() const;
  net::Response EventReceipt(const net::Request& req);
  net::Response EventControl(const net::Request& req, const std::string& action);
  Status PostAnswer(const Ctx& ctx, const std::string& task_id, const std::string& digest,
                    const std::string& author, const std::string& run_id,
                    const std::string& session_id, const std::string& answer);

  std::string token_digest_;
  StartupFaults faults_;
  Sidecar sidecar_;
  const Clock& clock_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<net::Client> client_;
  std::unique_ptr<State> state_;
};

}  // namespace qor::harrow
