/*
 * Table tests for ParseMediaType and FormatMediaType, plus a round trip through both. Each parse
 * case says whether parsing should succeed and, if it does, gives the expected lowercased type and
 * decoded parameters. SCOPED_TRACE labels each failure with the input or the case name. The
 * round-trip test checks that formatting and then parsing returns the same parameter map.
 */
#include "services/portlatch/internal/providers/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace portlatch::providers {
namespace {

TEST(ParseMediaType, Table) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* value;
    bool ok;
    std::string type;
    Params params;
  };
  // The iso-8859-1 case expects success with no parameters, because an unaccepted extended charset
  // drops the parameter without failing. The title case mixes a quoted piece 0 with a
  // percent-encoded piece 1.
  const Case kCases[] = {
      {"text/plain", true, "text/plain", {}},
      {" Text/Plain ", true, "text/plain", {}},
      {"form-data", true, "form-data", {}},
      {"text/plain; charset=utf-8", true, "text/plain", {{"charset", "utf-8"}}},
      {"text/plain;CHARSET=\"UTF-8\";", true, "text/plain", {{"charset", "UTF-8"}}},
      {"form-data; name=\"a \\\"b\\\"\"", true, "form-data", {{"name", "a \"b\""}}},
      {"form-data; filename*=utf-8''na%C3%AFve.txt",
       true,
       "form-data",
       {{"filename", "na\xc3\xafve.txt"}}},
      {"form-data; filename*=iso-8859-1''x", true, "form-data", {}},
      {"form-data; title*0=\"a \"; title*1*=b%20c", true, "form-data", {{"title", "a b c"}}},
      {"text/", false, "", {}},
      {"/plain", false, "", {}},
      {"text/plain/x", false, "", {}},
      {"text/plain; charset", false, "", {}},
      {"text/plain; charset=\"utf-8", false, "", {}},
      {"text/plain; a=1; A=2", false, "", {}},
      {"", false, "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    auto got = ParseMediaType(c.value);
    // ASSERT stops the case on a success mismatch, so the field checks below run only when a value
    // exists.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->Type, c.type);
    EXPECT_EQ(got->Params, c.params);
  }
}

TEST(FormatMediaType, Table) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* type;
    Params params;
    std::string want;
  };
  // The RFC 2231 case also checks that '%' and space inside a non-ASCII value come out as %25 and
  // %20.
  const Case kCases[] = {
      {"token values sorted",
       "form-data",
       {{"name", "file"}, {"filename", "report.pdf"}},
       "form-data; filename=report.pdf; name=file"},
      {"quoted when not a token",
       "form-data",
       {{"filename", "my \"report\" (1).pdf"}},
       "form-data; filename=\"my \\\"report\\\" (1).pdf\""},
      {"RFC 2231 for non-ASCII",
       "form-data",
       {{"filename", "na\xc3\xafve 100%.txt"}},
       "form-data; filename*=utf-8''na%C3%AFve%20100%25.txt"},
      {"type lower-cased", "Text/Plain", {}, "text/plain"},
      {"bad type", "text/pl ain", {}, ""},
      {"bad name", "text/plain", {{"a b", "x"}}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatMediaType(c.type, c.params), c.want);
  }
}

TEST(MediaType, FormattedValuesReadBack) {
  // The filename mixes high bytes with quotes, so it takes the percent-encoded path, where '"' is
  // escaped as a tspecial and must still decode back exactly.
  const std::map<std::string, std::string> params = {{"filename", "na\xc3\xafve \"x\".txt"},
                                                     {"name", "file"}};
  auto parsed = ParseMediaType(FormatMediaType("form-data", params));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Params, params);
}

}  // namespace
}  // namespace portlatch::providers
