/*
 * Declares the two seams the agent runtime routes call through: an interface for every plane
 * operation on one agent's runtime, keyed by workspace id and agent id, and an interface for the
 * access decision. Two final adapters implement them by forwarding to the concrete plane and
 * collaboration services, which they hold by reference. Each route first asks the authorizer and
 * only then calls the runtime service. Server::WithAgentRuntimes must receive both objects before
 * the routes are registered. A test can pass in its own implementations instead of the adapters.
 */
#pragma once
// What the agent runtime routes need: the agent runtime plane's reads and changes of one
// agent's runtime, and the access decision on that agent. The start-up hands in the plane and
// the collaboration model through the adapters below; tests may hand in their own.

#include <cstdint>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/agentruntimeplane/migration.hpp"
#include "services/keelhouse/internal/agentruntimeplane/records.hpp"
#include "services/keelhouse/internal/agentruntimeplane/resources.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::agentruntimeplane {
// Only declared: the adapters below hold references, so the full definitions are needed only where
// the calls are made.
class Service;
}
namespace keelhouse::collaboration {
class Service;
}

namespace keelhouse::httpapi {

// Each call blocks on the store and the runtimes; thread-safe. Errors as the plane gives them:
// not found, conflict, or anything else (answered 500).
class agentRuntimeService {
 public:
  // A virtual destructor, so an implementation can be destroyed through this interface.
  virtual ~agentRuntimeService() = default;
  // The cleanup report for a deleted agent; its route needs only the read right.
  virtual qor::Result<agentruntimeplane::CleanupStatus> Cleanup(const qor::Ctx& ctx,
                                                                std::string_view workspace_id,
                                                                std::string_view agent_id) = 0;
  // Cutover, MarkReady, Rollback and Verify share this exact signature, because the routes reach
  // them through one member-pointer type; a change to any of them must keep that parameter list.
  virtual qor::Result<agentruntimeplane::MigrationStatus> Cutover(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id) = 0;
  // The route passes storageGiB through exactly as decoded, with no range check on its side.
  virtual qor::Result<agentruntimeplane::Runtime> ExpandStorage(const qor::Ctx& ctx,
                                                                std::string_view workspace_id,
                                                                std::string_view agent_id,
                                                                std::int64_t size_gib) = 0;
  virtual qor::Result<agentruntimeplane::Runtime> Get(const qor::Ctx& ctx,
                                                      std::string_view workspace_id,
                                                      std::string_view agent_id) = 0;
  virtual qor::Result<agentruntimeplane::MigrationStatus> MarkReady(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id) = 0;
  // The read of the adoption status, served by both the migration and adoption GET routes.
  virtual qor::Result<agentruntimeplane::MigrationStatus> Migration(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id) = 0;
  virtual qor::Result<agentruntimeplane::MigrationStatus> Rollback(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id) = 0;
  // The route records the new token generation from the returned runtime's intent.
  virtual qor::Result<agentruntimeplane::Runtime> RotateTokenGeneration(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id) = 0;
  // The start route passes the running state here; there is no route that passes any other state.
  virtual qor::Result<agentruntimeplane::Runtime> SetDesiredState(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
      std::string_view desired_state) = 0;
  // The requirements come already decoded from the request body; the route audits whatever
  // resources the returned intent stores.
  virtual qor::Result<agentruntimeplane::Runtime> UpdateResources(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
      const agentruntimeplane::ResourceRequirements& resources) = 0;
  virtual qor::Result<agentruntimeplane::MigrationStatus> Verify(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id) = 0;
};

// Ok when the principal may take the action ("agent.read", "agent.write") on the scope;
// otherwise forbidden or not found as the decision goes, or the store's error. Blocks;
// thread-safe.
class agentRuntimeAuthorizer {
 public:
  virtual ~agentRuntimeAuthorizer() = default;
  // The action is one of the rbac constants, and the scope carries the workspace and agent ids
  // from the path; a failing status is answered through Server::Fail.
  virtual qor::Status Authorize(const qor::Ctx& ctx, const domain::Principal& principal,
                                std::string_view action,
                                const collaboration::ResourceScope& scope) = 0;
};

// The agent runtime plane itself. The service is not owned and must outlive this object.
class AgentRuntimePlane final : public agentRuntimeService {
 public:
  // Holds a reference only; the caller keeps the service alive.
  explicit AgentRuntimePlane(agentruntimeplane::Service& service) : service_(service) {}

  qor::Result<agentruntimeplane::CleanupStatus> Cleanup(const qor::Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view agent_id) override;
  qor::Result<agentruntimeplane::MigrationStatus> Cutover(const qor::Ctx& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view agent_id) override;
  qor::Result<agentruntimeplane::Runtime> ExpandStorage(const qor::Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view agent_id,
                                                        std::int64_t size_gib) override;
  qor::Result<agentruntimeplane::Runtime> Get(const qor::Ctx& ctx, std::string_view workspace_id,
                                              std::string_view agent_id) override;
  qor::Result<agentruntimeplane::MigrationStatus> MarkReady(const qor::Ctx& ctx,
                                                            std::string_view workspace_id,
                                                            std::string_view agent_id) override;
  qor::Result<agentruntimeplane::MigrationStatus> Migration(const qor::Ctx& ctx,
                                                            std::string_view workspace_id,
                                                            std::string_view agent_id) override;
  qor::Result<agentruntimeplane::MigrationStatus> Rollback(const qor::Ctx& ctx,
                                                           std::string_view workspace_id,
                                                           std::string_view agent_id) override;
  qor::Result<agentruntimeplane::Runtime> RotateTokenGeneration(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id) override;
  qor::Result<agentruntimeplane::Runtime> SetDesiredState(const qor::Ctx& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view agent_id,
                                                          std::string_view desired_state) override;
  qor::Result<agentruntimeplane::Runtime> UpdateResources(
      const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
      const agentruntimeplane::ResourceRequirements& resources) override;
  qor::Result<agentruntimeplane::MigrationStatus> Verify(const qor::Ctx& ctx,
                                                         std::string_view workspace_id,
                                                         std::string_view agent_id) override;

 private:
  // Because this member is a reference, the adapter cannot be copy-assigned.
  agentruntimeplane::Service& service_;
};

// The collaboration model's access decision on the scope {workspace, agent}. The service is
// not owned and must outlive this object.
class CollaborationAgentRuntimeAuthorizer final : public agentRuntimeAuthorizer {
 public:
  // Holds a reference only; the caller keeps the collaboration service alive.
  explicit CollaborationAgentRuntimeAuthorizer(collaboration::Service& service)
      : service_(service) {}
  qor::Status Authorize(const qor::Ctx& ctx, const domain::Principal& principal,
                        std::string_view action,
                        const collaboration::ResourceScope& scope) override;

 private:
  // The collaboration service that makes the access decision for every route.
  collaboration::Service& service_;
};

}  // namespace keelhouse::httpapi
