// Shared-session access through an agent, with the runtime's session ancestry for the
// sessions the collaboration model alone does not grant.
#include "services/keelhouse/internal/httpapi/session_ancestry.hpp"

#include <algorithm>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/shared_access.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

// Longest parent chain accepted: ValidChain refuses sizes above this, so 16 ids pass and 17 fail.
constexpr std::size_t kMaxAncestryChain = 16;
constexpr std::string_view kSessionKind = "session";
constexpr std::string_view kSessionAncestryPath = "/api/qor/session-ancestry";

// True when the chain has 1 to kMaxAncestryChain ids, each matching the agent id pattern, none
// equal to the session it describes and none repeated; the set holds views into chain, which
// outlives it.
bool ValidChain(const std::string& session, const std::vector<std::string>& chain) {
  if (chain.empty() || chain.size() > kMaxAncestryChain) return false;
  std::set<std::string_view> seen;
  for (const std::string& id : chain) {
    if (!collaboration::MatchAutomationID(id) || id == session) return false;
    if (!seen.insert(id).second) return false;
  }
  return true;
}

}  // namespace

qor::Result<std::map<std::string, std::vector<std::string>>> decodeRuntimeSessionAncestry(
    std::string_view body, const std::vector<std::string>& requested) {
  std::map<std::string, std::vector<std::string>> ancestries;
  qor::Status decoded = qor::json::DecodeObject(
      body, qor::json::DecodeOptions{},
      [&](qor::json::ObjectReader& o) { o.Field("ancestries", ancestries); });
  if (!decoded) {
    // Trailing data gets its own fixed message instead of wrapping the decoder's cause.
    if (decoded.error().Is(qor::json::ErrTrailingData)) {
      return qor::Fail(qor::ErrorKind::kInternal,
                       "decode runtime session ancestry: trailing data");
    }
    return qor::Fail(qor::WrapAs(decoded.error(), qor::ErrorKind::kInternal,
                                 "decode runtime session ancestry"));
  }
  // Duplicates in requested count once here, so requested {a, b, a} allows at most two entries and
  // a three-entry answer fails before any key is checked.
  const std::set<std::string_view> asked(requested.begin(), requested.end());
  bool valid = ancestries.size() <= asked.size();
  // Stops at the first bad entry; each key must be a requested id matching the pattern, and its
  // chain must pass ValidChain.
  for (const auto& [session, chain] : ancestries) {
    if (!valid) break;
    valid = asked.contains(session) && collaboration::MatchAutomationID(session) &&
            ValidChain(session, chain);
  }
  if (!valid) return qor::Fail(qor::ErrorKind::kInternal, "invalid runtime session ancestry");
  return ancestries;
}

// Widens the model's answer: session targets it refused are looked up in the agent runtime's
// ancestry, and each one whose root session the model allows for the same principal and scope is
// appended.
qor::Result<collaboration::SharedAgentAccess> Server::sharedAgentAccessWithRuntimeAncestry(
    const qor::Ctx& ctx, const domain::Principal& principal,
    const collaboration::ResourceScope& scope,
    const std::vector<collaboration::SharedAgentTarget>& targets) const {
  if (collaboration_ == nullptr) {
    return qor::Fail(qor::ErrorKind::kInternal, "shared agent access needs the collaboration model");
  }
  auto access = collaboration_->SharedAgentAccess(ctx, principal, scope, targets);
  if (!access) return qor::Fail(access.error());
  // Reads access->allowed at call time, so later calls also see sessions appended below.
  auto allowed = [&](const std::string& id) {
    return std::ranges::any_of(access->allowed, [&](const collaboration::SharedAgentTarget& t) {
      return t.kind == kSessionKind && t.id == id;
    });
  };
  std::vector<std::string> unresolved;
  for (const collaboration::SharedAgentTarget& t : targets) {
    if (t.kind != kSessionKind || allowed(t.id)) continue;
    // The linear find keeps first-seen order and drops repeated targets, so each session is asked
    // of the runtime once.
    if (std::ranges::find(unresolved, t.id) == unresolved.end()) unresolved.push_back(t.id);
  }
  // Without a runtime proxy the model's answer is returned as is, and unresolved sessions stay
  // denied with no error.
  if (unresolved.empty() || agent_runtime_proxy_ == nullptr) return access;

  std::string request;
  {
    qor::json::Writer w(request);
    w.BeginObject().Key("session_ids").BeginArray();
    for (const std::string& id : unresolved) w.String(id);
    w.EndArray().EndObject();
  }
  auto answer = agent_runtime_proxy_->Call(ctx, scope.workspace_id, scope.agent_id, "POST",
                                           kSessionAncestryPath, request);
  if (!answer) return qor::Fail(answer.error(), "verify runtime session ancestry");
  // Any status other than 200 fails the whole call rather than granting nothing.
  if (answer->status != 200) {
    return qor::Fail(qor::ErrorKind::kInternal,
                     qor::StrCat("verify runtime session ancestry: runtime returned status ",
                                 answer->status));
  }
  auto ancestries = decodeRuntimeSessionAncestry(answer->body, unresolved);
  if (!ancestries) return qor::Fail(ancestries.error());

  std::vector<collaboration::SharedAgentTarget> roots;
  for (const std::string& id : unresolved) {
    auto chain = ancestries->find(id);
    // A session the runtime left out stays denied.
    if (chain == ancestries->end()) continue;
    // back() is the root; decoding has already refused empty chains, so it exists.
    collaboration::SharedAgentTarget root{std::string(kSessionKind), chain->second.back()};
    if (std::ranges::find(roots, root) == roots.end()) roots.push_back(std::move(root));
  }
  if (roots.empty()) return access;
  // Roots are deduplicated and checked in one call; only the root is checked, not the parents
  // between it and the session.
  auto reachable = collaboration_->SharedAgentAccess(ctx, principal, scope, roots);
  if (!reachable) return qor::Fail(reachable.error());
  for (const std::string& id : unresolved) {
    auto chain = ancestries->find(id);
    if (chain == ancestries->end() || allowed(id)) continue;
    const collaboration::SharedAgentTarget root{std::string(kSessionKind), chain->second.back()};
    if (std::ranges::find(reachable->allowed, root) == reachable->allowed.end()) continue;
    access->allowed.push_back({std::string(kSessionKind), id});
  }
  // Orders by kind then id, so appended sessions sit among the model's grants rather than at the
  // end.
  std::ranges::stable_sort(access->allowed, [](const auto& a, const auto& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
  });
  return access;
}

}  // namespace keelhouse::httpapi
