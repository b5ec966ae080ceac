/*
 * Stores user profiles and avatars in Postgres. NormalizeAvatar turns an uploaded data URL into a
 * centred square JPEG, ordering its checks from cheapest to costliest. StoreUserProfile opens a
 * transaction through BeginUserProfileMutation, which locks the event stream of each live
 * workspace of the user in ascending id order. It then updates the users row and user_avatars,
 * appends one user.profile.updated event per workspace and commits, and every failure before the
 * commit rolls back through ProfilesAbort. LoadUserAvatar reads the stored JPEG in one query that
 * also checks the version and who may see it.
 */
#include "services/keelhouse/internal/collaboration/profiles.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/avatar_image.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {

// Invalid wraps this sentinel, so every input refusal still answers Is(ErrInvalidUserProfile).
const qor::Sentinel ErrInvalidUserProfile{qor::ErrorKind::kInvalidArgument, "invalid user profile"};

namespace {

using qor::Fail;

// Only workspaces that are not soft-deleted, sorted by id; this order is the order in which locks
// are taken.
constexpr std::string_view kSelectProfileWorkspaces =
    "SELECT m.workspace_id::text FROM workspace_memberships m "
    "JOIN workspaces w ON w.id = m.workspace_id "
    "WHERE m.user_id = $1::uuid AND w.deleted_at IS NULL ORDER BY m.workspace_id";

// $4 says whether the avatar changes; when it is true, $5 is written even if empty, which is how
// kRemove clears the version. profile_version grows on every call. An unknown id returns no row.
constexpr std::string_view kUpdateProfile =
    "UPDATE users SET name = $2, title = $3, profile_name_custom = true, "
    "avatar_version = CASE WHEN $4::boolean THEN $5 ELSE avatar_version END, "
    "profile_version = profile_version + 1, updated_at = now() "
    "WHERE id = $1::uuid "
    "RETURNING id::text, name, title, avatar_version, profile_version";

// Keeps at most one avatar row per user, replacing the bytes in place.
constexpr std::string_view kUpsertAvatar =
    "INSERT INTO user_avatars (user_id, body) VALUES ($1::uuid, $2::bytea) "
    "ON CONFLICT (user_id) DO UPDATE SET body = EXCLUDED.body";

constexpr std::string_view kDeleteAvatar = "DELETE FROM user_avatars WHERE user_id = $1::uuid";

// $1 is the viewer, $2 the owner, $3 the version. The version must equal the current
// avatar_version, so a stale link finds nothing. The owner can always read the avatar; anyone else
// needs a shared workspace that is not deleted.
constexpr std::string_view kSelectAvatar =
    "SELECT a.body FROM user_avatars a JOIN users u ON u.id = a.user_id "
    "WHERE a.user_id = $2::uuid AND u.avatar_version = $3 AND (u.id = $1::uuid OR EXISTS ("
    "SELECT 1 FROM workspace_memberships mv "
    "JOIN workspace_memberships mu ON mu.workspace_id = mv.workspace_id "
    "JOIN workspaces w ON w.id = mv.workspace_id "
    "WHERE mv.user_id = $1::uuid AND mu.user_id = u.id AND w.deleted_at IS NULL))";

// Appended to the detected format name to rebuild the expected head, e.g. png gives
// data:image/png;base64.
constexpr std::string_view kBase64Marker = ";base64";

// Rolls back and hands err on; the rollback's own failure matters less than the cause.
Error ProfilesAbort(const Ctx& ctx, qor::pg::Tx& tx, Error err) {
  (void)tx.Rollback(ctx);
  return err;
}

// The wrapped message names the failed check while keeping the sentinel's identity.
Error Invalid(std::string_view why) { return qor::Wrap(Error(ErrInvalidUserProfile), why); }

}  // namespace

// The tests read version and avatarVersion back out of event payloads under these keys.
void WriteJson(qor::json::Writer& w, const UserProfile& p) {
  w.BeginObject();
  w.Key("id").String(p.id);
  w.Key("name").String(p.name);
  w.Key("title").String(p.title);
  w.Key("avatarVersion").String(p.avatar_version);
  w.Key("version").Int(p.version);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, UserProfile& p) {
  o.Field("id", p.id);
  o.Field("name", p.name);
  o.Field("title", p.title);
  o.Field("avatarVersion", p.avatar_version);
  o.Field("version", p.version);
}

// avatarDataUrl stays raw JSON, so an absent key, null and a string can still be told apart.
void DecodeJson(qor::json::ObjectReader& o, UpdateUserProfileInput& in) {
  o.Field("name", in.name);
  o.Field("title", in.title);
  o.Field("avatarDataUrl", in.avatar_data_url);
}

qor::Result<std::optional<std::string>> NormalizeAvatar(std::string_view raw_json) {
  // null, with spaces around it allowed, means remove: an empty optional, not an error.
  if (qor::text::TrimSpace(raw_json) == "null") return std::optional<std::string>();
  std::string url;
  // Decoding into a std::string undoes JSON escapes; a value of another JSON type fails here.
  if (qor::Status s = qor::json::Decode(raw_json, url); !s) {
    return Fail(Invalid("avatar is not a JSON string"));
  }
  // The split is at the first comma: head is the media type part and body the base64, which has no
  // commas.
  size_t comma = url.find(',');
  if (comma == std::string::npos) return Fail(Invalid("avatar is not a data URL"));
  std::string_view head = std::string_view(url).substr(0, comma);
  std::string_view body = std::string_view(url).substr(comma + 1);
  constexpr std::string_view kPngHead = "data:image/png;base64";
  constexpr std::string_view kJpegHead = "data:image/jpeg;base64";
  // Only exact matches pass, so image/gif or any extra parameter is refused.
  if (head != kPngHead && head != kJpegHead) return Fail(Invalid("avatar media type"));
  // Each size is refused before the next, costlier step looks at the data.
  if (body.size() > kAvatarMaxEncodedLength) return Fail(Invalid("avatar data too long"));
  // Bad characters, such as @@@, fail the decode.
  auto bytes = qor::crypto::Base64Decode(body, qor::crypto::Base64Form::kStd);
  if (!bytes) return Fail(Invalid("avatar base64"));
  // A zero-byte image is refused here, before the header reader sees it.
  if (bytes->empty() || bytes->size() > kAvatarMaxBytes) {
    return Fail(Invalid("avatar size"));
  }
  // Only the header is read, so oversized dimensions are refused before DecodeImage allocates any
  // pixels.
  auto header = ReadImageHeader(*bytes);
  if (!header) return Fail(Invalid(header.error().Message()));
  std::string named = qor::StrCat("data:image/", ImageFormatName(header->format), kBase64Marker);
  // The detected format must match the declared one: PNG bytes under data:image/jpeg;base64 are
  // refused.
  if (head != named) return Fail(Invalid("avatar format differs from its media type"));
  auto image = DecodeImage(*bytes, kAvatarMaxSourceSide);
  if (!image) return Fail(Invalid(image.error().Message()));
  // Crops the centred square and scales it to at most 256 a side. The tests show 1000x500 becoming
  // 256x256 and 80x100 becoming 80x80, never enlarged.
  auto jpeg = EncodeJpeg(CenteredSquare(*image, kAvatarSide), kAvatarJpegQuality);
  // An encoder failure is passed on unwrapped, so it is not reported as invalid input.
  if (!jpeg) return Fail(jpeg.error());
  return std::optional<std::string>(std::move(*jpeg));
}

// A content digest, so the same JPEG bytes always give the same version.
std::string AvatarVersion(std::string_view jpeg) { return qor::crypto::Sha256Hex(jpeg); }

qor::Result<UserProfileMutation> BeginUserProfileMutation(Postgres& db, const Ctx& ctx,
                                                          std::string_view user_id) {
  // On success the open transaction goes to the caller, who must commit or roll it back.
  auto tx = db.pool().Begin(ctx);
  if (!tx) return Fail(tx.error(), "begin user profile mutation");
  auto rows = tx->Query(ctx, kSelectProfileWorkspaces, {user_id});
  if (!rows) return Fail(ProfilesAbort(ctx, *tx, rows.error()), "read profile workspaces");
  std::vector<std::string> workspace_ids;
  workspace_ids.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) workspace_ids.emplace_back(row.Text(0));
  // Locks follow the query's ascending order, so two updates over the same workspaces wait on each
  // other instead of deadlocking. A user with no live workspace takes no lock.
  for (const std::string& workspace_id : workspace_ids) {
    if (Status locked = LockWorkspaceEvents(ctx, *tx, workspace_id); !locked) {
      return Fail(ProfilesAbort(ctx, *tx, locked.error()));
    }
  }
  return UserProfileMutation{std::move(*tx), std::move(workspace_ids)};
}

qor::Result<UserProfile> StoreUserProfile(Postgres& db, const Ctx& ctx, std::string_view user_id,
                                          std::string_view name, std::string_view title,
                                          const AvatarChange& avatar) {
  auto mutation = BeginUserProfileMutation(db, ctx, user_id);
  if (!mutation) return Fail(mutation.error());
  qor::pg::Tx& tx = mutation->tx;
  // kRemove counts as given too, so the SQL writes the empty version.
  bool avatar_given = avatar.kind != AvatarChange::Kind::kKeep;
  // The version is the JPEG digest for kReplace and empty otherwise; the empty string is only
  // written when avatar_given is true.
  std::string version =
      avatar.kind == AvatarChange::Kind::kReplace ? AvatarVersion(avatar.jpeg) : std::string();
  auto row = tx.QueryRow(ctx, kUpdateProfile, {user_id, name, title, avatar_given, version});
  // Classify maps database errors onto domain errors; for an id with no users row the tests expect
  // not-found.
  if (!row) return Fail(ProfilesAbort(ctx, tx, Classify(row.error())), "update user profile");
  UserProfile profile;
  profile.id = std::string(row->Text(0));
  profile.name = std::string(row->Text(1));
  profile.title = std::string(row->Text(2));
  profile.avatar_version = std::string(row->Text(3));
  // A failure to read profile_version as int64 still rolls back.
  auto profile_version = row->Get<int64_t>(4);
  if (!profile_version)
    return Fail(ProfilesAbort(ctx, tx, profile_version.error()), "scan user profile");
  profile.version = *profile_version;

  // The users row and the avatar row commit together, so LoadUserAvatar, which joins on the
  // version, sees both changes or neither.
  if (avatar.kind == AvatarChange::Kind::kReplace) {
    auto n = tx.Exec(ctx, kUpsertAvatar, {user_id, qor::pg::Bytea(avatar.jpeg)});
    if (!n) return Fail(ProfilesAbort(ctx, tx, n.error()), "store user avatar");
  } else if (avatar.kind == AvatarChange::Kind::kRemove) {
    // Deleting when no row exists affects nothing and succeeds, so null on a user without an
    // avatar works.
    auto n = tx.Exec(ctx, kDeleteAvatar, {user_id});
    if (!n) return Fail(ProfilesAbort(ctx, tx, n.error()), "delete user avatar");
  }

  // Encoded once and shared by every workspace's event.
  std::string payload = EncodeRecord(profile);
  for (const std::string& workspace_id : mutation->workspace_ids) {
    EventInput in = NewEventInput(kUserProfileUpdated);
    in.scope_id = workspace_id;
    in.aggregate_id = profile.id;
    in.aggregate_version = profile.version;
    // A user edits only their own profile here, so actor and aggregate are the same id.
    in.actor_user_id = profile.id;
    in.payload = payload;
    // Each event goes to the stream of its workspace, whose lock BeginUserProfileMutation already
    // holds.
    auto event = AppendEvent(ctx, tx, workspace_id, in);
    if (!event) return Fail(ProfilesAbort(ctx, tx, event.error()), "user profile event");
  }
  if (qor::Status s = tx.Commit(ctx); !s) {
    return Fail(Classify(s.error()), "commit user profile");
  }
  return profile;
}

qor::Result<std::string> LoadUserAvatar(Postgres& db, const Ctx& ctx,
                                        std::string_view viewer_user_id, std::string_view user_id,
                                        std::string_view version) {
  // The pattern checks come first: a non-UUID id would otherwise reach the uuid cast and fail as a
  // database error instead of not-found.
  if (!MatchAvatarUserID(viewer_user_id) || !MatchAvatarUserID(user_id) ||
      !MatchAvatarVersion(version)) {
    return Fail(domain::ErrNotFound, "user avatar");
  }
  auto row = db.pool().QueryRow(ctx, kSelectAvatar, {viewer_user_id, user_id, version});
  // Any refusal inside the query gives no row, which the tests see as not-found; other errors pass
  // through with context.
  if (!row) return Fail(Classify(row.error()), "read user avatar");
  auto body = row->Get<std::vector<uint8_t>>(0);
  if (!body) return Fail(body.error(), "read user avatar");
  // Copies the bytea into a string of raw JPEG bytes.
  return std::string(body->begin(), body->end());
}

}  // namespace keelhouse::collaboration
