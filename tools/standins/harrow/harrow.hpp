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

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/net/http.hpp"

namespace qor::harrow {

class Standin {
 public:
  explicit Standin(std::string token);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Thread-safe; may sleep for a scripted delay.
  net::Response Serve(net::Request& req);

 private:
  struct State;
  std::string token_digest_;
  std::unique_ptr<State> state_;
};

}  // namespace qor::harrow
