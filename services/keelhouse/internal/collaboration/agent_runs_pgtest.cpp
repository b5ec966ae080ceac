/*
 * Checks against a fresh test database that ScanRun reads every column of kAgentRunColumns into an
 * AgentRun, that AgentRunJson writes the expected text and that DecodeJson reads that text back.
 * Each test gets its own pool and fixture from SetUp, which also adds two agents and one private
 * session for runs to refer to. Read builds the shared select and hands its row to ScanRun. The
 * cases are a row with nearly every column set, a row left to column defaults, and a literal row
 * whose version cannot be decoded.
 */
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

class AgentRunsTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test runs against a
  // half-built fixture. The session ses_a belongs to agt_a, the agent the runs below use.
  void SetUp() override {
    auto pool = database::FreshTestPool();
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    auto f = testdata::InsertFixture(*pool_, Ctx());
    ASSERT_TRUE(f) << f.error().Message();
    f_ = *f;
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agents (id, workspace_id, name) VALUES "
                            "('agt_a', $1::uuid, 'A'), ('agt_b', $1::uuid, 'B')",
                            {f_.workspace_id}));
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agent_sessions (id, workspace_id, agent_id, visibility) "
                            "VALUES ('ses_a', $1::uuid, 'agt_a', 'private')",
                            {f_.workspace_id}));
  }
  // Each call builds a fresh 30-second deadline from the background context, so a hung database
  // fails the step instead of blocking the test.
  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // The select uses kAgentRunColumns, so the column order is the one ScanRun expects. A query
  // failure or a missing row comes back as the error; otherwise the scan's own result is returned.
  qor::Result<AgentRun> Read(std::string_view id) {
    auto row = pool_->QueryRow(
        Ctx(), qor::StrCat("SELECT ", kAgentRunColumns, " FROM agent_runs WHERE id = $1"), {id});
    if (!row) return qor::Fail(row.error());
    return ScanRun(*row);
  }

  // Owned by the test and replaced in every SetUp; f_ supplies the workspace and member ids used
  // in inserts and expectations.
  std::unique_ptr<qor::pg::Pool> pool_;
  testdata::Fixture f_;
};

// run_first exists so that run_full's retry_of_run_id names another run of the same workspace.
TEST_F(AgentRunsTest, ScansEveryColumn) {
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO agent_runs (id, workspace_id, agent_id, status, trigger_kind, "
                          "input, created_at) VALUES ('run_first', $1::uuid, 'agt_a', 'failed', "
                          "'manual', '{}', '2026-12-01T10:00:00Z')",
                          {f_.workspace_id}));
  // Every column but mention_message_id is set. The times carry fractions of 1.5 s and 0.25 s so
  // that sub-second precision is checked through the scan and the JSON.
  ASSERT_TRUE(pool_->Exec(
      Ctx(),
      "INSERT INTO agent_runs (id, workspace_id, agent_id, session_id, status, trigger_kind, "
      "input, output, error, started_at, completed_at, created_by, created_at, retry_of_run_id, "
      "version, origin_agent_id, chain_depth) VALUES ('run_full', $1::uuid, 'agt_a', 'ses_a', "
      "'succeeded', 'retry', '{\"prompt\": \"hi <b>\"}', '{\"text\": \"done\"}', "
      "'{\"code\": 1}', '2026-12-01T10:00:01.5Z', '2026-12-01T10:00:02Z', $2::uuid, "
      "'2026-12-01T10:00:00.25Z', 'run_first', 3, 'agt_b', 2)",
      {f_.workspace_id, f_.member_id}));

  auto run = Read("run_full");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->id, "run_full");
  EXPECT_EQ(run->workspace_id, f_.workspace_id);
  EXPECT_EQ(run->agent_id, "agt_a");
  EXPECT_EQ(run->actor_user_id, f_.member_id);
  EXPECT_EQ(run->session_id, "ses_a");
  EXPECT_EQ(run->status, "succeeded");
  EXPECT_EQ(run->trigger_kind, "retry");
  EXPECT_EQ(run->retry_of_run_id, "run_first");
  EXPECT_EQ(run->version, 3);
  EXPECT_EQ(run->origin_agent_id, "agt_b");
  EXPECT_EQ(run->chain_depth, 2);
  EXPECT_EQ(run->mention_message_id, "");
  ASSERT_TRUE(run->started_at.has_value());
  EXPECT_FALSE(run->completed_at == std::nullopt);
  EXPECT_EQ(AgentRunJson(*run),
            qor::StrCat(R"({"id":"run_full","workspaceId":")", f_.workspace_id,
                        R"(","agentId":"agt_a","actorUserId":")", f_.member_id,
                        R"(","sessionId":"ses_a","status":"succeeded","triggerKind":"retry",)",
                        R"("input":{"prompt":"hi \u003cb\u003e"},"output":{"text":"done"},)",
                        R"("error":{"code":1},"retryOfRunId":"run_first","version":3,)",
                        R"("startedAt":"2026-12-01T10:00:01.5Z",)",
                        R"("completedAt":"2026-12-01T10:00:02Z",)",
                        R"("createdAt":"2026-12-01T10:00:00.25Z","originAgentId":"agt_b",)",
                        R"("chainDepth":2})"));

  // The JSON form reads back into the same record.
  AgentRun back;
  // The round trip is checked by comparing re-encoded text rather than field by field, so any
  // member DecodeJson drops shows up as a text difference.
  ASSERT_TRUE(qor::json::Decode(AgentRunJson(*run), back));
  EXPECT_EQ(AgentRunJson(back), AgentRunJson(*run));
}

// Only the required columns are given, so status, trigger kind and version come from column
// defaults: queued, manual and 1.
TEST_F(AgentRunsTest, UnsetColumnsAreEmptyOrNull) {
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO agent_runs (id, workspace_id, agent_id, created_at) VALUES "
                          "('run_bare', $1::uuid, 'agt_a', '2026-12-01T10:00:00Z')",
                          {f_.workspace_id}));
  auto run = Read("run_bare");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->status, "queued");
  EXPECT_EQ(run->trigger_kind, "manual");
  EXPECT_EQ(run->actor_user_id, "");
  // COALESCE in kAgentRunColumns turns the NULL output into the text "null", so the JSON carries
  // "output":null instead of leaving the key out.
  EXPECT_EQ(run->output, "null");
  EXPECT_FALSE(run->started_at.has_value());
  EXPECT_EQ(AgentRunJson(*run),
            qor::StrCat(R"({"id":"run_bare","workspaceId":")", f_.workspace_id,
                        R"(","agentId":"agt_a","status":"queued","triggerKind":"manual",)",
                        R"("input":{},"output":null,"error":null,"version":1,)",
                        R"("createdAt":"2026-12-01T10:00:00Z"})"));

  // Uncoalesced NULL columns read as empty and are left out.
  auto row = pool_->QueryRow(
      Ctx(),
      "SELECT id, workspace_id, agent_id, created_by, session_id, status, trigger_kind, input, "
      "output, error, retry_of_run_id, version, started_at, completed_at, created_at, "
      "origin_agent_id, chain_depth, mention_message_id FROM agent_runs WHERE id = 'run_bare'");
  ASSERT_TRUE(row);
  // The same row selected without the COALESCE and casts: the NULL output scans as an empty
  // string, and WriteJson then drops the key entirely, unlike the "null" form above.
  auto raw = ScanRun(*row);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->output, "");
  EXPECT_EQ(AgentRunJson(*raw).find("output"), std::string::npos);
}

// A literal row with the 18 values in kAgentRunColumns order, where the twelfth (version) is text
// that is not a number. ScanRun must fail, and its message must contain "scan agent run".
TEST_F(AgentRunsTest, DecodingErrorsAreReported) {
  auto bad = pool_->QueryRow(Ctx(), "SELECT 'run_x', 'w', 'a', '', '', 'queued', 'manual', '{}', "
                                    "'', '', '', 'not a number', NULL, NULL, now(), '', 0, ''");
  ASSERT_TRUE(bad);
  auto run = ScanRun(*bad);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().Message().find("scan agent run"), std::string::npos)
      << run.error().Message();
}

}  // namespace
}  // namespace keelhouse::collaboration
