/*
 * Keeps the installation's shared secrets in data_dir/installation.json, creating or completing
 * that file, and writes them as mode-0600 files under keys/ through a temporary file and a rename.
 * It picks loopback ports and builds each child's program, arguments and environment from one
 * ChildTerms. Children then starts each child with its own log file and watcher thread. The
 * watcher closes the log and posts an exit notice; unless the supervisor context is already done,
 * it also queues a stop error and cancels the context. stopChildren runs once from the main flow:
 * it sends the break in reverse start order, waits for exit notices until the grace ends,
 * force-kills, reaps and joins the watchers.
 */
#include "services/keelhouse/internal/nativehost/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/client.hpp"
#include "services/keelhouse/internal/nativehost/oauth.hpp"
#include "services/keelhouse/internal/nativehost/process_linux.hpp"

namespace keelhouse::nativehost {
namespace {

using qor::StrCat;

// Name of the secrets file inside data_dir, used both for reading it and as the rename target when
// it is written.
constexpr std::string_view kInstallationFile = "installation.json";
// ApiChild passes this through only when the supervisor's value is exactly "true"; startChild then
// also writes kDiagnosticsLine to the api log.
constexpr std::string_view kDiagnostics = "QOR_BROWSER_QUALIFICATION_DIAGNOSTICS";
// Passed on only together with the diagnostics flag, and likewise only when it is exactly "true".
constexpr std::string_view kDebugger = "QOR_BROWSER_QUALIFICATION_DEBUGGER";
constexpr std::string_view kDiagnosticsLine =
    "native API owned browser qualification diagnostics enabled\n";

// Turns an errno value into kUnavailable with a message such as "rename <path>: <errno text>".
qor::Error ServerPlatform(std::string_view op, std::string_view path, int err) {
  return qor::Error(qor::ErrorKind::kUnavailable,
                    StrCat(op, " ", path, ": ", qor::proc::ErrnoText(err)));
}

// The installation file's keys with their fields, in the file's order.
struct SecretField {
  std::string_view key;
  // Member pointer into installationSecrets, so decoding, encoding, generation and validation all
  // share this one table.
  std::string installationSecrets::*field;
};
// Order matters. The first kBaseSecrets entries are generated together and checked as base64url,
// index 9 is the standard-base64 credential key, and the last three are filled in when they are
// empty. EncodeInstallation writes the keys in this order.
constexpr std::array<SecretField, 13> kSecretFields{{
    {"Database", &installationSecrets::database},
    {"Enrollment", &installationSecrets::enrollment},
    {"Agent", &installationSecrets::agent},
    {"Tickets", &installationSecrets::tickets},
    {"Capabilities", &installationSecrets::capabilities},
    {"Connector", &installationSecrets::connector},
    {"Collaboration", &installationSecrets::collaboration},
    {"Documents", &installationSecrets::documents},
    {"NATS", &installationSecrets::nats},
    {"CredentialKey", &installationSecrets::credential_key},
    {"RTCKey", &installationSecrets::rtc_key},
    {"RTCSecret", &installationSecrets::rtc_secret},
    {"ShopifySecret", &installationSecrets::shopify_secret},
}};
// Database through NATS, the leading entries that must be raw base64url of 32 bytes;
// credential_key at index 9 is checked separately.
constexpr size_t kBaseSecrets = 9;

// Returns true only when the text decodes in the given form to exactly 32 bytes; a value that
// fails to decode or has any other length gives false.
bool Is32(std::string_view text, qor::crypto::Base64Form form) {
  auto raw = qor::crypto::Base64Decode(text, form);
  return raw && raw->size() == 32;
}

// The whole file, or nullopt when it does not exist.
qor::Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the final path component is a symlink, so a link there is
  // reported as an error and is never read through.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as success: the result is ok but holds an empty optional, which
    // Secrets treats as a first start.
    if (errno == ENOENT) return std::optional<std::string>();
    return qor::Fail(ServerPlatform("open", path, errno));
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // errno is saved before close so that a read error is reported and not replaced by close's
  // errno.
  int err = errno;
  ::close(fd);
  // n is negative only when the loop ended on a read error; n == 0 means end of file.
  if (n < 0) return qor::Fail(ServerPlatform("read", path, err));
  return std::optional<std::string>(std::move(out));
}

// Produces one quoted key/value pair per line, indented by two spaces, in kSecretFields order,
// e.g. {\n  "Database": "…",\n  "Enrollment": "…"\n}.
std::string EncodeInstallation(const installationSecrets& s) {
  std::string out = "{";
  for (size_t i = 0; i < kSecretFields.size(); ++i) {
    qor::StrAppend(out, i == 0 ? "\n  " : ",\n  ", qor::json::Quote(kSecretFields[i].key), ": ",
                   qor::json::Quote(s.*kSecretFields[i].field));
  }
  out += "\n}";
  return out;
}

// Controls whether the final rename may overwrite an existing target.
enum class Replace { kAlways, kNever };

// Writes through a temporary file in dir; kNever fails when the target exists by then.
qor::Status WriteThroughTemporary(const std::string& dir, std::string_view name,
                                  std::string_view temp_prefix, std::string_view content,
                                  Replace replace) {
  // Eight random bytes give a 16-hex-character suffix, so writers in the same directory pick
  // distinct temporary names.
  auto suffix = qor::crypto::RandomBytes(8);
  if (!suffix) return qor::Fail(suffix.error());
  const std::string temp = StrCat(dir, "/", temp_prefix, qor::crypto::HexEncode(*suffix));
  const std::string target = StrCat(dir, "/", name);
  // Creating the temporary in the target's directory keeps the rename within one filesystem;
  // O_EXCL and O_NOFOLLOW never reuse or follow an existing entry.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return qor::Fail(ServerPlatform("open", temp, errno));
  // Every failure after creation unlinks the temporary so no partial secret file is left behind;
  // callers close fd themselves while it is still open.
  auto fail = [&](std::string_view op, const std::string& path, int err) {
    ::unlink(temp.c_str());
    return qor::Fail(ServerPlatform(op, path, err));
  };
  // The umask may have taken bits away; the mode is exactly owner read and write.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail("chmod", temp, err);
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("write", temp, err);
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the name can point at it, so a reader never sees a
  // truncated secret after a crash.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail("sync", temp, err);
  }
  // close can report a deferred write error, so a failed close also aborts and removes the
  // temporary.
  if (::close(fd) != 0) return fail("close", temp, errno);
  // RENAME_NOREPLACE fails with EEXIST when the target appeared in the meantime; plain rename
  // replaces the target atomically, and a symlink at the target is replaced, not followed.
  int r = replace == Replace::kNever
              ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
              : ::rename(temp.c_str(), target.c_str());
  if (r != 0) return fail("rename", target, errno);
  return qor::Ok();
}

// The keys directory is not created here; writes into it fail when it is missing.
std::string KeysDir(const std::string& data_dir) { return data_dir + "/keys"; }

}  // namespace

// Encoding 32 bytes as unpadded base64url gives 43 characters, the form Is32 accepts with kRawUrl.
qor::Result<std::string> randomSecret() {
  auto raw = qor::crypto::RandomBytes(32);
  if (!raw) return qor::Fail(raw.error());
  return qor::crypto::Base64UrlRaw(*raw);
}

qor::Result<installationSecrets> Secrets(const std::string& data_dir) {
  const std::string path = StrCat(data_dir, "/", kInstallationFile);
  auto existing = ReadIfPresent(path);
  if (!existing) return qor::Fail(existing.error());
  installationSecrets s;
  // A missing file means first start: every value is generated, and the file is created with
  // no-replace.
  const bool is_new = !existing->has_value();
  if (!is_new) {
    qor::json::DecodeOptions opts;
    // Decoding is lenient: unknown keys are skipped, key case may differ (an exact match wins),
    // and a repeated key keeps its last value.
    opts.unknown_members = qor::json::UnknownMembers::kIgnore;
    opts.member_names = qor::json::MemberNames::kIgnoreCaseExactPreferred;
    opts.repeated_members = qor::json::RepeatedMembers::kLastWins;
    auto decoded = qor::json::DecodeObject(**existing, opts, [&](qor::json::ObjectReader& o) {
      for (const auto& f : kSecretFields) o.Field(f.key, s.*f.field);
    });
    if (!decoded) return qor::Fail(decoded.error());
  } else {
    // Only the nine base secrets are generated here; the three later ones come from the completion
    // loop below.
    for (size_t i = 0; i < kBaseSecrets; ++i) {
      auto v = randomSecret();
      if (!v) return qor::Fail(v.error());
      s.*kSecretFields[i].field = *v;
    }
    auto key = qor::crypto::RandomBytes(32);
    if (!key) return qor::Fail(key.error());
    // CredentialKey uses standard padded base64 (44 characters), unlike every other value.
    s.credential_key = qor::crypto::Base64Std(*key);
  }
  // Validation covers loaded and generated values alike and returns before any write, so an
  // invalid file is left as it is.
  for (size_t i = 0; i < kBaseSecrets; ++i) {
    if (!Is32(s.*kSecretFields[i].field, qor::crypto::Base64Form::kRawUrl)) {
      return qor::Fail(qor::ErrorKind::kInvalidArgument, "invalid installation secrets");
    }
  }
  if (!Is32(s.credential_key, qor::crypto::Base64Form::kStd)) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "invalid credential key");
  }
  // A new installation is always written. An existing one is written only when a value was filled
  // in: a file with ten valid values and an empty ShopifySecret gets a secret generated and is
  // rewritten with all thirteen.
  bool changed = is_new;
  for (auto field : {&installationSecrets::rtc_key, &installationSecrets::rtc_secret,
                     &installationSecrets::shopify_secret}) {
    // Only an empty value is filled in; a value that is present but malformed fails the check
    // below and is not replaced.
    if ((s.*field).empty()) {
      auto v = randomSecret();
      if (!v) return qor::Fail(v.error());
      s.*field = *v;
      changed = true;
    }
    if (!Is32(s.*field, qor::crypto::Base64Form::kRawUrl)) {
      return qor::Fail(qor::ErrorKind::kInvalidArgument, "invalid media or connector secret");
    }
  }
  if (!changed) return s;
  auto written =
      WriteThroughTemporary(data_dir, kInstallationFile, ".installation-", EncodeInstallation(s),
                            is_new ? Replace::kNever : Replace::kAlways);
  if (!written) return qor::Fail(written.error());
  return s;
}

// A 43-character rtc_key gives a 47-character key. This prefixed form is what keys/rtc-key holds.
std::string mediaAPIKey(const installationSecrets& secrets) { return "qor_" + secrets.rtc_key; }

qor::Status WriteSecretFile(const std::string& dir, std::string_view name,
                            std::string_view content) {
  // The temporary is named ".<name>-<hex>", hidden next to its target.
  return WriteThroughTemporary(dir, name, StrCat(".", name, "-"), content, Replace::kAlways);
}

qor::Status WritePostgresPassword(const std::string& data_dir, const installationSecrets& s) {
  return WriteSecretFile(KeysDir(data_dir), "postgres-password", s.database);
}

qor::Status WriteKeyFiles(const std::string& data_dir, const installationSecrets& s) {
  // The key ring is an object with active_version 1 and keys mapping "1" to credential_key.
  std::string ring;
  qor::json::Writer w(ring);
  w.BeginObject().Key("active_version").Int(1).Key("keys").BeginObject();
  w.Key("1").String(s.credential_key).EndObject().EndObject();
  const std::pair<std::string_view, std::string> files[] = {
      {"connector.json", ring},           {"connector", s.connector},
      {"collaboration", s.collaboration}, {"tickets", s.tickets},
      {"documents", s.documents},         {"rtc-key", mediaAPIKey(s)},
      {"rtc-secret", s.rtc_secret},       {"shopify", s.shopify_secret},
  };
  // Files are written in array order; the first failure stops the loop, leaving earlier files
  // written and later ones untouched.
  for (const auto& [name, content] : files) {
    if (auto st = WriteSecretFile(KeysDir(data_dir), name, content); !st) return st;
  }
  return qor::Ok();
}

namespace {

// Binds a loopback listener on `wanted` (0: any) and closes it; the port it got, or -1 with
// errno set.
int probePort(int wanted) {
  // SOCK_CLOEXEC keeps the probe socket out of any spawned child.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(wanted));
  socklen_t len = sizeof a;
  // With wanted 0 the kernel chooses; getsockname reads back the port that was actually bound.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    // errno is restored after close so the caller's message names the bind, listen or getsockname
    // failure.
    errno = err;
    return -1;
  }
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

// The lower end of the kernel's range for outgoing connections' local ports.
int ephemeralLow() {
  // Reads the ip_local_port_range sysctl; mode "re" opens it close-on-exec.
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  if (f == nullptr) return 0;
  int low = 0, high = 0;
  // An unreadable file or a parse failure gives 0, which port() treats as no usable range below.
  if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 0;
  std::fclose(f);
  return low;
}

}  // namespace

// A port handed to a child is free only until the child binds it. One from the kernel's
// range for outgoing connections can be taken meanwhile as the local port of any connection
// on the machine, so ports below that range are tried first.
qor::Result<int> port() {
  // Read once per process, on the first call.
  static const int low = ephemeralLow();
  constexpr int kFirst = 10000;
  // Random probing runs only when at least 1000 ports lie between 10000 and the range's low end.
  // For example, low 32768 gives picks in 10000..32767, while low 0 or 10500 goes straight to the
  // kernel's choice.
  if (low - kFirst >= 1000) {
    // One generator per thread, seeded once, so concurrent callers need no lock.
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    // Up to 32 random tries; a port already in use fails its probe and the next port is drawn.
    for (int i = 0; i < 32; ++i) {
      if (int got = probePort(pick(random)); got > 0) return got;
    }
  }
  // Fallback: binding port 0 takes the kernel's pick from the ephemeral range.
  int got = probePort(0);
  if (got < 0) return qor::Fail(ServerPlatform("listen", "tcp 127.0.0.1:0", errno));
  return got;
}

qor::Result<Ports> PickPorts() {
  Ports p;
  // Ports are picked one after another in field order, and the first failure discards the rest.
  for (int* slot :
       {&p.database, &p.api, &p.tidewire, &p.portlatch, &p.documents, &p.nats, &p.media}) {
    auto got = port();
    if (!got) return qor::Fail(got.error());
    *slot = *got;
  }
  return p;
}

std::string LoopbackOrigin(int port) { return StrCat("http://127.0.0.1:", port); }

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

std::string Keys(const ChildTerms& t, std::string_view file) {
  return StrCat(KeysDir(t.data_dir), "/", file);
}
std::string Bin(const ChildTerms& t, std::string_view program) {
  return StrCat(t.bundle_dir, "/bin/", program);
}
// The password goes into the URL unescaped; base64url's characters are all unreserved in URLs.
std::string DatabaseURL(const ChildTerms& t) {
  return StrCat("postgres://qor:", t.secrets.database, "@127.0.0.1:", t.ports.database,
                "/qor?sslmode=disable");
}
std::string LocalDevelopment(const ChildTerms& t) {
  return t.public_origin.starts_with("http://") ? "true" : "false";
}
std::string WebSocketOrigin(const ChildTerms& t) {
  const std::string& o = t.public_origin;
  if (o.starts_with("http://")) return "ws://" + o.substr(7);
  if (o.starts_with("https://")) return "wss://" + o.substr(8);
  return o;
}
std::string Var(std::string_view name, std::string_view value) { return StrCat(name, "=", value); }

}  // namespace

ChildLaunch DatabaseChild(const ChildTerms& t) {
  return {
      "database",
      Bin(t, "postgres"),
      {"-D", t.data_dir + "/database", "-h", "127.0.0.1", "-p", std::to_string(t.ports.database),
       "-k", "", "-c", "max_connections=60", "-c", "timezone=UTC"},
      {}};
}

// This child gets no environment of its own; its settings come from a config file under keys/.
ChildLaunch MediaChild(const ChildTerms& t) {
  return {"media", Bin(t, "qor-rtc"), {"--config", Keys(t, "rtc-config.yaml")}, {}};
}

// Most secrets are passed inline, while the connector and collaboration tokens and the credential
// key ring are passed as paths under keys/. WriteKeyFiles must therefore have run before this
// child starts.
ChildLaunch ApiChild(const ChildTerms& t, const std::string& executable) {
  const std::string api = LoopbackOrigin(t.ports.api);
  std::vector<std::string> env = {
      Var("QOR_DATA_DIR", t.data_dir),
      Var("QOR_BUNDLE_DIR", t.bundle_dir),
      Var("QOR_RUNTIME_PYTHON", t.bundle_dir + "/python/python"),
      Var("QOR_RUNTIME_SIDECAR", Bin(t, "qor-skiffmate")),
      Var("QOR_ENROLLMENT_KEY", t.secrets.enrollment),
      Var("QOR_ENV", "development"),
      Var("QOR_LOCAL_DEVELOPMENT", LocalDevelopment(t)),
      Var("HTTP_ADDR", StrCat("127.0.0.1:", t.ports.api)),
      Var("DATABASE_URL", DatabaseURL(t)),
      Var("KRATOS_PUBLIC_URL", api),
      Var("ALLOWED_ORIGINS", "qor-app://renderer," + t.public_origin),
      Var("APP_PUBLIC_URL", t.public_origin),
      Var("WS_TICKET_SIGNING_KEY", t.secrets.tickets),
      Var("CLIENT_CAPABILITY_TOKEN_KEY", t.secrets.capabilities),
      Var("HARROW_TOKEN_KEY", t.secrets.agent),
      Var("WORKSPACE_NAMESPACE_PREFIX", "qor-ws-"),
      Var("PORTLATCH_SERVICE_TOKEN_FILE", Keys(t, "connector")),
      Var("PORTLATCH_INTERNAL_URL", LoopbackOrigin(t.ports.portlatch)),
      Var("TIDEWIRE_SERVICE_TOKEN_FILE", Keys(t, "collaboration")),
      Var("TIDEWIRE_INTERNAL_URL", LoopbackOrigin(t.ports.tidewire)),
      Var("DOCUMENT_COLLABORATION_PUBLIC_URL", WebSocketOrigin(t) + "/documents"),
      Var("CONNECTOR_CREDENTIAL_KEYS_FILE", Keys(t, "connector.json")),
      Var("OAUTH_PROVIDERS_FILE", t.data_dir + "/oauth-providers.json"),
      Var("OAUTH_RETURN_URLS", "qor://connectors,qor://integrations"),
      Var("OAUTH_PROVIDER_REDIRECTS_JSON", nativeOAuthRedirects(t.public_origin)),
      Var("MAINTENANCE_SCHEDULER_TICK", "5s"),
  };
  // t.getenv may be empty; the check then short-circuits and both flags stay off.
  if (t.getenv && t.getenv(kDiagnostics) == "true") {
    env.push_back(Var(kDiagnostics, "true"));
    if (t.getenv(kDebugger) == "true") env.push_back(Var(kDebugger, "true"));
  }
  // The api child is the supervisor's own executable run with --internal-api.
  return {"api", executable, {"--internal-api"}, std::move(env)};
}

// Every signing key is passed as a file path. LIVEKIT_API_KEY_FILE is keys/rtc-key, which holds
// the "qor_"-prefixed media key. Allowed origins leave out the public origin.
ChildLaunch TidewireChild(const ChildTerms& t) {
  const std::string api = LoopbackOrigin(t.ports.api);
  return {"collaboration",
          Bin(t, "qor-tidewire"),
          {},
          {
              Var("HTTP_ADDR", StrCat("127.0.0.1:", t.ports.tidewire)),
              Var("DATABASE_URL", DatabaseURL(t)),
              Var("NATS_URL", StrCat("nats://qor:", t.secrets.nats, "@127.0.0.1:", t.ports.nats)),
              Var("AUTHORIZATION_URL", api + "/internal/v1/authorize"),
              Var("CLIENT_CAPABILITIES_CONTROL_URL", api),
              Var("INTERNAL_SERVICE_TOKEN_FILE", Keys(t, "collaboration")),
              Var("TICKET_SIGNING_KEY_FILE", Keys(t, "tickets")),
              Var("DOCUMENT_SIGNING_KEY_FILE", Keys(t, "documents")),
              Var("LIVEKIT_API_KEY_FILE", Keys(t, "rtc-key")),
              Var("LIVEKIT_API_SECRET_FILE", Keys(t, "rtc-secret")),
              Var("LIVEKIT_PUBLIC_URL", WebSocketOrigin(t) + "/media"),
              Var("LIVEKIT_CONTROL_URL", LoopbackOrigin(t.ports.media)),
              Var("HOCUSPOCUS_CONTROL_URL", LoopbackOrigin(t.ports.documents)),
              Var("HOCUSPOCUS_CONTROL_TOKEN_FILE", Keys(t, "documents")),
              Var("ALLOWED_ORIGINS", "qor-app://renderer"),
          }};
}

// The Shopify secret path comes from t.shopify_secret_file, not from keys/shopify.
ChildLaunch PortlatchChild(const ChildTerms& t) {
  return {"connector",
          Bin(t, "qor-portlatch"),
          {},
          {
              Var("QOR_NATIVE_INSTALLATION", "true"),
              Var("CONNECTOR_LISTEN_ADDR", StrCat("127.0.0.1:", t.ports.portlatch)),
              Var("QOR_KEELHOUSE_URL", LoopbackOrigin(t.ports.api)),
              Var("QOR_SERVICE_TOKEN_FILE", Keys(t, "connector")),
              Var("SHOPIFY_CLIENT_SECRET_FILE", t.shopify_secret_file),
              Var("QOR_WEBHOOK_PUBLIC_BASE_URL", t.public_origin),
              Var("QOR_LOCAL_DEVELOPMENT", LocalDevelopment(t)),
          }};
}

// Runs documents/server.mjs under the bundled node. Its control token is keys/documents, the same
// file tidewire reads as its document signing key and its control token.
ChildLaunch DocumentsChild(const ChildTerms& t) {
  return {"documents",
          Bin(t, "node"),
          {t.bundle_dir + "/documents/server.mjs"},
          {
              Var("PORT", std::to_string(t.ports.documents)),
              Var("DATABASE_URL", DatabaseURL(t)),
              Var("TOKEN_INTROSPECTION_URL",
                  LoopbackOrigin(t.ports.tidewire) + "/internal/v1/documents/tokens/introspect"),
              Var("INTERNAL_SERVICE_TOKEN_FILE", Keys(t, "collaboration")),
              Var("CONTROL_TOKEN_FILE", Keys(t, "documents")),
              Var("QOR_SNAPSHOT_ROOT", t.data_dir + "/documents"),
          }};
}

// A bounded queue; Put never blocks (the capacity exceeds what can be put).
template <class T>
class Children::Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  // When the queue is full the value is dropped and false is returned; the notify follows the
  // unlock so woken takers do not block on the mutex.
  bool Put(T v) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  // Waits until an item exists or the deadline passes; returns nullopt only when the deadline
  // passes with the queue still empty.
  std::optional<T> TakeUntil(qor::SteadyTime deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // SteadyTime::min() has already passed, so the predicate is checked once and the call never
  // blocks.
  std::optional<T> TryTake() { return TakeUntil(qor::SteadyTime::min()); }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
};

struct Children::Child {
  std::string name;
  // SIGINT for the database child, SIGTERM otherwise; set by startChild.
  int break_signal = SIGTERM;
  int log_fd = -1;  // closed by the watcher once the child ended
  std::unique_ptr<qor::proc::Process> process;
  // Runs watchChild; joined by stopChildren or the destructor.
  std::thread watcher;
};

Children::Children(qor::proc::Spawner& spawner, ChildrenOptions options)
    : spawner_(spawner),
      options_(std::move(options)),
      notices_(std::make_unique<Queue<int>>(8)),
      errors_(std::make_unique<Queue<qor::Error>>(8)) {
  // The readiness client: the per-request timeout comes from options, with a small idle pool and
  // responses cut at 64 KiB.
  qor::net::ClientOptions co;
  co.timeout = options_.ready_request_timeout;
  co.max_idle_connections = 4;
  co.response_limit = {64 * 1024, qor::net::SizeRule::kCut};
  auto client = qor::net::Client::Create(co);
  // A failed Create leaves client_ null; waitEndpoint then fails with kInternal, while the
  // constructor still succeeds.
  if (client) client_ = std::move(*client);
}

Children::~Children() {
  // Without stopChildren, every group gets SIGKILL before the joins below, so no watcher waits on
  // a child that is still running.
  if (!stopped_) {
    for (auto& c : started_) {
      auto ignored = c->process->SignalGroup(SIGKILL);
      (void)ignored;
    }
  }
  for (auto& c : started_) {
    if (c->watcher.joinable()) c->watcher.join();
  }
}

// Head, then own, then tail. With bundle /b and PATH /usr/bin the head holds PATH=/b/bin:/usr/bin,
// so bundled programs come first; an unset PATH leaves a trailing colon.
std::vector<std::string> Children::Environment(const std::vector<std::string>& own) const {
  auto get = [&](std::string_view name) {
    return options_.getenv ? options_.getenv(name) : std::nullopt;
  };
  std::vector<std::string> env = {
      StrCat("PATH=", options_.bundle_dir, "/bin:", get("PATH").value_or("")),
      StrCat("HOME=", options_.data_dir),
      "LANG=en_US.UTF-8",
      "QOR_NATIVE_SERVER=true",
  };
  env.insert(env.end(), own.begin(), own.end());
  // Only these four variables pass through from the supervisor's environment, each only when set
  // and non-empty.
  for (std::string_view name : {"SystemRoot", "WINDIR", "COMSPEC", "PATHEXT"}) {
    auto v = get(name);
    if (v && !v->empty()) env.push_back(StrCat(name, "=", *v));
  }
  return env;
}

qor::Status Children::startChild(std::string_view name, const std::string& path,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment) {
  // Logs are appended across runs, and the logs directory must already exist.
  const std::string log_path = StrCat(options_.data_dir, "/logs/", name, ".log");
  int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) return qor::Fail(ServerPlatform("open", log_path, errno));
  qor::proc::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.dir = options_.bundle_dir;
  cmd.stdout_fd = log;
  cmd.stderr_fd = log;
  cmd.cgroup_procs_fd = containedCgroupProcs();
  // A no-op by default so it can be called on every path; only the database child gets a real
  // cleanup.
  std::function<void()> release = [] {};
  const bool database = name == "database";
  if (database) {
    auto cleanup = configureDatabase(cmd);
    if (!cleanup) {
      ::close(log);
      return qor::Fail(cleanup.error());
    }
    release = std::move(*cleanup);
  }
  cmd.env = Environment(environment);
  if (name == "api" && options_.getenv && options_.getenv(kDiagnostics) == "true") {
    // Best-effort note in the api log; a failed write is ignored.
    auto n = ::write(log, kDiagnosticsLine.data(), kDiagnosticsLine.size());
    (void)n;
  }
  auto process = spawner_.Spawn(cmd);
  if (!process) {
    ::close(log);
    // On spawn failure both the log and the database cleanup are released here. On success the log
    // descriptor passes to the watcher.
    release();
    return qor::Fail(process.error());
  }
  auto child = std::make_unique<Child>();
  child->name = std::string(name);
  child->break_signal = database ? SIGINT : SIGTERM;
  child->log_fd = log;
  child->process = std::move(*process);
  // The reference stays valid after the unique_ptr moves into started_, because the Child object
  // itself does not move.
  Child& ref = *child;
  started_.push_back(std::move(child));
  // The thread starts only after the child is in started_, so stopChildren and the destructor
  // always find and join it.
  ref.watcher = std::thread([this, &ref] { watchChild(ref); });
  release();
  return qor::Ok();
}

void Children::watchChild(Child& child) {
  auto status = child.process->WaitExit();
  ::close(child.log_fd);
  // A notice is posted for every exit, including expected ones during shutdown, so stopChildren
  // can count them.
  notices_->Put(1);
  // Once the context is done the exit is expected, and no error is queued.
  if (options_.ctx.Done()) return;
  std::string reason = status ? status->Text() : "process lost";
  errors_->Put(
      qor::Wrap(qor::Error(qor::ErrorKind::kUnavailable, reason), StrCat(child.name, " stopped")));
  // An unexpected exit of any child cancels the whole supervisor.
  options_.cancel();
}

qor::Status Children::waitEndpoint(const qor::Ctx& ctx, std::string_view origin,
                                   std::string_view path) {
  if (!client_) return qor::Fail(qor::ErrorKind::kInternal, "readiness client unavailable");
  std::mutex mu;
  std::condition_variable cv;
  // Cancellation wakes the wait below at once, not at the next tick; taking mu before notifying
  // keeps the wake-up from slipping past a waiter.
  auto reg = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_deadline;
  qor::net::ClientRequest req;
  req.url = StrCat(origin, path);
  for (;;) {
    // The tick counts from the start of each attempt: with a 200 ms tick, a request taking 150 ms
    // is followed by about 50 ms of waiting.
    const auto next_tick = std::chrono::steady_clock::now() + options_.ready_tick;
    auto resp = client_->Do(ctx, req);
    // A failed request or any status other than 200 just leads to another try.
    if (resp && resp->status() == 200) return qor::Ok();
    std::unique_lock lock(mu);
    for (;;) {
      // Cancellation is checked before the deadline, so a cancelled context reports its own error
      // even when the deadline has passed too.
      if (auto err = ctx.Err()) return qor::Fail(*err);
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return qor::Fail(qor::ErrorKind::kDeadlineExceeded, StrCat(path, " did not become ready"));
      }
      if (now >= next_tick) break;
      cv.wait_until(lock, std::min(deadline, next_tick));
    }
  }
}

void Children::stopChildren() {
  if (stopped_) return;
  stopped_ = true;
  auto send = [&](Child& c, ChildSignal signal) {
    auto ignored = signalChild(*c.process, signal, c.break_signal);
    (void)ignored;
    if (options_.on_signal) {
      options_.on_signal(c.name, signal == ChildSignal::kForce ? SIGKILL : c.break_signal);
    }
  };
  // Children started last get their break first.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) send(**it, ChildSignal::kBreak);
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_grace;
  // Waits for at most one notice per started child, all against one shared deadline; a child that
  // ended earlier has already posted its notice.
  for (size_t taken = 0; taken < started_.size(); ++taken) {
    if (!notices_->TakeUntil(deadline)) break;
  }
  // The force goes to every child, including those that have already exited.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) send(**it, ChildSignal::kForce);
  killContainedTree();
  // Only now may the pids go: nothing signals these groups any more.
  for (auto& c : started_) {
    // Each child gets up to five seconds to be reaped; the outcome is ignored.
    bool reaped = c->process->Reap(std::chrono::seconds(5));
    (void)reaped;
  }
  for (auto& c : started_) {
    if (c->watcher.joinable()) c->watcher.join();
  }
}

// Never blocks; returns nullopt when no error is queued.
std::optional<qor::Error> Children::TakeError() { return errors_->TryTake(); }

// Put drops the error when eight are already queued.
void Children::PutError(qor::Error error) { errors_->Put(std::move(error)); }

}  // namespace keelhouse::nativehost
