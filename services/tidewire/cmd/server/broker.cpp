#include "services/tidewire/cmd/server/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/pct_string_view.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "libs/base/strcat.hpp"

namespace tidewire::cmd {
namespace {

using namespace std::chrono_literals;

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<std::string> PercentDecoded(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(text);
  if (!pct) return std::nullopt;
  return pct->decode();
}

std::optional<std::uint16_t> DecimalPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A double-quoted string of the broker's configuration syntax.
std::optional<std::string> Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        out += c;
    }
  }
  out += '"';
  return out;
}

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool Executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

qor::Error SystemError(std::string_view what, int err) {
  return qor::Error(qor::ErrorKind::kInternal, qor::StrCat(what, ": ", qor::proc::ErrnoText(err)));
}

}  // namespace

std::expected<LocalNATS, LocalNATSRefusal> ParseLocalNATS(std::string_view url) {
  using enum LocalNATSRefusal;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::unexpected(kInvalidAddress);
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::unexpected(kInvalidAddress);
  }
  for (std::size_t i = 0; i < scheme_end; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return std::unexpected(kInvalidAddress);
  }
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));

  const std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::optional<std::string> user, password;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    user = PercentDecoded(userinfo.substr(0, colon));
    password = colon == std::string_view::npos ? std::string()
                                               : PercentDecoded(userinfo.substr(colon + 1));
    if (!user || !password) return std::unexpected(kInvalidAddress);
  }
  if (host_port.starts_with('[')) {
    // An IPv6 literal: well formed or not, it is not the one loopback address accepted.
    if (host_port.find(']') == std::string_view::npos) return std::unexpected(kInvalidAddress);
    return std::unexpected(kNotLocal);
  }
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(kNotLocal);
  auto port = DecimalPort(host_port.substr(colon + 1));
  if (host_port.substr(0, colon) != "127.0.0.1" || !port || !user) {
    return std::unexpected(kNotLocal);
  }
  return LocalNATS{*port, std::move(*user), std::move(*password)};
}

qor::Result<std::string> BrokerConfig(const LocalNATS& nats) {
  auto user = Quoted(nats.user);
  auto password = Quoted(nats.password);
  if (!user || !password) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "NATS credentials hold a control character");
  }
  return qor::StrCat("listen: \"127.0.0.1:", nats.port, "\"\n", "max_payload: 2097152\n",
                     "authorization {\n  user: ", *user, "\n  password: ", *password, "\n}\n");
}

std::string FindNATSServer(std::string_view search_path) {
  while (true) {
    const std::size_t colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = qor::StrCat(dir, "/nats-server");
      if (Executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return "/usr/sbin/nats-server";
}

qor::Result<std::unique_ptr<EmbeddedBroker>> StartBroker(qor::proc::Spawner& spawner,
                                                         const LocalNATS& nats,
                                                         const BrokerOptions& options) {
  auto text = BrokerConfig(nats);
  if (!text) return qor::Fail(text.error());
  std::string root = options.temp_root;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  }
  std::string dir = qor::StrCat(root, "/qor-tidewire-nats-XXXXXX");
  // mkdtemp makes the directory 0700 under a name no one else holds.
  if (::mkdtemp(dir.data()) == nullptr) return qor::Fail(SystemError("create broker directory", errno));
  const std::string config = dir + "/nats.conf";
  std::unique_ptr<EmbeddedBroker> broker(
      new EmbeddedBroker(dir, config, nats.port, options.stop_timeout));

  const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    broker->RemoveDirectory();
    return qor::Fail(SystemError("create broker configuration", err));
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      broker->RemoveDirectory();
      return qor::Fail(SystemError("write broker configuration", err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);

  qor::proc::Command command;
  command.path = options.executable;
  command.args = {"-c", config};
  // The broker needs nothing of tidewire's environment; above all not its secrets.
  command.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  command.dir = dir;
  auto process = spawner.Spawn(command);
  if (!process) {
    broker->RemoveDirectory();
    return qor::Fail(process.error());
  }
  broker->process_ = std::move(*process);
  return broker;
}

EmbeddedBroker::~EmbeddedBroker() { Stop(); }

bool EmbeddedBroker::WaitReady(qor::Nanos timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (Accepts(port_)) return true;
    if (process_->Exited() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void EmbeddedBroker::WatchExit(std::function<void(const qor::proc::ExitStatus&)> on_exit) {
  watcher_ = std::thread([this, on_exit = std::move(on_exit)] {
    // Ends at the latest when Stop has ended the child.
    std::optional<qor::proc::ExitStatus> status = process_->WaitExit();
    if (status && !stopping_) on_exit(*status);
  });
}

void EmbeddedBroker::Stop() {
  if (!stopped_ && process_) {
    stopped_ = true;
    stopping_ = true;
    (void)process_->SignalGroup(SIGTERM);
    if (!process_->WaitExit(stop_timeout_)) (void)process_->SignalGroup(SIGKILL);
    (void)process_->Reap(stop_timeout_);
  }
  if (watcher_.joinable()) watcher_.join();
  RemoveDirectory();
}

void EmbeddedBroker::RemoveDirectory() {
  if (dir_.empty()) return;
  // The directory is ours alone; the file inside is the only entry.
  (void)::unlink(config_.c_str());
  (void)::rmdir(dir_.c_str());
  dir_.clear();
}

}  // namespace tidewire::cmd
