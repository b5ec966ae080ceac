/*
 * Tests the supervisor's start-up logic without starting any child. A table of flag changes checks
 * DeriveSettings' accepted origins and loopback, TLS and media results, along with its exact error
 * texts. Smaller tests cover relative paths and the config-directory lookup. ServeExecutable runs
 * in-process through a helper that supplies HOME, an executable path and capturing output sinks.
 * Each ServeExecutable test ends before any child starts and checks that nothing was created on
 * disk.
 */
#include "services/keelhouse/internal/nativehost/serve.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

using testing::TempDir;

// The paths need not exist because DeriveSettings only computes and checks; they sit in separate
// trees.
ServeFlags Defaults() {
  ServeFlags f;
  f.data_dir = "/srv/qor/data";
  f.bundle_dir = "/opt/qor/bundle";
  f.listen = "127.0.0.1:7440";
  f.rtc_tcp_port = 7441;
  f.rtc_udp_port = 7442;
  return f;
}

TEST(DeriveSettings, Table) {
  struct Case {
    const char* name;
    std::function<void(ServeFlags&)> change;
    // The expected default is the loopback, non-TLS case, which most cases keep.
    std::string error;  // empty: accepted
    std::string origin = {};
    bool loopback = true;
    bool tls = false;
  };
  constexpr const char* kLAN = "LAN service requires --tls-cert, --tls-key and --public-url";
  constexpr const char* kOrigin = "invalid public server origin";
  constexpr const char* kScheme = "public URL scheme must match the server TLS configuration";
  constexpr const char* kTrees =
      "server data and runtime bundle must be in separate directory trees";
  auto tls = [](ServeFlags& f) {
    f.tls_cert = "/c.pem";
    f.tls_key = "/k.pem";
  };
  const Case kCases[] = {
      {"defaults", [](ServeFlags&) {}, "", "http://127.0.0.1:7440"},
      {"other loopback address", [](ServeFlags& f) { f.listen = "127.8.9.1:80"; }, "",
       "http://127.8.9.1:80"},
      {"IPv6 loopback", [](ServeFlags& f) { f.listen = "[::1]:7440"; }, "", "http://[::1]:7440"},
      {"any address is LAN", [](ServeFlags& f) { f.listen = "0.0.0.0:7440"; }, kLAN},
      {"localhost is LAN", [](ServeFlags& f) { f.listen = "localhost:7440"; }, kLAN},
      {"empty host is LAN", [](ServeFlags& f) { f.listen = ":7440"; }, kLAN},
      {"LAN with TLS but no public URL",
       [&](ServeFlags& f) {
         // TLS alone is not enough off loopback: the public URL is also required.
         f.listen = ":7440";
         tls(f);
       },
       kLAN},
      {"no port", [](ServeFlags& f) { f.listen = "127.0.0.1"; },
       "address 127.0.0.1: missing port in address"},
      {"public URL with a trailing slash",
       [](ServeFlags& f) { f.public_url = "http://127.0.0.1:7440/"; }, "",
       "http://127.0.0.1:7440"},
      {"public URL with a path", [](ServeFlags& f) { f.public_url = "http://127.0.0.1:7440/x"; },
       kOrigin},
      {"public URL with user info",
       [](ServeFlags& f) { f.public_url = "http://u:p@127.0.0.1:7440"; }, kOrigin},
      {"public URL with a query",
       [](ServeFlags& f) { f.public_url = "http://127.0.0.1:7440?a=1"; }, kOrigin},
      {"public URL with a fragment",
       [](ServeFlags& f) { f.public_url = "http://127.0.0.1:7440#f"; }, kOrigin},
      {"public URL without a host", [](ServeFlags& f) { f.public_url = "http:///x"; }, kOrigin},
      {"other scheme", [](ServeFlags& f) { f.public_url = "ftp://127.0.0.1:7440"; }, kOrigin},
      {"TLS from the flags", tls, "", "https://127.0.0.1:7440", true, true},
      {"TLS with an http public URL",
       [&](ServeFlags& f) {
         tls(f);
         f.public_url = "http://127.0.0.1:7440";
       },
       kScheme},
      {"https public URL without TLS",
       [](ServeFlags& f) { f.public_url = "https://127.0.0.1:7440"; }, kScheme},
      {"certificate alone", [](ServeFlags& f) { f.tls_cert = "/c.pem"; },
       "TLS requires both certificate and private key"},
      {"key alone", [](ServeFlags& f) { f.tls_key = "/k.pem"; },
       "TLS requires both certificate and private key"},
      {"RTC TCP port 0", [](ServeFlags& f) { f.rtc_tcp_port = 0; }, "invalid RTC port"},
      {"RTC UDP port too large", [](ServeFlags& f) { f.rtc_udp_port = 65536; },
       "invalid RTC port"},
      {"loopback media only", [](ServeFlags& f) { f.rtc_ip = "10.1.2.3"; },
       "loopback installation requires loopback media"},
      {"data inside the bundle", [](ServeFlags& f) { f.data_dir = "/opt/qor/bundle/data"; },
       kTrees},
      {"bundle inside the data", [](ServeFlags& f) { f.bundle_dir = "/srv/qor/data/b/"; },
       kTrees},
      {"the same directory", [](ServeFlags& f) { f.bundle_dir = "/srv/qor/./data"; }, kTrees},
      {"siblings pass", [](ServeFlags& f) { f.bundle_dir = "/srv/qor/data-bundle"; }, "",
       "http://127.0.0.1:7440"},
      {"parent and child checked both ways", [](ServeFlags& f) { f.bundle_dir = "/srv"; },
       kTrees},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServeFlags f = Defaults();
    c.change(f);
    auto got = DeriveSettings(f);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->public_origin, c.origin);
    EXPECT_EQ(got->loopback, c.loopback);
    EXPECT_EQ(got->tls, c.tls);
    EXPECT_EQ(got->media_ip, "127.0.0.1");
  }
}

TEST(DeriveSettings, RelativePathsBecomeAbsolute) {
  ServeFlags f = Defaults();
  // The trailing slash checks that Absolute strips it after joining with the working directory.
  f.data_dir = "rel/data/";
  auto got = DeriveSettings(f);
  ASSERT_TRUE(got) << got.error().Message();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(got->data_dir, std::string(cwd) + "/rel/data");
}

TEST(UserConfigDir, XdgThenHome) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(*UserConfigDir(env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), "/x");
  // An empty XDG_CONFIG_HOME falls through to HOME.
  EXPECT_EQ(*UserConfigDir(env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})), "/h/.config");
  // With neither variable present the lookup fails.
  EXPECT_FALSE(UserConfigDir(env({})));
}

// The supervisor in this process, for the steps that end before anything starts.
struct InProcess {
  std::string out, err;
  qor::Status status = qor::Ok();
};

// The default executable makes the bundle-dir default "/opt/qor/bundle", which the usage test
// expects; only HOME is visible in the environment.
InProcess Serve(std::vector<std::string> args, const std::string& home,
                const std::string& executable = "/opt/qor/bundle/keelhouse") {
  InProcess r;
  ServeOptions o;
  o.getenv = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
  o.executable = executable;
  o.out = [&](std::string_view s) { r.out += s; };
  o.err = [&](std::string_view s) { r.err += s; };
  // The logger's sink discards everything, so only out and err are captured.
  const qor::log::Logger logger(qor::log::LoggerOptions{.sink = [](std::string_view) {}});
  r.status = ServeExecutable(logger, args, o);
  return r;
}

TEST(ServeExecutable, UnknownFlagPrintsTheUsageWithDefaults) {
  TempDir home;
  InProcess r = Serve({"--bogus"}, home.path());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "flag provided but not defined: -bogus");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of QOR Server:\n"))
      << r.err;
  for (const std::string& want : std::vector<std::string>{
           "  -bundle-dir string\n    \tBundled native runtimes (default \"/opt/qor/bundle\")\n",
        "  -data-dir string\n    \tPersistent installation data (default \"" + home.path() +
            "/.config/QOR/server\")\n",
        "  -listen string\n    \tClient connection address (default \"127.0.0.1:7440\")\n",
        "  -rtc-tcp-port int\n    \tLAN encrypted WebRTC TCP port (default 7441)\n",
        "  -print-sandbox-profile\n    \tPrint the exact-executable AppArmor user-namespace "
        "profile for Linux setup\n"}) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want;
  }
  struct stat st {};
  // The config directory under HOME is not created, showing that the parse error comes before any
  // directory is made.
  EXPECT_NE(::stat((home.path() + "/.config").c_str(), &st), 0);
}

TEST(ServeExecutable, HelpEndsStartUp) {
  TempDir home;
  InProcess r = Serve({"-help"}, home.path());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "flag: help requested");
  EXPECT_NE(r.err.find("Usage of QOR Server:"), std::string::npos);
}

TEST(ServeExecutable, PrintSandboxProfileStartsNothing) {
  TempDir home;
  // A real executable file is created for the profile to name; it is expected in quotes in the
  // output.
  const std::string exe = testing::WriteScript(home / "keelhouse", "");
  InProcess r = Serve({"--print-sandbox-profile", "--data-dir", home / "data"}, home.path(), exe);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_TRUE(r.out.starts_with("profile qor-keelhouse-")) << r.out;
  EXPECT_NE(r.out.find("\"" + exe + "\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  struct stat st {};
  // The data directory is not created even though it was passed, because the profile path returns
  // before the start-up steps.
  EXPECT_NE(::stat((home / "data").c_str(), &st), 0);
}

TEST(ServeExecutable, OverlappingTreesAreRefusedBeforeBinding) {
  TempDir home;
  // Holding the address shows the refusal comes before the bind.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string data = home / "tree";
  for (const auto& [data_dir, bundle_dir] :
       std::vector<std::pair<std::string, std::string>>{
           {data, data}, {data + "/inner", data}, {data, data + "/inner"}}) {
    SCOPED_TRACE(data_dir + " " + bundle_dir);
    InProcess r = Serve({"--data-dir", data_dir, "--bundle-dir", bundle_dir, "--listen", listen},
                        home.path());
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(),
              "server data and runtime bundle must be in separate directory trees");
  }
  ::close(fd);
  struct stat st {};
  // None of the runs created the tree.
  EXPECT_NE(::stat(data.c_str(), &st), 0);
}

}  // namespace
}  // namespace keelhouse::nativehost
