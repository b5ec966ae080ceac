/*
 * Tests the resumable Drive upload against scripted replies: each Step played into doer_ answers
 * one request in order, and the checks read back the Content-Range of every PUT, the delays the
 * adapter slept, that no step was left over, and the outcome. kTotal of 655360 bytes with
 * 262144-byte chunks gives three slices, C1, C2 and C3, and each probe shows as kProbe. Further
 * tests pin the default 8 MiB chunking, every Location rule, the update's own session path,
 * cancellation during a retry wait and the exact error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/drive_test_calls.hpp"
#include "services/portlatch/internal/providers/drive_upload.hpp"

namespace portlatch::providers {
namespace {

using namespace std::chrono_literals;
using testing::DriveArguments;
using testing::ExpectOutcome;
using testing::FailureOf;
using testing::kDriveCreate;
using testing::kDriveUpdate;
using testing::Reply;
using testing::Step;

constexpr std::int64_t kChunk = 256 << 10;
// 655360 bytes: two 262144-byte chunks and a last one of 131072.
constexpr std::int64_t kTotal = 640 << 10;  // two whole chunks and a short one
const std::string kSession =
    "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=u1";
const std::string kFile = R"({"id":"file-9","name":"big.bin"})";

// A 200 that opens the session; the Location defaults to an accepted session URL on the APIs host.
Step Opened(std::string location = kSession) { return Reply(200, "", {{"Location", location}}); }
// 308 acknowledging bytes 0 to last.
Step Ack(std::int64_t last) {
  // The adapter takes 'bytes=0-last' as the next offset last + 1.
  return Reply(308, "", {{"Range", qor::StrCat("bytes=0-", last)}});
}
// X-GUploader-UploadID is what a successful result reports as ProviderID, as
// TwelveMiBInEightMiBChunks expects with up-7.
Step Done() { return Reply(201, kFile, {{"X-GUploader-UploadID", "up-7"}}); }

// Builds a Content-Range the way the adapter must send it; total defaults to kTotal.
std::string Range(std::int64_t first, std::int64_t last, std::int64_t total = kTotal) {
  return qor::StrCat("bytes ", first, "-", last, "/", total);
}
// C1 is 'bytes 0-262143/655360', C2 'bytes 262144-524287/655360', C3 'bytes 524288-655359/655360'.
const std::string C1 = Range(0, kChunk - 1);
const std::string C2 = Range(kChunk, 2 * kChunk - 1);
const std::string C3 = Range(2 * kChunk, kTotal - 1);
const std::string kProbe = qor::StrCat("bytes */", kTotal);

std::string Content(std::int64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  // Letters a to z repeating, so content of any size can be rebuilt for comparison.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

class DriveResumableTest : public testing::DriveFixture {
 protected:
  // Every test uses 256 KiB chunks unless it calls Build again.
  void SetUp() override { Build({.DriveResumableChunkBytes = kChunk}); }

  domain::Invocation Resumable(std::int64_t size, std::string_view operation = kDriveCreate,
                               std::string_view more = {}) const {
    // Requests the resumable mode explicitly; more appends further argument text such as a
    // file_id.
    return Upload(operation,
                  DriveArguments(Content(size), qor::StrCat(R"(,"upload_mode":"resumable")", more),
                                 "application/octet-stream"));
  }

  // The Content-Range of every PUT, in order.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const auto& r : doer_.requests()) {
      // Only PUTs: the request that opens the session has no Content-Range and is left out.
      if (r.method == "PUT") out.push_back(r.Header("Content-Range"));
    }
    return out;
  }
};

TEST_F(DriveResumableTest, Exchanges) {
  // One scripted exchange: steps in play order, the expected PUT ranges and sleeps, and the
  // outcome, where an empty kind means success.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // The Content-Range of each PUT in order, probes included as kProbe.
    std::vector<std::string> ranges;
    // Sleeps in order; a probe's retries count from attempt 1, so a lost chunk followed by three
    // lost probes sleeps 200ms, 200ms, 400ms.
    std::vector<qor::Nanos> delays;
    std::string kind;  // empty: success
    // The status the outcome carries, 0 when no answer came back, as after lost requests or a
    // second 404.
    std::int64_t status;
  };
  // A 308 without Range acknowledges nothing, so the offset stays at 0.
  const Step noRange = Reply(308);
  // Delays double from 200ms per attempt. In the 429 case each round waits noProgress + 1 before
  // its probe and noProgress after a stalled probe, giving 200, 200, 400, 400, 800, 800, then 1600
  // before the fourth stall fails with 429. In 'half a chunk acknowledged', Ack(131071) moves the
  // offset to 131072, so the next slice is 131072-393215 and no wait happens because progress was
  // made.
  const Case kCases[] = {
      {"three chunks", {Opened(), Ack(kChunk - 1), Ack(2 * kChunk - 1), Done()}, {C1, C2, C3},
       {}, "", 201},
      {"half a chunk acknowledged resumes there without a wait",
       {Opened(), Ack(kChunk / 2 - 1), Ack(kChunk / 2 + kChunk - 1), Done()},
       {C1, Range(kChunk / 2, kChunk / 2 + kChunk - 1), Range(kChunk / 2 + kChunk, kTotal - 1)},
       {}, "", 201},
      {"no Range four times in a row", {Opened(), noRange, noRange, noRange, noRange},
       {C1, C1, C1, C1}, {200ms, 400ms, 800ms}, "resumable_no_progress", 308},
      {"a Range not starting at 0", {Opened(), Reply(308, "", {{"Range", "bytes=1-100"}})}, {C1},
       {}, "invalid_resumable_range", 308},
      {"a Range beyond what was sent", {Opened(), Ack(kChunk)}, {C1}, {},
       "invalid_resumable_range", 308},
      {"a Range before the offset", {Opened(), Ack(kChunk - 1), Ack(100)}, {C1, C2}, {},
       "invalid_resumable_range", 308},
      {"a chunk 404 restarts from byte 0 in a new session",
       {Opened(), Reply(404), Opened(), Ack(kChunk - 1), Ack(2 * kChunk - 1), Done()},
       {C1, C1, C2, C3}, {}, "", 201},
      {"a second 404 ends the upload", {Opened(), Ack(kChunk - 1), Reply(404), Opened(),
                                        Reply(404)},
       {C1, C2, C1}, {}, "resumable_session_expired", 0},
      {"opening 503 then 200", {Reply(503), Opened(), Ack(kChunk - 1), Ack(2 * kChunk - 1),
                                Done()},
       {C1, C2, C3}, {200ms}, "", 201},
      {"opening 503 three times", {Reply(503), Reply(503), Reply(503)}, {}, {200ms, 400ms},
       "provider_error", 503},
      {"opening lost three times", {Step::Lost(), Step::Lost(), Step::Lost()}, {},
       {200ms, 400ms}, "network_error", 0},
      {"opening 404 is an ordinary failure", {Reply(404)}, {}, {}, "provider_error", 404},
      {"200 before the last chunk", {Opened(), Reply(200, kFile)}, {C1}, {},
       "provider_operation_error", 200},
      {"a completing body that is no clean object",
       {Opened(), Ack(kChunk - 1), Ack(2 * kChunk - 1), Reply(201, R"({"error":{"code":1}})")},
       {C1, C2, C3}, {}, "provider_operation_error", 201},
      {"a lost last chunk found complete by the probe",
       {Opened(), Ack(kChunk - 1), Ack(2 * kChunk - 1), Step::Lost(), Done()},
       {C1, C2, C3, kProbe}, {200ms}, "", 201},
      {"a lost middle chunk acknowledged by the probe continues without a second wait",
       {Opened(), Step::Lost(), Ack(kChunk - 1), Ack(2 * kChunk - 1), Done()},
       {C1, kProbe, C2, C3}, {200ms}, "", 201},
      {"a failing chunk waits its Retry-After, twice when the probe shows no progress",
       {Opened(), Reply(503, "", {{"Retry-After", "1"}}), Reply(308), Ack(kChunk - 1),
        Ack(2 * kChunk - 1), Done()},
       {C1, kProbe, C1, C2, C3}, {1s, 1s}, "", 201},
      {"a probe that goes back", {Opened(), Ack(kChunk - 1), Step::Lost(), Reply(308)},
       {C1, C2, kProbe}, {200ms}, "resumable_no_progress", 0},
      {"a probe lost three times", {Opened(), Step::Lost(), Step::Lost(), Step::Lost(),
                                    Step::Lost()},
       {C1, kProbe, kProbe, kProbe}, {200ms, 200ms, 400ms}, "network_error", 0},
      {"a probe answering 404 restarts",
       {Opened(), Step::Lost(), Reply(404), Opened(), Ack(kChunk - 1), Ack(2 * kChunk - 1),
        Done()},
       {C1, kProbe, C1, C2, C3}, {200ms}, "", 201},
      {"a probe complete before the last chunk", {Opened(), Step::Lost(), Reply(200, kFile)},
       {C1, kProbe}, {200ms}, "provider_operation_error", 200},
      {"a probe claiming more than was sent", {Opened(), Step::Lost(), Ack(kChunk)},
       {C1, kProbe}, {200ms}, "invalid_resumable_range", 308},
      {"a final 308 and a probe 308", {Opened(), Ack(kChunk - 1), Ack(2 * kChunk - 1),
                                       Ack(kTotal - 1), Ack(kTotal - 1)},
       {C1, C2, C3, kProbe}, {}, "resumable_no_completion", 308},
      {"a final 308 and a completing probe", {Opened(), Ack(kChunk - 1), Ack(2 * kChunk - 1),
                                              Ack(kTotal - 1), Done()},
       {C1, C2, C3, kProbe}, {}, "", 201},
      {"a chunk answered 400", {Opened(), Reply(400)}, {C1}, {}, "provider_error", 400},
      {"a chunk answered 429 three rounds without progress",
       {Opened(), Reply(429), Reply(308), Reply(429), Reply(308), Reply(429), Reply(308),
        Reply(429), Reply(308)},
       {C1, kProbe, C1, kProbe, C1, kProbe, C1, kProbe},
       {200ms, 200ms, 400ms, 400ms, 800ms, 800ms, 1600ms}, "resumable_no_progress", 429},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again so each case starts with a fresh adapter before its steps are played.
    SetUp();
    doer_.Reset();
    doer_.Play(c.steps);
    auto result = adapter_->Invoke(qor::Ctx::Background(), Resumable(kTotal));
    EXPECT_EQ(Ranges(), c.ranges);
    EXPECT_EQ(delays(), c.delays);
    // Every scripted step must be consumed; a leftover step means the adapter stopped earlier than
    // the case expects.
    EXPECT_EQ(doer_.pending(), 0u);
    // Each request sent is one attempt, so the request count is the expected attempt count.
    const std::int64_t attempts = static_cast<std::int64_t>(doer_.requests().size());
    if (const domain::Result* r = ExpectOutcome(result, c.kind, c.status, attempts)) {
      EXPECT_EQ(r->Data, kFile);
      // Successful cases must report the resumable transport and idempotency_applied as true.
      EXPECT_EQ(r->Metadata.at("upload_transport"), "resumable");
      EXPECT_EQ(r->Metadata.at("idempotency_applied"), "true");
    }
  }
}

// The default limits: 12 MiB in chunks of 8 MiB.
TEST_F(DriveResumableTest, TwelveMiBInEightMiBChunks) {
  // Default options: 12 MiB of content with metadata and no upload_mode still goes resumable, in
  // one 8388608-byte chunk and a 4194304-byte rest.
  Build({});
  constexpr std::int64_t kTwelve = 12 << 20;
  constexpr std::int64_t kEight = 8 << 20;
  // One Ack suffices: it acknowledges the first slice, and the second and last slice finishes with
  // 201.
  doer_.Play({Opened(), Ack(kEight - 1), Done()});
  auto result = adapter_->Invoke(
      qor::Ctx::Background(),
      Upload(kDriveCreate, DriveArguments(Content(kTwelve), R"(,"metadata":{"name":"big.bin"})",
                                          "application/octet-stream")));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Metadata.at("upload_transport"), "resumable");
  EXPECT_EQ(result->ProviderID, "up-7");
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes 0-8388607/12582912",
                                                "bytes 8388608-12582911/12582912"}));
  const auto sent = doer_.requests();
  ASSERT_EQ(sent.size(), 3u);
  const testing::SentRequest& open = sent[0];
  EXPECT_EQ(open.method, "POST");
  EXPECT_EQ(open.url, "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable");
  EXPECT_EQ(open.body, R"({"name":"big.bin"})");
  EXPECT_EQ(open.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(open.Header("X-Upload-Content-Type"), "application/octet-stream");
  // 12 << 20 is 12582912, the size announced before any content is sent.
  EXPECT_EQ(open.Header("X-Upload-Content-Length"), "12582912");
  EXPECT_EQ(open.Header("Authorization"), "Bearer s3cr3t-token");
  const std::string content = Content(kTwelve);
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].url, kSession);
  EXPECT_EQ(sent[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(sent[1].body == content.substr(0, kEight));
  EXPECT_TRUE(sent[2].body == content.substr(kEight));
  // The metadata body plus the content, each counted once.
  EXPECT_EQ(result->RequestBytes, static_cast<std::int64_t>(open.body.size()) + kTwelve);
  // One POST and two PUTs.
  EXPECT_EQ(result->Attempts, 3);
}

TEST_F(DriveResumableTest, SessionLocation) {
  const std::string upload = "https://www.googleapis.com/upload/drive/v3/files";
  struct Case {
    std::string name;
    qor::net::HeaderFields headers;
    bool accepted;
  };
  // The length limit is inclusive, 4096 bytes passing and 4097 failing; parameter order does not
  // matter, but duplicates and extra keys fail.
  const Case kCases[] = {
      {"the APIs host", {{"Location", kSession}}, true},
      {"the content host, parameters in either order",
       {{"Location", "https://content.googleapis.com/upload/drive/v3/files?upload_id=u1&"
                     "uploadType=resumable"}},
       true},
      {"an explicit port", {{"Location", "https://www.googleapis.com:443/upload/drive/v3/files?"
                                         "uploadType=resumable&upload_id=u1"}},
       false},
      {"a fragment", {{"Location", kSession + "#x"}}, false},
      {"another path",
       {{"Location", "https://www.googleapis.com/upload/drive/v3/other?uploadType=resumable&"
                     "upload_id=u1"}},
       false},
      {"an escaped slash",
       {{"Location", "https://www.googleapis.com/upload/drive%2Fv3/files?uploadType=resumable&"
                     "upload_id=u1"}},
       false},
      {"user information",
       {{"Location", "https://u:p@www.googleapis.com/upload/drive/v3/files?uploadType="
                     "resumable&upload_id=u1"}},
       false},
      {"plain http",
       {{"Location", "http://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&"
                     "upload_id=u1"}},
       false},
      {"an upper-case host",
       {{"Location", "https://WWW.googleapis.com/upload/drive/v3/files?uploadType=resumable&"
                     "upload_id=u1"}},
       false},
      {"a dot-ended host",
       {{"Location", "https://www.googleapis.com./upload/drive/v3/files?uploadType=resumable&"
                     "upload_id=u1"}},
       false},
      {"another host",
       {{"Location", "https://evil.example/upload/drive/v3/files?uploadType=resumable&"
                     "upload_id=u1"}},
       false},
      {"an address", {{"Location", "https://127.0.0.1/upload/drive/v3/files?uploadType="
                                   "resumable&upload_id=u1"}},
       false},
      {"a third query parameter", {{"Location", kSession + "&alt=json"}}, false},
      {"two upload_id values", {{"Location", kSession + "&upload_id=u2"}}, false},
      {"an upload_id of 4,097 bytes",
       {{"Location", upload + "?uploadType=resumable&upload_id=" + std::string(4097, 'u')}},
       false},
      {"an upload_id of 4,096 bytes",
       {{"Location", upload + "?uploadType=resumable&upload_id=" + std::string(4096, 'u')}},
       true},
      {"an empty upload_id", {{"Location", upload + "?uploadType=resumable&upload_id="}}, false},
      {"another upload type", {{"Location", upload + "?uploadType=media&upload_id=u1"}}, false},
      {"no query", {{"Location", upload}}, false},
      {"two Location fields", {{"Location", kSession}, {"Location", kSession}}, false},
      {"no Location field", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    doer_.Reset();
    // Push queues only the opening reply; the other steps are played only for cases expected to go
    // on.
    doer_.Push(Reply(200, "", c.headers));
    if (c.accepted) doer_.Play({Ack(kChunk - 1), Ack(2 * kChunk - 1), Done()});
    auto result = adapter_->Invoke(qor::Ctx::Background(), Resumable(kTotal));
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error().Message();
      // The first PUT goes to the Location exactly as received, so an accepted value is used
      // unchanged.
      EXPECT_EQ(doer_.requests()[1].url,
                std::string(qor::net::FindHeader(c.headers, "Location").value_or("")));
      continue;
    }
    const domain::ProviderError pe = FailureOf(result);
    // A rejection reports the 200 of the opening answer and stops before any chunk is sent.
    EXPECT_EQ(pe.Kind, "unsafe_resumable_location");
    EXPECT_EQ(pe.StatusCode, 200);
    EXPECT_EQ(doer_.requests().size(), 1u);
  }
}

// The update opens its session with PATCH on its own path, which the location must keep.
TEST_F(DriveResumableTest, UpdateSessionPath) {
  // The update's session must stay on its own file path, so a Location on the create path is
  // refused.
  const std::string own =
      "https://www.googleapis.com/upload/drive/v3/files/f1?uploadType=resumable&upload_id=u1";
  // The first run answers with a Location on the create path.
  doer_.Play({Opened(kSession)});
  auto wrong = adapter_->Invoke(qor::Ctx::Background(),
                                Resumable(kTotal, kDriveUpdate, R"(,"file_id":"f1")"));
  EXPECT_EQ(FailureOf(wrong).Kind, "unsafe_resumable_location");
  doer_.Reset();
  doer_.Play({Opened(own), Ack(kChunk - 1), Ack(2 * kChunk - 1), Done()});
  auto result = adapter_->Invoke(qor::Ctx::Background(),
                                 Resumable(kTotal, kDriveUpdate, R"(,"file_id":"f1")"));
  ASSERT_TRUE(result) << result.error().Message();
  // The update opens its session with PATCH instead of POST.
  EXPECT_EQ(doer_.requests()[0].method, "PATCH");
  EXPECT_EQ(doer_.requests()[1].url, own);
}

TEST_F(DriveResumableTest, CancelDuringAWait) {
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  // Canceling from inside the first sleep makes that wait fail, and the upload returns that error.
  onSleep_ = [cancel = cancel]() mutable { cancel(); };
  // The 308 without Range stalls at offset 0, which brings on the 200ms wait.
  doer_.Play({Opened(), Reply(308)});
  auto result = adapter_->Invoke(ctx, Resumable(kTotal));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(qor::ErrCanceled)) << result.error().Message();
  // Cancellation comes back as the context error, not wrapped as a provider failure.
  EXPECT_EQ(domain::AsProviderError(result.error()), nullptr);
  EXPECT_EQ(delays(), std::vector<qor::Nanos>{200ms});
  // Only the session opening and the first chunk are sent; nothing follows the canceled wait.
  EXPECT_EQ(doer_.requests().size(), 2u);
}

// Calls validateDriveSessionLocation directly to pin each message: no Location, a wrong path, a
// host without www, and a query lacking upload_id.
TEST(DriveSessionLocation, ErrorTexts) {
  const std::string path = "/upload/drive/v3/files";
  struct Case {
    std::vector<std::string_view> values;
    const char* text;
  };
  const Case kCases[] = {
      {{}, "Google Drive resumable Location must occur exactly once"},
      {{"https://www.googleapis.com/x?uploadType=resumable&upload_id=1"},
       "unsafe Google Drive resumable Location"},
      {{"https://googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=1"},
       "unexpected Google Drive resumable host"},
      {{"https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable"},
       "unsafe Google Drive resumable query"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto url = validateDriveSessionLocation(c.values, path);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(), c.text);
  }
}

}  // namespace
}  // namespace portlatch::providers
