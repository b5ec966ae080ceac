#pragma once
// The local agent runtimes: every applied agent's Harrow runtime runs as a sandboxed process
// (keelhouse's own sandbox mode) with one skiffmate beside it, each with its own ports and
// tokens. One record per agent, in memory only: the reconcile pass applies every live agent
// again after a restart. Agents is at once the agent runtime client, the target resolver of
// the proxy and the run dispatcher, the workload-token and runtime-binding verifier of runtime
// identity, and the API's workspace shutdown hook.
//
// Thread-safe. One lock guards the records; process starts and kills happen under it, health
// probes (at most 1 s each) never do. Watchers (one per started process, which reaps it as
// soon as it ends, and one per started record) run on threads the object joins when it is
// destroyed.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/config/config.hpp"
#include "libs/proc/proc.hpp"
#include "services/keelhouse/internal/agentproxy/target.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/verifiers.hpp"

namespace qor::net {
class Client;
}  // namespace qor::net

namespace keelhouse::nativehost {

// Where the agent runtime store's durable intent of one agent comes from.
class IntentSource {
 public:
  virtual ~IntentSource() = default;
  virtual qor::Result<agentruntimeplane::Intent> GetIntent(const qor::Ctx& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view agent_id) = 0;
};

// The store's GetIntent as an IntentSource (the repository is not owned).
class RepositoryIntents final : public IntentSource {
 public:
  explicit RepositoryIntents(agentruntimeplane::Repository& repository)
      : repository_(repository) {}
  qor::Result<agentruntimeplane::Intent> GetIntent(const qor::Ctx& ctx,
                                                  std::string_view workspace_id,
                                                  std::string_view agent_id) override {
    return repository_.GetIntent(ctx, workspace_id, agent_id);
  }

 private:
  agentruntimeplane::Repository& repository_;
};

struct AgentsOptions {
  std::string Root;     // the data directory: boxes under agents/, supervision elsewhere
  std::string Python;   // absolute path of the bundle's interpreter
  std::string Sidecar;  // skiffmate's executable
  std::string Gateway;  // portlatch's internal origin
  std::string Bundle;   // the runtime bundle directory
  std::string Key;      // the agent token key
  IntentSource* Repository = nullptr;  // not owned; must outlive the Agents
  // The launcher program; empty: this program's own executable (tests give keelhouse's).
  std::string Launcher;
  // The API's environment: PATH, the Windows-era names passed on, the browser switches.
  qor::config::Env Environment = qor::config::Env::Process();
  const qor::Clock* Clock = nullptr;         // null: the system clock
  qor::proc::Spawner* Spawner = nullptr;     // null: the supervisor's child spawner
  qor::Nanos ReadinessInterval = std::chrono::seconds(1);
};

class Agents final : public agentruntimeplane::Client,
                     public agentproxy::TargetResolver,
                     public runtimeidentity::WorkspaceTokenVerifier,
                     public runtimeidentity::WorkspaceRuntimeBindingVerifier {
 public:
  // Fails only when the health client cannot be built.
  static qor::Result<std::unique_ptr<Agents>> New(AgentsOptions options);
  ~Agents() override;  // Close, then joins every watcher
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  // Starts, keeps or restarts the agent's runtime and skiffmate to match the intent (only
  // for desired "Running" of an agent that is not archived) and reports at once: "starting"
  // after a start, the kept record's state after one probe. Errors: domain::ErrInvalidToken
  // for a workspace or agent id outside the identifier rule; "native server cannot adopt a
  // Kubernetes volume"; the platform's for directories, ports, files and starts (the record
  // then stays "degraded", so the next Apply starts afresh).
  qor::Result<agentruntimeplane::Observed> Apply(const qor::Ctx& ctx,
                                                const agentruntimeplane::Intent& intent) override;
  // Makes agents/<workspace> private. domain::ErrInvalidToken for a bad workspace id.
  qor::Status EnsureTenant(const qor::Ctx& ctx,
                           const agentruntimeplane::TenantIntent& tenant) override;
  // Apply of the intent; the size is only what the intent reports.
  qor::Result<agentruntimeplane::Observed> ExpandStorage(const qor::Ctx& ctx,
                                                        const agentruntimeplane::Intent& intent,
                                                        std::int64_t size_gib) override;
  // The record's state after a probe (none for a stopped or exited record);
  // domain::ErrNotFound without a record.
  qor::Result<agentruntimeplane::Observed> Get(const qor::Ctx& ctx, std::string_view workspace_id,
                                              std::string_view agent_id) override;
  // Always "legacy Kubernetes migration is not available in QOR".
  qor::Status StartLegacy(const qor::Ctx& ctx, const agentruntimeplane::Intent& intent,
                          const agentruntimeplane::Rollout& rollout) override;
  qor::Result<agentruntimeplane::LegacyStopResult> StopLegacy(
      const qor::Ctx& ctx, const agentruntimeplane::Intent& intent,
      const agentruntimeplane::Rollout& rollout) override;
  // Stops a deleted agent's processes (the record stays); domain::ErrNotFound without one.
  qor::Result<agentruntimeplane::Observed> StopRetained(
      const qor::Ctx& ctx, const agentruntimeplane::RetainedIntent& intent) override;

  // The ready runtime of an agent whose stored intent (read first) is "Running", not
  // archived and of the record's token generation; domain::ErrAgentNotReady otherwise, the
  // store's error unchanged.
  qor::Result<agentproxy::Target> Resolve(const qor::Ctx& ctx, std::string_view workspace_id,
                                          std::string_view agent_id) override;

  // The live record whose workload token this is (compared in constant time);
  // domain::ErrUnauthenticated otherwise.
  qor::Result<runtimeidentity::TokenReviewIdentity> Verify(const qor::Ctx& ctx,
                                                           std::string_view token) override;
  // A "starting" or "ready" record of exactly that workload whose stored intent still runs it;
  // domain::ErrUnauthenticated otherwise.
  qor::Result<runtimeidentity::RuntimeBinding> VerifyBinding(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view namespace_name,
      std::string_view service_account, std::string_view uid) override;

  // Stops and forgets every record of the workspace.
  void StopWorkspace(std::string_view workspace_id);
  // Stops every record (they stay). Later calls may start runtimes again.
  void Close();

 private:
  struct Record;
  using RecordPtr = std::shared_ptr<Record>;

  Agents(AgentsOptions options, std::unique_ptr<qor::net::Client> health);

  qor::Result<agentruntimeplane::Observed> ApplyLocked(std::unique_lock<std::mutex>& lock,
                                                      const agentruntimeplane::Intent& intent);
  qor::Status StartLocked(const RecordPtr& record, const std::string& box,
                          const std::string& supervision);
  // Probes the record's health without the lock and applies the answer under it while the
  // record is still the one in the map. Call without the lock held.
  void Refresh(const RecordPtr& record);
  void StopLocked(Record& record);
  // A watcher thread; finished ones are joined on the way.
  void Watch(std::function<void()> task);
  void WatchExit(const RecordPtr& record, std::shared_ptr<qor::proc::Process> process,
                 std::string program);
  void WatchReadiness(const RecordPtr& record);

  const AgentsOptions options_;
  const qor::Clock& clock_;
  qor::proc::Spawner& spawner_;
  std::unique_ptr<qor::net::Client> health_;

  std::mutex mu_;
  std::map<std::string, RecordPtr, std::less<>> processes_;  // guarded by mu_
  bool closing_ = false;                                      // guarded by mu_; set by ~Agents
  std::condition_variable wake_;                              // with mu_: closing_

  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex watchers_mu_;
  std::list<Watcher> watchers_;  // guarded by watchers_mu_
};

}  // namespace keelhouse::nativehost
