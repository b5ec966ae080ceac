#pragma once
// The records keelhouse's store, authenticator and HTTP layer pass between each other, with
// their JSON forms. Identifiers are UUID text unless noted; instants are UTC and encode as
// RFC 3339 with up to nine fraction digits. An absent optional encodes as null unless the
// field says its key is omitted. Plain values: no storage, no locks.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "libs/base/clock.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/domain/role.hpp"

namespace keelhouse::domain {

// SHA-256 of a token's whole text; the only form in which tokens are stored.
using TokenHash = std::array<std::uint8_t, 32>;

struct User {
  std::string id;
  std::string identity_id;
  std::string email;  // lower case
  std::string name;   // "name" omitted when empty
  qor::Time created_at{};
  qor::Time updated_at{};
};

inline constexpr std::string_view kAuthMethodDevice = "device";
inline constexpr std::string_view kAuthMethodKratos = "kratos";

// The authenticated caller of one request.
struct Principal {
  std::string user_id;
  std::string identity_id;
  std::string email;
  std::string name;              // omitted when empty
  std::string session_id;        // omitted when empty
  std::string auth_method;       // kAuthMethodDevice or kAuthMethodKratos
  qor::Time authenticated_at{};  // zero for "device"; never serialised
};

struct Workspace {
  std::optional<std::string> logo_file_id;  // "logoFileId": null when absent
  std::string id;
  std::string name;
  std::string slug;
  // pending_capacity, provisioning, starting, ready, degraded, stopped, pending_deletion
  std::string runtime_status;
  qor::Time created_at{};
  qor::Time updated_at{};
  std::optional<qor::Time> deleted_at;  // omitted when absent
  Role role;                            // the caller's role; omitted when empty
  std::int64_t member_count = 0;
};

struct Membership {
  std::string title;           // at most 120 characters; empty when unset
  std::string avatar_version;  // empty when the user has no avatar
  std::int64_t profile_version = 0;
  std::string workspace_id;
  std::string user_id;
  std::string email;
  std::string name;  // omitted when empty
  Role role;
  qor::Time created_at{};
};

struct Invitation {
  std::string id;
  std::string workspace_id;
  std::string email;
  Role role;
  std::string invited_by;  // user id of the inviter
  qor::Time expires_at{};
  std::optional<qor::Time> accepted_at;  // omitted when absent
  std::optional<qor::Time> revoked_at;   // omitted when absent
  qor::Time created_at{};
};

struct DeviceSession {
  std::string id;
  std::string user_id;
  std::string device_name;
  TokenHash access_token_hash{};   // never serialised
  TokenHash refresh_token_hash{};  // never serialised
  qor::Time access_expires_at{};
  qor::Time refresh_expires_at{};
  qor::Time last_seen_at{};
  qor::Time created_at{};
  std::optional<qor::Time> revoked_at;  // omitted when absent
};

// A pending one-time device code of the PKCE device sign-in. No JSON form.
struct DeviceAuthorization {
  std::string id;
  std::string user_id;
  std::string client_name;
  std::string redirect_uri;
  std::string code_challenge;  // unpadded base64url of SHA-256 of the client's verifier
  TokenHash code_hash{};       // SHA-256 of the device code
  qor::Time expires_at{};
};

// One entry to append to the audit log. No JSON form of its own.
struct AuditEvent {
  std::optional<std::string> workspace_id;  // absent for platform-wide events
  std::optional<std::string> actor_user_id;
  std::string action;  // dotted lower case, e.g. "workspace.created"
  std::string resource_type;
  std::string resource_id;
  std::map<std::string, qor::json::Value> metadata;
  std::string ip_address;  // empty when unknown
  std::string user_agent;
};

// Each record as one JSON object, members in declaration order, written into a larger text.
void WriteJson(qor::json::Writer& w, const User& v);
void WriteJson(qor::json::Writer& w, const Principal& v);
void WriteJson(qor::json::Writer& w, const Workspace& v);
void WriteJson(qor::json::Writer& w, const Membership& v);
void WriteJson(qor::json::Writer& w, const Invitation& v);
void WriteJson(qor::json::Writer& w, const DeviceSession& v);

// The record's JSON text on its own.
template <class T>
std::string ToJson(const T& v) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, v);
  return out;
}

}  // namespace keelhouse::domain
