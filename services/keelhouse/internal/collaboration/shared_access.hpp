#pragma once
// What a person reaches through a shared agent: which of the sessions and automations an
// agent's runtime asks about the person may reach, and the in-process cache of those answers,
// valid while the workspace's managed version stays the same.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace keelhouse::collaboration {

// One object a runtime asks about: kind "session", "workflow", "scheduled_task", "event",
// "workflow_run", "task_run" or "event_delivery", and an id of the automation id pattern.
struct SharedAgentTarget {
  std::string kind;
  std::string id;
  friend bool operator==(const SharedAgentTarget&, const SharedAgentTarget&) = default;
};
// {"kind", "id"}
void WriteJson(qor::json::Writer& w, const SharedAgentTarget& t);

// The acting user, the user's display name and the asked targets the user may reach, in kind
// then id order.
struct SharedAgentAccess {
  std::string user_id;
  std::string name;
  std::vector<SharedAgentTarget> allowed;
};
// {"userId", "name", "allowed"}; allowed is [] when empty.
void WriteJson(qor::json::Writer& w, const SharedAgentAccess& a);

// True for the seven kinds above.
bool SharedTargetKind(std::string_view kind);

// At most kMaxEntries answers, each with the managed version it was stored under. A store into
// a full map drops the whole map first. Values are copied in and out. Thread-safe; the mutex
// is held only for the map operation.
class SharedAccessCache {
 public:
  static constexpr size_t kMaxEntries = 1024;

  // The answer stored under key when it was stored at version.
  std::optional<SharedAgentAccess> Lookup(const std::string& key, int64_t version) const;
  void Store(const std::string& key, int64_t version, const SharedAgentAccess& value);
  size_t size() const;

 private:
  struct Entry {
    int64_t version = 0;
    SharedAgentAccess value;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

}  // namespace keelhouse::collaboration
