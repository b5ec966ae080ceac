// The runtime's answers as read and stored: decoding of the run record and events page, their
// checks, the result mapping, and the delivery state on the queue row with the projection of
// runtime events into the event log.

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_runtime.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::json::Raw;

// Reads the queue row under a row lock, so concurrent deliveries of one run wait for each other
// until commit. Column 0 is NULL until a request is stored, and the two text columns fall back to
// '' when NULL.
constexpr std::string_view kReadDelivery =
    "SELECT runtime_request::text, runtime_accepted, runtime_status, runtime_cursor, "
    "stop_requested, COALESCE(stop_requested_by::text, ''), COALESCE(steer_run_id, '') "
    "FROM agent_run_dispatches WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3 "
    "FOR UPDATE";

// Returns the value read back from jsonb, so the request text is the database's normalized form
// rather than the caller's bytes; the test sees {"a":1} come back as {"a": 1}.
constexpr std::string_view kStoreRequest =
    "UPDATE agent_run_dispatches SET runtime_request = $4::jsonb, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3 "
    "RETURNING runtime_request::text";

// Locks the row so two pollers projecting the same run take turns, and the second one reads the
// cursor the first committed.
constexpr std::string_view kLockCursor =
    "SELECT runtime_cursor FROM agent_run_dispatches "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3 FOR UPDATE";

// ON CONFLICT DO NOTHING makes a conflicting insert affect zero rows, which ProjectRuntimeDelivery
// reads as already projected.
constexpr std::string_view kInsertRuntimeEvent =
    "INSERT INTO agent_runtime_events (workspace_id, agent_id, run_id, cursor, kind, payload) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6::jsonb) ON CONFLICT DO NOTHING";

// Marks the run accepted and stores the cursor. A status already in the terminal set is kept, so a
// late running record cannot replace a stored success. The seven statuses listed are the same set
// RuntimeStatusTerminal accepts.
constexpr std::string_view kStoreProjection =
    "UPDATE agent_run_dispatches SET runtime_accepted = true, "
    "runtime_status = CASE WHEN runtime_status IN ('success', 'failed', 'cancelled', 'rejected', "
    "'interrupted', 'skipped', 'timed_out') THEN runtime_status ELSE $4 END, "
    "runtime_cursor = $5, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3";

struct FailureMessage {
  std::string_view status;
  std::string_view code;
  std::string_view message;
};
// Failure statuses with the error code and message RuntimeRecordResult writes for them; any other
// failing status gets code runtime_<status> and a generic message.
constexpr FailureMessage kFailureMessages[] = {
    {"failed", "runtime_execution_failed",
     "The agent runtime could not finish this run. Check the agent model and provider in Agent "
     "settings."},
    {"skipped", "runtime_skipped",
     "The agent runtime skipped this run. Review the current automation definition and "
     "permissions."},
    {"rejected", "runtime_rejected",
     "The agent runtime did not accept the requested operation. Check the current session and "
     "agent permissions."},
    {"timed_out", "runtime_timed_out",
     "The agent reached its execution deadline before completing the run."},
};

// Every rejected request body reports this same message, whether the text failed to parse or could
// not be rewritten.
Error InvalidRequest() { return Error(qor::ErrorKind::kInvalidArgument, "invalid runtime request"); }

// The body with "steer_run_id" set, members in sorted order.
Result<std::string> WithSteering(std::string_view body, std::string_view steer_run_id) {
  // Rejects JSON that is not an object, which ValidRuntimeJSON alone lets through. Any existing
  // steer_run_id member is dropped first, so the output holds exactly one.
  auto value = qor::json::Parse(body);
  if (!value || !value->is_object()) return Fail(InvalidRequest());
  qor::json::Value out = qor::json::Value::Object();
  for (const auto& m : value->members()) {
    if (m.name == "steer_run_id") continue;
    out.Add(m.name, m.value);
  }
  out.Add("steer_run_id", qor::json::Value::String(std::string(steer_run_id)));
  std::string text;
  qor::json::Writer w(text);
  // Sorted members give the same text for the same members regardless of their order in the input.
  w.SortedValue(out);
  if (qor::Status s = w.status(); !s) return Fail(InvalidRequest());
  return text;
}

// Wraps one runtime event for the event log. The payload is written raw, so it must already be
// valid JSON, which ProjectRuntimeDelivery checks before any event reaches here.
std::string RuntimeEventPayload(const RuntimeRunEvent& e) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("cursor").Int(e.cursor);
  w.Key("run_id").String(e.run_id);
  w.Key("kind").String(e.kind);
  w.Key("payload").Raw(e.payload);
  w.EndObject();
  return out;
}

}  // namespace

// Output is kept as raw JSON text rather than decoded; RuntimeRecordResult parses it later.
void DecodeJson(qor::json::ObjectReader& o, RuntimeRunRecord& r) {
  o.Field("run_id", r.run_id);
  o.Field("session_id", r.session_id);
  o.Field("tenant_id", r.tenant_id);
  o.Field("status", r.status);
  o.Field("request_digest", r.request_digest);
  Raw output;
  o.Field("output", output);
  r.output = std::move(output.text);
  o.Field("cancel_requested", r.cancel_requested);
  o.Field("parent_run_id", r.parent_run_id);
}

// Payloads are likewise kept as raw JSON text and are checked with ValidRuntimeJSON before use.
void DecodeJson(qor::json::ObjectReader& o, RuntimeRunEvent& e) {
  o.Field("cursor", e.cursor);
  o.Field("run_id", e.run_id);
  o.Field("kind", e.kind);
  Raw payload;
  o.Field("payload", payload);
  e.payload = std::move(payload.text);
}

// cursor may be absent; ValidateRuntimeEvents then treats it as the cursor the page was asked
// from.
void DecodeJson(qor::json::ObjectReader& o, RuntimeEventsPage& p) {
  o.Field("events", p.events);
  o.Field("cursor", p.cursor);
  o.Field("has_more", p.has_more);
}

// Empty text counts as invalid, so an absent payload or body is rejected rather than parsed.
bool ValidRuntimeJSON(std::string_view text) {
  return !text.empty() && qor::json::Parse(text).has_value();
}

// The in-progress and terminal sets do not overlap; a status in neither is unknown, and
// ValidateRuntimeRecord rejects it.
bool RuntimeStatusInProgress(std::string_view s) {
  return s == "accepted" || s == "queued" || s == "running";
}

bool RuntimeStatusTerminal(std::string_view s) {
  return s == "success" || s == "failed" || s == "skipped" || s == "rejected" ||
         s == "cancelled" || s == "timed_out" || s == "interrupted";
}

// Events must belong to the run, have a kind and a valid JSON payload, and carry cursors strictly
// rising above after. The page cursor, defaulting to after, must equal the last event's cursor:
// after 3 with events 4 and 6 needs cursor 6, and an empty page needs cursor 3. has_more on an
// empty page is rejected.
qor::Status ValidateRuntimeEvents(const RuntimeEventsPage& page, const AgentRunDispatch& dispatch,
                                  int64_t after) {
  int64_t cursor = after;
  for (const RuntimeRunEvent& e : page.events) {
    if (e.run_id != dispatch.run.id || e.cursor <= cursor || e.kind.empty() ||
        !ValidRuntimeJSON(e.payload)) {
      return Fail(qor::ErrorKind::kInvalidArgument, "invalid runtime event page");
    }
    cursor = e.cursor;
  }
  if (page.cursor.value_or(after) != cursor || (page.has_more && page.events.empty())) {
    return Fail(qor::ErrorKind::kInvalidArgument, "runtime event cursor is inconsistent");
  }
  return qor::Ok();
}

// The response is taken only when output is a JSON string; any other output gives an empty
// response. error holds the JSON literal null unless the run failed.
AgentRunResult RuntimeRecordResult(const RuntimeRunRecord& record) {
  std::string response;
  if (auto v = qor::json::Parse(record.output); v && v->is_string()) response = v->string_value();
  AgentRunResult result;
  qor::json::Writer w(result.output);
  w.BeginObject();
  w.Key("model").String("");
  w.Key("response").String(response);
  w.Key("sessionId").String(record.session_id);
  w.EndObject();
  result.error = "null";
  // Cancelled and interrupted runs end as interrupted, not failed, with a null error.
  if (record.status == "cancelled" || record.status == "interrupted") {
    result.interrupted = true;
    return result;
  }
  if (record.status == "success") return result;
  // Every other status fails; the shown callers pass only terminal records. Example: timed_out
  // gives code runtime_timed_out with the deadline message, while an unlisted status x gives
  // runtime_x and the generic message.
  result.failed = true;
  std::string code = qor::StrCat("runtime_", record.status);
  std::string_view message = "The agent runtime did not complete this run.";
  for (const FailureMessage& f : kFailureMessages) {
    if (f.status == record.status) {
      code = std::string(f.code);
      message = f.message;
    }
  }
  // Cleared so the error object replaces the null set above.
  result.error.clear();
  qor::json::Writer e(result.error);
  e.BeginObject();
  e.Key("code").String(code);
  e.Key("message").String(message);
  e.EndObject();
  return result;
}

// Returns the run's delivery state. The first time a non-empty body arrives it is stored as the
// request, and later bodies are ignored, so every retry sends the same request. An empty body only
// reads.
Result<RuntimeDeliveryState> PostgresAgentRunRuntime::RuntimeDelivery(
    const Ctx& ctx, const AgentRunDispatch& dispatch, std::string_view body) {
  // Checked before the transaction, so a malformed body fails without touching the row.
  if (!body.empty() && !ValidRuntimeJSON(body)) return Fail(InvalidRequest());
  const AgentRun& run = dispatch.run;
  auto tx = db_.pool().Begin(ctx);
  if (!tx) return Fail(Classify(tx.error()), "begin runtime delivery");
  auto row = tx->QueryRow(ctx, kReadDelivery, {run.workspace_id, run.agent_id, run.id});
  if (!row) return Fail(Classify(row.error()), "runtime delivery");
  RuntimeDeliveryState state;
  state.request = std::string(row->Text(0));
  // A NULL request column means nothing was ever stored.
  state.previously_prepared = !row->IsNull(0);
  auto accepted = row->Get<bool>(1);
  auto cursor = row->Get<int64_t>(3);
  auto stop = row->Get<bool>(4);
  // These three columns must be non-NULL; a NULL in any of them fails the whole read.
  if (!accepted || !cursor || !stop) return Fail(Error(), "runtime delivery columns");
  state.accepted = *accepted;
  state.status = std::string(row->Text(2));
  state.cursor = *cursor;
  state.stop_requested = *stop;
  state.stop_requested_by = std::string(row->Text(5));
  state.steer_run_id = std::string(row->Text(6));
  // Stores only when nothing is stored yet, so an existing request stays frozen.
  if (!state.previously_prepared && !body.empty()) {
    // A run already running before durable delivery existed must never be sent again.
    if (run.status == kRunStatusRunning) {
      return Fail(qor::ErrorKind::kConflict,
                  "legacy running execution requires cutover reconciliation");
    }
    std::string request(body);
    // A steer run id recorded on the row is folded into the stored body, so the request sent
    // carries steer_run_id.
    if (!state.steer_run_id.empty()) {
      auto steered = WithSteering(body, state.steer_run_id);
      if (!steered) return Fail(steered.error());
      request = std::move(*steered);
    }
    auto stored = tx->QueryRow(ctx, kStoreRequest, {run.workspace_id, run.agent_id, run.id, request});
    if (!stored) return Fail(stored.error(), "store runtime request");
    // The state holds the stored jsonb text, the same form later reads return.
    state.request = std::string(stored->Text(0));
  }
  // Committed on the read-only path too, which ends the transaction holding the row lock.
  if (qor::Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit runtime delivery");
  return state;
}

// Projects one events page into the event log and the queue row in one transaction. Scope and
// event checks run first and fail with ErrForbidden. This function does not check cursor order
// itself; FetchEvents validates it beforehand.
Status PostgresAgentRunRuntime::ProjectRuntimeDelivery(const Ctx& ctx,
                                                       const AgentRunDispatch& dispatch,
                                                       const AgentRunRuntimeScope& scope,
                                                       const RuntimeRunRecord& record,
                                                       const RuntimeEventsPage& page) {
  const AgentRun& run = dispatch.run;
  if (record.run_id != run.id || record.session_id != run.session_id ||
      record.tenant_id != run.workspace_id) {
    return Fail(domain::ErrForbidden, "runtime record of another run");
  }
  for (const RuntimeRunEvent& e : page.events) {
    if (e.run_id != run.id || e.cursor <= 0 || !ValidRuntimeJSON(e.payload)) {
      return Fail(domain::ErrForbidden, "runtime event of another run");
    }
  }
  // The runtime events, log events and cursor update all go through this one transaction.
  auto tx = db_.BeginEventMutation(ctx, run.workspace_id);
  if (!tx) return Fail(tx.error());
  auto row = tx->QueryRow(ctx, kLockCursor, {run.workspace_id, run.agent_id, run.id});
  if (!row) return Fail(Classify(row.error()), "runtime delivery cursor");
  auto stored_cursor = row->Get<int64_t>(0);
  if (!stored_cursor) return Fail(stored_cursor.error(), "runtime delivery cursor");
  int64_t cursor = *stored_cursor;
  // Example from the test: a stored cursor of 3 with events 2, 3 and 5 skips the first two and
  // appends 5, leaving the cursor at 5.
  for (const RuntimeRunEvent& e : page.events) {
    if (e.cursor <= cursor) continue;  // another poller projected it already
    auto inserted = tx->Exec(ctx, kInsertRuntimeEvent,
                             {run.workspace_id, run.agent_id, run.id, e.cursor, e.kind, e.payload});
    if (!inserted) return Fail(inserted.error(), "insert runtime event");
    // Only a row actually inserted produces a log event, so an event already in
    // agent_runtime_events is never logged twice.
    if (*inserted == 1) {
      EventInput in = NewEventInput(kAgentRunRuntimeEvent);
      // Runs without a session are scoped to the agent; otherwise the session id is the scope id.
      if (run.session_id.empty()) {
        in.scope_kind = "agent";
        in.scope_id = run.agent_id;
      } else {
        in.scope_id = run.session_id;
      }
      in.project_id = scope.project_id;
      in.channel_id = scope.channel_id;
      in.aggregate_id = run.id;
      // The runtime cursor serves as the aggregate version of the run's log events.
      in.aggregate_version = e.cursor;
      in.actor_user_id = dispatch.actor_user_id;
      in.payload = RuntimeEventPayload(e);
      auto event = AppendEvent(ctx, *tx, run.workspace_id, in);
      if (!event) return Fail(event.error());
    }
    cursor = e.cursor;
  }
  // A page cursor past the last event projected here fails before the commit, and the test sees
  // the stored cursor left unchanged. With an empty page the cursor stays at the stored value, so
  // a page cursor at or below it passes.
  if (page.cursor && cursor < *page.cursor) {
    return Fail(qor::ErrorKind::kInvalidArgument, "runtime cursor advances beyond delivered events");
  }
  // record.status goes through the CASE in kStoreProjection, which keeps a terminal status already
  // stored.
  auto updated = tx->Exec(ctx, kStoreProjection,
                          {run.workspace_id, run.agent_id, run.id, record.status, cursor});
  if (!updated) return Fail(updated.error(), "store runtime projection");
  if (qor::Status s = tx->Commit(ctx); !s) {
    return Fail(Classify(s.error()), "commit runtime projection");
  }
  return qor::Ok();
}

// Forwards to the free function, passing this repository's database.
Result<AgentRunDispatch> PostgresAgentRunRuntime::PrepareAgentDMRun(
    const Ctx& ctx, const AgentRunDispatch& dispatch) {
  return collaboration::PrepareAgentDMRun(db_, ctx, dispatch);
}

}  // namespace keelhouse::collaboration
