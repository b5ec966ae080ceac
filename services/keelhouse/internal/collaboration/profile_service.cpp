/*
 * Checks a profile update at the service edge and hands it to the repository. It refuses a caller
 * without a user id, trims and checks name and title, turns the raw avatar member into an
 * AvatarChange, then calls StoreUserProfile. UserAvatar refuses malformed ids and versions before
 * LoadUserAvatar runs its query.
 */
#include <optional>
#include <string>
#include <utility>

#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/profiles.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// The limit counts code points, not bytes: 120 two-byte characters (240 bytes) still pass.
constexpr size_t kProfileTextMax = 120;

// A trimmed name or title: valid UTF-8, at most 120 code points, no control character.
bool ValidProfileText(std::string_view value) {
  // UTF-8 validity is checked first, so the other two checks only see well-formed text. An empty
  // value passes here; the caller refuses an empty name on its own.
  return qor::text::IsValidUtf8(value) && qor::text::CountRunes(value) <= kProfileTextMax &&
         !qor::text::ContainsControl(value);
}

}  // namespace

Result<UserProfile> Service::UpdateUserProfile(const Ctx& ctx, const domain::Principal& principal,
                                               const UpdateUserProfileInput& input) {
  if (principal.user_id.empty()) return qor::Fail(domain::ErrUnauthenticated, "update profile");
  std::string_view name = qor::text::TrimSpace(input.name);
  std::string_view title = qor::text::TrimSpace(input.title);
  // Validation runs on the trimmed views, so a name of only spaces becomes empty and is refused.
  // The trimmed text, not the original, is what gets stored.
  if (!ValidProfileText(name) || !ValidProfileText(title) || name.empty()) {
    return qor::Fail(ErrInvalidUserProfile, "profile name or title");
  }
  AvatarChange avatar;
  // An empty raw member means the key was absent: the change stays kKeep and the stored picture is
  // untouched.
  if (!input.avatar_data_url.empty()) {
    // The picture is worked on before the transaction, so no lock waits for the codec.
    auto jpeg = NormalizeAvatar(input.avatar_data_url.text);
    if (!jpeg) return qor::Fail(jpeg.error());
    // An empty optional comes from JSON null and becomes kRemove; a value replaces the avatar with
    // those JPEG bytes.
    if (jpeg->has_value()) {
      avatar.kind = AvatarChange::Kind::kReplace;
      avatar.jpeg = std::move(**jpeg);
    } else {
      avatar.kind = AvatarChange::Kind::kRemove;
    }
  }
  return StoreUserProfile(*repository_, ctx, principal.user_id, name, title, avatar);
}

Result<std::string> Service::UserAvatar(const Ctx& ctx, std::string_view viewer_user_id,
                                        std::string_view user_id, std::string_view version) {
  // A malformed id or version gets the same not-found as a missing avatar.
  if (!MatchAvatarUserID(user_id) || !MatchAvatarVersion(version)) {
    return qor::Fail(domain::ErrNotFound, "user avatar");
  }
  return LoadUserAvatar(*repository_, ctx, viewer_user_id, user_id, version);
}

}  // namespace keelhouse::collaboration
