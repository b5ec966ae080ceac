/*
 * Checks identifier shapes against a pattern set compiled once, builds a Service from checked
 * dependencies, and introspects workload tokens. Introspect runs a fixed chain. The token verifier
 * names a user, whose name is split into a namespace and an account. The account must be the
 * configured one or of the agent form, and the namespace must be the prefix followed by a
 * workspace UUID. The token id is bounded, and only then are the repository and the binding
 * verifier asked. Every failing step returns the same unauthenticated error.
 */
#include "services/keelhouse/internal/runtimeidentity/service.hpp"

#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/pattern/pattern.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::runtimeidentity {
namespace {

enum Index { kNamespacePrefix, kWorkspaceUUID, kAgentScopeID };

constexpr qor::pattern::Spec kSpecs[] = {
    {"namespacePrefix", R"(^[a-z0-9]([-a-z0-9]*[a-z0-9])?-$)"},
    {"workspaceUUID",
     R"(^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)"},
    {"agentScopeID", R"(^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$)"},
};

const qor::pattern::Set& Patterns() {
  // A function-local static, so the set is compiled once on first use even when several threads
  // arrive together.
  static const qor::pattern::Set set("runtimeidentity", kSpecs);
  return set;
}

// Prefix length + 36 must stay below 64 for prefix + UUID to be one DNS label.
constexpr std::size_t kMaxNamespacePrefix = 27;
constexpr std::size_t kMaxTokenID = 512;
constexpr std::string_view kAgentAccountPrefix = "agent-";
constexpr std::string_view kAgentAccountSuffix = "-identity";

std::unexpected<qor::Error> ServiceInvalid(const char* text) {
  return qor::Fail(qor::ErrorKind::kInvalidArgument, text);
}

std::unexpected<qor::Error> Refused() { return qor::Fail(domain::ErrUnauthenticated); }

// Empty parts are kept: "a::b" gives "a", "", "b", and "" gives one empty part. When no colon is
// left, colon - start wraps around and substr stops at the end of the text.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

}  // namespace

bool IsNamespacePrefix(std::string_view prefix) {
  // The length test runs first, so a prefix longer than 27 characters never reaches the pattern.
  return prefix.size() <= kMaxNamespacePrefix && Patterns().FullMatch(kNamespacePrefix, prefix);
}

bool IsWorkspaceUUID(std::string_view id) {
  // The pattern allows only lower-case hex, so lowering first accepts either letter case.
  return Patterns().FullMatch(kWorkspaceUUID, qor::text::ToLowerAscii(id));
}

bool IsAgentScopeID(std::string_view id) { return Patterns().FullMatch(kAgentScopeID, id); }

qor::Result<Service> NewRuntimeIdentityService(RuntimeIdentityRepository* repository,
                                               WorkspaceTokenVerifier* verifier,
                                               std::string_view service_account,
                                               std::string_view namespace_prefix,
                                               WorkspaceRuntimeBindingVerifier* binding_verifier) {
  // A pattern that failed to compile makes construction fail with that compile error.
  if (const qor::Status& compiled = Patterns().status(); !compiled) {
    return qor::Fail(compiled.error());
  }
  if (repository == nullptr || verifier == nullptr || binding_verifier == nullptr) {
    return ServiceInvalid("runtime identity dependencies are required");
  }
  const std::string_view account = qor::text::TrimSpace(service_account);
  // Introspect splits user names on ':', so an account holding one could never equal the account
  // part.
  if (account.empty() || account.find(':') != std::string_view::npos) {
    return ServiceInvalid("workspace runtime service account name is invalid");
  }
  const std::string_view prefix = qor::text::TrimSpace(namespace_prefix);
  if (!IsNamespacePrefix(prefix)) return ServiceInvalid("workspace namespace prefix is invalid");
  Service s;
  s.repository_ = repository;
  s.verifier_ = verifier;
  s.service_account_ = std::string(account);
  s.namespace_prefix_ = std::string(prefix);
  s.runtime_binding_ = binding_verifier;
  return s;
}

qor::Status Service::Ready(const qor::Ctx& ctx) const {
  if (qor::Status st = repository_->Ping(ctx); !st) {
    return qor::Fail(qor::ErrorKind::kUnavailable, "runtime identity database is unavailable");
  }
  return qor::Ok();
}

qor::Result<WorkspaceIdentity> Service::Introspect(const qor::Ctx& ctx,
                                                   std::string_view workload_token) const {
  auto identity = verifier_->Verify(ctx, workload_token);
  if (!identity) return Refused();

  const std::vector<std::string_view> parts = SplitColons(identity->username);
  // The name must be exactly "system:serviceaccount:<namespace>:<account>". An extra colon
  // anywhere gives five parts and is refused.
  if (parts.size() != 4 || parts[0] != "system" || parts[1] != "serviceaccount") {
    return Refused();
  }
  const std::string_view namespace_name = parts[2];
  const std::string_view account = parts[3];
  if (qor::text::TrimSpace(identity->uid).empty()) return Refused();

  const bool workspace_wide = account == service_account_;
  // The agent form is recognised by the account's shape alone, for example "agent-a1-identity".
  const bool agent_runtime =
      account.starts_with(kAgentAccountPrefix) && account.ends_with(kAgentAccountSuffix);
  if (!workspace_wide && !agent_runtime) return Refused();

  if (!namespace_name.starts_with(namespace_prefix_)) return Refused();
  // With prefix "p-" and namespace "p-<uuid>", the remainder must be the whole UUID and nothing
  // more.
  const std::string_view workspace_id = namespace_name.substr(namespace_prefix_.size());
  if (!IsWorkspaceUUID(workspace_id)) return Refused();

  const std::string& token_id = identity->token_id;
  // The token id must be non-empty, at most 512 characters, and free of carriage returns and line
  // feeds.
  if (token_id.empty() || token_id.size() > kMaxTokenID ||
      token_id.find_first_of("\r\n") != std::string::npos) {
    return Refused();
  }

  // Reached only after every local check has passed, so a malformed identity never causes a
  // database call.
  if (!repository_->WorkspaceActive(ctx, workspace_id)) return Refused();

  auto binding =
      runtime_binding_->VerifyBinding(ctx, workspace_id, namespace_name, account, identity->uid);
  // Beyond a successful binding, a workspace-wide account must have no agent in it. An agent
  // account must have an agent id that passes IsAgentScopeID.
  if (!binding) return Refused();
  // A configured account of the agent form counts as workspace-wide.
  if (workspace_wide ? !binding->agent_id.empty() : !IsAgentScopeID(binding->agent_id)) {
    return Refused();
  }

  // The subject joins user name and UID with "#", for example "system:serviceaccount:ns:acct#uid".
  return WorkspaceIdentity{std::string(workspace_id), binding->agent_id,
                           qor::StrCat(identity->username, "#", identity->uid), token_id};
}

}  // namespace keelhouse::runtimeidentity
