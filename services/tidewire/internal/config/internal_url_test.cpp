/*
 * Table-driven test of parseInternalURL under the label "authorization service". Each raw URL must
 * either be accepted with the expected path or be rejected with exactly the expected message. The
 * cases cover case-insensitive schemes and hosts, surrounding spaces, a trailing dot, IPv4-mapped
 * loopback and both service DNS forms. They also cover userinfo, non-empty fragments, foreign
 * schemes and host-less input.
 */
#include "services/tidewire/internal/config/internal_url.hpp"

#include <gtest/gtest.h>

namespace tidewire::config {
namespace {

TEST(ParseInternalURL, Cases) {
  const char* kLoopback = "authorization service URL must use loopback or Kubernetes service DNS";
  const char* kUnsafe = "authorization service URL is unsafe";
  struct Case {
    const char* raw;
    const char* error;  // "" when accepted
    // Compared only for accepted cases; defaults to empty.
    const char* path = "";
  };
  const Case cases[] = {
      {"HTTP://LOCALHOST.:8080/x", "", "/x"},
      {" http://127.0.0.1:8080/internal/v1/authorize?a=1 ", "", "/internal/v1/authorize"},
      {"http://[::1]:9", ""},
      {"http://[::ffff:127.0.0.2]", ""},
      {"https://keelhouse.qor.svc", ""},
      {"http://keelhouse.qor.svc.cluster.local:8080", ""},
      {"http://10.0.0.5:8080", kLoopback},
      {"http://[::2]:8080", kLoopback},
      {"http://keelhouse.cluster.local", kLoopback},
      {"http://example.com", kLoopback},
      {"http://user:pw@127.0.0.1:8080", kUnsafe},
      {"http://127.0.0.1:8080/#frag", kUnsafe},
      {"http://127.0.0.1:8080/#", "", "/"},
      {"ftp://127.0.0.1/x", kUnsafe},
      {"", "authorization service URL is invalid"},
      {"/just/a/path", "authorization service URL is invalid"},
      {"http:///nohost", "authorization service URL is invalid"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the raw URL, since one test runs every case.
    SCOPED_TRACE(c.raw);
    auto got = parseInternalURL(c.raw, "authorization service");
    // An accepted URL maps to the empty message, so one comparison covers both outcomes; ASSERT
    // ends the test before a rejected result's path is read.
    ASSERT_EQ(got ? "" : got.error().Message(), c.error);
    if (got) {
      EXPECT_EQ(got->path, c.path);
    }
  }
}

}  // namespace
}  // namespace tidewire::config
