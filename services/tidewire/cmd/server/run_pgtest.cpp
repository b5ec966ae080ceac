// The real qor-tidewire started as a child on loopback: real PostgreSQL, a test-started or
// embedded nats-server, and stand-ins for keelhouse and the media and documents servers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "libs/net/client.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "libs/testkit/listener_fault.hpp"
#include "libs/testkit/ports.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/tidewire/internal/bus/nats_server_testing.hpp"
#include "services/tidewire/internal/postgres/pgtest_fixture.hpp"

namespace tidewire::cmd {
namespace {

using namespace std::chrono_literals;
using qor::proc::testing::ChildProcess;

// Makes a fresh directory named after name plus six random characters under QOR_TEST_TMPDIR, or
// /tmp when that is unset; mkdtemp rewrites the XXXXXX in place, which is why the template is a
// mutable std::string.
std::string TempDir(std::string_view name) {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/" + std::string(name) + "XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Returns the whole file as bytes, or an empty string when it cannot be opened, which Gone relies
// on to see a vanished process.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True once the process is gone (or only a zombie waiting for a reaper that is not us).
bool Gone(pid_t pid) {
  // The command name in /proc/<pid>/stat sits in parentheses and may itself contain ')', so the
  // state letter is found after the last ')': in "42 (nats-server) Z 7", paren+1 is the space and
  // paren+2 is 'Z'.
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Polls 250 times at 20ms, so a process gets about five seconds to disappear before this gives up.
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The nats-server children of pid.
std::vector<pid_t> BrokerChildren(pid_t parent) {
  // Walks every numeric /proc entry, keeping those whose command name is exactly nats-server,
  // whose parent is parent and which are not zombies, so a killed broker still awaiting its reaper
  // is not counted.
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "nats-server") continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

class ProgramTest : public postgres::StoreTest {
 protected:
  static constexpr std::string_view kNatsPassword = "bus-secret-0123456789";

  void SetUp() override {
    keys_ = TempDir("tidewire-keys");
    auto key = [&](std::string_view name, std::string value) {
      const std::string path = keys_ + "/" + std::string(name);
      std::ofstream(path) << value << "\n";
      ::chmod(path.c_str(), 0600);
      return path;
    };
    files_ = {
        {"INTERNAL_SERVICE_TOKEN_FILE", key("collaboration", std::string(40, 'c'))},
        {"TICKET_SIGNING_KEY_FILE", key("tickets", std::string(40, 't'))},
        {"DOCUMENT_SIGNING_KEY_FILE", key("documents", std::string(40, 'd'))},
        {"LIVEKIT_API_KEY_FILE", key("rtc-key", "qor_livekit")},
        {"LIVEKIT_API_SECRET_FILE", key("rtc-secret", std::string(40, 's'))},
        {"HOCUSPOCUS_CONTROL_TOKEN_FILE", key("hocuspocus", std::string(40, 'h'))},
    };
    ASSERT_TRUE(keelhouse_.Start());
    ASSERT_TRUE(controls_.Start());
    port_ = qor::testkit::FreeLoopbackPort();
  }

  // The supervisor's environment of tidewire, with changes (an empty value removes).
  std::vector<std::string> Env(const std::map<std::string, std::string>& changes) const {
    // Only these variables reach the child; QOR_NATIVE_SERVER is absent unless a test adds it.
    std::map<std::string, std::string> env = {
        {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/sbin:/usr/bin"},
        {"HOME", keys_},
        {"LANG", "C.UTF-8"},
        {"HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)},
        {"DATABASE_URL", url_},
        {"AUTHORIZATION_URL", keelhouse_.base_url() + "/internal/v1/authorize"},
        {"CLIENT_CAPABILITIES_CONTROL_URL", keelhouse_.base_url()},
        {"LIVEKIT_PUBLIC_URL", "ws://127.0.0.1:1/media"},
        {"LIVEKIT_CONTROL_URL", controls_.base_url()},
        {"HOCUSPOCUS_CONTROL_URL", controls_.base_url()},
        {"ALLOWED_ORIGINS", "qor-app://renderer"},
    };
    // The key files are merged before changes, so a test can override or remove them like any
    // other variable.
    for (const auto& [k, v] : files_) env[k] = v;
    for (const auto& [k, v] : changes) {
      // An empty value removes the variable, so {"QOR_NATIVE_SERVER", ""} tests an unset variable
      // rather than an empty one.
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  std::unique_ptr<ChildProcess> Start(const std::map<std::string, std::string>& changes) {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void; callers assert on the result themselves.
    auto child = ChildProcess::Start(TIDEWIRE_BIN, {}, Env(changes));
    EXPECT_NE(child, nullptr);
    return child;
  }

  // Run logs this line just before it binds, so seeing it does not prove the port is open; Get
  // retries for that reason.
  static bool Listening(ChildProcess& child) {
    return child
        .WaitForLine(
            [](const std::string& l) { return l.find("\"msg\":\"tidewire listening\"") != std::string::npos; },
            20s)
        .has_value();
  }

  // GET path on the program; the status, 0 when nothing answered.
  int Get(std::string_view path) const {
    auto client = qor::net::Client::Create(qor::net::ClientOptions{});
    if (!client) return 0;
    qor::net::ClientRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    // Up to 100 attempts 20ms apart, each with its own five-second timeout, covering the gap
    // between the log line and the bind.
    for (int i = 0; i < 100; ++i) {
      auto res = (*client)->Do(qor::Ctx::Background().WithTimeout(5s), req);
      if (res) return res->status();
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  // The first line with this level and message, or nullopt.
  static std::optional<std::string> Line(const ChildProcess& child, std::string_view level,
                                         std::string_view msg) {
    // Matches only when the logger writes "level" directly before "msg" in each JSON line.
    const std::string want =
        "\"level\":\"" + std::string(level) + "\",\"msg\":\"" + std::string(msg) + "\"";
    for (const std::string& line : child.OutLines()) {
      if (line.find(want) != std::string::npos) return line;
    }
    return std::nullopt;
  }
  static bool HasLine(const ChildProcess& child, std::string_view level, std::string_view msg) {
    return Line(child, level, msg).has_value();
  }

  std::string NatsURL(std::string_view userinfo, std::uint16_t port) const {
    return "nats://" + std::string(userinfo) + "@127.0.0.1:" + std::to_string(port);
  }

  std::string keys_;
  std::map<std::string, std::string> files_;
  qor::testkit::StandinHttp keelhouse_;
  qor::testkit::StandinHttp controls_;
  std::uint16_t port_ = 0;
};

TEST_F(ProgramTest, WithoutNativeModeConnectsToTheGivenBroker) {
  bus::testing::NatsServer nats(TempDir("nats"), "qor", std::string(kNatsPassword));
  ASSERT_TRUE(nats.Start());
  // Only the exact string "true" turns on the embedded broker, so "TRUE", "1" and an unset
  // variable must all use the test's broker and start no nats-server child.
  for (const char* native : {"TRUE", "1", ""}) {
    SCOPED_TRACE(native);
    auto child = Start({{"QOR_NATIVE_SERVER", native}, {"NATS_URL", nats.url()}});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(Listening(*child)) << child->out();
    EXPECT_EQ(Get("/health/ready"), 200);
    EXPECT_TRUE(BrokerChildren(child->pid()).empty());
    // SIGTERM is an orderly stop, so Run returns 0.
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(20s), 0) << child->out();
  }
}

TEST_F(ProgramTest, NativeModeRefusesABrokerAddressThatIsNotLocalAndAuthenticated) {
  const std::string port = std::to_string(qor::testkit::FreeLoopbackPort());
  const std::string urls[] = {
      "nats://qor:p@localhost:" + port,
      "nats://qor:p@127.0.0.1",
      "nats://qor:p@127.0.0.1:x",
      "nats://127.0.0.1:" + port,
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto child = Start({{"QOR_NATIVE_SERVER", "true"}, {"NATS_URL", url}});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(20s), 1);
    EXPECT_TRUE(HasLine(*child, "ERROR", "NATS must be local and authenticated")) << child->out();
    // The password "p" with its "@" must not be echoed in any logged line.
    EXPECT_EQ(child->out().find("p@"), std::string::npos);
  }
}

TEST_F(ProgramTest, NativeModeOwnsItsBrokerAndStopsIt) {
  struct Case {
    const char* name;
    std::string userinfo;
    // Used as the username when no password is given, since the username then serves as the
    // credential.
    std::string secret;  // must appear nowhere but in the configuration file
  };
  const Case cases[] = {
      {"user and password", "qor:" + std::string(kNatsPassword), std::string(kNatsPassword)},
      {"user without password", "qor-only-user-name", "qor-only-user-name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t nats_port = qor::testkit::FreeLoopbackPort();
    const std::string url = NatsURL(c.userinfo, nats_port);
    auto child = Start({{"QOR_NATIVE_SERVER", "true"}, {"NATS_URL", url}});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(Listening(*child)) << child->out();
    EXPECT_EQ(Get("/health/ready"), 200);
    const std::vector<pid_t> brokers = BrokerChildren(child->pid());
    ASSERT_EQ(brokers.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(brokers[0]);
    // The broker's credentials and the NATS URL must reach it only through its configuration file,
    // never its arguments or environment.
    for (const char* part : {"/cmdline", "/environ"}) {
      SCOPED_TRACE(part);
      const std::string text = ReadAll(proc + part);
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find(c.secret), std::string::npos);
      EXPECT_EQ(text.find("nats://"), std::string::npos);
    }
    // The broker runs inside its own directory, so its working directory is where nats.conf lives.
    const std::string dir = std::filesystem::read_symlink(proc + "/cwd");
    struct stat dir_st{}, file_st{};
    ASSERT_EQ(::stat(dir.c_str(), &dir_st), 0);
    // lstat checks the entry itself, so a symlink would show its own mode rather than its
    // target's.
    ASSERT_EQ(::lstat((dir + "/nats.conf").c_str(), &file_st), 0);
    EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
    EXPECT_EQ(file_st.st_mode & 0777, 0600u);
    EXPECT_EQ(child->out().find(c.secret), std::string::npos);

    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(20s), 0) << child->out();
    // Run's broker->Stop both ends the child and removes its directory, checked on the next line.
    EXPECT_TRUE(WaitGone(brokers[0]));
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

TEST_F(ProgramTest, BrokerDiesWithAKilledProgram) {
  auto child = Start({{"QOR_NATIVE_SERVER", "true"},
                      {"NATS_URL", NatsURL("qor:secret", qor::testkit::FreeLoopbackPort())}});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(Listening(*child)) << child->out();
  const std::vector<pid_t> brokers = BrokerChildren(child->pid());
  ASSERT_EQ(brokers.size(), 1u);
  // SIGKILL gives Run no chance to clean up; only the broker's parent-death signal ends it.
  child->Signal(SIGKILL);
  // A child killed by signal N is reported as 128+N, here 137.
  EXPECT_EQ(child->Wait(20s), 128 + SIGKILL);
  EXPECT_TRUE(WaitGone(brokers[0]));
}

// The broker stands for one inside the process: its end, like the listener's, is the
// program's failure, never a gateway that goes on serving without its bus.
TEST_F(ProgramTest, BrokerOrListenerEndingAfterStartStopsTheProgram) {
  struct Case {
    const char* name;
    std::function<void(pid_t program, pid_t broker)> fault;
    const char* error;
  };
  const Case cases[] = {
      {"broker killed", [](pid_t, pid_t broker) { EXPECT_EQ(::kill(broker, SIGKILL), 0); },
       "native event bus stopped: signal: killed"},
      {"listening socket failed",
       [this](pid_t program, pid_t) {
         // Breaks the program's listening socket from outside, so accept fails and the listener's
         // Wait returns an error.
         auto broken = qor::testkit::BreakListener(program, port_);
         EXPECT_TRUE(broken) << broken.error().Message();
       },
       "http accept: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Start({{"QOR_NATIVE_SERVER", "true"},
                        {"NATS_URL", NatsURL("qor:secret", qor::testkit::FreeLoopbackPort())}});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(Listening(*child)) << child->out();
    ASSERT_EQ(Get("/health/ready"), 200);
    const std::vector<pid_t> brokers = BrokerChildren(child->pid());
    ASSERT_EQ(brokers.size(), 1u);
    // Read before the fault because the broker's /proc entry, and with it the cwd link, disappears
    // once it dies.
    const std::string dir =
        std::filesystem::read_symlink("/proc/" + std::to_string(brokers[0]) + "/cwd");

    // Killing the broker triggers its WatchExit callback, which cancels serving; Run then sees
    // Exited() and fails with the exit text.
    c.fault(child->pid(), brokers[0]);
    EXPECT_EQ(child->Wait(10s), 1) << child->out();
    auto line = Line(*child, "ERROR", "tidewire stopped unexpectedly");
    ASSERT_TRUE(line) << child->out();
    EXPECT_NE(line->find("\"error\":\"" + std::string(c.error) + "\""), std::string::npos) << *line;
    // In either case fail() runs: an exited broker is stopped, a live one dies with the program,
    // and either way its directory must be gone.
    EXPECT_TRUE(WaitGone(brokers[0]));
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

TEST_F(ProgramTest, ListenAddressInUseStopsTheProgram) {
  bus::testing::NatsServer nats(TempDir("nats"), "qor", std::string(kNatsPassword));
  ASSERT_TRUE(nats.Start());
  // Occupies the gateway's port with a listening loopback socket before the program starts, so its
  // bind must fail.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto child = Start({{"NATS_URL", nats.url()}});
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Wait(20s), 1);
  ::close(fd);
  // The INFO line is logged before Listen, so it appears even though the bind then fails and ends
  // the program with status 1.
  EXPECT_TRUE(HasLine(*child, "INFO", "tidewire listening")) << child->out();
  EXPECT_TRUE(HasLine(*child, "ERROR", "tidewire stopped unexpectedly")) << child->out();
}

TEST_F(ProgramTest, InvalidConfigurationStopsTheProgram) {
  // Configuration loading is the first step in Run, so the rejected value stops start-up before
  // the unreachable NATS address or the database is ever tried.
  auto child = Start({{"NATS_URL", "nats://127.0.0.1:1"}, {"DATABASE_MAX_CONNECTIONS", "1"}});
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Wait(20s), 1);
  EXPECT_TRUE(HasLine(*child, "ERROR", "invalid tidewire configuration")) << child->out();
}

}  // namespace
}  // namespace tidewire::cmd
