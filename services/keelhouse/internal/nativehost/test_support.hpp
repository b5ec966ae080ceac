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
#include <string>

#include "libs/base/result.hpp"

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

}  // namespace keelhouse::nativehost::testing
