// The Idempotency-Key rule of the collaboration creates.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

// Each case sets the header only when it is given, then compares the key CollaborationMutation
// returns; a nullopt key means the call must fail with ErrConflict.
TEST(CollaborationMutationKey, Rules) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> key;  // nullopt: refused as a conflict
  };
  // An absent or blank header gives an empty key, not a refusal. Trimming also removes the
  // non-ASCII blanks U+3000 and U+00A0. The 128-byte limit applies after trimming, so a padded
  // 128-byte key passes and a 129-byte key is refused.
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"blank", " \t ", ""},
      {"trimmed", " key-1 ", "key-1"},
      {"unicode blanks", "\xE3\x80\x80key-1\xC2\xA0", "key-1"},
      {"128 bytes", std::string(128, 'k'), std::string(128, 'k')},
      {"128 bytes after trimming", "  " + std::string(128, 'k') + "  ", std::string(128, 'k')},
      {"129 bytes", std::string(129, 'k'), std::nullopt},
      {"NUL", std::string("a\0b", 3), std::nullopt},
      {"CR", "a\rb", std::nullopt},
      {"LF", "a\nb", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::net::Request req;
    if (c.header) req.headers.Set("Idempotency-Key", *c.header);
    auto m = Server::CollaborationMutation(req);
    // ASSERT_FALSE guards error() so it is never read from a successful result, and continue skips
    // the key comparison for refused cases.
    if (!c.key) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().Is(domain::ErrConflict));
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->idempotency_key, *c.key);
  }
}

}  // namespace
}  // namespace keelhouse::httpapi
