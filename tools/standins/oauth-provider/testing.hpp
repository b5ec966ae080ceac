#pragma once
// The OAuth provider stand-in for tests: a real authorization server started over HTTPS on a
// free loopback port with a fresh certificate for one host name, which clients pin to
// loopback and trust as their only root. Its control listener reports the token and
// revocation requests that arrived and scripts the next answers. Stopped by its process id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/proc/proc.hpp"
#include "libs/testkit/standin_http.hpp"

namespace qor::oauthprovider::testing {

class OAuthProvider {
 public:
  // dir receives the key and certificate files.
  OAuthProvider(std::string host, std::string dir) : host_(std::move(host)), dir_(std::move(dir)) {}
  ~OAuthProvider() { Stop(); }

  // False when the stand-in did not come up within ten seconds.
  bool Start() {
    auto tls = qor::testkit::StandinTls::SelfSigned({host_});
    if (!tls) return false;
    ca_pem_ = tls->cert_pem;
    const std::string key = dir_ + "/oauth-provider-key.pem";
    const std::string cert = dir_ + "/oauth-provider-cert.pem";
    std::ofstream(key, std::ios::trunc) << tls->key_pem;
    std::ofstream(cert, std::ios::trunc) << tls->cert_pem;
    const std::string node = FindNode();
    if (node.empty()) return false;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    qor::proc::Command command;
    command.path = node;
    command.args = {std::string(QOR_OAUTH_PROVIDER_DIR) + "/server.mjs"};
    command.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "OAUTH_PROVIDER_KEY=" + key,
                   "OAUTH_PROVIDER_CERT=" + cert};
    if (const char* home = std::getenv("HOME")) command.env.push_back(std::string("HOME=") + home);
    command.dir = QOR_OAUTH_PROVIDER_DIR;
    command.stdout_fd = out[1];
    command.stderr_fd = 2;
    auto process = spawner_.Spawn(command);
    ::close(out[1]);
    if (!process) {
      ::close(out[0]);
      return false;
    }
    process_ = std::move(*process);
    const bool up = ReadPorts(out[0]);
    ::close(out[0]);
    if (!up) return false;
    qor::net::ClientOptions options;
    options.timeout = std::chrono::seconds(10);
    auto control = qor::net::Client::Create(std::move(options));
    if (!control) return false;
    control_ = std::move(*control);
    return true;
  }

  void Stop() {
    if (!process_) return;
    (void)process_->SignalGroup(SIGKILL);
    process_->Reap(std::chrono::seconds(5));
    process_.reset();
  }

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // "https://<host>" plus the path; clients pin host:443 to 127.0.0.1:port().
  std::string Url(std::string_view path) const { return "https://" + host_ + std::string(path); }
  qor::net::PinnedAddress Pin() const { return {host_, 443, "127.0.0.1", port_}; }

  // Queues answers: {"token":[{"status":400,"body":{...}}],"revoke":[{"status":400}]}.
  bool Script(const std::string& json) {
    qor::net::ClientRequest req;
    req.method = "POST";
    req.url = ControlUrl("/script");
    req.body = json;
    auto r = control_->Do(qor::Ctx::Background().WithTimeout(std::chrono::seconds(10)), req);
    return r && r->status() == 204;
  }
  // Every token and revocation request so far: [{"endpoint","headers","body"}].
  qor::json::Value Requests() {
    qor::net::ClientRequest req;
    req.url = ControlUrl("/requests");
    auto r = control_->Do(qor::Ctx::Background().WithTimeout(std::chrono::seconds(10)), req);
    if (!r) return qor::json::Value::Array();
    auto v = qor::json::Parse(r->body);
    return v ? *v : qor::json::Value::Array();
  }

 private:
  static std::string FindNode() {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      const std::string path = std::string(dir) + "/node";
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
  }
  std::string ControlUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(control_port_) + std::string(path);
  }
  bool ReadPorts(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find('\n') == std::string::npos) continue;
      auto v = qor::json::Parse(seen.substr(0, seen.find('\n')));
      if (!v || !v->is_object()) return false;
      const qor::json::Value* port = v->Find("port");
      const qor::json::Value* control = v->Find("control");
      if (port == nullptr || control == nullptr) return false;
      port_ = static_cast<uint16_t>(*port->AsInt64());
      control_port_ = static_cast<uint16_t>(*control->AsInt64());
      return true;
    }
    return false;
  }

  std::string host_, dir_, ca_pem_;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
  qor::proc::Spawner spawner_;
  std::unique_ptr<qor::proc::Process> process_;
  std::unique_ptr<qor::net::Client> control_;
};

}  // namespace qor::oauthprovider::testing
