/*
 * Implements the computer records: the identifier pattern, the online test, configuration
 * validation, and the JSON and stored text forms. Validate applies its rules in a fixed order and
 * returns at the first broken one, always as the single ErrInvalid error. EncodeProjectIDs and
 * DecodeProjectIDs convert a computer's project list to and from a JSON array of strings.
 */
#include "services/keelhouse/internal/computers/types.hpp"

#include <set>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pattern/pattern.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::computers {

const qor::Sentinel ErrInvalid{qor::ErrorKind::kInvalidArgument,
                               "invalid computer configuration"};
const qor::Sentinel ErrOffline{qor::ErrorKind::kConflict, "computer disconnected"};
const qor::Sentinel ErrGeneration{qor::ErrorKind::kConflict, "computer generation changed"};

namespace {

constexpr qor::pattern::Spec kSpecs[] = {
    {"idPattern", "[A-Za-z0-9][A-Za-z0-9._:-]{0,255}"},
};

const qor::pattern::Set& Patterns() {
  // A function-local static, so the pattern set is built on the first call only, and C++ makes
  // that initialisation thread-safe.
  static const qor::pattern::Set set("computers", kSpecs);
  return set;
}

qor::Status Invalid() { return qor::Fail(ErrInvalid); }

}  // namespace

bool idPattern(std::string_view value) { return Patterns().FullMatch(0, value); }

bool Computer::Online(qor::Time now) const {
  // A heartbeat later than now counts as offline rather than as fresh.
  if (!enabled || !last_heartbeat_at || *last_heartbeat_at > now) return false;
  // The comparison is strict: a heartbeat 29.999 s old is online, and one exactly 30 s old is not.
  return now - *last_heartbeat_at < kHeartbeatTTL;
}

qor::Status Configuration::Validate() const {
  if (consent_version != kConsentVersion || generation < 0) return Invalid();
  if (qor::text::TrimSpace(name).empty()) return Invalid();
  // CutRunes shortens only a name of more than 120 code points, so any change in size means the
  // name is too long. For example, 121 'a' characters are cut to 120, and 121 != 120 rejects the
  // name.
  if (qor::text::CutRunes(name, kMaxNameRunes).size() != name.size()) return Invalid();
  if (qor::text::ContainsControl(name)) return Invalid();
  if (platform != kPlatformWindows && platform != kPlatformMac && platform != kPlatformLinux) {
    return Invalid();
  }
  // The conditional operator binds looser than ||, so the else branch is the whole test "empty or
  // over 256".
  if (workspace_wide ? !project_ids.empty()
                     : project_ids.empty() || project_ids.size() > kMaxProjects) {
    return Invalid();
  }
  // The views point into project_ids, which the loop does not change, so they stay valid.
  std::set<std::string_view> seen;
  for (const std::string& id : project_ids) {
    // The check fails at the first id that breaks the pattern or that insert reports as already
    // seen.
    if (!idPattern(id) || !seen.insert(id).second) return Invalid();
  }
  return qor::Ok();
}

void WriteJson(qor::json::Writer& w, const Computer& c) {
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("workspaceId").String(c.workspace_id);
  w.Key("ownerUserId").String(c.owner_user_id);
  w.Key("name").String(c.name);
  w.Key("platform").String(c.platform);
  w.Key("workspaceWide").Bool(c.workspace_wide);
  w.Key("projectIds").BeginArray();
  for (const std::string& id : c.project_ids) w.String(id);
  w.EndArray();
  w.Key("generation").Int(c.generation);
  w.Key("enabled").Bool(c.enabled);
  if (c.last_heartbeat_at) w.Key("lastHeartbeatAt").Time(*c.last_heartbeat_at);
  w.Key("updatedAt").Time(c.updated_at);
  w.EndObject();
}

std::string EncodeComputer(const Computer& c) { return domain::ToJson(c); }

void DecodeJson(qor::json::ObjectReader& o, Configuration& c) {
  o.Field("name", c.name);
  o.Field("platform", c.platform);
  o.Field("workspaceWide", c.workspace_wide);
  o.Field("projectIds", c.project_ids);
  o.Field("generation", c.generation);
  o.Field("consentVersion", c.consent_version);
}

std::string EncodeProjectIDs(const std::vector<std::string>& project_ids) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginArray();
  for (const std::string& id : project_ids) w.String(id);
  w.EndArray();
  return out;
}

qor::Result<std::vector<std::string>> DecodeProjectIDs(std::string_view text) {
  std::vector<std::string> ids;
  if (qor::Status st = qor::json::Decode(text, ids); !st) {
    // The decode error is wrapped with context. Any text that is not a JSON array of strings, such
    // as "{}", fails here.
    return qor::Fail(st.error(), "computer project ids");
  }
  return ids;
}

}  // namespace keelhouse::computers
