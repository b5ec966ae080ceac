/*
 * Tests Base64Encode and Base64Decode in four ways. Known encodings in each form must also decode
 * back. Texts that break a strict rule must be refused as invalid arguments, with the exact byte
 * offset in the message. Every length from 0 to 69 must round-trip through all four forms.
 */
#include "libs/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qor::crypto {
namespace {

TEST(Base64, EncodeForms) {
  struct Case {
    const char* name;
    std::string data;
    Base64Form form;
    const char* text;
  };
  // The same three bytes encode to "+/+/" or "-_-_" depending on the form, so this case tells the
  // two alphabets apart.
  const std::string high("\xfb\xff\xbf", 3);  // uses both alphabet-specific characters
  const Case cases[] = {
      {"empty", "", Base64Form::kStd, ""},
      {"std one byte", "f", Base64Form::kStd, "Zg=="},
      {"std two bytes", "fo", Base64Form::kStd, "Zm8="},
      {"std three bytes", "foo", Base64Form::kStd, "Zm9v"},
      {"std six bytes", "foobar", Base64Form::kStd, "Zm9vYmFy"},
      {"raw std one byte", "f", Base64Form::kRawStd, "Zg"},
      {"raw std two bytes", "fo", Base64Form::kRawStd, "Zm8"},
      {"std alphabet", high, Base64Form::kStd, "+/+/"},
      {"url alphabet", high, Base64Form::kUrl, "-_-_"},
      {"url padded", "fo", Base64Form::kUrl, "Zm8="},
      {"raw url", "fo", Base64Form::kRawUrl, "Zm8"},
  };
  // Each row is checked both ways: encoding data must give text, and decoding text must give data
  // back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Encode(c.data, c.form), c.text);
    auto back = Base64Decode(c.text, c.form);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.data);
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* name;
    std::string text;
    Base64Form form;
    std::optional<std::string> data;  // nullopt: refused
  };
  // The refusals cover each strict rule. These are padding in raw forms, missing or extra padding
  // in padded forms, and the other alphabet's characters. Also refused are any white space, NUL or
  // non-ASCII byte, a lone final character, and non-zero unused bits.
  const Case cases[] = {
      {"raw url plain", "Zm8", Base64Form::kRawUrl, "fo"},
      {"raw url refuses padding", "Zm8=", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses double padding", "Zg==", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses std alphabet plus", "+_8", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses std alphabet slash", "-/8", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses newline", "Zm8\n", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses inner CR LF", "Zm\r\n8", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses space", " Zm8", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses NUL", std::string("Zm8\0", 4), Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses non-zero trailing bits", "Zm9", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses lone character", "Zm9vY", Base64Form::kRawUrl, std::nullopt},
      {"raw url refuses non-ASCII", "Zm\xc3\xa9", Base64Form::kRawUrl, std::nullopt},
      {"raw std refuses url alphabet", "-_-_", Base64Form::kRawStd, std::nullopt},
      {"std refuses missing padding", "Zm8", Base64Form::kStd, std::nullopt},
      {"std refuses missing one of two pads", "Zg=", Base64Form::kStd, std::nullopt},
      {"std refuses extra padding", "Zm9v====", Base64Form::kStd, std::nullopt},
      {"std refuses three pads", "Z===", Base64Form::kStd, std::nullopt},
      {"std refuses padding in the middle", "Zg==Zm9v", Base64Form::kStd, std::nullopt},
      {"std refuses non-zero trailing bits", "Zh==", Base64Form::kStd, std::nullopt},
      {"std refuses url alphabet", "-_-_", Base64Form::kStd, std::nullopt},
      {"std refuses trailing newline", "Zm9v\n", Base64Form::kStd, std::nullopt},
      {"url refuses missing padding", "Zm8", Base64Form::kUrl, std::nullopt},
      {"url padded", "Zg==", Base64Form::kUrl, "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Base64Decode(c.text, c.form);
    if (c.data) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.data);
    } else {
      // Reached only when decoding succeeded, so the message can print the decoded bytes.
      ASSERT_FALSE(got) << "decoded to " << *got;
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
    }
  }
}

// The offset names the first bad byte, also inside a whole group after good ones.
TEST(Base64, IllegalByteOffset) {
  // How the offsets arise: "Zm9vYm!y" breaks the second group, and the byte scan finds '!' at 6.
  // The 24-byte text has its newline in the last whole group, at 23. "Zm9vZh==" keeps six body
  // characters after stripping "==" and fails the zero-bits rule at 5, the last of them.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9vYm!y", "illegal base64 data at input byte 6"},
      {"!m9vYmFy", "illegal base64 data at input byte 0"},
      {"Zm9vYmFyZm9vYmFyZm9vYmF\n", "illegal base64 data at input byte 23"},
      {"Zm9vZh==", "illegal base64 data at input byte 5"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto got = Base64Decode(text, Base64Form::kStd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), message);
  }
}

TEST(Base64, RoundTripEveryLength) {
  std::string data;
  // Lengths 0 to 69 hit every remainder modulo 3 many times, exercising each partial-group path of
  // both padded and raw forms.
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    for (Base64Form form :
         {Base64Form::kStd, Base64Form::kRawStd, Base64Form::kUrl, Base64Form::kRawUrl}) {
      auto back = Base64Decode(Base64Encode(data, form), form);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
    // Appended after the checks, so the first pass encodes the empty string; later passes use
    // varying byte values.
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace qor::crypto
