#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/database/embedded.hpp"
#include "services/keelhouse/internal/database/migrate.hpp"

namespace keelhouse::database {
namespace {

class EmbeddedFS final : public MigrationFS {
 public:
  Result<std::vector<MigrationEntry>> List() const override {
    std::vector<MigrationEntry> out;
    for (const auto& f : internal::EmbeddedMigrations()) out.push_back({std::string(f.name), false});
    return out;
  }
  Result<std::string> Read(std::string_view name) const override {
    for (const auto& f : internal::EmbeddedMigrations()) {
      if (f.name == name) return std::string(f.text);
    }
    return qor::Fail(qor::ErrorKind::kNotFound,
                     qor::StrCat("open migrations/", name, ": file does not exist"));
  }
};

}  // namespace

const MigrationFS& MigrationFiles() {
  static const EmbeddedFS fs;
  return fs;
}

}  // namespace keelhouse::database
