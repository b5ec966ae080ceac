/*
 * Table tests for answer inspection, body decoding, retry delays and request-ID selection. Each
 * failure case runs through both shopifyGraphQLPermissionDenied and providerApplicationError with
 * the same provider, plan and body, so one row states both expected flags.
 */
#include "services/portlatch/internal/providers/detect.hpp"

#include <gtest/gtest.h>

#include <string>

namespace portlatch::providers {
namespace {

using namespace std::chrono_literals;

// Builds a minimal plan. The mode defaults to none and the operation name to op, so only GraphQL,
// RPC and Drive download rows need to pass them.
requestPlan Plan(std::string_view body, std::string_view path, std::string_view mode = "none",
                 std::string_view name = "op") {
  requestPlan plan;
  plan.operation.Name = name;
  plan.operation.Body = mode;
  plan.body = body;
  plan.path = path;
  return plan;
}

// Writes depth opening brackets followed by as many closing ones; for example, Nested(2) is [[]].
// It is used to probe the decoder's nesting limit.
std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ProviderAnswers, FailuresInsideSuccess) {
  struct Case {
    std::string name;
    std::string provider;
    requestPlan plan;
    std::string data;
    bool permission;
    bool failure;
  };
  const requestPlan gql = Plan("", "/admin/api/2025-01/graphql.json", "graphql");
  const requestPlan rest = Plan("", "/admin/api/2025-01/shop.json");
  // The request id is 1, so each Pipeboard answer below is matched against that id.
  const requestPlan rpc = Plan(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "/mcp", "rpc");
  const requestPlan drive = Plan("", "/drive/v3/files");
  requestPlan media = drive;
  // This is the same Drive plan with alt=media in its query, which turns Drive error detection off
  // even for a body holding an error object.
  media.query["alt"] = {"media"};
  // In the nesting rows, Nested(9999) inside data stays within the decoder's limit and parses, so
  // the call succeeds. The 100000-level body fails to parse, which a GraphQL call reports as a
  // failure.
  const Case kCases[] = {
      {"access denied", "shopify", gql,
       R"({"errors":[{"extensions":{"code":" access_denied "}}],"data":{}})", true, true},
      {"access denied outside GraphQL", "shopify", rest,
       R"({"errors":[{"extensions":{"code":"ACCESS_DENIED"}}]})", false, false},
      {"deep userErrors", "shopify", gql,
       R"({"data":{"a":[{"b":{"productUserErrors":[{"m":"x"}]}}]}})", false, true},
      {"empty userErrors", "shopify", gql, R"({"data":{"x":{"userErrors":[]}}})", false, false},
      {"no data", "shopify", gql, R"({"extensions":{}})", false, true},
      {"errors", "shopify", gql, R"({"data":{},"errors":"boom"})", false, true},
      {"not JSON, GraphQL", "shopify", gql, "<html>", false, true},
      {"not JSON, REST", "shopify", rest, "<html>", false, false},
      {"array", "shopify", rest, "[]", false, true},
      {"10000 levels succeed", "shopify", gql, R"({"data":)" + Nested(9999) + "}", false, false},
      {"100000 levels fail", "shopify", gql, R"({"data":)" + Nested(100000) + "}", false, true},
      {"envelope", "pipeboard", rpc, R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", false,
       false},
      {"id 1.0 matches 1", "pipeboard", rpc, R"({"jsonrpc":"2.0","id":1.0,"result":{}})", false,
       false},
      {"other id", "pipeboard", rpc, R"({"jsonrpc":"2.0","id":2,"result":{}})", false, true},
      {"string id", "pipeboard", rpc, R"({"jsonrpc":"2.0","id":"1","result":{}})", false, true},
      {"wrong version", "pipeboard", rpc, R"({"jsonrpc":"1.0","id":1,"result":{}})", false, true},
      {"error member", "pipeboard", rpc, R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", false,
       true},
      {"no result", "pipeboard", rpc, R"({"jsonrpc":"2.0","id":1})", false, true},
      {"isError", "pipeboard", rpc, R"({"jsonrpc":"2.0","id":1,"result":{"isError":true}})",
       false, true},
      {"error in content text", "pipeboard", rpc,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"bad\"}"}]}})",
       false, true},
      {"empty error in content text", "pipeboard", rpc,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"\",\"errors\":[1]}"}]}})",
       false, false},
      {"errors in structuredContent", "pipeboard", rpc,
       R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"errors":[0]}}})", false, true},
      {"not JSON", "pipeboard", rpc, "oops", false, true},
      {"drive error false", "google_drive", drive, R"({"error":false})", false, true},
      {"drive error null", "google_drive", drive, R"({"error":null,"errors":[]})", false, false},
      {"drive errors", "google_drive", drive, R"({"errors":[{}]})", false, true},
      {"drive alt=media", "google_drive", media, R"({"error":{"code":1}})", false, false},
      {"drive download", "google_drive",
       Plan("", "/drive/v3/files/1", "none", "files.drive.files.download"), R"({"error":1})",
       false, false},
      {"drive not JSON", "google_drive", drive, "\x89PNG", false, false},
      {"other provider", "acme", gql, R"({"errors":[1]})", false, false},
  };
  for (const Case& c : kCases) {
    // Tags any failing expectation with the case name, since both checks share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shopifyGraphQLPermissionDenied(c.provider, c.plan, c.data), c.permission);
    EXPECT_EQ(providerApplicationError(c.provider, c.plan, c.data), c.failure);
  }
}

TEST(ProviderAnswers, DecodeBody) {
  EXPECT_FALSE(decodeProviderBody("", "application/json"));
  // A 21-digit integer and 0.1 must re-encode exactly as written, which requires numbers to keep
  // their source text instead of passing through doubles.
  auto json = decodeProviderBody(R"({"id":123456789012345678901,"v":0.1})", "");
  ASSERT_TRUE(json);
  EXPECT_EQ(qor::json::Encode(*json), R"({"id":123456789012345678901,"v":0.1})");
  // The body is too deep to decode, so it comes back as the base64 wrapper carrying the media type
  // taken from text/plain.
  auto deep = decodeProviderBody(Nested(100000), "text/plain");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->Find("encoding")->string_value(), "base64");
  EXPECT_EQ(deep->Find("media_type")->string_value(), "text/plain");
  // Since ";;" does not parse as a media type, media_type is empty. The expected text also fixes
  // the member order: encoding, media_type, data.
  auto noType = decodeProviderBody("abc", ";;");
  ASSERT_TRUE(noType);
  EXPECT_EQ(qor::json::Encode(*noType), R"({"encoding":"base64","media_type":"","data":"YWJj"})");
}

TEST(RetryDelay, Table) {
  struct Case {
    const char* name;
    std::int64_t attempt;
    const char* retryAfter;
    qor::Nanos want;
  };
  // The expected values assume readRetry starts at 200ms and caps at 2s. Header values that are
  // not whole non-negative seconds (negative, fraction, date, too large for int64) fall back to
  // the backoff, while "0" yields no wait.
  const Case kCases[] = {
      {"first", 1, "", 200ms},   {"second", 2, "", 400ms},   {"capped", 10, "", 2s},
      {"huge attempt", 1000, "", 2s}, {"seconds", 1, "1", 1s}, {"capped seconds", 1, "60", 2s},
      {"zero", 2, "0", 0s},      {"negative", 1, "-1", 200ms}, {"fraction", 1, "1.5", 200ms},
      {"date", 1, "Wed, 21 Oct 2026 07:28:00 GMT", 200ms},
      {"enormous", 1, "99999999999999999999", 200ms},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryDelay(readRetry, c.attempt, c.retryAfter), c.want);
  }
}

TEST(ProviderRequestID, Order) {
  // X-Google-Request-ID holds g but comes last in the search order. The blank X-Request-ID and the
  // 257-byte Shopify value are skipped, so the trimmed upload ID u wins.
  EXPECT_EQ(providerRequestID({{"X-Google-Request-ID", "g"}, {"x-request-id", " "},
                               {"X-Shopify-Request-ID", std::string(257, 's')},
                               {"X-GUploader-UploadID", " u "}}),
            "u");
  // With no usable header, the result is the empty string rather than an error.
  EXPECT_EQ(providerRequestID({}), "");
}

}  // namespace
}  // namespace portlatch::providers
