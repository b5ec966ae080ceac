/*
 * Exercises Drive uploads through the HTTP adapter against a scripted transport: argument reading
 * and transport choice in buildPlan, the exact multipart body, the retries and existence probes of
 * Invoke, the mapping of failures, the answer bound and redaction, and the two offset helpers of
 * the resumable transfer. The DriveFixture provides adapter_, the script doer_ (replies, lost
 * answers or a handler) and delays(), the waits the call asked for between attempts. Table tests
 * reset the fixture with SetUp() or Build() and doer_.Reset() for each case, so that no script,
 * wait or statistic leaks from one case into the next.
 */
#include "services/portlatch/internal/providers/drive_upload.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/drive_test_calls.hpp"
#include "services/portlatch/internal/providers/plan.hpp"

namespace portlatch::providers {
namespace {

using namespace std::chrono_literals;
using testing::DriveArguments;
using testing::FailureOf;
using testing::kDriveCreate;
using testing::kDriveUpdate;
using testing::Reply;
using testing::Step;

// The boundary the fixture's random source leads to, so multipart bodies and content types can be
// compared byte for byte; FreshPerCall checks the same shape, 60 lower-case hexadecimal
// characters, on an adapter built outside the fixture.
constexpr std::string_view kBoundary =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbd";
// The default simple-upload limit, 5 << 20 = 5,242,880 bytes: content of exactly this size still
// goes as media, and one byte more goes resumable.
constexpr std::int64_t kSimple = 5 << 20;
// Its id is the one SafeCreate names in its metadata, so a probe that answers with this object
// counts as having found the created file.
const std::string kDriveUploadFile = R"({"id":"file-1","name":"a.txt"})";

class DriveUploadTest : public testing::DriveFixture {};

// Arguments, transport and first body, at the default limits and at small custom ones.
TEST_F(DriveUploadTest, ArgumentsAndTransport) {
  // An empty mode means buildPlan must refuse with ErrInvalidArguments; an empty body skips the
  // body check, which keeps the 5 MiB media case from being compared and leaves multipart bodies,
  // with their boundary, to MultipartBodyByteForByte.
  struct Case {
    std::string name;
    AdapterOptions options;
    std::string_view operation;
    std::string arguments;
    std::string mode;  // empty: refused
    std::string body;  // checked when not empty
  };
  // A simple limit of 4 bytes and a maximum of 8 let both boundaries be tried with short strings.
  const AdapterOptions small{.DriveSimpleUploadMaxBytes = 4, .DriveUploadMaxBytes = 8};
  const std::string atLimit(kSimple, 'a');
  // A resumable first request carries the metadata object, "{}" when none was given; a media first
  // request carries the decoded content.
  const Case kCases[] = {
      {"exactly the simple limit goes as media", {}, kDriveCreate, DriveArguments(atLimit), "media",
       ""},
      {"one byte more goes resumable", {}, kDriveCreate, DriveArguments(atLimit + "b"), "resumable",
       "{}"},
      {"small limit: at it media", small, kDriveCreate, DriveArguments("abcd"), "media", "abcd"},
      {"small limit: over it resumable", small, kDriveCreate, DriveArguments("abcde"), "resumable",
       "{}"},
      {"over the maximum", small, kDriveCreate, DriveArguments("abcdefghi"), "", ""},
      // 12 characters could decode to 9 bytes, beyond 8, although these decode to 6.
      {"refused on the text's length before decoding", small, kDriveCreate,
       R"({"content_base64":"AAAA\r\nAAAA\r\n","mime_type":"text/plain"})", "", ""},
      {"exactly the maximum with padding", small, kDriveCreate,
       DriveArguments("abcdefgh", R"(,"upload_mode":"resumable")"), "resumable", "{}"},
      {"auto with metadata goes multipart", {}, kDriveCreate,
       DriveArguments("hi", R"(,"metadata":{"name":"a.txt"})"), "multipart", ""},
      {"simple with metadata", {}, kDriveCreate,
       DriveArguments("hi", R"(,"metadata":{"name":"a"},"upload_mode":"simple")"), "", ""},
      {"simple over the limit", small, kDriveCreate,
       DriveArguments("abcde", R"(,"upload_mode":"simple")"), "", ""},
      {"simple at the limit", small, kDriveCreate,
       DriveArguments("abcd", R"(,"upload_mode":"simple")"), "media", "abcd"},
      {"multipart over the limit", small, kDriveCreate,
       DriveArguments("abcde", R"(,"upload_mode":"multipart")"), "", ""},
      {"resumable with empty content", {}, kDriveCreate,
       R"({"content_base64":"","mime_type":"text/plain","upload_mode":"resumable"})", "", ""},
      {"resumable with a few bytes", {}, kDriveCreate,
       DriveArguments("abc", R"(,"upload_mode":"resumable","metadata":{ "name" : "a" })"),
       "resumable", R"({"name":"a"})"},
      {"empty content goes as an empty media body", {}, kDriveCreate,
       R"({"content_base64":"","mime_type":"text/plain"})", "media", ""},
      {"unknown upload mode", {}, kDriveCreate, DriveArguments("hi", R"(,"upload_mode":"chunked")"),
       "", ""},
      {"non-zero padding bits", {}, kDriveCreate,
       R"({"content_base64":"aGl=","mime_type":"text/plain"})", "", ""},
      {"CR and LF inside the text are skipped", {}, kDriveCreate,
       R"({"content_base64":"aG\r\nk=\n","mime_type":"text/plain"})", "media", "hi"},
      {"other white space is not", {}, kDriveCreate,
       R"({"content_base64":"aG k=","mime_type":"text/plain"})", "", ""},
      {"content that is no string", {}, kDriveCreate,
       R"({"content_base64":12,"mime_type":"text/plain"})", "", ""},
      {"media type with a capital", {}, kDriveCreate, DriveArguments("hi", "", "Text/plain"), "",
       ""},
      {"media type with a parameter", {}, kDriveCreate,
       DriveArguments("hi", "", "text/plain; charset=utf-8"), "", ""},
      {"media type with a leading blank", {}, kDriveCreate, DriveArguments("hi", "", " text/plain"),
       "", ""},
      {"media type of 129 bytes", {}, kDriveCreate,
       DriveArguments("hi", "", "text/" + std::string(124, 'x')), "", ""},
      {"metadata null", {}, kDriveCreate, DriveArguments("hi", R"(,"metadata":null)"), "", ""},
      {"metadata an array", {}, kDriveCreate, DriveArguments("hi", R"(,"metadata":[])"), "", ""},
      {"metadata a string", {}, kDriveCreate, DriveArguments("hi", R"(,"metadata":"{}")"), "", ""},
      {"metadata id a dot", {}, kDriveCreate, DriveArguments("hi", R"(,"metadata":{"id":"."})"), "",
       ""},
      {"metadata id two dots", {}, kDriveCreate, DriveArguments("hi", R"(,"metadata":{"id":".."})"),
       "", ""},
      {"metadata id with a slash", {}, kDriveCreate,
       DriveArguments("hi", R"(,"metadata":{"id":"a/b"})"), "", ""},
      {"metadata id a number", {}, kDriveCreate,
       DriveArguments("hi", R"(,"metadata":{"id":7})"), "", ""},
      {"file_id on the create is not consumed", {}, kDriveCreate,
       DriveArguments("hi", R"(,"file_id":"f1")"), "", ""},
      {"an unknown argument", {}, kDriveCreate, DriveArguments("hi", R"(,"name":"a")"), "", ""},
      {"file_id on the update is its path", {}, kDriveUpdate,
       DriveArguments("hi", R"(,"file_id":"f1")"), "media", "hi"},
  };
  // Build rebuilds the adapter with the case's limits, so the default cases and the small cases
  // get the limits they name.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(c.options);
    auto plan = adapter_->buildPlan(Upload(c.operation, c.arguments));
    if (c.mode.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(plan.error().Is(domain::ErrInvalidArguments)) << plan.error().Message();
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    ASSERT_NE(plan->driveUpload, nullptr);
    EXPECT_EQ(plan->driveUpload->mode, c.mode);
    // The chosen transport is also the uploadType query value, exactly one of it.
    EXPECT_EQ(plan->query["uploadType"], std::vector<std::string>{c.mode});
    EXPECT_EQ(plan->driveUpload->update, c.operation == kDriveUpdate);
    if (!c.body.empty()) {
      EXPECT_EQ(plan->requestBody(), c.body);
    }
    if (c.mode == "media") {
      EXPECT_EQ(plan->contentType, "text/plain");
      // The media body is the content buffer itself.
      EXPECT_EQ(plan->requestBody().data(), plan->driveUpload->content.data());
    }
    // The first resumable request opens the session with the JSON metadata, not with content.
    if (c.mode == "resumable") {
      EXPECT_EQ(plan->contentType, "application/json; charset=UTF-8");
    }
  }
}

// The update puts file_id into the path, percent-encodes the comma of fields as %2C and adds
// uploadType itself; Preview shows the same method and path without the origin.
TEST_F(DriveUploadTest, PlanTargetAndPreview) {
  const domain::Invocation inv =
      Upload(kDriveUpdate,
             DriveArguments("hi", R"(,"file_id":"f1","fields":"id","uploadType":"x")"));
  // uploadType is no argument of the operation, so it cannot replace the chosen one.
  EXPECT_FALSE(adapter_->buildPlan(inv));
  const domain::Invocation update =
      Upload(kDriveUpdate, DriveArguments("hi", R"(,"file_id":"f1","fields":"id,name")"));
  // Same arguments as above less uploadType, so this plan is built.
  auto plan = adapter_->buildPlan(update);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->method, "PATCH");
  EXPECT_EQ(plan->target, "https://www.googleapis.com/upload/drive/v3/files/f1"
                          "?fields=id%2Cname&uploadType=media");
  auto preview = adapter_->Preview(update);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->Method, "PATCH");
  EXPECT_EQ(preview->Path, "/upload/drive/v3/files/f1?fields=id%2Cname&uploadType=media");
}

// The metadata is sent in compact form (the space after the colon is gone), the content goes
// unchanged even with its own CRLF, and the closing delimiter follows a CRLF of its own.
TEST_F(DriveUploadTest, MultipartBodyByteForByte) {
  auto plan = adapter_->buildPlan(
      Upload(kDriveCreate, DriveArguments("line\r\n", R"(,"metadata":{"name": "a.txt"})")));
  ASSERT_TRUE(plan) << plan.error().Message();
  const std::string b(kBoundary);
  EXPECT_EQ(plan->body, "--" + b +
                            "\r\n"
                            "Content-Type: application/json; charset=UTF-8\r\n"
                            "\r\n"
                            R"({"name":"a.txt"})"
                            "\r\n--" +
                            b +
                            "\r\n"
                            "Content-Type: text/plain\r\n"
                            "\r\n"
                            "line\r\n"
                            "\r\n--" +
                            b + "--\r\n");
  EXPECT_EQ(plan->requestBody(), plan->body);
  EXPECT_EQ(plan->contentType, "multipart/related; boundary=" + b);

  // A multipart upload without metadata still sends a metadata part, holding "{}".
  auto none = adapter_->buildPlan(
      Upload(kDriveCreate, DriveArguments("x", R"(,"upload_mode":"multipart")")));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_NE(none->body.find("charset=UTF-8\r\n\r\n{}\r\n--"), std::string::npos) << none->body;
}

// Three plans in a row must carry three distinct boundaries, each of 60 lower-case hexadecimal
// characters, with the body opening on that same delimiter.
TEST(DriveUploadBoundary, FreshPerCall) {
  testing::DriveScript doer;
  auto adapter = NewHTTPAdapterWithOptions(driveManifest(), &doer, {});
  ASSERT_TRUE(adapter) << adapter.error().Message();
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto plan = (*adapter)->buildPlan(testing::Call(
        (*adapter)->manifest(), kDriveCreate,
        R"({"content_base64":"aGk=","mime_type":"text/plain","metadata":{}})"));
    ASSERT_TRUE(plan) << plan.error().Message();
    const std::string prefix = "multipart/related; boundary=";
    ASSERT_TRUE(plan->contentType.starts_with(prefix)) << plan->contentType;
    const std::string boundary = plan->contentType.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    EXPECT_TRUE(plan->body.starts_with("--" + boundary + "\r\n"));
    seen.insert(boundary);
  }
  EXPECT_EQ(seen.size(), 3u);
}

// A create that names its file id and carries an idempotency key.
std::string SafeCreate() { return DriveArguments("hi", R"(,"metadata":{"id":"file-1"})"); }

// The POST's answer is lost; because the create names its file id and carries the idempotency key
// "k1", the adapter probes with a GET for that id and, on a 200 whose id matches, takes the
// probe's answer as the upload's result. Attempts counts both requests, while RequestBytes counts
// only the POST body, since the probe sends none. No wait comes before the probe.
TEST_F(DriveUploadTest, LostCreateFoundByProbe) {
  doer_.Play({Step::Lost(), Reply(200, kDriveUploadFile, {{"X-Request-Id", "probe-1"}})});
  auto result = adapter_->Invoke(qor::Ctx::Background(), Upload(kDriveCreate, SafeCreate(), "k1"));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Data, kDriveUploadFile);
  EXPECT_EQ(result->ProviderStatus, 200);
  EXPECT_EQ(result->ProviderID, "probe-1");
  EXPECT_EQ(result->Attempts, 2);
  EXPECT_EQ(result->Metadata.at("upload_transport"), "multipart");
  EXPECT_EQ(result->Metadata.at("idempotency_applied"), "true");
  EXPECT_EQ(result->Metadata.at("provider"), "google_drive");
  EXPECT_EQ(result->Metadata.at("api_version"), "v3");
  EXPECT_EQ(result->Metadata.at("operation"), kDriveCreate);
  // These five entries are the whole metadata of a found file.
  EXPECT_EQ(result->Metadata.size(), 5u);
  const auto sent = doer_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://www.googleapis.com/upload/drive/v3/files?uploadType=multipart");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer s3cr3t-token");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].Header("User-Agent"), "QOR-Connector/1.0");
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].url, "https://www.googleapis.com/drive/v3/files/file-1?fields=id");
  // The probe carries the credential but neither a body nor a Content-Type.
  EXPECT_EQ(sent[1].Header("Content-Type"), "");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer s3cr3t-token");
  EXPECT_TRUE(sent[1].body.empty());
  EXPECT_EQ(result->RequestBytes, static_cast<std::int64_t>(sent[0].body.size()));
  EXPECT_TRUE(delays().empty());
}

// Bounded uploads: the requests sent, the waits and the outcome.
TEST_F(DriveUploadTest, BoundedOutcomes) {
  // An empty kind means success; ExpectOutcome also checks that the attempts reported equal the
  // number of requests sent.
  struct Case {
    std::string name;
    std::string arguments;
    std::string idempotency;
    std::vector<Step> steps;
    std::vector<std::string> methods;  // of the requests sent
    std::vector<qor::Nanos> delays;
    std::string kind;  // empty: success
    std::int64_t status;
  };
  const std::string plain = DriveArguments("hi");
  // A probe follows a lost answer or a 409, 429 or 503 only when the create is safe to check (a
  // metadata id and an idempotency key). Only a probe that finds nothing, or whose answer is lost,
  // leads to a resend. The waits double, 200ms then 400ms, and the third POST is the last. When
  // every attempt is lost the result is network_error with status 0. A 409 is probed but never
  // resent, and a probe answering 500 or with another id ends the call with that outcome.
  const Case kCases[] = {
      {"409 with nothing found is not resent", SafeCreate(), "k1",
       {Reply(409, R"({"error":{"code":409}})"), Reply(404)}, {"POST", "GET"}, {},
       "provider_error", 409},
      {"without an idempotency key a 503 fails at once", SafeCreate(), "", {Reply(503)},
       {"POST"}, {}, "provider_error", 503},
      {"without a metadata id a 503 fails at once", plain, "k1", {Reply(503)}, {"POST"}, {},
       "provider_error", 503},
      {"a lost answer without a safe retry", plain, "k1", {Step::Lost()}, {"POST"}, {},
       "network_error", 0},
      {"every attempt lost, each probed", SafeCreate(), "k1",
       {Step::Lost(), Step::Lost(), Step::Lost(), Reply(404), Step::Lost(), Step::Lost()},
       {"POST", "GET", "POST", "GET", "POST", "GET"}, {200ms, 400ms}, "network_error", 0},
      {"503 probed then resent", SafeCreate(), "k1",
       {Reply(503), Reply(404), Reply(200, kDriveUploadFile)}, {"POST", "GET", "POST"}, {200ms},
       "", 200},
      {"429 three times", SafeCreate(), "k1",
       {Reply(429), Reply(404), Reply(429), Reply(404), Reply(429), Reply(404)},
       {"POST", "GET", "POST", "GET", "POST", "GET"}, {200ms, 400ms}, "rate_limited", 429},
      {"a probe that fails ends the call", SafeCreate(), "k1", {Reply(503), Reply(500)},
       {"POST", "GET"}, {}, "provider_error", 500},
      {"a probe whose id differs", SafeCreate(), "k1",
       {Reply(503), Reply(200, R"({"id":"other"})")}, {"POST", "GET"}, {},
       "provider_operation_error", 200},
      {"400 is not probed", SafeCreate(), "k1", {Reply(400)}, {"POST"}, {}, "provider_error",
       400},
      {"error null succeeds", plain, "", {Reply(200, R"({"id":"x","error":null})")}, {"POST"},
       {}, "", 200},
      {"error {} fails", plain, "", {Reply(200, R"({"id":"x","error":{}})")}, {"POST"}, {},
       "provider_operation_error", 200},
      {"non-empty errors fails", plain, "", {Reply(201, R"({"id":"x","errors":[{}]})")},
       {"POST"}, {}, "provider_operation_error", 201},
      {"two JSON values fail", plain, "", {Reply(200, R"({"id":"x"} {"id":"y"})")}, {"POST"},
       {}, "provider_operation_error", 200},
      {"an empty body fails", plain, "", {Reply(200)}, {"POST"}, {}, "provider_operation_error",
       200},
      {"a success is never retried", SafeCreate(), "k1", {Reply(200, "[]")}, {"POST"}, {},
       "provider_operation_error", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp resets the fixture so each case's waits and statistics start empty.
    SetUp();
    doer_.Reset();
    doer_.Play(c.steps);
    auto result =
        adapter_->Invoke(qor::Ctx::Background(), Upload(kDriveCreate, c.arguments, c.idempotency));
    std::vector<std::string> methods;
    for (const auto& r : doer_.requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, c.methods);
    EXPECT_EQ(delays(), c.delays);
    // Every scripted step must have been used, so a case cannot pass by sending fewer requests
    // than it scripted.
    EXPECT_EQ(doer_.pending(), 0u);
    testing::ExpectOutcome(result, c.kind, c.status,
                           static_cast<std::int64_t>(c.methods.size()));
  }
}

// A 401 or 403 is both ErrProviderPermission and a ProviderError of kind provider_error, keeping
// the status and the X-Request-Id of the answer.
TEST_F(DriveUploadTest, PermissionFailureIsBoth) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    doer_.Reset();
    doer_.Push(Reply(status, "{}", {{"X-Request-Id", "r-1"}}));
    auto result =
        adapter_->Invoke(qor::Ctx::Background(), Upload(kDriveCreate, DriveArguments("hi")));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(domain::ErrProviderPermission));
    const domain::ProviderError pe = FailureOf(result);
    EXPECT_EQ(pe.Kind, "provider_error");
    EXPECT_EQ(pe.StatusCode, status);
    EXPECT_EQ(pe.ProviderID, "r-1");
  }
}

// A Retry-After in seconds sets the wait, capped at 2s ("120" waits 2s); an HTTP-date or a
// negative value falls back to the first backoff of 200ms.
TEST_F(DriveUploadTest, RetryAfter) {
  struct Case {
    const char* retryAfter;
    qor::Nanos delay;
  };
  const Case kCases[] = {
      {"1", 1s}, {"120", 2s}, {"Wed, 21 Oct 2026 07:28:00 GMT", 200ms}, {"-1", 200ms}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.retryAfter);
    SetUp();
    doer_.Reset();
    doer_.Play({Reply(503, "", {{"Retry-After", c.retryAfter}}), Reply(404),
                Reply(200, kDriveUploadFile)});
    auto result =
        adapter_->Invoke(qor::Ctx::Background(), Upload(kDriveCreate, SafeCreate(), "k1"));
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Attempts, 3);
    EXPECT_EQ(delays(), std::vector<qor::Nanos>{c.delay});
  }
}

// A credential the adapter treats as expiring fails with credential_error and status 0 before any
// request is sent.
TEST_F(DriveUploadTest, ExpiringCredentialSendsNothing) {
  domain::Invocation inv = Upload(kDriveCreate, DriveArguments("hi"));
  ASSERT_TRUE(inv.Credential.UnmarshalJSON(
      R"({"kind":"oauth2_bearer","secret":"s3cr3t-token","header":"Authorization",)"
      R"("scheme":"Bearer","version":"v1","expires_at":"2026-01-01T00:00:10Z"})"));
  auto result = adapter_->Invoke(qor::Ctx::Background(), inv);
  const domain::ProviderError pe = FailureOf(result);
  EXPECT_EQ(pe.Kind, "credential_error");
  EXPECT_EQ(pe.StatusCode, 0);
  EXPECT_TRUE(doer_.requests().empty());
}

// The default answer bound is 16 << 20 = 16,777,216 bytes; an answer one byte longer is refused as
// response_too_large, with ResponseBytes reporting bound + 1 and the status kept.
TEST_F(DriveUploadTest, AnswerBoundAndRedaction) {
  const std::int64_t bound = adapter_->manifest().MaxResponseBytes;
  ASSERT_EQ(bound, 16 << 20);
  doer_.Push(Reply(200, std::string(static_cast<std::size_t>(bound) + 1, ' ')));
  auto large =
      adapter_->Invoke(qor::Ctx::Background(), Upload(kDriveCreate, DriveArguments("hi")));
  const domain::ProviderError pe = FailureOf(large);
  EXPECT_EQ(pe.Kind, "response_too_large");
  EXPECT_EQ(pe.StatusCode, 200);
  EXPECT_EQ(pe.ResponseBytes, bound + 1);

  // The credential's secret inside the answer is replaced with [REDACTED] in Data; without an
  // idempotency key, idempotency_applied is "false".
  doer_.Push(Reply(200, R"({"id":"f","note":"s3cr3t-token"})"));
  auto result =
      adapter_->Invoke(qor::Ctx::Background(), Upload(kDriveCreate, DriveArguments("hi")));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Data, R"({"id":"f","note":"[REDACTED]"})");
  EXPECT_EQ(result->Metadata.at("idempotency_applied"), "false");
  // A spelling only decoding reads is redacted in the written result as well.
  doer_.Push(Reply(200, R"({"id":"f","note":"s3cr3t-t\u006fken"})"));
  auto escaped =
      adapter_->Invoke(qor::Ctx::Background(), Upload(kDriveCreate, DriveArguments("hi")));
  ASSERT_TRUE(escaped) << escaped.error().Message();
  EXPECT_EQ(escaped->Data, R"({"id":"f","note":"[REDACTED]"})");
  EXPECT_EQ(result->Metadata.at("upload_transport"), "media");
}

// The 21-digit version fits neither int64 nor a double exactly, yet Data repeats its text
// unchanged.
TEST_F(DriveUploadTest, NumbersKeepTheirText) {
  doer_.Push(Reply(200, R"({"id":"f","size":"3","version":123456789012345678901})"));
  auto result =
      adapter_->Invoke(qor::Ctx::Background(), Upload(kDriveCreate, DriveArguments("hi")));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Data, R"({"id":"f","size":"3","version":123456789012345678901})");
}

// The adapter is only read by calls, so concurrent uploads keep their own statistics.
TEST_F(DriveUploadTest, ConcurrentUploadsOwnTheirStatistics) {
  // The handler answers with the request body's size, so each thread can check that its result
  // describes its own request: the media body is the raw content, 100 + i bytes.
  doer_.SetHandler([](const testing::SentRequest& r) {
    return Reply(200, qor::StrCat(R"({"id":"f)", r.body.size(), R"("})"));
  });
  constexpr int kCalls = 8;
  std::vector<qor::Result<domain::Result>> results(
      kCalls, qor::Fail(qor::ErrorKind::kInternal, "unset"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      const domain::Invocation inv =
          Upload(kDriveCreate, DriveArguments(std::string(100 + i, 'x')));
      results[i] = adapter_->Invoke(qor::Ctx::Background(), inv);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    EXPECT_EQ(results[i]->Attempts, 1);
    EXPECT_EQ(results[i]->RequestBytes, 100 + i);
    EXPECT_EQ(results[i]->Data, qor::StrCat(R"({"id":"f)", 100 + i, R"("})"));
  }
}

// A Range "bytes=0-N" gives N + 1 and an empty one gives 0; it must start at 0, match exactly (no
// newline, no space form) and not overflow, and N must be below total with N + 1 at most maximum
// (bytes=0-5 with maximum 5 asks for 6). Recovery refuses an offset that goes back, allows three
// rounds in a row without progress and refuses the fourth, and any progress resets the counter to
// 0.
TEST(DriveUploadPieces, NextOffsetAndRecovery) {
  struct Case {
    const char* header;
    std::int64_t total;
    std::int64_t maximum;
    std::int64_t next;  // -1: refused
  };
  const Case kCases[] = {
      {"", 10, 5, 0},
      {"bytes=0-4", 10, 5, 5},
      {"bytes=0-5", 10, 5, -1},
      {"bytes=0-9", 10, 10, 10},
      {"bytes=0-10", 10, 20, -1},
      {"bytes=1-4", 10, 5, -1},
      {"bytes=0-4\n", 10, 5, -1},
      {"bytes 0-4", 10, 5, -1},
      {"bytes=0-99999999999999999999", 10, 5, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    auto next = nextDriveUploadOffset(c.header, c.total, c.maximum);
    if (c.next < 0) {
      EXPECT_FALSE(next);
    } else {
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(*next, c.next);
    }
  }
  int noProgress = 0;
  EXPECT_FALSE(recoveredDriveOffset(5, 4, noProgress));
  for (int round = 1; round <= 3; ++round) EXPECT_TRUE(recoveredDriveOffset(5, 5, noProgress));
  EXPECT_EQ(noProgress, 3);
  EXPECT_FALSE(recoveredDriveOffset(5, 5, noProgress));
  noProgress = 2;
  EXPECT_TRUE(recoveredDriveOffset(5, 6, noProgress));
  EXPECT_EQ(noProgress, 0);
}

}  // namespace
}  // namespace portlatch::providers
