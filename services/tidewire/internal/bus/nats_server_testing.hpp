#pragma once
// A real nats-server for tests, on a free loopback port with a user and password. The
// configuration file (0600, in the given directory) holds the secret, never the command line.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "libs/testkit/ports.hpp"

namespace tidewire::bus::testing {

class NatsServer {
 public:
  NatsServer(std::string dir, std::string user, std::string password)
      : dir_(std::move(dir)), user_(std::move(user)), password_(std::move(password)),
        port_(qor::testkit::FreeLoopbackPort()) {}
  ~NatsServer() { Stop(); }

  // Starts the server and waits (bounded) until its port accepts connections.
  bool Start() {
    const std::string conf = dir_ + "/nats.conf";
    int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = "listen: 127.0.0.1:" + std::to_string(port_) +
                             "\nauthorization {\n  user: \"" + user_ + "\"\n  password: \"" +
                             password_ + "\"\n}\n";
    const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!wrote) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("nats-server", "nats-server", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (Accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);  // a paused server takes its kill only once it runs
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Freezes the server (SIGSTOP): connections stay open but nothing is answered. Returns
  // once every thread of it has stopped (bounded).
  bool Pause() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    for (int i = 0; i < 400; ++i) {
      if (AllThreadsStopped()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  std::string url() const {
    return "nats://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  bool AllThreadsStopped() const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto paren = line.rfind(')');
      if (paren == std::string::npos || paren + 2 >= line.size()) return false;
      if (line[paren + 2] != 'T' && line[paren + 2] != 't') return false;
      any = true;
    }
    return any && !ec;
  }

  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_, user_, password_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace tidewire::bus::testing
