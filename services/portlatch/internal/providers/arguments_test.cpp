/*
 * Table tests for each single-value reader. They cover the difference between absent text and
 * "null", inclusive bounds at both ends, and byte counts rather than character counts. Two small
 * records decoded through DecodeJson overloads drive strictJSON. They show letter-case matching,
 * undeclared members refused at a nested depth, and the top-level null read as the empty record.
 */
#include "services/portlatch/internal/providers/arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace portlatch::providers {
namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// One raw argument value and whether a reader accepts it.
struct Case {
  const char* name;
  std::string raw;
  bool want;
};

TEST(JSONString, Cases) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // Escaped control characters are refused even though they are valid JSON. That includes the tab,
  // since it is below U+0020. Non-ASCII text comes back as UTF-8 bytes, and "" yields the same
  // empty text as a refusal.
  const Case kCases[] = {
      {"absent", "", ""},
      {"null", "null", ""},
      {"number", "7", ""},
      {"object", R"({"a":"b"})", ""},
      {"invalid", R"("open)", ""},
      {"plain", R"("abc")", "abc"},
      {"escaped quote", R"("a\"b")", "a\"b"},
      {"escaped tab", R"("a\tb")", ""},
      {"escaped control", R"("a\u0001")", ""},
      {"escaped delete", R"("a\u007f")", ""},
      {"non-ASCII", R"("caf\u00e9")", "caf\xc3\xa9"},
      {"empty string", R"("")", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.raw), c.want);
  }
}

TEST(OptionalOpaqueID, Cases) {
  const Case kCases[] = {
      {"absent", "", true},
      {"null", "null", false},
      {"number", "17", false},
      {"id", R"("Label_12-x")", true},
      {"256 characters", Quoted(Repeat('a', 256)), true},
      {"257 characters", Quoted(Repeat('a', 257)), false},
      {"full stop", R"("a.b")", false},
      {"empty", R"("")", false},
      {"escaped line feed", R"("ab\n")", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optionalOpaqueID(c.raw), c.want);
  }
}

// Accepts 1 to 3 bytes. This is why a null item, which is checked as the empty text, fails in the
// table.
bool Short(std::string_view s) { return !s.empty() && s.size() <= 3; }

TEST(OptionalStringList, Cases) {
  struct Case {
    const char* name;
    std::string raw;
    std::size_t maximum;
    bool want;
  };
  const Case kCases[] = {
      {"absent", "", 2, true},
      {"null", "null", 2, true},
      {"empty", "[]", 0, true},
      {"at the maximum", R"(["a","bb"])", 2, true},
      {"over the maximum", R"(["a","bb","c"])", 2, false},
      {"item fails", R"(["abcd"])", 2, false},
      {"null item is the empty text", R"(["a",null])", 2, false},
      {"number item", "[1]", 2, false},
      {"not an array", R"("a")", 2, false},
      {"object", R"({"a":"b"})", 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optionalStringList(c.raw, c.maximum, Short), c.want);
  }
  // The null item reaches the check as the empty text.
  EXPECT_TRUE(optionalStringList("[null]", 1, [](std::string_view s) { return s.empty(); }));
}

TEST(OptionalInteger, Cases) {
  struct Case {
    const char* name;
    std::string raw;
    std::int64_t minimum, maximum;
    bool want;
  };
  // With the range [1,5], "1" and "5" are both accepted, so the bounds are inclusive. 2^63 is one
  // past INT64_MAX and is refused even though the maximum is INT64_MAX.
  const Case kCases[] = {
      {"absent", "", 1, 5, true},
      {"null counts as 0, refused", "null", 1, 5, false},
      {"null counts as 0, accepted", "null", 0, 5, true},
      {"minimum", "1", 1, 5, true},
      {"maximum", "5", 1, 5, true},
      {"below", "0", 1, 5, false},
      {"above", "6", 1, 5, false},
      {"negative bound", "-1", -1, 5, true},
      {"fraction", "1.5", 0, 5, false},
      {"whole fraction", "1.0", 0, 5, false},
      {"exponent", "1e0", 0, 5, false},
      {"quoted", R"("3")", 0, 5, false},
      {"beyond 64 bits", "9223372036854775808", 0, INT64_MAX, false},
      {"64-bit maximum", "9223372036854775807", 0, INT64_MAX, true},
      {"boolean", "true", 0, 5, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optionalInteger(c.raw, c.minimum, c.maximum), c.want);
  }
}

TEST(OptionalBoolean, Cases) {
  const Case kCases[] = {
      {"absent", "", true},     {"null", "null", true},         {"true", "true", true},
      {"false", "false", true}, {"string", R"("true")", false}, {"number", "1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optionalBoolean(c.raw), c.want);
  }
}

TEST(OptionalBoundedString, Cases) {
  const Case kCases[] = {
      {"absent", "", true},
      {"null", "null", false},
      {"empty", R"("")", false},
      {"four bytes", R"("abcd")", true},
      {"five bytes", R"("abcde")", false},
      // Bytes, not characters: two two-byte letters fill the bound.
      {"four bytes of two letters", R"("\u00e9\u00e9")", true},
      {"escaped control", R"("a\u0000")", false},
      {"number", "12", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optionalBoundedString(c.raw, 4), c.want);
  }
}

TEST(ValidHistoryType, Cases) {
  for (std::string_view t : {"messageAdded", "messageDeleted", "labelAdded", "labelRemoved"}) {
    EXPECT_TRUE(validHistoryType(t)) << t;
  }
  // Matching is exact: no case folding and no trimming.
  for (std::string_view t : {"", "MessageAdded", "messageadded", "messageAdded "}) {
    EXPECT_FALSE(validHistoryType(t)) << t;
  }
}

// Inner and Outer are reached through their DecodeJson overloads. These let strictJSON check
// member rules one level down.
struct Inner {
  std::string Value;
};
void DecodeJson(qor::json::ObjectReader& o, Inner& r) { o.Field("value", r.Value); }

struct Outer {
  std::string Name;
  Inner Nested;
};
void DecodeJson(qor::json::ObjectReader& o, Outer& r) {
  o.Field("name", r.Name);
  o.Field("nested", r.Nested);
}

TEST(StrictJSON, Cases) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> name_value;  // nullopt: refused
  };
  const Case kCases[] = {
      {"absent", "", std::nullopt},
      {"exact", R"({"name":"a"})", "a"},
      {"letter case", R"({"NAME":"a"})", "a"},
      {"letter-case twin of a member", R"({"Name":"b","name":"a"})", std::nullopt},
      {"undeclared", R"({"name":"a","other":1})", std::nullopt},
      {"undeclared nested", R"({"nested":{"value":"x","other":1}})", std::nullopt},
      {"nested", R"({"nested":{"Value":"x"}})", ""},
      {"null is the empty record", "null", ""},
      {"repeated", R"({"name":"a","name":"b"})", std::nullopt},
      {"trailing data", R"({"name":"a"} {})", std::nullopt},
      {"trailing white space", "{\"name\":\"a\"} \n", "a"},
      {"wrong type", R"({"name":1})", std::nullopt},
      {"array", "[]", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outer out;
    qor::Status st = strictJSON(c.raw, out);
    ASSERT_EQ(static_cast<bool>(st), c.name_value.has_value());
    if (!st) {
      EXPECT_TRUE(st.error().Is(domain::ErrInvalidArguments));
      continue;
    }
    EXPECT_EQ(out.Name, *c.name_value);
  }
  Outer nested;
  ASSERT_TRUE(strictJSON(R"({"nested":{"Value":"x"}})", nested));
  EXPECT_EQ(nested.Nested.Value, "x");
}

// Depth d wraps inner in d pairs of brackets. For example, NestedArrays(2, "1") is "[[1]]".
std::string NestedArrays(std::size_t depth, std::string_view inner = "") {
  return Repeat('[', depth) + std::string(inner) + Repeat(']', depth);
}

// 10,000 levels still decode and are walked. At 200,000 levels the text is refused before any
// walk. Absent text is refused because it is not JSON.
TEST(AnalyticsNonNullJSON, Cases) {
  const Case kCases[] = {
      {"absent", "", false},
      {"invalid", "{", false},
      {"null", "null", false},
      {"scalars", R"(["a",1,true,false,{}])", true},
      {"null member", R"({"a":{"b":[1,{"c":null}]}})", false},
      {"null element", "[1,null]", false},
      {"null beside a repeated name", R"({"a":null,"a":1})", false},
      {"string null", R"("null")", true},
      {"deepest decodable", NestedArrays(10000, "1"), true},
      {"null at the bottom", NestedArrays(10000, "null"), false},
      // Deeper than the decoder admits: refused without walking.
      {"too deep", NestedArrays(200000), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyticsNonNullJSON(c.raw), c.want);
  }
}

}  // namespace
}  // namespace portlatch::providers
