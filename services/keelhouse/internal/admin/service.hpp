#pragma once
// Platform administration: the read-only view across all workspaces and the platform feature
// flags. The HTTP layer checks that the caller is a platform administrator (PlatformAdmins)
// before calling. Built once at start-up and shared by every request: it keeps no mutable
// state, so it is safe for concurrent use. Calls block on the repository.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/admin/repository.hpp"

namespace keelhouse::admin {

// Page limits of Workspaces.
inline constexpr int kMinWorkspacePageLimit = 1;
inline constexpr int kMaxWorkspacePageLimit = 100;
// Longest search text, in bytes, after trimming.
inline constexpr std::size_t kMaxWorkspaceSearchBytes = 120;
// Longest workspace cursor, in characters.
inline constexpr std::size_t kMaxWorkspaceCursorLength = 512;

// One of pending_capacity, provisioning, starting, ready, degraded, stopped, pending_deletion.
bool ValidRuntimeStatus(std::string_view status);
// 3 to 64 characters of a-z, 0-9 and "_", starting with a-z (the table's check).
bool ValidFlagKey(std::string_view key);

// The position of the last item of a workspace page.
struct WorkspaceCursor {
  qor::Time created_at{};
  std::string id;  // lower-case UUID
};
// Unpadded base64url of {"createdAt": RFC 3339, "id": id}.
std::string EncodeWorkspaceCursor(const WorkspaceCursor& cursor);
// Errors (invalid argument): "cursor too long" beyond kMaxWorkspaceCursorLength characters;
// the base64 decoder's error; "invalid cursor" unless the text is a JSON object with a
// non-zero "createdAt" instant and an "id" that is a lower-case UUID. Undeclared members are
// ignored.
Result<WorkspaceCursor> DecodeWorkspaceCursor(std::string_view text);

class Service {
 public:
  // Refuses "platform admin configuration is invalid" (invalid argument) when a maximum or
  // the pool is below 1 or the high-water percent is outside 1..100. The repository and the
  // clock are not owned and must outlive the service; the clock defaults to the wall clock.
  static Result<Service> NewService(Repository& repository, CapacityConfig capacity,
                                    const qor::Clock& clock = qor::DefaultClock());

  // The store's counts with the capacity view computed from the configuration; store errors
  // are answered unchanged.
  Result<admin::Overview> Overview(const Ctx& ctx);

  // One page, newest first. domain::ErrConflict, before any query, for a search over 120
  // bytes or a runtime status that is not valid (both after trimming), a limit outside
  // 1..100, or a non-empty cursor that does not decode.
  Result<WorkspacePage> Workspaces(const Ctx& ctx, std::string_view search,
                                   std::string_view runtime_status, std::string_view cursor,
                                   int limit);

  // The repository's list unchanged, ordered by key.
  Result<std::vector<FeatureFlag>> FeatureFlags(const Ctx& ctx);

  // True only when the flag is both available and enabled. Repository errors unchanged (an
  // unknown key is domain::ErrNotFound).
  Result<bool> FeatureFlagEnabled(const Ctx& ctx, std::string_view key);

  // domain::ErrConflict, before any query, for a key that ValidFlagKey refuses or an actor
  // without user id, identity id or request id; otherwise the repository's answer.
  Result<FeatureFlag> UpdateFeatureFlag(const Ctx& ctx, std::string_view key, bool enabled,
                                        const AuditActor& actor);

  Repository& repository() const { return *repository_; }

 private:
  Service(Repository& repository, CapacityConfig capacity, const qor::Clock& clock)
      : repository_(&repository), capacity_(capacity), clock_(&clock) {}

  Repository* repository_;
  CapacityConfig capacity_;
  const qor::Clock* clock_;
};

}  // namespace keelhouse::admin
