#pragma once
// User profiles and avatars: the one profile a person has across all workspaces (name,
// title, avatar), the avatar normalisation (a PNG or JPEG data URL into a small square
// JPEG) and the repository functions over users and user_avatars. Repository functions
// block on the database; the normalisation is CPU work only. All are thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "libs/pg/pool.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace keelhouse::collaboration {

class Postgres;

// "invalid user profile" (invalid argument): a name, title or picture that breaks the rules.
extern const qor::Sentinel ErrInvalidUserProfile;

// The profile as stored and as the user.profile.updated payload.
struct UserProfile {
  std::string id;  // the user id
  std::string name;
  std::string title;
  std::string avatar_version;  // hex SHA-256 of the stored JPEG; empty without an avatar
  int64_t version = 0;         // starts at 1, one more with every update
};
// {"id", "name", "title", "avatarVersion", "version"}.
void WriteJson(qor::json::Writer& w, const UserProfile& p);
void DecodeJson(qor::json::ObjectReader& o, UserProfile& p);

struct UpdateUserProfileInput {
  std::string name;
  std::string title;
  // The "avatarDataUrl" member kept raw: empty when absent (the avatar stays), "null"
  // (the avatar goes), or a JSON string holding a data URL (the avatar is replaced).
  qor::json::Raw avatar_data_url;
};
// {"name", "title", "avatarDataUrl"}.
void DecodeJson(qor::json::ObjectReader& o, UpdateUserProfileInput& in);

// Limits of an uploaded avatar.
inline constexpr size_t kAvatarMaxEncodedLength = 2796204;  // padded base64 of 2 MiB
inline constexpr size_t kAvatarMaxBytes = 2097152;
inline constexpr int kAvatarMaxSourceSide = 4096;
inline constexpr int kAvatarSide = 256;
inline constexpr int kAvatarJpegQuality = 90;

// Turns the raw "avatarDataUrl" JSON into the JPEG to store: nullopt for JSON null; for a
// string "data:image/png;base64,..." or "data:image/jpeg;base64,..." the centred square of
// the picture, at most 256 pixels a side, as JPEG. The encoded text, the decoded size and
// the header's dimensions (1..4096) are each checked before any further work, so no
// picture larger than 4096 x 4096 from 2 MiB is ever decoded. Errors: ErrInvalidUserProfile
// for anything wrong with the input (wrong JSON type, the data URL, base64, sizes, a format
// other than the one named, undecodable pixels); the JPEG encoder's own failure unchanged.
qor::Result<std::optional<std::string>> NormalizeAvatar(std::string_view raw_json);

// Lowercase hex SHA-256 of the stored bytes: the avatar version.
std::string AvatarVersion(std::string_view jpeg);

// An open profile transaction and the person's live workspaces, ascending, each one's
// event lock already held (taken in that order, so two multi-workspace updates cannot
// deadlock).
struct UserProfileMutation {
  qor::pg::Tx tx;
  std::vector<std::string> workspace_ids;
};

// Begins the transaction (read committed), reads the person's live workspace memberships
// and takes each workspace's event lock, waiting for it. Errors: database errors unmapped
// (context added), after rolling back.
qor::Result<UserProfileMutation> BeginUserProfileMutation(Postgres& db, const qor::Ctx& ctx,
                                                          std::string_view user_id);

// What an update does to the avatar.
struct AvatarChange {
  enum class Kind { kKeep, kRemove, kReplace };
  Kind kind = Kind::kKeep;
  std::string jpeg;  // kReplace only
};

// In one transaction: sets name and title (stored as given: the caller validates and
// trims), profile_name_custom, the avatar version (kReplace: the bytes' digest; kRemove:
// empty; kKeep: unchanged), profile_version + 1 and updated_at; writes or deletes the
// user_avatars row; appends user.profile.updated to every live workspace of the person;
// commits. Errors: no such user, domain::ErrNotFound; lock-phase and avatar-row database
// errors unmapped; the update and the event append through Classify. Nothing stays on error.
qor::Result<UserProfile> StoreUserProfile(Postgres& db, const qor::Ctx& ctx,
                                          std::string_view user_id, std::string_view name,
                                          std::string_view title, const AvatarChange& avatar);

// The stored JPEG of user_id when its current avatar version is `version` and the viewer
// is that user or shares a live workspace with it. One statement. Errors: every refusal
// (ids that are not UUIDs, bad or stale version, no avatar, no shared workspace) is
// domain::ErrNotFound; other database errors unchanged (context added).
qor::Result<std::string> LoadUserAvatar(Postgres& db, const qor::Ctx& ctx,
                                        std::string_view viewer_user_id, std::string_view user_id,
                                        std::string_view version);

}  // namespace keelhouse::collaboration
