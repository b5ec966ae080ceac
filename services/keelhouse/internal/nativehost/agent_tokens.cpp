/*
 * Derives the names and keyed values of a local agent runtime from its workspace and agent ids.
 * Child names are kept within 63 bytes by cutting them and appending a hash suffix. The claims
 * JSON is base64url-encoded by the caller, and the workload token and sidecar token are then both
 * keyed on that same encoded text. Each keyed value goes through mac, with a distinct label where
 * two values would otherwise share an input.
 */
#include "services/keelhouse/internal/nativehost/agent_tokens.hpp"

#include <algorithm>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::nativehost {
namespace {

// Each label ends in ":", outside the base64url alphabet, so a value keyed for one kind can
// never be a value of another (the workload token's own MAC covers bare base64url text).
constexpr std::string_view kIdentityLabel = "qor:native-uid:v1:";
// The same label discipline keeps the sidecar token distinct from the workload token's MAC over
// the same encoded claims.
constexpr std::string_view kSidecarLabel = "qor:sidecar-auth:v1:";

// 54 kept bytes, plus "-" and 8 hex digits from 4 hash bytes, add up to exactly 63, the maximum.
constexpr std::size_t kMaxChildName = 63;
constexpr std::size_t kChildNamePrefix = 54;

}  // namespace

bool validAgentIdentifier(std::string_view id) {
  // The length test runs first. Bytes of non-ASCII characters are compared as plain chars and fall
  // outside every allowed range.
  if (id.size() < 3 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

qor::Result<std::string> supervisionDirectory(std::string_view root, std::string_view workspace_id,
                                              std::string_view agent_id) {
  if (!validAgentIdentifier(workspace_id) || !validAgentIdentifier(agent_id)) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "invalid supervisor identity");
  }
  // Validation rules out "/" and ".", so neither id can add or climb a path level under
  // native-supervision.
  return qor::StrCat(root, "/native-supervision/", workspace_id, "/", agent_id);
}

std::string childName(std::string_view agent_id, std::string_view suffix) {
  std::string id(agent_id);
  // "_" becomes "-" before the length test, so "a_b_c" with suffix "api" yields "agent-a-b-c-api".
  std::replace(id.begin(), id.end(), '_', '-');
  const std::string name = qor::StrCat("agent-", id, "-", suffix);
  if (name.size() <= kMaxChildName) return name;
  std::string head = name.substr(0, kChildNamePrefix);
  while (!head.empty() && (head.back() == '-' || head.back() == '.')) head.pop_back();
  // The hash covers the whole uncut name, so two ids sharing their first 54 bytes still get
  // different names. Trimming first keeps the joining "-" from doubling, and the result is at most
  // 54 + 1 + 8 = 63 bytes.
  return qor::StrCat(head, "-", qor::crypto::HexEncode(qor::crypto::Sha256(name).substr(0, 4)));
}

std::string mac(std::string_view key, std::string_view text) {
  // A 32-byte HMAC-SHA256 is 43 characters in unpadded base64url.
  return qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(key, text));
}

std::string nativeUID(std::string_view key, std::string_view workspace_id,
                      std::string_view agent_id) {
  // For ids that pass validAgentIdentifier, neither side contains "/", so the joined text maps
  // back to exactly one pair.
  return mac(key, qor::StrCat(kIdentityLabel, workspace_id, "/", agent_id));
}

std::string workloadClaims(std::string_view workspace_id, std::string_view agent_id,
                           std::int64_t token_generation, std::string_view uid) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("agent").String(agent_id);
  w.Key("generation").Int(token_generation);
  w.Key("uid").String(uid);
  w.Key("workspace").String(workspace_id);
  w.EndObject();
  return out;
}

std::string workloadToken(std::string_view key, std::string_view encoded_claims) {
  // The MAC covers the encoded claims exactly as they appear between "qor_wl_" and ".", so
  // checking it needs no decoding.
  return qor::StrCat("qor_wl_", encoded_claims, ".", mac(key, encoded_claims));
}

std::string sidecarAuthToken(std::string_view key, std::string_view encoded_claims) {
  // The label prefix makes this value differ from the workload token's MAC, even though both are
  // keyed on the same encoded claims.
  return mac(key, qor::StrCat(kSidecarLabel, encoded_claims));
}

}  // namespace keelhouse::nativehost
