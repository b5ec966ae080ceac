/*
 * Checks that the profile names the resolved executable, gives the same text on every call and
 * through a symlink, and refuses pattern characters and missing files.
 */
#include "services/keelhouse/internal/nativehost/linux_profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/crypto/crypto.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteAll;

std::string Name(const std::string& resolved) {
  // Recomputes the expected name the same way the profile does, from the resolved path.
  return "qor-keelhouse-" + qor::crypto::HexEncode(qor::crypto::Sha256(resolved).substr(0, 10));
}

TEST(AppArmorProfileTest, NamesTheResolvedExecutable) {
  TempDir dir;
  // The temp directory is canonicalized first, so this path already equals what the profile
  // resolves. The space in "bin dir" shows that it survives inside the quotes.
  const std::string real = fs::canonical(dir.path()).string() + "/bin dir/keelhouse";
  fs::create_directories(fs::path(real).parent_path());
  WriteAll(real, "");
  // The link must yield the identical profile, because the name and quoted path come from the
  // link's resolved target.
  fs::create_symlink(real, dir / "link");

  auto first = AppArmorProfile(real);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first,
            "profile " + Name(real) + " \"" + real + "\" flags=(unconfined) {\n  userns,\n}\n");
  // 14 characters of "qor-keelhouse-" plus 20 hex digits.
  EXPECT_EQ(Name(real).size(), 14u + 20u);
  auto again = AppArmorProfile(real);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto through_link = AppArmorProfile(dir / "link");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(*through_link, *first);
}

TEST(AppArmorProfileTest, RefusesPatternCharactersAndMissingFiles) {
  TempDir dir;
  // Each file exists, so the refusal comes from the character check and not from resolving the
  // path.
  for (const char* name : {"star*", "brace{", "caret^", "query?", "bracket["}) {
    SCOPED_TRACE(name);
    WriteAll(dir / name, "");
    auto got = AppArmorProfile(dir / name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "relocate QOR Server to a path without AppArmor pattern characters");
  }
  auto missing = AppArmorProfile(dir / "none");
  ASSERT_FALSE(missing);
  // A missing file fails while resolving the path, and the system's error text is passed through.
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace keelhouse::nativehost
