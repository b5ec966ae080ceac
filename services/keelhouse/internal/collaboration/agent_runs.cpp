/*
 * Converts agent run rows into AgentRun values and converts AgentRun to and from its camelCase
 * JSON form. ScanRun reads the row by fixed column position: eleven text columns first, then
 * version, three timestamps, the origin agent, chain depth and the mention message. WriteJson
 * leaves out empty optional strings and a zero chain depth, and writes input, output and error as
 * raw JSON. DecodeJson reads the same keys and takes those three back as raw text.
 */
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/rows.hpp"

namespace keelhouse::collaboration {
namespace {

// A failed read forwards the row's error unchanged and leaves out as it was.
template <class T>
qor::Status Read(const qor::pg::Row& row, int col, T& out) {
  auto v = row.Get<T>(col);
  if (!v) return qor::Fail(v.error());
  out = std::move(*v);
  return qor::Ok();
}

// Text columns may come COALESCEd or as NULL; both read as empty.
qor::Status ReadText(const qor::pg::Row& row, int col, std::string& out) {
  auto v = row.Get<std::optional<std::string>>(col);
  if (!v) return qor::Fail(v.error());
  out = v->value_or("");
  return qor::Ok();
}

}  // namespace

Result<AgentRun> ScanRun(const qor::pg::Row& row) {
  AgentRun r;
  int64_t chain_depth = 0;
  // The array order is the column order 0 to 10, so reordering it shifts every text field to
  // another column.
  std::string* texts[] = {&r.id, &r.workspace_id, &r.agent_id, &r.actor_user_id, &r.session_id,
                          &r.status, &r.trigger_kind, &r.input, &r.output, &r.error,
                          &r.retry_of_run_id};
  int col = 0;
  for (std::string* t : texts) {
    if (auto s = ReadText(row, col++, *t); !s) return qor::Fail(s.error(), "scan agent run");
  }
  // The remaining reads are chained, and each one runs only while every earlier read has
  // succeeded. The first failure is the one reported.
  qor::Status s = Read(row, 11, r.version);
  if (s) s = Read(row, 12, r.started_at);
  if (s) s = Read(row, 13, r.completed_at);
  if (s) s = Read(row, 14, r.created_at);
  if (s) s = ReadText(row, 15, r.origin_agent_id);
  if (s) {
    // Chain depth may be NULL and then reads as 0, which WriteJson leaves out.
    auto depth = row.Get<std::optional<int64_t>>(16);
    if (depth) {
      chain_depth = depth->value_or(0);
    } else {
      s = qor::Fail(depth.error());
    }
  }
  if (s) s = ReadText(row, 17, r.mention_message_id);
  if (!s) return qor::Fail(s.error(), "scan agent run");
  // chain_depth is copied into the result only after every read has succeeded.
  r.chain_depth = chain_depth;
  return r;
}

void WriteJson(qor::json::Writer& w, const AgentRun& run) {
  auto optional_text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  w.Key("id").String(run.id);
  w.Key("workspaceId").String(run.workspace_id);
  w.Key("agentId").String(run.agent_id);
  optional_text("actorUserId", run.actor_user_id);
  optional_text("sessionId", run.session_id);
  w.Key("status").String(run.status);
  w.Key("triggerKind").String(run.trigger_kind);
  // Input is written with Raw, so it appears as a JSON value and not as a quoted string. An empty
  // input is written as `{}`.
  w.Key("input").Raw(run.input.empty() ? std::string_view("{}") : std::string_view(run.input));
  // Output and error keys are left out entirely when their text is empty.
  if (!run.output.empty()) w.Key("output").Raw(run.output);
  if (!run.error.empty()) w.Key("error").Raw(run.error);
  optional_text("retryOfRunId", run.retry_of_run_id);
  w.Key("version").Int(run.version);
  if (run.started_at) w.Key("startedAt").Time(*run.started_at);
  if (run.completed_at) w.Key("completedAt").Time(*run.completed_at);
  w.Key("createdAt").Time(run.created_at);
  optional_text("originAgentId", run.origin_agent_id);
  if (run.chain_depth != 0) w.Key("chainDepth").Int(run.chain_depth);
  optional_text("mentionMessageId", run.mention_message_id);
  w.EndObject();
}

std::string AgentRunJson(const AgentRun& run) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, run);
  return out;
}

// Input, output and error are read as Raw into locals and their text is copied, which matches how
// WriteJson writes them.
void DecodeJson(qor::json::ObjectReader& o, AgentRun& run) {
  qor::json::Raw input;
  qor::json::Raw output;
  qor::json::Raw error;
  o.Field("id", run.id);
  o.Field("workspaceId", run.workspace_id);
  o.Field("agentId", run.agent_id);
  o.Field("actorUserId", run.actor_user_id);
  o.Field("sessionId", run.session_id);
  o.Field("status", run.status);
  o.Field("triggerKind", run.trigger_kind);
  o.Field("input", input);
  o.Field("output", output);
  o.Field("error", error);
  o.Field("retryOfRunId", run.retry_of_run_id);
  o.Field("version", run.version);
  o.Field("startedAt", run.started_at);
  o.Field("completedAt", run.completed_at);
  o.Field("createdAt", run.created_at);
  o.Field("originAgentId", run.origin_agent_id);
  o.Field("chainDepth", run.chain_depth);
  o.Field("mentionMessageId", run.mention_message_id);
  run.input = input.text;
  run.output = output.text;
  run.error = error.text;
}

}  // namespace keelhouse::collaboration
