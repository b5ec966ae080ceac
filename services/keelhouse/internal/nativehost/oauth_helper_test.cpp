/*
 * Checks serveOAuthHelper against the helper files on disk. Every route must return its file's
 * exact bytes and the expected headers for GET. For HEAD it must return the same headers, an empty
 * body and the file length. Other methods must get 405, and other paths must be declined with the
 * reply left as it was.
 */
#include "services/keelhouse/internal/nativehost/oauth_helper.hpp"

#include <gtest/gtest.h>

#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

// Directory of the source helper files, supplied at build time, so the embedded copy is compared
// with the original bytes.
constexpr std::string_view kHelperDir = NATIVEHOST_HELPER_DIR;

qor::net::Request Req(std::string method, std::string path) {
  qor::net::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // No query is set, so the target equals the path.
  r.target = r.path;
  return r;
}

TEST(ServeOAuthHelperTest, FourRoutesWithTheirHeaders) {
  struct Case {
    const char* path;
    const char* file;
    const char* content_type;
  };
  const Case cases[] = {
      {"/connect/oauth", "page.html", "text/html; charset=utf-8"},
      {"/connect/oauth.js", "page.js", "text/javascript; charset=utf-8"},
      {"/connect/oauth.css", "page.css", "text/css; charset=utf-8"},
      {"/connect/oauth-mark.png", "mark.png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string source(kHelperDir);
    source.append("/").append(c.file);
    const std::string bytes = testing::ReadAll(source);
    // An empty source file would let an empty body pass the comparison below.
    ASSERT_FALSE(bytes.empty());
    qor::net::Response get;
    ASSERT_TRUE(serveOAuthHelper(get, Req("GET", c.path)));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, bytes);
    EXPECT_EQ(get.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(get.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(get.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(get.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(get.headers.Get("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self'; "
              "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
    EXPECT_EQ(get.headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");

    qor::net::Response head;
    ASSERT_TRUE(serveOAuthHelper(head, Req("HEAD", c.path)));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.headers.Get("Content-Type"), c.content_type);
    // HEAD must carry the GET body's length, taken here from the source file's size.
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(head.headers.Get("Content-Security-Policy"),
              get.headers.Get("Content-Security-Policy"));
  }
}

TEST(ServeOAuthHelperTest, OtherMethodsAndPaths) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    qor::net::Response r;
    ASSERT_TRUE(serveOAuthHelper(r, Req(method, "/connect/oauth")));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD");
    EXPECT_EQ(r.body, "Method not allowed");
  }
  // A trailing slash, wrong case, a prefix, a bare file name and the root must all miss the route
  // table.
  for (const char* path : {"/connect/oauth/", "/connect/oauth.js/", "/connect", "/connect/OAUTH",
                           "/connect/page.html", "/"}) {
    SCOPED_TRACE(path);
    qor::net::Response r;
    // A sentinel status shows that a declined path leaves the reply untouched.
    r.status = 299;
    EXPECT_FALSE(serveOAuthHelper(r, Req("GET", path)));
    EXPECT_EQ(r.status, 299);
  }
  // A query is not part of the path.
  auto with_query = Req("GET", "/connect/oauth");
  // Routing looks only at path, so the query does not change the match.
  with_query.raw_query = "provider=shopify&phase=launch";
  with_query.has_query = true;
  qor::net::Response r;
  EXPECT_TRUE(serveOAuthHelper(r, with_query));
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace keelhouse::nativehost
