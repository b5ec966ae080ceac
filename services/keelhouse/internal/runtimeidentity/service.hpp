#pragma once
// Workload-token introspection: maps the workload token an agent runtime (or portlatch on its
// behalf) presents to exactly one live workspace and agent. The verifier's answer is not
// trusted alone: the identity's shape, the workspace's state in the database and the runtime
// binding are checked before a workspace and agent are named. Nothing is cached, so a stopped
// runtime or a deleted workspace is refused at the next call.

#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/runtimeidentity/verifiers.hpp"

namespace keelhouse::runtimeidentity {

// The store as introspection needs it. Thread-safe; calls block on the database.
class RuntimeIdentityRepository {
 public:
  virtual ~RuntimeIdentityRepository() = default;
  // A round trip to the database.
  virtual qor::Status Ping(const qor::Ctx& ctx) = 0;
  // Ok only for a workspace that exists, is not deleted and whose runtime status is not
  // "pending_deletion"; domain::ErrNotFound otherwise.
  virtual qor::Status WorkspaceActive(const qor::Ctx& ctx, std::string_view workspace_id) = 0;
};

// Who a workload token belongs to.
struct WorkspaceIdentity {
  std::string workspace_id;  // as written in the workload's namespace
  std::string agent_id;      // empty for a workspace-wide runtime
  std::string subject;       // user name + "#" + UID
  std::string token_id;

  bool operator==(const WorkspaceIdentity&) const = default;
};

inline constexpr std::string_view kDefaultWorkspaceRuntimeServiceAccount = "qor-harrow";
inline constexpr std::string_view kDefaultWorkspaceNamespacePrefix = "qor-ws-";

// The identifier rules of runtime identity (whole-text matches; a trailing line feed never
// matches).
// A namespace prefix: ^[a-z0-9]([-a-z0-9]*[a-z0-9])?-$ and at most 27 characters, so that
// prefix + workspace UUID is a valid 63-character label.
bool IsNamespacePrefix(std::string_view prefix);
// A workspace UUID of version 1 to 8 with an RFC 4122 variant, in either letter case.
bool IsWorkspaceUUID(std::string_view id);
// An agent scope id: ^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$.
bool IsAgentScopeID(std::string_view id);

// Immutable after construction; any number of request threads may share one. The
// repository and verifiers are not owned and must outlive the service.
class Service {
 public:
  // Ok while the database answers; otherwise (unavailable) "runtime identity database is
  // unavailable". Blocks.
  qor::Status Ready(const qor::Ctx& ctx) const;

  // The workspace and agent of a live workload's token. The only error is
  // domain::ErrUnauthenticated, whatever the cause: the verifiers' and the repository's own
  // errors are not passed on. Blocks on the verifiers and the database.
  qor::Result<WorkspaceIdentity> Introspect(const qor::Ctx& ctx,
                                            std::string_view workload_token) const;

 private:
  friend qor::Result<Service> NewRuntimeIdentityService(
      RuntimeIdentityRepository* repository, WorkspaceTokenVerifier* verifier,
      std::string_view service_account, std::string_view namespace_prefix,
      WorkspaceRuntimeBindingVerifier* binding_verifier);
  Service() = default;

  RuntimeIdentityRepository* repository_ = nullptr;
  WorkspaceTokenVerifier* verifier_ = nullptr;
  std::string service_account_;
  std::string namespace_prefix_;
  WorkspaceRuntimeBindingVerifier* runtime_binding_ = nullptr;
};

// Errors (invalid argument), checked in this order: "runtime identity dependencies are
// required" (a null repository, verifier or binding verifier); "workspace runtime service
// account name is invalid" (blank after trimming, or holding ":"); "workspace namespace
// prefix is invalid". The service account and prefix are kept trimmed.
qor::Result<Service> NewRuntimeIdentityService(RuntimeIdentityRepository* repository,
                                               WorkspaceTokenVerifier* verifier,
                                               std::string_view service_account,
                                               std::string_view namespace_prefix,
                                               WorkspaceRuntimeBindingVerifier* binding_verifier);

}  // namespace keelhouse::runtimeidentity
