#pragma once
// The qor-rtc program for tests: started with a configuration file (0600, in the given
// directory) on a port of its own choosing, whose address it reads from the start-up line.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "libs/proc/proc.hpp"
#include "tools/standins/listening_address.hpp"

namespace qor::rtc::testing {

class RtcProcess {
 public:
  RtcProcess(std::string binary, std::string dir) : binary_(std::move(binary)), dir_(std::move(dir)) {}
  ~RtcProcess() { Stop(); }

  // Writes the configuration as the supervisor does and starts the program; waits (bounded)
  // for its listening line. False when it did not come up.
  bool Start(const std::map<std::string, std::string>& keys) {
    std::string text = "{\"bind_addresses\":[\"127.0.0.1\"],\"keys\":{";
    bool first = true;
    for (const auto& [name, secret] : keys) {
      text += (first ? "\"" : ",\"") + name + "\":\"" + secret + "\"";
      first = false;
    }
    text += "},\"logging\":{\"level\":\"warn\"},\"port\":0,\"rtc\":{\"node_ip\":\"127.0.0.1\"}}";
    const std::string path = dir_ + "/rtc-config.yaml";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!wrote) return false;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    proc::Command command;
    command.path = binary_;
    command.args = {"--config", path};
    command.stdout_fd = out[1];
    command.stderr_fd = 2;
    auto process = spawner_.Spawn(command);
    ::close(out[1]);
    if (!process) {
      ::close(out[0]);
      return false;
    }
    process_ = std::move(*process);
    const bool up = standins::ReadListeningAddress(out[0], address_);
    ::close(out[0]);
    return up;
  }

  void Stop() {
    if (!process_) return;
    (void)process_->SignalGroup(SIGKILL);
    process_->Reap(std::chrono::seconds(5));
    process_.reset();
  }

  std::string origin() const { return "http://" + address_; }
  std::string ws_origin() const { return "ws://" + address_; }

 private:
  std::string binary_, dir_, address_;
  proc::Spawner spawner_;
  std::unique_ptr<proc::Process> process_;
};

}  // namespace qor::rtc::testing
