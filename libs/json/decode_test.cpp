/*
 * Exercises strict JSON decoding end to end: each test decodes a body into records, values or
 * callbacks and compares the outcome or the exact error message. DecodeReq declares the members of
 * Req, and RunOptionCases runs a table of bodies through it under one DecodeOptions, so each
 * option test is a table plus a few direct checks. AllTypes declares one member per supported
 * field type and backs the field, null, type-error and underflow tests. Syntax, string, depth and
 * repeat handling are tested through Decode on Value, std::string or std::map, which parse without
 * a record.
 */
#include "libs/json/decode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qor::json {
namespace {

using namespace std::chrono_literals;

// A nested record; the DecodeJson below makes it satisfy the Record concept, so a Settings field
// is read through ReadRecord and its own members fall under the unknown-member rule.
struct Settings {
  std::string theme;
  std::int64_t size = 0;
};

// Declares exactly theme and size; any other member of a settings object is unknown unless
// unknown_members is kIgnore.
void DecodeJson(ObjectReader& o, Settings& s) {
  o.Field("theme", s.theme);
  o.Field("size", s.size);
}

// Holds one member of each kind the option tables need: a plain string, an optional, an integer, a
// Raw, a vector and a nested record.
struct Req {
  std::string name;
  std::optional<std::string> slug;
  std::int64_t version = 0;
  Raw meta;
  std::vector<std::string> ids;
  std::string kind;
  Settings settings;
};

// Each Field call declares one member; a body member not named here is unknown. The error reported
// is the one earliest in the body text, not the one from the earliest Field call.
Status DecodeReq(std::string_view body, const DecodeOptions& options, Req& r) {
  return DecodeObject(body, options, [&](ObjectReader& o) {
    o.Field("name", r.name);
    o.Field("slug", r.slug);
    o.Field("version", r.version);
    o.Field("meta", r.meta);
    o.Field("ids", r.ids);
    o.Field("kind", r.kind);
    o.Field("settings", r.settings);
  });
}

// A case passes when decoding succeeds and `name` holds want_name, or fails with want_error.
struct OptionCase {
  // Label passed to SCOPED_TRACE so a failing row can be identified.
  const char* name;
  const char* body;
  const char* want_name;   // expected r.name on success
  const char* want_error;  // exact message on failure, or null for success
};

// Each row gets a fresh Req whose name is preset to "unset", so a row that succeeds without a name
// member can check that nothing was written.
void RunOptionCases(const DecodeOptions& options, const std::vector<OptionCase>& cases) {
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Req r;
    r.name = "unset";
    Status st = DecodeReq(c.body, options, r);
    if (c.want_error == nullptr) {
      // ASSERT returns from RunOptionCases, so rows after the first failed assertion are not run.
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(r.name, c.want_name);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
      // Every decoding failure, syntax or semantic, is reported as invalid argument.
      EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidArgument);
    }
  }
}

// With default options, unknown members, repeats, letter-case variants, trailing data and
// non-object roots are all refused. In the two "earliest error wins" rows the unknown-member check
// runs after the callback, yet "x" is still reported when it comes first in the text.
TEST(DecodeDefault, StrictTable) {
  RunOptionCases(
      DecodeOptions{},
      {
          {"declared members", R"({"name":"a","version":3})", "a", nullptr},
          {"trailing white space", "{\"name\":\"a\"}\n\t ", "a", nullptr},
          {"undeclared member", R"({"name":"a","x":1})", nullptr, R"(json: unknown field "x")"},
          {"undeclared nested member", R"({"settings":{"theme":"t","y":1}})", nullptr,
           R"(json: unknown field "y")"},
          {"repeated member", R"({"name":"a","name":"b"})", nullptr,
           R"(json: duplicate field "name")"},
          {"repeated after unescaping", R"({"name":"a","n\u0061me":"b"})", nullptr,
           R"(json: duplicate field "name")"},
          {"letter-case variant", R"({"Name":"a"})", nullptr, R"(json: unknown field "Name")"},
          {"second value", R"({"name":"a"} {"name":"b"})", nullptr,
           "json: data after top-level value"},
          {"trailing garbage", R"({"name":"a"}x)", nullptr, "json: data after top-level value"},
          {"top-level null", "null", nullptr, "json: cannot decode null into value of type object"},
          {"top-level array", "[]", nullptr, "json: cannot decode array into value of type object"},
          {"earliest error wins: unknown first", R"({"x":1,"version":"s"})", nullptr,
           R"(json: unknown field "x")"},
          {"earliest error wins: type first", R"({"version":"s","x":1})", nullptr,
           R"(json: cannot decode string into field "version" of type int64)"},
          {"nested path in message", R"({"settings":{"size":"big"}})", nullptr,
           R"(json: cannot decode string into field "settings.size" of type int64)"},
      });
}

// Trailing data is distinguishable by Is(ErrTrailingData); other failures do not match that
// sentinel.
TEST(DecodeDefault, TrailingDataIsItsSentinel) {
  Req r;
  Status st = DecodeReq(R"({} {})", DecodeOptions{}, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTrailingData));
  // A malformed body is a different failure.
  st = DecodeReq(R"({"name":})", DecodeOptions{}, r);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrTrailingData));
}

// Under kIgnoreCaseExactPreferred, names match after case folding, including nested records. An
// exact and a folded match in one object still count as repeats, and the error names the later
// one, "NAME".
TEST(DecodeOptionsTest, IgnoreCaseTable) {
  DecodeOptions o;
  o.member_names = MemberNames::kIgnoreCaseExactPreferred;
  RunOptionCases(
      o, {
             {"exact", R"({"name":"a"})", "a", nullptr},
             {"upper case", R"({"NAME":"a"})", "a", nullptr},
             {"mixed case nested", R"({"nAmE":"a","Settings":{"THEME":"t"}})", "a", nullptr},
             {"still unknown when no fold match", R"({"names":"a"})", nullptr,
              R"(json: unknown field "names")"},
             {"exact and folded together are repeats", R"({"name":"a","NAME":"b"})", nullptr,
              R"(json: duplicate field "NAME")"},
         });
  // Kelvin sign and long s fold to k and s.
  Req r;
  ASSERT_TRUE(DecodeReq("{\"\u212Aind\":\"k\",\"\u017Flug\":\"s\"}", o, r));
  EXPECT_EQ(r.kind, "k");
  EXPECT_EQ(r.slug, "s");

  // The same options object is reused, so this table runs with case folding and last-wins
  // together; in both rows the value later in the text is kept.
  o.repeated_members = RepeatedMembers::kLastWins;
  RunOptionCases(o, {
                        {"folded repeats, last wins", R"({"name":"a","NAME":"b"})", "b", nullptr},
                        {"folded repeats, exact last", R"({"NAME":"b","name":"a"})", "a", nullptr},
                    });
}

// With kIgnore, undeclared members of any depth are skipped. Case variants still do not match
// exactly-named fields, so "NAME" is skipped and name gets "c". Types and repeats are still
// checked, even for the undeclared "x".
TEST(DecodeOptionsTest, IgnoreUnknownTable) {
  DecodeOptions o;
  o.unknown_members = UnknownMembers::kIgnore;
  RunOptionCases(
      o, {
             {"undeclared ignored", R"({"name":"a","x":{"deep":[1,2,{"y":null}]}})", "a", nullptr},
             {"undeclared nested ignored", R"({"name":"b","settings":{"z":1}})", "b", nullptr},
             {"case variant ignored, not matched", R"({"NAME":"x","name":"c"})", "c", nullptr},
             {"wrong type still refused", R"({"name":1})", nullptr,
              R"(json: cannot decode number into field "name" of type string)"},
             {"repeats still refused", R"({"x":1,"x":2})", nullptr, R"(json: duplicate field "x")"},
         });
}

// Under kLastWins every repeat is still decoded in text order, so an earlier wrong-typed value
// fails the call even though a later one would fit.
TEST(DecodeOptionsTest, LastWinsTable) {
  DecodeOptions o;
  o.repeated_members = RepeatedMembers::kLastWins;
  RunOptionCases(o, {
                        {"last one kept", R"({"name":"a","name":"b"})", "b", nullptr},
                        {"three times", R"({"name":"a","name":"b","name":"c"})", "c", nullptr},
                        {"earlier wrong type still refused", R"({"name":1,"name":"b"})", nullptr,
                         R"(json: cannot decode number into field "name" of type string)"},
                    });
  // The vector decoder clears before filling, so the second "ids" replaces the first: the result
  // is {"b","c"}, not {"a","b","c"}. version ends at 2 because the later value is stored last.
  Req r;
  ASSERT_TRUE(DecodeReq(R"({"version":1,"ids":["a"],"version":2,"ids":["b","c"]})", o, r));
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.ids, (std::vector<std::string>{"b", "c"}));
}

// With kLeaveUnread, text after the first value is never examined, but the first value must still
// be complete and well formed. Syntax messages carry no "json:" prefix.
TEST(DecodeOptionsTest, LeaveUnreadTable) {
  DecodeOptions o;
  o.trailing_data = TrailingData::kLeaveUnread;
  RunOptionCases(o, {
                        {"second value not read", R"({"name":"a"} {"name":"b"})", "a", nullptr},
                        {"garbage not read", R"({"name":"a"}}}}not json)", "a", nullptr},
                        {"first value still checked", R"({"name":"a",} {})", nullptr,
                         "invalid character '}' looking for beginning of object key string"},
                        {"first value still complete", R"({"name":"a")", nullptr,
                         "unexpected end of JSON input"},
                    });
}

// With kEmptyRecord, a top-level null is read as an object with no members: the callback runs,
// nothing is stored and name stays "unset". Other non-object roots are still refused.
TEST(DecodeOptionsTest, NullAsEmptyRecord) {
  DecodeOptions o;
  o.top_level_null = TopLevelNull::kEmptyRecord;
  RunOptionCases(o, {
                        {"null is an empty record", " null ", "unset", nullptr},
                        {"objects as usual", R"({"name":"a"})", "a", nullptr},
                        {"other kinds refused", R"("x")", nullptr,
                         "json: cannot decode string into value of type object"},
                    });
  // Starting called at false and has at true shows both that the callback ran and that Has
  // returned false.
  bool called = false;
  bool has = true;
  ASSERT_TRUE(DecodeObject("null", o, [&](ObjectReader& r) {
    called = true;
    has = r.Has("name");
  }));
  EXPECT_TRUE(called);
  EXPECT_FALSE(has);

  // Decode on a Record type passes RootTarget::kRecord, so the top-level-null option applies and
  // theme keeps "keep". With default options the same call fails.
  Settings s{"keep", 1};
  ASSERT_TRUE(Decode("null", s, o));
  EXPECT_EQ(s.theme, "keep");
  EXPECT_FALSE(Decode("null", s));
}

// Each body is wrong in its value or its syntax, never only in an option-dependent way, so every
// option combination must refuse it. 1.0 is refused because integers reject any fraction;
// 9223372036854775808 is one past the int64 maximum; {"meta":} is malformed.
TEST(DecodeOptionsTest, IntegersAndTypesRefusedInEveryMode) {
  const char* kBodies[] = {
      R"({"version":1.5})",
      R"({"version":1e3})",
      R"({"version":"1"})",
      R"({"version":1.0})",
      R"({"version":9223372036854775808})",
      R"({"name":true})",
      R"({"ids":"a"})",
      R"({"ids":[1]})",
      R"({"settings":[]})",
      R"({"meta":})",
  };
  // The five low bits of bits each switch one option, so 0 to 31 covers all 32 combinations.
  for (int bits = 0; bits < 32; ++bits) {
    DecodeOptions o;
    if (bits & 1) o.unknown_members = UnknownMembers::kIgnore;
    if (bits & 2) o.member_names = MemberNames::kIgnoreCaseExactPreferred;
    if (bits & 4) o.repeated_members = RepeatedMembers::kLastWins;
    if (bits & 8) o.trailing_data = TrailingData::kLeaveUnread;
    if (bits & 16) o.top_level_null = TopLevelNull::kEmptyRecord;
    for (const char* body : kBodies) {
      SCOPED_TRACE(testing::Message() << "options " << bits << " body " << body);
      Req r;
      EXPECT_FALSE(DecodeReq(body, o, r));
    }
  }
}

// A Raw keeps the member's source text with insignificant white space removed. Number text (2.50,
// 1E+2, -0) and string escapes stay exactly as written, an absent member leaves the text empty,
// and null becomes "null".
TEST(Decode, RawKeepsCompactSourceText) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  const Case kCases[] = {
      {"object compacted, number text kept",
       R"({"meta": { "a" : [1, 2.50, 1E+2, -0] , "b" : "x  y\"" }})",
       R"({"a":[1,2.50,1E+2,-0],"b":"x  y\""})"},
      {"absent is empty", R"({})", ""},
      {"null kept as null", R"({"meta":null})", "null"},
      {"string with escapes kept as written", R"({"meta":"\u00e9<"})", R"("\u00e9<")"},
      {"number", R"({"meta": 2.50 })", "2.50"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Req r;
    Status st = DecodeReq(c.body, DecodeOptions{}, r);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(r.meta.text, c.want);
  }
}

// One member per supported decoder. Integer type names come from size and signedness, so int is
// reported as int32 where int is four bytes.
struct AllTypes {
  bool flag = false;
  std::int32_t i32 = 0;
  int plain = 0;
  std::uint64_t u64 = 0;
  std::uint8_t u8 = 0;
  double ratio = 0;
  Time at{};
  Value any;
  std::optional<std::int64_t> maybe;
  std::vector<std::optional<std::string>> names;
  std::map<std::string, std::int64_t> counts;
  std::vector<Settings> list;
};

void DecodeJson(ObjectReader& o, AllTypes& t) {
  o.Field("flag", t.flag);
  o.Field("i32", t.i32);
  o.Field("plain", t.plain);
  o.Field("u64", t.u64);
  o.Field("u8", t.u8);
  o.Field("ratio", t.ratio);
  o.Field("at", t.at);
  o.Field("any", t.any);
  o.Field("maybe", t.maybe);
  o.Field("names", t.names);
  o.Field("counts", t.counts);
  o.Field("list", t.list);
}

// counts is pre-filled with "old" to show that map decoding adds to existing entries rather than
// replacing the map.
TEST(Decode, FieldTypes) {
  AllTypes t;
  t.counts["old"] = 1;
  Status st = Decode(R"({"flag":true,"i32":-2147483648,"plain":7,"u64":18446744073709551615,
      "u8":255,"ratio":-0.25,"at":"2024-05-01T12:00:00.5+02:00","any":{"k":[1.50,null]},
      "maybe":5,"names":["a",null],"counts":{"b":2,"a":-1},"list":[{"theme":"x"},null]})",
                     t);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(t.flag);
  EXPECT_EQ(t.i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(t.plain, 7);
  EXPECT_EQ(t.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(t.u8, 255);
  EXPECT_EQ(t.ratio, -0.25);
  // 12:00:00.5 at offset +02:00 is 10:00:00.5 UTC, which is day start plus 10h plus 500ms.
  EXPECT_EQ(t.at, std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 500ms);
  // Re-encoding the Value reproduces 1.50, so a decoded Value keeps number text as written.
  EXPECT_EQ(Encode(t.any), R"({"k":[1.50,null]})");
  EXPECT_EQ(t.maybe, 5);
  EXPECT_EQ(t.names, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
  EXPECT_EQ(t.counts, (std::map<std::string, std::int64_t>{{"old", 1}, {"a", -1}, {"b", 2}}));
  ASSERT_EQ(t.list.size(), 2u);
  EXPECT_EQ(t.list[0].theme, "x");
  // A null array element of a record type gives a default-constructed Settings, because ReadRecord
  // does nothing on null.
  EXPECT_EQ(t.list[1].theme, "");
}

// Null leaves plain fields as they were, resets optionals, clears vectors and maps and makes a
// Value null. Nulls for the time and the record vector are accepted without error.
TEST(Decode, NullHandling) {
  AllTypes t;
  t.flag = true;
  t.i32 = 9;
  t.maybe = 3;
  t.names = {"x"};
  t.counts = {{"a", 1}};
  t.any = Value::String("s");
  ASSERT_TRUE(Decode(R"({"flag":null,"i32":null,"maybe":null,"names":null,"counts":null,
      "any":null,"at":null,"list":null})",
                     t));
  EXPECT_TRUE(t.flag);  // plain fields stay as they were
  EXPECT_EQ(t.i32, 9);
  EXPECT_EQ(t.maybe, std::nullopt);
  EXPECT_TRUE(t.names.empty());
  EXPECT_TRUE(t.counts.empty());
  EXPECT_TRUE(t.any.is_null());
}

// Messages name the field by its path: array indexes in brackets, map keys and nested members
// after dots. Range and fraction failures also quote the number text. An unknown-member error
// gives only the bare name, as the last row shows.
TEST(Decode, TypeErrorTable) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  const Case kCases[] = {
      {"bool from number", R"({"flag":1})",
       R"(json: cannot decode number into field "flag" of type bool)"},
      {"int32 overflow", R"({"i32":2147483648})",
       R"(json: cannot decode number 2147483648 into field "i32" of type int32)"},
      {"uint8 overflow", R"({"u8":256})",
       R"(json: cannot decode number 256 into field "u8" of type uint8)"},
      {"unsigned from negative", R"({"u64":-1})",
       R"(json: cannot decode number -1 into field "u64" of type uint64)"},
      {"integer with fraction", R"({"plain":1.5})",
       R"(json: cannot decode number 1.5 into field "plain" of type int32)"},
      {"integer with exponent", R"({"maybe":1e3})",
       R"(json: cannot decode number 1e3 into field "maybe" of type int64)"},
      {"double overflow", R"({"ratio":1e400})",
       R"(json: cannot decode number 1e400 into field "ratio" of type double)"},
      {"double from string", R"({"ratio":"1"})",
       R"(json: cannot decode string into field "ratio" of type double)"},
      {"time from number", R"({"at":1})",
       R"(json: cannot decode number into field "at" of type time)"},
      {"bad time text", R"({"at":"yesterday"})",
       R"(json: cannot parse "yesterday" as an RFC 3339 time for field "at")"},
      {"array element", R"({"names":["a",2]})",
       R"(json: cannot decode number into field "names[1]" of type string)"},
      {"map value", R"({"counts":{"a":"x"}})",
       R"(json: cannot decode string into field "counts.a" of type int64)"},
      {"record in array", R"({"list":[{"size":true}]})",
       R"(json: cannot decode bool into field "list[0].size" of type int64)"},
      {"record from array", R"({"list":[[]]})",
       R"(json: cannot decode array into field "list[0]" of type object)"},
      {"unknown inside array element", R"({"list":[{"q":1}]})", R"(json: unknown field "q")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AllTypes t;
    Status st = Decode(c.body, t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// A double too small to represent reads as zero rather than failing, unlike 1e400, which is
// refused as out of range.
TEST(Decode, UnderflowReadsAsZero) {
  AllTypes t;
  t.ratio = 1;
  ASSERT_TRUE(Decode(R"({"ratio":1e-400})", t));
  EXPECT_EQ(t.ratio, 0.0);
}

// Has and IsNull only inspect members; Field and Ignore declare them. Here slug is both present
// and null, so both queries return true.
TEST(Decode, PresenceAndIgnore) {
  bool has_slug = false, slug_null = false, has_missing = true;
  std::string name;
  Status st = DecodeObject(R"({"name":"a","slug":null,"extra":[1]})", {}, [&](ObjectReader& o) {
    has_slug = o.Has("slug");
    slug_null = o.IsNull("slug");
    has_missing = o.Has("missing");
    o.Field("name", name);
    o.Ignore("slug");
    o.Ignore("extra");
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(has_slug);
  EXPECT_TRUE(slug_null);
  EXPECT_FALSE(has_missing);
  // Has alone does not declare a member.
  st = DecodeObject(R"({"name":"a"})", {}, [&](ObjectReader& o) { (void)o.Has("name"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(json: unknown field "name")");
}

// A vector of records checks each element's members; an object root is refused for a vector
// target.
TEST(Decode, TopLevelArrays) {
  std::vector<Settings> list;
  ASSERT_TRUE(Decode(R"([{"theme":"a","size":1},{"theme":"b"}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].theme, "b");
  EXPECT_FALSE(Decode(R"([{"theme":"a","x":1}])", list));
  EXPECT_FALSE(Decode(R"({})", list));

  std::vector<std::string> seen;
  // DecodeArray hands each element to the callback, which reads it directly with ReadString.
  ASSERT_TRUE(DecodeArray(R"(["x","y"])", {}, [&](Element e) {
    std::string s;
    if (e.ReadString(s)) seen.push_back(s);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
  Status st = DecodeArray(R"({"a":1})", {}, [&](Element) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot decode object into value of type array");
}

// Objects runs the callback once per array element and passes an empty record for a null element.
// That is why themes gains an empty entry between "a" and "b".
TEST(Decode, InlineNestedRecords) {
  std::vector<std::string> themes;
  std::string inner;
  Status st = DecodeObject(R"({"items":[{"theme":"a"},null,{"theme":"b"}],"one":{"theme":"c"}})",
                           {}, [&](ObjectReader& o) {
                             o.Objects("items", [&](ObjectReader& item) {
                               themes.emplace_back();
                               item.Field("theme", themes.back());
                             });
                             o.Object("one", [&](ObjectReader& one) { one.Field("theme", inner); });
                           });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(themes, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(inner, "c");
}

// Escapes are decoded, and ill-formed input is replaced with U+FFFD instead of being refused. A
// lone surrogate becomes one replacement, a high surrogate followed by a valid pair keeps the
// pair, and each byte of a cut multi-byte sequence becomes its own replacement.
TEST(Decode, StringContents) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case kCases[] = {
      {"short escapes", R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      {"unicode escape", R"("\u00e9\u20AC")", "é€"},
      {"surrogate pair", R"("\ud83d\ude00")", "😀"},
      {"lone high surrogate", R"("\ud800")", "\uFFFD"},
      {"lone high then ascii escape", R"("\ud800\u0041")", "\uFFFDA"},
      {"lone low surrogate", R"("\udc00x")", "\uFFFDx"},
      {"high, then a pair", R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {"invalid utf-8 byte",
       "\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"truncated sequence", "\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"raw multi-byte", "\"é😀\"", "é😀"},
      {"del allowed", "\"\x7f\"", "\x7f"},
      {"plain runs between escapes", R"("ab\ncd\"ef\u00e9gh")", "ab\ncd\"ef\u00e9gh"},
      {"escaped JSON text", R"("{\"a\":[1,\"x y\"],\"b\":\"\u003c\"}")",
       R"({"a":[1,"x y"],"b":"<"})"},
      {"run then raw multi-byte", "\"\\tab\xc3\xa9z\"", "\tab\xc3\xa9z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Status st = Decode(c.body, out);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(out, c.want);
  }
}

// Each malformed body goes through both the Value path and the record path, and both must report
// the same message and error kind.
TEST(Decode, MalformedTable) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  const Case kCases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"only space", " \n", "unexpected end of JSON input"},
      {"open object", "{", "unexpected end of JSON input"},
      {"key only", R"({"a")", "unexpected end of JSON input"},
      {"colon only", R"({"a":)", "unexpected end of JSON input"},
      {"no close", R"({"a":1)", "unexpected end of JSON input"},
      {"open array", "[1,", "unexpected end of JSON input"},
      {"open string", R"("abc)", "unexpected end of JSON input"},
      {"open escape", R"("\)", "unexpected end of JSON input"},
      {"short unicode escape", R"("\u12)", "unexpected end of JSON input"},
      {"number without exponent digits", "1e", "unexpected end of JSON input"},
      {"cut literal", "tru", "unexpected end of JSON input"},
      {"bad start", "x", "invalid character 'x' looking for beginning of value"},
      {"single quotes", "{'a':1}",
       "invalid character '\\'' looking for beginning of object key string"},
      {"comma first", "{,}", "invalid character ',' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"array missing comma", "[1 2]", "invalid character '2' after array element"},
      {"array trailing comma", "[1,]", "invalid character ']' looking for beginning of value"},
      {"object trailing comma", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"leading zero", "[01]", "invalid character '1' after array element"},
      {"bad escape", R"("a\x")", "invalid character 'x' in string escape code"},
      {"bad unicode escape", R"("\u12G4")",
       "invalid character 'G' in \\u hexadecimal character escape"},
      {"newline in string", "\"a\nb\"", "invalid character '\\n' in string literal"},
      {"tab in string", "\"a\tb\"", "invalid character '\\t' in string literal"},
      {"control byte in string", "\"\x01\"", "invalid character '\\x01' in string literal"},
      {"minus alone", "[-x]", "invalid character 'x' in numeric literal"},
      {"dot without digits", "[1.x]", "invalid character 'x' in numeric literal"},
      {"plus sign", "[+1]", "invalid character '+' looking for beginning of value"},
      {"bad literal", "trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"bad null", "nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"bad false", "fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"non-ascii start", "\xc3\xa9",
       "invalid character '\xc3\x83' looking for beginning of value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Value v;
    Status st = Decode(c.body, v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidArgument);
    // The record path reports syntax the same way.
    Req r;
    Status rs = DecodeReq(c.body, DecodeOptions{}, r);
    ASSERT_FALSE(rs);
    EXPECT_EQ(rs.error().Message(), c.want);
  }
}

// nested(n) adds an object and an array per step, giving 2n levels. The default limit accepts
// 10000 levels, with or without trailing white space, and refuses 10001.
TEST(Decode, DepthLimit) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"a\":[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "]}";
    return s;
  };
  Value v;
  ASSERT_TRUE(Decode(nested(5000), v));  // 10000 levels
  Status st = Decode(nested(5000) + " ", v);
  ASSERT_TRUE(st);
  std::string too_deep = "[" + nested(5000) + "]";
  st = Decode(too_deep, v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: exceeded max nesting depth");

  // With max_depth 2, two nested arrays pass and three fail.
  DecodeOptions shallow;
  shallow.max_depth = 2;
  Raw raw;
  EXPECT_TRUE(Decode("[[1]]", raw, shallow));
  EXPECT_FALSE(Decode("[[[1]]]", raw, shallow));
}

// Forty members k0 to k39 are followed by either k40 or repeats of k7 and k3. The first repeat in
// the text, k7, is the one reported.
TEST(Decode, RepeatsInLargeObjects) {
  std::string body = "{";
  for (int i = 0; i < 40; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = body + "\"k40\":40}";
  std::string repeated = body + "\"k7\":0,\"k3\":0}";
  std::map<std::string, int> m;
  ASSERT_TRUE(Decode(ok, m));
  EXPECT_EQ(m.size(), 41u);
  Status st = Decode(repeated, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(json: duplicate field "k7")");
  DecodeOptions last;
  last.repeated_members = RepeatedMembers::kLastWins;
  // m is cleared first because map decoding adds to what the map already holds; under last-wins,
  // k7 ends as the later value, 0.
  m.clear();
  ASSERT_TRUE(Decode(repeated, m, last));
  EXPECT_EQ(m["k7"], 0);
}

// A name holding a quote and a newline is written back with JSON escapes in the message, so the
// message stays on one line.
TEST(Decode, MessagesQuoteHostileNames) {
  Req r;
  Status st = DecodeReq("{\"a\\\"b\\n\":1}", DecodeOptions{}, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(json: unknown field "a\"b\n")");
}

}  // namespace
}  // namespace qor::json
