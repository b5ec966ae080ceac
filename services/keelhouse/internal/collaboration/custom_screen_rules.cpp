/*
 * Decodes a screen definition into node and page structs, then checks it in three passes: page ids
 * and titles, the parent chain of every page, and a recursive walk of each node tree. One node
 * counter is shared by the main root and all page roots. Data checks parse generic JSON instead.
 * They refuse top-level keys that are not slugs or that are secret-named, and any secret-named key
 * ScrubSecrets finds at depth.
 */
#include "services/keelhouse/internal/collaboration/custom_screen_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"

namespace keelhouse::collaboration {
namespace {

constexpr std::size_t kMaxPages = 64;
constexpr int kMaxPageChain = 13;  // the page itself and at most 12 ancestors
constexpr int kMaxNodeDepth = 12;
constexpr int kMaxNodes = 500;
constexpr std::size_t kMaxNodeID = 80;
constexpr std::size_t kMaxLabel = 240;
constexpr std::size_t kMaxText = 4000;
constexpr std::size_t kMaxDataKey = 160;
constexpr std::size_t kMaxTargetPage = 63;
constexpr std::size_t kMaxAgentRef = 128;
constexpr std::size_t kMaxOptions = 100;
constexpr std::size_t kMaxOption = 160;
constexpr int kMaxPageTitle = 120;
constexpr std::string_view kHomePage = "home";
constexpr std::string_view kSelectedPrefix = "selected.";
// Deeper JSON than this cannot hold a valid node tree (each node level is an object and a
// children array); the bound keeps the recursive decoding shallow.
constexpr std::size_t kMaxDefinitionJsonDepth = 512;

// Fields absent from the JSON stay empty, so a page without "root" holds a node of empty type,
// which CustomNodeType refuses.
struct CustomNode {
  std::string type;
  std::string id;
  std::string label;
  std::string text;
  std::string data_key;
  std::string target_page;
  std::string agent_id;
  std::string workflow_id;
  std::vector<std::string> options;
  std::vector<CustomNode> children;
};

void DecodeJson(qor::json::ObjectReader& o, CustomNode& n) {
  o.Field("type", n.type);
  o.Field("id", n.id);
  o.Field("label", n.label);
  o.Field("text", n.text);
  o.Field("dataKey", n.data_key);
  o.Field("targetPage", n.target_page);
  o.Field("agentId", n.agent_id);
  o.Field("workflowId", n.workflow_id);
  o.Field("options", n.options);
  o.Field("children", n.children);
}

struct CustomPage {
  std::string id;
  std::string title;
  std::string parent_id;
  CustomNode root;
};

void DecodeJson(qor::json::ObjectReader& o, CustomPage& p) {
  o.Field("id", p.id);
  o.Field("title", p.title);
  o.Field("parentId", p.parent_id);
  o.Field("root", p.root);
}

struct CustomDefinition {
  CustomNode root;
  std::vector<CustomPage> pages;
};

void DecodeJson(qor::json::ObjectReader& o, CustomDefinition& d) {
  o.Field("root", d.root);
  o.Field("pages", d.pages);
}

// After the "selected." prefix, the remainder must itself be a slug.
bool ValidDataKeyRef(std::string_view key) {
  if (MatchSlug(key)) return true;
  return key.starts_with(kSelectedPrefix) && MatchSlug(key.substr(kSelectedPrefix.size()));
}

// One Walk serves the main root and every page root, so count totals nodes over the whole
// definition: a root of 250 nodes and a page of 251 fail on the 501st.
struct Walk {
  const std::set<std::string, std::less<>>& known_pages;
  int count = 0;

  bool Node(const CustomNode& n, int depth) {
    // The count rises before any check, so the 501st node fails even when valid. A root is at
    // depth 0, so a node 12 levels below passes and one at 13 fails.
    ++count;
    if (depth > kMaxNodeDepth || count > kMaxNodes || !CustomNodeType(n.type)) return false;
    if (n.id.size() > kMaxNodeID || n.label.size() > kMaxLabel || n.text.size() > kMaxText ||
        n.data_key.size() > kMaxDataKey || n.target_page.size() > kMaxTargetPage ||
        n.agent_id.size() > kMaxAgentRef || n.workflow_id.size() > kMaxAgentRef ||
        n.options.size() > kMaxOptions) {
      return false;
    }
    // A workflow needs its agent, a button needs a target page or a workflow, and input, date and
    // picker nodes need a data key to bind to.
    if (!n.workflow_id.empty() && n.agent_id.empty()) return false;
    if (n.type == "button" && n.target_page.empty() && n.workflow_id.empty()) return false;
    if ((n.type == "input" || n.type == "date" || n.type == "picker") && n.data_key.empty()) {
      return false;
    }
    if (!n.data_key.empty() && !ValidDataKeyRef(n.data_key)) return false;
    // known_pages holds "home" and every declared page id, so a target may name a page declared
    // anywhere in the list.
    if (!n.target_page.empty() && !known_pages.contains(n.target_page)) return false;
    for (const std::string& option : n.options) {
      if (option.size() > kMaxOption) return false;
    }
    for (const CustomNode& child : n.children) {
      if (!Node(child, depth + 1)) return false;
    }
    return true;
  }
};

}  // namespace

bool CustomNodeType(std::string_view type) {
  return std::find(kCustomNodeTypes.begin(), kCustomNodeTypes.end(), type) !=
         kCustomNodeTypes.end();
}

bool ValidCustomDefinition(std::string_view raw_json) {
  if (raw_json.empty() || raw_json.size() > kMaxCustomDefinitionBytes) return false;
  CustomDefinition def;
  qor::json::DecodeOptions options;
  // Unknown members such as "style" are skipped, but a declared field of the wrong JSON type, such
  // as a numeric label, still fails decoding.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  options.max_depth = kMaxDefinitionJsonDepth;
  if (!qor::json::Decode(raw_json, def, options)) return false;
  if (def.pages.size() > kMaxPages) return false;

  // Seeding with "home" makes a page named home a duplicate, and lets parents and targets name
  // home.
  std::set<std::string, std::less<>> known{std::string(kHomePage)};
  for (const CustomPage& page : def.pages) {
    if (!MatchSlug(page.id) || known.contains(page.id)) return false;
    if (!ValidText(page.title, kMaxPageTitle)) return false;
    known.insert(page.id);
  }
  // This runs only after every id is known, so a parent declared later in the list is accepted.
  std::map<std::string, std::string, std::less<>> parent;
  for (const CustomPage& page : def.pages) {
    if (!page.parent_id.empty() && !known.contains(page.parent_id)) return false;
    parent[page.id] = page.parent_id;
  }
  // This climbs parents until home or an empty parent. With p1 under home up to p13, the walk from
  // p13 visits 13 pages, then stops at home. With 14 pages it is still on a page when visited hits
  // 13, and fails. If a and b are each other's parent, the walk returns to a at the third step: a
  // cycle.
  for (const CustomPage& page : def.pages) {
    std::string_view cur = page.id;
    int visited = 0;
    while (!cur.empty() && cur != kHomePage) {
      if (visited == kMaxPageChain) return false;
      if (visited > 0 && cur == page.id) return false;
      ++visited;
      auto it = parent.find(cur);
      cur = it == parent.end() ? std::string_view() : std::string_view(it->second);
    }
  }

  Walk walk{known};
  if (!walk.Node(def.root, 0)) return false;
  for (const CustomPage& page : def.pages) {
    if (!walk.Node(page.root, 0)) return false;
  }
  return true;
}

bool ValidCustomDataKey(std::string_view key) { return MatchSlug(key) && !SecretKey(key); }

bool ValidCustomData(std::string_view raw_json) {
  if (raw_json.empty() || raw_json.size() > kMaxCustomDataBytes) return false;
  auto value = qor::json::Parse(raw_json);
  if (!value || !value->is_object()) return false;
  if (value->members().size() > kMaxCustomDataKeys) return false;
  for (const auto& m : value->members()) {
    if (!ValidCustomDataKey(m.name)) return false;
  }
  // The removed flag of ScrubSecrets is read here as a secret-named key found somewhere in the
  // value, including inside arrays.
  return !ScrubSecrets(*value).removed;
}

// Only size and well-formedness are checked; secret keys are left to HoldsSecretKey.
bool ValidCustomDataValue(std::string_view raw_json) {
  if (raw_json.empty() || raw_json.size() > kMaxCustomDataBytes) return false;
  return qor::json::Parse(raw_json).has_value();
}

bool HoldsSecretKey(std::string_view raw_json) {
  auto value = qor::json::Parse(raw_json);
  return value && ScrubSecrets(*value).removed;
}

}  // namespace keelhouse::collaboration
