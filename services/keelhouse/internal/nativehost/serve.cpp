/*
 * Runs the supervisor mode on Linux: it parses the flags, derives and checks the settings, binds
 * the front listener, prepares the data directory, keys and database, starts the child processes
 * in a fixed order and then serves until stopped. DeriveSettings does every check that needs no
 * writing. ServeExecutable then carries out the steps that change things, each returning the first
 * error met. A signal-driven cancellable context is shared by the children (which are also handed
 * cancel), the database bootstrap and the front's serving thread. A scoped stop action cancels,
 * shuts the front down, joins its thread and stops the children on every return after it is set
 * up.
 */
#include "services/keelhouse/internal/nativehost/serve.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/net/ip.hpp"
#include "libs/pg/pool.hpp"
#include "libs/proc/signals.hpp"
#include "services/keelhouse/internal/config/url.hpp"
#include "services/keelhouse/internal/nativehost/flags.hpp"
#include "services/keelhouse/internal/nativehost/front.hpp"
#include "services/keelhouse/internal/nativehost/linux_profile.hpp"
#include "services/keelhouse/internal/nativehost/media.hpp"
#include "services/keelhouse/internal/nativehost/oauth.hpp"
#include "services/keelhouse/internal/nativehost/process_linux.hpp"
#include "services/keelhouse/internal/nativehost/server.hpp"

extern char** environ;

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;
using qor::StrCat;

constexpr std::string_view kBanner = "QOR \xe2\x80\x94 Quiet Orbit Relay\n";
// Bounds each front Shutdown call, both in the stop action and after the main wait.
constexpr auto kFrontShutdown = std::chrono::seconds(10);
// Up to 100 pings with a 100 ms pause after each failure; each ping has its own 5 s timeout, so
// the wait is at most about 100 × 5.1 s.
constexpr int kConnectAttempts = 100;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

qor::Error Message(qor::ErrorKind kind, std::string_view text) {
  return qor::Error(kind, std::string(text));
}

// Gives texts like "mkdir /a/b: <errno text>"; callers pass errno straight after the failing call,
// before anything else can change it.
qor::Error ServePlatform(std::string_view op, std::string_view path, int err) {
  return qor::Error(qor::ErrorKind::kUnavailable,
                    StrCat(op, " ", path, ": ", qor::proc::ErrnoText(err)));
}

// Writes all of text, resuming after partial writes and retrying on EINTR; any other error, or a
// zero-byte write, ends it silently, so output to a closed stream is dropped without failing the
// caller.
void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Absolute and clean, without a trailing "/" (except the root itself).
qor::Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  // An empty path means the working directory.
  fs::path abs = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return qor::Fail(qor::ErrorKind::kUnavailable, StrCat("abs ", path, ": ", ec.message()));
  // lexically_normal keeps a trailing separator, so it is stripped next: "rel/data/" under "/w"
  // becomes "/w/rel/data/", then "/w/rel/data"; "/" stays "/".
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// True when `to` lies inside `from` or equals it.
bool Within(const std::string& from, const std::string& to) {
  // Purely lexical, no links resolved: from "/srv/qor/data", to "/srv/qor/data/b" gives "b", to
  // "/srv" gives "../..".
  const std::string rel = fs::path(to).lexically_relative(fs::path(from)).string();
  if (rel.empty()) return false;  // no relative path exists
  // Equal paths give "." and count as within; "/srv/qor/data-bundle" gives "../data-bundle", so a
  // sibling sharing a name prefix is not within. Only one direction is answered, so callers check
  // both.
  return rel != ".." && !rel.starts_with("../");
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port".
qor::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, StrCat("address ", addr, ": ", why));
  };
  // The last colon splits off the port, so "[::1]:7440" gives host "[::1]" and port "7440"; the
  // port text itself is not checked here.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    // The brackets are dropped: "[::1]" becomes "::1".
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    // An unbracketed host may hold no colon or bracket, so "a:b:80" is refused; ":7440" leaves an
    // empty host, which is accepted.
    return fail(host.find(':') != std::string_view::npos ? "too many colons in address"
                                                         : "unexpected '[' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

// Keeps the stop signals blocked from the first step on, so that every thread started later
// leaves them to the signal subscription; restores the mask on every return.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, sig);
    // New threads inherit the calling thread's mask. ok_ records success so the destructor
    // restores only a mask that was actually saved.
    ok_ = pthread_sigmask(SIG_BLOCK, &mask, &old_) == 0;
  }
  ~BlockedStopSignals() {
    if (ok_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

 private:
  // The mask as it was before the block, put back on destruction.
  sigset_t old_;
  bool ok_ = false;
};

qor::Result<std::string> OwnExecutable() {
  std::error_code ec;
  // The link names the running binary's path, which gives the bundle-dir default and the path the
  // sandbox profile and API child use.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return qor::Fail(qor::ErrorKind::kUnavailable, StrCat("readlink /proc/self/exe: ", ec.message()));
  return exe.string();
}

// Each missing directory of path (its parents too, when asked) is made with mode 0700.
qor::Status MakeDirectory(const std::string& path, bool parents) {
  fs::path made;
  // "/srv/qor" yields "/", "srv", "qor", so made grows "/", "/srv", "/srv/qor"; without parents
  // only the last (the full path) is passed to mkdir.
  for (const fs::path& part : fs::path(path)) {
    made /= part;
    if (!parents && made != fs::path(path)) continue;
    // EEXIST is accepted so existing directories pass; they keep their mode, and only newly made
    // ones get 0700.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return qor::Fail(ServePlatform("mkdir", made.string(), errno));
    }
  }
  return qor::Ok();
}

// The runtime bundle's programs, in the order they are checked.
constexpr std::string_view kBundlePrograms[] = {"postgres",      "initdb",     "qor-tidewire",
                                                "qor-portlatch", "qor-skiffmate", "node",
                                                "qor-rtc"};

// Links are followed: a bundle may be made of links to the installed programs.
qor::Status CheckBundle(const std::string& bundle) {
  for (std::string_view program : kBundlePrograms) {
    struct stat st {};
    const std::string path = StrCat(bundle, "/bin/", program);
    // stat follows links, so a link to a regular file passes; a missing program, a directory or a
    // dangling link fails, naming the first such entry in list order.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return qor::Fail(qor::ErrorKind::kUnavailable,
                       StrCat("bundle missing native runtime: ", program));
    }
  }
  struct stat st {};
  // The Python entry only has to exist; its type is not checked.
  if (::stat((bundle + "/python/python").c_str(), &st) != 0) {
    return qor::Fail(Message(qor::ErrorKind::kUnavailable, "bundle missing Python runtime"));
  }
  return qor::Ok();
}

// initdb under the database user, in the supervisor's working directory, with its whole
// environment and its standard streams.
qor::Status InitializeDatabase(const std::string& data_dir, const std::string& bundle) {
  qor::proc::Command cmd;
  cmd.path = bundle + "/bin/initdb";
  cmd.args = {"-D",
              data_dir + "/database",
              "-U",
              "qor",
              StrCat("--pwfile=", data_dir, "/keys/postgres-password"),
              "--auth-local=scram-sha-256",
              "--auth-host=scram-sha-256",
              "--encoding=UTF8",
              "--no-locale"};
  // The child gets a full copy of this process's environment.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) cmd.env.emplace_back(*e);
  cmd.stdout_fd = STDOUT_FILENO;
  cmd.stderr_fd = STDERR_FILENO;
  cmd.cgroup_procs_fd = containedCgroupProcs();
  // configureDatabase yields either an error or a release callable; release is called after a
  // failed spawn or after the child exits, before its status is judged.
  auto release = configureDatabase(cmd);
  if (!release) return qor::Fail(release.error());
  auto process = childSpawner().Spawn(cmd);
  if (!process) {
    (*release)();
    return qor::Fail(qor::Wrap(process.error(), "initialize database"));
  }
  auto status = (*process)->WaitExit();
  (*release)();
  // A wait without an exit status is reported as a lost process.
  if (!status) return qor::Fail(qor::ErrorKind::kUnavailable, "initialize database: process lost");
  if (!status->success()) {
    return qor::Fail(qor::ErrorKind::kUnavailable, StrCat("initialize database: ", status->Text()));
  }
  return qor::Ok();
}

// Waits d unless ctx ends first; false when it ended.
bool Pause(const qor::Ctx& ctx, qor::Nanos d) {
  std::mutex mu;
  std::condition_variable cv;
  // The callback takes mu before notifying, so a cancel cannot land between the predicate check
  // and the wait and be missed.
  auto reg = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // wait_for with a predicate returns the predicate's value, so the result is true only when d
  // passed with ctx still not done.
  return !cv.wait_for(lock, d, [&] { return ctx.Done(); });
}

// Connects to the "postgres" database until it answers, then creates "qor" when missing.
qor::Status BootstrapDatabase(const qor::Ctx& ctx, const std::string& database_url) {
  std::string url = database_url;
  // The initial connection goes to the "postgres" database because "qor" may not exist yet:
  // "...:p/qor?sslmode=disable" becomes "...:p/postgres?sslmode=disable" (5 characters replaced).
  if (auto at = url.find("/qor?"); at != std::string::npos) url.replace(at, 5, "/postgres?");
  auto config = qor::pg::ParsePoolURL(url);
  if (!config) return qor::Fail(config.error());
  // One connection is enough for the ping and two statements.
  config->options.max_conns = 1;
  auto pool = qor::pg::Pool::Create(*config);
  if (!pool) return qor::Fail(pool.error());
  bool connected = false;
  for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
    if (auto err = ctx.Err()) return qor::Fail(*err);
    connected = bool((*pool)->Ping(ctx.WithTimeout(std::chrono::seconds(5))));
    // A failed ping pauses before the next try; a cancel during the pause returns the context's
    // error.
    if (!connected && !Pause(ctx, kConnectPause)) return qor::Fail(*ctx.Err());
  }
  if (!connected) {
    (*pool)->Close();
    return qor::Fail(Message(qor::ErrorKind::kUnavailable, "database not ready"));
  }
  qor::Status st = qor::Ok();
  // PostgreSQL renders a boolean in text form as "t" or "f", so anything but "t" means the
  // database is missing.
  auto exists =
      (*pool)->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname='qor')");
  if (!exists) {
    st = qor::Fail(exists.error());
  } else if (exists->Text(0) != "t") {
    if (auto made = (*pool)->ExecScript(ctx, "CREATE DATABASE qor"); !made) st = made;
  }
  (*pool)->Close();
  return st;
}

std::string DatabaseURLOf(const installationSecrets& s, int port) {
  // The "/qor?" part is what BootstrapDatabase rewrites to reach the postgres database.
  return StrCat("postgres://qor:", s.database, "@127.0.0.1:", port, "/qor?sslmode=disable");
}

}  // namespace

qor::Result<std::string> UserConfigDir(const Getenv& getenv) {
  // An empty $XDG_CONFIG_HOME counts as unset and falls through to $HOME.
  if (auto xdg = getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = getenv("HOME"); home && !home->empty()) return *home + "/.config";
  return qor::Fail(
      Message(qor::ErrorKind::kUnavailable, "neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

qor::Result<ServeSettings> DeriveSettings(const ServeFlags& flags) {
  ServeSettings s;
  // 3.
  auto data = Absolute(flags.data_dir);
  if (!data) return qor::Fail(data.error());
  auto bundle = Absolute(flags.bundle_dir);
  if (!bundle) return qor::Fail(bundle.error());
  s.data_dir = *data;
  s.bundle_dir = *bundle;
  // 4.
  if (Within(s.data_dir, s.bundle_dir) || Within(s.bundle_dir, s.data_dir)) {
    // Both directions are checked because Within answers only whether its second path is inside
    // its first; equal paths fail either way.
    return qor::Fail(Message(qor::ErrorKind::kInvalidArgument,
                             "server data and runtime bundle must be in separate directory trees"));
  }
  // 5.
  auto listen = SplitHostPort(flags.listen);
  if (!listen) return qor::Fail(listen.error());
  auto ip = qor::net::ParseIP(listen->host);
  s.loopback = ip && qor::net::IsLoopback(*ip);
  // 6, 7.
  if (!s.loopback &&
      (flags.tls_cert.empty() || flags.tls_key.empty() || flags.public_url.empty())) {
    return qor::Fail(Message(qor::ErrorKind::kInvalidArgument,
                             "LAN service requires --tls-cert, --tls-key and --public-url"));
  }
  // Also checked on loopback, so a certificate or key given alone is refused there too.
  if (flags.tls_cert.empty() != flags.tls_key.empty()) {
    return qor::Fail(Message(qor::ErrorKind::kInvalidArgument,
                             "TLS requires both certificate and private key"));
  }
  s.tls = !flags.tls_cert.empty();
  // 8.
  std::string origin = flags.public_url;
  if (origin.empty()) origin = StrCat(s.tls ? "https://" : "http://", flags.listen);
  auto url = config::ParseURL(origin);
  // Only a bare origin passes: a host, no user info, no query, a path of nothing or "/", and
  // https, or http on loopback. The raw-string checks refuse any '?' or '#' at all, whatever the
  // parser makes of them.
  if (!url || url->has_userinfo || url->hostname.empty() || !url->query.empty() ||
      origin.find('?') != std::string::npos || origin.find('#') != std::string::npos ||
      (!url->path.empty() && url->path != "/") ||
      !(url->scheme == "https" || (url->scheme == "http" && s.loopback))) {
    return qor::Fail(Message(qor::ErrorKind::kInvalidArgument, "invalid public server origin"));
  }
  // 9.
  if ((url->scheme == "https") != s.tls) {
    return qor::Fail(Message(qor::ErrorKind::kInvalidArgument,
                             "public URL scheme must match the server TLS configuration"));
  }
  // 10.
  while (origin.ends_with('/')) origin.pop_back();
  s.public_origin = origin;
  // The media IP is chosen from the rtc-ip flag, the origin's host name and whether the listener
  // is loopback.
  auto media_ip = localMediaIP(flags.rtc_ip, url->hostname, s.loopback);
  if (!media_ip) return qor::Fail(media_ip.error());
  s.media_ip = *media_ip;
  // 11.
  for (std::int64_t p : {flags.rtc_tcp_port, flags.rtc_udp_port}) {
    // The flags are 64-bit, so the range is checked here before ServeExecutable narrows them to
    // int.
    if (p < 1 || p > 65535) {
      return qor::Fail(Message(qor::ErrorKind::kInvalidArgument, "invalid RTC port"));
    }
  }
  return s;
}

qor::Status ServeExecutable(const qor::log::Logger& logger, std::span<const std::string> args,
                            ServeOptions options) {
  // Must come first so every thread started later, including the serving thread and those behind
  // the signal subscription, inherits the blocked stop signals.
  BlockedStopSignals blocked;
  const Getenv getenv = options.getenv ? options.getenv : Getenv(ProcessEnv);
  auto out = options.out ? options.out : [](std::string_view t) { WriteFd(STDOUT_FILENO, t); };
  auto err = options.err ? options.err : [](std::string_view t) { WriteFd(STDERR_FILENO, t); };

  // 1.
  auto config_dir = UserConfigDir(getenv);
  if (!config_dir) return qor::Fail(config_dir.error());
  // An explicit executable (as in tests) skips the /proc lookup.
  std::string executable = options.executable;
  if (executable.empty()) {
    auto own = OwnExecutable();
    if (!own) return qor::Fail(own.error());
    executable = *own;
  }
  ServeFlags flags;
  FlagSet set("QOR Server", err);
  set.Bool("print-sandbox-profile", &flags.print_sandbox_profile, false,
           "Print the exact-executable AppArmor user-namespace profile for Linux setup");
  set.String("data-dir", &flags.data_dir, StrCat(*config_dir, "/QOR/server"),
             "Persistent installation data");
  // The bundle defaults to the executable's directory: "/opt/qor/bundle/keelhouse" gives
  // "/opt/qor/bundle".
  set.String("bundle-dir", &flags.bundle_dir, fs::path(executable).parent_path().string(),
             "Bundled native runtimes");
  set.String("listen", &flags.listen, "127.0.0.1:7440", "Client connection address");
  set.String("public-url", &flags.public_url, "",
             "Client-visible origin; HTTPS is required for other computers");
  set.String("tls-cert", &flags.tls_cert, "", "TLS certificate for LAN connections");
  set.String("tls-key", &flags.tls_key, "", "TLS private key");
  set.String("rtc-ip", &flags.rtc_ip, "",
             "Local interface IP advertised for media; defaults to the server origin IP");
  set.Int("rtc-tcp-port", &flags.rtc_tcp_port, 7441, "LAN encrypted WebRTC TCP port");
  set.Int("rtc-udp-port", &flags.rtc_udp_port, 7442, "Encrypted WebRTC UDP port");
  // Flag errors, including a help request, end here, before any directory is made; FlagSet writes
  // its usage to err.
  if (auto parsed = set.Parse(args); !parsed) return qor::Fail(parsed.error());

  // 2.
  if (flags.print_sandbox_profile) {
    // The profile is written and start-up ends before DeriveSettings, so no settings are checked
    // and nothing is created.
    auto profile = AppArmorProfile(executable);
    if (!profile) return qor::Fail(profile.error());
    out(*profile);
    return qor::Ok();
  }

  // 3-11.
  auto settings = DeriveSettings(flags);
  if (!settings) return qor::Fail(settings.error());
  const std::string& data_dir = settings->data_dir;
  const std::string& bundle = settings->bundle_dir;

  // 12. Closed on every return, after the children have stopped.
  auto front = frontListener::Bind(flags.listen, frontTLS{flags.tls_cert, flags.tls_key});
  // A bind failure ends start-up before anything is written. front is declared before the stop
  // action, so it is destroyed only after that action has stopped the children.
  if (!front) return qor::Fail(front.error());

  // 13, 14.
  if (auto st = MakeDirectory(data_dir, true); !st) return st;
  // The data directory is made with its parents first, so this and the next two subdirectories can
  // rely on it.
  if (auto st = prepareOwnedDataDirectory(data_dir); !st) {
    return qor::Fail(qor::Wrap(st.error(), "prepare owned server data directory"));
  }
  for (std::string_view dir : {"logs", "keys"}) {
    if (auto st = MakeDirectory(StrCat(data_dir, "/", dir), false); !st) return st;
  }
  // 15, 16.
  if (auto st = CheckBundle(bundle); !st) return st;
  // Runs after the bundle check, so a bad bundle fails before the process tree is contained.
  if (auto st = containProcessTree(); !st) return st;
  // 17.
  auto secrets = Secrets(data_dir);
  if (!secrets) return qor::Fail(secrets.error());
  // Secrets are loaded, or made, before initdb, which reads the password file written here.
  if (auto st = WritePostgresPassword(data_dir, *secrets); !st) return st;
  // 18.
  {
    struct stat st {};
    const std::string marker = data_dir + "/database/PG_VERSION";
    // PG_VERSION marks an initialized cluster; only ENOENT leads to initdb, and any other stat
    // error stops start-up.
    if (::stat(marker.c_str(), &st) != 0) {
      if (errno != ENOENT) return qor::Fail(ServePlatform("stat", marker, errno));
      if (auto init = InitializeDatabase(data_dir, bundle); !init) return init;
    }
  }
  // 19, 20.
  if (auto st = WriteKeyFiles(data_dir, *secrets); !st) return st;
  // Loopback ports for the children, used below for the database URL and every child origin.
  auto ports = PickPorts();
  if (!ports) return qor::Fail(ports.error());

  // 21. The supervisor context: the stop signals, a child's exit or the front's failure.
  auto signals = qor::proc::SignalContext::Create({SIGINT, SIGTERM, SIGHUP});
  if (!signals) return qor::Fail(signals.error());
  // Cancelling ctx stops everything that waits on it, whether the cancel comes from a stop signal,
  // a child or the front.
  auto cancellable = (*signals)->ctx().WithCancel();
  const qor::Ctx ctx = cancellable.first;
  const qor::CancelFunc cancel = cancellable.second;
  ChildrenOptions copts;
  copts.data_dir = data_dir;
  copts.bundle_dir = bundle;
  copts.ctx = ctx;
  copts.cancel = cancel;
  copts.getenv = getenv;
  Children children(childSpawner(), copts);
  // Stays unjoinable until the front serves, which tells the stop action whether there is a front
  // to shut down and a thread to join.
  std::thread serving;
  struct Stop {
    std::function<void()> fn;
    // Runs on every return from here on; because it is declared after serving and children, it is
    // destroyed before them, so the thread is joined before its destructor could call
    // std::terminate.
    ~Stop() { fn(); }
  } stop{[&] {
    cancel();
    if (serving.joinable()) {
      auto ignored = (*front)->Shutdown(kFrontShutdown);
      (void)ignored;
      serving.join();
    }
    children.stopChildren();
  }};

  ChildTerms terms;
  terms.data_dir = data_dir;
  terms.bundle_dir = bundle;
  terms.public_origin = settings->public_origin;
  terms.secrets = *secrets;
  terms.ports = *ports;
  terms.getenv = getenv;

  // 22.
  if (auto st = children.startChild(DatabaseChild(terms)); !st) return st;
  // The database child must answer before the "qor" database can be created; BootstrapDatabase
  // waits on ctx, so a stop signal ends the wait.
  if (auto st = BootstrapDatabase(ctx, DatabaseURLOf(*secrets, ports->database)); !st) return st;
  // 23.
  const std::string providers = data_dir + "/oauth-providers.json";
  {
    struct stat st {};
    // lstat counts any existing entry, a link included, as present; only a missing file gets the
    // empty provider list.
    if (::lstat(providers.c_str(), &st) != 0) {
      if (errno != ENOENT) return qor::Fail(ServePlatform("stat", providers, errno));
      if (auto w = WriteSecretFile(data_dir, "oauth-providers.json", R"({"providers":[]})"); !w) {
        return w;
      }
    }
  }
  // Needs the providers file, which the step above ensures exists.
  auto shopify = nativeShopifySecretFile(providers, data_dir + "/keys/shopify");
  if (!shopify) return qor::Fail(shopify.error());
  terms.shopify_secret_file = *shopify;
  // 24.
  auto media_config = localMediaConfig(ports->media, static_cast<int>(flags.rtc_tcp_port),
                                       static_cast<int>(flags.rtc_udp_port), settings->media_ip,
                                       settings->loopback, mediaAPIKey(*secrets),
                                       secrets->rtc_secret);
  if (!media_config) return qor::Fail(media_config.error());
  if (auto w = WriteSecretFile(data_dir + "/keys", "rtc-config.yaml", *media_config); !w) return w;
  // 25-30.
  const std::string media_origin = LoopbackOrigin(ports->media);
  const std::string api_origin = LoopbackOrigin(ports->api);
  const std::string tidewire_origin = LoopbackOrigin(ports->tidewire);
  const std::string documents_origin = LoopbackOrigin(ports->documents);
  // Media and API must each answer before the next starts; Tidewire, Portlatch and documents start
  // together and are then awaited in turn.
  if (auto st = children.startChild(MediaChild(terms)); !st) return st;
  if (auto st = children.waitEndpoint(ctx, media_origin, "/"); !st) return st;
  if (auto st = children.startChild(ApiChild(terms, executable)); !st) return st;
  if (auto st = children.waitEndpoint(ctx, api_origin, "/health/live"); !st) return st;
  if (auto st = children.startChild(TidewireChild(terms)); !st) return st;
  if (auto st = children.startChild(PortlatchChild(terms)); !st) return st;
  if (auto st = children.startChild(DocumentsChild(terms)); !st) return st;
  if (auto st = children.waitEndpoint(ctx, tidewire_origin, "/health/live"); !st) return st;
  if (auto st = children.waitEndpoint(ctx, documents_origin, "/health/ready"); !st) return st;

  // 31.
  frontTargets targets{media_origin, documents_origin, tidewire_origin, api_origin,
                       secrets->collaboration};
  // targets is copied into the thread and everything else is captured by reference; a front
  // failure is queued on children and then cancels ctx, which ends the main wait.
  serving = std::thread([&, targets] {
    qor::Status served = (*front)->Serve(targets);
    if (!served) {
      children.PutError(served.error());
      cancel();
    }
  });
  // 32.
  out(StrCat(kBanner, "Server: ", settings->public_origin, "\nData: ", data_dir,
             "\nServer access code: ", secrets->enrollment, "\n"));
  // The banner, with the access code, is written only after every child has answered and the
  // serving thread has been started.
  logger.Info("QOR Server ready", {{"origin", settings->public_origin}, {"deployment", "local"}});

  // 33.
  while (Pause(ctx, std::chrono::hours(1))) {
  }
  // The loop above wakes hourly and ends only when ctx is done; the front is shut down and joined
  // here, so the stop action later finds serving unjoinable and only cancels and stops the
  // children.
  auto ignored = (*front)->Shutdown(kFrontShutdown);
  (void)ignored;
  serving.join();
  // An error queued by a child or the front is returned; with none queued, a stop-signal shutdown
  // returns Ok.
  if (auto queued = children.TakeError()) return qor::Fail(*queued);
  return qor::Ok();
}

}  // namespace keelhouse::nativehost
