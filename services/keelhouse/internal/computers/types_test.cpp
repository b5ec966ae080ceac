/*
 * Tests the computer types. Table-driven cases probe each Validate rule at and just past its
 * limits. Further cases cover the boundaries of the online test and the JSON forms of computers,
 * configurations and project lists.
 */
#include "services/keelhouse/internal/computers/types.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "libs/json/decode.hpp"

namespace keelhouse::computers {
namespace {

using namespace std::chrono_literals;

// A valid scoped configuration. Each validation case changes one thing in a fresh copy of it.
Configuration Scoped() {
  Configuration c;
  c.name = "Ann's desktop";
  c.platform = "linux";
  c.project_ids = {"project-1"};
  c.consent_version = 2;
  return c;
}

// Builds multi-byte names for the code-point counting cases.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ComputerConfiguration, Validate) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> change;
    bool valid;
  };
  const Case kCases[] = {
      {"as given", [](Configuration&) {}, true},
      {"consent version 1", [](Configuration& c) { c.consent_version = 1; }, false},
      {"consent version 3", [](Configuration& c) { c.consent_version = 3; }, false},
      {"negative generation", [](Configuration& c) { c.generation = -1; }, false},
      {"a later generation", [](Configuration& c) { c.generation = 7; }, true},
      {"name of 120", [](Configuration& c) { c.name = std::string(120, 'a'); }, true},
      {"name of 121", [](Configuration& c) { c.name = std::string(121, 'a'); }, false},
      // 240 bytes, 120 code points.
      {"name of 120 non-Latin", [](Configuration& c) { c.name = Repeat("\xD0\x96", 120); }, true},
      {"name of 121 non-Latin", [](Configuration& c) { c.name = Repeat("\xD0\x96", 121); },
       false},
      {"empty name", [](Configuration& c) { c.name.clear(); }, false},
      {"blank name", [](Configuration& c) { c.name = "  \xE3\x80\x80 "; }, false},
      {"name with a tab", [](Configuration& c) { c.name = "Ann\tdesk"; }, false},
      {"name with U+0085", [](Configuration& c) { c.name = "Ann\xC2\x85"; }, false},
      {"name with DEL", [](Configuration& c) { c.name = "Ann\x7F"; }, false},
      // Counted untrimmed: 118 letters and two blanks.
      {"padded name of 120", [](Configuration& c) { c.name = " " + std::string(118, 'a') + " "; },
       true},
      {"padded name of 121", [](Configuration& c) { c.name = " " + std::string(119, 'a') + " "; },
       false},
      {"win32", [](Configuration& c) { c.platform = "win32"; }, true},
      {"darwin", [](Configuration& c) { c.platform = "darwin"; }, true},
      {"Linux", [](Configuration& c) { c.platform = "Linux"; }, false},
      {"freebsd", [](Configuration& c) { c.platform = "freebsd"; }, false},
      {"workspace-wide without projects",
       [](Configuration& c) {
         // A workspace-wide configuration must carry an empty project list, so the baseline
         // project is removed.
         c.workspace_wide = true;
         c.project_ids.clear();
       },
       true},
      {"workspace-wide with a project", [](Configuration& c) { c.workspace_wide = true; }, false},
      {"scoped without projects", [](Configuration& c) { c.project_ids.clear(); }, false},
      {"256 projects",
       [](Configuration& c) {
         c.project_ids.clear();
         // Ids "p0" to "p255" are distinct and match the id rule, so only the count decides the
         // outcome.
         for (int i = 0; i < 256; ++i) c.project_ids.push_back("p" + std::to_string(i));
       },
       true},
      {"257 projects",
       [](Configuration& c) {
         c.project_ids.clear();
         // One id past kMaxProjects makes the list fail on its size alone.
         for (int i = 0; i < 257; ++i) c.project_ids.push_back("p" + std::to_string(i));
       },
       false},
      {"a repeated project", [](Configuration& c) { c.project_ids = {"a", "b", "a"}; }, false},
      {"a project id with a slash", [](Configuration& c) { c.project_ids = {"a/b"}; }, false},
      {"a project id starting with a dot", [](Configuration& c) { c.project_ids = {".a"}; },
       false},
      {"a project id of 256", [](Configuration& c) { c.project_ids = {std::string(256, 'a')}; },
       true},
      {"a project id of 257", [](Configuration& c) { c.project_ids = {std::string(257, 'a')}; },
       false},
  };
  // Each case starts from a new baseline, so the changes made by earlier cases never accumulate.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Configuration cfg = Scoped();
    c.change(cfg);
    qor::Status st = cfg.Validate();
    EXPECT_EQ(st.has_value(), c.valid);
    if (!st) {
      // Every rejection, whichever rule caused it, must carry the single ErrInvalid sentinel.
      EXPECT_TRUE(st.error().Is(ErrInvalid));
    }
  }
}

TEST(ComputerOnline, HeartbeatAge) {
  // A fixed instant. Every heartbeat in the table is set relative to it by its age.
  const qor::Time now = qor::Time{} + std::chrono::hours(500000);
  struct Case {
    const char* name;
    bool enabled;
    std::optional<qor::Nanos> age;  // now minus the heartbeat
    bool online;
  };
  const Case kCases[] = {
      {"fresh", true, 0s, true},
      {"29.999 s", true, 29999ms, true},
      {"30 s", true, 30s, false},
      {"in the future", true, -1ms, false},
      {"no heartbeat", true, std::nullopt, false},
      {"revoked", false, 1s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Computer computer;
    computer.enabled = c.enabled;
    // A nullopt age leaves last_heartbeat_at unset. A negative age places the heartbeat after now.
    if (c.age) computer.last_heartbeat_at = now - *c.age;
    EXPECT_EQ(computer.Online(now), c.online);
  }
}

TEST(ComputerJson, OptionalHeartbeatAndEmptyProjects) {
  Computer c;
  c.id = "desk";
  c.workspace_id = "ws";
  c.owner_user_id = "ann";
  c.name = "Desk";
  c.platform = "win32";
  c.workspace_wide = true;
  c.generation = 1;
  c.enabled = true;
  c.updated_at = qor::Time{} + 1s;
  // A workspace-wide computer still writes "projectIds":[], and with no heartbeat the
  // lastHeartbeatAt member is absent.
  EXPECT_EQ(EncodeComputer(c),
            R"({"id":"desk","workspaceId":"ws","ownerUserId":"ann","name":"Desk",)"
            R"("platform":"win32","workspaceWide":true,"projectIds":[],"generation":1,)"
            R"("enabled":true,"updatedAt":"1970-01-01T00:00:01Z"})");
  c.last_heartbeat_at = qor::Time{} + 2s;
  // Only the presence of the heartbeat member is checked here, not the full text.
  EXPECT_NE(EncodeComputer(c).find(R"("lastHeartbeatAt":"1970-01-01T00:00:02Z")"),
            std::string::npos);
}

TEST(ComputerJson, ConfigurationIsDecodedStrictly) {
  Configuration cfg;
  // Every Configuration member decodes from its camelCase key.
  ASSERT_TRUE(qor::json::Decode(
      R"({"name":"Desk","platform":"darwin","workspaceWide":false,"projectIds":["p"],)"
      R"("generation":3,"consentVersion":2})",
      cfg));
  EXPECT_EQ(cfg.name, "Desk");
  EXPECT_EQ(cfg.project_ids, std::vector<std::string>{"p"});
  EXPECT_EQ(cfg.generation, 3);
  EXPECT_EQ(cfg.consent_version, 2);
  Configuration other;
  // An unknown member such as "owner" makes the whole decode fail instead of being skipped.
  EXPECT_FALSE(qor::json::Decode(R"({"name":"Desk","owner":"x"})", other));
}

TEST(ComputerJson, ProjectIDsRoundTrip) {
  const std::vector<std::string> ids = {"a", "b:c"};
  auto decoded = DecodeProjectIDs(EncodeProjectIDs(ids));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, ids);
  // An empty list still encodes to an array rather than to an empty string.
  EXPECT_EQ(EncodeProjectIDs({}), "[]");
  // A JSON object is refused where the stored form must be an array.
  EXPECT_FALSE(DecodeProjectIDs("{}"));
}

}  // namespace
}  // namespace keelhouse::computers
