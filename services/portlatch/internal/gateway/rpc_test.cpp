/*
 * Table-driven checks of the canonical forms that invocation identities are built from (request
 * id, session header, JSON arguments), of the usage outcome one provider call produces, and of the
 * fixed JSON-RPC error answers sent to agents. Each test feeds literal inputs and compares exact
 * output text, so any change to escaping, key order or number handling shows up here as a string
 * mismatch. Rejections are checked both for absence of a value and for carrying
 * ErrInvalidArguments.
 */
#include "services/portlatch/internal/gateway/rpc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::gateway {
namespace {

// Each input is the raw JSON text of an id; want is the canonical text, or nullopt when the id
// must be refused.
TEST(CanonicalRPCRequestID, Forms) {
  struct Case {
    std::string id;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"7", "7"},
      {"-7", "-7"},
      {"0", "0"},
      {"-0", "-0"},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"01", std::nullopt},
      {std::string(65, '1'), std::nullopt},
      {std::string(64, '1'), std::string(64, '1')},
      {R"("a")", R"("a")"},
      {R"("a<b")", R"("a\u003cb")"},
      {R"("a\"b")", R"("a\"b")"},
      {R"("a b")", std::nullopt},
      {R"("")", std::nullopt},
      {"\"" + std::string(257, 'x') + "\"", std::nullopt},
      {R"("é")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = canonicalRPCRequestID(c.id);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(domain::ErrInvalidArguments));
    }
  }
}

// The two Add calls use different letter case for the same name, so the lookup treats them as one
// header with two values, which must be refused.
TEST(CanonicalMCPSessionID, Header) {
  qor::net::Headers one;
  one.Add("Mcp-Session-Id", "abc");
  EXPECT_EQ(canonicalMCPSessionID(one).value_or(""), "present:abc");
  qor::net::Headers two = one;
  two.Add("MCP-Session-Id", "def");
  EXPECT_FALSE(canonicalMCPSessionID(two).has_value());
  // Empty, 257-byte and space-containing values fall outside 1 to 256 bytes of 33..126; an absent
  // header is refused as well.
  for (std::string bad : {std::string(), std::string(257, 'a'), std::string("a b")}) {
    qor::net::Headers h;
    h.Add("MCP-Session-Id", bad);
    EXPECT_FALSE(canonicalMCPSessionID(h).has_value()) << bad.size();
  }
  EXPECT_FALSE(canonicalMCPSessionID(qor::net::Headers{}).has_value());
}

TEST(CanonicalJSONObject, Forms) {
  // White space between tokens is dropped and members come out sorted, so both spellings yield the
  // same text.
  EXPECT_EQ(canonicalJSONObject(R"({"b":1,"a":2})").value_or("x"), R"({"a":2,"b":1})");
  EXPECT_EQ(canonicalJSONObject(R"({ "a" : 2, "b" : 1 })").value_or("x"), R"({"a":2,"b":1})");
  // Numbers keep their written form, so 1.0 and 1 give different canonical objects and therefore
  // different identities.
  EXPECT_NE(canonicalJSONObject(R"({"a":1.0})").value_or("x"),
            canonicalJSONObject(R"({"a":1})").value_or("y"));
  EXPECT_EQ(canonicalJSONObject(R"({"z":{"y":[1e3,{"b":"<&>","a":null}]},"a":"x","a":"y"})")
                .value_or("x"),
            R"({"a":"y","z":{"y":[1e3,{"a":null,"b":"\u003c\u0026\u003e"}]}})");
  EXPECT_EQ(canonicalJSONObject("{}").value_or("x"), "{}");
  EXPECT_EQ(canonicalJSONObject("{\"s\":\"\\u0001\\t\\u2028\"}").value_or("x"),
            "{\"s\":\"\\u0001\\t\\u2028\"}");
  // Anything but exactly one object is refused: null, an array, two objects, trailing text, empty
  // input and a bare string.
  for (const char* bad : {"null", "[1]", "{} {}", "{\"a\":1}x", "", "\"s\""}) {
    SCOPED_TRACE(bad);
    auto got = canonicalJSONObject(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(domain::ErrInvalidArguments));
  }
}

// The invocation whose id, idempotency key and operation name each outcome below must copy.
domain::Invocation Call() {
  domain::Invocation inv;
  inv.ID = "inv-1";
  inv.Idempotency = "idem-1";
  inv.Operation.Name = "files.drive.list";
  return inv;
}

TEST(BuildOutcome, Rows) {
  const qor::Time start{std::chrono::seconds(100)};
  const qor::Time finish{std::chrono::seconds(101)};
  domain::Result zero;
  // With no error the outcome is "succeeded" with one attempt; the id is "out_" plus 24 more
  // characters.
  auto ok = buildOutcome(&zero, Call(), nullptr, start, finish);
  EXPECT_EQ(ok.Outcome, "succeeded");
  EXPECT_EQ(ok.AttemptCount, 1);
  EXPECT_EQ(ok.OutcomeID.size(), 28u);
  EXPECT_TRUE(ok.OutcomeID.starts_with("out_"));
  // Passing a default Result or none at all yields the same id, so the id does not depend on the
  // result pointer.
  EXPECT_EQ(ok.OutcomeID, buildOutcome(nullptr, Call(), nullptr, start, finish).OutcomeID);
  EXPECT_EQ(ok.InvocationID, "inv-1");
  EXPECT_EQ(ok.IdempotencyKey, "idem-1");
  EXPECT_EQ(ok.Operation, "files.drive.list");
  EXPECT_EQ(ok.StartedAt, start);
  EXPECT_EQ(ok.FinishedAt, finish);

  // The sentinel comes first in the join, yet the fields are still taken from the provider error
  // behind it: status 403, request id "req-9", 2 attempts and 20 response bytes.
  const qor::Error permission = qor::Join(
      {qor::Error(domain::ErrProviderPermission),
       domain::MakeProviderError({"provider_permission", 403, "req-9", 2, 10, 20})});
  auto denied = buildOutcome(nullptr, Call(), &permission, start, finish);
  EXPECT_EQ(denied.Outcome, "provider_error");
  EXPECT_EQ(denied.ProviderStatus, 403);
  EXPECT_EQ(denied.ProviderRequestID, "req-9");
  EXPECT_EQ(denied.AttemptCount, 2);
  EXPECT_EQ(denied.ResponseBytes, 20);

  // A provider error of kind "network_error" is classified as "transport_error" rather than
  // "provider_error".
  const qor::Error network = domain::MakeProviderError({"network_error", 0, "", 3, 0, 0});
  EXPECT_EQ(buildOutcome(nullptr, Call(), &network, start, finish).Outcome, "transport_error");

  // An error carrying no provider error falls back to "provider_error", one attempt, status 0 and
  // an empty request id.
  const qor::Error plain = qor::Wrap(qor::Error(domain::ErrDenied), "revalidation");
  domain::Result with_counts;
  with_counts.ProviderStatus = 200;
  auto refused = buildOutcome(nullptr, Call(), &plain, start, finish);
  EXPECT_EQ(refused.Outcome, "provider_error");
  EXPECT_EQ(refused.AttemptCount, 1);
  EXPECT_EQ(refused.ProviderStatus, 0);
  EXPECT_TRUE(refused.ProviderRequestID.empty());
}

// Each case gives the error, the reason code argument, the raw request id and the exact body
// expected.
TEST(RPCDomainErrorReason, Answers) {
  struct Case {
    const char* name;
    qor::Error err;
    const char* reason;
    const char* id;
    const char* body;
  };
  // Ids "" and "null" drop the id member, while "7" and "1" are written as numbers; a reason code
  // adds {"reason_code"} data, a provider error of kind "smtp_delivery_unknown" adds its own even
  // with no reason passed, and the text of a plain internal error is never sent.
  const Case cases[] = {
      {"permission",
       qor::Join({qor::Error(domain::ErrProviderPermission),
                  domain::MakeProviderError({"provider_permission", 403, "", 1, 0, 0})}),
       "", "7",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32013,"message":"Provider permission denied"}})"},
      {"network", domain::MakeProviderError({"network_error", 0, "", 1, 0, 0}), "", R"("a")",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"Connector operation failed"}})"},
      {"denied before the adapter", qor::Wrap(qor::Error(domain::ErrDenied), "x"), "", "",
       R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"Connector action denied by workspace policy"}})"},
      {"already admitted", qor::Error(domain::ErrConflict), "smtp_request_already_admitted", "1",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32009,"message":"Request already admitted; verify before sending again","data":{"reason_code":"smtp_request_already_admitted"}}})"},
      {"delivery unknown", domain::MakeProviderError({"smtp_delivery_unknown", 0, "", 1, 0, 0}),
       "", "1",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Delivery may have succeeded; verify before sending again","data":{"reason_code":"smtp_delivery_unknown"}}})"},
      {"persistence boundary", qor::Error(domain::ErrDenied), "shopify_persistence_boundary",
       "null",
       R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"Connector action denied by workspace policy","data":{"reason_code":"shopify_persistence_boundary"}}})"},
      {"not found", qor::Error(domain::ErrNotFound), "", "2",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32004,"message":"Connection not found"}})"},
      {"invalid", qor::Error(domain::ErrInvalidArguments), "installation_identity_override", "2",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid connector arguments","data":{"reason_code":"installation_identity_override"}}})"},
      {"unsupported", qor::Error(domain::ErrUnsupported), "", "2",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unsupported provider operation"}})"},
      {"plain text is not sent", qor::Error(qor::ErrorKind::kInternal, "credential binding unavailable"),
       "", "2",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Connector operation failed"}})"},
  };
  // Every answer is HTTP 200 with JSON content type and no-store, and the body ends with one
  // newline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rpcDomainErrorReason(c.id, c.err, c.reason);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.headers.Get("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(r.body, std::string(c.body) + "\n");
  }
}

}  // namespace
}  // namespace portlatch::gateway
