#pragma once
// Runs the official MCP SDK's peers (tools/standins/mcp) as child processes for the
// end-to-end tests: the agent's client, which prints one JSON report, and the SDK's own
// server as a customer's MCP server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/proc/proc.hpp"

namespace portlatch::testpeers {

inline std::string StandinDir() { return QOR_MCP_STANDIN_DIR; }

// The node program on PATH, or empty.
inline std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/node";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Skips without node; fails without the npm dependencies.
#define QOR_REQUIRE_NODE(node)                                                                 \
  const std::string node = ::portlatch::testpeers::FindNode();                                 \
  if (node.empty()) GTEST_SKIP() << "node is not on PATH (scripts/setup installs nodejs)";     \
  ASSERT_EQ(access((::portlatch::testpeers::StandinDir() + "/node_modules").c_str(), F_OK), 0) \
      << "run scripts/setup (npm ci) for tools/standins/mcp"

// A fresh directory under QOR_TEST_TMPDIR (or /tmp), removed with the value.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("QOR_TEST_TMPDIR");
    std::string tmpl = qor::StrCat(base && *base ? base : "/tmp", "/portlatch-sdk-XXXXXX");
    if (mkdtemp(tmpl.data()) != nullptr) path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A node script from the stand-in directory with exactly env (plus PATH), output in files.
class NodePeer {
 public:
  NodePeer(std::string node, std::string dir) : node_(std::move(node)), dir_(std::move(dir)) {}

  bool Start(const std::string& script, std::vector<std::string> env) {
    out_ = dir_ + "/" + script + ".out";
    err_ = dir_ + "/" + script + ".err";
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    qor::proc::Command cmd;
    cmd.path = node_;
    cmd.args = {StandinDir() + "/" + script};
    const char* path = std::getenv("PATH");
    env.push_back(qor::StrCat("PATH=", path ? path : "/usr/bin:/bin"));
    cmd.env = std::move(env);
    cmd.dir = StandinDir();
    cmd.stdout_fd = out;
    cmd.stderr_fd = err;
    auto started = spawner_.Spawn(cmd);
    close(out);
    close(err);
    if (!started) return false;
    process_ = std::move(*started);
    return true;
  }
  // Waits at most timeout for the exit; true when it exited with status 0.
  bool Wait(std::chrono::seconds timeout) {
    auto status = process_->WaitExit(timeout);
    return status && status->success();
  }
  std::string Output() const { return ReadFile(out_); }
  std::string Errors() const { return ReadFile(err_); }

 private:
  std::string node_, dir_, out_, err_;
  qor::proc::Spawner spawner_;  // ends the child with the peer
  std::unique_ptr<qor::proc::Process> process_;
};

}  // namespace portlatch::testpeers
