/*
 * Writes each record as one JSON object through a caller's Writer, one member per field in a fixed
 * order that the tests compare exactly. Two helpers carry the omission rules: empty strings and
 * absent optional instants write no key at all. Fields such as the authentication time and the
 * token hashes are kept out simply by never being named.
 */
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::domain {
namespace {

// An empty value writes neither the key nor the value, so the object stays well formed.
void StringUnlessEmpty(qor::json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

void TimeUnlessAbsent(qor::json::Writer& w, std::string_view key,
                      const std::optional<qor::Time>& value) {
  if (value) w.Key(key).Time(*value);
}

}  // namespace

void WriteJson(qor::json::Writer& w, const User& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("identityId").String(v.identity_id);
  w.Key("email").String(v.email);
  StringUnlessEmpty(w, "name", v.name);
  w.Key("createdAt").Time(v.created_at);
  w.Key("updatedAt").Time(v.updated_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Principal& v) {
  w.BeginObject();
  w.Key("userId").String(v.user_id);
  w.Key("identityId").String(v.identity_id);
  w.Key("email").String(v.email);
  StringUnlessEmpty(w, "name", v.name);
  StringUnlessEmpty(w, "sessionId", v.session_id);
  w.Key("authMethod").String(v.auth_method);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Workspace& v) {
  w.BeginObject();
  // Unlike the other optional fields, logoFileId always writes its key, with null when it is
  // absent.
  w.Key("logoFileId");
  if (v.logo_file_id) {
    w.String(*v.logo_file_id);
  } else {
    w.Null();
  }
  w.Key("id").String(v.id);
  w.Key("name").String(v.name);
  w.Key("slug").String(v.slug);
  w.Key("runtimeStatus").String(v.runtime_status);
  w.Key("createdAt").Time(v.created_at);
  w.Key("updatedAt").Time(v.updated_at);
  TimeUnlessAbsent(w, "deletedAt", v.deleted_at);
  // The role text is written as stored, without checking Valid, and it is left out only when
  // empty.
  StringUnlessEmpty(w, "role", v.role.text());
  w.Key("memberCount").Int(v.member_count);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Membership& v) {
  w.BeginObject();
  w.Key("title").String(v.title);
  w.Key("avatarVersion").String(v.avatar_version);
  w.Key("profileVersion").Int(v.profile_version);
  w.Key("workspaceId").String(v.workspace_id);
  w.Key("userId").String(v.user_id);
  w.Key("email").String(v.email);
  StringUnlessEmpty(w, "name", v.name);
  // Here the role key is always written, even when the role is empty.
  w.Key("role").String(v.role.text());
  w.Key("createdAt").Time(v.created_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Invitation& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("workspaceId").String(v.workspace_id);
  w.Key("email").String(v.email);
  w.Key("role").String(v.role.text());
  w.Key("invitedBy").String(v.invited_by);
  w.Key("expiresAt").Time(v.expires_at);
  TimeUnlessAbsent(w, "acceptedAt", v.accepted_at);
  TimeUnlessAbsent(w, "revokedAt", v.revoked_at);
  w.Key("createdAt").Time(v.created_at);
  w.EndObject();
}

// The two token hashes have no key here, so they never reach JSON.
void WriteJson(qor::json::Writer& w, const DeviceSession& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("userId").String(v.user_id);
  w.Key("deviceName").String(v.device_name);
  w.Key("accessExpiresAt").Time(v.access_expires_at);
  w.Key("refreshExpiresAt").Time(v.refresh_expires_at);
  w.Key("lastSeenAt").Time(v.last_seen_at);
  w.Key("createdAt").Time(v.created_at);
  TimeUnlessAbsent(w, "revokedAt", v.revoked_at);
  w.EndObject();
}

}  // namespace keelhouse::domain
