#include "services/keelhouse/internal/nativehost/server.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/keelhouse/internal/nativehost/oauth.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
using testing::WriteScript;

constexpr const char* kKeys[] = {"Database",     "Enrollment",    "Agent",         "Tickets",
                                 "Capabilities", "Connector",     "Collaboration", "Documents",
                                 "NATS",         "CredentialKey", "RTCKey",        "RTCSecret",
                                 "ShopifySecret"};

struct stat Stat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// The installation file's values by key, in file order.
std::vector<std::pair<std::string, std::string>> Members(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto v = qor::json::Parse(text);
  if (!v || !v->is_object()) return out;
  for (const auto& m : v->members()) out.emplace_back(m.name, m.value.string_value());
  return out;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "keys"); }
  std::string File() { return dir_ / "installation.json"; }
  TempDir dir_;
};

TEST_F(SecretsTest, FirstStartWritesThirteenKeysOwnerOnly) {
  auto s = Secrets(dir_.path());
  ASSERT_TRUE(s) << s.error().Message();
  const std::string text = ReadAll(File());
  auto members = Members(text);
  ASSERT_EQ(members.size(), 13u);
  std::string expected = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].first, kKeys[i]);
    const size_t want = members[i].first == "CredentialKey" ? 44u : 43u;
    EXPECT_EQ(members[i].second.size(), want) << members[i].first;
    qor::StrAppend(expected, i == 0 ? "\n" : ",\n", "  \"", members[i].first, "\": \"",
                   members[i].second, "\"");
  }
  expected += "\n}";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(members[9].second.ends_with("="));
  EXPECT_EQ(members[0].second, s->database);
  EXPECT_EQ(members[12].second, s->shopify_secret);
  EXPECT_EQ(Stat(File()).st_mode & 07777, 0600u);
}

TEST_F(SecretsTest, SecondStartLeavesTheFileButRewritesEveryKeyFile) {
  auto first = Secrets(dir_.path());
  ASSERT_TRUE(first);
  const std::string before = ReadAll(File());
  const auto st_before = Stat(File());
  // A key file edited by hand with a loose mode, and a link planted in keys/.
  WriteAll(dir_ / "keys/connector", "edited");
  ::chmod((dir_ / "keys/connector").c_str(), 0644);
  WriteAll(dir_ / "outside", "untouched");
  fs::create_symlink(dir_ / "outside", dir_ / "keys/tickets");

  auto second = Secrets(dir_.path());
  ASSERT_TRUE(second);
  ASSERT_TRUE(WriteKeyFiles(dir_.path(), *second));
  EXPECT_EQ(ReadAll(File()), before);
  const auto st_after = Stat(File());
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  EXPECT_EQ(second->database, first->database);

  EXPECT_EQ(ReadAll(dir_ / "keys/connector"), second->connector);
  EXPECT_EQ(Stat(dir_ / "keys/connector").st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(Stat(dir_ / "keys/tickets").st_mode));
  EXPECT_EQ(ReadAll(dir_ / "keys/tickets"), second->tickets);
  EXPECT_EQ(ReadAll(dir_ / "outside"), "untouched");
}

TEST_F(SecretsTest, KeyFilesHoldExactlyTheirValues) {
  auto s = Secrets(dir_.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(WritePostgresPassword(dir_.path(), *s));
  ASSERT_TRUE(WriteKeyFiles(dir_.path(), *s));
  const std::map<std::string, std::string> want = {
      {"postgres-password", s->database},
      {"connector.json", "{\"active_version\":1,\"keys\":{\"1\":\"" + s->credential_key + "\"}}"},
      {"connector", s->connector},
      {"collaboration", s->collaboration},
      {"tickets", s->tickets},
      {"documents", s->documents},
      {"rtc-key", "qor_" + s->rtc_key},
      {"rtc-secret", s->rtc_secret},
      {"shopify", s->shopify_secret},
  };
  for (const auto& [name, content] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadAll(dir_ / ("keys/" + name)), content);
    EXPECT_EQ(Stat(dir_ / ("keys/" + name)).st_mode & 07777, 0600u);
  }
  EXPECT_EQ(ReadAll(dir_ / "keys/rtc-key").size(), 4u + 43u);
  EXPECT_EQ(ReadAll(dir_ / "keys/connector.json").find('\n'), std::string::npos);
  // Nothing but the key files is left behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "keys")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, want.size());
}

TEST_F(SecretsTest, MissingMediaSecretIsCompletedThroughATemporaryFile) {
  auto first = Secrets(dir_.path());
  ASSERT_TRUE(first);
  std::string text = ReadAll(File());
  text = std::regex_replace(text, std::regex(",\n  \"RTCSecret\": \"[^\"]*\""), "");
  WriteAll(File(), text);
  const auto ino_before = Stat(File()).st_ino;

  auto second = Secrets(dir_.path());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->rtc_secret.size(), 43u);
  EXPECT_NE(second->rtc_secret, first->rtc_secret);
  EXPECT_EQ(second->rtc_key, first->rtc_key);
  EXPECT_EQ(second->database, first->database);
  EXPECT_EQ(second->credential_key, first->credential_key);
  EXPECT_EQ(Members(ReadAll(File())).size(), 13u);
  // Replaced by rename, not rewritten in place, and no temporary file stays.
  EXPECT_NE(Stat(File()).st_ino, ino_before);
  EXPECT_EQ(Stat(File()).st_mode & 07777, 0600u);
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".installation-"));
  }
}

TEST_F(SecretsTest, KeysMatchInAnyCaseAndUnknownKeysAreIgnored) {
  auto first = Secrets(dir_.path());
  ASSERT_TRUE(first);
  std::string text = "{\"extra\": \"x\"";
  for (const auto& [key, value] : Members(ReadAll(File()))) {
    qor::StrAppend(text, ", \"",
                   key == "NATS"     ? "nats"
                   : key == "RTCKey" ? "RTCKEY"
                                     : key,
                   "\": \"", value, "\"");
  }
  text += "}";
  WriteAll(File(), text);
  auto second = Secrets(dir_.path());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->nats, first->nats);
  EXPECT_EQ(second->rtc_key, first->rtc_key);
  EXPECT_EQ(ReadAll(File()), text);
}

TEST_F(SecretsTest, InvalidFilesFailWithoutWriting) {
  auto valid = Secrets(dir_.path());
  ASSERT_TRUE(valid);
  const std::string good = ReadAll(File());
  auto set = [&](const std::string& key, const std::string& value) {
    return std::regex_replace(good, std::regex("\"" + key + "\": \"[^\"]*\""),
                              "\"" + key + "\": " + value);
  };
  std::string unpadded = valid->credential_key;
  unpadded.pop_back();
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: the decoder's own text
  };
  const Case cases[] = {
      {"empty NATS", set("NATS", "\"\""), "invalid installation secrets"},
      {"short Agent", set("Agent", "\"abc\""), "invalid installation secrets"},
      {"padded Database", set("Database", "\"" + valid->database + "=\""),
       "invalid installation secrets"},
      {"unpadded CredentialKey", set("CredentialKey", "\"" + unpadded + "\""),
       "invalid credential key"},
      {"bad RTCKey", set("RTCKey", "\"abc\""), "invalid media or connector secret"},
      {"not text", set("Tickets", "12"), ""},
      {"not JSON", "{\"Database\": ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(File(), c.text);
    auto got = Secrets(dir_.path());
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      EXPECT_FALSE(got.error().Message().empty());
    }
    EXPECT_EQ(ReadAll(File()), c.text);
  }
}

TEST(PortTest, PicksSevenLoopbackPorts) {
  auto p = PickPorts();
  ASSERT_TRUE(p);
  for (int v : {p->database, p->api, p->tidewire, p->portlatch, p->documents, p->nats, p->media}) {
    EXPECT_GT(v, 0);
    EXPECT_LT(v, 65536);
  }
}

// The variable names of NAME=value entries.
std::vector<std::string> Names(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) out.push_back(e.substr(0, e.find('=')));
  return out;
}

std::vector<std::string> Split0(const std::string& block) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : block) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// Waits (bounded) until ctx is cancelled.
bool CancelledWithin(const qor::Ctx& ctx, milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  auto reg = ctx.OnCancel([done] { done->set_value(); });
  return f.wait_for(limit) == std::future_status::ready;
}

class ChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "logs");
    fs::create_directories(data_ / "keys");
    fs::create_directories(bundle_ / "bin");
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"SystemRoot", ""},
            {"WINDIR", "C:\\Windows"},
            {"QOR_ONLY_IN_SUPERVISOR", "secret"}};
  }

  ChildrenOptions Options() {
    ChildrenOptions o;
    o.data_dir = data_.path();
    o.bundle_dir = bundle_.path();
    o.ctx = ctx_;
    o.cancel = cancel_;
    o.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.on_signal = [this](std::string_view name, int sig) {
      std::lock_guard lock(mu_);
      signals_.push_back(qor::StrCat(name, ":", sig));
    };
    return o;
  }

  ChildTerms Terms() {
    ChildTerms t;
    t.data_dir = data_.path();
    t.bundle_dir = bundle_.path();
    t.public_origin = "https://qor.example.test";
    t.secrets.database = "DBSECRET";
    t.secrets.nats = "NATSSECRET";
    t.secrets.enrollment = "ENROLL";
    t.ports = {5001, 5002, 5003, 5004, 5005, 5006, 5007};
    t.shopify_secret_file = data_ / "keys/shopify";
    t.getenv = Options().getenv;
    return t;
  }

  // A fake child that writes its environment (NUL-separated) and working directory next to
  // its log, prints a line, and ends.
  std::string EnvDumper() {
    return WriteScript(bundle_ / "bin/dump",
                       "/bin/cat /proc/$$/environ >\"$1.env\"\n/bin/pwd >\"$1.pwd\"\n"
                       "echo output of \"$1\"\necho >" +
                           ready_.path() + "\n");
  }
  std::string Sleeper(const std::string& name, const std::string& prologue = "") {
    return WriteScript(bundle_ / ("bin/" + name),
                       prologue + "echo >" + ready_.path() + "\nexec /bin/sleep 1000\n");
  }

  std::vector<std::string> Head() {
    return {"PATH=" + bundle_.path() + "/bin:/usr/bin:/bin", "HOME=" + data_.path(),
            "LANG=en_US.UTF-8", "QOR_NATIVE_SERVER=true"};
  }

  TempDir data_;
  TempDir bundle_;
  testing::ReadySignal ready_{data_ / "ready"};
  qor::Ctx ctx_ = qor::Ctx::Background();
  qor::CancelFunc cancel_;
  std::map<std::string, std::string> env_;
  std::mutex mu_;
  std::vector<std::string> signals_;  // guarded by mu_
  qor::proc::Spawner spawner_;
};

TEST_F(ChildrenTest, EveryChildSeesHeadOwnListAndTailOnly) {
  ::setenv("QOR_SET_IN_SUPERVISOR_PROCESS", "leak", 1);
  const std::string dump = EnvDumper();
  const auto t = Terms();
  const std::vector<ChildLaunch> launches = {ApiChild(t, "/x/keelhouse"), TidewireChild(t),
                                             PortlatchChild(t), DocumentsChild(t)};
  {
    Children children(spawner_, Options());
    for (const auto& l : launches) {
      ASSERT_TRUE(children.startChild(l.name, dump, {data_ / l.name}, l.environment));
    }
    ASSERT_TRUE(ready_.Wait(4, seconds(10)));
    cancel_();
    children.stopChildren();
  }
  for (const auto& l : launches) {
    SCOPED_TRACE(l.name);
    std::vector<std::string> want = Head();
    want.insert(want.end(), l.environment.begin(), l.environment.end());
    want.push_back("WINDIR=C:\\Windows");
    EXPECT_EQ(Split0(ReadAll(data_ / (l.name + ".env"))), want);
    EXPECT_EQ(ReadAll(data_ / (l.name + ".pwd")), bundle_.path() + "\n");
    EXPECT_EQ(ReadAll(data_ / ("logs/" + l.name + ".log")), "output of " + (data_ / l.name) + "\n");
  }
  ::unsetenv("QOR_SET_IN_SUPERVISOR_PROCESS");
}

TEST_F(ChildrenTest, OwnListsInOrder) {
  const auto t = Terms();
  const std::vector<std::string> api = {"QOR_DATA_DIR",
                                        "QOR_BUNDLE_DIR",
                                        "QOR_RUNTIME_PYTHON",
                                        "QOR_RUNTIME_SIDECAR",
                                        "QOR_ENROLLMENT_KEY",
                                        "QOR_ENV",
                                        "QOR_LOCAL_DEVELOPMENT",
                                        "HTTP_ADDR",
                                        "DATABASE_URL",
                                        "KRATOS_PUBLIC_URL",
                                        "ALLOWED_ORIGINS",
                                        "APP_PUBLIC_URL",
                                        "WS_TICKET_SIGNING_KEY",
                                        "CLIENT_CAPABILITY_TOKEN_KEY",
                                        "HARROW_TOKEN_KEY",
                                        "WORKSPACE_NAMESPACE_PREFIX",
                                        "PORTLATCH_SERVICE_TOKEN_FILE",
                                        "PORTLATCH_INTERNAL_URL",
                                        "TIDEWIRE_SERVICE_TOKEN_FILE",
                                        "TIDEWIRE_INTERNAL_URL",
                                        "DOCUMENT_COLLABORATION_PUBLIC_URL",
                                        "CONNECTOR_CREDENTIAL_KEYS_FILE",
                                        "OAUTH_PROVIDERS_FILE",
                                        "OAUTH_RETURN_URLS",
                                        "OAUTH_PROVIDER_REDIRECTS_JSON",
                                        "MAINTENANCE_SCHEDULER_TICK"};
  ASSERT_EQ(api.size(), 26u);
  auto a = ApiChild(t, "/x/keelhouse");
  EXPECT_EQ(Names(a.environment), api);
  EXPECT_EQ(a.path, "/x/keelhouse");
  EXPECT_EQ(a.args, std::vector<std::string>{"--internal-api"});
  const std::string keys = data_.path() + "/keys/";
  const std::string db = "postgres://qor:DBSECRET@127.0.0.1:5001/qor?sslmode=disable";
  const std::vector<std::string> api_values = {
      "QOR_DATA_DIR=" + data_.path(),
      "QOR_BUNDLE_DIR=" + bundle_.path(),
      "QOR_RUNTIME_PYTHON=" + bundle_.path() + "/python/python",
      "QOR_RUNTIME_SIDECAR=" + bundle_.path() + "/bin/qor-skiffmate",
      "QOR_ENROLLMENT_KEY=ENROLL",
      "QOR_ENV=development",
      "QOR_LOCAL_DEVELOPMENT=false",
      "HTTP_ADDR=127.0.0.1:5002",
      "DATABASE_URL=" + db,
      "KRATOS_PUBLIC_URL=http://127.0.0.1:5002",
      "ALLOWED_ORIGINS=qor-app://renderer,https://qor.example.test",
      "APP_PUBLIC_URL=https://qor.example.test"};
  for (size_t i = 0; i < api_values.size(); ++i) EXPECT_EQ(a.environment[i], api_values[i]);
  EXPECT_EQ(a.environment[20],
            "DOCUMENT_COLLABORATION_PUBLIC_URL=wss://qor.example.test/documents");
  EXPECT_EQ(a.environment[24],
            "OAUTH_PROVIDER_REDIRECTS_JSON=" + nativeOAuthRedirects("https://qor.example.test"));

  auto tw = TidewireChild(t);
  EXPECT_EQ(tw.name, "collaboration");
  EXPECT_EQ(tw.path, bundle_.path() + "/bin/qor-tidewire");
  EXPECT_EQ(tw.environment, (std::vector<std::string>{
                                "HTTP_ADDR=127.0.0.1:5003",
                                "DATABASE_URL=" + db,
                                "NATS_URL=nats://qor:NATSSECRET@127.0.0.1:5006",
                                "AUTHORIZATION_URL=http://127.0.0.1:5002/internal/v1/authorize",
                                "CLIENT_CAPABILITIES_CONTROL_URL=http://127.0.0.1:5002",
                                "INTERNAL_SERVICE_TOKEN_FILE=" + keys + "collaboration",
                                "TICKET_SIGNING_KEY_FILE=" + keys + "tickets",
                                "DOCUMENT_SIGNING_KEY_FILE=" + keys + "documents",
                                "LIVEKIT_API_KEY_FILE=" + keys + "rtc-key",
                                "LIVEKIT_API_SECRET_FILE=" + keys + "rtc-secret",
                                "LIVEKIT_PUBLIC_URL=wss://qor.example.test/media",
                                "LIVEKIT_CONTROL_URL=http://127.0.0.1:5007",
                                "HOCUSPOCUS_CONTROL_URL=http://127.0.0.1:5005",
                                "HOCUSPOCUS_CONTROL_TOKEN_FILE=" + keys + "documents",
                                "ALLOWED_ORIGINS=qor-app://renderer",
                            }));
  auto pl = PortlatchChild(t);
  EXPECT_EQ(pl.name, "connector");
  EXPECT_EQ(pl.environment, (std::vector<std::string>{
                                "QOR_NATIVE_INSTALLATION=true",
                                "CONNECTOR_LISTEN_ADDR=127.0.0.1:5004",
                                "QOR_KEELHOUSE_URL=http://127.0.0.1:5002",
                                "QOR_SERVICE_TOKEN_FILE=" + keys + "connector",
                                "SHOPIFY_CLIENT_SECRET_FILE=" + keys + "shopify",
                                "QOR_WEBHOOK_PUBLIC_BASE_URL=https://qor.example.test",
                                "QOR_LOCAL_DEVELOPMENT=false",
                            }));
  auto docs = DocumentsChild(t);
  EXPECT_EQ(docs.path, bundle_.path() + "/bin/node");
  EXPECT_EQ(docs.args, std::vector<std::string>{bundle_.path() + "/documents/server.mjs"});
  EXPECT_EQ(docs.environment,
            (std::vector<std::string>{
                "PORT=5005",
                "DATABASE_URL=" + db,
                "TOKEN_INTROSPECTION_URL=http://127.0.0.1:5003/internal/v1/documents/tokens/"
                "introspect",
                "INTERNAL_SERVICE_TOKEN_FILE=" + keys + "collaboration",
                "CONTROL_TOKEN_FILE=" + keys + "documents",
                "QOR_SNAPSHOT_ROOT=" + data_.path() + "/documents",
            }));
  auto pg = DatabaseChild(t);
  EXPECT_EQ(pg.path, bundle_.path() + "/bin/postgres");
  EXPECT_EQ(pg.args, (std::vector<std::string>{"-D", data_.path() + "/database", "-h", "127.0.0.1",
                                               "-p", "5001", "-k", "", "-c", "max_connections=60",
                                               "-c", "timezone=UTC"}));
  auto media = MediaChild(t);
  EXPECT_EQ(media.path, bundle_.path() + "/bin/qor-rtc");
  EXPECT_EQ(media.args, (std::vector<std::string>{"--config", keys + "rtc-config.yaml"}));

  auto local = t;
  local.public_origin = "http://192.168.1.5:8080";
  auto la = ApiChild(local, "/x");
  EXPECT_EQ(la.environment[6], "QOR_LOCAL_DEVELOPMENT=true");
  EXPECT_EQ(la.environment[20],
            "DOCUMENT_COLLABORATION_PUBLIC_URL=ws://192.168.1.5:8080/documents");
}

TEST_F(ChildrenTest, BrowserQualificationVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> diagnostics;
    std::optional<std::string> debugger;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"debugger alone", std::nullopt, "true", {}},
      {"both",
       "true",
       "true",
       {"QOR_BROWSER_QUALIFICATION_DIAGNOSTICS=true", "QOR_BROWSER_QUALIFICATION_DEBUGGER=true"}},
      {"diagnostics alone", "true", "yes", {"QOR_BROWSER_QUALIFICATION_DIAGNOSTICS=true"}},
      {"not exactly true", "TRUE", "true", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.erase("QOR_BROWSER_QUALIFICATION_DIAGNOSTICS");
    env_.erase("QOR_BROWSER_QUALIFICATION_DEBUGGER");
    if (c.diagnostics) env_["QOR_BROWSER_QUALIFICATION_DIAGNOSTICS"] = *c.diagnostics;
    if (c.debugger) env_["QOR_BROWSER_QUALIFICATION_DEBUGGER"] = *c.debugger;
    auto a = ApiChild(Terms(), "/x");
    ASSERT_EQ(a.environment.size(), 26u + c.extra.size());
    EXPECT_EQ(std::vector<std::string>(a.environment.begin() + 26, a.environment.end()), c.extra);
  }
}

TEST_F(ChildrenTest, DiagnosticsLineComesFirstAndLogsAreAppendedOwnerOnly) {
  env_["QOR_BROWSER_QUALIFICATION_DIAGNOSTICS"] = "true";
  const std::string dump = EnvDumper();
  WriteAll(data_ / "logs/api.log", "earlier run\n");
  {
    Children children(spawner_, Options());
    ASSERT_TRUE(children.startChild("api", dump, {data_ / "api"}, {}));
    ASSERT_TRUE(children.startChild("connector", dump, {data_ / "connector"}, {}));
    ASSERT_TRUE(ready_.Wait(2, seconds(10)));
    cancel_();
    children.stopChildren();
  }
  EXPECT_EQ(ReadAll(data_ / "logs/api.log"),
            "earlier run\nnative API owned browser qualification diagnostics enabled\noutput of " +
                (data_ / "api") + "\n");
  EXPECT_EQ(ReadAll(data_ / "logs/connector.log"), "output of " + (data_ / "connector") + "\n");
  EXPECT_EQ(Stat(data_ / "logs/connector.log").st_mode & 07777, 0600u);
}

TEST_F(ChildrenTest, StartFailures) {
  Children children(spawner_, Options());
  auto missing = children.startChild("media", bundle_ / "bin/none", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "fork/exec " + (bundle_ / "bin/none") + ": no such file or directory");
  fs::remove_all(data_ / "logs");
  auto no_log = children.startChild("media", EnvDumper(), {}, {});
  ASSERT_FALSE(no_log);
  EXPECT_NE(no_log.error().Message().find("media.log"), std::string::npos);
  EXPECT_EQ(children.started(), 0u);
}

TEST_F(ChildrenTest, ExitWhileRunningIsQueuedAndCancels) {
  struct Case {
    const char* name;
    const char* script;
    std::string error;
  };
  const Case cases[] = {
      {"crash", "exit 3\n", "crash stopped: exit status 3"},
      {"clean", "exit 0\n", "clean stopped: exit status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
    Children children(spawner_, Options());
    ASSERT_TRUE(children.startChild(c.name, WriteScript(bundle_ / c.name, c.script), {}, {}));
    ASSERT_TRUE(CancelledWithin(ctx_, seconds(10)));
    auto err = children.TakeError();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.error);
    EXPECT_FALSE(children.TakeError());
    children.stopChildren();
  }
}

TEST_F(ChildrenTest, StopBreaksInReverseOrderThenKills) {
  Children children(spawner_, Options());
  for (const char* name : {"database", "media", "api"}) {
    if (std::string(name) == "database" && ::geteuid() == 0) continue;  // covered as root below
    ASSERT_TRUE(children.startChild(name, Sleeper(name), {}, {}));
  }
  ASSERT_TRUE(ready_.Wait(static_cast<int>(children.started()), seconds(10)));
  cancel_();
  const auto start = std::chrono::steady_clock::now();
  children.stopChildren();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  std::vector<std::string> want;
  if (::geteuid() == 0) {
    want = {"api:15", "media:15", "api:9", "media:9"};
  } else {
    want = {"api:15", "media:15", "database:2", "api:9", "media:9", "database:9"};
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(signals_, want);
}

TEST_F(ChildrenTest, ChildIgnoringTheBreakIsKilledWhenTheGraceEnds) {
  auto options = Options();
  options.stop_grace = milliseconds(300);
  Children children(spawner_, options);
  ASSERT_TRUE(children.startChild("media", Sleeper("polite"), {}, {}));
  ASSERT_TRUE(children.startChild("api", Sleeper("stubborn", "trap '' TERM\n"), {}, {}));
  ASSERT_TRUE(ready_.Wait(2, seconds(10)));
  cancel_();
  const auto start = std::chrono::steady_clock::now();
  children.stopChildren();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, seconds(10));
}

TEST_F(ChildrenTest, AllExitingAtOnceEndsWithoutWaiting) {
  auto options = Options();
  options.stop_grace = seconds(60);
  Children children(spawner_, options);
  ASSERT_TRUE(children.startChild("media", Sleeper("one"), {}, {}));
  ASSERT_TRUE(children.startChild("api", Sleeper("two"), {}, {}));
  ASSERT_TRUE(ready_.Wait(2, seconds(10)));
  cancel_();
  const auto start = std::chrono::steady_clock::now();
  children.stopChildren();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

TEST_F(ChildrenTest, ChildThatEndedBeforeTheStopCountsAndItsGroupIsStillKilled) {
  auto options = Options();
  options.stop_grace = seconds(60);
  // A process of ours outside the supervisor's children: it must not be touched.
  qor::proc::Spawner other;
  qor::proc::Command bystander_cmd;
  bystander_cmd.path = Sleeper("bystander");
  auto bystander = other.Spawn(bystander_cmd);
  ASSERT_TRUE(bystander);

  Children children(spawner_, options);
  const std::string early =
      WriteScript(bundle_ / "early", "/bin/sleep 1000 &\necho $! >\"$1\"\nexit 0\n");
  ASSERT_TRUE(children.startChild("media", early, {data_ / "member"}, {}));
  ASSERT_TRUE(CancelledWithin(ctx_, seconds(10)));
  auto err = children.TakeError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "media stopped: exit status 0");
  ASSERT_TRUE(children.startChild("api", Sleeper("late"), {}, {}));
  ASSERT_TRUE(ready_.Wait(2, seconds(10)));  // the bystander and the late child
  const pid_t member = std::stoi(ReadAll(data_ / "member"));
  EXPECT_FALSE(testing::EndsWithin(member, milliseconds(0)));

  const auto start = std::chrono::steady_clock::now();
  children.stopChildren();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(testing::EndsWithin(member, seconds(5)));
  EXPECT_FALSE((*bystander)->Exited());
}

TEST_F(ChildrenTest, DatabaseChildRunsAsTheDatabaseUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the database child changes its user only then";
  passwd* pw = ::getpwnam("postgres");
  ASSERT_NE(pw, nullptr) << "the PostgreSQL package's user is missing";
  // The database user must reach the scripts and directories.
  TempDir data(0755), bundle(0755);
  fs::create_directories(data / "logs");
  fs::create_directories(bundle / "bin");
  auto options = Options();
  options.data_dir = data.path();
  options.bundle_dir = bundle.path();
  testing::ReadySignal ready(data / "ready");
  const std::string print_uid = "/usr/bin/id -u\necho >" + ready.path() + "\n";
  const std::string fake = WriteScript(bundle / "bin/postgres", print_uid);
  {
    Children children(spawner_, options);
    ASSERT_TRUE(children.startChild("database", fake, {"-D", data / "database"}, {}));
    ASSERT_TRUE(children.startChild("media", WriteScript(bundle / "bin/rtc", print_uid), {}, {}));
    ASSERT_TRUE(ready.Wait(2, seconds(10)));
    cancel_();
    children.stopChildren();
  }
  EXPECT_EQ(ReadAll(data / "logs/database.log"), std::to_string(pw->pw_uid) + "\n");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(signals_,
              (std::vector<std::string>{"media:15", "database:2", "media:9", "database:9"}));
  }
  EXPECT_EQ(ReadAll(data / "logs/media.log"), "0\n");
  struct stat st {};
  ASSERT_EQ(::stat((data / "database").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
}

class ReadinessTest : public ChildrenTest {
 protected:
  void SetUp() override {
    ChildrenTest::SetUp();
    ASSERT_TRUE(standin_.Start());
  }
  qor::testkit::StandinHttp standin_;
};

TEST_F(ReadinessTest, OnlyTwoHundredIsReady) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the last repeats
    bool ready;
    size_t min_requests;
  };
  const Case cases[] = {
      {"200 at once", {200}, true, 1},       {"204 twice, then 200", {204, 204, 200}, true, 3},
      {"204 stays", {204}, false, 2},        {"redirect stays", {302}, false, 2},
      {"503 then 200", {503, 200}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    options.ready_deadline = milliseconds(400);
    options.ready_tick = milliseconds(20);
    Children children(spawner_, options);
    std::atomic<size_t> seen{0};
    standin_.SetHandler([&](const qor::testkit::StandinRequest&) {
      size_t i = std::min(seen++, c.statuses.size() - 1);
      int status = c.statuses[i];
      if (status == 302) return qor::testkit::StandinReply::Redirect(302, "/health/live");
      return qor::testkit::StandinReply::Text(status, "");
    });
    auto got = children.waitEndpoint(ctx_, standin_.base_url(), "/health/live");
    if (c.ready) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "/health/live did not become ready");
    }
    EXPECT_GE(seen.load(), c.min_requests);
  }
  auto requests = standin_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().target, "/health/live");
}

TEST_F(ReadinessTest, CancellationEndsTheWait) {
  auto options = Options();
  options.ready_deadline = seconds(60);
  options.ready_tick = milliseconds(20);
  Children children(spawner_, options);
  standin_.SetHandler([&](const qor::testkit::StandinRequest&) {
    cancel_();
    return qor::testkit::StandinReply::Text(503, "");
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = children.waitEndpoint(ctx_, standin_.base_url(), "/health/ready");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(qor::ErrCanceled)) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

}  // namespace
}  // namespace keelhouse::nativehost
