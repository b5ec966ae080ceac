/*
 * Table-driven tests for the custom screen predicates. Each case pairs a named JSON text with its
 * expected verdict, and SCOPED_TRACE attaches the name to any failed expectation. The string
 * builders make trees, page lists and key sets sized exactly at a limit and one past it, so each
 * bound is tested on both sides. Definition cases cover decoding, node rules, node count and
 * depth, page ids, parents, chains and byte limits; data cases cover keys, nested secrets and
 * sizes.
 */
#include "services/keelhouse/internal/collaboration/custom_screen_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keelhouse::collaboration {
namespace {

// {"type":"text"} nodes nested `depth` levels below a column.
std::string Nested(int depth) {
  // The outermost column is the root at depth 0, so the text node sits at depth `depth`.
  // Nested(12) reaches the deepest accepted level, and Nested(13) goes one past it.
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += R"({"type":"column","children":[)";
    close += "]}";
  }
  return open + R"({"type":"text"})" + close;
}

// A column root with n - 1 text children: n nodes.
std::string Wide(int n) {
  // A comma goes before every child but the first, giving n - 1 children; Wide(500) is the largest
  // accepted tree and Wide(501) the smallest refused one.
  std::string s = R"({"type":"column","children":[)";
  for (int i = 1; i < n; ++i) {
    if (i > 1) s += ",";
    s += R"({"type":"text"})";
  }
  return s + "]}";
}

// Pages p1..pn, each the parent of the next (p1 under home).
std::string Chain(int n) {
  std::string s = R"({"root":{"type":"column"},"pages":[)";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += ",";
    // Page 1 hangs under home and page i under page i - 1, so pn has n - 1 page ancestors;
    // Chain(13) is the longest accepted chain and Chain(14) fails.
    std::string parent = i == 1 ? "home" : "p" + std::to_string(i - 1);
    s += R"({"id":"p)" + std::to_string(i) + R"(","title":"P","parentId":")" + parent +
         R"(","root":{"type":"text"}})";
  }
  return s + "]}";
}

// Wraps one node as the main root of a definition with no pages.
std::string Root(const std::string& node) { return R"({"root":)" + node + "}"; }

// Builds n sibling pages p0 to p(n-1) with no parent, each titled and holding a text root, so only
// the page-count limit is tested.
std::string Pages(int n) {
  std::string s = R"({"root":{"type":"column"},"pages":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += R"({"id":"p)" + std::to_string(i) + R"(","title":"T","root":{"type":"text"}})";
  }
  return s + "]}";
}

TEST(CustomScreenRules, Definition) {
  struct Case {
    const char* name;
    std::string json;
    bool want;
  };
  // "parent declared later" passes because all page ids are gathered before parents are checked.
  // "over 262144 bytes" fails on size alone, even though its padding sits under the ignored
  // "style" key.
  const Case cases[] = {
      {"minimal", Root(R"({"type":"column"})"), true},
      {"empty text", "", false},
      {"not json", "{", false},
      {"array", "[]", false},
      {"null", "null", false},
      {"no root", "{}", false},
      {"undeclared keys ignored", R"({"root":{"type":"text","style":{"x":1}},"v":2})", true},
      {"wrong JSON type", R"({"root":{"type":"text","label":5}})", false},
      {"unknown node type", Root(R"({"type":"script"})"), false},
      {"button without target", Root(R"({"type":"button"})"), false},
      {"button to home", Root(R"({"type":"button","targetPage":"home"})"), true},
      {"button to missing page", Root(R"({"type":"button","targetPage":"nope"})"), false},
      {"button with workflow", Root(R"({"type":"button","agentId":"a","workflowId":"w"})"),
       true},
      {"workflow without agent", Root(R"({"type":"text","workflowId":"w"})"), false},
      {"input without data key", Root(R"({"type":"input"})"), false},
      {"date with data key", Root(R"({"type":"date","dataKey":"due"})"), true},
      {"picker selected key", Root(R"({"type":"picker","dataKey":"selected.item-1"})"), true},
      {"bare selected.", Root(R"({"type":"text","dataKey":"selected."})"), false},
      {"capital data key", Root(R"({"type":"text","dataKey":"Total"})"), false},
      {"500 nodes", Root(Wide(500)), true},
      {"501 nodes", Root(Wide(501)), false},
      {"500 nodes across root and page",
       R"({"root":)" + Wide(250) + R"(,"pages":[{"id":"p","title":"P","root":)" + Wide(250) +
           "}]}",
       true},
      {"501 nodes across root and page",
       R"({"root":)" + Wide(250) + R"(,"pages":[{"id":"p","title":"P","root":)" + Wide(251) +
           "}]}",
       false},
      {"depth 12", Root(Nested(12)), true},
      {"depth 13", Root(Nested(13)), false},
      {"64 pages", Pages(64), true},
      {"65 pages", Pages(65), false},
      {"page named home", R"({"root":{"type":"text"},"pages":[{"id":"home","title":"H"}]})",
       false},
      {"page without root", R"({"root":{"type":"text"},"pages":[{"id":"a","title":"H"}]})",
       false},
      {"duplicate page", R"({"root":{"type":"text"},"pages":[
          {"id":"a","title":"A","root":{"type":"text"}},
          {"id":"a","title":"B","root":{"type":"text"}}]})",
       false},
      {"page id not a slug",
       R"({"root":{"type":"text"},"pages":[{"id":"A","title":"A","root":{"type":"text"}}]})",
       false},
      {"blank page title",
       R"({"root":{"type":"text"},"pages":[{"id":"a","title":" ","root":{"type":"text"}}]})",
       false},
      {"unknown parent", R"({"root":{"type":"text"},"pages":[
          {"id":"a","title":"A","parentId":"b","root":{"type":"text"}}]})",
       false},
      {"parent declared later", R"({"root":{"type":"text"},"pages":[
          {"id":"a","title":"A","parentId":"b","root":{"type":"text"}},
          {"id":"b","title":"B","root":{"type":"text"}}]})",
       true},
      {"chain of 13", Chain(13), true},
      {"chain of 14", Chain(14), false},
      {"two pages parent of each other", R"({"root":{"type":"text"},"pages":[
          {"id":"a","title":"A","parentId":"b","root":{"type":"text"}},
          {"id":"b","title":"B","parentId":"a","root":{"type":"text"}}]})",
       false},
      {"own parent", R"({"root":{"type":"text"},"pages":[
          {"id":"a","title":"A","parentId":"a","root":{"type":"text"}}]})",
       false},
      {"target page of a page",
       R"({"root":{"type":"button","targetPage":"a"},"pages":[
          {"id":"a","title":"A","root":{"type":"text"}}]})",
       true},
      {"id 80 bytes", Root(R"({"type":"text","id":")" + std::string(80, 'i') + R"("})"), true},
      {"id 81 bytes", Root(R"({"type":"text","id":")" + std::string(81, 'i') + R"("})"), false},
      {"label 241 bytes", Root(R"({"type":"text","label":")" + std::string(241, 'l') + R"("})"),
       false},
      {"text 4000 bytes", Root(R"({"type":"text","text":")" + std::string(4000, 't') + R"("})"),
       true},
      {"text 4001 bytes", Root(R"({"type":"text","text":")" + std::string(4001, 't') + R"("})"),
       false},
      {"agent id 129 bytes",
       Root(R"({"type":"text","agentId":")" + std::string(129, 'a') + R"("})"), false},
      {"option of 161 bytes",
       Root(R"({"type":"picker","dataKey":"k","options":[")" + std::string(161, 'o') + R"("]})"),
       false},
      {"101 options", [] {
         std::string s = R"({"root":{"type":"picker","dataKey":"k","options":[)";
         // There is no comma before the first option. 101 one-byte options pass the per-option
         // size check but exceed the limit of 100 options.
         for (int i = 0; i < 101; ++i) s += std::string(i ? "," : "") + "\"o\"";
         return s + "]}}";
       }(),
       false},
      {"over 262144 bytes",
       Root(R"({"type":"text","id":"x","style":")" + std::string(262144, ' ') + R"("})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidCustomDefinition(c.json), c.want);
  }
}

TEST(CustomScreenRules, Data) {
  struct Case {
    const char* name;
    std::string json;
    bool want;
  };
  // keys500 holds members "k0" to "k499". keys501 copies that text before the closing brace is
  // added and appends "k500", so the two differ by exactly one member.
  std::string keys500 = "{";
  for (int i = 0; i < 500; ++i) keys500 += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  std::string keys501 = keys500 + ",\"k500\":1}";
  keys500 += "}";
  // The secret cases nest password keys in an object and inside an array element; they must fail
  // even though every top-level key is a valid slug.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"values of any kind", R"({"total":5,"rows":[{"name":"a"}],"flag":null})", true},
      {"empty text", "", false},
      {"array", "[]", false},
      {"null", "null", false},
      {"not json", "{", false},
      {"top-level api-key", R"({"api-key":"x"})", false},
      {"nested password", R"({"form":{"password":"x"}})", false},
      {"password inside array", R"({"rows":[{"user":"u","password":"p"}]})", false},
      {"key not a slug", R"({"Total":1})", false},
      {"repeated key", R"({"a":1,"a":2})", false},
      {"500 keys", keys500, true},
      {"501 keys", keys501, false},
      {"over 1048576 bytes", R"({"a":")" + std::string(1048576, 'x') + R"("})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidCustomData(c.json), c.want);
  }
}

TEST(CustomScreenRules, DataKeyAndValue) {
  struct KeyCase {
    const char* key;
    bool want;
  };
  // "session" and "my-token" are lower-case names expected to be refused, which exercises the
  // secret-name side of ValidCustomDataKey. "Total" and "a.b" are expected to fail the slug side.
  const KeyCase keys[] = {{"total", true},  {"session", false}, {"my-token", false},
                          {"Total", false}, {"", false},        {"a.b", false}};
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ValidCustomDataKey(c.key), c.want);
  }
  struct ValueCase {
    const char* name;
    std::string json;
    bool valid;
    bool secret;
  };
  // Each text goes through both functions. "nested secret" is a valid value yet holds a secret.
  // "two values" does not parse, so it holds none. "too large" is one string of 1048578 bytes, so
  // it fails only on size and holds no object.
  const ValueCase values[] = {
      {"number", "5", true, false},
      {"object", R"({"a":{"b":[1]}})", true, false},
      {"nested secret", R"({"a":[{"cookie":"c"}]})", true, true},
      {"empty", "", false, false},
      {"two values", "1 2", false, false},
      {"too large", "\"" + std::string(1048576, 'x') + "\"", false, false},
  };
  for (const ValueCase& c : values) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidCustomDataValue(c.json), c.valid);
    EXPECT_EQ(HoldsSecretKey(c.json), c.secret);
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
