/*
 * Table tests for the secret source. PathRules checks how NewFileComplianceSecretSource trims and
 * refuses paths without touching any file. KeyringTable writes real files into a scratch
 * directory, builds a source over them and runs readValidatedComplianceSecrets, matching either
 * the keyring size or the exact error text.
 */
#include "services/portlatch/internal/webhooks/secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/portlatch/internal/webhooks/webhooks_testing.hpp"

namespace portlatch::webhooks {
namespace {

using testing::ScratchDir;

TEST(WebhookSecretSource, PathRules) {
  struct Case {
    const char* name;
    const char* current;
    const char* previous;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"absolute", "/run/keys/shopify", "", nullptr},
      {"trimmed", "  /run/keys/shopify \n", " /run/keys/old ", nullptr},
      {"empty current", "", "", "Shopify client secret file must be an absolute clean path"},
      {"relative current", "keys/shopify", "", "Shopify client secret file must be an absolute clean path"},
      {"unclean current", "/run/keys/../shopify", "",
       "Shopify client secret file must be an absolute clean path"},
      {"trailing slash", "/run/keys/", "", "Shopify client secret file must be an absolute clean path"},
      {"relative previous", "/run/keys/shopify", "old",
       "Shopify previous client secret file must be an absolute clean path"},
      {"same file", "/run/keys/shopify", " /run/keys/shopify",
       "Shopify client secret files must be distinct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = NewFileComplianceSecretSource(c.current, c.previous);
    if (c.error == nullptr) {
      ASSERT_TRUE(source) << source.error().Message();
      // Trimming shows as no leading space on the current path and no trailing space on the
      // previous one, as in the "trimmed" row.
      EXPECT_FALSE(source->CurrentPath.starts_with(' '));
      EXPECT_FALSE(source->PreviousPath.ends_with(' '));
    } else {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().Message(), c.error);
    }
  }
}

TEST(WebhookSecretSource, KeyringTable) {
  ScratchDir dir;
  // 65537 bytes is one past the file limit, so ReadSecretFile fails on it, while 65536 bytes is
  // the largest secret accepted.
  const std::string big(65537, 'a');
  const std::string largest(65536, 'a');
  // A regular file used as a directory: opening "blocker/previous" fails with an error other than
  // ENOENT, which the source reports as unavailable rather than missing.
  dir.Write("blocker", "a file, not a directory");
  struct Case {
    const char* name;
    std::string current;   // file content; "<missing>" for no file
    std::string previous;  // "" for no previous path; "<missing>", "<unopenable>"
    std::string error;     // "" when the keyring is valid
    std::size_t count = 0;
  };
  // In "empty previous" the file " \n" trims to an empty secret that fails the 16-byte minimum.
  // "current too large" and "previous too large" differ only in which file failed to read, and so
  // in the message.
  const std::vector<Case> cases = {
      {"current only", "  current-secret-0123456789\n", "", "", 1},
      {"both", "current-secret-0123456789", "previous-secret-0123456789", "", 2},
      {"previous missing", "current-secret-0123456789", "<missing>", "", 1},
      {"current of 16 bytes", "0123456789abcdef", "", "", 1},
      {"current of 65536 bytes", largest, "", "", 1},
      {"current of 15 bytes", "0123456789abcde", "", "Shopify client secret keyring is invalid"},
      {"blank inside", "current secret 0123456789", "", "Shopify client secret keyring is invalid"},
      {"non-ASCII", "current-secret-\xc3\xa9-0123456789", "", "Shopify client secret keyring is invalid"},
      {"duplicates", "current-secret-0123456789", "current-secret-0123456789",
       "Shopify client secret keyring contains duplicates"},
      {"empty previous", "current-secret-0123456789", " \n", "Shopify client secret keyring is invalid"},
      {"current missing", "<missing>", "", "Shopify current client secret is unavailable"},
      {"current too large", big, "", "Shopify current client secret is unavailable"},
      {"previous too large", "current-secret-0123456789", big, "Shopify client secret is unreadable"},
      {"previous unopenable", "current-secret-0123456789", "<unopenable>",
       "Shopify client secret is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous row are removed first, so a "<missing>" row really has no file.
    std::filesystem::remove(dir.Path("current"));
    std::filesystem::remove(dir.Path("previous"));
    const std::string current =
        c.current == "<missing>" ? dir.Path("current") : dir.Write("current", c.current);
    std::string previous;
    if (c.previous == "<missing>") {
      previous = dir.Path("previous");
    } else if (c.previous == "<unopenable>") {
      previous = dir.Path("blocker") + "/previous";
    } else if (!c.previous.empty()) {
      previous = dir.Write("previous", c.previous);
    }
    auto source = NewFileComplianceSecretSource(current, previous);
    // Every row uses valid paths, so construction must succeed and failures come only from reading
    // and validating.
    ASSERT_TRUE(source) << source.error().Message();
    auto keyring = readValidatedComplianceSecrets(qor::Ctx::Background(), *source);
    if (c.error.empty()) {
      ASSERT_TRUE(keyring) << keyring.error().Message();
      EXPECT_EQ(keyring->size(), c.count);
      // For every accepted row, the current file's trailing newline, as in the first row, must
      // have been trimmed away.
      EXPECT_FALSE(keyring->front().ends_with('\n'));
      clearComplianceSecrets(*keyring);
      // Wiping must also leave the list empty.
      EXPECT_TRUE(keyring->empty());
    } else {
      ASSERT_FALSE(keyring);
      EXPECT_EQ(keyring.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace portlatch::webhooks
