/*
 * Tests the Parse and Encode round trip, the end offset that ParseFirst reports, sorted and
 * last-of-repeated output at every depth, values built by hand, number validation, the numeric
 * accessors, the repeated-member and trailing-data options, and deep nesting handled without
 * recursion.
 */
#include "libs/json/value.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "libs/json/repeated.hpp"

namespace qor::json {
namespace {

TEST(Value, ParseEncodeKeepsOrderAndNumberText) {
  const std::string in =
      R"( {"z": 2.50, "a": [1e3, -0, 1E-2, {"k": null}], "m": "x\u00e9<", "t": true} )";
  auto v = Parse(in);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Encode(*v), R"({"z":2.50,"a":[1e3,-0,1E-2,{"k":null}],"m":"xé\u003c","t":true})");
  EXPECT_EQ(Encode(*v, {MemberOrder::kSorted, HtmlEscaping::kKeep}),
            R"({"a":[1e3,-0,1E-2,{"k":null}],"m":"xé<","t":true,"z":2.50})");
}

TEST(Value, ParseFirstTellsWhereTheValueEnds) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::size_t end;
  };
  const Case cases[] = {
      {"alone", R"( {"a":1} )", true, 8},
      {"second value left unread", R"({} {"b":2})", true, 2},
      {"broken rest left unread", "[1] {", true, 3},
      {"broken first value", "{\"a\":", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseFirst(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->end, c.end);
    }
  }
}

TEST(Value, SortedEncodingAppliesAtEveryDepth) {
  auto v = Parse(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(*v, {MemberOrder::kSorted}), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
}

TEST(Value, LastOfRepeatedAtEveryDepth) {
  DecodeOptions options;
  options.repeated_members = RepeatedMembers::kLastWins;
  auto v = Parse(R"({"b":1,"a":[{"x":1,"x":2}],"b":3})", options);
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(LastOfRepeated(*v)), R"({"a":[{"x":2}],"b":3})");
}

TEST(Value, BuildAndEncode) {
  Value o = Value::Object();
  o.Add("s", Value::String("a\"b"));
  o.Add("i", Value::Int(-7));
  o.Add("u", Value::Uint(18446744073709551615ull));
  // 1e21 is the smallest magnitude AppendDouble writes in exponent form, hence "1e+21" in the
  // output.
  o.Add("d", *Value::Double(1e21));
  // arr refers into o's member vector and is used before o gets any further Add.
  Value& arr = o.Add("l", Value::Array());
  arr.Push(Value::Bool(false));
  arr.Push(Value::Null());
  EXPECT_EQ(Encode(o),
            R"({"s":"a\"b","i":-7,"u":18446744073709551615,"d":1e+21,"l":[false,null]})");
  EXPECT_FALSE(Value::Double(std::numeric_limits<double>::infinity()));
}

struct NumberCase {
  const char* name;
  const char* text;
  bool valid;
};

TEST(Value, NumberValidation) {
  const NumberCase kCases[] = {
      {"integer", "12", true},       {"fraction", "-0.5", true}, {"exponent", "1E+9", true},
      {"leading zero", "01", false}, {"plus sign", "+1", false}, {"bare minus", "-", false},
      {"trailing dot", "1.", false}, {"space", "1 ", false},     {"string", "\"1\"", false},
  };
  for (const NumberCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Value::Number(c.text).has_value(), c.valid);
  }
}

struct IntCase {
  const char* name;
  const char* text;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
};

TEST(Value, IntegerAccessors) {
  const IntCase kCases[] = {
      {"small", "42", 42, 42},
      {"negative", "-42", -42, std::nullopt},
      {"negative zero", "-0", 0, std::nullopt},
      {"int64 max", "9223372036854775807", std::numeric_limits<std::int64_t>::max(),
       9223372036854775807ull},
      {"int64 min", "-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"past int64", "9223372036854775808", std::nullopt, 9223372036854775808ull},
      {"past uint64", "18446744073709551616", std::nullopt, std::nullopt},
      {"fraction", "1.5", std::nullopt, std::nullopt},
      {"integral fraction", "1.0", std::nullopt, std::nullopt},
      {"exponent", "1e3", std::nullopt, std::nullopt},
  };
  for (const IntCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Value v = *Value::Number(c.text);
    auto i = v.AsInt64();
    auto u = v.AsUint64();
    EXPECT_EQ(i ? std::optional<std::int64_t>(*i) : std::nullopt, c.i64);
    EXPECT_EQ(u ? std::optional<std::uint64_t>(*u) : std::nullopt, c.u64);
  }
  EXPECT_FALSE(Value::String("1").AsInt64());
}

TEST(Value, DoubleAccessor) {
  EXPECT_EQ(*Value::Number("2.50")->AsDouble(), 2.5);
  // A number that underflows to zero is accepted, while one that overflows to infinity is refused.
  EXPECT_EQ(*Value::Number("1e-400")->AsDouble(), 0.0);
  EXPECT_FALSE(Value::Number("1e400")->AsDouble());
  EXPECT_FALSE(Value::Number("-1e400")->AsDouble());
}

TEST(Value, RepeatedMembers) {
  EXPECT_FALSE(Parse(R"({"a":1,"a":2})"));
  DecodeOptions last;
  last.repeated_members = RepeatedMembers::kLastWins;
  auto v = Parse(R"({"a":1,"b":0,"a":2})", last);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->Find("a")->number_text(), "2");
  EXPECT_EQ(v->Find("c"), nullptr);
}

TEST(Value, TrailingData) {
  auto v = Parse("{} {}");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrTrailingData));
  DecodeOptions leave;
  leave.trailing_data = TrailingData::kLeaveUnread;
  EXPECT_TRUE(Parse("{} x", leave));
}

TEST(Value, DeepNestingWithinLimitDoesNotRecurse) {
  // 10000 equals kDefaultMaxDepth, so this is the deepest nesting accepted, and one more level
  // fails.
  const int depth = 10000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  auto v = Parse(text);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Encode(*v), text);
  // The copy, the comparison and the destruction of both trees at scope end would each recurse
  // 10000 levels if they were recursive.
  Value copy = *v;  // copies and destroys a deep tree
  EXPECT_TRUE(copy == *v);

  std::string deeper(depth + 1, '[');
  deeper += std::string(depth + 1, ']');
  EXPECT_FALSE(Parse(deeper));
}

}  // namespace
}  // namespace qor::json
