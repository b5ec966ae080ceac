// The API process and the other modes, started as the real program.

#include "services/keelhouse/cmd/server/run.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "libs/json/value.hpp"
#include "libs/proc/testing/child_process.hpp"

namespace keelhouse::server {
namespace {

using namespace std::chrono_literals;
using qor::proc::testing::ChildProcess;

constexpr std::chrono::milliseconds kExitWait = 20s;

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

Outcome RunKeelhouse(std::vector<std::string> args, std::vector<std::string> env) {
  auto child = ChildProcess::Start(KEELHOUSE_BIN, args, env);
  if (!child) return {};
  auto status = child->Wait(kExitWait);
  return {status, child->out(), child->err()};
}

// The one JSON line the program wrote, parsed.
qor::json::Value OnlyLine(const std::string& out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  auto v = qor::json::Parse(out.substr(0, out.find('\n')));
  EXPECT_TRUE(v) << out;
  return v ? *v : qor::json::Value();
}

TEST(APIPoolConfig, FixedSettingsWinOverTheURL) {
  struct Case {
    const char* name;
    const char* url;
  };
  const Case kCases[] = {
      {"plain", "postgres://qor:pw@127.0.0.1:5432/qor?sslmode=disable"},
      {"pool parameters",
       "postgres://qor:pw@127.0.0.1:5432/qor?sslmode=disable&pool_max_conns=50"
       "&pool_min_conns=10&pool_max_conn_lifetime=5s&pool_max_conn_idle_time=1s"},
      {"key=value form", "host=127.0.0.1 dbname=qor pool_max_conns=1 pool_min_conns=0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = APIPoolConfig(c.url);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->options.max_conns, 20);
    EXPECT_EQ(cfg->options.min_conns, 2);
    EXPECT_EQ(cfg->options.max_conn_lifetime, 1h);
    EXPECT_EQ(cfg->options.max_conn_idle_time, 10min);
    EXPECT_EQ(cfg->conninfo.find("pool_"), std::string::npos) << cfg->conninfo;
  }
  // The health-check period still comes from the URL.
  auto cfg = APIPoolConfig("postgres://h/db?pool_health_check_period=30s");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->options.health_check_period, 30s);
}

TEST(APIPoolConfig, ParseErrorHidesThePassword) {
  auto cfg = APIPoolConfig("postgres://qor:hunter2@127.0.0.1:5432/qor?pool_max_conns=many");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message().find("hunter2"), std::string::npos) << cfg.error().Message();
}

TEST(Keelhouse, APIWithoutDataDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const Case kCases[] = {
      {"empty environment", {}},
      {"invalid configuration too", {"QOR_ENV=production", "QOR_LOCAL_DEVELOPMENT=yes"}},
      {"empty data directory", {"QOR_DATA_DIR=", "DATABASE_URL=postgres://127.0.0.1:1/x"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunKeelhouse({"--internal-api"}, c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    const qor::json::Value line = OnlyLine(o.out);
    ASSERT_TRUE(line.is_object());
    std::vector<std::string> keys;
    for (const auto& m : line.members()) keys.push_back(m.name);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "error"}));
    EXPECT_EQ(line.Find("level")->string_value(), "ERROR");
    EXPECT_EQ(line.Find("msg")->string_value(), "keelhouse stopped");
    EXPECT_EQ(line.Find("error")->string_value(),
              "QOR internal API requires the native supervisor and QOR_DATA_DIR");
  }
}

TEST(Keelhouse, ModesAnswerAsTheTableSays) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* error;        // the JSON line's "error", or the one line on stderr
    bool json_on_stdout;      // the supervisor's JSON line, else a line on stderr
    const char* stderr_head;  // for the supervisor: what stderr begins with
  };
  const Case kCases[] = {
      {"workspace without command", {"workspace"}, {},
       "usage: qor-keelhouse workspace create|list|start|stop --data-dir PATH", false, nullptr},
      {"workspace with an unknown word", {"workspace", "rename"}, {},
       "unknown workspace command", false, nullptr},
      {"workspace without a running server",
       {"workspace", "list", "--data-dir", "/nonexistent/qor"}, {},
       "installation not found; start QOR Server first", false, nullptr},
      {"sandbox with two arguments", {"--internal-sandbox", "/box", "/bundle"}, {},
       "sandbox requires box, bundle and executable", false, nullptr},
      {"supervisor without a home", {}, {}, "neither $XDG_CONFIG_HOME nor $HOME are defined",
       true, ""},
      {"supervisor with an unknown flag", {"--bogus"}, {"HOME=/nonexistent"},
       "flag provided but not defined: -bogus", true,
       "flag provided but not defined: -bogus\nUsage of QOR Server:\n"},
      {"serve with an unknown flag", {"serve", "--bogus"}, {"HOME=/nonexistent"},
       "flag provided but not defined: -bogus", true,
       "flag provided but not defined: -bogus\nUsage of QOR Server:\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunKeelhouse(c.args, c.env);
    EXPECT_EQ(o.status, 1);
    if (c.json_on_stdout) {
      EXPECT_TRUE(o.err.starts_with(c.stderr_head)) << o.err;
      const qor::json::Value line = OnlyLine(o.out);
      ASSERT_TRUE(line.is_object());
      EXPECT_EQ(line.Find("level")->string_value(), "ERROR");
      EXPECT_EQ(line.Find("msg")->string_value(), "QOR Server stopped");
      EXPECT_EQ(line.Find("error")->string_value(), c.error);
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, std::string(c.error) + "\n");
    }
  }
}

TEST(Keelhouse, StoppedLineNeverShowsTheDatabasePassword) {
  struct Case {
    const char* name;
    const char* url;
  };
  const Case kCases[] = {
      {"unparsable pool parameter", "postgres://qor:hunter2@127.0.0.1:1/qor?pool_max_conns=many"},
      {"unknown pool parameter", "postgres://qor:hunter2@127.0.0.1:1/qor?pool_size=3"},
      {"bad URL", "postgres://qor:hunter2@127.0.0.1:1/qor?sslmode=nonsense"},
      {"unreachable server", "postgres://qor:hunter2@127.0.0.1:1/qor?sslmode=disable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunKeelhouse(
        {"--internal-api"},
        {"QOR_DATA_DIR=/tmp", std::string("DATABASE_URL=") + c.url, "DATABASE_TIMEOUT=2s"});
    EXPECT_EQ(o.status, 1);
    const qor::json::Value line = OnlyLine(o.out);
    ASSERT_TRUE(line.is_object()) << o.out;
    EXPECT_EQ(line.Find("msg")->string_value(), "keelhouse stopped");
    EXPECT_EQ(o.out.find("hunter2"), std::string::npos) << o.out;
  }
}

TEST(Keelhouse, ConfigurationViolationsInOneLine) {
  const Outcome o =
      RunKeelhouse({"--internal-api"}, {"QOR_DATA_DIR=/tmp", "QOR_LOCAL_DEVELOPMENT=yes",
                                        "ALLOWED_ORIGINS=https://u:hunter2@h.example/p"});
  EXPECT_EQ(o.status, 1);
  const qor::json::Value line = OnlyLine(o.out);
  ASSERT_TRUE(line.is_object()) << o.out;
  EXPECT_EQ(line.Find("error")->string_value(),
            "DATABASE_URL is required\n"
            "invalid allowed origin \"https://u:xxxxx@h.example/p\"\n"
            "Shopify OAuth redirect must use the exact HTTPS web-app origin and "
            "/api/v1/oauth/shopify/callback path\n"
            "QOR_LOCAL_DEVELOPMENT must be true or false");
}

}  // namespace
}  // namespace keelhouse::server
