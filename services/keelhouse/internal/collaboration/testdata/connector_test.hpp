#pragma once
// Shared set-up of the connector database tests: the agent fixture, installations made
// through the service, connections written by SQL the way the connector operations write
// them (the installation named in "qor.connector_installation_id", so the binding trigger
// attaches them), sessions with participants, and a connector lifecycle that revokes the
// connection row by SQL so that the connection triggers run. Blocks on the database.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/agent_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration::testdata {

// Revokes the connection row, as the connector operations will.
class SqlConnectorLifecycle final : public ConnectorLifecycle {
 public:
  explicit SqlConnectorLifecycle(qor::pg::Pool& pool) : pool_(pool) {}
  Status RevokeConnection(const Ctx& ctx, std::string_view workspace_id,
                          std::string_view connection_id) override {
    ++calls;
    auto n = pool_.Exec(ctx,
                        "UPDATE connections SET status = 'revoked', enabled = false, "
                        "revoked_at = now() WHERE workspace_id = $1::uuid AND id = $2::uuid "
                        "AND revoked_at IS NULL",
                        {workspace_id, connection_id});
    if (!n) return qor::Fail(n.error());
    return qor::Ok();
  }
  int calls = 0;

 private:
  qor::pg::Pool& pool_;
};

class ConnectorTest : public AgentTest {
 protected:
  struct Participant {
    std::string user_id;
    bool can_write = true;
  };

  // An installation made by the owner; a failure fails the test and returns an empty record.
  ConnectorInstallation Install(std::string catalog_id, std::string project_id = "",
                                std::string config = "", std::string name = "Connector") {
    CreateConnectorInstallationInput in;
    in.catalog_id = std::move(catalog_id);
    in.project_id = std::move(project_id);
    in.scope_kind = in.project_id.empty() ? "workspace" : "project";
    in.display_name = std::move(name);
    in.config.text = std::move(config);
    auto created =
        service_->CreateConnectorInstallation(Ctx(), As(f_.owner_id), f_.workspace_id, in, {});
    EXPECT_TRUE(created) << (created ? "" : created.error().Message());
    return created ? created->value : ConnectorInstallation{};
  }

  // A connection bound to the installation by the binding trigger (an empty installation id
  // binds none); the error of the insert, or the connection id.
  Result<std::string> Connect(std::string_view installation_id, std::string_view provider,
                              std::string_view category, std::string_view status = "connected") {
    auto tx = pool_->Begin(Ctx());
    if (!tx) return qor::Fail(tx.error());
    if (auto s = tx->Exec(Ctx(), "SELECT set_config('qor.connector_installation_id', $1, true)",
                          {installation_id});
        !s) {
      return qor::Fail(s.error());
    }
    auto row = tx->QueryRow(
        Ctx(),
        "INSERT INTO connections (workspace_id, category, provider, display_name, status, "
        "created_by) VALUES ($1::uuid, $2::connection_category, $3, 'Mail box', "
        "$4::connection_status, $5::uuid) RETURNING id::text",
        {f_.workspace_id, category, provider, status, f_.owner_id});
    if (!row) return qor::Fail(row.error());
    std::string id(row->Text(0));
    if (auto s = tx->Commit(Ctx()); !s) return qor::Fail(s.error());
    return id;
  }

  // A session of the agent written by SQL, with its participants.
  std::string InsertSession(const Agent& agent, std::string_view project_id,
                            std::vector<Participant> participants) {
    const std::string id = Text(
        "INSERT INTO agent_sessions (workspace_id, agent_id, project_id, title, visibility, "
        "created_by) VALUES ($1::uuid, $2, NULLIF($3, ''), 'S', $4, $5::uuid) RETURNING id",
        {f_.workspace_id, agent.id, project_id, project_id.empty() ? "workspace" : "project",
         f_.owner_id});
    for (const Participant& p : participants) {
      EXPECT_TRUE(pool_->Exec(Ctx(),
                              "INSERT INTO agent_session_participants (workspace_id, session_id, "
                              "user_id, can_write) VALUES ($1::uuid, $2, $3::uuid, $4)",
                              {f_.workspace_id, id, p.user_id, p.can_write}));
    }
    return id;
  }

  // A grant row written by SQL (an empty agent id makes an all-agents grant).
  void InsertGrant(std::string_view installation_id, std::string_view agent_id,
                   const std::vector<std::string>& tools, std::string_view access_class) {
    auto n = pool_->Exec(Ctx(),
                         "INSERT INTO connector_grants (workspace_id, installation_id, agent_id, "
                         "tool_names, access_class) VALUES ($1::uuid, $2, NULLIF($3, ''), "
                         "$4::text[], $5)",
                         {f_.workspace_id, installation_id, agent_id, tools, access_class});
    EXPECT_TRUE(n) << (n ? "" : n.error().Message());
  }

  // A new user with that workspace role ("operator", "viewer", ...).
  std::string InsertMember(std::string_view role) {
    auto id = InsertUser(*pool_, Ctx(), role);
    EXPECT_TRUE(id);
    if (!id) return {};
    EXPECT_TRUE(InsertMembership(*pool_, Ctx(), f_.workspace_id, *id, role));
    return *id;
  }

  std::string StatusOf(const std::string& installation_id) {
    return Text("SELECT status || '/' || version FROM connector_installations WHERE id = $1",
                {installation_id});
  }
};

}  // namespace keelhouse::collaboration::testdata
