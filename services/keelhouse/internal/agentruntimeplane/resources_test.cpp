/*
 * Checks the resource functions as pure values, with no database involved. It covers decode
 * failures and their messages, the canonical text and its key order, how stored and observed input
 * differ on "ephemeral-storage", parsing of CPU and memory quantities, and the mapping between
 * demand, tiers and tier rows. Table cases run in loops under SCOPED_TRACE so a failure names its
 * case.
 */
#include "services/keelhouse/internal/agentruntimeplane/resources.hpp"

#include <gtest/gtest.h>

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

TEST(DecodeResources, RefusedShapes) {
  struct Case {
    const char* name;
    const char* text;
    // With nullptr only the failure itself is checked, because the message belongs to the JSON
    // decoder.
    const char* error;  // nullptr: the decoder's own message
  };
  const Case kCases[] = {
      {"array", "[]", "runtime resources must be a JSON object"},
      {"null", "null", "runtime resources must be a JSON object"},
      {"text", R"("cpu")", "runtime resources must be a JSON object"},
      {"empty", "  ", "runtime resources must be a JSON object"},
      {"trailing data", R"({"requests":{}} {})", "runtime resources must contain one JSON object"},
      {"unknown top-level key", R"({"requests":{},"extra":{}})", nullptr},
      {"number amount", R"({"requests":{"cpu":1}})", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeResources(c.text);
    ASSERT_FALSE(r);
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Surrounding whitespace and newlines are accepted, while whitespace alone (the "empty" case) is
  // refused as not an object.
  auto ok = DecodeResources(" \n{\"limits\":{\"memory\":\"4Gi\"}} ");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->limits.at("memory"), "4Gi");
}

TEST(Resources, CanonicalTextAndEphemeralStorage) {
  auto r = DecodeResources(
      R"({"limits":{"memory":"4Gi","cpu":"2"},"requests":{"memory":"1Gi","cpu":"250m"}})");
  ASSERT_TRUE(r);
  auto canonical = CanonicalResources(*r);
  ASSERT_TRUE(canonical);
  // The input lists limits first and memory before cpu; the output puts requests before limits and
  // keys in byte order.
  EXPECT_EQ(*canonical,
            R"({"requests":{"cpu":"250m","memory":"1Gi"},"limits":{"cpu":"2","memory":"4Gi"}})");
  // A default-constructed value has both maps empty, so both are left out and "{}" remains.
  EXPECT_EQ(*CanonicalResources({}), "{}");

  // A caller may not name ephemeral storage; a runtime may report it and it is dropped.
  auto with_storage = DecodeResources(R"({"requests":{"cpu":"250m","ephemeral-storage":"1Gi"}})");
  ASSERT_TRUE(with_storage);
  // Decoding accepts any key, so the refusal comes from CanonicalResources, which allows only
  // "cpu" and "memory".
  auto refused = CanonicalResources(*with_storage);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  // The same text passes as an observation because the storage entry is dropped before
  // canonicalizing.
  auto observed =
      NormalizeObservedResources(R"({"requests":{"cpu":"250m","ephemeral-storage":"1Gi"}})");
  ASSERT_TRUE(observed) << observed.error().Message();
  EXPECT_EQ(*observed, R"({"requests":{"cpu":"250m"}})");
  // The message names which map held the unsupported key.
  EXPECT_EQ(NormalizeObservedResources(R"({"requests":{"gpu":"1"}})").error().Message(),
            "observed runtime resources contain an unsupported request");
  EXPECT_EQ(NormalizeObservedResources(R"({"limits":{"gpu":"1"}})").error().Message(),
            "observed runtime resources contain an unsupported limit");
  // "[" fails to decode, while a cpu request of "9" decodes but breaks a bound, so the two give
  // different messages.
  EXPECT_EQ(NormalizeStoredResources("[").error().Message(),
            "durable runtime resources are invalid");
  EXPECT_EQ(NormalizeStoredResources(R"({"requests":{"cpu":"9"}})").error().Message(),
            "durable runtime resources are outside supported limits");

  // Texts are compared, not amounts; empty and "{}" are the same resources.
  EXPECT_TRUE(ResourcesEqual("", "{}"));
  // Spacing disappears because both sides are re-serialized canonically, yet "0.25" and "250m"
  // stay unequal since the amount texts are kept as given.
  EXPECT_TRUE(ResourcesEqual(R"({"requests": {"cpu": "250m"}})", R"({"requests":{"cpu":"250m"}})"));
  EXPECT_FALSE(ResourcesEqual(R"({"requests":{"cpu":"0.25"}})", R"({"requests":{"cpu":"250m"}})"));
}

TEST(Resources, Quantities) {
  // "0.25" cores is 0.25 × 1000 = 250 millicores, and "2" is 2000.
  EXPECT_EQ(*CpuMilli("0.25", 0), 250);
  EXPECT_EQ(*CpuMilli("2", 0), 2000);
  EXPECT_EQ(*CpuMilli("", 77), 77);
  // A point needs a digit after it, "m" alone has no digits, and the "m" suffix takes no fraction.
  EXPECT_FALSE(CpuMilli("1.", 0));
  EXPECT_FALSE(CpuMilli("m", 0));
  EXPECT_FALSE(CpuMilli("1.5m", 0));
  // A count of 1000001 cores is refused.
  EXPECT_FALSE(CpuMilli("1000001", 0));
  // 1048577 Ki / 1024 = 1024.001 MiB, rounded up to 1025; exactly 1048576 Ki gives 1024.
  EXPECT_EQ(*MemoryMi("1048577Ki", 0), 1025);
  EXPECT_EQ(*MemoryMi("1048576Ki", 0), 1024);
  EXPECT_EQ(*MemoryMi("4Gi", 0), 4096);
  // Only the binary suffixes are accepted, so the decimal "G" is refused.
  EXPECT_FALSE(MemoryMi("4G", 0));
  EXPECT_FALSE(MemoryMi("1099511627777Mi", 0));
  EXPECT_EQ(MemoryMi("x", 0).error().Message(), "invalid memory quantity");
  EXPECT_EQ(CpuMilli("+1", 0).error().Message(), "invalid cpu quantity");
}

// The demand to tier rule, the fixed rows, clamping, and reading a tier back from stored text.
TEST(Resources, Tiers) {
  struct Case {
    const char* name;
    AgentDemand demand;
    int tier;
  };
  const Case kCases[] = {
      {"nothing", {}, 0},
      {"4 sessions", {.sessions = 4}, 1},
      {"3 active runs", {.active_runs = 3}, 2},
      {"21 workflows", {.workflows = 21}, 3},
      {"workflows and schedules together", {.workflows = 1, .schedules = 1}, 1},
      {"3 + 3 is above 5", {.workflows = 3, .schedules = 3}, 2},
      {"usage ignored unless measured", {.cpu_usage_milli = 2000}, 0},
      {"measured cpu", {.cpu_usage_milli = 451, .has_usage = true}, 2},
      {"measured memory", {.memory_usage_mi = 3201, .has_usage = true}, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TargetResourceTier(c.demand), c.tier);
  }
  EXPECT_EQ(ResourcesForTier(2),
            R"({"requests":{"cpu":"750m","memory":"2Gi"},"limits":{"cpu":"3","memory":"6Gi"}})");
  // Tiers above 3 clamp to 3 and tiers below 0 clamp to 0.
  EXPECT_EQ(ResourcesForTier(9), ResourcesForTier(3));
  EXPECT_EQ(ResourcesForTier(-1), ResourcesForTier(0));
  for (int tier = 0; tier <= kMaxResourceTier; ++tier) {
    // Every tier row reads back as its own tier.
    EXPECT_EQ(CurrentResourceTier(ResourcesForTier(tier)), tier);
  }
  // Reordered keys and spacing still match the tier 1 row because the stored text is normalized
  // before comparing.
  EXPECT_EQ(
      CurrentResourceTier(
          R"({"limits": {"cpu": "2", "memory": "4Gi"}, "requests": {"cpu": "250m", "memory": "1Gi"}})"),
      1);
  // A partial row and an empty object match no tier row, so both count as explicit resources.
  EXPECT_EQ(CurrentResourceTier(R"({"requests":{"cpu":"500m"}})"), -1);
  EXPECT_EQ(CurrentResourceTier("{}"), -1);
}

}  // namespace
}  // namespace keelhouse::agentruntimeplane
