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
// once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/net/http.hpp"

namespace qor::harrow {

// What goes wrong at start-up, from {"health_delay_ms", "never_ready", "protocol",
// "exit_after_ms", "exit_code"} (each optional).
struct StartupFaults {
  int64_t health_delay_ms = 0;  // /healthz answers 503 "starting" until then
  bool never_ready = false;     // /healthz never answers ready
  std::string protocol = "harrow-runs-v1";
  int64_t exit_after_ms = 0;    // the program exits this long after start (0: never)
  int exit_code = 3;
};

// The faults in text; members of other types are ignored, as is anything but an object.
StartupFaults ParseStartupFaults(std::string_view text);

class Standin {
 public:
  explicit Standin(std::string token, StartupFaults faults = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Thread-safe; may sleep for a scripted delay.
  net::Response Serve(net::Request& req);

 private:
  struct State;
  net::Response Health() const;
  net::Response EventReceipt(const net::Request& req);
  net::Response EventControl(const net::Request& req, const std::string& action);

  std::string token_digest_;
  StartupFaults faults_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<State> state_;
};

}  // namespace qor::harrow
