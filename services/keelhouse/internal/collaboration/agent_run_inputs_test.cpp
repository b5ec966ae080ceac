/*
 * Tests of the JSON input types for agent runs and workflows. They cover strict decoding, the
 * stored encoding of a run request and the ValidJSONObject check used on raw JSON text.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/json/decode.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/workflows.hpp"

namespace keelhouse::collaboration {
namespace {

// The "origin agent" case shows that originAgentId is refused when it comes from a request body.
// The encoded form omits empty session, workflow and retry ids, writes a missing input as null and
// writes a given input compactly.
TEST(CreateRunInput, DecodesStrictlyAndHashesWithoutTheOrigin) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    const char* encoded;
  };
  const Case cases[] = {
      {"full",
       R"({"sessionId":"s","triggerKind":"manual","input":{"a": 1},"workflowId":"w",)"
       R"("retryOfRunId":"r"})",
       true,
       R"({"sessionId":"s","triggerKind":"manual","input":{"a":1},"workflowId":"w",)"
       R"("retryOfRunId":"r"})"},
      {"no input", R"({"triggerKind":"mention"})", true,
       R"({"triggerKind":"mention","input":null})"},
      {"origin agent is no member", R"({"triggerKind":"manual","originAgentId":"agt_x"})", false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateRunInput in;
    qor::Status s = qor::json::Decode(c.body, in);
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Message());
    if (!c.ok) continue;
    // Setting origin_agent_id after decoding shows that EncodeRecord leaves it out, so requests
    // that differ only in origin encode the same.
    in.origin_agent_id = "agt_internal";
    EXPECT_EQ(EncodeRecord(in), c.encoded);
  }
}

// The update keeps " n " untrimmed and stores the definition as raw JSON text. A create leaves the
// definition empty and enabled false when absent, and refuses a version field.
TEST(WorkflowInputs, Decode) {
  UpdateWorkflowInput update;
  ASSERT_TRUE(qor::json::Decode(
      R"({"name":" n ","definition":{"prompt":"p"},"enabled":true,"version":3})", update));
  EXPECT_EQ(update.name, " n ");
  EXPECT_EQ(update.definition, R"({"prompt":"p"})");
  EXPECT_TRUE(update.enabled);
  EXPECT_EQ(update.version, 3);

  CreateWorkflowInput create;
  ASSERT_TRUE(qor::json::Decode(R"({"name":"n"})", create));
  EXPECT_EQ(create.definition, "");
  EXPECT_FALSE(create.enabled);
  EXPECT_FALSE(qor::json::Decode(R"({"name":"n","version":1})", create));

  RunWorkflowInput run;
  ASSERT_TRUE(qor::json::Decode(R"({"sessionId":"s","input":[1]})", run));
  EXPECT_EQ(run.session_id, "s");
  EXPECT_EQ(run.input, "[1]");
}

TEST(ValidJSONObject, Values) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Empty text counts as valid, and only an object is accepted otherwise; null, arrays, scalars
  // and truncated text fail.
  const Case cases[] = {{"", true},      {"{}", true},    {R"({"a":[1]})", true},
                        {"null", false}, {"[]", false},   {"\"x\"", false},
                        {"1", false},    {"true", false}, {"{", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidJSONObject(c.text), c.ok);
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
