#pragma once
// Test support: temporary directories, fake children written as shell scripts, and a way to
// learn of a stranger process's end without signalling it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/config/config.hpp"
#include "services/keelhouse/internal/nativehost/agents.hpp"

namespace keelhouse::nativehost::testing {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  // mode: the directory's own mode (0755 when another user must reach files in it).
  explicit TempDir(mode_t mode = 0700) {
    const char* base = std::getenv("QOR_TEST_TMPDIR");
    // Another user can reach only what lies under a directory everyone may traverse.
    std::string root = mode == 0700 && base && *base ? base : "/tmp";
    std::string tmpl = root + "/nativehost-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    ::chmod(path_.c_str(), mode);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes an executable shell script.
inline std::string WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A path's permission bits, not following a link; 0 when it is missing.
inline mode_t Mode(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Polls pred until it holds or within has passed (the processes and files watched here send
// no notification); pred's last answer.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  for (auto deadline = std::chrono::steady_clock::now() + within;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (pred()) return true;
  }
  return pred();
}

// The pids running exe (as /proc/<pid>/exe names it), only parent's children when given.
// Read only: nothing is ever sent to them from here.
inline std::vector<pid_t> ProcessesRunning(const std::filesystem::path& exe, pid_t parent = 0) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec) != exe) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    if (parent != 0) {
      std::ifstream status(e.path() / "status");
      pid_t ppid = 0;
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:")) ppid = static_cast<pid_t>(std::stol(line.substr(5)));
      }
      if (ppid != parent) continue;
    }
    out.push_back(pid);
  }
  return out;
}

// True when the process pid has ended within limit (or is gone already). Opens a pidfd, so
// nothing is sent to the process.
inline bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r > 0;
}

// A table case's outcome: with ok the value equals want, otherwise the error's text does.
template <class T>
void ExpectOutcome(const qor::Result<T>& got, bool ok, const std::string& want) {
  if (ok) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
  }
}

// A FIFO fake children write one line to once they are ready (`echo >"$FIFO"`), so a test
// waits for them instead of guessing. Opened for reading at once, so writers never block.
class ReadySignal {
 public:
  explicit ReadySignal(std::string path) : path_(std::move(path)) {
    ::mkfifo(path_.c_str(), 0666);
    ::chmod(path_.c_str(), 0666);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Our own writer keeps the FIFO from reading as hung up between the children's writes.
    keep_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ReadySignal() {
    if (fd_ >= 0) ::close(fd_);
    if (keep_ >= 0) ::close(keep_);
    ::unlink(path_.c_str());
  }
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  const std::string& path() const { return path_; }
  // True once n lines arrived in all, false when limit passed first.
  bool Wait(int n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_ < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char buf[256];
        ssize_t got = ::read(fd_, buf, sizeof buf);
        for (ssize_t i = 0; i < got; ++i) lines_ += buf[i] == '\n';
      }
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int keep_ = -1;
  int lines_ = 0;
};

// A fresh bundle under root for local agent runtimes: the runtime stand-in as its
// interpreter and the built skiffmate, copied (the sandbox sees the bundle and nothing of the
// build tree), and the options of Agents over it, launched through the keelhouse program's
// sandbox mode. The caller adds its Repository and whatever else it needs.
inline AgentsOptions LocalRuntimeBundle(const std::filesystem::path& root, std::string key,
                                        const std::string& launcher, const std::string& standin,
                                        const std::string& skiffmate) {
  namespace fs = std::filesystem;
  fs::remove_all(root);
  const fs::path data = root / "data", bundle = root / "bundle";
  for (const fs::path& d : {data, bundle / "python", bundle / "bin", bundle / "browser"}) {
    fs::create_directories(d);
  }
  fs::permissions(data, fs::perms(0700));
  fs::copy_file(standin, bundle / "python/python");
  fs::copy_file(skiffmate, bundle / "bin/qor-skiffmate");
  std::ofstream(bundle / "browser/chromium") << "browser";
  AgentsOptions options;
  options.Root = data.string();
  options.Python = (bundle / "python/python").string();
  options.Sidecar = (bundle / "bin/qor-skiffmate").string();
  options.Gateway = "http://127.0.0.1:1";
  options.Bundle = bundle.string();
  options.Key = std::move(key);
  options.Launcher = launcher;
  options.Environment = qor::config::Env::FromMap({{"PATH", "/usr/bin:/bin"}});
  options.ReadinessInterval = std::chrono::milliseconds(100);
  return options;
}

}  // namespace keelhouse::nativehost::testing
