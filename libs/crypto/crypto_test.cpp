/*
 * Checks the crypto functions against published vectors and against the inputs they must refuse:
 * digests, HMAC, PBKDF2, hex, random bytes, AES-GCM sealing and opening, comparison and wiping.
 * Table-driven tests name each row with SCOPED_TRACE, so a failure shows which case broke. One
 * test calls the digests from four threads at once and expects the same answers as the main
 * thread. AES-GCM tests share one fixed 32-byte key and check every failed open for ErrDecrypt.
 */
#include "libs/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qor::crypto {
namespace {

// Hex text of a successful result, or "error: " plus the message, so a failed call shows its
// reason in the EXPECT_EQ mismatch instead of just failing.
std::string Hex(const Result<std::string>& r) { return r ? HexEncode(*r) : "error: " + r.error().Message(); }

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw form is 32 bytes, half the length of the 64-digit hex form above.
  EXPECT_EQ(Sha256("abc").size(), kSha256Size);
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;
  };
  // The third empty-key row comes after the 100-byte key, so a key left over from an earlier call
  // would change its MAC away from the first empty-key row.
  const Case cases[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Keys change from call to call, empty and longer than a block included.
      {"empty key", "", "x", "4cbc96099a6467ce002461f10549b4898265ebe6188b45efacc44293516e62c4"},
      {"long key", std::string(100, 'k'), "x",
       "8c1858bff6cf9cb73708b4b54f43bca6e1b8b4c3380760dc009001b265b64c6f"},
      {"empty key again", "", "x",
       "4cbc96099a6467ce002461f10549b4898265ebe6188b45efacc44293516e62c4"},
  };
  // Every row goes through the same HmacSha256 call, one after another, so the key changes between
  // consecutive calls.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.mac);
  }
  // An empty key is a valid HMAC key, distinct from a one-byte zero key.
  EXPECT_EQ(HmacSha256("", "x").size(), 32u);
  EXPECT_NE(HmacSha256("", "x"), HmacSha256(std::string(1, '\0') + "y", "x"));
}

// Digests are computed with per-thread state: other threads get the same answers.
TEST(Digests, SameOnEveryThread) {
  // Expected answers are computed once on the main thread, and each worker compares against them.
  const std::string sha = Sha256Hex("abc");
  const std::string mac = HexEncode(HmacSha256("Jefe", "what do ya want for nothing?"));
  std::vector<std::thread> threads;
  // Atomic because all four workers increment it concurrently.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (Sha256Hex("abc") != sha) ++wrong;
        if (HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")) != mac) ++wrong;
        // A different key on every iteration makes each thread's key change between calls while
        // other threads use theirs.
        if (HmacSha256(std::to_string(i), "x").size() != 32) ++wrong;
      }
    });
  }
  // Join before reading the counter, so every increment is counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Pbkdf2Sha256, PublishedVectors) {
  struct Case {
    const char* name;
    std::string password;
    std::string salt;
    int iterations;
    std::size_t size;
    const char* key;
  };
  // The 40-byte row asks for more than one 32-byte SHA-256 output, so PBKDF2 has to produce and
  // join a second block.
  const Case cases[] = {
      {"one iteration", "password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"two iterations", "password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"4096 iterations", "password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"long inputs, 40 bytes", "passwordPASSWORDpassword",
       "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Pbkdf2Sha256(c.password, c.salt, c.iterations, c.size)), c.key);
  }
  // Zero iterations and a zero key size are refused, as the header states: the result converts to
  // false.
  EXPECT_FALSE(Pbkdf2Sha256("p", "s", 0, 32));
  EXPECT_FALSE(Pbkdf2Sha256("p", "s", 1, 0));
}

TEST(Hex, RoundTripAndRefusals) {
  // The input is built with an explicit length of 3, so the leading zero byte is kept.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  // Mixed case decodes, and the output is the same bytes as the lower-case form would give.
  auto upper = HexDecode("00FFaB");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, std::string("\x00\xff\xab", 3));
  // "abc" fails on its odd length and "zz" on a character that is not a hexadecimal digit.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(RandomBytes, LengthAndVariety) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two 32-byte draws that match would be a 1 in 2^256 event, so any match points to a broken
  // source.
  EXPECT_NE(*a, *b);
  // Zero bytes is a valid request that succeeds and returns an empty string, not an error.
  auto none = RandomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// 32 bytes, the length the AES-256 functions require.
const std::string kKey(32, '\x42');

TEST(AesGcm, NistVectorWithExplicitNonce) {
  // AES-256 with a zero key and zero nonce over 16 zero bytes (GCM specification, test 14).
  auto sealed = AesGcmSealWithNonce(std::string(32, '\0'), std::string(12, '\0'),
                                    std::string(16, '\0'), "");
  // 16 bytes of ciphertext followed by the 16-byte tag, so 64 hex digits.
  EXPECT_EQ(Hex(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto empty = AesGcmSealWithNonce(std::string(32, '\0'), std::string(12, '\0'), "", "");
  // With empty plaintext the sealed result is the 16-byte tag alone.
  EXPECT_EQ(Hex(empty), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST(AesGcm, RoundTripWithAssociatedData) {
  auto sealed = AesGcmSeal(kKey, "secret credential", "installation:42");
  ASSERT_TRUE(sealed);
  // 12-byte nonce + 17 bytes of "secret credential" + 16-byte tag = 45 bytes; GCM ciphertext is as
  // long as the plaintext.
  EXPECT_EQ(sealed->size(), kGcmNonceSize + 17 + kGcmTagSize);
  auto opened = AesGcmOpen(kKey, *sealed, "installation:42");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "secret credential");

  // Two seals of the same text differ: the nonce is fresh each time.
  auto again = AesGcmSeal(kKey, "secret credential", "installation:42");
  ASSERT_TRUE(again);
  // Only the nonce prefixes are compared, since a fresh nonce is what makes the two seals differ.
  EXPECT_NE(sealed->substr(0, kGcmNonceSize), again->substr(0, kGcmNonceSize));

  auto empty = AesGcmSeal(kKey, "", "");
  ASSERT_TRUE(empty);
  auto opened_empty = AesGcmOpen(kKey, *empty, "");
  ASSERT_TRUE(opened_empty);
  EXPECT_EQ(*opened_empty, "");
}

TEST(AesGcm, OpenFailsCleanly) {
  auto sealed = AesGcmSeal(kKey, "secret credential", "installation:42");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  // Offset kGcmNonceSize is the first ciphertext byte, just past the nonce.
  flipped[kGcmNonceSize] ^= 0x01;
  struct Case {
    const char* name;
    std::string key;
    std::string sealed;
    std::string ad;
  };
  const Case cases[] = {
      {"other associated data", kKey, *sealed, "installation:43"},
      {"missing associated data", kKey, *sealed, ""},
      {"wrong key", std::string(32, '\x43'), *sealed, "installation:42"},
      {"altered ciphertext", kKey, flipped, "installation:42"},
      {"truncated tag", kKey, sealed->substr(0, sealed->size() - 1), "installation:42"},
      {"shorter than nonce and tag", kKey, sealed->substr(0, kGcmNonceSize + kGcmTagSize - 1),
       "installation:42"},
      {"empty", kKey, "", "installation:42"},
  };
  // Every row, including input too short to hold a nonce and a tag and empty input, must fail with
  // ErrDecrypt rather than some other error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AesGcmOpen(c.key, c.sealed, c.ad);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(ErrDecrypt));
  }
  // A key of the wrong size is an argument error, so it must not be reported as ErrDecrypt.
  auto short_key = AesGcmOpen("short", *sealed, "installation:42");
  ASSERT_FALSE(short_key);
  EXPECT_FALSE(short_key.error().Is(ErrDecrypt));
  // An 11-byte nonce is refused, because sealing requires exactly 12.
  EXPECT_FALSE(AesGcmSealWithNonce(kKey, "short nonce", "x", ""));
}

TEST(Compare, ConstantTimeAndDigest) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"equal", "token-value", "token-value", true},
      {"last byte differs", "token-value", "token-valuf", false},
      {"prefix", "token", "token-value", false},
      {"both empty", "", "", true},
      {"embedded NUL", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  // Both comparisons must give the same verdict on every row, including the row where lengths
  // differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    EXPECT_EQ(DigestEqual(c.a, c.b), c.equal);
  }
}

TEST(Wipe, ZeroesTheBufferItKeeps) {
  std::string secret(64, 'k');
  const char* buffer = secret.data();
  // Wipe both zeroes the bytes and empties the string.
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
  // clear() keeps the allocation, so the old bytes are still there to inspect.
  ASSERT_EQ(secret.data(), buffer);
  // All 64 old bytes read as zero through the pointer taken before the wipe.
  EXPECT_EQ(std::string_view(buffer, 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace qor::crypto
