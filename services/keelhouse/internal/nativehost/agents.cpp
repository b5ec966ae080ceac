/*
 * Runs each local agent as two supervised processes, a skiffmate sidecar followed by a sandboxed
 * runtime, keyed by workspace and agent id in processes_. Apply reconciles an intent: it reuses a
 * live record whose generations and desired state match, otherwise it stops the old one, prepares
 * private directories, builds a fresh record, and starts the processes when the intent is running.
 * Watcher threads started through Watch wait for process exits and poll /healthz until the runtime
 * is ready. Resolve, Verify and VerifyBinding answer proxy and identity queries from live records.
 * mu_ guards the map and record state, while health probes run outside it.
 */
#include "services/keelhouse/internal/nativehost/agents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <initializer_list>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "services/keelhouse/internal/agentproxy/agent_token.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/nativehost/agent_browser.hpp"
#include "services/keelhouse/internal/nativehost/agent_tokens.hpp"
#include "services/keelhouse/internal/nativehost/process_linux.hpp"
#include "services/keelhouse/internal/nativehost/sandbox.hpp"
#include "services/keelhouse/internal/nativehost/server.hpp"

namespace keelhouse::nativehost {

namespace arp = agentruntimeplane;

namespace {

namespace fs = std::filesystem;

// A record moves from stopped to starting to ready. It becomes degraded when a start fails or a
// process exits without a stop, and it stays stopped once StopLocked has run.
constexpr std::string_view kPhaseStopped = "stopped";
constexpr std::string_view kPhaseStarting = "starting";
constexpr std::string_view kPhaseReady = "ready";
constexpr std::string_view kPhaseDegraded = "degraded";
// The same second bounds the connect, the whole request and the context of each probe.
constexpr qor::Nanos kProbeTimeout = std::chrono::seconds(1);
// 64 KiB. A larger health body fails the request instead of being truncated, because of
// SizeRule::kFail.
constexpr int64_t kMaxHealthBytes = 64 << 10;

qor::Error AgentsPlatform(std::string_view op, std::string_view path, int err) {
  return qor::Error(qor::ErrorKind::kUnavailable,
                    qor::StrCat(op, " ", path, ": ", qor::proc::ErrnoText(err)));
}

std::unexpected<qor::Error> Plain(std::string text) {
  return qor::Fail(qor::ErrorKind::kInvalidArgument, std::move(text));
}

// Apply inserts only validated ids, which cannot contain "/", so one key never stands for two
// pairs.
std::string Key(std::string_view workspace_id, std::string_view agent_id) {
  return qor::StrCat(workspace_id, "/", agent_id);
}

// Each component below root: an existing one must be a directory itself (not a link); a
// missing one is made with mode 0700.
qor::Status privateDirectory(const std::string& root, std::initializer_list<std::string_view> parts) {
  std::string path = root;
  for (std::string_view part : parts) {
    path = qor::StrCat(path, "/", part);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return qor::Fail(AgentsPlatform("lstat", path, errno));
      if (::mkdir(path.c_str(), 0700) == 0) continue;
      // EEXIST here means another caller created the path between the two calls. The entry is
      // examined again and must still pass the directory test below.
      if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0) {
        return qor::Fail(AgentsPlatform("mkdir", path, errno));
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      return Plain(qor::StrCat("supervisor path is not a private directory: ", path));
    }
  }
  return qor::Ok();
}

// A directory of the box the runtime may have changed: made when missing, otherwise left as
// the runtime has it (never followed from here).
qor::Status boxDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return qor::Ok();
  return qor::Fail(AgentsPlatform("mkdir", path, errno));
}

// An archived agent counts as not running even when its desired state says running.
bool Running(const arp::Intent& intent) {
  return intent.desired_state == arp::kDesiredRunning && intent.agent_status != "archived";
}

// Short writes continue from where they stopped and EINTR retries, but any other error or a
// zero-byte write drops the rest silently.
void WriteLine(int fd, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Shared between the map and watcher threads through RecordPtr, so a record outlives its removal
// from processes_. Its state is read and written under mu_.
struct Agents::Record {
  arp::Intent intent;
  arp::Observed observed;
  std::string origin;
  std::string token;
  std::string workload_token;  // empty until started
  std::vector<std::shared_ptr<qor::proc::Process>> commands;  // skiffmate, then the launcher
  // Set by a stop or by the exit of either process. Once it is true, Refresh, readiness polling,
  // Verify and VerifyBinding all ignore the record.
  bool exited = false;
  bool stopped = false;  // ended by stop: the processes' ends keep it "stopped"
};

// The health client is created first, so an error there yields no Agents at all.
qor::Result<std::unique_ptr<Agents>> Agents::New(AgentsOptions options) {
  qor::net::ClientOptions client;
  client.connect_timeout = kProbeTimeout;
  client.timeout = kProbeTimeout;
  client.response_limit = {kMaxHealthBytes, qor::net::SizeRule::kFail};
  auto health = qor::net::Client::Create(client);
  if (!health) return qor::Fail(health.error());
  return std::unique_ptr<Agents>(new Agents(std::move(options), std::move(*health)));
}

Agents::Agents(AgentsOptions options, std::unique_ptr<qor::net::Client> health)
    : options_(std::move(options)),
      clock_(options_.Clock != nullptr ? *options_.Clock : qor::DefaultClock()),
      spawner_(options_.Spawner != nullptr ? *options_.Spawner : childSpawner()),
      health_(std::move(health)) {}

// Close signals every process first. Raising closing_ then ends readiness waits early, and the
// watchers are joined outside both locks because their tasks take mu_.
Agents::~Agents() {
  Close();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  std::list<Watcher> watchers;
  {
    std::lock_guard lock(watchers_mu_);
    watchers.swap(watchers_);
  }
  for (Watcher& w : watchers) w.thread.join();
}

// Each call first reaps watchers whose task has finished. It joins them after queuing the new
// thread, and they return promptly because done is set only as the task returns.
void Agents::Watch(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Watcher> finished;
  std::lock_guard lock(watchers_mu_);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), watchers_, it++);
    } else {
      ++it;
    }
  }
  watchers_.push_back({std::thread([task = std::move(task), done] {
                         task();
                         done->store(true);
                       }),
                       done});
  for (Watcher& w : finished) w.thread.join();
}

// The caller holds mu_. Both flags are set before signalling, so the exit watchers that follow
// keep the phase at stopped instead of degraded.
void Agents::StopLocked(Record& record) {
  record.exited = true;
  record.stopped = true;
  for (const auto& process : record.commands) {
    (void)signalChild(*process, ChildSignal::kForce, SIGTERM);
  }
  record.observed.phase = kPhaseStopped;
}

qor::Result<arp::Observed> Agents::Apply(const qor::Ctx& /*ctx*/, const arp::Intent& intent) {
  // 1-2.
  if (!validAgentIdentifier(intent.workspace_id) || !validAgentIdentifier(intent.agent_id)) {
    // Ids that fail the identifier rule are reported as an invalid token.
    return qor::Fail(domain::ErrInvalidToken);
  }
  // Only an empty migration mode or kMigrationNone is accepted.
  if (!intent.migration_mode.empty() && intent.migration_mode != arp::kMigrationNone) {
    return Plain("native server cannot adopt a Kubernetes volume");
  }
  // 3-4.
  const std::string key = Key(intent.workspace_id, intent.agent_id);
  std::unique_lock lock(mu_);
  if (auto it = processes_.find(key); it != processes_.end()) {
    RecordPtr record = it->second;
    // Same token and control generation and same desired state on a live record: nothing is
    // restarted. The lock is dropped because Refresh takes mu_ itself and makes a network call.
    if (!record->exited && record->intent.token_generation == intent.token_generation &&
        record->intent.control_generation == intent.control_generation &&
        record->intent.desired_state == intent.desired_state) {
      lock.unlock();
      Refresh(record);
      lock.lock();
      return record->observed;
    }
    // 5.
    StopLocked(*record);
  }
  // 6.
  const std::string box =
      qor::StrCat(options_.Root, "/agents/", intent.workspace_id, "/", intent.agent_id);
  // Derived before any directory exists, so an error leaves nothing behind on disk.
  auto supervision = supervisionDirectory(options_.Root, intent.workspace_id, intent.agent_id);
  if (!supervision) return qor::Fail(supervision.error());
  // The agents/<ws>/<agent> chain must exist as private directories before workspace and logs can
  // be made inside it.
  if (auto s = privateDirectory(options_.Root, {"agents", intent.workspace_id, intent.agent_id});
      !s) {
    return qor::Fail(s.error());
  }
  for (const char* sub : {"/workspace", "/logs"}) {
    if (auto s = boxDirectory(box + sub); !s) return qor::Fail(s.error());
  }
  // The supervision directory sits outside the box, which keeps the workload token file and
  // runtime log separate from what the runtime can change.
  if (auto s = privateDirectory(options_.Root,
                                {"native-supervision", intent.workspace_id, intent.agent_id});
      !s) {
    return qor::Fail(s.error());
  }
  // 7-8.
  auto record = std::make_shared<Record>();
  record->intent = intent;
  const std::string uid = nativeUID(options_.Key, intent.workspace_id, intent.agent_id);
  arp::Observed& o = record->observed;
  o.workspace_id = intent.workspace_id;
  o.agent_id = intent.agent_id;
  o.environment = intent.environment;
  o.resource_name = childName(intent.agent_id, "runtime");
  // The generation is never below 1. A control generation of 0 gives 1, and 5 gives 5.
  o.generation = intent.control_generation < 1 ? 1 : intent.control_generation;
  o.control_generation = intent.control_generation;
  o.migration_fence = intent.migration_fence;
  o.token_generation = intent.token_generation;
  o.desired_state = intent.desired_state;
  o.resources = intent.resources;
  o.storage.size_gib = intent.storage_gib;
  o.phase = kPhaseStopped;
  o.namespace_name = "qor-ws-" + intent.workspace_id;
  o.service_name = childName(intent.agent_id, "api");
  o.service_account_name = childName(intent.agent_id, "identity");
  // The service account and the volume share the one native UID, which is also carried in the
  // workload claims.
  o.service_account_uid = uid;
  o.pvc_name = "native-vault-" + intent.agent_id;
  o.pvc_uid = uid;
  o.last_reconciled_at = clock_.Now();
  // The runtime's HTTP token. It is sent in health probes and handed to the proxy by Resolve.
  record->token = agentproxy::AgentToken(options_.Key, intent.workspace_id, intent.agent_id,
                                         intent.token_generation);
  // The map entry is replaced before starting, so a failed start still leaves a degraded record
  // that Get can report.
  processes_[key] = record;
  // 9.
  if (!Running(intent)) return record->observed;
  // 10-19.
  if (auto s = StartLocked(record, box, *supervision); !s) {
    StopLocked(*record);
    record->observed.phase = kPhaseDegraded;
    return qor::Fail(s.error());
  }
  return record->observed;
}

// The caller holds mu_ and has already placed the record in processes_.
qor::Status Agents::StartLocked(const RecordPtr& record, const std::string& box,
                                const std::string& supervision) {
  const arp::Intent& intent = record->intent;
  Record& r = *record;
  // 10.
  int ports[3];
  // Three loopback ports, one each for the runtime, the sidecar and the browser. Any failure
  // returns before anything is written or spawned.
  for (int& p : ports) {
    auto picked = port();
    if (!picked) return qor::Fail(picked.error());
    p = *picked;
  }
  const auto [runtime_port, sidecar_port, browser_port] = ports;
  r.origin = qor::StrCat("http://127.0.0.1:", runtime_port);
  // 11.
  const std::string encoded = qor::crypto::Base64UrlRaw(workloadClaims(
      intent.workspace_id, intent.agent_id, intent.token_generation, r.observed.pvc_uid));
  r.workload_token = workloadToken(options_.Key, encoded);
  const std::string sidecar_token = sidecarAuthToken(options_.Key, encoded);
  // The sidecar reads this file through WORKSPACE_TOKEN_FILE, so it must exist before the spawn.
  if (auto s = WriteSecretFile(supervision, "workload-token", r.workload_token); !s) return s;
  // 12.
  const std::string log_path = supervision + "/runtime.log";
  // O_NOFOLLOW refuses a link at the log path. Mode 0600 applies only on creation, so fchmod
  // enforces it on an existing file as well.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                         0600);
  if (log < 0) return qor::Fail(AgentsPlatform("open", log_path, errno));
  // Closes the parent's descriptor on every return path, including early errors.
  struct CloseLog {
    int fd;
    ~CloseLog() { ::close(fd); }  // the processes hold their own copies
  } close_log{log};
  if (::fchmod(log, 0600) != 0) return qor::Fail(AgentsPlatform("chmod", log_path, errno));

  const qor::config::Env& env = options_.Environment;
  // PATH is passed through untrimmed, and the runtime prepends the bundle's bin directory to it.
  const std::string api_path = env.Get("PATH", qor::config::Trim::kNone);
  std::vector<std::string> platform_vars;
  // These variables are forwarded only when set, to both processes.
  for (const char* name : {"SystemRoot", "WINDIR", "COMSPEC", "PATHEXT"}) {
    const std::string v = env.Get(name, qor::config::Trim::kNone);
    if (!v.empty()) platform_vars.push_back(qor::StrCat(name, "=", v));
  }
  // 13.
  qor::proc::Command sidecar;
  sidecar.path = options_.Sidecar;
  sidecar.dir = box;
  sidecar.env = {
      "PATH=" + api_path,
      "PORTLATCH_URL=" + options_.Gateway,
      qor::StrCat("WORKSPACE_TOKEN_FILE=", supervision, "/workload-token"),
      qor::StrCat("SKIFFMATE_LISTEN_ADDR=127.0.0.1:", sidecar_port),
      "QOR_SIDECAR_AUTH_TOKEN=" + sidecar_token,
  };
  sidecar.env.insert(sidecar.env.end(), platform_vars.begin(), platform_vars.end());
  sidecar.stdout_fd = log;
  sidecar.stderr_fd = log;
  // 14-15.
  auto runtime = sandboxRuntime(options_.Python, box, options_.Bundle, options_.Launcher);
  if (!runtime) return qor::Fail(runtime.error());
  auto browser = bundleBrowser(options_.Bundle);
  if (!browser) return qor::Fail(browser.error());
  // 16.
  const std::string bin = options_.Bundle + "/bin";
  const std::string tmp = box + "/tmp";
  runtime->dir = box + "/workspace";
  runtime->env = {
      qor::StrCat("PATH=", bin, ":", api_path),
      "HOME=" + box,
      "CFFIXED_USER_HOME=" + box,
      "TMPDIR=" + tmp,
      "MAC_CHROMIUM_TMPDIR=" + tmp,
      "TMP=" + tmp,
      "TEMP=" + tmp,
      "LANG=en_US.UTF-8",
      "PYTHONNOUSERSITE=1",
      "PYTHONDONTWRITEBYTECODE=1",
      "QOR_WORKSPACE_ID=" + intent.workspace_id,
      "QOR_AGENT_ID=" + intent.agent_id,
      "HARROW_HTTP_TOKEN=" + r.token,
      qor::StrCat("QOR_TOKEN_GENERATION=", intent.token_generation),
      "QOR_SERVICE_ACCOUNT=" + r.observed.service_account_name,
      "QOR_SERVICE_ACCOUNT_UID=" + r.observed.service_account_uid,
      "HARROW_AGENT_DIR=" + box,
      qor::StrCat("HARROW_HTTP_PORT=", runtime_port),
      "QOR_NATIVE_RUNTIME=true",
      "QOR_SANDBOX_DIAGNOSTICS=true",
      "QOR_NATIVE_TOOLCHAIN_PATH=" + bin,
      qor::StrCat("QOR_SIDECAR_ORIGIN=http://127.0.0.1:", sidecar_port),
      "QOR_SIDECAR_AUTH_TOKEN=" + sidecar_token,
      qor::StrCat("QOR_BROWSER_PORT=", browser_port),
      "QOR_BROWSER_NODE=" + bin + "/node",
      qor::StrCat("QOR_BROWSER_HOST=", options_.Bundle, "/browser/mcp-server.js"),
      "QOR_BROWSER_BINARY=" + *browser,
  };
  // Only the exact value "true" enables diagnostics, and the debugger flag is considered only when
  // diagnostics are on.
  if (env.Get("QOR_BROWSER_QUALIFICATION_DIAGNOSTICS", qor::config::Trim::kNone) == "true") {
    WriteLine(log, "native agent owned browser qualification diagnostics enabled\n");
    runtime->env.push_back("QOR_BROWSER_QUALIFICATION_DIAGNOSTICS=true");
    if (env.Get("QOR_BROWSER_QUALIFICATION_DEBUGGER", qor::config::Trim::kNone) == "true") {
      runtime->env.push_back("QOR_BROWSER_QUALIFICATION_DEBUGGER=true");
    }
  }
  runtime->env.insert(runtime->env.end(), platform_vars.begin(), platform_vars.end());
  runtime->stdout_fd = log;
  runtime->stderr_fd = log;
  // 17-18. The caller stops what already started when a start fails.
  for (qor::proc::Command* cmd : {&sidecar, &*runtime}) {
    auto started = spawner_.Spawn(*cmd);
    if (!started) return qor::Fail(started.error());
    std::shared_ptr<qor::proc::Process> process = std::move(*started);
    r.commands.push_back(process);
    WatchExit(record, process, fs::path(cmd->path).filename().string());
  }
  // 19.
  r.observed.phase = kPhaseStarting;
  WatchReadiness(record);
  return qor::Ok();
}

// Any exit of either process marks the whole record exited. Without a prior stop, that also marks
// it degraded, which ends readiness polling and removes it from identity checks.
void Agents::WatchExit(const RecordPtr& record, std::shared_ptr<qor::proc::Process> process,
                       std::string program) {
  Watch([this, record, process = std::move(process), program = std::move(program)] {
    const std::optional<qor::proc::ExitStatus> status = process->WaitExit();
    // A stopped record stays in the map with its processes: reaped only here, an ended one
    // would stay a zombie for as long as the API runs. Later stops of the record then send
    // it nothing.
    process->Release();
    if (status && !status->success()) {
      WriteLine(STDERR_FILENO, qor::StrCat("native agent ", record->intent.agent_id, " process ",
                                           program, " exited: ", status->Text(), "\n"));
    }
    std::lock_guard lock(mu_);
    record->exited = true;
    if (!record->stopped) record->observed.phase = kPhaseDegraded;
  });
}

// Sleeps ReadinessInterval between probes and returns early once closing_ is set. It stops when
// the record exits or reaches ready.
void Agents::WatchReadiness(const RecordPtr& record) {
  Watch([this, record] {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (wake_.wait_for(lock, options_.ReadinessInterval, [this] { return closing_; })) return;
        if (record->exited) return;
      }
      Refresh(record);
      std::lock_guard lock(mu_);
      if (record->exited || record->observed.phase == kPhaseReady) return;
    }
  });
}

// Reads the probe target under mu_, probes without the lock, then applies the answer under the
// lock again. Ready needs a 200 answer whose JSON object has status "ready" and protocol
// "harrow-runs-v1".
void Agents::Refresh(const RecordPtr& record) {
  qor::net::ClientRequest req;
  {
    std::lock_guard lock(mu_);
    if (record->exited || record->observed.phase == kPhaseStopped) return;
    req.url = record->origin + "/healthz";
    req.headers = {{"X-Harrow-Token", record->token}};
  }
  auto answer = health_->Do(qor::Ctx::Background().WithTimeout(kProbeTimeout), req);
  bool ready = false;
  if (answer && answer->status() == 200) {
    auto body = qor::json::Parse(answer->body);
    if (body && body->is_object()) {
      const qor::json::Value* status = body->Find("status");
      const qor::json::Value* protocol = body->Find("protocol");
      ready = status != nullptr && status->is_string() && status->string_value() == "ready" &&
              protocol != nullptr && protocol->is_string() &&
              protocol->string_value() == "harrow-runs-v1";
    }
  }
  std::lock_guard lock(mu_);
  // The answer belongs to the record as it was asked; one replaced or stopped meanwhile keeps
  // what it has.
  if (record->exited || record->observed.phase == kPhaseStopped) return;
  auto it = processes_.find(Key(record->intent.workspace_id, record->intent.agent_id));
  // A record no longer in the map, or one that has been replaced there, is left unchanged.
  if (it == processes_.end() || it->second != record) return;
  // Any error other than kInternal or kInvalidArgument counts as a transport failure and sends the
  // record back to starting. A 500 answer, for example, leaves a ready record ready.
  const bool transport_failed =
      !answer && !answer.error().Is(qor::ErrorKind::kInternal) &&
      !answer.error().Is(qor::ErrorKind::kInvalidArgument);
  if (transport_failed) {
    record->observed.phase = kPhaseStarting;
  } else if (ready) {
    record->observed.phase = kPhaseReady;
    // Observed generations catch up only when a probe reports ready.
    record->observed.observed_generation = record->observed.generation;
    record->observed.observed_token_generation = record->intent.token_generation;
  }
}

qor::Status Agents::EnsureTenant(const qor::Ctx& /*ctx*/, const arp::TenantIntent& tenant) {
  if (!validAgentIdentifier(tenant.workspace_id)) return qor::Fail(domain::ErrInvalidToken);
  // Creates the workspace level of agents/ as a private directory and leaves the agent levels to
  // Apply.
  return privateDirectory(options_.Root, {"agents", tenant.workspace_id});
}

qor::Result<arp::Observed> Agents::ExpandStorage(const qor::Ctx& ctx, const arp::Intent& intent,
                                                 std::int64_t /*size_gib*/) {
  // The size is ignored. A matching live record is only refreshed, so a new storage_gib is taken
  // only when Apply rebuilds the record.
  return Apply(ctx, intent);
}

qor::Result<arp::Observed> Agents::Get(const qor::Ctx& /*ctx*/, std::string_view workspace_id,
                                       std::string_view agent_id) {
  RecordPtr record;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(Key(workspace_id, agent_id));
    if (it == processes_.end()) return qor::Fail(domain::ErrNotFound);
    record = it->second;
  }
  // Probing happens outside the lock, and the returned copy is taken afterwards under it.
  Refresh(record);
  std::lock_guard lock(mu_);
  return record->observed;
}

// Always fails.
qor::Status Agents::StartLegacy(const qor::Ctx&, const arp::Intent&, const arp::Rollout&) {
  return Plain("legacy Kubernetes migration is not available in QOR");
}

// Always fails.
qor::Result<arp::LegacyStopResult> Agents::StopLegacy(const qor::Ctx&, const arp::Intent&,
                                                      const arp::Rollout&) {
  return Plain("legacy Kubernetes migration is not available in QOR");
}

qor::Result<arp::Observed> Agents::StopRetained(const qor::Ctx& /*ctx*/,
                                                const arp::RetainedIntent& retained) {
  std::lock_guard lock(mu_);
  auto it = processes_.find(Key(retained.intent.workspace_id, retained.intent.agent_id));
  if (it == processes_.end()) return qor::Fail(domain::ErrNotFound);
  // The record stays in the map with phase stopped, so Get still finds it.
  StopLocked(*it->second);
  return it->second->observed;
}

// Needs a repository. The stored intent must be running and carry the record's token generation,
// and a fresh probe must report ready. A stale generation is reported as not ready.
qor::Result<agentproxy::Target> Agents::Resolve(const qor::Ctx& ctx, std::string_view workspace_id,
                                                std::string_view agent_id) {
  if (options_.Repository == nullptr) return qor::Fail(domain::ErrAgentNotReady);
  auto stored = options_.Repository->GetIntent(ctx, workspace_id, agent_id);
  if (!stored) return qor::Fail(stored.error());
  RecordPtr record;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(Key(workspace_id, agent_id));
    if (it == processes_.end() ||
        it->second->intent.token_generation != stored->token_generation || !Running(*stored)) {
      return qor::Fail(domain::ErrAgentNotReady);
    }
    record = it->second;
  }
  Refresh(record);
  std::lock_guard lock(mu_);
  if (record->exited || record->observed.phase != kPhaseReady) {
    return qor::Fail(domain::ErrAgentNotReady);
  }
  agentproxy::Target target;
  target.url = record->origin;
  target.token = record->token;
  target.agent_id = std::string(agent_id);
  target.token_generation = record->intent.token_generation;
  target.service_account = record->observed.service_account_name;
  target.service_account_uid = record->observed.service_account_uid;
  return target;
}

qor::Result<runtimeidentity::TokenReviewIdentity> Agents::Verify(const qor::Ctx& /*ctx*/,
                                                                 std::string_view token) {
  std::lock_guard lock(mu_);
  for (const auto& [key, record] : processes_) {
    // A record that never started has no workload token, which must not match an empty one.
    if (record->exited || record->workload_token.empty() ||
        record->workload_token.size() != token.size()) {
      continue;
    }
    if (!qor::crypto::ConstantTimeEqual(record->workload_token, token)) continue;
    return runtimeidentity::TokenReviewIdentity{
        qor::StrCat("system:serviceaccount:", record->observed.namespace_name, ":",
                    record->observed.service_account_name),
        record->observed.service_account_uid, mac(options_.Key, token)};
  }
  return qor::Fail(domain::ErrUnauthenticated);
}

// Candidates are live ready or starting records that match all four values. Each one is confirmed
// against the stored intent, and the first still live after that check wins. Without a repository,
// none are confirmed.
qor::Result<runtimeidentity::RuntimeBinding> Agents::VerifyBinding(
    const qor::Ctx& ctx, std::string_view workspace_id, std::string_view namespace_name,
    std::string_view service_account, std::string_view uid) {
  std::vector<RecordPtr> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, record] : processes_) {
      const arp::Observed& o = record->observed;
      if (!record->exited && record->intent.workspace_id == workspace_id &&
          o.namespace_name == namespace_name && o.service_account_name == service_account &&
          o.service_account_uid == uid && (o.phase == kPhaseReady || o.phase == kPhaseStarting)) {
        candidates.push_back(record);
      }
    }
  }
  // The store is read without the lock; the record must still be live afterwards.
  for (const RecordPtr& record : candidates) {
    if (options_.Repository == nullptr) break;
    auto stored = options_.Repository->GetIntent(ctx, workspace_id, record->intent.agent_id);
    if (!stored || stored->token_generation != record->intent.token_generation ||
        !Running(*stored)) {
      continue;
    }
    std::lock_guard lock(mu_);
    if (!record->exited) return runtimeidentity::RuntimeBinding{record->intent.agent_id};
  }
  return qor::Fail(domain::ErrUnauthenticated);
}

void Agents::StopWorkspace(std::string_view workspace_id) {
  std::lock_guard lock(mu_);
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (it->second->intent.workspace_id == workspace_id) {
      StopLocked(*it->second);
      // Erased records live on in their watchers through RecordPtr until those threads finish.
      it = processes_.erase(it);
    } else {
      ++it;
    }
  }
}

void Agents::Close() {
  std::lock_guard lock(mu_);
  // Records stay in the map after a stop, so a later Get still returns them as stopped.
  for (auto& [key, record] : processes_) StopLocked(*record);
}

}  // namespace keelhouse::nativehost
