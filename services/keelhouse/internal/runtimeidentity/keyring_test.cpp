/*
 * Exercises LoadAESGCMKeyring on files written to the test temp directory, and the ring's sealing
 * and opening. KeyFile writes content to a unique path and removes it when destroyed. Ring and
 * Member build JSON by plain concatenation with no escaping, so each case controls the exact
 * bytes. FileRules runs a table of file contents against the expected error texts. The other tests
 * cover a missing file, a directory, key text in errors, round trips, the single Decrypt error and
 * rotation.
 */
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"

namespace keelhouse::runtimeidentity {
namespace {

// Two fixed, distinct 32-byte keys, so tests can also open values directly with the library.
const std::string kKey1(32, '\x01');
const std::string kKey2(32, '\x02');

std::string B64(std::string_view raw) { return qor::crypto::Base64Std(raw); }

// A key ring file in the test's own directory, removed at the end.
class KeyFile {
 public:
  // The process id plus a per-process counter keep paths apart across concurrent test processes
  // and across files within one process.
  explicit KeyFile(std::string_view content)
      : path_(::testing::TempDir() + "/keyring_" + std::to_string(::getpid()) + "_" +
              std::to_string(counter_++) + ".json") {
    std::ofstream out(path_, std::ios::trunc | std::ios::binary);
    out << content;
  }
  ~KeyFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Ring("1", v1) yields {"active_version":1,"keys":{"1":"..."}}. The active value is inserted raw,
// so cases can pass quoted text, fractions or out-of-range numbers.
std::string Ring(std::string_view active, std::string_view keys) {
  return std::string("{\"active_version\":") + std::string(active) + ",\"keys\":{" +
         std::string(keys) + "}}";
}

std::string Member(std::string_view version, std::string_view value) {
  return "\"" + std::string(version) + "\":\"" + std::string(value) + "\"";
}

// The file is removed when Load returns, after loading. A load failure aborts the binary because
// there is no ring to return, and the EXPECT prints the error first.
AESGCMKeyring Load(std::string_view content) {
  KeyFile file(content);
  auto ring = LoadAESGCMKeyring(file.path());
  EXPECT_TRUE(ring) << ring.error().Message();
  if (!ring) std::abort();
  return std::move(*ring);
}

constexpr const char* kUnreadable = "model credential keyring is unreadable";
constexpr const char* kInvalid = "model credential keyring is invalid";
constexpr const char* kBadVersion = "model credential keyring has an invalid version";
constexpr const char* kBadKey = "model credential keyring keys must be 32-byte base64 values";
constexpr const char* kMissing = "model credential keyring active version is missing";

TEST(LoadAESGCMKeyring, FileRules) {
  const std::string key1 = B64(kKey1);
  const std::string v1 = Member("1", key1);
  // A valid ring padded with spaces to exactly n bytes.
  auto padded = [&](std::size_t n) {
    std::string s = Ring("1", v1);
    // n must be at least the ring's own length, or the subtraction wraps; the cases use 65536 and
    // 65537.
    s.append(n - s.size(), ' ');
    return s;
  };
  // 32 bytes whose standard and URL-safe texts differ.
  const std::string slashes(32, '\xff');
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // nullptr: loads with active version 1
  };
  // Several results follow from where each check sits. 4294967297 decodes and then fails the range
  // check, so it reports missing rather than invalid. A null key passes decoding and fails at the
  // key check. Without a keys member the file decodes, leaving the active version without a key.
  // 32 bytes encode to 44 characters ending in one "=", so the 43-character case lacks only its
  // pad.
  const Case kCases[] = {
      {"the supervisor's file", Ring("1", v1), nullptr},
      {"other members ignored",
       "{\"note\":[1,{}],\"active_version\":1,\"keys\":{" + v1 + "},\"x\":null}", nullptr},
      {"exactly 65536 bytes", padded(65536), nullptr},
      {"65537 bytes", padded(65537), kUnreadable},
      {"empty file", "", kInvalid},
      {"not JSON", "active_version=1", kInvalid},
      {"an array", "[" + Ring("1", v1) + "]", kInvalid},
      {"trailing data", Ring("1", v1) + "{}", kInvalid},
      {"active version as text", Ring("\"1\"", v1), kInvalid},
      {"active version with a fraction", Ring("1.0", v1), kInvalid},
      {"key value not text", Ring("1", "\"1\":32"), kInvalid},
      {"keys not an object", "{\"active_version\":1,\"keys\":[\"" + key1 + "\"]}", kInvalid},
      {"repeated active version",
       "{\"active_version\":1,\"active_version\":2,\"keys\":{" + v1 + "}}", kInvalid},
      {"version 0", Ring("1", v1 + "," + Member("0", key1)), kBadVersion},
      {"version -1", Ring("1", v1 + "," + Member("-1", key1)), kBadVersion},
      {"version with a sign", Ring("1", Member("+1", key1)), kBadVersion},
      {"version not a number", Ring("1", v1 + "," + Member("two", key1)), kBadVersion},
      {"version with a space", Ring("1", Member(" 1", key1)), kBadVersion},
      {"version past the stored range", Ring("1", v1 + "," + Member("2147483648", key1)),
       kBadVersion},
      {"empty version", Ring("1", v1 + "," + Member("", key1)), kBadVersion},
      {"one version written twice", Ring("1", v1 + "," + Member("01", B64(kKey2))), kBadVersion},
      {"31-byte key", Ring("1", Member("1", B64(std::string(31, 'k')))), kBadKey},
      {"33-byte key", Ring("1", Member("1", B64(std::string(33, 'k')))), kBadKey},
      {"unpadded base64", Ring("1", Member("1", key1.substr(0, 43))), kBadKey},
      {"URL-safe base64",
       Ring("1", Member("1", qor::crypto::Base64Encode(slashes, qor::crypto::Base64Form::kUrl))),
       kBadKey},
      {"empty key", Ring("1", Member("1", "")), kBadKey},
      {"null key", Ring("1", "\"1\":null"), kBadKey},
      {"raw 32 bytes", Ring("1", Member("1", std::string(32, 'k'))), kBadKey},
      {"active version without a key", Ring("2", v1), kMissing},
      {"no active version", "{\"keys\":{" + v1 + "}}", kMissing},
      {"active version 0", Ring("0", Member("1", key1)), kMissing},
      {"active version past the stored range", Ring("4294967297", v1), kMissing},
      {"no keys", "{\"active_version\":1}", kMissing},
      {"null", "null", kInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KeyFile file(c.content);
    auto ring = LoadAESGCMKeyring(file.path());
    if (c.error == nullptr) {
      ASSERT_TRUE(ring) << ring.error().Message();
      // Every case that should load uses active version 1.
      EXPECT_EQ(ring->active(), 1);
      continue;
    }
    ASSERT_FALSE(ring);
    EXPECT_EQ(ring.error().Message(), c.error);
  }
}

TEST(LoadAESGCMKeyring, MissingFile) {
  auto ring = LoadAESGCMKeyring(::testing::TempDir() + "/no_such_keyring.json");
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error().Message(), "model credential keyring is unavailable");
}

TEST(LoadAESGCMKeyring, DirectoryIsUnreadable) {
  // Reading a directory fails with an error other than unavailability, so the loader reports it as
  // unreadable.
  auto ring = LoadAESGCMKeyring(::testing::TempDir());
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error().Message(), kUnreadable);
}

TEST(LoadAESGCMKeyring, ErrorsNeverShowKeyMaterial) {
  // A 31-byte key next to a good one: neither text may leak into the message.
  const std::string good = B64(kKey1);
  const std::string bad = B64(std::string(31, 'z'));
  // Version 1 decodes before version 2 fails, so both key texts pass through the loader before the
  // error is returned.
  KeyFile file(Ring("1", Member("1", good) + "," + Member("2", bad)));
  auto ring = LoadAESGCMKeyring(file.path());
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error().Message().find(good), std::string::npos);
  EXPECT_EQ(ring.error().Message().find(bad), std::string::npos);
  // The file path must not appear in the message either.
  EXPECT_EQ(ring.error().Message().find(file.path()), std::string::npos);
}

TEST(AESGCMKeyring, SealAndOpen) {
  const AESGCMKeyring ring = Load(Ring("1", Member("1", B64(kKey1))));
  for (const std::string& plaintext :
       {std::string(), std::string("refresh-token-value"), std::string(70000, '\0')}) {
    SCOPED_TRACE(plaintext.size());
    auto sealed = ring.Encrypt(plaintext, "connection:abc");
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(sealed->key_version, 1);
    EXPECT_EQ(sealed->nonce.size(), 12u);
    EXPECT_EQ(sealed->ciphertext.size(), plaintext.size() + 16);
    auto opened = ring.Decrypt(sealed->ciphertext, sealed->nonce, 1, "connection:abc");
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plaintext);
  }
  // The same plaintext twice: fresh nonces, so different ciphertexts.
  auto a = ring.Encrypt("secret", "ad");
  auto b = ring.Encrypt("secret", "ad");
  ASSERT_TRUE(a && b);
  // Nonces differ per call; the ciphertexts then differ as well.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // Standard AES-256-GCM: the library opens it under the version's key.
  auto plain = qor::crypto::AesGcmOpenWithNonce(kKey1, a->nonce, a->ciphertext, "ad");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "secret");
}

TEST(AESGCMKeyring, EveryFailureToOpenIsOneError) {
  const AESGCMKeyring ring =
      Load(Ring("2", Member("1", B64(kKey1)) + "," + Member("2", B64(kKey2))));
  auto sealed = ring.Encrypt("client-secret", "oauth_client:1");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->key_version, 2);
  std::string flipped = sealed->ciphertext;
  // Flips one bit of the first ciphertext byte.
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  std::string flipped_tag = sealed->ciphertext;
  // Flips one bit of the last byte, which belongs to the 16-byte tag.
  flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 1);
  struct Case {
    const char* name;
    std::string ciphertext;
    std::string nonce;
    std::int32_t version;
    std::string associated_data;
  };
  // The 15-byte case is one byte short of the tag, and the empty case has no tag at all.
  const Case kCases[] = {
      {"other associated data", sealed->ciphertext, sealed->nonce, 2, "oauth_client:2"},
      {"no associated data", sealed->ciphertext, sealed->nonce, 2, ""},
      {"another key version", sealed->ciphertext, sealed->nonce, 1, "oauth_client:1"},
      {"unknown key version", sealed->ciphertext, sealed->nonce, 3, "oauth_client:1"},
      {"changed ciphertext byte", flipped, sealed->nonce, 2, "oauth_client:1"},
      {"changed tag byte", flipped_tag, sealed->nonce, 2, "oauth_client:1"},
      {"11-byte nonce", sealed->ciphertext, sealed->nonce.substr(0, 11), 2, "oauth_client:1"},
      {"13-byte nonce", sealed->ciphertext, sealed->nonce + "x", 2, "oauth_client:1"},
      {"15-byte ciphertext", sealed->ciphertext.substr(0, 15), sealed->nonce, 2, "oauth_client:1"},
      {"empty ciphertext", "", sealed->nonce, 2, "oauth_client:1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto opened = ring.Decrypt(c.ciphertext, c.nonce, c.version, c.associated_data);
    ASSERT_FALSE(opened);
    // Every case must give the same sentinel and the same message.
    EXPECT_TRUE(opened.error().Is(ErrCredentialUndecryptable));
    EXPECT_EQ(opened.error().Message(), "model credential could not be decrypted");
  }
}

TEST(AESGCMKeyring, Rotation) {
  const std::string v1 = Member("1", B64(kKey1));
  const std::string v2 = Member("2", B64(kKey2));
  const AESGCMKeyring before = Load(Ring("1", v1));
  auto old_value = before.Encrypt("stored-before-rotation", "connection:1");
  ASSERT_TRUE(old_value);
  ASSERT_EQ(old_value->key_version, 1);

  // Version 2 added and made active, version 1 kept: old values open, new ones use 2.
  const AESGCMKeyring rotated = Load(Ring("2", v1 + "," + v2));
  EXPECT_EQ(rotated.active(), 2);
  // Each ring comes from its own file, as a reload after editing the file would. The value sealed
  // under version 1 still opens after version 2 becomes active.
  auto opened = rotated.Decrypt(old_value->ciphertext, old_value->nonce, 1, "connection:1");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "stored-before-rotation");
  auto new_value = rotated.Encrypt("stored-after-rotation", "connection:1");
  ASSERT_TRUE(new_value);
  EXPECT_EQ(new_value->key_version, 2);
  EXPECT_TRUE(qor::crypto::AesGcmOpenWithNonce(kKey2, new_value->nonce, new_value->ciphertext,
                                               "connection:1"));
  // The old ring never had version 2.
  EXPECT_FALSE(before.Decrypt(new_value->ciphertext, new_value->nonce, 2, "connection:1"));

  // Version 1 removed: what it sealed no longer opens.
  const AESGCMKeyring pruned = Load(Ring("2", v2));
  // With version 1 removed from the file, values sealed under it no longer open, while version 2
  // values still do.
  auto lost = pruned.Decrypt(old_value->ciphertext, old_value->nonce, 1, "connection:1");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrCredentialUndecryptable));
  EXPECT_TRUE(pruned.Decrypt(new_value->ciphertext, new_value->nonce, 2, "connection:1"));
}

}  // namespace
}  // namespace keelhouse::runtimeidentity
