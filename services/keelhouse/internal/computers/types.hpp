#pragma once
// Computers: desktop machines that their owners register in a workspace so that agents may
// operate them and members may watch their screens; tidewire relays the traffic. This header
// holds the records, the identifier rule, the online rule, the configuration check and the
// package errors. Every function here is pure and safe on any number of threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace keelhouse::computers {

// A computer counts as online for less than this after its last heartbeat.
inline constexpr qor::Nanos kHeartbeatTTL = std::chrono::seconds(30);
inline constexpr std::size_t kMaxNameRunes = 120;
inline constexpr std::size_t kMaxProjects = 256;
inline constexpr int kConsentVersion = 2;

inline constexpr std::string_view kPlatformWindows = "win32";
inline constexpr std::string_view kPlatformMac = "darwin";
inline constexpr std::string_view kPlatformLinux = "linux";

// A configuration, computer id, ticket kind or tool that is not acceptable.
extern const qor::Sentinel ErrInvalid;  // "invalid computer configuration"
// The computer is not online where an operator ticket is needed.
extern const qor::Sentinel ErrOffline;  // "computer disconnected"
// A generation-guarded change matched no row, or a ticket's generation is stale.
extern const qor::Sentinel ErrGeneration;  // "computer generation changed"

// One row of the registry.
struct Computer {
  std::string id;
  std::string workspace_id;
  std::string owner_user_id;
  std::string name;
  std::string platform;
  bool workspace_wide = false;
  std::vector<std::string> project_ids;  // empty when workspace-wide
  std::int64_t generation = 0;
  bool enabled = false;
  std::optional<qor::Time> last_heartbeat_at;
  qor::Time updated_at{};

  // Enabled, with a heartbeat not after now and less than 30 s before it.
  bool Online(qor::Time now) const;
  friend bool operator==(const Computer&, const Computer&) = default;
};

// What the owner's device submits to create (generation 0) or change a computer.
struct Configuration {
  std::string name;
  std::string platform;
  bool workspace_wide = false;
  std::vector<std::string> project_ids;
  std::int64_t generation = 0;
  int consent_version = 0;

  // ErrInvalid at the first rule broken: consent version 2, generation not negative, a name
  // that is not blank, at most 120 code points and free of control characters, a known
  // platform, no projects when workspace-wide else 1 to 256, each matching the id rule and
  // none repeated.
  qor::Status Validate() const;
};

// The id rule of computers, project ids and workspace ids: a letter or digit followed by at
// most 255 letters, digits, ".", "_", ":" or "-".
bool idPattern(std::string_view value);

// JSON forms: "lastHeartbeatAt" is left out when absent, "projectIds" is always written.
void WriteJson(qor::json::Writer& w, const Computer& computer);
std::string EncodeComputer(const Computer& computer);
// A request body, decoded strictly by the caller's reader.
void DecodeJson(qor::json::ObjectReader& o, Configuration& configuration);

// The stored form of a project list: a JSON array of texts.
std::string EncodeProjectIDs(const std::vector<std::string>& project_ids);
qor::Result<std::vector<std::string>> DecodeProjectIDs(std::string_view text);

}  // namespace keelhouse::computers
