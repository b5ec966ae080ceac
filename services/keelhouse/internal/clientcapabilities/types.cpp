/*
 * Holds the validation rules and JSON forms of hosts, bindings and tool catalogues. Identifiers
 * and tool names are matched against two regular expressions kept in one pattern set, built on
 * first use. A catalogue passes only if each entry appears, with the same classification, in a
 * fixed allow table, and no (server, name) pair occurs twice. Every broken rule returns the same
 * ErrInvalidInput without saying which rule failed. A host's phase is worked out from consent, the
 * kill switch and the age of its last heartbeat. Writers emit camelCase members, and readers bind
 * request members to the input structs.
 */
#include "services/keelhouse/internal/clientcapabilities/types.hpp"

#include <set>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pattern/pattern.hpp"
#include "libs/text/text.hpp"

namespace keelhouse::clientcapabilities {

// Invalid input maps to kInvalidArgument; each of the four state errors maps to kConflict.
const qor::Sentinel ErrInvalidInput{qor::ErrorKind::kInvalidArgument,
                                    "invalid client capability input"};
const qor::Sentinel ErrStaleGeneration{qor::ErrorKind::kConflict,
                                       "stale client capability generation"};
const qor::Sentinel ErrConsentRequired{qor::ErrorKind::kConflict,
                                       "client capability consent is required"};
const qor::Sentinel ErrHostUnavailable{qor::ErrorKind::kConflict,
                                       "client capability host is unavailable"};
const qor::Sentinel ErrKillSwitchEngaged{qor::ErrorKind::kConflict,
                                         "client capability kill switch is engaged"};

namespace {

// Indexes into kSpecs, so the enum order must follow the order of the array.
enum PatternIndex : std::size_t { kCapabilityID, kCapabilityName };
// One leading letter or digit plus up to 255 more characters, so 1 to 256 in all. Only the name
// pattern also allows '/'.
constexpr qor::pattern::Spec kSpecs[] = {
    {"capabilityIDPattern", "[A-Za-z0-9][A-Za-z0-9._:-]{0,255}"},
    {"capabilityNamePattern", "[A-Za-z0-9][A-Za-z0-9._:/-]{0,255}"},
};

const qor::pattern::Set& Patterns() {
  // A function-local static, built once on first use; C++ makes that first initialization
  // thread-safe.
  static const qor::pattern::Set set("clientcapabilities", kSpecs);
  return set;
}

struct AllowedTool {
  std::string_view server;
  std::string_view name;
  std::string_view classification;
};
// The only tools a catalogue may hold. No entry is kIdempotent, so a tool declared idempotent is
// known but never allowed.
constexpr AllowedTool kAllowedTools[] = {
    {"shell", "shell_exec", kMutating},
    {"filesystem", "write_file", kMutating},
    {"filesystem", "read_text_file", kReadOnly},
};

qor::Status TypesInvalid() { return qor::Fail(ErrInvalidInput); }

bool KnownClassification(std::string_view c) {
  return c == kReadOnly || c == kIdempotent || c == kMutating;
}

}  // namespace

bool safeID(std::string_view value) {
  // Only the trimmed text has to match; the value itself is not changed, so " dev " passes as it
  // stands.
  return Patterns().FullMatch(kCapabilityID, qor::text::TrimSpace(value));
}

// No trimming here, so " ab " fails as a tool name although it passes safeID.
bool toolName(std::string_view value) { return Patterns().FullMatch(kCapabilityName, value); }

bool humanText(std::string_view value, std::size_t maximum) {
  const std::string_view trimmed = qor::text::TrimSpace(value);
  // CutRunes keeps at most `maximum` code points, so equal sizes mean nothing was cut. For
  // example, 120 two-byte code points (240 bytes) pass with a maximum of 120, while 121 ASCII
  // letters are cut to 120 and fail.
  return !trimmed.empty() && qor::text::CutRunes(trimmed, maximum).size() == trimmed.size() &&
         !qor::text::ContainsControl(trimmed);
}

std::pair<std::string_view, bool> serverToolClassification(std::string_view server,
                                                           std::string_view name) {
  for (const AllowedTool& t : kAllowedTools) {
    if (t.server == server && t.name == name) return {t.classification, true};
  }
  return {{}, false};
}

qor::Status validateToolCatalog(const std::vector<Tool>& tools) {
  // The size cap comes first, before any per-tool work or set inserts.
  if (tools.size() > kMaxTools) return TypesInvalid();
  std::set<std::string, std::less<>> seen;
  for (const Tool& t : tools) {
    if (!toolName(t.server) || !toolName(t.name) || !KnownClassification(t.classification)) {
      return TypesInvalid();
    }
    auto [classification, allowed] = serverToolClassification(t.server, t.name);
    // The declared classification must equal the table's, so a shell_exec marked read_only is
    // refused.
    if (!allowed || classification != t.classification) return TypesInvalid();
    // The NUL separator cannot occur in a valid tool name, so ("ab","c") and ("a","bc") give
    // different keys.
    std::string key = t.server;
    key.push_back('\0');
    key += t.name;
    if (!seen.insert(std::move(key)).second) return TypesInvalid();
  }
  return qor::Ok();
}

qor::Status validateRegisterInput(const RegisterHostInput& in) {
  // The platform check is exact and case-sensitive, so "Win32" fails. Catalogue rules run only
  // after every scalar field has passed.
  if (in.protocol != kProtocol || !safeID(in.device_id) || !safeID(in.client_instance_id) ||
      !humanText(in.device_label, kMaxDeviceLabel) || in.generation <= 0 ||
      in.tools.size() > kMaxTools ||
      (in.platform != "darwin" && in.platform != "linux" && in.platform != "win32")) {
    return TypesInvalid();
  }
  return validateToolCatalog(in.tools);
}

qor::Status validateBindInput(const BindInput& in) {
  if (!safeID(in.agent_id) || !safeID(in.session_id) || !safeID(in.device_id) ||
      in.generation <= 0) {
    return TypesInvalid();
  }
  return qor::Ok();
}

bool Host::Available(qor::Time now) const {
  // A missing heartbeat makes the host unavailable, however recent its consent is.
  if (!consent_enabled || kill_switch_engaged || !last_heartbeat_at) return false;
  // Inclusive at 30 s. A heartbeat ahead of `now` gives a negative gap and counts as fresh.
  return now - *last_heartbeat_at <= kHeartbeatTTL;
}

Host Host::WithPhase(qor::Time now) const {
  Host out = *this;
  // The order decides ties: the kill switch wins over missing consent, and consent is checked
  // before heartbeat freshness.
  if (kill_switch_engaged) {
    out.phase = kPhaseRevoked;
  } else if (!consent_enabled) {
    out.phase = kPhaseDisabled;
  } else if (Available(now)) {
    out.phase = kPhaseConnected;
  } else {
    out.phase = kPhaseUnavailable;
  }
  return out;
}

std::string EncodeTools(const std::vector<Tool>& tools) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginArray();
  for (const Tool& t : tools) WriteJson(w, t);
  w.EndArray();
  return out;
}

qor::Result<std::vector<Tool>> DecodeTools(std::string_view text) {
  std::vector<Tool> tools;
  // Blank stored text stands for the empty catalogue and is not handed to the decoder.
  if (qor::text::TrimSpace(text).empty()) return tools;
  qor::json::DecodeOptions options;
  // Stored entries may carry extra members, as in {"x":1}; only a shape that is not a list of
  // tools fails.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (!qor::json::Decode(text, tools, options)) {
    // kInternal rather than ErrInvalidInput, since the text comes from storage, not from a
    // request.
    return qor::Fail(qor::ErrorKind::kInternal, "client capability tools are invalid");
  }
  return tools;
}

void WriteJson(qor::json::Writer& w, const Tool& t) {
  w.BeginObject();
  w.Key("server").String(t.server);
  w.Key("name").String(t.name);
  w.Key("classification").String(t.classification);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Host& h) {
  w.BeginObject();
  w.Key("protocol").String(h.protocol);
  w.Key("workspaceId").String(h.workspace_id);
  w.Key("deviceId").String(h.device_id);
  w.Key("ownerUserId").String(h.owner_user_id);
  w.Key("clientInstanceId").String(h.client_instance_id);
  w.Key("deviceLabel").String(h.device_label);
  w.Key("platform").String(h.platform);
  w.Key("generation").Int(h.generation);
  w.Key("tools").BeginArray();
  for (const Tool& t : h.tools) WriteJson(w, t);
  w.EndArray();
  w.Key("consentEnabled").Bool(h.consent_enabled);
  w.Key("consentVersion").Int(h.consent_version);
  // Absent optional times are left out of the object rather than written as null.
  if (h.consent_updated_at) w.Key("consentUpdatedAt").Time(*h.consent_updated_at);
  w.Key("killSwitchEngaged").Bool(h.kill_switch_engaged);
  if (h.last_heartbeat_at) w.Key("lastHeartbeatAt").Time(*h.last_heartbeat_at);
  w.Key("phase").String(h.phase);
  w.Key("createdAt").Time(h.created_at);
  w.Key("updatedAt").Time(h.updated_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Binding& b) {
  w.BeginObject();
  w.Key("id").String(b.id);
  w.Key("protocol").String(b.protocol);
  w.Key("workspaceId").String(b.workspace_id);
  w.Key("ownerUserId").String(b.owner_user_id);
  w.Key("agentId").String(b.agent_id);
  w.Key("sessionId").String(b.session_id);
  w.Key("deviceId").String(b.device_id);
  w.Key("hostGeneration").Int(b.host_generation);
  w.Key("bindingGeneration").Int(b.binding_generation);
  // An empty list of tools leaves out the whole "tools" member. access_generation is never
  // written.
  if (!b.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const Tool& t : b.tools) WriteJson(w, t);
    w.EndArray();
  }
  w.Key("createdAt").Time(b.created_at);
  w.Key("updatedAt").Time(b.updated_at);
  if (b.revoked_at) w.Key("revokedAt").Time(*b.revoked_at);
  w.EndObject();
}

std::string EncodeHost(const Host& host) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, host);
  return out;
}

std::string EncodeBinding(const Binding& binding) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, binding);
  return out;
}

void DecodeJson(qor::json::ObjectReader& o, Tool& t) {
  o.Field("server", t.server);
  o.Field("name", t.name);
  o.Field("classification", t.classification);
}

void DecodeJson(qor::json::ObjectReader& o, RegisterHostInput& in) {
  o.Field("protocol", in.protocol);
  o.Field("deviceId", in.device_id);
  o.Field("clientInstanceId", in.client_instance_id);
  o.Field("deviceLabel", in.device_label);
  o.Field("platform", in.platform);
  o.Field("generation", in.generation);
  // An absent or null "tools" leaves the vector empty, which validation treats as the empty
  // catalogue.
  o.Field("tools", in.tools);
}

void DecodeJson(qor::json::ObjectReader& o, BindInput& in) {
  o.Field("agentId", in.agent_id);
  o.Field("sessionId", in.session_id);
  o.Field("deviceId", in.device_id);
  o.Field("generation", in.generation);
}

void DecodeJson(qor::json::ObjectReader& o, ConsentInput& in) {
  o.Field("generation", in.generation);
  o.Field("consentVersion", in.consent_version);
}

void DecodeJson(qor::json::ObjectReader& o, HeartbeatInput& in) {
  o.Field("generation", in.generation);
}

}  // namespace keelhouse::clientcapabilities
