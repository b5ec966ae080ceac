#pragma once
// The workspace events of approved connector executions: the approval's identity as an
// event needs it, and the outbox row plus approval audit row of a finished execution. Each
// step runs inside the caller's transaction, so an approval never completes without its
// event and an event never exists without its audit row. Errors go through Classify.

#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/rows.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::store {

// NULL for empty text, as the optional id and category columns of the audit rows take it.
qor::pg::Param TextOrNull(std::string_view s);

struct approvalStateEventIdentity {
  std::string ApprovalID;
  std::string WorkspaceID;
  std::string ConnectionID;  // empty when the approval has none
  std::string InvocationID;
  std::string IdempotencyKey;
  std::string Capability;  // empty when none
  std::string Provider;
  std::string Operation;  // the approval's action
  std::string Risk;
  std::string PayloadHash;  // bytes
};

// The ten columns in the order of the record.
qor::Result<approvalStateEventIdentity> scanApprovalStateEventIdentity(const qor::pg::Row& row);
// Not found when the approval is not in the workspace.
qor::Result<approvalStateEventIdentity> loadApprovalStateEventIdentity(
    const qor::Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
    std::string_view approval_id);

// The execution event of status "succeeded", "failed" or "expired" (any other is conflict),
// recorded by portlatch as a system actor at occurred_at. Conflict when it was recorded
// before.
qor::Status recordApprovalExecutionEvent(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                         const approvalStateEventIdentity& identity,
                                         std::string_view status, std::string_view outcome,
                                         std::string_view provider_request_id,
                                         std::string_view error_code, qor::Time occurred_at);

// One outbox row and its audit row; conflict unless each is new.
qor::Status recordApprovalEvent(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                const approvalStateEventIdentity& identity,
                                std::string_view event_key, std::string_view topic,
                                std::string_view phase, std::string_view actor_user_id,
                                std::string_view actor_type, std::string_view actor_id,
                                std::string_view payload, qor::Time occurred_at);

}  // namespace keelhouse::store
