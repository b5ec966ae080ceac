#pragma once
// Custom screens: user-defined pages of a workspace or a project (a declarative node tree
// and a flat data object), and the repository functions over custom_screens. The
// definition and data rules are in custom_screen_rules.hpp. Every function blocks on the
// database; errors are domain errors through Classify.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

struct CustomScreen {
  std::string id;  // "screen_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;  // empty for a workspace-level screen
  std::string slug;
  std::string title;
  std::string icon;
  std::string definition;  // JSON text
  std::string data;        // JSON object text
  int64_t version = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
};
// {"id", "workspaceId", "projectId"?, "slug", "title", "icon", "definition", "data",
// "version", "createdAt", "updatedAt"}.
void WriteJson(qor::json::Writer& w, const CustomScreen& s);
void DecodeJson(qor::json::ObjectReader& o, CustomScreen& s);

struct CreateCustomScreenInput {
  std::string project_id;
  std::string slug;
  std::string title;
  std::string icon;
  std::string definition;  // raw JSON
  std::string data;        // raw JSON
};
void DecodeJson(qor::json::ObjectReader& o, CreateCustomScreenInput& in);

struct UpdateCustomScreenInput {
  std::string slug;
  std::string title;
  std::string icon;
  std::string definition;  // raw JSON
  std::string data;        // raw JSON
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, UpdateCustomScreenInput& in);

// Reads id, workspace_id, project_id ('' for none), slug, title, icon, definition, data,
// version, created_at, updated_at.
Result<CustomScreen> ScanCustomScreen(const qor::pg::Row& row);

// The live screens of the workspace by creation time and id. One pool query.
Result<std::vector<CustomScreen>> ListCustomScreens(Postgres& db, const Ctx& ctx,
                                                    std::string_view workspace_id);

// A live screen; none: domain::ErrNotFound.
Result<CustomScreen> LoadCustomScreen(Postgres& db, const Ctx& ctx,
                                      std::string_view workspace_id,
                                      std::string_view screen_id);

// Inserts the screen (title trimmed) and appends custom_screen.created. A slug a live
// screen of the same level uses: domain::ErrConflict.
Result<CustomScreen> InsertCustomScreen(Postgres& db, const Ctx& ctx,
                                        std::string_view workspace_id,
                                        std::string_view actor_user_id,
                                        const CreateCustomScreenInput& input);

// Replaces slug, title (trimmed), icon, definition and data at the given version and
// appends custom_screen.updated. No live screen at that version: domain::ErrConflict.
Result<CustomScreen> ReplaceCustomScreen(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id,
                                         std::string_view screen_id,
                                         std::string_view actor_user_id,
                                         const UpdateCustomScreenInput& input);

// Marks the screen deleted at the given version and appends custom_screen.deleted
// {"id", "projectId"}. No live screen at that version: domain::ErrConflict.
Status MarkCustomScreenDeleted(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                               std::string_view screen_id, std::string_view actor_user_id,
                               int64_t version);

// Sets one top-level data key at the given version, checks the whole resulting data and
// appends custom_screen.updated. No live screen at that version, or data that breaks the
// rules afterwards: domain::ErrConflict.
Result<CustomScreen> SetCustomScreenDataKey(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view screen_id,
                                            std::string_view actor_user_id,
                                            std::string_view key, std::string_view value,
                                            int64_t version);

}  // namespace keelhouse::collaboration
