/*
 * Checks decodeRuntimeSessionAncestry against a table of runtime answers, all sharing one
 * requested list; each result is flattened to text (the chains on success, or the error message)
 * and compared, and every error must be of the internal kind.
 */
#include "services/keelhouse/internal/httpapi/session_ancestry.hpp"

#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"

namespace keelhouse::httpapi {
namespace {

// A JSON array of n ids "ses_p1" ... "ses_p<n>".
std::string Chain(int n) {
  std::string out = "[";
  // Chain(3) gives ["ses_p1","ses_p2","ses_p3"]; a comma goes before every id but the first.
  for (int i = 1; i <= n; ++i) qor::StrAppend(out, i > 1 ? "," : "", "\"ses_p", i, "\"");
  return out + "]";
}

TEST(DecodeRuntimeSessionAncestry, Answers) {
  // ses_a appears twice, so the size limit is two distinct ids and three entries exceed it.
  const std::vector<std::string> requested = {"ses_a", "ses_b", "ses_a"};
  struct Case {
    const char* name;
    std::string body;
    // The decoded chains as "id=p1,p2;..." in key order, or the error text.
    std::string want;
  };
  // Cases cover the chain bounds of 16 and 17, absent, null and empty maps that decode to nothing,
  // and strict decoding errors whose text comes from the JSON decoder.
  const Case kCases[] = {
      {"two chains", R"({"ancestries":{"ses_b":["ses_r"],"ses_a":["ses_p","ses_r"]}})",
       "ses_a=ses_p,ses_r;ses_b=ses_r;"},
      {"a chain of 16", qor::StrCat(R"({"ancestries":{"ses_a":)", Chain(16), "}}"),
       qor::StrCat("ses_a=", "ses_p1,ses_p2,ses_p3,ses_p4,ses_p5,ses_p6,ses_p7,ses_p8,ses_p9,",
                   "ses_p10,ses_p11,ses_p12,ses_p13,ses_p14,ses_p15,ses_p16;")},
      {"null ancestries", R"({"ancestries":null})", ""},
      {"absent ancestries", "{}", ""},
      {"an empty map", R"({"ancestries":{}})", ""},
      {"a chain of 17", qor::StrCat(R"({"ancestries":{"ses_a":)", Chain(17), "}}"),
       "invalid runtime session ancestry"},
      {"an empty chain", R"({"ancestries":{"ses_a":[]}})", "invalid runtime session ancestry"},
      {"a null chain", R"({"ancestries":{"ses_a":null}})", "invalid runtime session ancestry"},
      {"the child in its own chain", R"({"ancestries":{"ses_a":["ses_p","ses_a"]}})",
       "invalid runtime session ancestry"},
      {"a repeated id", R"({"ancestries":{"ses_a":["ses_p","ses_r","ses_p"]}})",
       "invalid runtime session ancestry"},
      {"an id outside the pattern", R"({"ancestries":{"ses_a":["_ses_p"]}})",
       "invalid runtime session ancestry"},
      {"an unrequested key", R"({"ancestries":{"ses_c":["ses_r"]}})",
       "invalid runtime session ancestry"},
      {"more entries than requested ids",
       R"({"ancestries":{"ses_a":["ses_r"],"ses_b":["ses_r"],"ses_c":["ses_r"]}})",
       "invalid runtime session ancestry"},
      {"an undeclared top-level key", R"({"ancestries":{},"extra":true})",
       "decode runtime session ancestry: json: unknown field \"extra\""},
      {"trailing data", R"({"ancestries":{}} {})",
       "decode runtime session ancestry: trailing data"},
      {"a chain of numbers", R"({"ancestries":{"ses_a":[1]}})",
       "decode runtime session ancestry: json: cannot decode number into field "
       "\"ancestries.ses_a[0]\" of type string"},
  };
  for (const Case& c : kCases) {
    // Names the failing case in assertion output.
    SCOPED_TRACE(c.name);
    auto got = decodeRuntimeSessionAncestry(c.body, requested);
    std::string text;
    if (got) {
      // The map iterates in key order, so ses_a prints before ses_b even when the body lists ses_b
      // first.
      for (const auto& [id, chain] : *got) {
        qor::StrAppend(text, id, "=");
        for (std::size_t i = 0; i < chain.size(); ++i) qor::StrAppend(text, i ? "," : "", chain[i]);
        text += ";";
      }
    } else {
      text = got.error().Message();
      // Decoder failures are wrapped as internal too, not only the validity check.
      EXPECT_TRUE(got.error().Is(qor::ErrorKind::kInternal));
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace keelhouse::httpapi
