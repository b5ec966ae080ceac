/*
 * Converts one agent's legacy workflows and schedules into the runtime's automation import, and
 * reads and writes the JSON of both shapes. BuildAutomationImport makes two passes. First, each
 * live workflow becomes a graph definition, and its index is remembered by id. Then each schedule,
 * once MigrationSchedule has resolved its next run, is either attached to its workflow's graph
 * through AttachSchedule or emitted as a stand-alone scheduled task. Every prompt comes from
 * LegacyAutomationPrompt, which wraps the compacted definition and input in an agent run and takes
 * the message RuntimeRunMessage composes for it. The legacy records reuse their base record's
 * encoding and splice extra members into it.
 */
#include "services/keelhouse/internal/collaboration/automation_import.hpp"

#include <chrono>
#include <map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/runtime_body.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;
using qor::json::Value;

// Vertical gap between schedule rows: the k-th attached schedule sits at y = 220 * k, leaving row
// 0 to the manual trigger and its prompt.
constexpr int64_t kScheduleRowHeight = 220;
// x of every prompt node; every trigger node sits at x = 0.
constexpr int64_t kPromptColumn = 360;
// Prompt of the manual branch: the workflow's composed prompt from the graph variables, followed
// by the run inputs rendered as JSON.
constexpr std::string_view kWorkflowPromptTemplate =
    "{{ vars.legacy_prompt }}\n\nRun input:\n{{ inputs | tojson }}";

// A record's JSON text with extra members appended before its closing brace.
std::string WithMembers(std::string record, std::string_view members) {
  // Drops the closing brace so members, which start with a comma, join the existing ones:
  // {"id":"w"} plus ,"deleted":true gives {"id":"w","deleted":true}.
  if (!record.empty() && record.back() == '}') record.pop_back();
  record += members;
  record += '}';
  return record;
}

// Empty or unreadable JSON reads as {}.
std::string CompactOrEmpty(std::string_view text) {
  if (text.empty()) return "{}";
  // Repeated members keep the last value, so {"a":1,"a":2} compacts to {"a":2} instead of reading
  // as {}; re-encoding also strips whitespace, turning {"prompt": "x"} into {"prompt":"x"}.
  auto parsed = qor::json::Parse(text, {.repeated_members = qor::json::RepeatedMembers::kLastWins});
  if (!parsed) return "{}";
  return qor::json::Encode(*parsed);
}

Value Position(int64_t x, int64_t y) {
  Value p = Value::Object();
  p.Add("x", Value::Int(x));
  p.Add("y", Value::Int(y));
  return p;
}

// Graph node with id, node type, canvas position and type-specific config; AttachSchedule adds a
// label to trigger nodes afterwards.
Value Node(std::string id, std::string type, int64_t x, int64_t y, Value config) {
  Value n = Value::Object();
  n.Add("id", Value::String(std::move(id)));
  n.Add("type", Value::String(std::move(type)));
  n.Add("position", Position(x, y));
  n.Add("config", std::move(config));
  return n;
}

// Every edge joins the source's out handle to the target's in handle.
Value Edge(std::string id, std::string source, std::string target) {
  Value e = Value::Object();
  e.Add("id", Value::String(std::move(id)));
  e.Add("source", Value::String(std::move(source)));
  e.Add("target", Value::String(std::move(target)));
  e.Add("sourceHandle", Value::String("out"));
  e.Add("targetHandle", Value::String("in"));
  return e;
}

// Base graph of a workflow: a manual trigger feeding one prompt node, with the composed prompt and
// the parsed legacy definition kept as graph variables. AttachSchedule depends on the variables,
// nodes and edges members created here.
Result<Value> WorkflowGraph(const AgentWorkflow& wf, std::string prompt) {
  // Re-parsing the compacted text gives the Value stored as legacy_definition; an unreadable
  // definition is stored as an empty object.
  auto definition = qor::json::Parse(CompactOrEmpty(wf.definition));
  if (!definition) return Fail(definition.error());
  Value graph = Value::Object();
  graph.Add("version", Value::Int(1));
  Value variables = Value::Object();
  variables.Add("legacy_prompt", Value::String(std::move(prompt)));
  variables.Add("legacy_definition", std::move(*definition));
  graph.Add("variables", std::move(variables));
  Value prompt_config = Value::Object();
  prompt_config.Add("prompt", Value::String(std::string(kWorkflowPromptTemplate)));
  Value nodes = Value::Array();
  nodes.Push(Node("manual", "trigger-manual", 0, 0, Value::Object()));
  nodes.Push(Node("prompt", "ai-prompt", kPromptColumn, 0, std::move(prompt_config)));
  graph.Add("nodes", std::move(nodes));
  Value edges = Value::Array();
  edges.Push(Edge("manual-prompt", "manual", "prompt"));
  graph.Add("edges", std::move(edges));
  return graph;
}

// The k-th schedule's variable, its trigger and prompt nodes and its edge.
void AttachSchedule(Value& graph, const RuntimeAutomationSchedule& s, std::string_view name,
                    std::string prompt, int64_t k) {
  // The first schedule gets legacy_schedule_1 at y=220, the second legacy_schedule_2 at y=440.
  const std::string variable = StrCat("legacy_schedule_", k);
  // Find is dereferenced without a check, so the graph must have been built by WorkflowGraph.
  graph.Find("variables")->Add(variable, Value::String(std::move(prompt)));
  Value trigger_config = Value::Object();
  trigger_config.Add("cron_expression", Value::String(s.cron_expression));
  trigger_config.Add("timezone", Value::String(s.timezone));
  // This is the flag after the caller has combined it with the workflow's own enabled flag.
  trigger_config.Add("enabled", Value::Bool(s.enabled));
  // The trigger node's id is the schedule id, which the edge below uses as its source and
  // MigrationSchedule also sets as node_id.
  Value trigger = Node(s.id, "trigger-schedule", 0, kScheduleRowHeight * k,
                       std::move(trigger_config));
  trigger.Add("label", Value::String(std::string(name)));
  Value prompt_config = Value::Object();
  // Each schedule's prompt node reads only its own variable, so schedules with different inputs
  // keep different prompts.
  prompt_config.Add("prompt", Value::String(StrCat("{{ vars.", variable, " }}")));
  Value* nodes = graph.Find("nodes");
  nodes->Push(std::move(trigger));
  nodes->Push(Node(StrCat(s.id, "-prompt"), "ai-prompt", kPromptColumn, kScheduleRowHeight * k,
                   std::move(prompt_config)));
  graph.Find("edges")->Push(Edge(StrCat(s.id, "-edge"), s.id, StrCat(s.id, "-prompt")));
}

// An empty list is written as null.
template <class T>
void WriteListOrNull(qor::json::Writer& w, const std::vector<T>& items) {
  // An empty snapshot therefore encodes as {"workflows":null,"schedules":null}.
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  // Resolved per element type to the WriteJson overloads below.
  for (const T& item : items) WriteJson(w, item);
  w.EndArray();
}

}  // namespace

// Written as raw text: the workflow's own record encoding, with authorUserId and, only when set,
// deleted spliced in at its top level, so a live workflow never carries a deleted key.
void WriteJson(qor::json::Writer& w, const LegacyAutomationWorkflow& wf) {
  std::string extra = StrCat(",\"authorUserId\":", qor::json::Quote(wf.author_user_id));
  if (wf.deleted) extra += ",\"deleted\":true";
  w.Raw(WithMembers(EncodeRecord(wf.workflow), extra));
}

void DecodeJson(qor::json::ObjectReader& o, LegacyAutomationWorkflow& wf) {
  // The base record and the extra members share one object, so the same reader fills both.
  DecodeJson(o, wf.workflow);
  o.Field("authorUserId", wf.author_user_id);
  o.Field("deleted", wf.deleted);
}

void WriteJson(qor::json::Writer& w, const LegacyAutomationSchedule& s) {
  // Same splice as for workflows, without a deleted flag.
  w.Raw(WithMembers(EncodeRecord(s.schedule),
                    StrCat(",\"authorUserId\":", qor::json::Quote(s.author_user_id))));
}

void DecodeJson(qor::json::ObjectReader& o, LegacyAutomationSchedule& s) {
  DecodeJson(o, s.schedule);
  o.Field("authorUserId", s.author_user_id);
}

void WriteJson(qor::json::Writer& w, const LegacyAutomationSnapshot& s) {
  w.BeginObject();
  WriteListOrNull(w.Key("workflows"), s.workflows);
  WriteListOrNull(w.Key("schedules"), s.schedules);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, LegacyAutomationSnapshot& s) {
  o.Field("workflows", s.workflows);
  o.Field("schedules", s.schedules);
}

void WriteJson(qor::json::Writer& w, const RuntimeAutomationSchedule& s) {
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("node_id").String(s.node_id);
  w.Key("cron_expression").String(s.cron_expression);
  w.Key("timezone").String(s.timezone);
  w.Key("enabled").Bool(s.enabled);
  // Seconds as a double whose fraction carries the milliseconds, e.g. 1767344400.25.
  w.Key("next_run_at").Double(s.next_run_at);
  w.Key("author_user_id").String(s.author_user_id);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const RuntimeAutomationDefinition& d) {
  w.BeginObject();
  w.Key("kind").String(d.kind);
  w.Key("id").String(d.id);
  w.Key("name").String(d.name);
  w.Key("enabled").Bool(d.enabled);
  w.Key("author_user_id").String(d.author_user_id);
  // Which optional members appear depends on kind: workflows carry graph and schedules, scheduled
  // tasks carry prompt, cron_expression, timezone and next_run_at.
  if (d.graph) w.Key("graph").Value(*d.graph);
  if (!d.prompt.empty()) w.Key("prompt").String(d.prompt);
  if (!d.cron_expression.empty()) w.Key("cron_expression").String(d.cron_expression);
  if (!d.timezone.empty()) w.Key("timezone").String(d.timezone);
  // A next run of exactly 0 is treated as unset and left out.
  if (d.next_run_at != 0) w.Key("next_run_at").Double(d.next_run_at);
  if (!d.schedules.empty()) {
    w.Key("schedules").BeginArray();
    for (const auto& s : d.schedules) WriteJson(w, s);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const RuntimeAutomationImport& in) {
  w.BeginObject();
  w.Key("migration_id").String(in.migration_id);
  w.Key("definitions").BeginArray();
  for (const auto& d : in.definitions) WriteJson(w, d);
  w.EndArray();
  w.EndObject();
}

Result<std::string> LegacyAutomationPrompt(std::string_view definition, std::string_view input,
                                           std::string_view kind) {
  // Builds the run as the dispatcher would see it, so the migrated prompt is the message a live
  // run of this kind would have received.
  AgentRun run;
  run.trigger_kind = std::string(kind);
  // Both parts are compacted, so for a workflow with no input the saved context reads
  // {"definition":{"prompt":"Summarise sales"},"input":{}}.
  run.input = StrCat("{\"definition\":", CompactOrEmpty(definition),
                     ",\"input\":", CompactOrEmpty(input), "}");
  return RuntimeRunMessage(run);
}

Result<MigratedSchedule> MigrationSchedule(const LegacyAutomationSchedule& schedule) {
  const AgentSchedule& s = schedule.schedule;
  // Parses the stored schedule document together with the schedule's timezone; its error is
  // returned unchanged.
  auto parsed = ParseAgentSchedule(s.schedule, s.timezone);
  if (!parsed) return Fail(parsed.error());
  // A stored next run wins; otherwise the first cron occurrence after creation is used, computed
  // from the parsed expression in the parsed zone.
  std::optional<qor::Time> next = s.next_run_at;
  if (!next) next = qor::cron::NextCronOccurrence(parsed->expression, parsed->zone, s.created_at);
  if (!next) {
    return Fail(qor::ErrorKind::kInvalidArgument,
                StrCat("schedule ", s.id, " has no next occurrence"));
  }
  // Truncates to whole milliseconds before dividing: a stored next run at :00.25 becomes
  // 1767344400250 ms, then 1767344400.25 s.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(next->time_since_epoch()).count();
  MigratedSchedule out;
  out.schedule = {.id = s.id,
                  .node_id = s.id,
                  .cron_expression = parsed->cron,
                  .timezone = s.timezone,
                  .enabled = s.enabled,
                  .next_run_at = static_cast<double>(millis) / 1000.0,
                  .author_user_id = schedule.author_user_id};
  // Kept so the caller can read the schedule's input for its prompt.
  out.document = std::move(*parsed);
  return out;
}

Result<RuntimeAutomationImport> BuildAutomationImport(std::string_view migration_id,
                                                      const LegacyAutomationSnapshot& source) {
  RuntimeAutomationImport out;
  out.migration_id = std::string(migration_id);
  // Filled only from live workflows; with a repeated id the later definition replaces the earlier
  // entry.
  std::map<std::string, size_t, std::less<>> converted;  // workflow id -> definition index
  for (const LegacyAutomationWorkflow& lw : source.workflows) {
    // Deleted workflows get no definition, but the second loop can still borrow their definition
    // text for their schedules.
    if (lw.deleted) continue;
    const AgentWorkflow& wf = lw.workflow;
    auto prompt = LegacyAutomationPrompt(wf.definition, "", "workflow");
    // The workflow id is added as context, so the first failure names its record and ends the
    // whole build.
    if (!prompt) return Fail(prompt.error(), StrCat("workflow ", wf.id));
    auto graph = WorkflowGraph(wf, std::move(*prompt));
    if (!graph) return Fail(graph.error(), StrCat("workflow ", wf.id));
    RuntimeAutomationDefinition d;
    d.kind = "workflow";
    d.id = wf.id;
    d.name = wf.name;
    d.enabled = wf.enabled;
    d.author_user_id = lw.author_user_id;
    d.graph = std::move(*graph);
    // The index is taken before push_back, so it is the new definition's position.
    converted[wf.id] = out.definitions.size();
    out.definitions.push_back(std::move(d));
  }
  for (const LegacyAutomationSchedule& ls : source.schedules) {
    const AgentSchedule& s = ls.schedule;
    const std::string context = StrCat("schedule ", s.id);
    auto migrated = MigrationSchedule(ls);
    if (!migrated) return Fail(migrated.error(), context);
    RuntimeAutomationSchedule& rs = migrated->schedule;
    const std::string& input = migrated->document.input;
    // Only converted workflows take schedules; an empty, unknown or deleted workflow id falls
    // through to a stand-alone task.
    if (auto it = converted.find(s.workflow_id); !s.workflow_id.empty() && it != converted.end()) {
      RuntimeAutomationDefinition& d = out.definitions[it->second];
      // A schedule on a disabled workflow stays attached but is disabled, both in the schedule
      // list and in its trigger node.
      rs.enabled = rs.enabled && d.enabled;
      const LegacyAutomationWorkflow* owner = nullptr;
      // Picks the last live workflow with this id, the same one the map points at; the find above
      // ensures one exists before owner is dereferenced.
      for (const auto& lw : source.workflows) {
        if (!lw.deleted && lw.workflow.id == s.workflow_id) owner = &lw;
      }
      auto prompt = LegacyAutomationPrompt(owner->workflow.definition, input, "scheduled");
      if (!prompt) return Fail(prompt.error(), context);
      // 1-based position among this workflow's schedules: the first one attached gets k=1.
      const int64_t k = static_cast<int64_t>(d.schedules.size()) + 1;
      // Must run before rs is moved below, because AttachSchedule reads its id, cron, zone and
      // enabled flag.
      AttachSchedule(*d.graph, rs, s.name, std::move(*prompt), k);
      d.schedules.push_back(std::move(rs));
      continue;
    }
    std::string_view definition;
    // Unlike the scan above, this one also matches deleted workflows, so a deleted workflow's
    // schedule keeps its instructions; with no match, definition stays empty and compacts to {}.
    for (const auto& lw : source.workflows) {
      if (!s.workflow_id.empty() && lw.workflow.id == s.workflow_id) {
        definition = lw.workflow.definition;
      }
    }
    auto prompt = LegacyAutomationPrompt(definition, input, "scheduled");
    if (!prompt) return Fail(prompt.error(), context);
    RuntimeAutomationDefinition d;
    d.kind = "scheduled_task";
    d.id = s.id;
    d.name = s.name;
    // A task whose schedule named a workflow that was deleted or never present is imported
    // disabled.
    d.enabled = s.enabled && s.workflow_id.empty();
    d.author_user_id = ls.author_user_id;
    d.prompt = std::move(*prompt);
    d.cron_expression = rs.cron_expression;
    d.timezone = rs.timezone;
    d.next_run_at = rs.next_run_at;
    out.definitions.push_back(std::move(d));
  }
  return out;
}

std::string ScheduleAuthorizationReference(std::string_view workflow_id,
                                           std::string_view node_id) {
  // The zero byte separates the ids, so ("ab","c") and ("a","bc") hash different inputs.
  std::string data(workflow_id);
  data.push_back('\0');
  data.append(node_id);
  return StrCat("schedule:", qor::crypto::Sha256Hex(data));
}

}  // namespace keelhouse::collaboration
