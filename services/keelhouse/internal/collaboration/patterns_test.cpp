/*
 * Table-driven checks of the pattern and text helpers: each test builds an array of named cases,
 * runs the function under test on each input and compares the result, with SCOPED_TRACE labelling
 * a failure by case name. The cases sit on the edges of each rule: length limits one either side,
 * leading characters, letter case, trailing newlines, control characters and Unicode case mapping.
 */
#include "services/keelhouse/internal/collaboration/patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/json/value.hpp"

namespace keelhouse::collaboration {
namespace {

// One row of the match table: a label, the matcher called through a plain function pointer, the
// input and the expected whole-text result.
struct MatchCase {
  const char* name;
  bool (*match)(std::string_view);
  std::string input;
  bool want;
};

TEST(Patterns, WholeTextMatches) {
  const std::string hex64(64, 'a');
  // Capitals in the last group show that both UUID matchers accept either letter case.
  const std::string uuid = "0123abcd-0000-4000-8000-00000000ABCD";
  // "a" plus 62 hyphens is 63 characters, the longest the {0,62} tail allows, and 64 letters
  // fails; "roadmap\n" fails because the whole text must match. "a@b:c." plus 122 letters is
  // exactly 128 characters.
  const MatchCase cases[] = {
      {"slug single digit", MatchSlug, "7", true},
      {"slug 63 chars", MatchSlug, "a" + std::string(62, '-'), true},
      {"slug 64 chars", MatchSlug, std::string(64, 'a'), false},
      {"slug leading hyphen", MatchSlug, "-a", false},
      {"slug capitals", MatchSlug, "Roadmap", false},
      {"slug trailing newline", MatchSlug, "roadmap\n", false},
      {"slug empty", MatchSlug, "", false},
      {"automation id 128 with @ : .", MatchAutomationID,
       "a@b:c." + std::string(122, 'x'), true},
      {"automation id 129", MatchAutomationID, std::string(129, 'a'), false},
      {"automation id leading underscore", MatchAutomationID, "_agent", false},
      {"digest", MatchAutomationDigest, hex64, true},
      {"digest upper case", MatchAutomationDigest, std::string(64, 'A'), false},
      {"digest short", MatchAutomationDigest, std::string(63, 'a'), false},
      {"audit identifier", MatchConnectorAuditIdentifier, "github.issues:list_all-v2", true},
      {"audit identifier leading digit", MatchConnectorAuditIdentifier, "1github", false},
      {"audit hash", MatchConnectorAuditHash, hex64, true},
      {"provider", MatchConnectorProvider, "google_drive-2", true},
      {"provider with dot", MatchConnectorProvider, "google.drive", false},
      {"provider 65 chars", MatchConnectorProvider, std::string(65, 'a'), false},
      {"assignee mixed case", MatchTaskAssignee, uuid, true},
      {"assignee without hyphens", MatchTaskAssignee, std::string(32, 'a'), false},
      {"avatar user id", MatchAvatarUserID, uuid, true},
      {"avatar user id braces", MatchAvatarUserID, "{" + uuid + "}", false},
      {"avatar version", MatchAvatarVersion, hex64, true},
      {"avatar version upper", MatchAvatarVersion, std::string(64, 'F'), false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match(c.input), c.want);
  }
}

TEST(Patterns, MentionReferences) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // A 120-character label is the longest accepted and 121 finds nothing; a label across lines, a
  // kind with capitals, an id with a space or another scheme gives no reference at all.
  const Case cases[] = {
      {"one user", "see @[Roadmap](qor:user/123) now", {{"user", "123"}}},
      {"two kinds", "#[Plan](qor:project/prj_1) and @[Ann](qor:user/u-2)",
       {{"project", "prj_1"}, {"user", "u-2"}}},
      {"label of 120", "@[" + std::string(120, 'x') + "](qor:user/1)", {{"user", "1"}}},
      {"label of 121", "@[" + std::string(121, 'x') + "](qor:user/1)", {}},
      {"label with line break", "@[a\nb](qor:user/1)", {}},
      {"upper-case kind", "@[A](qor:User/1)", {}},
      {"space in id", "@[A](qor:user/1 2)", {}},
      {"other scheme", "@[A](http:user/1)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> got;
    // Only kind and id are compared; token and offset go unchecked here.
    for (const auto& m : FindMentionReferences(c.body)) got.emplace_back(m.kind, m.id);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Patterns, SecretKey) {
  struct Case {
    const char* key;
    bool want;
  };
  // The contained words match anywhere once "_" and "-" are gone, so "x_auth_token" and
  // "clientSecret" count; the exact words match only whole, so "author", "sessions" and
  // "authheaders" do not. U+212A, the Kelvin sign, lower-cases to "k", so the key reads as
  // "token".
  const Case cases[] = {
      {"API_KEY", true},       {"  Private-Key ", true}, {"x_auth_token", true},
      {"SESSION", true},       {"Authorization", true},  {"auth-header", true},
      {"Bearer", true},        {"cookie", true},         {"clientSecret", true},
      {"db_password", true},   {"credentials", true},    {"TO\u212AEN", true},
      {"author", false},       {"sessions", false},      {"authheaders", false},
      {"title", false},        {"", false},              {"keys", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(SecretKey(c.key), c.want);
  }
}

TEST(Patterns, ScrubSecrets) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    bool removed;
  };
  // A value equal to a secret word stays, since only member keys are tested; kept members keep
  // their order.
  const Case cases[] = {
      {"nested array object", R"({"a":1,"list":[{"password":"x","keep":true},2],"z":"s"})",
       R"({"a":1,"list":[{"keep":true},2],"z":"s"})", true},
      {"top level", R"({"apiKey":"k","name":"n"})", R"({"name":"n"})", true},
      {"nothing secret", R"({"b":[1,{"c":null}],"a":"x"})", R"({"b":[1,{"c":null}],"a":"x"})",
       false},
      {"secret name as a value stays", R"(["token",{"v":"password"}])",
       R"(["token",{"v":"password"}])", false},
      {"scalar", "12.50", "12.50", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = qor::json::Parse(c.in);
    ASSERT_TRUE(v);
    Scrubbed s = ScrubSecrets(*v);
    EXPECT_EQ(qor::json::Encode(s.value), c.want);
    EXPECT_EQ(s.removed, c.removed);
  }
}

TEST(Patterns, SafeConnectorConfig) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    bool changed;
  };
  // Two JSON values count as unreadable. Re-encoding a clean object compactly leaves changed
  // false, so spacing alone is no change; a secret key drops its whole member, nested object
  // included.
  const Case cases[] = {
      {"empty", "", "{}", false},
      {"not json", "{oops", "{}", true},
      {"two values", "{} {}", "{}", true},
      {"clean object", R"({ "site": "x", "limit": 5 })", R"({"site":"x","limit":5})", false},
      {"secret inside", R"({"site":"x","auth":{"token":"t"}})", R"({"site":"x"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SafeConfig got = SafeConnectorConfig(c.in);
    EXPECT_EQ(got.json, c.want);
    EXPECT_EQ(got.changed, c.changed);
  }
}

TEST(Patterns, ValidText) {
  struct Case {
    const char* name;
    std::string value;
    int max;
    bool want;
  };
  // "ééé" is six bytes but three code points, so it fits max 3. The blank case fails, which shows
  // the no-break space is trimmed too. The NUL string is given an explicit length of 3, or it
  // would end at the NUL.
  const Case cases[] = {
      {"plain", "Roadmap", 120, true},
      {"surrounding spaces do not count", "  abc  ", 3, true},
      {"too long", "abcd", 3, false},
      {"code points not bytes", "\u00e9\u00e9\u00e9", 3, true},
      {"four code points", "\u00e9\u00e9\u00e9\u00e9", 3, false},
      {"blank", " \t\u00a0 ", 10, false},
      {"empty", "", 10, false},
      {"inner tab", "a\tb", 10, false},
      {"DEL", "a\x7f", 10, false},
      {"C1 control", "a\u0085b", 10, false},
      {"above U+00FF passes", "a\u2603b", 10, true},
      {"NUL", std::string("a\0b", 3), 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidText(c.value, c.max), c.want);
  }
}

TEST(Patterns, NormalizedIdentifiers) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // "B" (0x42) sorts before "a" and "b"; "é" comes last because its UTF-8 lead byte is 0xC3.
  const Case cases[] = {
      {"empty", {}, {}},
      {"trim, drop blanks and repeats, sort", {" b ", "a", "", "b", "  ", "a "}, {"a", "b"}},
      {"byte order", {"b", "B", "a", "\u00e9"}, {"B", "a", "b", "\u00e9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is passed so the next check can show the argument is left as it was.
    std::vector<std::string> input = c.in;
    EXPECT_EQ(NormalizedIdentifiers(input), c.want);
    EXPECT_EQ(input, c.in);
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
