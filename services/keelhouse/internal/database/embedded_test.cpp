#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/keelhouse/internal/database/embedded.hpp"
#include "services/keelhouse/internal/database/migrate.hpp"

namespace keelhouse::database {
namespace {

TEST(EmbeddedMigrations, MatchTheSourceFilesByteForByte) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(KEELHOUSE_MIGRATIONS_SOURCE_DIR)) {
    if (e.path().extension() == ".sql") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  const auto& files = internal::EmbeddedMigrations();
  ASSERT_EQ(files.size(), names.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(files[i].name, names[i]);
    std::ifstream in(fs::path(KEELHOUSE_MIGRATIONS_SOURCE_DIR) / names[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(files[i].text, text.str());
    auto read = MigrationFiles().Read(names[i]);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, text.str());
  }
}

TEST(EmbeddedMigrations, NamesRunFromOneWithoutGaps) {
  const auto& files = internal::EmbeddedMigrations();
  ASSERT_GE(files.size(), 93u);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string_view name = files[i].name;
    SCOPED_TRACE(std::string(name));
    ASSERT_GT(name.size(), 11u);
    EXPECT_EQ(std::stoi(std::string(name.substr(0, 6))), static_cast<int>(i + 1));
    EXPECT_EQ(name[6], '_');
    EXPECT_TRUE(name.ends_with(".sql"));
    for (char c : name.substr(7, name.size() - 11)) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << c;
    }
    EXPECT_FALSE(files[i].text.empty());
  }
  EXPECT_EQ(files.front().name, "000001_initial.sql");
  // Later files only follow the specified ones.
  EXPECT_EQ(files[92].name, "000093_qor_linux_computers.sql");
}

TEST(EmbeddedMigrations, ReadingAMissingFileIsNotFound) {
  auto r = MigrationFiles().Read("000000_missing.sql");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qor::ErrorKind::kNotFound);
}

}  // namespace
}  // namespace keelhouse::database
