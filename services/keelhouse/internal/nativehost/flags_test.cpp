/*
 * Exercises the flag parser through a helper that registers a string, a boolean and an integer
 * flag and collects everything written to the output. One table checks accepted argument forms
 * against the resulting values and leftovers, with nothing written out. The other checks that each
 * bad input yields its exact error and writes that error followed by the full usage text.
 */
#include "services/keelhouse/internal/nativehost/flags.hpp"

#include <gtest/gtest.h>

namespace keelhouse::nativehost {
namespace {

using Args = std::vector<std::string>;

// Field defaults equal the registered defaults, so the constructor's write of each default leaves
// them unchanged.
struct Parsed {
  std::string text = "t";
  bool flag = false;
  std::int64_t number = 7;
  std::string output;
  qor::Result<std::vector<std::string>> rest = std::vector<std::string>{};
};

Parsed ParseArgs(const Args& args) {
  Parsed p;
  // The callback appends to p.output, which holds everything the parser wrote.
  FlagSet set("Test Set", [&](std::string_view s) { p.output += s; });
  set.String("text", &p.text, "t", "Some text");
  set.Bool("flag", &p.flag, false, "A switch");
  set.Int("number", &p.number, 7, "A number");
  p.rest = set.Parse(args);
  return p;
}

TEST(FlagSet, Forms) {
  struct Case {
    const char* name;
    Args args;
    std::string text;
    bool flag;
    std::int64_t number;
    Args rest;
  };
  // Each row gives the arguments, the expected text, flag and number, and the leftovers after the
  // flags.
  const Case kCases[] = {
      {"defaults", {}, "t", false, 7, {}},
      {"one dash, next argument", {"-text", "v"}, "v", false, 7, {}},
      {"two dashes, equals", {"--text=v=w"}, "v=w", false, 7, {}},
      {"empty value after equals", {"--text="}, "", false, 7, {}},
      {"bare boolean", {"--flag"}, "t", true, 7, {}},
      {"boolean with value", {"-flag=false"}, "t", false, 7, {}},
      {"boolean takes no next argument", {"-flag", "false"}, "t", true, 7, {"false"}},
      {"integer", {"--number", "-3"}, "t", false, -3, {}},
      {"stops at a non-flag", {"-text", "a", "word", "-flag"}, "a", false, 7, {"word", "-flag"}},
      {"a lone dash is no flag", {"-", "-flag"}, "t", false, 7, {"-", "-flag"}},
      {"double dash ends and is consumed", {"--", "-flag"}, "t", false, 7, {"-flag"}},
      {"a value may look like a flag", {"--text", "--flag"}, "--flag", false, 7, {}},
      {"last one wins", {"-number=1", "-number=2"}, "t", false, 2, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed p = ParseArgs(c.args);
    ASSERT_TRUE(p.rest) << p.rest.error().Message();
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.flag, c.flag);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(*p.rest, c.rest);
    // A successful parse writes nothing to the output.
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSet, ErrorsPrintTheMessageAndTheUsage) {
  struct Case {
    const char* name;
    Args args;
    const char* error;
  };
  const Case kCases[] = {
      {"undefined", {"--nope"}, "flag provided but not defined: -nope"},
      {"undefined with value", {"-nope=1"}, "flag provided but not defined: -nope"},
      {"missing value", {"--text"}, "flag needs an argument: -text"},
      {"bad integer", {"--number", "x"}, "invalid value \"x\" for flag -number: parse error"},
      {"integer out of range",
       {"--number=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -number: value out of range"},
      {"bad boolean", {"--flag=yes"}, "invalid boolean value \"yes\" for flag -flag: parse error"},
      {"three dashes", {"---text"}, "bad flag syntax: ---text"},
      {"help", {"-h"}, "flag: help requested"},
      {"help long", {"--help"}, "flag: help requested"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed p = ParseArgs(c.args);
    ASSERT_FALSE(p.rest);
    EXPECT_EQ(p.rest.error().Message(), c.error);
    // The usage lists the flags by name; -flag has no type word and no default because its false
    // default is stored as empty text, while "t" appears quoted.
    EXPECT_EQ(p.output, std::string(c.error) + "\n" +
                            "Usage of Test Set:\n"
                            "  -flag\n    \tA switch\n"
                            "  -number int\n    \tA number (default 7)\n"
                            "  -text string\n    \tSome text (default \"t\")\n");
  }
}

}  // namespace
}  // namespace keelhouse::nativehost
