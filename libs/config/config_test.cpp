/*
 * Exercises the config readers on maps passed to Env::FromMap, mostly through tables of cases. The
 * tables cover trimming and defaults, strict against lenient booleans, integers at the 64-bit
 * limits, range rules against silent fallback, durations, and list splitting. LoadExample follows
 * the programs' pattern so that both Violations policies are compared on the same input.
 */
#include "libs/config/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "libs/base/strcat.hpp"

namespace qor::config {
namespace {

using namespace std::chrono_literals;

TEST(Env, LookupTrimAndDefaults) {
  const Env env = Env::FromMap({{"A", "  value\t\n"}, {"EMPTY", ""}, {"BLANK", " \xc2\xa0 "}});
  EXPECT_EQ(env.Get("A"), "value");
  EXPECT_EQ(env.Get("A", Trim::kNone), "  value\t\n");
  EXPECT_EQ(env.Get("MISSING"), "");
  EXPECT_FALSE(env.Lookup("MISSING"));
  ASSERT_TRUE(env.Lookup("EMPTY"));
  // EMPTY is set, so Lookup finds it, yet GetOr still returns def because an empty value counts as
  // unset.
  EXPECT_EQ(env.GetOr("EMPTY", "def"), "def");
  EXPECT_EQ(env.GetOr("BLANK", "def"), "def");  // U+00A0 is White_Space
  EXPECT_EQ(env.GetOr("BLANK", "def", Trim::kNone), " \xc2\xa0 ");
  EXPECT_EQ(env.GetOr("MISSING", ":8080"), ":8080");
}

TEST(Bool, StrictRule) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: unset
    Trim trim;
    bool def;
    std::optional<bool> want;  // nullopt: refused
  };
  // Each row gives the raw value, the trim mode and the default, plus the expected boolean or
  // nullopt when the value must be refused.
  const Case cases[] = {
      {"true", "true", Trim::kWhiteSpace, false, true},
      {"false", "false", Trim::kWhiteSpace, true, false},
      {"unset gives default", std::nullopt, Trim::kWhiteSpace, true, true},
      {"empty gives default", "", Trim::kWhiteSpace, false, false},
      {"blank gives default when trimmed", "  ", Trim::kWhiteSpace, true, true},
      {"surrounding blanks trimmed", " true\n", Trim::kWhiteSpace, false, true},
      {"untrimmed leading blank refused", " true", Trim::kNone, false, std::nullopt},
      {"capitals refused", "TRUE", Trim::kWhiteSpace, false, std::nullopt},
      {"mixed case refused", "False", Trim::kWhiteSpace, false, std::nullopt},
      {"one refused", "1", Trim::kWhiteSpace, false, std::nullopt},
      {"yes refused", "yes", Trim::kWhiteSpace, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> vars;
    // Leaving the key out of the map is how "unset" is modelled.
    if (c.value) vars["QOR_LOCAL_DEVELOPMENT"] = *c.value;
    auto got = StrictBool(Env::FromMap(vars), "QOR_LOCAL_DEVELOPMENT", c.def, c.trim);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "QOR_LOCAL_DEVELOPMENT must be true or false");
      // A refused value still lets callers recover the default through value_or, as the header
      // describes.
      EXPECT_EQ(got.value_or(c.def), c.def);
    }
  }
}

TEST(Bool, LenientRule) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<bool> want;
  };
  // The lenient rule folds case and trims only, so "0", "1", "t" and an inner blank are all
  // refused.
  const Case cases[] = {
      {"unset is false", std::nullopt, false},
      {"empty is false", "", false},
      {"blank is false", " \t ", false},
      {"true", "true", true},
      {"capitals with blanks", " TRUE ", true},
      {"mixed case", "tRuE", true},
      {"false capitals", "FALSE", false},
      {"yes refused", "yes", std::nullopt},
      {"one refused", "1", std::nullopt},
      {"zero refused", "0", std::nullopt},
      {"t refused", "t", std::nullopt},
      {"inner blank refused", "tr ue", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["QOR_NATIVE_INSTALLATION"] = *c.value;
    auto got = LenientBool(Env::FromMap(vars), "QOR_NATIVE_INSTALLATION");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "QOR_NATIVE_INSTALLATION must be true or false");
    }
  }
}

TEST(Int, Parse) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The limits exercise the negative accumulation. "9223372036854775808" reaches the minimum and
  // is refused only because it has no minus sign, while "-9223372036854775808" is kept.
  const Case cases[] = {
      {"20", 20},
      {"+5", 5},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt(c.text);
    // Turns the Result into an optional so that success and refusal compare in one assertion.
    EXPECT_EQ(got ? std::optional<std::int64_t>(*got) : std::nullopt, c.want);
  }
}

TEST(Int, RangeAndFallback) {
  const IntRule pool{.min = 2, .max = 100,
                     .invalid_text = "DATABASE_MAX_CONNECTIONS must be between 2 and 100"};
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::int64_t> strict;  // Int with the pool rule; nullopt: refused
    std::int64_t lenient;                // IntOrDefault with default 10
  };
  // The strict column refuses values outside [2, 100], while IntOrDefault passes 1, 101 and -1
  // through unchanged and falls back only on text it cannot parse.
  const Case cases[] = {
      {"unset", std::nullopt, 10, 10},
      {"lower bound", "2", 2, 2},
      {"upper bound", "100", 100, 100},
      {"blanks around", " 20 ", 20, 20},
      {"below", "1", std::nullopt, 1},
      {"above", "101", std::nullopt, 101},
      {"word", "many", std::nullopt, 10},
      {"beyond 64 bits", "99999999999999999999", std::nullopt, 10},
      {"negative passes the parser", "-1", std::nullopt, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["DATABASE_MAX_CONNECTIONS"] = *c.value;
    const Env env = Env::FromMap(vars);
    auto got = Int(env, "DATABASE_MAX_CONNECTIONS", 10, pool);
    if (c.strict) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.strict);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "DATABASE_MAX_CONNECTIONS must be between 2 and 100");
    }
    EXPECT_EQ(IntOrDefault(env, "DATABASE_MAX_CONNECTIONS", 10), c.lenient);
  }
  // With no IntRule the invalid_text is empty, so the message is built from the variable name.
  auto plain = Int(Env::FromMap({{"DRIVE_UPLOAD_MAX_BYTES", "lots"}}), "DRIVE_UPLOAD_MAX_BYTES", 1);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "DRIVE_UPLOAD_MAX_BYTES must be an integer");
}

TEST(Duration, StrictAndFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<Nanos> strict;  // Duration; nullopt: refused
    Nanos fallback;               // PositiveDurationOrDefault with default 15s
  };
  // "0" and "0s" parse to zero for Duration but fall back for the positive reader, and "10"
  // without a unit is refused.
  const Case cases[] = {
      {"unset", std::nullopt, 15s, 15s},
      {"seconds", "90s", 90s, 90s},
      {"compound", "1h30m", 90min, 90min},
      {"fraction", "1.5s", 1500ms, 1500ms},
      {"blanks trimmed", " 2m ", 2min, 2min},
      {"bare zero", "0", 0s, 15s},
      {"zero with unit", "0s", 0s, 15s},
      {"negative", "-1s", -1s, 15s},
      {"no unit", "10", std::nullopt, 15s},
      {"word", "abc", std::nullopt, 15s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["SHUTDOWN_TIMEOUT"] = *c.value;
    const Env env = Env::FromMap(vars);
    auto got = Duration(env, "SHUTDOWN_TIMEOUT", 15s);
    if (c.strict) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.strict);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "SHUTDOWN_TIMEOUT must be a duration");
    }
    EXPECT_EQ(PositiveDurationOrDefault(env, "SHUTDOWN_TIMEOUT", 15s), c.fallback);
  }
}

TEST(SplitList, TrimsAndDropsEmptyItems) {
  // The trailing comma and the ",," produce empty items, which are dropped.
  EXPECT_EQ(SplitList(" a , b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitList("a,a"), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(SplitList(" , ,").empty());
  EXPECT_TRUE(SplitList("").empty());
}

// A small configuration in the shape the programs use: checks in a fixed order.
Status LoadExample(const Env& env, Policy policy) {
  // LOCAL is read first but added last, so its failure is reported after the other checks; PORT
  // goes through IntOrDefault, so unparsable text quietly becomes 9229.
  Violations v(policy);
  auto local = StrictBool(env, "LOCAL", false);
  const std::int64_t port = IntOrDefault(env, "PORT", 9229);
  v.AddIf(env.Get("DATABASE_URL").empty(), "DATABASE_URL is required");
  // Under kStopAtFirst, a missing DATABASE_URL ends the checks here; under kCollectAll Stopped()
  // is always false.
  if (v.Stopped()) return v.status();
  v.AddIf(port < 1 || port > 65535, "PORT must be between 1 and 65535");
  for (const std::string& origin : SplitList(env.Get("ORIGINS"))) {
    // Each bad origin is a separate violation, so "a/b, c ,d/e" adds two and " c " passes once
    // trimmed.
    v.AddIf(origin.find('/') != std::string::npos, StrCat("invalid origin ", origin));
  }
  v.AddIfFailed(local);
  return v.status();
}

TEST(Violations, CollectAllVersusFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    const char* all;    // "" when valid
    const char* first;  // "" when valid
  };
  const Case cases[] = {
      {"valid", {{"DATABASE_URL", "postgres://x"}}, "", ""},
      {"one", {{"DATABASE_URL", "postgres://x"}, {"PORT", "0"}},
       "PORT must be between 1 and 65535", "PORT must be between 1 and 65535"},
      {"all in check order",
       {{"LOCAL", "yes"}, {"PORT", "70000"}, {"ORIGINS", "a/b, c ,d/e"}},
       "DATABASE_URL is required\nPORT must be between 1 and 65535\ninvalid origin a/b\n"
       "invalid origin d/e\nLOCAL must be true or false",
       "DATABASE_URL is required"},
      {"unparsable port is the default, not a violation",
       {{"DATABASE_URL", "x"}, {"PORT", "abc"}, {"LOCAL", "TRUE"}},
       "LOCAL must be true or false", "LOCAL must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env = Env::FromMap(c.vars);
    const Status all = LoadExample(env, Policy::kCollectAll);
    const Status first = LoadExample(env, Policy::kStopAtFirst);
    EXPECT_EQ(all ? std::string() : all.error().Message(), c.all);
    EXPECT_EQ(first ? std::string() : first.error().Message(), c.first);
  }
}

TEST(Violations, JoinedViolationsStayRecognisable) {
  // A static object keeps one address, which is what Is compares.
  static constexpr Sentinel kPortBad{ErrorKind::kInvalidArgument, "port is bad"};
  Violations v(Policy::kCollectAll);
  v.Add("first");
  v.Add(Error(kPortBad));
  EXPECT_FALSE(v.Stopped());
  EXPECT_EQ(v.size(), 2u);
  const Status s = v.status();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kPortBad));
  EXPECT_TRUE(s.error().Is(ErrorKind::kInvalidArgument));

  Violations first(Policy::kStopAtFirst);
  first.Add(Error(kPortBad));
  // The policy drops this message, so size stays 1 and status() reports only kPortBad.
  first.Add("ignored");
  EXPECT_TRUE(first.Stopped());
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(first.status().error().Is(kPortBad));
}

}  // namespace
}  // namespace qor::config
