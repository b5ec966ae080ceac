/*
 * Checks the exact JSON text produced by `EncodeJson` for several records, covering omission
 * rules, member order, escaping, compaction and time formatting. It also decodes a connection and
 * several peer records, checking that they round-trip and pass their own validation.
 */
#include "services/portlatch/internal/domain/records_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace portlatch::domain {
namespace {

// A fixed whole-second instant that the expected texts and decoded times are compared against.
const qor::Time kRecordsJsonAt =
    qor::Time(std::chrono::seconds(1'767'225'600));  // 2026-01-01T00:00:00Z

TEST(RecordsJSON, OmissionRulesAndFieldOrder) {
  Result empty;
  EXPECT_EQ(EncodeJson(empty), R"({"attempts":0})");

  Result full;
  full.Data = R"({ "id" : 123456789012345678901, "v" : "<x>" })";
  full.ProviderID = "req-1";
  full.ProviderStatus = 200;
  full.Attempts = 2;
  full.RequestBytes = 10;
  full.ResponseBytes = 20;
  // The pairs are given out of order on purpose; the output is still sorted.
  full.Metadata = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(EncodeJson(full),
            R"({"data":{"id":123456789012345678901,"v":"\u003cx\u003e"},)"
            R"("provider_request_id":"req-1","provider_status":200,"attempts":2,)"
            R"("request_bytes":10,"response_bytes":20,"metadata":{"a":"2","z":"1"}})");

  Operation op;
  op.Name = "files.x.list";
  op.Capability = "files";
  op.Provider = "x";
  op.Risk = "read";
  op.Mode = "typed";
  op.InputSchema = "{}";
  // `InternalOnly` is set, but the expected text has no member for it.
  op.InternalOnly = true;
  op.Retry = {3, 200, false};
  op.Preview = {"GET", "/v1/x", "List"};
  EXPECT_EQ(EncodeJson(op),
            R"({"name":"files.x.list","description":"","capability":"files","provider":"x",)"
            R"("risk":"read","mode":"typed","inputSchema":{},"retry":{"max_attempts":3,)"
            R"("base_delay_ms":200,"supports_idempotency":false},"preview":{"method":"GET",)"
            R"("path":"/v1/x","summary":"List"}})");

  ShopifyComplianceRequest request;
  request.Topic = "shop/redact";
  EXPECT_EQ(EncodeJson(request),
            R"({"event_id":"","body_sha256":"","topic":"shop/redact","shop_domain":"",)"
            R"("shop_id":"","order_ids":null})");
  // Changing the optional from absent to an empty list changes null into [].
  request.OrderIDs = std::vector<std::string>{};
  EXPECT_NE(EncodeJson(request).find(R"("order_ids":[])"), std::string::npos);

  UsageOutcome outcome;
  outcome.Outcome = "succeeded";
  outcome.AttemptCount = 1;
  outcome.StartedAt = kRecordsJsonAt;
  // A quarter second is written as ".25", with the fraction trimmed, not padded to a fixed width.
  outcome.FinishedAt = kRecordsJsonAt + std::chrono::milliseconds(250);
  EXPECT_EQ(EncodeJson(outcome),
            R"({"outcome_id":"","invocation_id":"","idempotency_key":"","operation":"",)"
            R"("outcome":"succeeded","attempt_count":1,"started_at":"2026-01-01T00:00:00Z",)"
            R"("finished_at":"2026-01-01T00:00:00.25Z"})");

  ConnectorInstallationAuditRequest audit;
  // The token is set to a distinctive string so that its absence from the output proves it never
  // reaches the body.
  audit.ProjectedToken = "never-written";
  EXPECT_EQ(EncodeJson(audit).find("never-written"), std::string::npos);
}

TEST(RecordsJSON, ConnectionReadsBack) {
  Connection c;
  c.ID = "conn-1";
  c.WorkspaceID = "ws-1";
  c.Capability = "commerce";
  c.Provider = "shopify";
  c.Scopes = {"read_products"};
  c.Config = R"({"shop_domain":"demo.myshopify.com"})";
  c.Enabled = true;
  const std::string text = EncodeJson(c);
  EXPECT_EQ(text,
            R"({"id":"conn-1","workspace_id":"ws-1","capability":"commerce","provider":"shopify",)"
            R"("display_name":"","external_id":"","scopes":["read_products"],)"
            R"("config":{"shop_domain":"demo.myshopify.com"},"enabled":true})");
  Connection back;
  ASSERT_TRUE(qor::json::Decode(text, back));
  // Encoding the decoded connection again gives identical text, which shows that the raw config
  // and the omission rules survive a round trip.
  EXPECT_EQ(EncodeJson(back), text);
  EXPECT_TRUE(back.Validate("ws-1", "commerce"));
}

TEST(RecordsJSON, PeerRecordsDecode) {
  ProviderCleanupJob job;
  // "01:00:00+01:00" is the same instant as 00:00:00 UTC, so the offset is applied while decoding,
  // as the equality two lines below checks.
  ASSERT_TRUE(qor::json::Decode(
      R"({"id":"job-1","workspace_id":"ws-1","connection_id":"conn-1","capability":"files",)"
      R"("provider":"google_drive","revision":2,"attempt":1,"max_attempts":5,)"
      R"("lease_token":"0123456789abcdef","requested_at":"2026-01-01T01:00:00+01:00"})",
      job));
  EXPECT_TRUE(job.Validate());
  EXPECT_EQ(job.RequestedAt, kRecordsJsonAt);

  ProviderLifecycle lifecycle;
  ASSERT_TRUE(qor::json::Decode(
      R"({"connection_id":"conn-1","provider":"shopify","desired_state":"revoked",)"
      R"("status":"cleanup_pending","generation":0,"metadata":{ "webhooks" : [] },)"
      R"("updated_at":"2026-01-01T00:00:00Z"})",
      lifecycle));
  // The spaces in the incoming metadata are removed when it is stored as compact text.
  EXPECT_EQ(lifecycle.Metadata, R"({"webhooks":[]})");
  EXPECT_TRUE(lifecycle.Validate("conn-1", "shopify"));

  ProviderCleanupFailureDecision decision;
  // `next_attempt_at` is missing from the input, so the decoded optional stays empty.
  ASSERT_TRUE(qor::json::Decode(R"({"status":"retry_scheduled","attempt":2})", decision));
  EXPECT_FALSE(decision.NextAttemptAt.has_value());
  EXPECT_TRUE(ValidProviderCleanupFailure(decision));
}

}  // namespace
}  // namespace portlatch::domain
