/*
 * Table tests for the contract validators, the scope-grant rule, whole-value pattern matching and
 * the error helpers. Each table starts from a known-valid record built by a helper, applies one
 * mutation per case, and compares the returned error message with the expected text, where empty
 * means success. The boundary cases pin the exact limits: 256 scopes, 262144 config bytes, 1 to 5
 * attempts, 0 to 30000 ms and 128-character IDs.
 */
#include "services/portlatch/internal/domain/contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"

namespace portlatch::domain {
namespace {

// Builds n distinct scopes "scope.0", "scope.1" and so on, so the count limit is tested without
// tripping the duplicate check.
std::vector<std::string> Scopes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(qor::StrCat("scope.", i));
  return out;
}

// Passes Validate("ws-1", "commerce") as built; each case changes one field away from it.
Connection ValidConnection() {
  Connection c;
  c.ID = "conn-1";
  c.WorkspaceID = "ws-1";
  c.Capability = "commerce";
  c.Provider = "shopify";
  c.Enabled = true;
  return c;
}

// Empty want: passes.
std::string ContractText(const qor::Status& st) { return st ? "" : st.error().Message(); }

// One row per rule of Connection::Validate, with the expected message for the first check that
// fails.
TEST(ConnectionValidate, Table) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> change;
    std::string want;
  };
  const std::string kDisabled = "invalid or disabled connection";
  const std::string kScopes = "invalid connection scopes";
  const std::string kConfig = "invalid connection config";
  const Case kCases[] = {
      {"valid", [](Connection&) {}, ""},
      {"workspace differs in case", [](Connection& c) { c.WorkspaceID = "WS-1"; }, kDisabled},
      {"disabled with bad scopes",
       [](Connection& c) {
         // Both faults at once show that the identity-and-enabled group is checked before scopes.
         c.Enabled = false;
         c.Scopes = {"a", "a"};
       },
       kDisabled},
      {"other capability", [](Connection& c) { c.Capability = "files"; }, kDisabled},
      {"bad id", [](Connection& c) { c.ID = "-x"; }, kDisabled},
      {"id with trailing line break", [](Connection& c) { c.ID = "conn\n"; }, kDisabled},
      {"bad provider", [](Connection& c) { c.Provider = "Shopify"; }, kDisabled},
      {"256 scopes", [](Connection& c) { c.Scopes = Scopes(256); }, ""},
      {"257 scopes", [](Connection& c) { c.Scopes = Scopes(257); }, kScopes},
      {"repeated scope",
       [](Connection& c) {
         // A duplicate scope fails the scope set even though each entry is well formed on its own.
         c.Scopes = {"read", "read"};
       },
       kScopes},
      {"scope with blank", [](Connection& c) { c.Scopes = {"read all"}; }, kScopes},
      {"config object", [](Connection& c) { c.Config = R"({"shop_domain":"x"})"; }, ""},
      {"config not JSON", [](Connection& c) { c.Config = "{"; }, kConfig},
      {"config 262144 bytes",
       [](Connection& c) { c.Config = "\"" + std::string(262142, 'a') + "\""; }, ""},
      {"config 262145 bytes",
       [](Connection& c) { c.Config = "\"" + std::string(262143, 'a') + "\""; }, kConfig},
  };
  // Each case starts from a fresh connection, so one case's mutation never leaks into the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Connection conn = ValidConnection();
    c.change(conn);
    // The config cases count the two quote characters: 262142 letters plus 2 quotes is exactly
    // 262144 bytes.
    EXPECT_EQ(ContractText(conn.Validate("ws-1", "commerce")), c.want);
  }
}

// A typed read operation whose retry policy of 3 attempts and 200 ms sits inside both ranges.
Operation ValidOperation() {
  Operation o;
  o.Name = "commerce.shopify.products.list";
  o.Description = "List products";
  o.Capability = "commerce";
  o.Provider = "shopify";
  o.Risk = "read";
  o.Mode = "typed";
  o.InputSchema = R"({"type":"object"})";
  o.Retry = {3, 200, false};
  return o;
}

TEST(OperationValidate, Table) {
  struct Case {
    const char* name;
    std::function<void(Operation&)> change;
    std::string want;
  };
  const std::string kInvalid = "invalid provider operation";
  const std::string kRetry = "invalid retry policy";
  // Apart from retry, every field fault shares one message, so the scope case below expects the
  // generic error and not a scope-specific one.
  const Case kCases[] = {
      {"valid", [](Operation&) {}, ""},
      {"name with colons", [](Operation& o) { o.Name = "mcp:tool:list"; }, ""},
      {"name starting with colon", [](Operation& o) { o.Name = ":tool"; }, kInvalid},
      {"empty schema", [](Operation& o) { o.InputSchema.clear(); }, kInvalid},
      {"schema not JSON", [](Operation& o) { o.InputSchema = "{"; }, kInvalid},
      {"bad risk", [](Operation& o) { o.Risk = "dangerous"; }, kInvalid},
      {"bad mode", [](Operation& o) { o.Mode = "mixed"; }, kInvalid},
      {"bad capability", [](Operation& o) { o.Capability = "email"; }, kInvalid},
      {"repeated scope",
       [](Operation& o) {
         // Operation folds its scope check into the generic error, unlike Connection, which has
         // its own scope message.
         o.RequiredScopes = {"a", "a"};
       },
       kInvalid},
      {"0 attempts", [](Operation& o) { o.Retry.MaxAttempts = 0; }, kRetry},
      {"6 attempts", [](Operation& o) { o.Retry.MaxAttempts = 6; }, kRetry},
      {"1 attempt", [](Operation& o) { o.Retry.MaxAttempts = 1; }, ""},
      {"5 attempts", [](Operation& o) { o.Retry.MaxAttempts = 5; }, ""},
      {"delay -1", [](Operation& o) { o.Retry.BaseDelayMillis = -1; }, kRetry},
      {"delay 30001", [](Operation& o) { o.Retry.BaseDelayMillis = 30001; }, kRetry},
      {"delay 0", [](Operation& o) { o.Retry.BaseDelayMillis = 0; }, ""},
      {"delay 30000", [](Operation& o) { o.Retry.BaseDelayMillis = 30000; }, ""},
  };
  // Fresh operation per case, as in the connection table.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Operation op = ValidOperation();
    c.change(op);
    EXPECT_EQ(ContractText(op.Validate()), c.want);
  }
}

// The second set must be contained in the first, compared case-sensitively. The empty set is
// granted by anything, and nothing is granted by the empty set.
TEST(Scopes, Grants) {
  EXPECT_TRUE(GrantsScopes({}, {}));
  EXPECT_TRUE(GrantsScopes({"a", "b"}, {"b"}));
  EXPECT_FALSE(GrantsScopes({"a"}, {"A"}));
  EXPECT_FALSE(GrantsScopes({}, {"a"}));
}

// Each pattern must match the whole value: 1 plus 127 characters (128) passes, 129 fails, and a
// trailing "\n" is rejected rather than ignored.
TEST(Patterns, WholeValueOnly) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> match;
    std::string value;
    bool want;
  };
  const Case kCases[] = {
      {"resource 128", ValidResourceID, "a" + std::string(127, 'b'), true},
      {"resource 129", ValidResourceID, "a" + std::string(128, 'b'), false},
      {"resource line break", ValidResourceID, "abc\n", false},
      {"session with at", ValidSessionID, "sess:1@host", true},
      {"session with slash", ValidSessionID, "sess/1", false},
      {"provider underscore", ValidProviderKey, "google_drive", true},
      {"provider upper", ValidProviderKey, "Google", false},
      {"scope with slash", ValidProviderScope, "https://scope/x", true},
      {"header", ValidCredentialHeader, "X-Api-Key", true},
      {"header underscore", ValidCredentialHeader, "X_Api", false},
      {"scheme digit first", ValidCredentialScheme, "1Bearer", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match(c.value), c.want);
  }
}

// The message is the same whatever the kind or status, while AsProviderError still recovers the
// structured fields from inside a Join of wrapped errors. It returns null when no ProviderError is
// in the chain.
TEST(ProviderError, TextNeverVariesAndIsFoundInJoinedChains) {
  ProviderError pe;
  pe.Kind = "network_error";
  pe.StatusCode = 503;
  pe.Attempts = 3;
  EXPECT_EQ(pe.Error(), "provider operation failed");
  const qor::Error err = MakeProviderError(pe);
  EXPECT_EQ(err.Message(), "provider operation failed");
  const qor::Error joined =
      qor::Join({qor::Error(ErrProviderPermission), qor::Wrap(err, "invoke")});
  EXPECT_TRUE(joined.Is(ErrProviderPermission));
  const ProviderError* found = AsProviderError(joined);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Kind, "network_error");
  EXPECT_EQ(found->StatusCode, 503);
  EXPECT_EQ(found->Attempts, 3);
  EXPECT_EQ(AsProviderError(qor::Error(ErrNotFound)), nullptr);
}

// Sentinels stay recognisable through two layers of Wrap, and an unrelated sentinel is not
// matched.
TEST(Sentinels, RecognisedThroughWrapping) {
  const qor::Error err = qor::Wrap(qor::Wrap(ErrUnsupported, "plan"), "invoke");
  EXPECT_TRUE(err.Is(ErrUnsupported));
  EXPECT_FALSE(err.Is(ErrInvalidArguments));
  EXPECT_EQ(qor::Error(ErrAmbiguous).Message(),
            "multiple connections available; connection_id is required");
}

}  // namespace
}  // namespace portlatch::domain
