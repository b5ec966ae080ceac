/*
 * Table tests for the public OAuth callback query and for the return URL a connector flow sends
 * the user back to. The callback needs a single non-empty state and exactly one of code or error.
 * A code over 16384 bytes, an error over 256 bytes or a code holding a line break is refused.
 * Return URLs must carry a scheme, keep their fragment, list their parameters in sorted order and
 * replace any parameter already present instead of repeating it.
 */
#include "services/keelhouse/internal/httpapi/connector_oauth.hpp"

#include <gtest/gtest.h>

namespace keelhouse::httpapi {
namespace {

using Params = std::map<std::string, std::vector<std::string>>;

TEST(ConnectorOAuthCallbackQuery, Table) {
  struct Case {
    const char* name;
    Params values;
    const char* error;
  };
  // Oversized or line-broken values are reported with the same "supplied exactly once" message as
  // a wrong count, so these cases compare against that text.
  const Case cases[] = {
      {"code", {{"state", {"s"}}, {"code", {"c"}}}, ""},
      {"error", {{"state", {"s"}}, {"error", {"access_denied"}}}, ""},
      {"both", {{"state", {"s"}}, {"code", {"c"}}, {"error", {"e"}}},
       "supply exactly one of code or error"},
      {"neither", {{"state", {"s"}}}, "supply exactly one of code or error"},
      {"state twice", {{"state", {"s", "s"}}, {"code", {"c"}}}, "state must be supplied exactly once"},
      {"empty state", {{"state", {""}}, {"code", {"c"}}}, "state must be supplied exactly once"},
      {"no state", {{"code", {"c"}}}, "state must be supplied exactly once"},
      {"code of 16385 bytes", {{"state", {"s"}}, {"code", {std::string(16385, 'c')}}},
       "code must be supplied exactly once"},
      {"code of 16384 bytes", {{"state", {"s"}}, {"code", {std::string(16384, 'c')}}}, ""},
      {"error of 257 bytes", {{"state", {"s"}}, {"error", {std::string(257, 'e')}}},
       "error must be supplied exactly once"},
      {"code with a line break", {{"state", {"s"}}, {"code", {"a\nb"}}},
       "code must be supplied exactly once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = parsePublicOAuthCallback(c.values);
    // A success maps to the empty string, so one comparison covers both accepted and refused
    // cases.
    EXPECT_EQ(q ? "" : q.error().Message(), c.error);
  }
  // The accepted value keeps its surrounding blanks, while a value made only of blanks is refused
  // as invalid rather than as a cardinality error.
  auto value = exactOAuthQueryValue({{"code", {" c "}}}, "code", 10);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, " c ");
  EXPECT_EQ(exactOAuthQueryValue({{"code", {"c", "d"}}}, "code", 10).error().Message(),
            "OAuth query parameter has invalid cardinality");
  EXPECT_EQ(exactOAuthQueryValue({{"code", {"  "}}}, "code", 10).error().Message(),
            "OAuth query parameter is invalid");
}

TEST(ConnectorOAuthReturn, Table) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;  // null: refused
  };
  // Sorting places connected and connection_id between existing names, e.g. a=2 and z=1 become a,
  // connected, connection_id, z, with the fragment kept at the end.
  const Case cases[] = {
      {"plain", "qor-app://renderer/connectors", "qor-app://renderer/connectors?connected=github&"
                                                 "connection_id=conn_1"},
      {"existing parameter sorted in", "https://app.test/done?z=1&a=2#frag",
       "https://app.test/done?a=2&connected=github&connection_id=conn_1&z=1#frag"},
      {"present value replaced, not repeated", "https://app.test/done?connected=x&connected=y",
       "https://app.test/done?connected=github&connection_id=conn_1"},
      {"no scheme", "/done", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = oauthSuccessReturn(c.url, "github", "conn_1");
    if (c.want == nullptr) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, c.want);
  }
  // A blank connection id, or a status value holding a line break, makes the builder fail instead
  // of producing a URL.
  EXPECT_FALSE(oauthSuccessReturn("https://app.test/", "github", " "));
  EXPECT_FALSE(oauthReturnWithStatus("https://app.test/", "k", "a\nb"));
  auto cancelled = oauthReturnWithStatus("https://app.test/x?b=1", "connection_error", "cancelled");
  ASSERT_TRUE(cancelled);
  // The status parameter sorts after the existing b=1, so it is appended behind it.
  EXPECT_EQ(*cancelled, "https://app.test/x?b=1&connection_error=cancelled");
}

}  // namespace
}  // namespace keelhouse::httpapi
