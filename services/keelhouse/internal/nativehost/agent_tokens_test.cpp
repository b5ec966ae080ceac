/*
 * Checks the identifier rule together with the supervision path built from it, and the
 * cut-and-hash rule for child names. It also decodes a workload token back into its claims and
 * checks the order of their keys. Expected hashes are recomputed from the full name, with
 * underscores already replaced, the same way childName does it.
 */
#include "services/keelhouse/internal/nativehost/agent_tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

// A fixed 32-byte key makes every keyed value reproducible across runs.
const std::string kKey(32, 'k');

TEST(AgentIdentifiers, Table) {
  struct Case {
    const char* name;
    std::string id;
    bool valid;
  };
  const Case kCases[] = {
      {"uuid", "1b4e28ba-2fa1-41d2-883f-0016d3cca427", true},
      {"three characters", "a_1", true},
      {"two characters", "ab", false},
      {"128 characters", std::string(128, 'a'), true},
      {"129 characters", std::string(129, 'a'), false},
      {"upper-case letter", "agent-A", false},
      {"dot", "agent.1", false},
      {"non-ASCII", "agent-\xc3\xa9", false},
      {"slash", "ws/agent", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validAgentIdentifier(c.id), c.valid);
    // Either id, deriving the supervision directory.
    for (const auto& [ws, agent] : {std::pair<std::string, std::string>{c.id, "agt_1"},
                                    std::pair<std::string, std::string>{"ws-1", c.id}}) {
      testing::ExpectOutcome(supervisionDirectory("/data", ws, agent), c.valid,
                             c.valid ? "/data/native-supervision/" + ws + "/" + agent
                                     : "invalid supervisor identity");
    }
  }
}

TEST(ChildName, KeepsUpTo63BytesAndShortensLonger) {
  // "agent-" + id + "-" + "runtime" is 14 bytes around the id.
  const std::string id49(49, 'a');
  // A 49-byte id plus the 14 bytes around it gives exactly 63, the longest name kept whole.
  EXPECT_EQ(childName(id49, "runtime"), "agent-" + id49 + "-runtime");
  EXPECT_EQ(childName(id49, "runtime").size(), 63u);
  EXPECT_EQ(childName("a_b_c", "api"), "agent-a-b-c-api");

  struct Case {
    const char* name;
    std::string id;
  };
  // A 50-byte id gives 64 bytes, the shortest name that gets cut. In the dash case, "agent-" plus
  // 45 'c' is 51 bytes, so the cut at 54 ends in three dashes, which must all be trimmed away.
  const Case kCases[] = {
      {"64 bytes", std::string(50, 'b')},
      {"dashes at the cut", std::string(45, 'c') + "_________x"},
      {"long", std::string(128, 'd')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string full = "agent-" + c.id + "-runtime";
    std::replace(full.begin(), full.end(), '_', '-');
    const std::string name = childName(c.id, "runtime");
    ASSERT_LE(name.size(), 63u);
    const std::string hex = qor::crypto::HexEncode(qor::crypto::Sha256(full).substr(0, 4));
    EXPECT_TRUE(name.ends_with("-" + hex)) << name;
    // Dropping the trailing 9 bytes, "-" and 8 hex digits, leaves the kept head.
    const std::string head = name.substr(0, name.size() - 9);
    EXPECT_FALSE(head.ends_with("-")) << name;
    // The head must be a prefix of the full name with underscores replaced, so cutting never
    // rewrites bytes.
    EXPECT_TRUE(full.starts_with(head)) << name;
  }
}

TEST(WorkloadToken, DecodesToItsFourClaimsInOrder) {
  const std::string uid = nativeUID(kKey, "ws-1", "agent-1");
  EXPECT_EQ(uid.size(), 43u);
  EXPECT_NE(uid, nativeUID(kKey, "ws-1", "agent-2"));
  const std::string claims = workloadClaims("ws-1", "agent-1", 7, uid);
  EXPECT_EQ(claims, "{\"agent\":\"agent-1\",\"generation\":7,\"uid\":\"" + uid +
                        "\",\"workspace\":\"ws-1\"}");
  const std::string encoded = qor::crypto::Base64UrlRaw(claims);
  const std::string token = workloadToken(kKey, encoded);
  ASSERT_TRUE(token.starts_with("qor_wl_"));
  const auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  // Offset 7 skips "qor_wl_", and the encoded claims run up to the first dot.
  auto decoded =
      qor::crypto::Base64Decode(token.substr(7, dot - 7), qor::crypto::Base64Form::kRawUrl);
  ASSERT_TRUE(decoded);
  auto value = qor::json::Parse(*decoded);
  ASSERT_TRUE(value && value->is_object());
  std::vector<std::string> keys;
  for (const auto& member : value->members()) keys.push_back(member.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "generation", "uid", "workspace"}));
  EXPECT_EQ(token.substr(dot + 1), mac(kKey, encoded));
  EXPECT_EQ(token.substr(dot + 1).size(), 43u);
  // The skiffmate token is keyed on the same claims under its own label.
  EXPECT_EQ(sidecarAuthToken(kKey, encoded).size(), 43u);
  // The label prefix is what makes the sidecar token differ from a bare mac over the same encoded
  // claims.
  EXPECT_NE(sidecarAuthToken(kKey, encoded), mac(kKey, encoded));
}

}  // namespace
}  // namespace keelhouse::nativehost
