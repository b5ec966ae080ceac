#pragma once
// What workload-token introspection asks of whoever mints workload tokens (the local agent
// runtimes here): who a token belongs to, and whether that workload runs for a workspace.

#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::runtimeidentity {

struct TokenReviewIdentity {
  std::string username;  // "system:serviceaccount:" + namespace + ":" + service account
  std::string uid;       // the workload's stable identity
  std::string token_id;  // names the token without revealing it
};

struct RuntimeBinding {
  std::string agent_id;  // empty for a workspace-wide runtime
};

// An error for any token that is not a live workload's. Thread-safe.
class WorkspaceTokenVerifier {
 public:
  virtual ~WorkspaceTokenVerifier() = default;
  virtual qor::Result<TokenReviewIdentity> Verify(const qor::Ctx& ctx, std::string_view token) = 0;
};

// An error unless exactly that workload is a running runtime of the workspace. Thread-safe.
class WorkspaceRuntimeBindingVerifier {
 public:
  virtual ~WorkspaceRuntimeBindingVerifier() = default;
  virtual qor::Result<RuntimeBinding> VerifyBinding(const qor::Ctx& ctx,
                                                    std::string_view workspace_id,
                                                    std::string_view namespace_name,
                                                    std::string_view service_account,
                                                    std::string_view uid) = 0;
};

}  // namespace keelhouse::runtimeidentity
