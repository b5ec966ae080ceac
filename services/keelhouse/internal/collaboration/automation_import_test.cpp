/*
 * Tests BuildAutomationImport on small snapshots by encoding the result and inspecting the JSON
 * the runtime would receive. It also checks the prompt composition, the error prefixes, the
 * authorization references and the legacy snapshot round trip. The Workflow and Schedule helpers
 * build fixtures with fixed authors, names, documents and times. That lets expected node
 * positions, ids, prompts and next-run numbers be written out literally.
 */
#include "services/keelhouse/internal/collaboration/automation_import.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/json/value.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::json::Value;

// The parse result is dereferenced directly, so every literal passed here must be valid RFC 3339.
qor::Time AutomationImportAt(const char* text) { return *qor::timefmt::ParseRFC3339(text); }

LegacyAutomationWorkflow Workflow(std::string id, bool enabled,
                                  std::string definition = R"({"prompt":"Summarise sales"})") {
  LegacyAutomationWorkflow wf;
  wf.workflow.id = std::move(id);
  wf.workflow.name = "Sales";
  wf.workflow.definition = std::move(definition);
  wf.workflow.enabled = enabled;
  wf.author_user_id = "author-wf";
  return wf;
}

LegacyAutomationSchedule Schedule(std::string id, std::string workflow_id, bool enabled,
                                  std::string document = R"({"cron":"0 9 * * *"})") {
  LegacyAutomationSchedule s;
  s.schedule.id = std::move(id);
  s.schedule.workflow_id = std::move(workflow_id);
  s.schedule.name = "Daily";
  s.schedule.schedule = std::move(document);
  s.schedule.enabled = enabled;
  s.schedule.next_run_at = AutomationImportAt("2026-01-02T09:00:00.25Z");
  s.schedule.created_at = AutomationImportAt("2026-01-01T00:00:00Z");
  s.author_user_id = "author-sch";
  return s;
}

// The import as the runtime receives it.
Value Encoded(const RuntimeAutomationImport& in) { return *qor::json::Parse(EncodeRecord(in)); }

TEST(AutomationImport, WorkflowWithTwoSchedulesIsOneGraph) {
  LegacyAutomationSnapshot snap;
  snap.workflows = {Workflow("wf-1", true)};
  snap.schedules = {Schedule("s-1", "wf-1", true), Schedule("s-2", "wf-1", true)};
  auto built = BuildAutomationImport("mig-1", snap);
  ASSERT_TRUE(built) << built.error().Message();
  Value v = Encoded(*built);
  EXPECT_EQ(v.Find("migration_id")->string_value(), "mig-1");
  // Both schedules name wf-1, so they join its graph instead of producing task definitions.
  const auto& defs = v.Find("definitions")->elements();
  ASSERT_EQ(defs.size(), 1u);
  const Value& graph = *defs[0].Find("graph");
  const auto& nodes = graph.Find("nodes")->elements();
  // Nodes in order: manual, prompt, then the trigger and prompt of s-1, then those of s-2.
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes[2].Find("id")->string_value(), "s-1");
  // Row k=1 sits at 220; k=2 below sits at 440.
  EXPECT_EQ(*nodes[2].Find("position")->Find("y")->AsInt64(), 220);
  EXPECT_EQ(nodes[2].Find("label")->string_value(), "Daily");
  EXPECT_EQ(nodes[4].Find("id")->string_value(), "s-2");
  EXPECT_EQ(*nodes[4].Find("position")->Find("y")->AsInt64(), 440);
  EXPECT_EQ(nodes[5].Find("config")->Find("prompt")->string_value(),
            "{{ vars.legacy_schedule_2 }}");
  // manual-prompt plus one edge per attached schedule.
  EXPECT_EQ(graph.Find("edges")->elements().size(), 3u);
  const Value& vars = *graph.Find("variables");
  for (const char* key :
       {"legacy_prompt", "legacy_definition", "legacy_schedule_1", "legacy_schedule_2"}) {
    EXPECT_NE(vars.Find(key), nullptr) << key;
  }
  const auto& schedules = defs[0].Find("schedules")->elements();
  ASSERT_EQ(schedules.size(), 2u);
  // The stored next run in seconds, with its .25 fraction kept.
  EXPECT_EQ(schedules[0].Find("next_run_at")->number_text(), "1767344400.25");
  EXPECT_EQ(schedules[0].Find("author_user_id")->string_value(), "author-sch");
  // The definition keeps the workflow's author, while each attached schedule keeps its own.
  EXPECT_EQ(defs[0].Find("author_user_id")->string_value(), "author-wf");
}

TEST(AutomationImport, ScheduleShapes) {
  LegacyAutomationWorkflow deleted = Workflow("wf-gone", true, R"({"prompt":"From the past"})");
  deleted.deleted = true;
  LegacyAutomationSchedule own =
      Schedule("s-own", "", true, R"({"cron":"30 6 * * 1","input":{"prompt":"Standalone"}})");
  own.schedule.timezone = "Europe/Berlin";
  own.schedule.next_run_at.reset();
  LegacyAutomationSnapshot snap;
  snap.workflows = {Workflow("wf-off", false), deleted};
  // Expected order: wf-off with s-off attached, then s-gone and own as tasks; wf-gone itself gets
  // no definition.
  snap.schedules = {Schedule("s-off", "wf-off", true), Schedule("s-gone", "wf-gone", true), own};
  auto built = BuildAutomationImport("validate", snap);
  ASSERT_TRUE(built) << built.error().Message();
  Value v = Encoded(*built);
  const auto& defs = v.Find("definitions")->elements();
  ASSERT_EQ(defs.size(), 3u);

  // A disabled workflow keeps its schedule attached, disabled in both places.
  EXPECT_FALSE(defs[0].Find("schedules")->elements()[0].Find("enabled")->bool_value());
  EXPECT_FALSE(defs[0].Find("graph")->Find("nodes")->elements()[2].Find("config")->Find(
      "enabled")->bool_value());

  // A deleted workflow's schedule: a disabled task with that workflow's prompt.
  EXPECT_EQ(defs[1].Find("kind")->string_value(), "scheduled_task");
  EXPECT_FALSE(defs[1].Find("enabled")->bool_value());
  // The deleted workflow's definition prompt leads the composed message.
  EXPECT_TRUE(defs[1].Find("prompt")->string_value().starts_with("From the past\n\n"));

  // A schedule of its own: no graph and no schedules; its next run the first occurrence after
  // its creation, Monday 5 January 2026 06:30 in Berlin.
  EXPECT_EQ(defs[2].Find("graph"), nullptr);
  EXPECT_EQ(defs[2].Find("schedules"), nullptr);
  EXPECT_TRUE(defs[2].Find("enabled")->bool_value());
  // The cron text itself, not the document JSON.
  EXPECT_EQ(defs[2].Find("cron_expression")->string_value(), "30 6 * * 1");
  EXPECT_EQ(defs[2].Find("timezone")->string_value(), "Europe/Berlin");
  EXPECT_EQ(defs[2].Find("next_run_at")->number_text(), "1767591000");
  // With no workflow, the schedule's own input prompt is the only instruction.
  EXPECT_TRUE(defs[2].Find("prompt")->string_value().starts_with("Standalone\n\n"));
}

TEST(AutomationImport, SchedulePromptJoinsBothInstructions) {
  auto prompt = LegacyAutomationPrompt(R"({"prompt": "Summarise sales"})",
                                       R"({"prompt":"Only for Europe"})", "scheduled");
  ASSERT_TRUE(prompt) << prompt.error().Message();
  EXPECT_EQ(*prompt,
            "Summarise sales\n\nRun-specific instructions:\nOnly for Europe\n\nSaved run "
            "context:\n{\"definition\":{\"prompt\":\"Summarise sales\"},\"input\":{\"prompt\":"
            "\"Only for Europe\"}}");
}

TEST(AutomationImport, Failures) {
  struct Case {
    const char* name;
    LegacyAutomationSnapshot snap;
    const char* text;
  };
  LegacyAutomationSnapshot graph;
  // wf-g's definition carries nodes, which conversion rejects; wf-ok converting first does not
  // keep the build from failing.
  graph.workflows = {Workflow("wf-ok", true), Workflow("wf-g", true, R"({"nodes":[{"id":"x"}]})")};
  LegacyAutomationSnapshot silent;
  // A schedule with neither a workflow nor an input leaves nothing to compose a prompt from.
  silent.schedules = {Schedule("s-1", "", true)};
  LegacyAutomationSnapshot cron;
  cron.workflows = {Workflow("wf-1", true)};
  // Minute 61 is out of range, so MigrationSchedule fails while parsing.
  cron.schedules = {Schedule("s-bad", "wf-1", true, R"({"cron":"61 * * * *"})")};
  const Case cases[] = {
      {"graph of its own", graph, "workflow wf-g: workflow execution graphs are not supported"},
      {"no instructions", silent, "schedule s-1: workflow and scheduled runs require"},
      {"bad cron", cron, "schedule s-bad: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = BuildAutomationImport("validate", c.snap);
    ASSERT_FALSE(built);
    // Only prefixes are compared, so the cause's wording after the record context can change
    // freely.
    EXPECT_TRUE(built.error().Message().starts_with(c.text)) << built.error().Message();
  }
}

TEST(AutomationImport, EmptySnapshotAndReferences) {
  auto built = BuildAutomationImport("mig", {});
  ASSERT_TRUE(built);
  // An empty import still writes definitions as [], unlike the null lists of an empty legacy
  // snapshot.
  EXPECT_EQ(EncodeRecord(*built), R"({"migration_id":"mig","definitions":[]})");
  const std::string ref = ScheduleAuthorizationReference("wf-1", "s-1");
  // The prefix plus the 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(ref.size(), 9u + 64u);
  EXPECT_TRUE(ref.starts_with("schedule:"));
  EXPECT_EQ(ref, ScheduleAuthorizationReference("wf-1", "s-1"));
  EXPECT_NE(ref, ScheduleAuthorizationReference("wf-2", "s-1"));
  EXPECT_NE(ref, ScheduleAuthorizationReference("wf-1", "s-2"));
  // The zero byte keeps the two ids apart.
  EXPECT_NE(ScheduleAuthorizationReference("ab", "c"), ScheduleAuthorizationReference("a", "bc"));
}

TEST(AutomationImport, SnapshotRoundTrip) {
  LegacyAutomationSnapshot snap;
  LegacyAutomationWorkflow deleted = Workflow("wf-1", true);
  deleted.deleted = true;
  snap.workflows = {deleted};
  snap.schedules = {Schedule("s-1", "wf-1", true)};
  // The deleted workflow exercises the optional deleted key on both the writing and the reading
  // side.
  const std::string text = EncodeRecord(snap);
  LegacyAutomationSnapshot back;
  ASSERT_TRUE(qor::json::Decode(text, back));
  // Re-encoding the decoded snapshot must reproduce the text exactly.
  EXPECT_EQ(EncodeRecord(back), text);
  EXPECT_TRUE(back.workflows[0].deleted);
  EXPECT_EQ(back.schedules[0].author_user_id, "author-sch");
  // Both empty lists are written as null.
  EXPECT_EQ(EncodeRecord(LegacyAutomationSnapshot{}), R"({"workflows":null,"schedules":null})");
}

}  // namespace
}  // namespace keelhouse::collaboration
