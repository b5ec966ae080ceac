#include "services/keelhouse/internal/config/url.hpp"

#include <gtest/gtest.h>

namespace keelhouse::config {
namespace {

TEST(RedactURL, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"password", "postgres://qor:s3cret@127.0.0.1:5432/qor",
       "postgres://qor:xxxxx@127.0.0.1:5432/qor"},
      {"empty password", "postgres://qor:@h/db", "postgres://qor:xxxxx@h/db"},
      {"user only", "postgres://qor@h/db", "postgres://qor@h/db"},
      {"no user information", "https://h.example/a:b@c", "https://h.example/a:b@c"},
      {"at sign in password", "postgres://u:p@ss@h/db", "postgres://u:xxxxx@h/db"},
      {"query after host", "http://u:p@h?x=1", "http://u:xxxxx@h?x=1"},
      {"not a URL", "host=db password=x", "host=db password=x"},
      {"unparsable", "https://u:pw@h x/", "https://u:xxxxx@h x/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

TEST(RedactError, MasksThePasswordWhereverItShows) {
  const std::string url = "postgres://qor:s%40cret@db/qor";
  const qor::Error plain(qor::ErrorKind::kInvalidArgument, "parse database URL: bad port");
  EXPECT_EQ(RedactError(plain, url).Message(), plain.Message());

  const qor::Error with_url(qor::ErrorKind::kInvalidArgument, "cannot parse " + url + ": bad port");
  qor::Error masked = RedactError(with_url, url);
  EXPECT_EQ(masked.Message(), "cannot parse postgres://qor:xxxxx@db/qor: bad port");
  EXPECT_TRUE(masked.Is(qor::ErrorKind::kInvalidArgument));

  const qor::Error decoded(qor::ErrorKind::kUnavailable, "password \"s@cret\" refused");
  EXPECT_EQ(RedactError(decoded, url).Message(), "password \"xxxxx\" refused");
}

TEST(ParseURL, Parts) {
  auto u = ParseURL("HTTPS://ann:pw@[::1]:8443/a%20b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->hostname, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  struct Case {
    const char* in;
    bool ok;
  };
  const Case kCases[] = {{"qor-app://renderer", true}, {"http://h:abc", false},
                         {"http://[::1", false},       {"/relative", true},
                         {"http://h/a b", false},      {"127.0.0.1:80", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseURL(c.in).has_value(), c.ok);
  }
}

TEST(IsLocalDevelopmentHost, Cases) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case kCases[] = {
      {"localhost", true},     {"LOCALHOST.", true},
      {"app.localhost", true}, {"127.0.0.1", true},
      {"127.8.9.10", true},    {"::1", true},
      {" localhost ", true},   {"localhost.example", false},
      {"mylocalhost", false},  {"10.0.0.1", false},
      {"::2", false},          {"", false},
      {"localhost..", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLocalDevelopmentHost(c.host), c.want);
  }
}

}  // namespace
}  // namespace keelhouse::config
