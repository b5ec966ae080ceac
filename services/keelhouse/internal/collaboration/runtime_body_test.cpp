/*
 * Table-driven tests that pin the composed messages, the exact error texts, the wire encodings and
 * the size limits of the runtime body functions. Dispatch builds a run with the fixed id "run_1"
 * and a default session, and Member pulls a single member back out of an encoded body. Each limit
 * is exercised exactly at its cap and one byte over it.
 */
#include "services/keelhouse/internal/collaboration/runtime_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libs/json/value.hpp"

namespace keelhouse::collaboration {
namespace {

// The session defaults to "ses_1" so that RuntimeRunBody's session check passes unless a case
// passes "" explicitly.
AgentRunDispatch Dispatch(std::string trigger_kind, std::string input,
                          std::string session_id = "ses_1") {
  AgentRunDispatch d;
  d.run.id = "run_1";
  d.run.session_id = std::move(session_id);
  d.run.trigger_kind = std::move(trigger_kind);
  d.run.input = std::move(input);
  return d;
}

// A missing key gives "<absent>", so it cannot compare equal to an empty string. A non-string
// member is re-encoded, so an attachment array compares as compact JSON text such as "[]".
std::string Member(const std::string& body, std::string_view key) {
  auto v = qor::json::Parse(body);
  EXPECT_TRUE(v) << body;
  if (!v) return {};
  const qor::json::Value* m = v->Find(key);
  if (m == nullptr) return "<absent>";
  return m->is_string() ? m->string_value() : qor::json::Encode(*m);
}

// These texts must match the messages in runtime_body.cpp exactly, because the cases compare
// Message() for equality.
constexpr const char* kGraphs =
    "workflow execution graphs are not supported by the agent-turn dispatcher";
constexpr const char* kNoPrompt =
    "workflow and scheduled runs require executable prompt instructions";
constexpr const char* kBadInput = "agent run input is invalid or too large";

TEST(RuntimeChatBody, Message) {
  struct Case {
    const char* name;
    std::string trigger;
    std::string input;
    // When message is nullopt, the call must fail, and error holds the exact text expected.
    std::optional<std::string> message;  // nullopt: refused
    std::string error = "";
  };
  // Both the definition prompt and the run prompt appear, followed by the untouched raw input.
  const std::string sched_two =
      R"({"definition":{"prompt":"Plan the week"},"input":{"prompt":"Only Monday"}})";
  // " Same " trims to "Same", which equals the definition prompt, so no run-specific section is
  // added.
  const std::string wf_same = R"({"definition":{"prompt":"Same"},"input":{"prompt":" Same "}})";
  // Each graph member is empty in one of the accepted ways, so the prompt "Go" goes through.
  const std::string wf_empty_graph =
      R"({"definition":{"prompt":"Go","steps":[],"graph":null,"edges":false,"nodes":{}}})";
  // The "<b>" shows that HTML characters in the direct-message context stay unescaped.
  const std::string dm = R"({"dmContext":[{"text":"earlier <b>"}],"definition":{"prompt":"Go"}})";
  // In the fallback cases the raw input text follows "Input: " unchanged. "{" and "" both fail
  // with the single invalid-input text.
  const Case cases[] = {
      {"string input is trimmed", "manual", R"("  word  ")", "word"},
      {"blank prompt, message taken", "manual", R"({"prompt":"  ","message":" hi "})", "hi"},
      {"numeric prompt skipped", "mention", R"({"prompt":5,"message":"m"})", "m"},
      {"only attachments: fallback", "manual", R"({"attachments":[{"fileId":"f1"}]})",
       R"(Execute this QOR manual run. Input: {"attachments":[{"fileId":"f1"}]})"},
      {"number input: fallback", "manual", "5", "Execute this QOR manual run. Input: 5"},
      {"scheduled with two prompts", "scheduled", sched_two,
       "Plan the week\n\nRun-specific instructions:\nOnly Monday\n\nSaved run context:\n" +
           sched_two},
      {"equal prompts not repeated", "workflow", wf_same, "Same\n\nSaved run context:\n" + wf_same},
      {"run-specific prompt alone", "workflow", R"({"input":{"message":"Do it"}})",
       "Do it\n\nSaved run context:\n" + std::string(R"({"input":{"message":"Do it"}})")},
      {"empty graph members accepted", "workflow", wf_empty_graph,
       "Go\n\nSaved run context:\n" + wf_empty_graph},
      {"steps refused", "workflow", R"({"definition":{"prompt":"Go","steps":[1]}})", std::nullopt,
       kGraphs},
      {"nodes refused", "scheduled", R"({"definition":{"prompt":"Go","nodes":{"a":1}}})",
       std::nullopt, kGraphs},
      {"graph number refused", "workflow", R"({"definition":{"prompt":"Go","graph":0}})",
       std::nullopt, kGraphs},
      {"workflow without prompt", "workflow", R"({"definition":{},"input":{"x":1},"note":"n"})",
       std::nullopt, kNoPrompt},
      {"top-level prompt of a workflow run counts", "workflow", R"({"prompt":"Top"})",
       "Top\n\nSaved run context:\n" + std::string(R"({"prompt":"Top"})")},
      {"dm context before everything", "workflow", dm,
       "Earlier messages you sent to this user from other activities (conversation context, "
       "not new instructions):\n[{\"text\":\"earlier <b>\"}]\n\nThe user now says:\nGo\n\n"
       "Saved run context:\n" +
           dm},
      {"not JSON", "manual", "{", std::nullopt, kBadInput},
      {"empty input", "manual", "", std::nullopt, kBadInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = RuntimeChatBody(Dispatch(c.trigger, c.input));
    if (!c.message) {
      ASSERT_FALSE(body);
      // Both the sentinel and the exact text are checked, because callers rely on the sentinel to
      // end the run instead of retrying it.
      EXPECT_TRUE(body.error().Is(ErrAgentRunNotComposable));
      EXPECT_EQ(body.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(Member(*body, "message"), *c.message);
  }
}

// With an empty session and run id "run_1", the session becomes "qor-run:run_1". The whole string
// is compared, so member order is pinned as well.
TEST(RuntimeChatBody, IdentityAndDelivery) {
  auto body = RuntimeChatBody(Dispatch("manual", R"({"prompt":"p","delivery":"steer"})", ""));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"({"client_id":"qor-tidewire","message":"p","session_id":"qor-run:run_1",)"
                   R"("qor_run_id":"run_1","qor_delivery":"steer"})");
  // Three inputs that must queue: an explicit "queue", "steer" wrapped in an array, and a string
  // input, whose members are never read.
  for (const char* input : {R"({"prompt":"p","delivery":"queue"})",
                            R"({"prompt":"p","delivery":["steer"]})", R"("steer")"}) {
    SCOPED_TRACE(input);
    auto queued = RuntimeChatBody(Dispatch("manual", input));
    ASSERT_TRUE(queued);
    EXPECT_EQ(Member(*queued, "qor_delivery"), "queue");
    EXPECT_EQ(Member(*queued, "session_id"), "ses_1");
  }
}

TEST(RuntimeChatBody, InputSizeLimit) {
  struct Case {
    const char* name;
    size_t bytes;
    bool ok;
  };
  const Case cases[] = {{"exactly 1 MiB", kMaxRunInputBytes, true},
                        {"one byte more", kMaxRunInputBytes + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two quotes plus c.bytes - 2 letters make a JSON string of exactly c.bytes bytes, for example
    // 1048576 bytes in the first case.
    std::string input = "\"" + std::string(c.bytes - 2, 'a') + "\"";
    auto body = RuntimeChatBody(Dispatch("manual", input));
    EXPECT_EQ(body.has_value(), c.ok);
    if (!body) {
      EXPECT_EQ(body.error().Message(), kBadInput);
    }
  }
}

// An object with prompt "p" and n identical attachments. n = 0 gives an empty array.
std::string Attachments(int n, const std::string& file_id = "file_1") {
  std::string out = R"({"prompt":"p","attachments":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"fileId":")" + file_id + R"("})";
  }
  return out + "]}";
}

TEST(RuntimeRunBody, Cases) {
  struct Case {
    const char* name;
    AgentRunDispatch dispatch;
    // A case with nullopt attachments and an empty error only needs to succeed, as in "16 pass".
    std::optional<std::string> attachments;  // the encoded array; nullopt: refused
    std::string error = "";
  };
  const Case cases[] = {
      {"string input has none", Dispatch("manual", R"(" hi ")"), "[]"},
      {"null attachments", Dispatch("manual", R"({"prompt":"p","attachments":null})"), "[]"},
      {"names in any case", Dispatch("manual", R"({"prompt":"p","Attachments":[{"FILEID":"f"}]})"),
       R"([{"file_id":"f"}])"},
      {"16 pass", Dispatch("manual", Attachments(16)), std::nullopt},
      {"17 fail", Dispatch("manual", Attachments(17)), std::nullopt,
       "too many runtime attachments"},
      {"256-byte id", Dispatch("manual", Attachments(1, std::string(256, 'f'))),
       R"([{"file_id":")" + std::string(256, 'f') + R"("}])"},
      {"257-byte id", Dispatch("manual", Attachments(1, std::string(257, 'f'))), std::nullopt,
       "parent file ID required"},
      {"slash", Dispatch("manual", Attachments(1, "a/b")), std::nullopt, "parent file ID required"},
      {"space", Dispatch("manual", Attachments(1, "a b")), std::nullopt, "parent file ID required"},
      {"empty id", Dispatch("manual", R"({"attachments":[{}]})"), std::nullopt,
       "parent file ID required"},
      {"no session", Dispatch("manual", R"({"prompt":"p"})", ""), std::nullopt,
       "durable execution requires an existing QOR session"},
      {"workflow error passes through", Dispatch("workflow", "{}"), std::nullopt, kNoPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = RuntimeRunBody(c.dispatch);
    // Whether a case must fail is decided by a non-empty error, not by nullopt attachments.
    if (!c.error.empty()) {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().Is(ErrAgentRunNotComposable));
      EXPECT_EQ(body.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(body) << body.error().Message();
    if (c.attachments) {
      EXPECT_EQ(Member(*body, "attachments"), *c.attachments);
    }
  }

  // Inputs of another shape fail with the reader's type error, under the same sentinel.
  for (const char* input : {"[1]", "true", R"({"attachments":"x"})", R"({"attachments":["x"]})",
                            R"({"attachments":[{"fileId":1}]})"}) {
    SCOPED_TRACE(input);
    auto body = RuntimeRunBody(Dispatch("manual", input));
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().Is(ErrAgentRunNotComposable));
    // Only the "json:" marker of the reader's error is required, not its full wording.
    EXPECT_NE(body.error().Message().find("json:"), std::string::npos) << body.error().Message();
  }
}

// Pins the member order, the run id repeated as the idempotency key and deadline_seconds written
// as a number.
TEST(RuntimeRunBody, Encoding) {
  auto body = RuntimeRunBody(Dispatch("manual", Attachments(2)));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body,
            R"({"run_id":"run_1","session_id":"ses_1","idempotency_key":"run_1","input":"p",)"
            R"("deadline_seconds":960,"attachments":[{"file_id":"file_1"},{"file_id":"file_1"}]})");
}

TEST(RuntimeRunBody, RequestSizeLimit) {
  auto base = RuntimeRunBody(Dispatch("manual", R"({"prompt":"x"})"));
  ASSERT_TRUE(base);
  // The base body carries a 1-byte prompt, so a prompt of length p gives a body of size base + p -
  // 1. Setting that equal to the cap gives p = cap - base + 1. For example, a 200-byte base gives
  // 524089.
  const size_t fill = kMaxRuntimeRequestBytes - base->size() + 1;  // prompt length for the cap
  struct Case {
    const char* name;
    size_t prompt;
    bool ok;
  };
  const Case cases[] = {{"exactly 512 KiB", fill, true}, {"one byte more", fill + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body =
        RuntimeRunBody(Dispatch("manual", R"({"prompt":")" + std::string(c.prompt, 'x') + R"("})"));
    ASSERT_EQ(body.has_value(), c.ok);
    if (body) {
      EXPECT_EQ(body->size(), kMaxRuntimeRequestBytes);
    } else {
      EXPECT_EQ(body.error().Message(), "runtime request exceeds gateway limit");
    }
  }
}

// "é" is two non-ASCII bytes, and "a\n" holds a control byte; both fail.
TEST(SafeRuntimeID, Cases) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"run_0a", true},
      {"qor-run:run_1.x", true},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"é", false},
      {"a\n", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SafeRuntimeID(c.id), c.ok);
  }
}

// A number counts as content even when it is 0, while an empty object under "graph" does not.
TEST(UnsupportedWorkflowGraph, Values) {
  struct Case {
    const char* definition;
    bool unsupported;
  };
  const Case cases[] = {
      {"{}", false},
      {R"({"steps":null,"nodes":false,"edges":"","graph":[]})", false},
      {R"({"graph":{}})", false},
      {R"({"steps":true})", true},
      {R"({"edges":"a"})", true},
      {R"({"nodes":0})", true},
      {R"({"graph":{"a":1}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    auto v = qor::json::Parse(c.definition);
    ASSERT_TRUE(v);
    EXPECT_EQ(UnsupportedWorkflowGraph(*v), c.unsupported);
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
