/*
 * Implements platform administration over a Repository. It checks request inputs before any query,
 * derives the capacity view from the fixed CapacityConfig and the store's counts, and pages
 * workspaces with opaque cursors. A cursor is the unpadded base64url JSON of the last item's
 * creation time and id. Decoding it gives the position that the next query starts before.
 */
#include "services/keelhouse/internal/admin/service.hpp"

#include <algorithm>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/json/decode.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::admin {
namespace {

using qor::Fail;

constexpr std::string_view kRuntimeStatuses[] = {
    "pending_capacity", "provisioning", "starting",        "ready",
    "degraded",         "stopped",      "pending_deletion"};
// Only these statuses count against max_active_runtimes; pending_capacity, stopped and
// pending_deletion do not.
constexpr std::string_view kActiveRuntimeStatuses[] = {"provisioning", "starting", "ready",
                                                       "degraded"};

// Keeps the conflict kind and prefixes the standard conflict message, so callers see that message,
// a colon and the detail.
qor::Error Conflict(std::string_view detail) {
  return qor::Error(domain::ErrConflict, qor::StrCat(domain::ErrConflict.message, ": ", detail));
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$
bool IsLowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Positions 8, 13, 18 and 23 must be dashes and the other 32 characters lower-case hex, so an
    // upper-case UUID is refused.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsLowerHex(s[i])) return false;
  }
  return true;
}

std::int64_t CountOf(const store::StatusCounts& counts, std::string_view status) {
  // A status absent from the map counts as zero.
  auto it = counts.find(std::string(status));
  return it == counts.end() ? 0 : it->second;
}

// Fills c from the cursor text; the errors of DecodeWorkspaceCursor.
Status DecodeCursorInto(std::string_view text, WorkspaceCursor& c) {
  // Checked before decoding, so an oversized cursor costs no base64 or JSON work.
  if (text.size() > kMaxWorkspaceCursorLength) {
    return Fail(qor::ErrorKind::kInvalidArgument, "cursor too long");
  }
  auto raw = qor::crypto::Base64Decode(text, qor::crypto::Base64Form::kRawUrl);
  if (!raw) return Fail(raw.error());
  std::optional<qor::Time> created_at;
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  Status decoded = qor::json::DecodeObject(*raw, options, [&](qor::json::ObjectReader& o) {
    o.Field("createdAt", created_at);
    o.Field("id", c.id);
  });
  // The zero instant of the peers that issued the first cursors (0001-01-01T00:00:00Z) names
  // no position; it lies before the earliest representable time, so it does not decode.
  if (!decoded || !created_at || !IsLowerUUID(c.id)) {
    return Fail(qor::ErrorKind::kInvalidArgument, "invalid cursor");
  }
  // created_at is set only after every check passes, while c.id may already hold decoded text when
  // the cursor is refused.
  c.created_at = *created_at;
  return qor::Ok();
}

}  // namespace

bool ValidRuntimeStatus(std::string_view status) {
  return std::find(std::begin(kRuntimeStatuses), std::end(kRuntimeStatuses), status) !=
         std::end(kRuntimeStatuses);
}

bool ValidFlagKey(std::string_view key) {
  if (key.size() < 3 || key.size() > 64) return false;
  if (key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string EncodeWorkspaceCursor(const WorkspaceCursor& cursor) {
  std::string text;
  qor::json::Writer w(text);
  // The keys are written in a fixed order, createdAt then id, before the JSON is encoded.
  w.BeginObject().Key("createdAt").Time(cursor.created_at).Key("id").String(cursor.id).EndObject();
  return qor::crypto::Base64Encode(text, qor::crypto::Base64Form::kRawUrl);
}

Result<WorkspaceCursor> DecodeWorkspaceCursor(std::string_view text) {
  // One named result on every path, so it is built in place (no move of the id text).
  Result<WorkspaceCursor> out(std::in_place);
  // On failure the in-place value is replaced by the error, so callers never receive a partly
  // filled cursor.
  if (Status s = DecodeCursorInto(text, *out); !s) out = Fail(s.error());
  return out;
}

Result<Service> Service::NewService(Repository& repository, CapacityConfig capacity,
                                    const qor::Clock& clock) {
  if (capacity.max_active_runtimes < 1 || capacity.storage_pool_gib < 1 ||
      capacity.storage_high_water_percent < 1 || capacity.storage_high_water_percent > 100) {
    return Fail(qor::ErrorKind::kInvalidArgument, "platform admin configuration is invalid");
  }
  return Service(repository, capacity, clock);
}

Result<admin::Overview> Service::Overview(const Ctx& ctx) {
  // The time is read before the query, so generatedAt marks when the read began.
  const qor::Time now = clock_->Now();
  auto data = repository_->ReadAdminOverview(ctx);
  if (!data) return Fail(data.error());
  std::int64_t active = 0;
  for (std::string_view status : kActiveRuntimeStatuses) {
    active += CountOf(data->runtime_statuses, status);
  }
  admin::Overview out;
  out.generated_at = now;
  out.workspace_count = data->workspace_count;
  out.deleted_workspace_count = data->deleted_workspace_count;
  out.runtime_statuses = std::move(data->runtime_statuses);
  out.sync = std::move(data->sync);
  CapacitySummary& c = out.capacity;
  c.max_active_runtimes = capacity_.max_active_runtimes;
  c.active_runtimes = active;
  // Clamped at zero: with a maximum of 10 and 12 active runtimes, 0 slots are reported, not -2.
  c.available_runtime_slots = std::max<std::int64_t>(capacity_.max_active_runtimes - active, 0);
  c.storage_pool_gib = capacity_.storage_pool_gib;
  // The product is formed in 64 bits and then truncated by integer division. A 1000 GiB pool at 85
  // percent gives 850; a 10 GiB pool at 85 percent gives 8.
  c.storage_high_water_gib = static_cast<std::int64_t>(capacity_.storage_pool_gib) *
                             capacity_.storage_high_water_percent / 100;
  c.allocated_storage_gib = data->allocated_storage_gib;
  // Allocation above the high-water mark reports zero available rather than a negative figure.
  c.available_storage_gib =
      std::max<std::int64_t>(c.storage_high_water_gib - data->allocated_storage_gib, 0);
  return out;
}

Result<WorkspacePage> Service::Workspaces(const Ctx& ctx, std::string_view search,
                                          std::string_view runtime_status, std::string_view cursor,
                                          int limit) {
  // Both filters are trimmed before their checks and before they enter the query, so the byte
  // limit applies to the trimmed search.
  search = qor::text::TrimSpace(search);
  runtime_status = qor::text::TrimSpace(runtime_status);
  if (search.size() > kMaxWorkspaceSearchBytes) return Fail(Conflict("search is too long"));
  if (!runtime_status.empty() && !ValidRuntimeStatus(runtime_status)) {
    return Fail(Conflict("unknown runtime status"));
  }
  if (limit < kMinWorkspacePageLimit || limit > kMaxWorkspacePageLimit) {
    return Fail(Conflict("limit out of range"));
  }
  WorkspaceQuery q;
  q.search = std::string(search);
  q.runtime_status = std::string(runtime_status);
  // One extra row is requested; its presence shows that another page exists without a separate
  // count. For a limit of 20 the query asks for 21.
  q.limit = limit + 1;
  if (!cursor.empty()) {
    auto position = DecodeWorkspaceCursor(cursor);
    // A cursor that does not decode is reported as a conflict carrying the decoder's message, not
    // as an invalid argument.
    if (!position) return Fail(Conflict(position.error().Message()));
    q.before_created_at = position->created_at;
    q.before_id = std::move(position->id);
  }
  auto records = repository_->ListAdminWorkspaces(ctx, q);
  if (!records) return Fail(records.error());
  WorkspacePage page;
  // When the extra row came back it is dropped, and the cursor names the last kept item so the
  // next page starts after it. With 20 rows or fewer for a limit of 20, the cursor stays empty.
  if (records->size() > static_cast<std::size_t>(limit)) {
    records->resize(static_cast<std::size_t>(limit));
    page.next_cursor = EncodeWorkspaceCursor({records->back().created_at, records->back().id});
  }
  page.items = std::move(*records);
  return page;
}

Result<std::vector<FeatureFlag>> Service::FeatureFlags(const Ctx& ctx) {
  return repository_->ListFeatureFlags(ctx);
}

Result<bool> Service::FeatureFlagEnabled(const Ctx& ctx, std::string_view key) {
  auto flag = repository_->GetFeatureFlag(ctx, key);
  if (!flag) return Fail(flag.error());
  // A flag that exists but is unavailable reads as disabled, whatever its enabled setting.
  return flag->available && flag->enabled;
}

Result<FeatureFlag> Service::UpdateFeatureFlag(const Ctx& ctx, std::string_view key, bool enabled,
                                               const AuditActor& actor) {
  if (!ValidFlagKey(key)) return Fail(Conflict("invalid feature flag key"));
  // All three actor ids must be non-empty before the update reaches the repository.
  if (actor.user_id.empty() || actor.identity_id.empty() || actor.request_id.empty()) {
    return Fail(Conflict("incomplete actor"));
  }
  return repository_->UpdateFeatureFlag(ctx, key, enabled, actor);
}

}  // namespace keelhouse::admin
