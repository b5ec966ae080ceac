#pragma once
// The connection audit intake: what the service hands to storage for a provider call's
// audit event and usage outcome, the workspace audit list's record, and the storage
// interface behind them (implemented by the store; the service finds it on its repository).
// Validation lives in the service (audit.cpp). Calls block on the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/domain/connector_records.hpp"

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace keelhouse::operations {

using qor::Ctx;
using qor::Result;
using qor::Status;

// One validated audit event as storage receives it.
struct AuditEventAppend {
  domain::InternalAuditEvent event;         // metadata in canonical form ("{}" when absent)
  std::string payload_hash;                 // the 32 digest bytes
  std::optional<std::string> nonce_digest;  // SHA-256 of the execution nonce, when given
  qor::Time received_at{};                  // the service clock, UTC
};

// One row of a workspace's audit list.
struct AuditRecord {
  int64_t id = 0;
  std::string workspace_id;   // omitted when empty
  std::string actor_user_id;  // omitted when empty
  std::string actor_type;
  std::string actor_id;
  std::string action;
  std::string resource_type;
  std::string resource_id;
  qor::json::Raw metadata;
  qor::Time occurred_at{};
};
// {"id", "workspaceId"?, "actorUserId"?, "actorType", "actorId", "action", "resourceType",
// "resourceId", "metadata", "occurredAt"}.
void WriteJson(qor::json::Writer& w, const AuditRecord& r);

// Storage of the intake. Each append is one serializable transaction, not retried: a
// serialization failure is conflict. Errors are domain errors (not found, forbidden,
// conflict) or database errors.
class AuditRepository {
 public:
  virtual ~AuditRepository() = default;
  virtual Status AppendInternalAudit(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view reference, const AuditEventAppend& in) = 0;
  virtual Status AppendUsageOutcome(const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view reference,
                                    const domain::UsageOutcome& outcome) = 0;
  // Rows with an id below before_id (every row for 0), highest first, at most limit.
  virtual Result<std::vector<AuditRecord>> ListAudit(const Ctx& ctx, std::string_view workspace_id,
                                                     int64_t before_id, int limit) = 0;
};

// The validation steps, in the documented order; every failure is domain::ErrConflict.
Status validateInternalAudit(const domain::InternalAuditEvent& event);
bool validInternalActor(std::string_view type, std::string_view id);
Status validateUsageOutcome(const domain::UsageOutcome& outcome);

}  // namespace keelhouse::operations
