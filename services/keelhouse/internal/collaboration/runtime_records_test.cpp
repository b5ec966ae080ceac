/*
 * Table tests of the pure runtime-record checks. ValidateRuntimeEvents is run against pages built
 * by Page for run "run-1", and RuntimeRecordResult against each status family with the fixed
 * session id "ses". The strict JSON decoding of run records and event pages is tested too. Every
 * table runs each case under SCOPED_TRACE, so a failure names the case it came from.
 */
#include "services/keelhouse/internal/collaboration/runtime_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/json/decode.hpp"

namespace keelhouse::collaboration {
namespace {

// Every event gets run "run-1", kind "status" and payload "{}", so only the cursors, the page
// cursor and has_more differ between cases, unless a case edits an event afterwards.
RuntimeEventsPage Page(std::vector<int64_t> cursors, std::optional<int64_t> cursor, bool more) {
  RuntimeEventsPage p;
  for (int64_t c : cursors) p.events.push_back({c, "run-1", "status", "{}"});
  p.cursor = cursor;
  p.has_more = more;
  return p;
}

TEST(RuntimeEventPages, Cases) {
  struct Case {
    const char* name;
    RuntimeEventsPage page;
    int64_t after;
    const char* error;  // nullptr: valid
  };
  // Each of these pages differs from a valid one-event page in one field only, so its failure can
  // come only from the run id, kind or payload check.
  RuntimeEventsPage other_run = Page({1}, 1, false);
  other_run.events[0].run_id = "run-2";
  RuntimeEventsPage no_kind = Page({1}, 1, false);
  no_kind.events[0].kind.clear();
  RuntimeEventsPage no_payload = Page({1}, 1, false);
  no_payload.events[0].payload.clear();
  // Example "in order": after 3, events 4 and 5 rise, the page cursor 5 equals the last event, and
  // has_more comes with events, so the page is valid. In "cursor between events" the page cursor 5
  // is not the last event's 6. An empty page is valid here when its cursor stays at the asked 3.
  const Case cases[] = {
      {"in order", Page({4, 5}, 5, true), 3, nullptr},
      {"empty last page at the cursor", Page({}, 3, false), 3, nullptr},
      {"repeated cursor", Page({4, 4}, 4, false), 3, "invalid runtime event page"},
      {"not after the asked cursor", Page({3}, 3, false), 3, "invalid runtime event page"},
      {"another run", other_run, 0, "invalid runtime event page"},
      {"no kind", no_kind, 0, "invalid runtime event page"},
      {"no payload", no_payload, 0, "invalid runtime event page"},
      {"cursor between events", Page({4, 6}, 5, false), 3, "runtime event cursor is inconsistent"},
      {"more without events", Page({}, 3, true), 3, "runtime event cursor is inconsistent"},
  };
  // Only the run id is set; it is what each event's run_id is compared with.
  AgentRunDispatch d;
  d.run.id = "run-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateRuntimeEvents(c.page, d, c.after);
    if (c.error == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is never
      // read on a success.
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      // On an unexpected success this ends the whole test before s.error() would be read.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

TEST(RuntimeRecordResults, Cases) {
  struct Case {
    const char* name;
    const char* status;
    const char* output;
    const char* want_output;
    const char* want_error;
    bool failed, interrupted;
  };
  // The output reaches "response" only when it is a JSON string ("hi", "x"). An object, an empty
  // text or null gives "". Only the failed statuses carry an error object, and cancelled and
  // interrupted set interrupted with a null error.
  const Case cases[] = {
      {"success", "success", "\"hi\"", "{\"model\":\"\",\"response\":\"hi\",\"sessionId\":\"ses\"}",
       "null", false, false},
      {"timed out without text", "timed_out", "{\"x\":1}",
       "{\"model\":\"\",\"response\":\"\",\"sessionId\":\"ses\"}",
       "{\"code\":\"runtime_timed_out\",\"message\":\"The agent reached its execution deadline "
       "before completing the run.\"}",
       true, false},
      {"cancelled", "cancelled", "", "{\"model\":\"\",\"response\":\"\",\"sessionId\":\"ses\"}",
       "null", false, true},
      {"interrupted", "interrupted", "null",
       "{\"model\":\"\",\"response\":\"\",\"sessionId\":\"ses\"}", "null", false, true},
      {"failed", "failed", "\"x\"", "{\"model\":\"\",\"response\":\"x\",\"sessionId\":\"ses\"}",
       "{\"code\":\"runtime_execution_failed\",\"message\":\"The agent runtime could not finish "
       "this run. Check the agent model and provider in Agent settings.\"}",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeRunRecord r;
    r.status = c.status;
    r.output = c.output;
    // This id comes back as "sessionId" in every expected output.
    r.session_id = "ses";
    AgentRunResult got = RuntimeRecordResult(r);
    EXPECT_EQ(got.output, c.want_output);
    EXPECT_EQ(got.error, c.want_error);
    EXPECT_EQ(got.failed, c.failed);
    EXPECT_EQ(got.interrupted, c.interrupted);
  }
}

TEST(RuntimeRecordDecoding, StrictForms) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // An undeclared key is refused both at the top level and inside an event of a page, and so is a
  // second JSON value after the first.
  const Case cases[] = {
      {"record", "{\"run_id\":\"r\",\"status\":\"running\",\"parent_run_id\":null}", true},
      {"undeclared key", "{\"run_id\":\"r\",\"other\":1}", false},
      {"two values", "{\"run_id\":\"r\"} {}", false},
      {"undeclared key in an event page", "{\"events\":[{\"cursor\":1,\"x\":1}]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    // The target type is picked by the word "events", so a record case must not contain it.
    if (std::string_view(c.text).find("events") != std::string_view::npos) {
      RuntimeEventsPage p;
      ok = qor::json::Decode(c.text, p).has_value();
    } else {
      RuntimeRunRecord r;
      ok = qor::json::Decode(c.text, r).has_value();
    }
    EXPECT_EQ(ok, c.ok);
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
