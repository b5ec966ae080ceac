#pragma once
// The fixture of the agent route tests: the content fixture's workspace (ann owns it, bob and cat
// are members), a run dispatcher scripted by the test, a tidewire stand-in that refuses the
// revocations of chosen users, and helpers that make agents, sessions and runs.
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_runtime.hpp"
#include "services/keelhouse/internal/collaboration/runtime_dispatcher.hpp"
#include "services/keelhouse/internal/httpapi/testdata/content_test.hpp"

namespace keelhouse::httpapi::apitest {

// Readiness and stops as the test says. A confirmed stop ends the run as the runtime's report would
// (cancelled); a pending one leaves it to the queue.
class TestDispatcher final : public collaboration::AgentRunDispatcher {
 public:
  enum class Readiness { kReady, kNotReadyError, kFalse };

  explicit TestDispatcher(collaboration::Postgres& db) : runtime_(db) {}

  qor::Status DispatchRun(const qor::Ctx&, const collaboration::AgentRunDispatch&) override {
    return qor::Ok();
  }
  qor::Result<bool> RuntimeReady(const qor::Ctx&, std::string_view, std::string_view) override {
    switch (readiness.load()) {
      case Readiness::kNotReadyError:
        return qor::Fail(domain::ErrAgentNotReady, "runtime health");
      case Readiness::kFalse:
        return false;
      case Readiness::kReady:
        break;
    }
    return true;
  }
  qor::Status StopRun(const qor::Ctx& ctx, const collaboration::AgentRunStop& stop) override {
    ++stops;
    if (stop_pending.load()) return qor::Fail(collaboration::ErrRuntimeStopPending);
    auto scope = runtime_.ResolveAgentRunRuntimeScope(ctx, stop.workspace_id, stop.agent_id,
                                                      stop.session_id, stop.actor_user_id);
    if (!scope) return qor::Fail(scope.error());
    collaboration::AgentRunResult result;
    result.output = "null";
    result.error = "null";
    result.interrupted = true;
    return runtime_.CompleteAgentRun(ctx, stop.workspace_id, stop.agent_id, stop.run_id,
                                     stop.actor_user_id, *scope, result);
  }

  std::atomic<Readiness> readiness{Readiness::kReady};
  std::atomic<bool> stop_pending{false};
  std::atomic<int> stops{0};

 private:
  collaboration::PostgresAgentRunRuntime runtime_;
};

class AgentApiTest : public ContentTest {
 protected:
  void Configure(Server& server) override {
    ContentTest::Configure(server);
    dispatcher_ = std::make_unique<TestDispatcher>(*collab_db_);
    collab_->ConfigureAgentRunDispatcher(dispatcher_.get());
    // Revocations of the users in refused_ fail; everything else as the usual stand-in.
    tidewire_.http.SetHandler([this](const qor::testkit::StandinRequest& r) {
      auto body = qor::json::Parse(r.body);
      const qor::json::Value* target = body ? body->Find("targetUserId") : nullptr;
      if (r.target == "/internal/v1/revocations" && target != nullptr && target->is_string()) {
        std::lock_guard lock(refused_mu_);
        if (refused_.contains(target->string_value())) {
          return qor::testkit::StandinReply::Text(503, "{\"code\":\"unavailable\"}");
        }
      }
      qor::testkit::StandinReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = "{}";
      return reply;
    });
  }

  void RefuseRevocationsOf(const std::string& user_id) {
    std::lock_guard lock(refused_mu_);
    refused_.insert(user_id);
  }
  // The target of every revocation tidewire was sent, in order.
  std::vector<std::string> RevocationTargets() {
    std::vector<std::string> out;
    for (const auto& r : TidewireRequests("/internal/v1/revocations")) {
      auto body = qor::json::Parse(r.body);
      const qor::json::Value* target = body ? body->Find("targetUserId") : nullptr;
      out.push_back(target != nullptr && target->is_string() ? target->string_value() : "?");
    }
    return out;
  }

  std::string AgentPath(const std::string& agent, const std::string& rest = "") const {
    return At("/agents/" + agent + rest);
  }
  // A workspace-wide agent of ann's.
  std::string MakeAgent(const std::string& name) {
    collaboration::CreateAgentInput in;
    in.name = name;
    auto made = collab_->CreateAgent(Ctx(), Principal("ann"), ws_, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.id : "";
  }
  // A "workspace" session of ann's agent, created by `by`.
  std::string MakeSession(const std::string& agent, const std::string& by = "ann") {
    collaboration::CreateSessionInput in;
    in.title = "Session";
    in.visibility = "workspace";
    auto made = collab_->CreateSession(Ctx(), Principal(by), ws_, agent, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.id : "";
  }
  // A queued manual run of ann's, as the API makes it.
  std::string MakeRun(const std::string& agent) {
    Reply r = Do("POST", AgentPath(agent, "/runs"), R"({"triggerKind":"manual"})", As("ann"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("id");
  }
  // The run as the queue leaves it once the runtime took it.
  void MarkRunning(const std::string& run) {
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "UPDATE agent_runs SET status = 'running', started_at = now() "
                            "WHERE id = $1",
                            {run}));
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "UPDATE agent_run_dispatches SET status = 'dispatched', attempts = 1 "
                            "WHERE run_id = $1",
                            {run}));
  }
  int64_t Version(const std::string& table, const std::string& id) {
    return Count("SELECT version FROM " + table + " WHERE id = $1", {id});
  }

  std::unique_ptr<TestDispatcher> dispatcher_;
  std::mutex refused_mu_;
  std::set<std::string> refused_;  // guarded by refused_mu_
};

}  // namespace keelhouse::httpapi::apitest
