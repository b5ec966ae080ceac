/*
 * Checks the JSON forms of a runtime record by building one fully populated record, encoding it
 * under small changes and comparing the result with exact expected text, then decoding it back.
 * Encoding must leave out every never-serialised field and each empty placement key. Decoding must
 * refuse anything outside the declared shape.
 */
#include "services/keelhouse/internal/runtimeplane/runtime.hpp"

#include <gtest/gtest.h>

namespace keelhouse::runtimeplane {
namespace {

using namespace std::chrono_literals;

// The 250 ms part is what shows as the ".25" fraction of every time in the expected texts.
const qor::Time kUpdated = qor::Time(std::chrono::seconds(1'800'000'000)) + 250ms;

// Sets the never-serialised fields (migration fence, deleted flag, resource version, intent
// generation) to non-default values, so any of them leaking into the text would break the expected
// strings below.
Runtime Stopped() {
  Runtime r;
  r.intent.workspace_id = "7d0f0b8e-1111-4a2b-9c3d-000000000001";
  r.intent.resource_name = r.intent.workspace_id;
  r.intent.environment = "production";
  r.intent.desired_state = "Stopped";
  r.intent.storage_gib = 10;
  r.intent.resources.text = R"({"cpu":"250m"})";
  r.intent.generation = 3;
  r.intent.migration_fence = 9;
  r.intent.observed_generation = 2;
  r.intent.phase = "stopped";
  r.intent.deleted = true;
  r.intent.updated_at = kUpdated;
  r.observed.workspace_id = r.intent.workspace_id;
  r.observed.resource_version = "rv-1";
  r.observed.generation = 3;
  r.observed.intent_generation = 3;
  r.observed.migration_fence = 9;
  r.observed.observed_generation = 2;
  r.observed.phase = "stopped";
  return r;
}

TEST(RuntimeJson, Encoding) {
  struct Case {
    const char* name;
    void (*change)(Runtime&);
    const char* want;
  };
  const Case cases[] = {
      {"plain row: hidden fields and empty placement left out, conditions []", [](Runtime&) {},
       R"({"intent":{"workspaceId":"7d0f0b8e-1111-4a2b-9c3d-000000000001",)"
       R"("resourceName":"7d0f0b8e-1111-4a2b-9c3d-000000000001","environment":"production",)"
       R"("desiredState":"Stopped","storageGiB":10,"resources":{"cpu":"250m"},"generation":3,)"
       R"("observedGeneration":2,"phase":"stopped","updatedAt":"2027-01-15T08:00:00.25Z"},)"
       R"("observed":{"workspaceId":"7d0f0b8e-1111-4a2b-9c3d-000000000001","generation":3,)"
       R"("observedGeneration":2,"phase":"stopped","conditions":[]}})"},
      {"last error, placement, reconcile time and a condition appear when set",
       [](Runtime& r) {
         r.intent.last_error = "boom";
         // A Raw text of {} is written through as {}; only an empty text would become null.
         r.intent.resources.text = "{}";
         r.observed.namespace_name = "ns";
         r.observed.service_name = "svc";
         r.observed.service_account_uid = "uid";
         r.observed.pvc_name = "pvc";
         r.observed.last_reconciled_at = kUpdated;
         r.observed.conditions.push_back({"Ready", "False", "Stopped", "a<b", kUpdated});
       },
       R"({"intent":{"workspaceId":"7d0f0b8e-1111-4a2b-9c3d-000000000001",)"
       R"("resourceName":"7d0f0b8e-1111-4a2b-9c3d-000000000001","environment":"production",)"
       R"("desiredState":"Stopped","storageGiB":10,"resources":{},"generation":3,)"
       R"("observedGeneration":2,"phase":"stopped","lastError":"boom",)"
       R"("updatedAt":"2027-01-15T08:00:00.25Z"},)"
       R"("observed":{"workspaceId":"7d0f0b8e-1111-4a2b-9c3d-000000000001","generation":3,)"
       R"("observedGeneration":2,"phase":"stopped","namespace":"ns","serviceName":"svc",)"
       R"("serviceAccountUid":"uid","pvcName":"pvc","lastReconciledAt":"2027-01-15T08:00:00.25Z",)"
       R"("conditions":[{"type":"Ready","status":"False","reason":"Stopped",)"
       R"("message":"a\u003cb","lastTransitionTime":"2027-01-15T08:00:00.25Z"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime r = Stopped();
    c.change(r);
    auto text = ToJson(r);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(RuntimeJson, InvalidRawResourcesIsAnError) {
  Runtime r = Stopped();
  // Unparseable resources text makes the whole encoding fail rather than produce a document with
  // broken JSON inside it.
  r.intent.resources.text = "{not json";
  EXPECT_FALSE(ToJson(r));
}

TEST(RuntimeJson, DecodeRoundTripAndStrictness) {
  Runtime r = Stopped();
  // One condition with an empty message is added so the round trip also covers the conditions
  // array and an empty string member.
  r.observed.conditions.push_back({"Ready", "True", "Up", "", kUpdated});
  auto text = ToJson(r);
  ASSERT_TRUE(text);
  auto back = DecodeRuntime(*text);
  ASSERT_TRUE(back) << back.error().Message();
  auto again = ToJson(*back);
  ASSERT_TRUE(again);
  // Re-encoding the decoded record must give byte-identical text, so decoding loses nothing that
  // encoding writes.
  EXPECT_EQ(*again, *text);
  EXPECT_EQ(back->intent.migration_fence, 0);  // never on the wire
  EXPECT_FALSE(back->intent.deleted);
  ASSERT_EQ(back->observed.conditions.size(), 1u);
  EXPECT_EQ(back->observed.conditions[0].reason, "Up");

  struct Case {
    const char* name;
    const char* text;
  };
  // Each text is otherwise valid JSON: "deleted" is refused because it is never serialised and so
  // undeclared, "3" because generation must be a number, and the second object because nothing may
  // follow the record.
  const Case refused[] = {
      {"undeclared member", R"({"intent":{"deleted":true},"observed":{}})"},
      {"wrong type", R"({"intent":{"generation":"3"},"observed":{}})"},
      {"trailing data", R"({"intent":{},"observed":{}} {})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeRuntime(c.text));
  }
}

}  // namespace
}  // namespace keelhouse::runtimeplane
