/*
 * Fixtures shared by the agentruntimeplane tests. FakeClient stands in for the runtime client:
 * each override records its call in a public vector and answers through a replaceable function. A
 * test scripts outcomes by assigning apply, apply_errors, current or stop_retained, then asserts
 * on applied, expanded, tenants and stopped. StoreTest gives every test its own database and a
 * Postgres store over it, with helpers that insert rows by SQL and read single columns back as
 * text; the seq_ counter keeps slugs unique within a test.
 */
#pragma once
// Test support: a database with workspaces, runtime rows and agents inserted by SQL (as the
// agents subsystem and the migrations would have made them), and a scripted runtime client.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/matching.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentruntimeplane::testdata {

using namespace std::chrono_literals;

// Every call gets a fresh background context with a 60 second deadline, so a hung query fails the
// test instead of blocking it.
inline qor::Ctx TestCtx() { return qor::Ctx::Background().WithTimeout(60s); }

// A runtime client whose answers the test scripts; by default every apply reports a ready
// runtime matching the intent.
class FakeClient final : public Client {
 public:
  std::function<Result<Observed>(const Intent&)> apply = [](const Intent& i) {
    return Result<Observed>(Matching(i));
  };
  std::map<std::string, Error> apply_errors;  // by agent id
  std::map<std::string, Observed> current;    // what Get reports, by agent id
  std::function<Result<Observed>(const RetainedIntent&)> stop_retained = [](const RetainedIntent&) {
    return Result<Observed>(qor::Fail(domain::ErrNotFound));
  };
  std::function<void(const Intent&)> on_apply;  // runs before each apply

  std::vector<std::string> applied;  // agent ids, in order
  // Sizes passed to ExpandStorage, in call order.
  std::vector<std::int64_t> expanded;
  // Workspace ids passed to EnsureTenant, one entry per call.
  std::vector<std::string> tenants;
  std::vector<std::string> stopped;

  // Order matters here. on_apply runs and the agent is recorded before apply_errors is consulted,
  // so a failed apply still counts in applied, and a cancel from on_apply happens before this
  // apply returns.
  Result<Observed> Apply(const Ctx&, const Intent& intent) override {
    if (on_apply) on_apply(intent);
    applied.push_back(intent.agent_id);
    if (auto it = apply_errors.find(intent.agent_id); it != apply_errors.end()) {
      return qor::Fail(it->second);
    }
    return apply(intent);
  }
  Status EnsureTenant(const Ctx&, const TenantIntent& tenant) override {
    tenants.push_back(tenant.workspace_id);
    return qor::Ok();
  }
  // Records the size and the agent, then answers through apply; on_apply and apply_errors are not
  // consulted here.
  Result<Observed> ExpandStorage(const Ctx&, const Intent& intent, std::int64_t size) override {
    expanded.push_back(size);
    applied.push_back(intent.agent_id);
    return apply(intent);
  }
  // Answers only from current; an agent with nothing scripted is not found.
  Result<Observed> Get(const Ctx&, std::string_view, std::string_view agent_id) override {
    auto it = current.find(std::string(agent_id));
    if (it == current.end()) return qor::Fail(domain::ErrNotFound);
    return it->second;
  }
  // Both legacy calls always fail with an internal error.
  Status StartLegacy(const Ctx&, const Intent&, const Rollout&) override {
    return qor::Fail(qor::ErrorKind::kInternal,
                     "legacy Kubernetes migration is not available in QOR");
  }
  Result<LegacyStopResult> StopLegacy(const Ctx&, const Intent&, const Rollout&) override {
    return qor::Fail(qor::ErrorKind::kInternal,
                     "legacy Kubernetes migration is not available in QOR");
  }
  // Records the agent before answering; the default answer is not found.
  Result<Observed> StopRetained(const Ctx&, const RetainedIntent& intent) override {
    stopped.push_back(intent.intent.agent_id);
    return stop_retained(intent);
  }
};

// One fresh database per test with helpers that write rows directly.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal assertion here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    // The fixture owns the pool, so it outlives the store built over it.
    pool_ = std::move(*pool);
    store_ = std::make_unique<Postgres>(*pool_);
    store_->WithLocalWorkspaceLifecycle();
  }

  // An ASSERT inside this void helper returns only from the helper. The calling test continues, so
  // later checks may run against missing rows.
  void Sql(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    auto r = pool_->Exec(TestCtx(), sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Reads the first column of one row as text. On failure it records a non-fatal error and returns
  // the empty string.
  std::string Text(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    auto row = pool_->QueryRow(TestCtx(), sql, params);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().Message());
    if (!row) return "";
    return std::string(row->Text(0));
  }
  std::string AgentColumn(std::string_view agent, std::string_view column) {
    // The column name is spliced into the query text and cast to text, so booleans read back as
    // true or false and numbers as their digits.
    return Text(qor::StrCat("SELECT ", column, "::text FROM agents WHERE id = $1"), {agent});
  }

  // A live workspace with a native runtime row; returns its id.
  std::string Workspace(std::string_view runtime_desired = "Running") {
    // Slugs ws-1, ws-2 and so on are unique within one test's database.
    std::string slug = qor::StrCat("ws-", ++seq_);
    std::string id =
        Text("INSERT INTO workspaces (name, slug) VALUES ($1, $1) RETURNING id::text", {slug});
    // The runtime row uses the workspace id as its resource name, is not legacy compute, and
    // starts stopped.
    Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name, legacy_compute, "
        "desired_state, status) VALUES ($1::uuid, $1, false, $2, 'stopped')",
        {id, runtime_desired});
    return id;
  }
  void Agent(std::string_view ws, std::string_view id, std::string_view status = "ready") {
    // The agent's name is its id.
    Sql("INSERT INTO agents (id, workspace_id, name, status) VALUES ($1, $2::uuid, $1, $3)",
        {id, ws, status});
  }
  void DeleteAgent(std::string_view id) {
    // Soft delete: the row stays, marked deleting with its version bumped. An already deleted
    // agent is skipped, so a second call changes nothing.
    Sql("UPDATE agents SET deleted_at = now(), status = 'deleting', version = version + 1 "
        "WHERE id = $1 AND deleted_at IS NULL",
        {id});
  }

  // A workspace from before per-agent runtimes: a legacy runtime row, the adopting default
  // agent and its rollout row, as the migrations made them. Returns the workspace id.
  std::string LegacyWorkspace(std::string_view runtime_desired = "Running") {
    std::string slug = qor::StrCat("legacy-", ++seq_);
    std::string id =
        Text("INSERT INTO workspaces (name, slug) VALUES ($1, $1) RETURNING id::text", {slug});
    // The legacy runtime is ready, with a PVC named legacy-pvc, at generation 4.
    Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name, legacy_compute, "
        "desired_state, status, pvc_name, generation) "
        "VALUES ($1::uuid, $2, true, $3, 'ready', 'legacy-pvc', 4)",
        {id, qor::StrCat("legacy-rt-", seq_), runtime_desired});
    // The default agent id is agt_default_ followed by the workspace uuid without hyphens. For
    // 11111111-1111-4111-8111-111111111111 it is agt_default_11111111111141118111111111111111.
    legacy_agent_ = Text("SELECT 'agt_default_' || replace($1, '-', '')", {id});
    // The agent copies the runtime's name and PVC name and takes its generation, at least 1, so
    // here runtime_generation is 4.
    Sql("INSERT INTO agents (id, workspace_id, name, description, status, migration_mode, "
        "runtime_desired_state, legacy_runtime_name, memory_vault_ref, runtime_generation) "
        "SELECT $2, $1::uuid, 'Default agent', 'Migrated Harrow runtime', 'provisioning', "
        "'AdoptLegacyDefault', 'Running', r.resource_name, r.pvc_name, greatest(r.generation, 1) "
        "FROM workspace_runtimes r WHERE r.workspace_id = $1::uuid",
        {id, legacy_agent_});
    // The rollout row keeps the legacy names plus a JSON snapshot of the runtime's name,
    // generation, desired state and PVC.
    Sql("INSERT INTO collaboration_pivot_rollouts (workspace_id, default_agent_id, "
        "legacy_runtime_name, legacy_pvc_name, legacy_snapshot) "
        "SELECT $1::uuid, $2, r.resource_name, r.pvc_name, jsonb_build_object('resourceName', "
        "r.resource_name, 'generation', r.generation, 'desiredState', r.desired_state, "
        "'pvcName', r.pvc_name) FROM workspace_runtimes r WHERE r.workspace_id = $1::uuid",
        {id, legacy_agent_});
    return id;
  }
  // These helpers create one rollout row and one runtime row per workspace, which the single-row
  // reads below rely on.
  std::string RolloutColumn(std::string_view ws, std::string_view column) {
    return Text(qor::StrCat("SELECT ", column,
                            "::text FROM collaboration_pivot_rollouts "
                            "WHERE workspace_id = $1::uuid"),
                {ws});
  }
  std::string RuntimeColumn(std::string_view ws, std::string_view column) {
    return Text(qor::StrCat("SELECT ", column,
                            "::text FROM workspace_runtimes "
                            "WHERE workspace_id = $1::uuid"),
                {ws});
  }

  // On failure it records a non-fatal error and returns a default Intent, so the caller carries on
  // with empty fields.
  Intent MustIntent(std::string_view ws, std::string_view agent) {
    auto i = store_->GetIntent(TestCtx(), ws, agent);
    EXPECT_TRUE(i) << i.error().Message();
    return i ? *i : Intent{};
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<Postgres> store_;
  // Default agent id from the most recent LegacyWorkspace call.
  std::string legacy_agent_;
  int seq_ = 0;
};

}  // namespace keelhouse::agentruntimeplane::testdata
