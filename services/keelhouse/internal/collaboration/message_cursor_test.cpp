/*
 * Tests the cursor format: the round trip, the empty cursor, and refusal of every non-canonical
 * spelling with the single error text and kind. It also covers the id length limit, encode
 * refusals and how whole seconds are written. Expected cursors are built by hand from plain text,
 * so each test pins the exact encoded form.
 */
#include "services/keelhouse/internal/collaboration/message_cursor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

// Adds 500ms to a whole second, so the fraction must come out as ".5".
qor::Time May1At10Half() {
  auto t = qor::timefmt::ParseRFC3339("2024-05-01T10:00:00Z");
  EXPECT_TRUE(t);
  return *t + 500ms;
}

// Unpadded base64url, the only form DecodeMessageCursor accepts.
std::string Raw(std::string_view plain) {
  return qor::crypto::Base64Encode(plain, qor::crypto::Base64Form::kRawUrl);
}

TEST(MessageCursor, RoundTripsTimeWithFractionAndID) {
  auto cursor = EncodeMessageCursor(May1At10Half(), "msg_1");
  ASSERT_TRUE(cursor) << cursor.error().Message();
  // The formatter drops trailing fraction zeros, leaving ".5", and the encoding carries no "="
  // padding.
  EXPECT_EQ(*cursor, Raw("2024-05-01T10:00:00.5Z\nmsg_1"));
  EXPECT_EQ(cursor->find('='), std::string::npos);
  auto decoded = DecodeMessageCursor(*cursor);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->created_at, May1At10Half());
  EXPECT_EQ(decoded->id, "msg_1");
}

TEST(MessageCursor, EmptyIsTheZeroCursor) {
  auto decoded = DecodeMessageCursor("");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->Zero());
  EXPECT_TRUE(decoded->id.empty());
}

TEST(MessageCursor, RefusesNonCanonicalText) {
  const std::string good = Raw("2024-05-01T10:00:00.5Z\nmsg_1");
  struct Case {
    const char* name;
    std::string cursor;
  };
  // Each case breaks one rule: padding, white space, line count, an id rule, the canonical time,
  // the alphabet or the length. The last case is refused on length before any decoding.
  const Case cases[] = {
      {"numeric zone", Raw("2024-05-01T10:00:00.5+00:00\nmsg_1")},
      {"trailing fraction zero", Raw("2024-05-01T10:00:00.50Z\nmsg_1")},
      {"padding",
       qor::crypto::Base64Encode("2024-05-01T10:00:00.5Z\nmsg_1", qor::crypto::Base64Form::kUrl)},
      {"one padding character", good + "="},
      {"leading blank", " " + good},
      {"trailing blank", good + " "},
      {"three lines", Raw("2024-05-01T10:00:00.5Z\nmsg_1\nmore")},
      {"one line", Raw("2024-05-01T10:00:00.5Z")},
      {"id starting with underscore", Raw("2024-05-01T10:00:00.5Z\n_x")},
      {"empty id", Raw("2024-05-01T10:00:00.5Z\n")},
      {"id with a dot", Raw("2024-05-01T10:00:00.5Z\nmsg.1")},
      {"id of 129 characters", Raw("2024-05-01T10:00:00.5Z\n" + std::string(129, 'a'))},
      {"not a time", Raw("yesterday\nmsg_1")},
      {"standard alphabet", qor::crypto::Base64Encode("2024-05-01T10:00:00.5Z\n?>?msg",
                                                      qor::crypto::Base64Form::kRawStd)},
      {"513 characters", std::string(513, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeMessageCursor(c.cursor);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Message(), "invalid_message_cursor");
    EXPECT_TRUE(decoded.error().Is(qor::ErrorKind::kInvalidArgument));
  }
}

// A 128-character id, the longest allowed, must still encode within the 512-character limit and
// decode back unchanged.
TEST(MessageCursor, LongestValidIDStillFits) {
  auto cursor = EncodeMessageCursor(May1At10Half(), std::string(128, 'z'));
  ASSERT_TRUE(cursor);
  EXPECT_LE(cursor->size(), 512u);
  auto decoded = DecodeMessageCursor(*cursor);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, std::string(128, 'z'));
}

// Each case breaks one encode rule: a zero time, an empty id, a blank, a leading dash, or an id
// over 128 characters.
TEST(MessageCursor, EncodeRefuses) {
  struct Case {
    const char* name;
    qor::Time at;
    std::string id;
  };
  const Case cases[] = {
      {"zero time", qor::Time{}, "msg_1"},
      {"empty id", May1At10Half(), ""},
      {"id with a blank", May1At10Half(), "msg 1"},
      {"id starting with a dash", May1At10Half(), "-msg"},
      {"id of 129 characters", May1At10Half(), std::string(129, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cursor = EncodeMessageCursor(c.at, c.id);
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error().Message(), "invalid_message_cursor");
  }
}

// A whole second is written without a fraction, so ".0Z" is not canonical and decoding refuses it.
TEST(MessageCursor, WholeSecondsHaveNoFraction) {
  auto t = qor::timefmt::ParseRFC3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE(t);
  auto cursor = EncodeMessageCursor(*t, "msg-2");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, Raw("2024-05-01T10:00:00Z\nmsg-2"));
  EXPECT_FALSE(DecodeMessageCursor(Raw("2024-05-01T10:00:00.0Z\nmsg-2")));
}

}  // namespace
}  // namespace keelhouse::collaboration
