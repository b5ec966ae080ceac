// Runs the real qor-skiffmate binary on loopback against a stand-in portlatch.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/net/client.hpp"
#include "libs/testkit/ports.hpp"
#include "libs/testkit/standin_http.hpp"

namespace {

using namespace std::chrono_literals;


// A child process with a chosen environment and its standard output captured.
class Child {
 public:
  // Runs SKIFFMATE_BIN with exactly the given environment, inheriting no variables, so each case
  // controls every setting. Standard output goes to a pipe that WaitOutput reads.
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    // In the child, dup2 makes fd 1 without O_CLOEXEC, so stdout survives execve, while both
    // original pipe ends, opened with O_CLOEXEC, close at exec.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<std::string> envs;
      for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> argv{const_cast<char*>(SKIFFMATE_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(SKIFFMATE_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is already closed, so read returns 0 once the child and anything it
    // spawned have exited.
    out_ = out[0];
  }
  ~Child() {
    // A child still running when the object dies is killed and reaped, so no test leaves a proxy
    // listening.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (status_ < 0 && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A normal exit keeps its code. A signal death maps to 128 plus the signal number, e.g.
        // SIGKILL gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  // Reads standard output until `needle` shows up or the limit passes.
  bool WaitOutput(const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    // output_ keeps accumulating across calls, so a needle seen by an earlier call still matches
    // later. Non-blocking reads let the deadline apply, and n == 0 means every write end has
    // closed.
    while (output_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return output_.find(needle) != std::string::npos;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string output_;
};

// Runs the binary as a probe against addr and returns its exit status, or -1 if it is still
// running after 10 s.
int Probe(const std::string& mode, const std::string& addr) {
  Child c({mode}, {{"SKIFFMATE_LISTEN_ADDR", addr}});
  return c.Wait(10s);
}

// Each bad start must exit 1 and log one ERROR line carrying its stop code. The shared-token case
// sets a valid loopback address and an internal portlatch URL, so the earlier checks pass and the
// token check is the one that fails.
TEST(SkiffmateBinary, RefusesBadStart) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string code;
  };
  const Case cases[] = {
      {"listen address off loopback",
       {{"PORTLATCH_URL", "http://127.0.0.1:1"}, {"WORKSPACE_TOKEN_FILE", "/nonexistent"},
        {"QOR_SIDECAR_AUTH_TOKEN", "t"}, {"SKIFFMATE_LISTEN_ADDR", "0.0.0.0:8787"}},
       "startup_or_runtime_failure"},
      {"required variables missing", {{"QOR_SIDECAR_AUTH_TOKEN", "t"}},
       "startup_or_runtime_failure"},
      {"portlatch not internal",
       {{"PORTLATCH_URL", "http://example.com"}, {"WORKSPACE_TOKEN_FILE", "/x"},
        {"QOR_SIDECAR_AUTH_TOKEN", "t"}},
       "startup_or_runtime_failure"},
      {"shared token missing",
       {{"PORTLATCH_URL", "http://127.0.0.1:1"}, {"WORKSPACE_TOKEN_FILE", "/x"},
        {"SKIFFMATE_LISTEN_ADDR", "127.0.0.1:0"}},
       "sidecar_token_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({}, c.env);
    EXPECT_EQ(child.Wait(10s), 1);
    // The child has already exited, but its output stays buffered in the pipe, so it can still be
    // read here.
    ASSERT_TRUE(child.WaitOutput("skiffmate_stopped", 2s)) << child.output();
    EXPECT_NE(child.output().find("\"error_code\":\"" + c.code + "\""), std::string::npos)
        << child.output();
    EXPECT_NE(child.output().find("\"level\":\"ERROR\""), std::string::npos);
  }
}

TEST(SkiffmateBinary, ServesProbesProxyAndStopsOnSigterm) {
  qor::testkit::StandinHttp portlatch;
  ASSERT_TRUE(portlatch.Start());
  portlatch.SetHandler([](const qor::testkit::StandinRequest& r) {
    if (r.target == "/readyz") return qor::testkit::StandinReply::Text(200, "ok");
    qor::testkit::StandinReply reply;
    reply.headers.push_back({"Content-Type", "text/event-stream"});
    reply.pieces = {{"data: " + std::string(r.Header("Authorization").value_or("")) + "\n\n", {}, {}}};
    return reply;
  });
  // Removing the token file first makes readiness start out false.
  const std::string token_file = ::testing::TempDir() + "/skiffmate-e2e-token";
  ::unlink(token_file.c_str());
  const std::string addr = "127.0.0.1:" + std::to_string(qor::testkit::FreeLoopbackPort());
  Child child({}, {{"PORTLATCH_URL", portlatch.base_url()},
                   {"WORKSPACE_TOKEN_FILE", token_file},
                   {"SKIFFMATE_LISTEN_ADDR", addr},
                   {"QOR_SIDECAR_AUTH_TOKEN", "gate-token"}});
  ASSERT_TRUE(child.WaitOutput("skiffmate_listening", 10s)) << child.output();
  EXPECT_NE(child.output().find("\"address\":\"" + addr + "\""), std::string::npos);

  EXPECT_EQ(Probe("healthcheck", addr), 0);
  // The proxy is healthy, but it is not ready until the projected token file exists.
  EXPECT_EQ(Probe("readycheck", addr), 1);  // no token file yet
  std::ofstream(token_file) << "qor_wl_e2e\n";
  EXPECT_EQ(Probe("readycheck", addr), 0);

  auto client = qor::net::Client::Create({});
  ASSERT_TRUE(client);
  qor::net::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/mcp/workspace";
  req.headers = {{"X-QOR-Sidecar-Token", "gate-token"}};
  auto res = (*client)->Do(qor::Ctx::Background().WithTimeout(10s), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status(), 200);
  // Upstream echoes "Bearer qor_wl_e2e". The proxy sends the trimmed token and replaces it in the
  // streamed reply.
  EXPECT_EQ(res->body, "data: Bearer [REDACTED]\n\n");
  EXPECT_EQ(res->Header("Cache-Control").value_or(""), "no-store");

  // Without X-QOR-Sidecar-Token, the gate answers 401 before the proxy runs.
  req.headers.clear();
  auto refused = (*client)->Do(qor::Ctx::Background().WithTimeout(10s), req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 401);

  // SIGTERM wakes sigwait in Run, which shuts down gracefully and returns Ok, so the exit code is
  // 0.
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(20s), 0);
  ::unlink(token_file.c_str());
}

// With two arguments main runs the proxy with an empty environment, which fails for want of
// PORTLATCH_URL.
TEST(SkiffmateBinary, ProbeArgumentsMustStandAlone) {
  // Two arguments start the proxy (which stops here for want of its variables).
  Child child({"healthcheck", "extra"}, {});
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_TRUE(child.WaitOutput("skiffmate_stopped", 2s));
}

}  // namespace
