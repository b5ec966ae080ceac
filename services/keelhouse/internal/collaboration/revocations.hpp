#pragma once
// Realtime revocation rows: the record of a member's lost realtime access, written in the
// transaction of the change that takes it away, with the member's access generation from
// before the change. All functions run inside the caller's open transaction (normally an
// event mutation), never commit, and block on the database.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

// No JSON form of its own.
struct RealtimeRevocation {
  std::string outbox_id;  // filled by the write: "rev_" + 32 hex digits
  std::string target_user_id;
  std::string generation;  // the member's generation from before the change
  ResourceScope scope;     // cut to the workspace id when written
  qor::Time revoked_at{};
};

// The member's realtime_access_generation, locked for update. domain::ErrNotFound when the
// user is not a member of the workspace (or an id is malformed: 22P02 unchanged); other
// errors through Classify.
qor::Result<std::string> LockRealtimeGeneration(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                                std::string_view workspace_id,
                                                std::string_view user_id);

// The database's clock_timestamp() now (not the transaction's start time).
qor::Result<qor::Time> RealtimeMutationTimestamp(const qor::Ctx& ctx, qor::pg::Tx& tx);

// Writes one revocation row. A null record or an empty generation writes nothing. Cuts
// revocation->scope to its workspace id in place, then inserts (or, when a trigger of this
// transaction already wrote the member's row, updates its actor, scope and revoked_at, the
// row keeping its id and generation) and reads back outbox_id, generation and revoked_at.
// An empty actor is stored as NULL. Errors through Classify (a malformed generation is the
// conflict error); the caller rolls back.
qor::Status EnqueueRealtimeRevocation(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                      std::string_view actor_user_id,
                                      RealtimeRevocation* revocation);

// EnqueueRealtimeRevocation for each element in order; stops at the first error.
qor::Status EnqueueRealtimeRevocations(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                       std::string_view actor_user_id,
                                       std::vector<RealtimeRevocation>& revocations);

}  // namespace keelhouse::collaboration
