/*
 * Tests the workspace admin command by feeding AdminWorkspace argument lists and comparing the
 * error message and printed output it produces. The first table runs in an empty temporary
 * directory. Every invalid argument must be refused there before any installation is read, and the
 * cases that pass validation stop at the missing installation. The LocalState fixture lays out an
 * installation file, a database directory and a lock file. This lets list get past argument
 * parsing and exercise the checks on the lock file's directory and port and on the installation's
 * password.
 */
#include "services/keelhouse/internal/nativehost/workspace_admin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/keelhouse/internal/nativehost/server.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

using testing::TempDir;
using testing::WriteAll;
using WorkspaceAdminArgs = std::vector<std::string>;

// Everything one call produced: the text sent to the output sink and the error message.
struct Outcome {
  std::string out;
  std::string error;  // empty on success
};

// Appends every chunk the sink receives to out and keeps only the error's message, so an empty
// error means the call succeeded.
Outcome Admin(const WorkspaceAdminArgs& args) {
  Outcome o;
  auto st = AdminWorkspace(args, [&](std::string_view s) { o.out += s; });
  if (!st) o.error = st.error().Message();
  return o;
}

// Every create field failure shares this one message, so only the case name tells which field a
// row exercises.
constexpr const char* kCreateUsage =
    "create requires --owner EMAIL, --name NAME and --slug (3-63 lowercase letters, numbers or "
    "hyphens)";

TEST(AdminWorkspace, RefusedBeforeReadingTheInstallation) {
  TempDir dir;  // holds no installation: each case must fail before looking
  const std::string d = "--data-dir=" + dir.path();
  const WorkspaceAdminArgs create = {"create", d,      "--owner", "a@b.example",
                                     "--name", "Base", "--slug",  "base"};
  // Copies the valid create arguments and appends more. The slug and name rows only fail if a
  // repeated flag takes its later value, so the test depends on that.
  auto with = [&](std::initializer_list<std::string> more) {
    WorkspaceAdminArgs a = create;
    a.insert(a.end(), more);
    return a;
  };
  struct Case {
    const char* name;
    WorkspaceAdminArgs args;
    const char* error;
  };
  // The boundaries the table pins: names up to 120 characters pass and 121 fail, and slugs of 3 to
  // 63 characters pass. The last three rows pass every check and fail only at the installation
  // lookup.
  const Case kCases[] = {
      {"no arguments", {}, "usage: qor-keelhouse workspace create|list|start|stop --data-dir PATH"},
      {"unknown word", {"rename", d}, "unknown workspace command"},
      {"command words are exact", {"List", d}, "unknown workspace command"},
      {"leftover arguments", {"list", d, "stop"}, "unexpected workspace arguments"},
      {"unknown flag", {"list", "--force"}, "flag provided but not defined: -force"},
      {"missing owner", {"create", d, "--name", "Base", "--slug", "base"}, kCreateUsage},
      {"blank owner", with({"--owner", "  "}), kCreateUsage},
      {"name of 121 characters", with({"--name", std::string(121, 'n')}), kCreateUsage},
      {"name with a line break", with({"--name", "Mars\nBase"}), kCreateUsage},
      {"name with a carriage return", with({"--name", "Mars\rBase"}), kCreateUsage},
      {"slug of two characters", with({"--slug", "ab"}), kCreateUsage},
      {"slug of 64 characters", with({"--slug", std::string(64, 'a')}), kCreateUsage},
      {"slug with a leading hyphen", with({"--slug", "-base"}), kCreateUsage},
      {"slug with a trailing hyphen", with({"--slug", "base-"}), kCreateUsage},
      {"slug with an upper-case letter", with({"--slug", "Base"}), kCreateUsage},
      {"slug with an underscore", with({"--slug", "ba_se"}), kCreateUsage},
      {"unknown time zone", with({"--timezone", "Mars/Base"}), "invalid IANA timezone"},
      {"start without id", {"start", d}, "start/stop requires --id"},
      {"stop with an empty id", {"stop", d, "--id="}, "start/stop requires --id"},
      {"list without installation", {"list", d}, "installation not found; start QOR Server first"},
      {"name of 120 characters passes the checks",
       with({"--name", std::string(120, 'n'), "--timezone", "Europe/Berlin"}),
       "installation not found; start QOR Server first"},
      {"surrounding spaces are trimmed", with({"--slug", " base ", "--name", " Base "}),
       "installation not found; start QOR Server first"},
  };
  // SCOPED_TRACE puts the case name into any failure message, because many rows expect the same
  // error text.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = Admin(c.args);
    EXPECT_EQ(o.error, c.error);
  }
}

// A flag error returns a status and also writes the error and the flag usage to the output sink.
TEST(AdminWorkspace, FlagErrorsGoToTheOutputWithTheUsage) {
  Outcome o = Admin({"list", "--force"});
  EXPECT_TRUE(o.out.starts_with("flag provided but not defined: -force\n"
                                "Usage of QOR Server workspace list:\n"))
      << o.out;
  // The usage lists the timezone flag with its "UTC" default.
  EXPECT_NE(o.out.find("  -timezone string\n    \tWorkspace IANA timezone (default \"UTC\")\n"),
            std::string::npos)
      << o.out;
}

// A data directory as a running installation leaves it; the port is where nothing listens.
class LocalState : public ::testing::Test {
 protected:
  // The installation file names a Database password. The port comes from port() and must be one
  // nothing listens on, so a lock file naming it reads as stale.
  void SetUp() override {
    ::mkdir((dir_ / "database").c_str(), 0700);
    WriteAll(dir_ / "installation.json", R"({"Database":"pw"})");
    auto free = port();
    ASSERT_TRUE(free);
    port_ = *free;
  }
  // Writes the lock file the command reads inside the database directory.
  void Pid(const std::string& content) { WriteAll(dir_ / "database/postmaster.pid", content); }
  // A six-line lock file. The cases vary only the second line, the data directory, and the fourth,
  // the port.
  std::string Lines(const std::string& dir, const std::string& port) {
    return "4242\n" + dir + "\n1700000000\n" + port + "\n/tmp\n127.0.0.1\n";
  }
  // Runs list against the fixture directory and keeps only the error text.
  std::string List() { return Admin({"list", "--data-dir", dir_.path()}).error; }

  TempDir dir_;
  int port_ = 0;
};

// The cases share one directory with no reset, so each builds on the files left by earlier rows.
// For example, "keys in any letter case" reuses the stale lock file written by an earlier row.
TEST_F(LocalState, InstallationAndLockFileTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  // The exact directory the lock file must name. "//database/" spelled for the same place is still
  // accepted and reaches the connection attempt.
  const std::string db = dir_ / "database";
  const Case kCases[] = {
      {"no lock file: not running", [] {},
       "QOR Server must be running for workspace administration"},
      {"stale lock file", [&] { Pid(Lines(db, std::to_string(port_))); },
       "local database unavailable; start QOR Server first"},
      {"path written unclean", [&] { Pid(Lines(dir_.path() + "//database/", std::to_string(port_))); },
       "local database unavailable; start QOR Server first"},
      {"another directory's lock file", [&] { Pid(Lines("/var/lib/other", std::to_string(port_))); },
       "invalid local database state"},
      {"too short", [&] { Pid("4242\n" + db + "\n"); }, "invalid local database state"},
      {"port zero", [&] { Pid(Lines(db, "0")); }, "invalid local database port"},
      {"port too large", [&] { Pid(Lines(db, "65536")); }, "invalid local database port"},
      {"port not a number", [&] { Pid(Lines(db, "54x")); }, "invalid local database port"},
      {"installation without password",
       [&] {
         // A valid lock file is written first, so the failure can only come from the installation
         // lacking a Database key.
         Pid(Lines(db, std::to_string(port_)));
         WriteAll(dir_ / "installation.json", R"({"Enrollment":"x"})");
       },
       "invalid local installation"},
      {"installation not JSON", [&] { WriteAll(dir_ / "installation.json", "{"); },
       "invalid local installation"},
      {"keys in any letter case",
       [&] { WriteAll(dir_ / "installation.json", R"({"database":"pw","Other":1})"); },
       "local database unavailable; start QOR Server first"},
  };
  // Order matters: the first row relies on no lock file existing yet.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(List(), c.error);
  }
}

}  // namespace
}  // namespace keelhouse::nativehost
