/*
 * Tests the runtime identity service through one fake, Scripted, that acts as token verifier,
 * binding verifier and repository at once. Its public fields script the answers before a call and
 * record what was asked after it. The tests cover the identifier patterns, the order in which the
 * constructor refuses bad input, readiness, and how a reviewed token's username becomes a
 * workspace identity. Every refusal must come back as a bare "unauthenticated", and a configured
 * account and prefix must replace the defaults.
 */
#include "services/keelhouse/internal/runtimeidentity/service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/pattern/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::runtimeidentity {
namespace {

// The identifier cases below accept this form with either letter case, and with 1, 4 or 8 as the
// first digit of the third group.
const std::string kWorkspace = "0b7c4f0e-5d7a-4c1e-9a3b-2f6d8e1c0a94";
// This is the namespace the service should expect under the default prefix.
const std::string kNamespace = "qor-ws-" + kWorkspace;
// In the expected results the agent id comes from the scripted binding, not from this name. The
// similar "agent-agt-main" is refused as an account of neither form.
const std::string kAgentAccount = "agent-agt-main-identity";

// A verifier that answers from a script, a binding verifier that records what it was asked,
// and a repository whose answers the test sets.
class Scripted final : public WorkspaceTokenVerifier,
                       public WorkspaceRuntimeBindingVerifier,
                       public RuntimeIdentityRepository {
 public:
  // Only token "good" with an identity set succeeds. Any other token gets an internal error, which
  // Introspect must not pass on.
  qor::Result<TokenReviewIdentity> Verify(const qor::Ctx&, std::string_view token) override {
    if (token != "good" || !identity) return qor::Fail(qor::ErrorKind::kInternal, "verifier down");
    return *identity;
  }
  qor::Result<RuntimeBinding> VerifyBinding(const qor::Ctx&, std::string_view workspace_id,
                                            std::string_view namespace_name,
                                            std::string_view service_account,
                                            std::string_view uid) override {
    // Arguments are stored so that tests can check the namespace, account and uid sent for the
    // binding check.
    asked = {std::string(workspace_id), std::string(namespace_name), std::string(service_account),
             std::string(uid)};
    if (!binding) return qor::Fail(qor::ErrorKind::kNotFound, "no such runtime");
    return *binding;
  }
  qor::Status Ping(const qor::Ctx&) override {
    if (!database_up) return qor::Fail(qor::ErrorKind::kUnavailable, "connection refused");
    return qor::Ok();
  }
  // Records the workspace id asked about. When the workspace is inactive, the answer is the
  // domain's not-found error.
  qor::Status WorkspaceActive(const qor::Ctx&, std::string_view workspace_id) override {
    active_asked = std::string(workspace_id);
    if (!workspace_active) return qor::Fail(domain::ErrNotFound);
    return qor::Ok();
  }

  std::optional<TokenReviewIdentity> identity;
  std::optional<RuntimeBinding> binding;
  bool database_up = true;
  bool workspace_active = true;
  std::vector<std::string> asked;
  std::string active_asked;
};

// All three dependencies point at the same fake, and the default account and prefix are used
// unless the test passes others.
Service MustService(Scripted& s, std::string_view account = kDefaultWorkspaceRuntimeServiceAccount,
                    std::string_view prefix = kDefaultWorkspaceNamespacePrefix) {
  auto service = NewRuntimeIdentityService(&s, &s, account, prefix, &s);
  EXPECT_TRUE(service) << service.error().Message();
  return *service;
}

TEST(RuntimeIdentityRules, Identifiers) {
  // 26 letters plus the dash make 27 characters, which is accepted. Prepending "a" gives 28, which
  // is refused.
  const std::string long_prefix = qor::StrCat(std::string(26, 'a'), "-");  // 27 characters
  // Agent scope ids accept "9" plus 255 x's (256 characters) and refuse 257. Their first character
  // must be a letter or digit.
  const qor::pattern::testing::MatchCase kCases[] = {
      {"namespace prefix",
       IsNamespacePrefix,
       {"qor-ws-", "a-", "a1-b2-", "0-", long_prefix},
       {"", "-", "qor-ws", "-qor-", "qor--", "Qor-ws-", "qor_ws-", "qor-ws-\n", qor::StrCat("a", long_prefix)}},
      {"workspace UUID",
       IsWorkspaceUUID,
       {kWorkspace, "0B7C4F0E-5D7A-4C1E-9A3B-2F6D8E1C0A94", "0b7c4f0e-5d7a-1c1e-8a3b-2f6d8e1c0a94",
        "0b7c4f0e-5d7a-8c1e-ba3b-2f6d8e1c0a94"},
       {"", "0b7c4f0e-5d7a-0c1e-9a3b-2f6d8e1c0a94", "0b7c4f0e-5d7a-9c1e-9a3b-2f6d8e1c0a94",
        "0b7c4f0e-5d7a-4c1e-7a3b-2f6d8e1c0a94", "0b7c4f0e5d7a4c1e9a3b2f6d8e1c0a94",
        kWorkspace + "\n", "{" + kWorkspace + "}", "0b7c4f0e-5d7a-4c1e-9a3b-2f6d8e1c0a9g"}},
      {"agent scope id",
       IsAgentScopeID,
       {"agt_main", "A", "a.b:c-d_e", "9" + std::string(255, 'x')},
       {"", "_agt", ".agt", "agt main", "agt/main", "agt\n", "9" + std::string(256, 'x')}},
  };
  qor::pattern::testing::ExpectMatches(kCases);
}

TEST(NewRuntimeIdentityService, RefusesInOrder) {
  Scripted s;
  struct Case {
    const char* name;
    bool repository, verifier, binding;
    std::string account, prefix;
    const char* error;  // nullptr: built
  };
  // "no repository" passes a blank account and prefix yet reports dependencies, so dependencies
  // are checked first. "blank account" with a blank prefix reports the account, so the account
  // comes before the prefix.
  const Case kCases[] = {
      {"defaults", true, true, true, "qor-harrow", "qor-ws-", nullptr},
      {"trimmed", true, true, true, " qor-harrow\t", " qor-ws- ", nullptr},
      {"no repository", false, true, true, "", "", "runtime identity dependencies are required"},
      {"no verifier", true, false, true, "qor-harrow", "qor-ws-",
       "runtime identity dependencies are required"},
      {"no binding verifier", true, true, false, "qor-harrow", "qor-ws-",
       "runtime identity dependencies are required"},
      {"blank account", true, true, true, "  ", "", "workspace runtime service account name is invalid"},
      {"account with colon", true, true, true, "qor:harrow", "qor-ws-",
       "workspace runtime service account name is invalid"},
      {"prefix without dash", true, true, true, "qor-harrow", "qor-ws",
       "workspace namespace prefix is invalid"},
      {"prefix of 28", true, true, true, "qor-harrow", qor::StrCat(std::string(27, 'a'), "-"),
       "workspace namespace prefix is invalid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each flag swaps its own dependency for nullptr, so every case isolates one missing pointer.
    auto service = NewRuntimeIdentityService(c.repository ? &s : nullptr, c.verifier ? &s : nullptr,
                                             c.account, c.prefix, c.binding ? &s : nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(service) << service.error().Message();
    } else {
      ASSERT_FALSE(service);
      EXPECT_EQ(service.error().Message(), c.error);
      // Every refusal also has to carry the invalid-argument kind, not just the right text.
      EXPECT_EQ(service.error().kind(), qor::ErrorKind::kInvalidArgument);
    }
  }
}

TEST(RuntimeIdentityService, Ready) {
  Scripted s;
  Service service = MustService(s);
  // Ready follows Ping. When Ping fails, the repository's "connection refused" is replaced by the
  // service's own message.
  EXPECT_TRUE(service.Ready(qor::Ctx::Background()));
  s.database_up = false;
  auto down = service.Ready(qor::Ctx::Background());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "runtime identity database is unavailable");
}

TEST(RuntimeIdentityService, Introspect) {
  const std::string upper_ws = "0B7C4F0E-5D7A-4C1E-9A3B-2F6D8E1C0A94";
  struct Case {
    const char* name;
    std::string username;
    std::string uid = "uid-1";
    std::string token_id = "tid-1";
    // Each case gets an agent binding by default, so refusal cases fail on their own point rather
    // than on the binding.
    std::optional<RuntimeBinding> binding = RuntimeBinding{"agt_main"};
    bool workspace_active = true;
    std::string token = "good";
    std::optional<WorkspaceIdentity> want = std::nullopt;  // nullopt: refused
  };
  const std::string agent_user = "system:serviceaccount:" + kNamespace + ":" + kAgentAccount;
  // qor-harrow is the account the "defaults" constructor case passes, used here for a
  // workspace-wide runtime.
  const std::string wide_user = "system:serviceaccount:" + kNamespace + ":qor-harrow";
  const std::string upper_user = "system:serviceaccount:qor-ws-" + upper_ws + ":" + kAgentAccount;
  // The expected subject is username + "#" + uid. Token ids pass through unchanged up to 512
  // bytes, and an upper-case UUID is kept as written. The binding's agent id must be empty for a
  // workspace-wide runtime and a valid id for an agent runtime.
  const Case kCases[] = {
      {.name = "agent runtime",
       .username = agent_user,
       .want = WorkspaceIdentity{kWorkspace, "agt_main", agent_user + "#uid-1", "tid-1"}},
      {.name = "workspace-wide runtime",
       .username = wide_user,
       .binding = RuntimeBinding{""},
       .want = WorkspaceIdentity{kWorkspace, "", wide_user + "#uid-1", "tid-1"}},
      {.name = "upper-case workspace passed on as written",
       .username = upper_user,
       .want = WorkspaceIdentity{upper_ws, "agt_main", upper_user + "#uid-1", "tid-1"}},
      {.name = "token id of 512 bytes",
       .username = agent_user,
       .token_id = std::string(512, 't'),
       .want = WorkspaceIdentity{kWorkspace, "agt_main", agent_user + "#uid-1",
                                 std::string(512, 't')}},
      {.name = "verifier refuses", .username = agent_user, .token = "bad"},
      {.name = "five parts", .username = agent_user + ":extra"},
      {.name = "three parts", .username = "system:serviceaccount:" + kNamespace},
      {.name = "serviceaccountx",
       .username = "system:serviceaccountx:" + kNamespace + ":" + kAgentAccount},
      {.name = "not system", .username = "user:serviceaccount:" + kNamespace + ":" + kAgentAccount},
      {.name = "blank uid", .username = agent_user, .uid = " \t"},
      {.name = "account of neither form",
       .username = "system:serviceaccount:" + kNamespace + ":agent-agt-main"},
      {.name = "no prefix", .username = "system:serviceaccount:" + kWorkspace + ":" + kAgentAccount},
      {.name = "another prefix",
       .username = "system:serviceaccount:qor-xs-" + kWorkspace + ":" + kAgentAccount},
      {.name = "not a workspace UUID",
       .username = "system:serviceaccount:qor-ws-" + kWorkspace.substr(1) + ":" + kAgentAccount},
      {.name = "empty token id", .username = agent_user, .token_id = ""},
      {.name = "token id of 513 bytes", .username = agent_user, .token_id = std::string(513, 't')},
      {.name = "token id with a line feed", .username = agent_user, .token_id = "tid\n1"},
      {.name = "token id with a carriage return", .username = agent_user, .token_id = "tid\r1"},
      {.name = "workspace pending deletion", .username = agent_user, .workspace_active = false},
      {.name = "binding refused", .username = agent_user, .binding = std::nullopt},
      {.name = "agent runtime bound without agent id",
       .username = agent_user,
       .binding = RuntimeBinding{""}},
      {.name = "agent runtime bound to a malformed agent id",
       .username = agent_user,
       .binding = RuntimeBinding{"agt main"}},
      {.name = "workspace-wide runtime bound to an agent",
       .username = wide_user,
       .binding = RuntimeBinding{"agt_main"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps one case's recorded calls out of the next.
    Scripted s;
    s.identity = {c.username, c.uid, c.token_id};
    s.binding = c.binding;
    s.workspace_active = c.workspace_active;
    Service service = MustService(s);
    auto got = service.Introspect(qor::Ctx::Background(), c.token);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      // The later checks see the workspace id exactly as the namespace wrote it.
      EXPECT_EQ(s.active_asked, c.want->workspace_id);
      // For agent_user the binding check must receive kWorkspace, "qor-ws-" + kWorkspace, the text
      // after the last colon (agent-agt-main-identity), and uid-1.
      const std::vector<std::string> asked = {c.want->workspace_id,
                                              "qor-ws-" + c.want->workspace_id,
                                              c.username.substr(c.username.rfind(':') + 1), c.uid};
      EXPECT_EQ(s.asked, asked);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(domain::ErrUnauthenticated));
      // Neither the verifier's nor the repository's own error is passed on.
      EXPECT_EQ(got.error().Message(), "unauthenticated");
    }
  }
}

TEST(RuntimeIdentityService, ConfiguredAccountAndPrefix) {
  Scripted s;
  // The blanks around the account are trimmed. The prefix "tenant-" passes the namespace prefix
  // pattern.
  Service service = MustService(s, " qor-runtime ", "tenant-");
  s.binding = RuntimeBinding{""};
  s.identity = {"system:serviceaccount:tenant-" + kWorkspace + ":qor-runtime", "uid-1", "tid-1"};
  auto wide = service.Introspect(qor::Ctx::Background(), "good");
  ASSERT_TRUE(wide) << wide.error().Message();
  EXPECT_EQ(wide->workspace_id, kWorkspace);
  // The default account and prefix no longer count.
  s.identity = {"system:serviceaccount:tenant-" + kWorkspace + ":qor-harrow", "uid-1", "tid-1"};
  EXPECT_FALSE(service.Introspect(qor::Ctx::Background(), "good"));
  // The default namespace prefix is refused too, even with an agent account and an agent binding.
  s.binding = RuntimeBinding{"agt_main"};
  s.identity = {"system:serviceaccount:" + kNamespace + ":" + kAgentAccount, "uid-1", "tid-1"};
  EXPECT_FALSE(service.Introspect(qor::Ctx::Background(), "good"));
}

}  // namespace
}  // namespace keelhouse::runtimeidentity
