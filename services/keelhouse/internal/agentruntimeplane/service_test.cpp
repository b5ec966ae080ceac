/*
 * Unit tests for the pure functions beside Service: ValidateObserved, the JSON encoders for
 * Runtime and Rollout, and ObservedRolloutPhase. Each test builds an Intent and derives a runtime
 * observation that agrees with it through testdata::Matching. It then alters one field and checks
 * the exact error message or encoded text, so a change to a message or to JSON key order shows up
 * here.
 */
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/fixture.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

// A valid running agent with no migration; the cases below change one field of this intent or of
// its matching observation at a time.
Intent BaseIntent() {
  Intent i;
  i.workspace_id = "11111111-1111-4111-8111-111111111111";
  i.agent_id = "agt_a";
  i.environment = "production";
  i.desired_state = "Running";
  i.storage_gib = 10;
  i.resources.text = R"({"requests": {"cpu": "250m"}})";
  i.token_generation = 2;
  i.control_generation = 5;
  i.migration_mode = "None";
  return i;
}

// The same agent adopting a legacy runtime and volume, supplying the names and uid that the
// adoption checks compare.
Intent AdoptingIntent() {
  Intent i = BaseIntent();
  i.migration_mode = "AdoptLegacyDefault";
  i.legacy_runtime_name = "legacy-rt";
  i.legacy_pvc_name = "legacy-pvc";
  i.legacy_pvc_uid = "uid-1";
  return i;
}

TEST(ValidateObserved, EachCheck) {
  struct Case {
    const char* name;
    std::function<Intent()> intent;
    std::function<void(Observed&)> change;
    const char* error;  // nullptr: valid
  };
  // The control generation and the migration fence share one message, so either mismatch reads the
  // same. A ready runtime must have observed both the current token and resource generations. For
  // resources, cpu 0.25 is not accepted as matching 250m.
  const Case kCases[] = {
      {"matching", BaseIntent, [](Observed&) {}, nullptr},
      {"identity", BaseIntent, [](Observed& o) { o.agent_id = "agt_b"; },
       "AgentRuntime identity does not match durable agent"},
      {"environment", BaseIntent, [](Observed& o) { o.environment = "staging"; },
       "AgentRuntime environment does not match durable workspace"},
      {"token generation", BaseIntent, [](Observed& o) { o.token_generation = 1; },
       "AgentRuntime token generation does not match durable agent"},
      {"control generation", BaseIntent, [](Observed& o) { o.control_generation = 4; },
       "AgentRuntime control fence does not match durable agent"},
      {"migration fence", BaseIntent, [](Observed& o) { o.migration_fence = 1; },
       "AgentRuntime control fence does not match durable agent"},
      {"ready behind the token", BaseIntent, [](Observed& o) { o.observed_token_generation = 1; },
       "ready AgentRuntime has not observed the durable token generation"},
      {"starting behind the token is fine", BaseIntent,
       [](Observed& o) {
         // Only ready runtimes must have caught up with the token, so the same lag in the starting
         // phase passes.
         o.observed_token_generation = 1;
         o.phase = "starting";
       },
       nullptr},
      {"ready behind the generation", BaseIntent, [](Observed& o) { o.observed_generation = 0; },
       "ready AgentRuntime has not observed the current resource generation"},
      {"storage", BaseIntent, [](Observed& o) { o.storage.size_gib = 11; },
       "AgentRuntime storage does not match durable agent intent"},
      {"resources", BaseIntent,
       [](Observed& o) { o.resources.text = R"({"requests":{"cpu":"0.25"}})"; },
       "AgentRuntime resources do not match durable agent intent"},
      {"ordinary agent with an adopted volume", BaseIntent,
       [](Observed& o) {
         // A non-migrating agent's observation must not carry an adopted volume, even one with the
         // legacy PVC's name and uid.
         o.storage.adopt_existing_pvc = ExistingPVC{"legacy-pvc", "uid-1"};
       },
       "non-migrating AgentRuntime exposes legacy PVC adoption"},
      {"adopting: matching", AdoptingIntent, [](Observed&) {}, nullptr},
      {"adopting: other volume uid", AdoptingIntent,
       [](Observed& o) { o.storage.adopt_existing_pvc->uid = "uid-2"; },
       "AgentRuntime legacy PVC identity does not match durable migration intent"},
      {"adopting: legacy runtime name", AdoptingIntent,
       [](Observed& o) { o.legacy_runtime_name = "other-rt"; },
       "AgentRuntime legacy runtime observation does not match durable migration intent"},
      {"unsupported mode",
       [] {
         // The mode Copy fails even against an otherwise matching observation.
         Intent i = BaseIntent();
         i.migration_mode = "Copy";
         return i;
       },
       [](Observed&) {}, "durable agent migration mode is unsupported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Intent intent = c.intent();
    // For an adopting intent, Matching fills adopt_existing_pvc, which the uid case dereferences.
    Observed o = testdata::Matching(intent);
    c.change(o);
    // Cases with no expected error must validate; the rest must fail with exactly the listed
    // message.
    Status s = ValidateObserved(intent, o);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

TEST(RecordsJson, RuntimeAndRollout) {
  Intent i = BaseIntent();
  // Empty intent resources encode as null. The observation keeps the base resources and prints
  // them compactly, without the spaces of the input text.
  i.resources = {};
  Observed o = testdata::Matching(BaseIntent());
  o.pvc_uid = "uid-9";
  auto text = ToJson(Runtime{i, o});
  ASSERT_TRUE(text) << text.error().Message();
  // The intent carries no controlGeneration key; unset times print as the Unix epoch, and unset
  // strings print as empty strings.
  EXPECT_EQ(*text,
            R"({"intent":{"workspaceId":"11111111-1111-4111-8111-111111111111","agentId":"agt_a",)"
            R"("environment":"production","desiredState":"Running","storageGiB":10,)"
            R"("resources":null,"tokenGeneration":2,"agentStatus":"","migrationMode":"None",)"
            R"("updatedAt":"1970-01-01T00:00:00Z"},"observed":{"workspaceId":)"
            R"("11111111-1111-4111-8111-111111111111","agentId":"agt_a","environment":)"
            R"("production","resourceName":"agt_a","generation":1,"desiredState":"Running",)"
            R"("tokenGeneration":2,"storage":{"sizeGiB":10},"resources":{"requests":{"cpu":)"
            R"("250m"}},"phase":"ready","pvcUid":"uid-9","observedGeneration":1,)"
            R"("observedTokenGeneration":2,"migrationState":"","rollbackReady":false,)"
            R"("conditions":[]}})");
  // A rollout with only four fields set still encodes every key, using false, empty strings and
  // epoch times for the rest.
  Rollout r;
  r.workspace_id = "w";
  r.agent_id = "a";
  r.phase = "pending";
  r.operation_generation = 3;
  EXPECT_EQ(*ToJson(r),
            R"({"workspaceId":"w","agentId":"a","legacyRuntimeName":"","legacyPvcName":"",)"
            R"("phase":"pending","rollbackReady":false,"recoveryUntil":"1970-01-01T00:00:00Z",)"
            R"("updatedAt":"1970-01-01T00:00:00Z"})");
}

TEST(ObservedRolloutPhase, VerifiedAndRollbackReady) {
  Rollout verified;
  verified.phase = "verified";
  verified.operation = "idle";
  Intent intent;
  intent.token_generation = 3;
  intent.desired_state = "Running";
  Observed good = testdata::Matching(intent);
  good.migration_state = "ready";
  // With a durable token generation of 3, a verified idle rollout whose runtime reports migration
  // state ready stays verified.
  ASSERT_TRUE(ObservedRolloutPhase(3, verified, good));
  EXPECT_EQ(*ObservedRolloutPhase(3, verified, good), "verified");
  Observed stale = good;
  stale.observed_token_generation = 2;
  // An observation behind the token generation yields no phase at all.
  EXPECT_FALSE(ObservedRolloutPhase(3, verified, stale));
  // During a rollback operation, a rollback_ready migration state yields rollback_ready.
  verified.operation = "rollback";
  good.migration_state = "rollback_ready";
  EXPECT_EQ(*ObservedRolloutPhase(3, verified, good), "rollback_ready");
  // A rollout already at rollback_ready keeps that phase even when the runtime reports ready.
  Rollout held;
  held.phase = "rollback_ready";
  good.migration_state = "ready";
  EXPECT_EQ(*ObservedRolloutPhase(3, held, good), "rollback_ready");
}

}  // namespace
}  // namespace keelhouse::agentruntimeplane
