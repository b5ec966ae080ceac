// Drive uploads through the real HTTP client to a loopback HTTPS stand-in answering for the
// Google APIs host, so the multipart body, the session headers and every Content-Range are
// seen as they go on the wire.

#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/net/client.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/drive_test_calls.hpp"

namespace portlatch::providers {
namespace {

using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

constexpr std::string_view kSessionTarget =
    "/upload/drive/v3/files?uploadType=resumable&upload_id=s1";

// Drive as the stand-in plays it: a multipart create answers its file, a resumable create
// opens a session, and each chunk is acknowledged up to its last byte until the last one.
StandinReply Drive(const StandinRequest& r) {
  StandinReply reply;
  // Every reply, whatever the branch, carries X-Request-Id req-1, which MultipartOnTheWire expects
  // back as ProviderID.
  reply.headers = {{"Content-Type", "application/json"}, {"X-Request-Id", "req-1"}};
  if (r.method == "POST" && r.target == "/upload/drive/v3/files?uploadType=multipart") {
    reply.body = R"({"id":"m1"})";
    return reply;
  }
  if (r.method == "POST" && r.target == "/upload/drive/v3/files?uploadType=resumable") {
    // An absolute https URL on the APIs host with a single resumable query and an upload_id, the
    // one shape the adapter's Location check accepts.
    reply.headers.push_back(
        {"Location", qor::StrCat("https://", domain::kGoogleAPIsHost, kSessionTarget)});
    return reply;
  }
  if (r.method == "PUT" && r.target == kSessionTarget) {
    // "bytes first-last/total"
    const std::string range(r.Header("Content-Range").value_or(""));
    const std::size_t dash = range.find('-');
    const std::size_t slash = range.find('/');
    std::int64_t last = 0;
    std::int64_t total = 0;
    if (dash != std::string::npos && slash != std::string::npos) {
      std::from_chars(range.data() + dash + 1, range.data() + slash, last);
      std::from_chars(range.data() + slash + 1, range.data() + range.size(), total);
    }
    // Completion is judged by the chunk's own range: 'bytes 524288-614406/614407' gives 614406 + 1
    // == 614407 and answers 201 with the file.
    if (last + 1 == total) {
      reply.status = 201;
      reply.body = R"({"id":"r1"})";
      return reply;
    }
    reply.status = 308;
    // Acknowledging exactly the chunk's last byte, e.g. 'bytes=0-262143' for the first chunk, lets
    // the adapter go on at 262144 without a probe or a wait.
    reply.headers.push_back({"Range", qor::StrCat("bytes=0-", last)});
    return reply;
  }
  // Any other method or target gets 404, which for a chunk PUT would make the adapter open a new
  // session.
  reply.status = 404;
  return reply;
}

class DriveLoopbackTest : public testing::DriveFixture {
 protected:
  void SetUp() override {
    const std::vector<std::string> hosts = {std::string(domain::kGoogleAPIsHost)};
    auto tls = qor::testkit::StandinTls::SelfSigned(hosts);
    ASSERT_TRUE(tls) << tls.error().Message();
    ASSERT_TRUE(standin_.StartTls(*tls));
    standin_.SetHandler(Drive);
    qor::net::ClientOptions options;
    // Trusts the generated certificate so the handshake for the Google APIs host name can succeed
    // against this server.
    options.ca_pem = tls->cert_pem;
    // Routes the host on port 443 to the loopback port, so URLs keep the real host name while
    // connections land on this server.
    options.pinned.push_back({hosts.front(), 443, "127.0.0.1", standin_.port()});
    auto client = qor::net::Client::Create(options);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    net_ = std::make_unique<testing::ClientDoer>(*client_);
    Build({});
    // Chunks of 256 KiB (262144 bytes) split the 614407-byte upload in ResumableOnTheWire into
    // three PUTs.
    auto adapter = NewHTTPAdapterWithOptions(driveManifest(), net_.get(),
                                             {.DriveResumableChunkBytes = 256 << 10});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    wire_ = std::move(*adapter);
    // A sleeper that returns at once keeps any retry delay from slowing the test.
    wire_->WithSleeper([](const qor::Ctx&, qor::Nanos) { return qor::Ok(); });
    // Fixed random bytes make the multipart boundary predictable: the tests expect it to be 30
    // bytes of 0x5a written as the hex "5a" thirty times.
    wire_->WithRandom([](std::size_t n) {
      return qor::Result<std::string>(std::string(n, '\x5a'));
    });
  }

  // Bounds each Invoke at 20 seconds so a stalled exchange fails the test instead of hanging it.
  static qor::Ctx Deadline() {
    return qor::Ctx::Background().WithTimeout(std::chrono::seconds(20));
  }

  qor::testkit::StandinHttp standin_;
  // Declared before net_ and wire_, which borrow it, so it is destroyed after them.
  std::unique_ptr<qor::net::Client> client_;
  std::unique_ptr<testing::ClientDoer> net_;
  std::unique_ptr<HTTPAdapter> wire_;
};

TEST_F(DriveLoopbackTest, MultipartOnTheWire) {
  auto result = wire_->Invoke(
      Deadline(), Upload(testing::kDriveCreate,
                         testing::DriveArguments("a\r\nb", R"(,"metadata":{"name":"n.txt"})")));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Data, R"({"id":"m1"})");
  EXPECT_EQ(result->ProviderID, "req-1");
  const std::vector<StandinRequest> requests = standin_.requests();
  // The small upload goes out as a single multipart POST, with no session.
  ASSERT_EQ(requests.size(), 1u);
  const StandinRequest& sent = requests.front();
  std::string hex;  // the boundary: 30 bytes of 0x5a
  for (int i = 0; i < 30; ++i) hex += "5a";
  EXPECT_EQ(sent.Header("Host"), domain::kGoogleAPIsHost);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer s3cr3t-token");
  EXPECT_EQ(sent.Header("Content-Type"), "multipart/related; boundary=" + hex);
  EXPECT_EQ(sent.body, "--" + hex + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                           R"({"name":"n.txt"})" + "\r\n--" + hex +
                           "\r\nContent-Type: text/plain\r\n\r\na\r\nb\r\n--" + hex + "--\r\n");
  // Both the length header and RequestBytes must match the body exactly as the server received it.
  EXPECT_EQ(sent.Header("Content-Length"), std::to_string(sent.body.size()));
  EXPECT_EQ(result->RequestBytes, static_cast<std::int64_t>(sent.body.size()));
}

TEST_F(DriveLoopbackTest, ResumableOnTheWire) {
  // 614407 bytes: two full 262144-byte chunks and a last one of 90119 bytes.
  constexpr std::size_t kTotal = (600 << 10) + 7;
  std::string content(kTotal, '\0');
  // Byte i is i * 7 truncated to char, so a chunk cut at the wrong offset would not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto result = wire_->Invoke(
      Deadline(), Upload(testing::kDriveCreate,
                         testing::DriveArguments(content, R"(,"upload_mode":"resumable")",
                                                 "application/octet-stream")));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Data, R"({"id":"r1"})");
  EXPECT_EQ(result->ProviderStatus, 201);
  // One session POST plus three PUTs; each chunk is acknowledged through its own last byte, so no
  // probe is sent.
  EXPECT_EQ(result->Attempts, 4);
  const std::vector<StandinRequest> requests = standin_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const StandinRequest& open = requests[0];
  EXPECT_EQ(open.method, "POST");
  EXPECT_EQ(open.target, "/upload/drive/v3/files?uploadType=resumable");
  // No metadata in the arguments, so the session opens with the empty JSON object '{}'.
  EXPECT_EQ(open.body, "{}");
  EXPECT_EQ(open.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(open.Header("X-Upload-Content-Type"), "application/octet-stream");
  EXPECT_EQ(open.Header("X-Upload-Content-Length"), std::to_string(kTotal));
  EXPECT_EQ(open.Header("Authorization"), "Bearer s3cr3t-token");
  const std::vector<std::string> ranges = {"bytes 0-262143/614407", "bytes 262144-524287/614407",
                                           "bytes 524288-614406/614407"};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(ranges[i]);
    const StandinRequest& chunk = requests[i + 1];
    EXPECT_EQ(chunk.method, "PUT");
    EXPECT_EQ(chunk.target, kSessionTarget);
    EXPECT_EQ(chunk.Header("Host"), domain::kGoogleAPIsHost);
    EXPECT_EQ(chunk.Header("Content-Range"), ranges[i]);
    EXPECT_EQ(chunk.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(chunk.Header("Authorization"), "Bearer s3cr3t-token");
    const std::size_t first = i * (256 << 10);
    // substr stops at the end of content, so for the third chunk this compares the remaining 90119
    // bytes.
    EXPECT_TRUE(chunk.body == content.substr(first, 256 << 10));
  }
  // The two extra bytes are the '{}' session body; each chunk byte is counted once.
  EXPECT_EQ(result->RequestBytes, static_cast<std::int64_t>(kTotal + 2));
}

}  // namespace
}  // namespace portlatch::providers
