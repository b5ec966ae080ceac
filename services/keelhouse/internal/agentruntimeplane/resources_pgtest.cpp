// One table of resources judged twice: by the canonical form the service stores and by the
// database's shape check that guards the column. The two must never disagree.

#include <gtest/gtest.h>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentruntimeplane/resources.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/fixture.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

// One row of the shared table: the label shown through SCOPED_TRACE, the raw JSON handed to both
// judges, and whether both must accept it.
struct Case {
  const char* name;
  const char* json;
  bool accepted;
};
// Every text here decodes, so only keys and bounds decide. Accepted and refused entries sit in
// pairs on each bound: 1.5 against 1.5001 and 1501m, 3475m against 3.476, 4Gi against 4097Mi, and
// 7616Mi against 7617Mi. The 1048577Ki limit rounds up to 1025 MiB, which is below the 2048 MiB
// request.
const Case kCases[] = {
    {"only a cpu request of 250m", R"({"requests":{"cpu":"250m"}})", true},
    {"cpu request 1.5", R"({"requests":{"cpu":"1.5"}})", true},
    {"cpu request 1.5001", R"({"requests":{"cpu":"1.5001"}})", false},
    {"cpu request 1501m", R"({"requests":{"cpu":"1501m"}})", false},
    {"cpu request +1", R"({"requests":{"cpu":"+1"}})", false},
    {"cpu request 0.2", R"({"requests":{"cpu":"0.2"}})", false},
    {"cpu limit 3475m", R"({"limits":{"cpu":"3475m"}})", true},
    {"cpu limit 3.476", R"({"limits":{"cpu":"3.476"}})", false},
    {"cpu limit below request", R"({"requests":{"cpu":"1"},"limits":{"cpu":"500m"}})", false},
    {"memory request 4Gi", R"({"requests":{"memory":"4Gi"}})", true},
    {"memory request 4097Mi", R"({"requests":{"memory":"4097Mi"}})", false},
    {"memory limit 7616Mi", R"({"limits":{"memory":"7616Mi"}})", true},
    {"memory limit 7617Mi", R"({"limits":{"memory":"7617Mi"}})", false},
    {"memory limit below request", R"({"requests":{"memory":"2Gi"},"limits":{"memory":"1Gi"}})",
     false},
    {"1048577Ki counts 1025 MiB",
     R"({"requests":{"memory":"2Gi"},"limits":{"memory":"1048577Ki"}})", false},
    {"1048577Ki as a request", R"({"requests":{"memory":"1048577Ki"}})", true},
    {"ephemeral storage from a caller", R"({"requests":{"ephemeral-storage":"1Gi"}})", false},
    {"unknown key", R"({"limits":{"gpu":"1"}})", false},
    {"empty", "{}", true},
    {"every tier-3 entry",
     R"({"requests":{"cpu":"1500m","memory":"4Gi"},"limits":{"cpu":"3475m","memory":"7616Mi"}})",
     true},
};

// The fixture base supplies the database and the Text, Workspace, Agent and AgentColumn helpers
// used below.
class ResourcesJudged : public testdata::StoreTest {};

TEST_F(ResourcesJudged, ServiceAndDatabaseAgree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Decoding must succeed for every row, so a failure here points at the table itself, not at
    // the bounds being judged.
    auto decoded = DecodeResources(c.json);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    auto canonical = CanonicalResources(*decoded);
    // The service accepts a case exactly when a canonical text can be produced.
    EXPECT_EQ(canonical.has_value(), c.accepted);
    if (!canonical) {
      // A decoded value that breaks a bound or names an unsupported key is refused as a conflict,
      // never as an invalid argument.
      EXPECT_TRUE(canonical.error().Is(domain::ErrConflict));
    }
    // The database judges the same raw text, cast to jsonb, and its boolean printed as text must
    // match the service's verdict.
    EXPECT_EQ(Text("SELECT validate_agent_runtime_resources($1::jsonb)::text", {c.json}),
              c.accepted ? "true" : "false");
  }
  // The lone request stays alone in the canonical form.
  EXPECT_EQ(*CanonicalResources(*DecodeResources(kCases[0].json)),
            R"({"requests":{"cpu":"250m"}})");
  // The schema's default is tier 1.
  std::string ws = Workspace();
  // The agent is created without resources, so its column holds the schema default. Tier 1 means
  // that default equals the tier 1 row byte for byte.
  Agent(ws, "agt_default_resources");
  EXPECT_EQ(CurrentResourceTier(AgentColumn("agt_default_resources", "runtime_resources")), 1);
}

}  // namespace
}  // namespace keelhouse::agentruntimeplane
