// The supervisor as the real program with real children: a bundle assembled the
// way scripts/run assembles it, a data directory of its own and a free front
// port. Shared by the supervisor's system tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keelhouse::nativehost::testing::EndsWithin;
using keelhouse::nativehost::testing::ReadAll;
using keelhouse::nativehost::testing::TempDir;
using qor::proc::testing::ChildProcess;

inline constexpr auto kReady = 180s;
inline constexpr const char *kInitdbSays =
    "The files belonging to this database system";
inline constexpr auto kStop = 60s;
inline constexpr const char *kChildren[] = {
    "database", "media", "api", "collaboration", "connector", "documents"};

// Every process below pid, from /proc.
std::set<pid_t> Descendants(pid_t root);
std::string Exe(pid_t pid);
// The first descendant whose program has this base name.
pid_t FindChild(pid_t root, std::string_view program);
bool AllEnd(const std::set<pid_t> &pids, std::chrono::milliseconds limit);
std::optional<qor::json::Value> JsonLine(const std::string &line);
std::string Msg(const qor::json::Value &v);

// A bundle, a data directory and a front port; each Start runs one supervisor.
class Supervisor : public ::testing::Test {
public:
  // Another user (the database's, when run as root) reaches only what everyone
  // may traverse.
  Supervisor() : root_(0755) {}

  static void SetUpTestSuite() {
    bundle_ = new TempDir(0755);
    auto made =
        ChildProcess::Start("/bin/bash",
                            {std::string(QOR_SOURCE_DIR) + "/scripts/bundle",
                             QOR_BUILD_DIR, bundle_->path()},
                            {"PATH=/usr/local/bin:/usr/bin:/bin"});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->Wait(60s), 0) << made->err();
  }
  static void TearDownTestSuite() {
    delete bundle_;
    bundle_ = nullptr;
  }
  void SetUp() override {
    data_ = root_ / "data";
    port_ = qor::proc::testing::FreePort();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    auto client = qor::net::Client::Create({});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  std::vector<std::string> Args(const std::string &bundle = "") const {
    return {"--data-dir",   data_,
            "--bundle-dir", bundle.empty() ? bundle_->path() : bundle,
            "--listen",     "127.0.0.1:" + std::to_string(port_)};
  }
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args = {}) {
    if (args.empty())
      args = Args();
    return ChildProcess::Start(
        KEELHOUSE_BIN, args,
        {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root_.path(),
         "QOR_TEST_ONLY_IN_SUPERVISOR=secret-of-the-parent"});
  }
  // The "QOR Server ready" line, or a failure with what the supervisor said.
  qor::json::Value WaitReady(ChildProcess &p) {
    auto line = p.WaitForLine(
        [](const std::string &l) {
          auto v = JsonLine(l);
          return v && (Msg(*v) == "QOR Server ready" ||
                       Msg(*v) == "QOR Server stopped");
        },
        kReady);
    EXPECT_TRUE(line) << p.out() << p.err() << Logs();
    if (!line)
      return {};
    auto v = JsonLine(*line);
    EXPECT_EQ(Msg(*v), "QOR Server ready") << *line << "\n" << Logs();
    return *v;
  }
  // The exit status and the last JSON line.
  std::pair<std::optional<int>, qor::json::Value> WaitStopped(ChildProcess &p) {
    auto status = p.Wait(kStop);
    qor::json::Value last;
    for (const std::string &l : p.OutLines()) {
      if (auto v = JsonLine(l))
        last = *v;
    }
    return {status, last};
  }
  std::string Logs() const {
    std::string out;
    for (const char *c : kChildren) {
      const std::string text = ReadAll(data_ + "/logs/" + c + ".log");
      out += std::string("--- ") + c + ".log (last part)\n" +
             text.substr(text.size() > 2000 ? text.size() - 2000 : 0) + "\n";
    }
    return out;
  }
  std::map<std::string, std::uintmax_t> LogSizes() const {
    std::map<std::string, std::uintmax_t> sizes;
    for (const char *c : kChildren) {
      std::error_code ec;
      sizes[c] = fs::file_size(data_ + "/logs/" + c + ".log", ec);
    }
    return sizes;
  }
  std::string Enrollment() const {
    auto v = qor::json::Parse(ReadAll(data_ + "/installation.json"));
    return v && v->Find("Enrollment") ? v->Find("Enrollment")->string_value()
                                      : "";
  }

  qor::net::ClientResponse Call(const std::string &method,
                                const std::string &path,
                                const std::string &body = "",
                                const std::string &token = "",
                                qor::net::HeaderFields headers = {}) {
    qor::net::ClientRequest req;
    req.method = method;
    req.url = origin_ + path;
    req.body = body;
    req.headers = std::move(headers);
    if (!body.empty())
      req.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty())
      req.headers.push_back({"Authorization", "Bearer " + token});
    auto r = client_->Do(qor::Ctx::Background().WithTimeout(30s), req);
    EXPECT_TRUE(r) << method << " " << path << ": " << r.error().Message();
    return r ? *r : qor::net::ClientResponse{};
  }
  struct Admin {
    std::optional<int> status;
    std::string out, err;
  };
  Admin Workspace(std::vector<std::string> args) {
    if (!args.empty())
      args.push_back("--data-dir=" + data_);
    args.insert(args.begin(), "workspace");
    auto p = ChildProcess::Start(KEELHOUSE_BIN, args, {"HOME=" + root_.path()});
    if (!p)
      return {};
    auto status = p->Wait(60s);
    return {status, p->out(), p->err()};
  }

  int port() const { return port_; }

protected:
  static TempDir *bundle_;
  TempDir root_;
  std::string data_;
  int port_ = 0;
  std::string origin_;
  std::unique_ptr<qor::net::Client> client_;
};

// Through the front listener only: an account made with the printed code, a
// workspace made by the administration command, and a profile change arriving
// on tidewire's socket.
void EndToEnd(Supervisor &s, const std::string &code,
              std::string *workspace_id);

} // namespace keelhouse::server
