/*
 * Table-driven tests of the agent mention helpers. They check which agents ResolveMentionedAgents
 * picks from plain @name mentions and from qor:agent links, which ids ReferencedAgentIDs collects,
 * how MentionPrompt rewrites link markup into text plus a reference list, and what
 * MentionReferenceLabel extracts. They also check which run outputs AgentAnswer accepts. Each
 * table is looped under SCOPED_TRACE so that a failure names its input.
 */
#include "services/keelhouse/internal/collaboration/agent_mentions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Fixture agents include a two-word name, a name made only of punctuation and a blank name; the "@
// " case checks that the blank name never matches.
const std::vector<MentionableAgent> kAgents = {
    {"agt_1", "Ada"}, {"agt_2", "Bob Smith"}, {"agt_3", "C++"}, {"agt_4", "   "}};

// Joins the resolved ids with commas in the order returned, so "" means no agent and "agt_1,agt_3"
// checks both content and order. For "@C++ and @Ada" the expected order follows kAgents, not the
// text.
std::string Named(const std::string& body) {
  std::string out;
  for (const MentionableAgent& a : ResolveMentionedAgents(body, kAgents)) {
    if (!out.empty()) out += ",";
    out += a.id;
  }
  return out;
}

TEST(AgentMentionResolution, NamesAgents) {
  struct Case {
    const char* body;
    const char* want;
  };
  // A name must be followed by one of the listed delimiters and is matched case-insensitively. A
  // link resolves by the id in its target, not by its label, and an agent is reported once even
  // when mentioned twice. Percent-escapes in the id are decoded, while other kinds or bad escapes
  // give nothing.
  const Case cases[] = {
      {"@Ada please", "agt_1"},
      {"hi @ada", "agt_1"},
      {"hi @ADA, there", "agt_1"},
      {"(@Ada)", "agt_1"},
      {"x\t@Ada\n", "agt_1"},
      {"hi\u00a0@Ada", "agt_1"},
      {"[@Ada]", "agt_1"},
      {"@Ada.", "agt_1"},
      {"mail@Ada", ""},
      {"@Ada's idea", ""},
      {"@Adam", ""},
      {"@Ada1", ""},  // only the listed characters end a name
      {"ask @Bob Smith now", "agt_2"},
      {"ask @Bob", ""},
      {"@C++ and @Ada", "agt_1,agt_3"},
      {"@[Whoever](qor:agent/agt_2) hi", "agt_2"},
      {"@[Ada](qor:agent/agt_3)", "agt_3"},
      {"@[x](qor:agent/agt_1) and @Ada", "agt_1"},
      {"@[x](qor:agent/agt_1) @[y](qor:agent/agt_1)", "agt_1"},
      {"@[x](qor:agent/agt%5F2)", "agt_2"},
      {"@[x](qor:user/agt_1)", ""},
      {"@[x](qor:agent/%zz)", ""},
      {"@   ", ""},
      {"no mention", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Named(c.body), c.want);
  }
}

// Only agent-kind links count and repeats collapse in first-seen order. "%2B" decodes to '+' while
// a literal '+' stays, giving "a+b+c".
TEST(AgentMentionResolution, ReferencedIDs) {
  EXPECT_EQ(ReferencedAgentIDs("@[a](qor:agent/x) #[b](qor:channel/y) @[c](qor:agent/x) "
                               "@[d](qor:agent/a%2Bb+c)"),
            (std::vector<std::string>{"x", "a+b+c"}));
  // An agent link placed after 256 other references is not reported, so the scan covers only a
  // bounded number of references.
  std::string many;
  for (int i = 0; i < 256; ++i) many += "@[u](qor:user/u) ";
  many += "@[a](qor:agent/late)";
  EXPECT_TRUE(ReferencedAgentIDs(many).empty());
}

TEST(AgentMentionPrompt, Composition) {
  constexpr const char* kSection =
      "\n\nReferenced QOR resources. The identifiers are exact: read or act on them with the "
      "workspace tools available to you.\n";
  struct Case {
    const char* name;
    const char* body;
    std::string want;
  };
  // Link markup becomes a sigil and its label, with the sigil chosen by kind, not by how it was
  // written: a channel gets '#' and a document gets '@'. Unknown kinds stay only in the text. Text
  // with no references is trimmed and gets no section.
  const Case cases[] = {
      {"person and channel", "Hi @[Ana](qor:user/u1), see #[Launch](qor:channel/c9)",
       qor::StrCat("Hi @Ana, see #Launch", kSection,
                   "- Person · Ana — user id u1\n- Channel · Launch — channel id c9")},
      {"no references", "  plain text  ", "plain text"},
      {"unknown kind in the text only", "@[Thing](qor:widget/w1) ok", "@Thing ok"},
      {"channel written with @", "@[Launch](qor:channel/c9)",
       qor::StrCat("#Launch", kSection, "- Channel · Launch — channel id c9")},
      {"repeats listed once", "@[A](qor:task/t1) @[B](qor:task/t1)",
       qor::StrCat("@A @B", kSection, "- Task · A — task id t1")},
      {"decoded id", "#[Doc](qor:document/a%20b)",
       qor::StrCat("@Doc", kSection, "- Document · Doc — document id a b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MentionPrompt(c.body), c.want);
  }
}

// A label is returned only for the full "@[label](" form; broken brackets give "".
TEST(AgentMentionPrompt, ReferenceLabel) {
  EXPECT_EQ(MentionReferenceLabel("@[Ana](qor:user/u1)"), "Ana");
  EXPECT_EQ(MentionReferenceLabel("@Ana](x"), "");
  EXPECT_EQ(MentionReferenceLabel("](x[y"), "");
  EXPECT_EQ(MentionReferenceLabel("@[Ana"), "");
}

TEST(AgentAnswerText, AdmitsLineBreaks) {
  struct Case {
    const char* name;
    std::string output;
    bool ok;
  };
  // The "response" string may hold \n, \r and \t but no other C0 or C1 control character, and must
  // not be blank. 100000 characters is accepted and 100001 refused; every refusal is ErrConflict.
  const Case cases[] = {
      {"lines and tabs", R"({"response":"first\nsecond\r\n\tthird"})", true},
      {"other fields", R"({"response":"ok","tokens":3})", true},
      {"other control", R"({"response":"bell\u0007"})", false},
      {"c1 control", R"({"response":"x\u0080y"})", false},
      {"blank", R"({"response":" \n "})", false},
      {"not text", R"({"response":3})", false},
      {"missing", R"({})", false},
      {"no json", "response", false},
      {"at the limit", qor::StrCat(R"({"response":")", std::string(100000, 'a'), R"("})"), true},
      {"over the limit", qor::StrCat(R"({"response":")", std::string(100001, 'a'), R"("})"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRunResult result;
    result.output = c.output;
    auto answer = AgentAnswer(result);
    EXPECT_EQ(static_cast<bool>(answer), c.ok);
    if (!answer) {
      EXPECT_TRUE(answer.error().Is(domain::ErrConflict));
    }
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
