#pragma once
// The names and keyed values of one local agent runtime: identifiers, child names, the
// supervision directory, the native UID, the workload token skiffmate presents for the agent
// and the token the runtime presents to skiffmate. Every keyed value is HMAC-SHA256 under the
// agent token key, written as unpadded base64url (43 characters). Pure functions;
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::nativehost {

// A workspace or agent id: 3 to 128 characters, each a-z, 0-9, "_" or "-".
bool validAgentIdentifier(std::string_view id);

// root/"native-supervision"/<workspace id>/<agent id>, the agent's supervision directory
// (kept out of its box); "invalid supervisor identity" when either id breaks the rule above.
qor::Result<std::string> supervisionDirectory(std::string_view root, std::string_view workspace_id,
                                              std::string_view agent_id);

// "agent-" + agent id ("_" as "-") + "-" + suffix; a name of 64 bytes or more becomes its
// first 54 bytes (trailing "-" and "." removed), "-" and 8 hex digits of its SHA-256.
std::string childName(std::string_view agent_id, std::string_view suffix);

// Unpadded base64url HMAC-SHA256 of text under key.
std::string mac(std::string_view key, std::string_view text);

// The stable identity of an agent's workload (service account and volume UID).
std::string nativeUID(std::string_view key, std::string_view workspace_id,
                      std::string_view agent_id);

// {"agent","generation","uid","workspace"} in this order, without white space.
std::string workloadClaims(std::string_view workspace_id, std::string_view agent_id,
                           std::int64_t token_generation, std::string_view uid);

// "qor_wl_" + base64url(claims) + "." + mac of that encoded text.
std::string workloadToken(std::string_view key, std::string_view encoded_claims);

// The token the runtime sends to its skiffmate, keyed on the encoded claims.
std::string sidecarAuthToken(std::string_view key, std::string_view encoded_claims);

}  // namespace keelhouse::nativehost
