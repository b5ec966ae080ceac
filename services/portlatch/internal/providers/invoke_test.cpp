/*
 * Drives HTTPAdapter::Invoke against a ScriptedDoer that answers each request from a queue of
 * scripted responses and records the requests it receives. A sleeper hook records every back-off
 * delay instead of waiting, so the retry table can check exact delays, attempt counts and byte
 * totals per case. The fixture tests check the headers sent, the result metadata, the idempotency
 * key's form, cancellation during back-off, credential refusal and redaction of the secret from
 * returned data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/io.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"
#include "services/portlatch/internal/providers/test_manifests.hpp"

namespace portlatch::providers {
namespace {

using namespace std::chrono_literals;
using InvokeAnswer = testing::ScriptedDoer::Answer;
using testing::Call;

// A small response limit, so the exact-limit and one-over cases need only 64 and 65 bytes.
constexpr std::int64_t kLimit = 64;

// The files manifest plus a POST operation, so the tests have both a read (items.list) and a write
// (notes.create).
Manifest InvokeManifest() {
  Manifest m = testing::FilesManifest();
  m.MaxResponseBytes = kLimit;
  m.Operations.push_back(writeOp("files.acme.notes.create", "Create a note", "write", "POST",
                                 "/v1/notes", std::nullopt, std::nullopt, std::nullopt));
  return m;
}

class InvokeTest : public ::testing::Test {
 protected:
  // The fixed clock makes credential application repeatable. The sleeper records each delay and
  // returns at once through sleepContext with a zero delay.
  void SetUp() override {
    auto adapter = NewHTTPAdapterWithOptions(InvokeManifest(), &doer_, {});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
    adapter_->WithClock([] { return qor::Time(std::chrono::seconds(1'767'225'600)); });
    adapter_->WithSleeper([this](const qor::Ctx& ctx, qor::Nanos delay) {
      delays_.push_back(delay);
      return sleepContext(ctx, 0ns);
    });
  }

  testing::ScriptedDoer doer_;
  std::unique_ptr<HTTPAdapter> adapter_;
  std::vector<qor::Nanos> delays_;
};

const std::string kList = "files.acme.items.list";
const std::string kCreate = "files.acme.notes.create";
const std::string kNote = R"({"title":"t"})";

TEST(InvokeRetries, Table) {
  struct Case {
    std::string name;
    std::string operation;
    std::string arguments;
    std::string idempotency;
    std::vector<InvokeAnswer> answers;
    std::string kind;  // empty: success
    std::int64_t status;
    std::int64_t attempts;
    std::vector<qor::Nanos> delays;
    std::int64_t responseBytes = 0;
    bool permission = false;
  };
  // exact is kLimit bytes, the largest body that passes; exact + "x" is one byte over.
  const std::string exact(kLimit, 'x');
  // This body is 11 bytes, the responseBytes every successful case expects.
  const InvokeAnswer ok{200, R"({"ok":true})", {}};
  // The expected delays are 200ms after the first attempt and 400ms after the second. A
  // Retry-After in whole seconds replaces that delay, 60 becomes 2s, and a date form keeps the
  // computed delay. Failures on the last attempt report the final status, 401 and 403 also carry
  // the permission sentinel, and the 404 case counts its 4 body bytes.
  const Case kCases[] = {
      {"read 503 503 200", kList, "", "", {{503}, {503}, ok}, "", 200, 3, {200ms, 400ms}, 11},
      {"GET 503 three times", kList, "", "", {{503}, {503}, {503}}, "provider_error", 503, 3,
       {200ms, 400ms}},
      {"write without a key is sent once", kCreate, kNote, "", {{503}}, "provider_error", 503, 1,
       {}},
      {"write with a key retries", kCreate, kNote, "k-1", {{503}, ok}, "", 200, 2, {200ms}, 11},
      {"Retry-After 60 is capped", kList, "", "", {{429, "", {{"Retry-After", "60"}}}, ok}, "",
       200, 2, {2s}, 11},
      {"Retry-After 0", kList, "", "", {{429, "", {{"Retry-After", " 0 "}}}, ok}, "", 200, 2,
       {0s}, 11},
      {"Retry-After 1", kList, "", "", {{503, "", {{"Retry-After", "1"}}}, ok}, "", 200, 2, {1s},
       11},
      {"Retry-After date keeps the delay", kList, "", "",
       {{503, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}, ok}, "", 200, 2, {200ms},
       11},
      {"429 on the last attempt", kList, "", "", {{429}, {429}, {429}}, "rate_limited", 429, 3,
       {200ms, 400ms}},
      {"401", kList, "", "", {{401}}, "provider_error", 401, 1, {}, 0, true},
      {"403", kList, "", "", {{403}}, "provider_error", 403, 1, {}, 0, true},
      {"404 is not retried", kList, "", "", {{404, "gone"}}, "provider_error", 404, 1, {}, 4},
      {"302 is not followed", kList, "", "", {{302, "", {{"Location", "https://x.example.com/"}}}},
       "provider_error", 302, 1, {}},
      {"transport failures", kList, "", "",
       {InvokeAnswer::Failure(), InvokeAnswer::Failure(), InvokeAnswer::Failure()},
       "network_error", 0, 3, {200ms, 400ms}},
      {"transport failure then success", kList, "", "", {InvokeAnswer::Failure(), ok}, "", 200, 2,
       {200ms}, 11},
      {"exactly the limit", kList, "", "", {{200, exact}}, "", 200, 1, {}, kLimit},
      {"one byte over", kList, "", "", {{200, exact + "x"}}, "response_too_large", 200, 1, {},
       kLimit + 1},
      {"one byte over on 503", kList, "", "", {{503, exact + "x"}}, "response_too_large", 503, 1,
       {}, kLimit + 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh doer and adapter per case keep queued answers, recorded requests and delays from
    // leaking between cases.
    testing::ScriptedDoer doer;
    for (const InvokeAnswer& a : c.answers) doer.Push(a);
    auto adapter = NewHTTPAdapterWithOptions(InvokeManifest(), &doer, {});
    ASSERT_TRUE(adapter);
    std::vector<qor::Nanos> delays;
    (*adapter)->WithSleeper([&](const qor::Ctx&, qor::Nanos d) {
      delays.push_back(d);
      return qor::Ok();
    });
    domain::Invocation inv = Call((*adapter)->manifest(), c.operation, c.arguments);
    inv.Idempotency = c.idempotency;
    auto result = (*adapter)->Invoke(qor::Ctx::Background(), inv);
    EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(static_cast<std::int64_t>(doer.requests().size()), c.attempts);
    // Each attempt of the write sends kNote, so the expected request bytes are its 13 bytes times
    // the attempts; reads send no body.
    const std::int64_t bodyBytes =
        c.operation == kCreate ? static_cast<std::int64_t>(kNote.size()) * c.attempts : 0;
    if (c.kind.empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(result->ProviderStatus, c.status);
      EXPECT_EQ(result->Attempts, c.attempts);
      EXPECT_EQ(result->RequestBytes, bodyBytes);
      EXPECT_EQ(result->ResponseBytes, c.responseBytes);
      continue;
    }
    ASSERT_FALSE(result);
    const domain::ProviderError* pe = domain::AsProviderError(result.error());
    ASSERT_NE(pe, nullptr) << result.error().Message();
    EXPECT_EQ(pe->Kind, c.kind);
    EXPECT_EQ(pe->StatusCode, c.status);
    EXPECT_EQ(pe->Attempts, c.attempts);
    EXPECT_EQ(pe->RequestBytes, bodyBytes);
    EXPECT_EQ(pe->ResponseBytes, c.responseBytes);
    EXPECT_EQ(result.error().Is(domain::ErrProviderPermission), c.permission);
    // A provider's body never appears in the error message, which the 404 case's body checks.
    EXPECT_EQ(result.error().Message().find("gone"), std::string::npos);
  }
}

TEST_F(InvokeTest, RequestHeadersAndMetadata) {
  // The 21-digit id and 0.1 must come back exactly as written, so decoding and re-encoding keep
  // numbers unchanged. The request ID header's surrounding spaces are trimmed.
  doer_.Push({200, R"({"id":123456789012345678901,"v":0.1})", {{"X-Request-ID", " req-7 "}}});
  domain::Invocation inv = Call(adapter_->manifest(), kCreate, kNote);
  inv.Idempotency = "key-1";
  auto result = adapter_->Invoke(qor::Ctx::Background(), inv);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Data, R"({"id":123456789012345678901,"v":0.1})");
  EXPECT_EQ(result->ProviderID, "req-7");
  EXPECT_EQ(result->Metadata,
            (std::map<std::string, std::string>{{"api_version", "v1"},
                                                 {"idempotency_applied", "true"},
                                                 {"operation", kCreate},
                                                 {"provider", "acme_files"}}));
  ASSERT_EQ(doer_.requests().size(), 1u);
  const qor::net::ClientRequest& sent = doer_.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://api.acme-files.example.com/v1/notes");
  EXPECT_EQ(sent.body, kNote);
  // Headers are expected in a fixed order: the adapter's own two, Content-Type for a body, the
  // idempotency header under its canonical name, then the credential's header.
  EXPECT_EQ(sent.headers,
            (qor::net::HeaderFields{
                {"Accept", "application/json, application/octet-stream;q=0.9, */*;q=0.8"},
                {"User-Agent", "QOR-Connector/1.0"},
                {"Content-Type", "application/json"},
                {"Idempotency-Key", "key-1"},
                {"Authorization", "Bearer s3cr3t-token"}}));
}

// An empty body leaves Data empty, and with no key idempotency_applied is "false".
TEST_F(InvokeTest, IdempotencyNotAppliedWithoutKey) {
  doer_.Push({200, ""});
  auto result = adapter_->Invoke(qor::Ctx::Background(), Call(adapter_->manifest(), kList, ""));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Data, "");
  EXPECT_EQ(result->Metadata.at("idempotency_applied"), "false");
}

TEST_F(InvokeTest, IdempotencyKeyForm) {
  // Each of 257 bytes, an LF and a CR is refused with ErrInvalidArguments before any request is
  // sent; 256 bytes is then accepted.
  for (const std::string& key : {std::string(257, 'k'), std::string("a\nb"), std::string("a\rb")}) {
    SCOPED_TRACE(key.size());
    domain::Invocation inv = Call(adapter_->manifest(), kCreate, kNote);
    inv.Idempotency = key;
    auto result = adapter_->Invoke(qor::Ctx::Background(), inv);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(domain::ErrInvalidArguments));
  }
  EXPECT_TRUE(doer_.requests().empty());
  doer_.Push({200, ""});
  domain::Invocation inv = Call(adapter_->manifest(), kCreate, kNote);
  inv.Idempotency = std::string(256, 'k');
  EXPECT_TRUE(adapter_->Invoke(qor::Ctx::Background(), inv));
}

TEST_F(InvokeTest, CancelledDuringBackOff) {
  // The context is cancelled before Invoke. With the real sleepContext the back-off after the 503
  // fails, and the cancellation comes back as a plain error, not a ProviderError.
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  cancel();
  adapter_->WithSleeper(sleepContext);
  doer_.Push({503});
  auto result = adapter_->Invoke(ctx, Call(adapter_->manifest(), kList, ""));
  ASSERT_FALSE(result);
  EXPECT_EQ(domain::AsProviderError(result.error()), nullptr);
  EXPECT_TRUE(result.error().Is(qor::ErrorKind::kCanceled)) << result.error().Message();
}

TEST_F(InvokeTest, CredentialRefused) {
  domain::Invocation inv = Call(adapter_->manifest(), kList, "");
  // Applying this bearer credential under the X-Api-Key header fails, which yields
  // credential_error with no request sent.
  inv.Credential = testing::BearerCredential("s3cr3t-token", "X-Api-Key", "");
  auto result = adapter_->Invoke(qor::Ctx::Background(), inv);
  ASSERT_FALSE(result);
  ASSERT_NE(domain::AsProviderError(result.error()), nullptr);
  EXPECT_EQ(domain::AsProviderError(result.error())->Kind, "credential_error");
  EXPECT_TRUE(doer_.requests().empty());
}

TEST_F(InvokeTest, SecretIsRedacted) {
  struct Case {
    const char* name;
    const char* secret;
    const char* answer;
    const char* data;
    const char* content_type = "application/json";
  };
  // Each case shows a way the secret could slip past the raw redaction: JSON escapes that only
  // decoding undoes, or a media type taken from the Content-Type header.
  const Case kCases[] = {
      {"raw and as our encoder escapes it", "tok<en>",
       R"({"raw":"tok<en>","json":"tok\u003cen\u003e"})",
       R"({"raw":"[REDACTED]","json":"[REDACTED]"})"},
      // Escapes the raw answer's redaction cannot see are read by decoding and written plainly.
      {"escaped solidus", "tok/en", R"({"note":"tok\/en","list":["a tok\/en b"]})",
       R"({"note":"[REDACTED]","list":["a [REDACTED] b"]})"},
      {"unicode escape in a member name", "token", R"({"t\u006fken":1,"x":"\u0074oken"})",
       R"({"[REDACTED]":1,"x":"[REDACTED]"})"},
      // The media type of a body that is not JSON comes from a header no redaction read.
      {"echoed in the content type", "tok-en", "\x89PNG",
       R"({"encoding":"base64","media_type":"image/[REDACTED]","data":"iVBORw=="})",
       "image/tok-en"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    doer_.Push({200, c.answer, {{"Content-Type", c.content_type}}});
    domain::Invocation inv = Call(adapter_->manifest(), kList, "");
    inv.Credential = testing::BearerCredential(c.secret);
    auto result = adapter_->Invoke(qor::Ctx::Background(), inv);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Data, c.data);
  }
}

TEST_F(InvokeTest, NonJSONBody) {
  // A non-JSON body comes back as a base64 object whose media type is lower-cased with its
  // parameters dropped.
  doer_.Push({200, "\x89PNG", {{"Content-Type", "Image/PNG; q=1"}}});
  auto result = adapter_->Invoke(qor::Ctx::Background(), Call(adapter_->manifest(), kList, ""));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Data, R"({"encoding":"base64","media_type":"image/png","data":"iVBORw=="})");
}

}  // namespace
}  // namespace portlatch::providers
