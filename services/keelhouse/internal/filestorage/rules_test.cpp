/*
 * Table-driven tests for the value rules, content-type normalization, the purpose table, random
 * opaque ids, ETag cleaning and the upload fingerprint. Each table loop wraps its case in
 * SCOPED_TRACE with the case name, so a failing expectation reports which row broke. The
 * fingerprint test pins the exact JSON text that is hashed, so any change to key order, escaping
 * or optional keys shows up here.
 */
#include "services/keelhouse/internal/filestorage/rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/crypto/crypto.hpp"
#include "services/keelhouse/internal/filestorage/service.hpp"

namespace keelhouse::filestorage {
namespace {

// Checks two things for each row. A null want means the input must be refused with
// ErrInvalidRequest. Otherwise the input must normalize to exactly want, and want must itself pass
// CanonicalContentType, so normalized output is always accepted as canonical.
TEST(NormalizeContentType, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"plain", "text/plain", "text/plain"},
      {"mixed case", "Image/PNG", "image/png"},
      {"surrounding blanks", "  image/png \t", "image/png"},
      {"parameter", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"parameter name lower-cased, value kept", "text/plain;CharSet=UTF-8",
       "text/plain; charset=UTF-8"},
      {"parameters sorted", "text/plain; z=1; a=2", "text/plain; a=2; z=1"},
      {"quoted value that needs no quotes", "text/plain; a=\"b\"", "text/plain; a=b"},
      {"value with a blank stays quoted", "text/plain; a=\"b c\"", "text/plain; a=\"b c\""},
      {"escaped quote", "text/plain; a=\"b\\\"c\"", "text/plain; a=\"b\\\"c\""},
      {"trailing semicolon", "text/plain;", "text/plain"},
      {"non-ASCII value", "text/plain; a=\"\xc3\xa9\"", "text/plain; a*=utf-8''%C3%A9"},
      {"extended value", "text/plain; a*=UTF-8''%C3%A9", "text/plain; a*=utf-8''%C3%A9"},
      {"extended value in another charset is dropped", "text/plain; a*=latin1''x", "text/plain"},
      {"continuations", "text/plain; a*1=y; a*0=x", "text/plain; a=xy"},
      {"encoded continuation", "text/plain; a*0*=us-ascii'en'x%20; a*1*=%41", "text/plain; a=\"x A\""},
      {"repeated parameter with the same value", "text/plain; a=1; A=1", "text/plain; a=1"},
      {"empty", "", nullptr},
      {"no slash", "text", nullptr},
      {"no subtype", "text/", nullptr},
      {"blank inside", "text /plain", nullptr},
      {"content after subtype", "text/plain x", nullptr},
      {"parameter without value", "text/plain; a", nullptr},
      {"repeated parameter", "text/plain; a=1; a=2", nullptr},
      {"unterminated quote", "text/plain; a=\"b", nullptr},
      {"tspecial in type", "text/pl@in", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeContentType(c.in);
    if (c.want == nullptr) {
      // gtest evaluates the streamed message only when the assertion fails, so *got is
      // dereferenced only when a value was wrongly returned.
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().Is(ErrInvalidRequest));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
      // Checking want rather than got keeps the canonical check independent of whether
      // normalization succeeded as expected.
      EXPECT_TRUE(CanonicalContentType(c.want));
    }
  }
  // "Image/PNG" normalizes successfully but is not canonical, so the canonical check is stricter
  // than normalization succeeding.
  EXPECT_FALSE(CanonicalContentType("Image/PNG"));
}

// Each row pairs a predicate with one input. Lengths sit on both sides of each limit: a scope id
// of 256 passes and 257 fails (one leading character plus up to 255), and an intent id passes with
// 24 or 128 characters after "upl_" but fails with 23 or 129.
TEST(ValueRules, Cases) {
  struct Case {
    const char* name;
    bool (*rule)(std::string_view);
    std::string in;
    bool want;
  };
  // The shortest valid opaque id. "objects/aa/" + opaque24 is a valid storage key only because the
  // id begins with the same two characters "aa".
  const std::string opaque24(24, 'a');
  const Case cases[] = {
      {"scope id of two characters", ScopeIDMatches, "ab", true},
      {"scope id of one character", ScopeIDMatches, "a", false},
      {"scope id starting with dash", ScopeIDMatches, "-ab", false},
      {"scope id of 256", ScopeIDMatches, std::string(256, 'a'), true},
      {"scope id of 257", ScopeIDMatches, std::string(257, 'a'), false},
      {"uuid", DatabaseUUIDMatches, "33333333-3333-4333-8333-333333333333", true},
      {"uuid version 9", DatabaseUUIDMatches, "33333333-3333-9333-8333-333333333333", false},
      {"uuid variant c", DatabaseUUIDMatches, "33333333-3333-4333-c333-333333333333", false},
      {"intent id", ValidIntentID, "upl_" + opaque24, true},
      {"intent id of 23", ValidIntentID, "upl_" + std::string(23, 'a'), false},
      {"intent id of 128", ValidIntentID, "upl_" + std::string(128, 'a'), true},
      {"intent id of 129", ValidIntentID, "upl_" + std::string(129, 'a'), false},
      {"intent id without prefix", ValidIntentID, "upx_" + opaque24, false},
      {"intent id with dot", ValidIntentID, "upl_" + opaque24 + ".", false},
      {"storage key", ValidStorageKey, "objects/aa/" + opaque24, true},
      {"storage key with other prefix", ValidStorageKey, "objects/ab/" + opaque24, false},
      {"storage key with four parts", ValidStorageKey, "objects/aa/" + opaque24 + "/x", false},
      {"storage key with short id", ValidStorageKey, "objects/aa/" + std::string(23, 'a'), false},
      {"storage key with other root", ValidStorageKey, "object/aa/" + opaque24, false},
      {"idempotency key of 16", ValidIdempotencyKey, std::string(16, 'k'), true},
      {"idempotency key of 15", ValidIdempotencyKey, std::string(15, 'k'), false},
      {"idempotency key of 200", ValidIdempotencyKey, std::string(200, '~'), true},
      {"idempotency key of 201", ValidIdempotencyKey, std::string(201, 'k'), false},
      {"idempotency key with blank", ValidIdempotencyKey, "kkkkkkkk kkkkkkkk", false},
      {"idempotency key with non-ASCII", ValidIdempotencyKey, "kkkkkkkkkkkkkkk\xc3\xa9", false},
      {"file name", ValidFileName, "report.pdf", true},
      {"file name with blanks around", ValidFileName, "  report.pdf  ", true},
      {"file name with backslash", ValidFileName, "a\\b.txt", true},
      {"file name with slash", ValidFileName, "a/b.txt", false},
      {"file name dot", ValidFileName, ".", false},
      {"file name dot dot", ValidFileName, " .. ", false},
      {"file name blank", ValidFileName, "   ", false},
      {"file name with tab inside", ValidFileName, "a\tb", false},
      {"file name with C1 control", ValidFileName, "a\xc2\x85" "b", false},
      {"file name of 255 runes", ValidFileName, std::string(255, 'a'), true},
      {"file name of 255 two-byte runes", ValidFileName, [] {
         // 255 two-byte characters make 510 bytes yet pass, while 256 one-byte characters fail, so
         // the file-name limit counts characters, not bytes.
         std::string s;
         for (int i = 0; i < 255; ++i) s += "\xc3\xa9";
         return s;
       }(), true},
      {"file name of 256", ValidFileName, std::string(256, 'a'), false},
      {"checksum upper case", ValidChecksum, std::string(64, 'A'), true},
      {"checksum of 63", ValidChecksum, std::string(63, 'a'), false},
      {"checksum of 65", ValidChecksum, std::string(65, 'a'), false},
      {"checksum not hex", ValidChecksum, std::string(64, 'g'), false},
      {"lower hex refuses upper case", ValidLowerHex64, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaA", false},
      {"bucket", ValidBucket, "qor-local-files", true},
      {"bucket of 2", ValidBucket, "ab", false},
      {"bucket of 63", ValidBucket, std::string(63, 'a'), true},
      {"bucket of 64", ValidBucket, std::string(64, 'a'), false},
      {"bucket upper case", ValidBucket, "Files", false},
      {"bucket ending in dash", ValidBucket, "files-", false},
      {"bucket starting with dot", ValidBucket, ".files", false},
      {"bucket with dot dash", ValidBucket, "a.-b", false},
      {"bucket with dots", ValidBucket, "a..b", false},
      {"bucket that is an IP address", ValidBucket, "192.168.1.1", false},
      {"bucket with dotted digits", ValidBucket, "192.168.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule(c.in), c.want);
  }
}

// Logo purposes cap the size at 2097152 bytes (kLogoMaximumBytes): 2097152 passes and 2097153
// fails. Workspace and agent logos refuse a project id, a project logo requires one, and gif is
// not accepted for logos. An empty purpose allows a 10 << 20 = 10485760-byte PDF, and an unknown
// purpose is refused.
TEST(PurposeAllows, Cases) {
  struct Case {
    const char* name;
    const char* purpose;
    const char* project;
    const char* type;
    std::int64_t size;
    bool want;
  };
  const Case cases[] = {
      {"ordinary file", "", "", "application/pdf", 10 << 20, true},
      {"workspace logo", "workspace-logo", "", "image/png", 1, true},
      {"workspace logo of the largest size", "workspace-logo", "", "image/jpeg", 2097152, true},
      {"workspace logo one byte over", "workspace-logo", "", "image/png", 2097153, false},
      {"workspace logo with a project", "workspace-logo", "prj_1", "image/png", 1, false},
      {"agent logo with a project", "agent-logo", "prj_1", "image/png", 1, false},
      {"project logo", "project-logo", "prj_1", "image/png", 1, true},
      {"project logo without project", "project-logo", "", "image/png", 1, false},
      {"gif logo", "agent-logo", "", "image/gif", 1, false},
      {"unknown purpose", "banner", "", "image/png", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PurposeAllows(c.purpose, c.project, c.type, c.size), c.want);
  }
}

// 24 random bytes in unpadded base64url give 24 * 4 / 3 = 32 characters, inside the 24 to 128
// opaque range. The inequality of two draws is a probabilistic check, not a guarantee.
TEST(RandomOpaqueID, IsAValidOpaqueID) {
  auto a = RandomOpaqueID();
  auto b = RandomOpaqueID();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(ValidOpaqueID(*a));
  EXPECT_NE(*a, *b);
}

TEST(CleanETag, Cases) {
  // Trimming happens first, then every leading and trailing quote goes: `""abc"` becomes abc, and
  // a lone pair of quotes becomes empty. A quote inside the value is kept.
  EXPECT_EQ(CleanETag("  \"\"abc\"  "), "abc");
  EXPECT_EQ(CleanETag("\"\""), "");
  EXPECT_EQ(CleanETag("a\"b"), "a\"b");
}

TEST(UploadFingerprint, CoversTheRequestButNotTheKey) {
  CreateUploadInput in;
  in.scope = {"ws", ""};
  in.actor_id = "actor";
  in.idempotency_key = "key-key-key-key-1";
  in.file_name = "a<b>&.txt";
  in.content_type = "text/plain";
  in.size_bytes = 5;
  in.checksum_sha256 = std::string(64, 'a');
  const std::string base = UploadFingerprint(in);
  EXPECT_EQ(base.size(), 64u);
  CreateUploadInput other_key = in;
  other_key.idempotency_key = "key-key-key-key-2";
  EXPECT_EQ(UploadFingerprint(other_key), base);
  // The digest of the compact JSON text, HTML-sensitive characters escaped.
  EXPECT_EQ(base, qor::crypto::Sha256Hex(
                      "{\"scope\":{\"workspaceId\":\"ws\"},\"actorId\":\"actor\","
                      "\"fileName\":\"a\\u003cb\\u003e\\u0026.txt\",\"contentType\":\"text/plain\","
                      "\"sizeBytes\":5,\"checksumSha256\":\"" + std::string(64, 'a') + "\"}"));
  // With a purpose set, "purpose" is the first key, and the scope gains projectId after
  // workspaceId.
  CreateUploadInput logo = in;
  logo.purpose = "project-logo";
  logo.scope.project_id = "prj";
  EXPECT_EQ(UploadFingerprint(logo),
            qor::crypto::Sha256Hex(
                "{\"purpose\":\"project-logo\",\"scope\":{\"workspaceId\":\"ws\",\"projectId\":"
                "\"prj\"},\"actorId\":\"actor\",\"fileName\":\"a\\u003cb\\u003e\\u0026.txt\","
                "\"contentType\":\"text/plain\",\"sizeBytes\":5,\"checksumSha256\":\"" +
                std::string(64, 'a') + "\"}"));
}

}  // namespace
}  // namespace keelhouse::filestorage
