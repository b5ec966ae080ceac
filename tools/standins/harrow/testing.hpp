#pragma once
// harrow-standin for tests: started on a loopback port of its own choosing with a token in
// its environment, scripted and read back through its control route, stopped by its pid.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "libs/net/client.hpp"
#include "libs/proc/proc.hpp"
#include "tools/standins/listening_address.hpp"

namespace qor::harrow::testing {

class HarrowProcess {
 public:
  HarrowProcess(std::string binary, std::string token)
      : binary_(std::move(binary)), token_(std::move(token)) {}
  ~HarrowProcess() { Stop(); }

  // Starts the program and waits (bounded) for its listening line.
  bool Start() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    proc::Command command;
    command.path = binary_;
    command.env = {"HARROW_HTTP_PORT=0", "HARROW_HTTP_TOKEN=" + token_};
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
    if (up) client_ = net::Client::Create({}).value();
    return up;
  }

  void Stop() {
    if (!process_) return;
    (void)process_->SignalGroup(SIGKILL);
    process_->Reap(std::chrono::seconds(5));
    process_.reset();
  }

  std::string origin() const { return "http://" + address_; }

  // POST /_control/<path> with a JSON body; the status.
  int Control(const std::string& path, const std::string& body = "{}") {
    net::ClientRequest req;
    req.method = "POST";
    req.url = origin() + "/_control/" + path;
    req.headers = {{"X-Harrow-Token", token_}, {"Content-Type", "application/json"}};
    req.body = body;
    auto resp = client_->Do(Ctx::Background(), req);
    return resp ? resp->status() : 0;
  }

  // The recorded requests of the run API as JSON text.
  std::string Requests() {
    net::ClientRequest req;
    req.url = origin() + "/_control/requests";
    req.headers = {{"X-Harrow-Token", token_}};
    auto resp = client_->Do(Ctx::Background(), req);
    return resp ? resp->body : "";
  }

 private:
  std::string binary_, token_, address_;
  proc::Spawner spawner_;
  std::unique_ptr<proc::Process> process_;
  std::unique_ptr<net::Client> client_;
};

}  // namespace qor::harrow::testing
