#include "libs/testkit/test_database.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"

namespace qor::testkit {
namespace {

constexpr std::string_view kLockKey = "qor-testkit-templates";
constexpr Nanos kSetupTimeout = std::chrono::minutes(2);

struct Registry {
  std::mutex mu;
  std::map<std::string, std::function<Status(pg::Pool&)>> templates;  // guarded by mu
  std::set<std::string> ready;       // templates known built, guarded by mu
  std::vector<std::string> created;  // databases to drop at the end, guarded by mu
  int64_t counter = 0;               // guarded by mu
};

// Never destroyed, so that no order of static destruction can leave it dangling.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Result<std::unique_ptr<pg::Pool>> OpenPool(const std::string& url, int max_conns) {
  auto config = pg::ParsePoolURL(url);
  if (!config) return Fail(config.error());
  config->options.max_conns = max_conns;
  config->options.min_conns = 0;
  config->options.application_name = "qor-testkit";
  return pg::Pool::Create(std::move(*config));
}

void DropCreated() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(Reg().mu);
    names.swap(Reg().created);
  }
  if (names.empty()) return;
  auto url = ServerURL();
  if (!url) return;
  auto pool = OpenPool(*url, 1);
  if (!pool) return;
  Ctx ctx = Ctx::Background().WithTimeout(std::chrono::seconds(30));
  for (const std::string& name : names) {
    // FORCE: pools the test left open must not keep the database alive.
    (void)(*pool)->Exec(ctx, StrCat("DROP DATABASE IF EXISTS \"", name, "\" WITH (FORCE)"));
  }
  (*pool)->Close();
}

// Drops the databases when the test program ends, before main returns. An exit handler
// would be too late: it can run after OpenSSL's own exit clean-up, and libpq needs OpenSSL
// to answer a server that asks for a password (SCRAM).
class DropAtProgramEnd : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override { DropCreated(); }
};

// Registered before main runs, so every test program that links this file drops its
// databases whichever test made the first one.
[[maybe_unused]] const bool kDropAtProgramEnd = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DropAtProgramEnd);
  return true;
}();

Status EnsureTemplate(const std::string& url, const std::string& name,
                      const std::function<Status(pg::Pool&)>& prepare) {
  const std::string db = StrCat("qor_tpl_", name);
  Ctx ctx = Ctx::Background().WithTimeout(kSetupTimeout);
  auto admin = OpenPool(url, 1);
  if (!admin) return Fail(admin.error(), "template pool");
  auto conn = (*admin)->Acquire(ctx);
  if (!conn) return Fail(conn.error(), "template connection");
  // Released with the connection: the other processes wait here for the first builder.
  if (Status s = conn->AdvisoryLock(ctx, kLockKey); !s) return s;
  if (Status s = conn->ExecScript(ctx,
                                  "CREATE TABLE IF NOT EXISTS qor_testkit_templates ("
                                  "name text PRIMARY KEY, built_at timestamptz NOT NULL "
                                  "DEFAULT now())");
      !s) {
    return Fail(s.error(), "template marker table");
  }
  auto found = conn->Query(ctx, "SELECT 1 FROM qor_testkit_templates WHERE name = $1", {name});
  if (!found) return Fail(found.error(), "template marker");
  if (!found->empty()) return Ok();
  // A builder that died halfway left no marker but maybe a database.
  if (auto r = conn->Exec(ctx, StrCat("DROP DATABASE IF EXISTS \"", db, "\" WITH (FORCE)")); !r) {
    return Fail(r.error(), "drop stale template");
  }
  if (auto r = conn->Exec(ctx, StrCat("CREATE DATABASE \"", db, "\"")); !r) {
    return Fail(r.error(), "create template");
  }
  {
    auto pool = OpenPool(WithDatabase(url, db), 4);
    if (!pool) return Fail(pool.error(), "template pool");
    Status s = prepare(**pool);
    // Cloning refuses a template with open sessions.
    (*pool)->Close();
    if (!s) return Fail(s.error(), StrCat("prepare template ", name));
  }
  if (auto r = conn->Exec(ctx, "INSERT INTO qor_testkit_templates (name) VALUES ($1)", {name});
      !r) {
    return Fail(r.error(), "record template");
  }
  return Ok();
}

Result<std::string> CreateDatabase(std::string_view template_name) {
  auto url = ServerURL();
  if (!url) return Fail(url.error());
  std::string tpl;
  if (!template_name.empty()) {
    std::string name(template_name);
    std::function<Status(pg::Pool&)> prepare;
    bool ready = false;
    {
      std::lock_guard lock(Reg().mu);
      auto it = Reg().templates.find(name);
      if (it == Reg().templates.end()) {
        return Fail(ErrorKind::kInvalidArgument, StrCat("template ", name, " is not registered"));
      }
      prepare = it->second;
      ready = Reg().ready.count(name) > 0;
    }
    if (!ready) {
      if (Status s = EnsureTemplate(*url, name, prepare); !s) return Fail(s.error());
      std::lock_guard lock(Reg().mu);
      Reg().ready.insert(name);
    }
    tpl = StrCat("qor_tpl_", name);
  }
  std::string db;
  {
    std::lock_guard lock(Reg().mu);
    std::random_device rd;
    db = StrCat("qor_test_", static_cast<int64_t>(getpid()), "_", ++Reg().counter, "_",
                static_cast<int64_t>(rd() % 1000000));
  }
  auto admin = OpenPool(*url, 1);
  if (!admin) return Fail(admin.error(), "test database pool");
  Ctx ctx = Ctx::Background().WithTimeout(kSetupTimeout);
  std::string sql = StrCat("CREATE DATABASE \"", db, "\"");
  if (!tpl.empty()) StrAppend(sql, " TEMPLATE \"", tpl, "\"");
  if (auto r = (*admin)->Exec(ctx, sql); !r) return Fail(r.error(), "create test database");
  {
    std::lock_guard lock(Reg().mu);
    Reg().created.push_back(db);
  }
  return WithDatabase(*url, db);
}

}  // namespace

void RegisterTemplate(std::string name, std::function<Status(pg::Pool&)> prepare) {
  std::lock_guard lock(Reg().mu);
  Reg().templates[std::move(name)] = std::move(prepare);
}

Result<std::string> FreshDatabase(std::string_view template_name) {
  if (!ValidName(template_name)) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("invalid template name \"", template_name, "\""));
  }
  return CreateDatabase(template_name);
}

Result<std::string> FreshDatabase() { return CreateDatabase(""); }

Result<std::string> ServerURL() {
  const char* v = std::getenv("QOR_TEST_DATABASE_URL");
  if (v == nullptr || *v == '\0') {
    return Fail(ErrorKind::kInvalidArgument,
                "QOR_TEST_DATABASE_URL is not set (start a server with scripts/pg-start)");
  }
  return std::string(v);
}

std::string WithDatabase(std::string_view url, std::string_view db) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return StrCat(url, " dbname=", db);
  size_t auth = scheme + 3;
  size_t path = url.find_first_of("/?", auth);
  if (path == std::string_view::npos) return StrCat(url, "/", db);
  size_t query = url.find('?', path);
  std::string out(url.substr(0, path));
  StrAppend(out, "/", db);
  if (query != std::string_view::npos) out.append(url.substr(query));
  return out;
}

}  // namespace qor::testkit
