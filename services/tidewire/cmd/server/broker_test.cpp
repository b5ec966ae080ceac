#include "services/tidewire/cmd/server/broker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>

#include "libs/testkit/ports.hpp"
#include "services/tidewire/internal/bus/nats_bus.hpp"

namespace tidewire::cmd {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  const char* name;
  const char* url;
  std::optional<LocalNATSRefusal> refusal;
  std::uint16_t port = 0;
  const char* user = "";
  const char* password = "";
};

const ParseCase kParseCases[] = {
    {"user and password", "nats://qor:secret@127.0.0.1:4222", std::nullopt, 4222, "qor", "secret"},
    {"user without password", "nats://qor@127.0.0.1:4222", std::nullopt, 4222, "qor", ""},
    {"percent-encoded password", "nats://qor:a%40b%3Ac@127.0.0.1:4222", std::nullopt, 4222, "qor",
     "a@b:c"},
    {"path is ignored", "nats://qor:p@127.0.0.1:4222/", std::nullopt, 4222, "qor", "p"},
    {"localhost", "nats://qor:p@localhost:4222", LocalNATSRefusal::kNotLocal},
    {"IPv6 loopback", "nats://qor:p@[::1]:4222", LocalNATSRefusal::kNotLocal},
    {"no port", "nats://qor:p@127.0.0.1", LocalNATSRefusal::kNotLocal},
    {"port x", "nats://qor:p@127.0.0.1:x", LocalNATSRefusal::kNotLocal},
    {"empty port", "nats://qor:p@127.0.0.1:", LocalNATSRefusal::kNotLocal},
    {"no user information", "nats://127.0.0.1:4222", LocalNATSRefusal::kNotLocal},
    {"other address", "nats://qor:p@127.0.0.2:4222", LocalNATSRefusal::kNotLocal},
    {"no scheme", "127.0.0.1:4222", LocalNATSRefusal::kInvalidAddress},
    {"space", "nats://qor:p q@127.0.0.1:4222", LocalNATSRefusal::kInvalidAddress},
    {"bad escape", "nats://qor:%zz@127.0.0.1:4222", LocalNATSRefusal::kInvalidAddress},
    {"empty", "", LocalNATSRefusal::kInvalidAddress},
};

TEST(LocalNATSAddress, Cases) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLocalNATS(c.url);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

TEST(BrokerConfigText, QuotesCredentials) {
  auto text = BrokerConfig(LocalNATS{4222, "q\"u", "p\\a\"s$HOME\n"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "listen: \"127.0.0.1:4222\"\nmax_payload: 2097152\nauthorization {\n"
            "  user: \"q\\\"u\"\n  password: \"p\\\\a\\\"s$HOME\\n\"\n}\n");
  EXPECT_FALSE(BrokerConfig(LocalNATS{4222, "qor", std::string("a\0b", 3)}));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempRoot() {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/brokerXXXXXX";
  return ::mkdtemp(tmpl.data());
}

// The real nats-server: the password is accepted, yet nowhere but in the private file.
TEST(EmbeddedBrokerTest, StartsWithPrivateConfigurationAndStops) {
  const std::uint16_t port = qor::testkit::FreeLoopbackPort();
  // Characters the URL must encode; the configuration quoting of '"' and '\\' is checked
  // above (the client library does not escape them in its greeting).
  const std::string password = "pa@ss:w$rd%-0123456789";
  qor::proc::Spawner spawner;
  auto broker = StartBroker(spawner, LocalNATS{port, "qor", password},
                            BrokerOptions{.executable = FindNATSServer(std::getenv("PATH")),
                                          .temp_root = TempRoot()});
  ASSERT_TRUE(broker) << broker.error().Message();
  ASSERT_TRUE((*broker)->WaitReady(5s));

  struct stat dir_st{}, file_st{};
  ASSERT_EQ(::stat((*broker)->directory().c_str(), &dir_st), 0);
  ASSERT_EQ(::lstat((*broker)->config_path().c_str(), &file_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);
  const std::string proc = "/proc/" + std::to_string((*broker)->pid());
  for (const char* part : {"/cmdline", "/environ"}) {
    SCOPED_TRACE(part);
    const std::string text = ReadAll(proc + part);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("pa@ss"), std::string::npos);
    EXPECT_EQ(text.find("nats://"), std::string::npos);
  }

  std::string encoded = "pa%40ss%3Aw%24rd%25-0123456789";
  auto bus = bus::NewNATSBus(
      "nats://qor:" + encoded + "@127.0.0.1:" + std::to_string(port), "broker-test");
  ASSERT_TRUE(bus) << bus.error().Message();
  EXPECT_TRUE((*bus)->Ready());
  auto refused =
      bus::NewNATSBus("nats://qor:wrong@127.0.0.1:" + std::to_string(port), "broker-test");
  EXPECT_FALSE(refused);
  bus->reset();

  const std::string dir = (*broker)->directory();
  const pid_t pid = (*broker)->pid();
  (*broker)->Stop();
  EXPECT_NE(::access(dir.c_str(), F_OK), 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

// Its own end is the owner's to hear of; the end Stop brings about is not.
TEST(EmbeddedBrokerTest, WatchReportsOnlyAnExitBeforeStop) {
  struct Case {
    const char* name;
    bool killed;  // else stopped
  };
  for (const Case& c : {Case{"killed", true}, Case{"stopped", false}}) {
    SCOPED_TRACE(c.name);
    qor::proc::Spawner spawner;
    auto broker = StartBroker(spawner, LocalNATS{qor::testkit::FreeLoopbackPort(), "qor", "p"},
                              BrokerOptions{.executable = FindNATSServer(std::getenv("PATH")),
                                            .temp_root = TempRoot()});
    ASSERT_TRUE(broker) << broker.error().Message();
    ASSERT_TRUE((*broker)->WaitReady(5s));
    std::promise<qor::proc::ExitStatus> reported;
    std::atomic<int> calls{0};
    (*broker)->WatchExit([&](const qor::proc::ExitStatus& status) {
      if (calls++ == 0) reported.set_value(status);
    });
    if (c.killed) {
      ASSERT_EQ(::kill((*broker)->pid(), SIGKILL), 0);
      auto got = reported.get_future();
      ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(got.get().Text(), "signal: killed");
      ASSERT_TRUE((*broker)->Exited());
    }
    (*broker)->Stop();
    EXPECT_EQ(calls.load(), c.killed ? 1 : 0);
  }
}

TEST(EmbeddedBrokerTest, NoExecutableLeavesNothing) {
  const std::string root = TempRoot();
  qor::proc::Spawner spawner;
  auto broker = StartBroker(spawner, LocalNATS{4222, "qor", "p"},
                            BrokerOptions{.executable = root + "/missing", .temp_root = root});
  ASSERT_FALSE(broker);
  EXPECT_EQ(::rmdir(root.c_str()), 0);  // empty again
}

}  // namespace
}  // namespace tidewire::cmd
