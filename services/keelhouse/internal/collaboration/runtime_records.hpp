#pragma once
// What an agent runtime answers about one run, as the run dispatcher reads it: the run record,
// the events page, and the durable delivery state kept on the run's queue row between steps.
// The pure checks and mappings over them live here too. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/agent_dms.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"

namespace qor::json {
class ObjectReader;
}  // namespace qor::json

namespace keelhouse::collaboration {

// Where a run works and as whom, resolved afresh before every request to its runtime.
struct AgentRunRuntimeScope {
  std::string project_id;  // of the session, or of the session's channel
  std::string channel_id;
  std::string actor_role;  // the acting user's workspace role
};

// The runtime's record of a run; members it does not declare are refused.
struct RuntimeRunRecord {
  std::string run_id;
  std::string session_id;
  std::string tenant_id;
  std::string status;
  std::string request_digest;
  std::string output;  // raw JSON; empty when absent
  bool cancel_requested = false;
  std::optional<std::string> parent_run_id;
};
void DecodeJson(qor::json::ObjectReader& o, RuntimeRunRecord& r);

struct RuntimeRunEvent {
  int64_t cursor = 0;
  std::string run_id;
  std::string kind;
  std::string payload;  // raw JSON; empty when absent
};
void DecodeJson(qor::json::ObjectReader& o, RuntimeRunEvent& e);

struct RuntimeEventsPage {
  std::vector<RuntimeRunEvent> events;
  std::optional<int64_t> cursor;  // after the page's last event; absent: unchanged
  bool has_more = false;
};
void DecodeJson(qor::json::ObjectReader& o, RuntimeEventsPage& p);

// The delivery state of one run, as read (or prepared) at the start of a step.
struct RuntimeDeliveryState {
  std::string request;              // the stored run request; empty when none
  bool previously_prepared = false;  // stored by an earlier step
  bool accepted = false;             // a record and page of the run were projected before
  int64_t cursor = 0;                // last event cursor projected
  std::string status;                // last runtime status stored
  bool stop_requested = false;
  std::string stop_requested_by;  // '' when nobody is recorded
  std::string steer_run_id;
};

// Non-empty text that is exactly one JSON value.
bool ValidRuntimeJSON(std::string_view text);

// "accepted", "queued", "running".
bool RuntimeStatusInProgress(std::string_view status);
// "success", "failed", "skipped", "rejected", "cancelled", "timed_out", "interrupted".
bool RuntimeStatusTerminal(std::string_view status);

// Walks the events after `after`: each of the run, with a cursor above the previous one, a
// kind and a payload, else "invalid runtime event page"; then the page's cursor must equal
// the last one and a page with has_more must hold events, else "runtime event cursor is
// inconsistent". page.cursor must be set.
qor::Status ValidateRuntimeEvents(const RuntimeEventsPage& page, const AgentRunDispatch& dispatch,
                                  int64_t after);

// The run's outcome from the runtime's final record: output {"model": "", "response": the
// record's output when it is a string, else "", "sessionId"}, error null; "cancelled" and
// "interrupted" are interrupted; every other status but "success" failed with
// {"code", "message"}.
AgentRunResult RuntimeRecordResult(const RuntimeRunRecord& record);

}  // namespace keelhouse::collaboration
