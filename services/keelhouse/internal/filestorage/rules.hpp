#pragma once
// Value rules shared by the service, the repository and their tests. Pure functions,
// thread-safe; the patterns are compiled once.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "services/keelhouse/internal/filestorage/types.hpp"

namespace keelhouse::filestorage {

inline constexpr std::int64_t kLogoMaximumBytes = 2097152;

// "^[A-Za-z0-9][A-Za-z0-9_-]{1,255}$": workspace, project and actor ids.
bool ScopeIDMatches(std::string_view id);
// A UUID of versions 1 to 8 in either letter case.
bool DatabaseUUIDMatches(std::string_view id);
// The workspace id matches the scope pattern; the project id is empty or matches it.
bool ValidScope(const Scope& scope);
// 24 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool ValidOpaqueID(std::string_view id);
// "upl_" and an opaque id.
bool ValidIntentID(std::string_view id);
// "objects/" + two characters + "/" + an opaque id that begins with them.
bool ValidStorageKey(std::string_view key);
// 16 to 200 bytes of "!" to "~".
bool ValidIdempotencyKey(std::string_view key);
// Checked after trimming surrounding white space (the caller stores the trimmed name).
bool ValidFileName(std::string_view name);
// The lower-case type with its parameters in the standard form (sorted names, values quoted
// where needed). ErrInvalidRequest on a syntax error, an empty type or one without "/".
qor::Result<std::string> NormalizeContentType(std::string_view content_type);
bool CanonicalContentType(std::string_view content_type);
// 64 hexadecimal digits in either letter case.
bool ValidChecksum(std::string_view checksum);
// 64 hexadecimal digits without upper-case letters.
bool ValidLowerHex64(std::string_view text);
// Empty or one of the logo purposes.
bool ValidPurpose(std::string_view purpose);
// The purpose table holds for the project, the normalized content type and the size (true
// for an empty purpose; false for an unknown one).
bool PurposeAllows(std::string_view purpose, std::string_view project_id,
                   std::string_view content_type, std::int64_t size_bytes);
// 3 to 63 of a-z, 0-9, "." and "-", no dot or dash at either end, none of "..", ".-" and
// "-.", and not an IP address.
bool ValidBucket(std::string_view bucket);
// Surrounding white space trimmed, then every leading and trailing '"' stripped.
std::string CleanETag(std::string_view etag);
bool VerifiedMatchesIntent(const VerifiedObject& verified, const UploadIntent& intent);

}  // namespace keelhouse::filestorage
