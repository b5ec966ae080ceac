#pragma once
// Client capabilities: a user's own device (a host) offers a small fixed catalogue of local
// tools to one agent session of the same user. This header holds the records, the identifier
// and text rules, the tool catalogue check, the host phase and the package errors. Every
// function here is pure and safe on any number of threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace keelhouse::clientcapabilities {

// The one protocol of hosts, bindings and tokens.
inline constexpr std::string_view kProtocol = "client-capabilities/1";

// A host counts as alive this long after its last heartbeat.
inline constexpr qor::Nanos kHeartbeatTTL = std::chrono::seconds(30);

// Host phases.
inline constexpr std::string_view kPhaseRevoked = "revoked";
inline constexpr std::string_view kPhaseDisabled = "disabled";
inline constexpr std::string_view kPhaseConnected = "connected";
inline constexpr std::string_view kPhaseUnavailable = "unavailable";

// Tool classifications.
inline constexpr std::string_view kReadOnly = "read_only";
inline constexpr std::string_view kIdempotent = "idempotent";
inline constexpr std::string_view kMutating = "mutating";

inline constexpr std::size_t kMaxTools = 256;
inline constexpr std::size_t kMaxDeviceLabel = 120;

extern const qor::Sentinel ErrInvalidInput;       // "invalid client capability input"
extern const qor::Sentinel ErrStaleGeneration;    // "stale client capability generation"
extern const qor::Sentinel ErrConsentRequired;    // "client capability consent is required"
extern const qor::Sentinel ErrHostUnavailable;    // "client capability host is unavailable"
extern const qor::Sentinel ErrKillSwitchEngaged;  // "client capability kill switch is engaged"

struct Tool {
  std::string server;
  std::string name;
  std::string classification;
  friend bool operator==(const Tool&, const Tool&) = default;
};

// One registered device in one workspace.
struct Host {
  std::string protocol{kProtocol};
  std::string workspace_id;
  std::string device_id;
  std::string owner_user_id;
  std::string client_instance_id;
  std::string device_label;
  std::string platform;  // "darwin", "linux" or "win32"
  std::int64_t generation = 0;
  std::vector<Tool> tools;
  bool consent_enabled = false;
  int consent_version = 1;
  std::optional<qor::Time> consent_updated_at;
  bool kill_switch_engaged = false;
  std::optional<qor::Time> last_heartbeat_at;
  std::string phase;  // computed by WithPhase, never stored
  qor::Time created_at{};
  qor::Time updated_at{};

  // Consent on, kill switch off, and a heartbeat at most 30 s before now (a later one counts).
  bool Available(qor::Time now) const;
  // A copy with the phase: revoked (kill switch), disabled (no consent), connected
  // (Available), else unavailable.
  Host WithPhase(qor::Time now) const;
};

// One host generation bound to one agent session of its owner.
struct Binding {
  std::string id;  // "capb_..."
  std::string protocol{kProtocol};
  std::string workspace_id;
  std::string owner_user_id;
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::int64_t host_generation = 0;
  std::int64_t binding_generation = 0;
  std::vector<Tool> tools;        // filled only by validation
  std::string access_generation;  // never in JSON
  qor::Time created_at{};
  qor::Time updated_at{};
  std::optional<qor::Time> revoked_at;
};

struct RegisterHostInput {
  std::string protocol;
  std::string device_id;
  std::string client_instance_id;
  std::string device_label;
  std::string platform;
  std::int64_t generation = 0;
  std::vector<Tool> tools;  // absent or null: the empty catalogue
};

struct BindInput {
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::int64_t generation = 0;  // the host generation to bind
};

struct ConsentInput {
  std::int64_t generation = 0;
  int consent_version = 0;
};

struct HeartbeatInput {
  std::int64_t generation = 0;
};

// The identifier rule, tested on the value trimmed of Unicode white space: 1 to 256 ASCII
// letters, digits, ".", "_", ":" or "-", the first a letter or digit.
bool safeID(std::string_view value);
// Trimmed: not empty, at most `maximum` code points (an invalid byte counts as one) and no
// C0, DEL or C1 control character.
bool humanText(std::string_view value, std::size_t maximum);
// The tool name rule: the identifier rule with "/" allowed after the first character.
bool toolName(std::string_view value);

// ErrInvalidInput at the first rule the input breaks.
qor::Status validateRegisterInput(const RegisterHostInput& input);
// At most 256 tools, each an allowed (server, name) pair with the table's classification,
// no pair twice. ErrInvalidInput otherwise.
qor::Status validateToolCatalog(const std::vector<Tool>& tools);
// The classification of an allowed pair, and whether it is allowed.
std::pair<std::string_view, bool> serverToolClassification(std::string_view server,
                                                           std::string_view name);
qor::Status validateBindInput(const BindInput& input);

// The stored form of a catalogue: a JSON array of {server, name, classification}.
std::string EncodeTools(const std::vector<Tool>& tools);
// An empty text is the empty catalogue; anything that is not a list of tools is the error
// "client capability tools are invalid".
qor::Result<std::vector<Tool>> DecodeTools(std::string_view text);

// JSON forms. A host always carries "tools"; a binding only when it has tools, and never its
// access generation. Absent times are left out.
void WriteJson(qor::json::Writer& w, const Tool& tool);
void WriteJson(qor::json::Writer& w, const Host& host);
void WriteJson(qor::json::Writer& w, const Binding& binding);
std::string EncodeHost(const Host& host);
std::string EncodeBinding(const Binding& binding);

// Request bodies, decoded strictly by the caller's reader.
void DecodeJson(qor::json::ObjectReader& o, Tool& tool);
void DecodeJson(qor::json::ObjectReader& o, RegisterHostInput& input);
void DecodeJson(qor::json::ObjectReader& o, BindInput& input);
void DecodeJson(qor::json::ObjectReader& o, ConsentInput& input);
void DecodeJson(qor::json::ObjectReader& o, HeartbeatInput& input);

}  // namespace keelhouse::clientcapabilities
