/*
 * Runs the native adapter end to end through a real test server: each test signs an upload with
 * PresignPut, sends raw HTTP bytes to the upload route, then checks status, body, headers and the
 * files left under the root directory. Every fixture test runs twice: once with BodyLimitFor
 * installed so the handler streams bodies from the connection, and once with buffered bodies. A
 * fake clock sets issue and expiry times, so tests move time by advancing it instead of sleeping.
 * The streamed-only tests hold connections open with partial bodies to observe stalls, expiry,
 * per-object waiting and the reception bound.
 */
#include "services/keelhouse/internal/filestorage/native_adapter.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/net/test_util.hpp"

namespace keelhouse::filestorage {
namespace {

using namespace std::chrono_literals;
using qor::net::testing::RawClient;
using qor::net::testing::RawResponse;
namespace fs = std::filesystem;

// Exactly 32 bytes, the shortest key NewNativeAdapter accepts; ConstructionAndSigning shows 31
// bytes is refused.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kBucket = "qor-local-files";
// Must equal the origin passed to Start minus its trailing slashes, because Target cuts exactly
// kOrigin.size() characters off a signed URL.
constexpr std::string_view kOrigin = "http://files.test";

// Creates a unique directory with mkdtemp and, on destruction, removes it with everything inside,
// ignoring removal errors.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "filestorage-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sorted file names, so tests can compare whole listings whatever order the directory yields.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Permission bits only (mode & 0777); 0 when stat fails, so a missing file never matches 0600 or
// 0700.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Size and checksum match body and the URL expires ten minutes after now; tests vary the key,
// intent or single fields from this baseline.
PutObjectRequest Put(std::string_view body, qor::Time now, std::string key = "objects/ab/abcdefghijklmnopqrstuvwxyz") {
  PutObjectRequest r;
  r.bucket = std::string(kBucket);
  r.object_key = std::move(key);
  r.intent_id = "upl_intent0123456789abcdefghij";
  r.content_type = "text/plain";
  r.size_bytes = static_cast<std::int64_t>(body.size());
  r.checksum_sha256 = qor::crypto::Sha256Hex(body);
  r.issued_at = now;
  r.expires_at = now + 10min;
  return r;
}

// The request target of a signed URL.
std::string Target(const PresignedUpload& up) { return up.url.substr(kOrigin.size()); }

// The Content-Length is exact. `extra` goes in as whole header lines before the blank line, so it
// must end in CRLF.
std::string PutText(std::string_view target, std::string_view content_type, std::string_view body,
                    std::string_view extra = "") {
  return qor::StrCat("PUT ", target, " HTTP/1.1\r\nHost: files.test\r\nContent-Type: ",
                     content_type, "\r\nContent-Length: ", body.size(), "\r\n", extra, "\r\n",
                     body);
}

// A request announcing `length` bytes of which only the first `sent` follow.
std::string PartialPutText(std::string_view target, std::string_view body, std::size_t sent) {
  // Content-Length announces the full body, so the server keeps waiting for the rest; this is how
  // the tests produce stalled or unfinished receptions.
  return qor::StrCat("PUT ", target,
                     " HTTP/1.1\r\nHost: files.test\r\nContent-Type: text/plain\r\nContent-Length: ",
                     body.size(), "\r\n\r\n", body.substr(0, sent));
}

enum class BodyMode { kStreamed, kBuffered };

// Parameterised by body mode, so every routing, refusal and storage rule is checked on both the
// streamed and the buffered path.
class NativeAdapterTest : public ::testing::TestWithParam<BodyMode> {
 protected:
  void SetUp() override { Start({}); }

  // The server is reset before the adapter because the handler refers to the adapter. Options
  // without a clock get the fixture's fake clock. The origin carries two trailing slashes to
  // exercise their removal.
  void Start(NativeAdapterOptions options) {
    server_.reset();
    adapter_.reset();
    if (!options.clock) options.clock = &clock_;
    auto adapter = NewNativeAdapter(dir_.path() + "/files", std::string(kOrigin) + "//",
                                    std::string(kKey), options);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
    qor::net::ServerOptions server_options;
    // Only streamed mode installs BodyLimitFor; buffered mode keeps the server default, so the
    // handler works from a buffered body.
    if (GetParam() == BodyMode::kStreamed) {
      server_options.body_limit_for = [](const qor::net::Request& req) {
        return NativeAdapter::BodyLimitFor(req, qor::net::BodyLimit{});
      };
    }
    // Requests the adapter does not serve answer 200 "next", which lets tests tell passed-through
    // requests apart.
    server_ = qor::net::testing::StartServer(
        adapter_->Handler([](qor::net::Request&) { return qor::net::Response::Text(200, "next"); }),
        server_options);
    ASSERT_TRUE(server_);
  }

  // On failure this records the error and returns an empty PresignedUpload, so the test goes on
  // and fails at later checks instead of crashing.
  PresignedUpload Sign(const PutObjectRequest& req) {
    auto up = adapter_->PresignPut(qor::Ctx::Background(), req);
    EXPECT_TRUE(up) << up.error().Message();
    return up ? *up : PresignedUpload{};
  }

  // A fresh connection per request, reading one complete response.
  RawResponse Send(std::string_view bytes) {
    RawClient client(server_->port());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.Send(bytes));
    auto res = client.Read();
    EXPECT_TRUE(res) << "no answer";
    return res ? *res : RawResponse{};
  }

  std::string Root() const { return adapter_->root(); }

  // Midnight of a fixed day, so LastModified and the signed times in the expected JSON are exact
  // strings.
  qor::FakeClock clock_{qor::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15))};
  TempDir dir_;
  std::unique_ptr<NativeAdapter> adapter_;
  std::unique_ptr<qor::net::Server> server_;
};

INSTANTIATE_TEST_SUITE_P(Modes, NativeAdapterTest,
                         ::testing::Values(BodyMode::kStreamed, BodyMode::kBuffered),
                         [](const auto& info) {
                           return info.param == BodyMode::kStreamed ? "Streamed" : "Buffered";
                         });

TEST_P(NativeAdapterTest, RoutingAndCrossOrigin) {
  struct Case {
    const char* name;
    const char* request;
    int status;
    const char* body;
    const char* allow_origin;  // null: header absent
    bool preflight_headers;
  };
  // Only the exact path is served: a trailing slash passes to next. A preflight without Origin is
  // allowed but gets no Allow-Origin. A GET reaches signature checking and is refused 401, while
  // still echoing the desktop origin.
  const Case cases[] = {
      {"other path", "GET /api/x HTTP/1.1\r\nHost: a\r\n\r\n", 200, "next", nullptr, false},
      {"trailing slash", "GET /native-files/upload/ HTTP/1.1\r\nHost: a\r\n\r\n", 200, "next",
       nullptr, false},
      {"preflight from the desktop client",
       "OPTIONS /native-files/upload HTTP/1.1\r\nHost: a\r\nOrigin: qor-app://renderer\r\n\r\n",
       204, "", "qor-app://renderer", true},
      {"preflight from another origin",
       "OPTIONS /native-files/upload HTTP/1.1\r\nHost: a\r\nOrigin: https://evil.test\r\n\r\n",
       403, "origin denied\n", nullptr, false},
      {"preflight without origin", "OPTIONS /native-files/upload HTTP/1.1\r\nHost: a\r\n\r\n", 204,
       "", nullptr, true},
      {"get", "GET /native-files/upload?payload=x&signature=y HTTP/1.1\r\nHost: a\r\n\r\n", 401,
       "unauthorized\n", nullptr, false},
      {"get with desktop origin",
       "GET /native-files/upload HTTP/1.1\r\nHost: a\r\nOrigin: qor-app://renderer\r\n\r\n", 401,
       "unauthorized\n", "qor-app://renderer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse res = Send(c.request);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Allow-Origin appears only when the request's Origin is the desktop origin, and then always
    // with Vary: Origin.
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"),
              c.allow_origin ? std::optional<std::string>(c.allow_origin) : std::nullopt);
    if (c.allow_origin) {
      EXPECT_EQ(res.Header("Vary"), "Origin");
    }
    EXPECT_EQ(res.Header("Access-Control-Allow-Methods").has_value(), c.preflight_headers);
    if (c.preflight_headers) {
      EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "PUT");
      EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Content-Type");
    }
    // Every refusal carries nosniff.
    if (c.status >= 400) {
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_P(NativeAdapterTest, RefusedRequestsWriteNothing) {
  const std::string body = "hello, file";
  PresignedUpload up = Sign(Put(body, clock_.Now()));
  const std::string target = Target(up);
  std::string tampered_payload = target;
  // "payload=" is 8 characters, so offset 10 is the third character of the encoded payload;
  // swapping A and B changes exactly one character.
  auto p = tampered_payload.find("payload=") + 10;
  tampered_payload[p] = tampered_payload[p] == 'A' ? 'B' : 'A';
  std::string tampered_signature = target;
  // Changes one character near the end of the signature while keeping its length.
  tampered_signature[tampered_signature.size() - 2] =
      tampered_signature[tampered_signature.size() - 2] == 'A' ? 'B' : 'A';
  const std::string unsigned_target = target.substr(0, target.find("&signature="));
  // Correctly signed with the real key, so the 401 can come only from the 4097-byte length, one
  // over 4096.
  const std::string long_payload = "/native-files/upload?payload=" + std::string(4097, 'a') +
                                   "&signature=" +
                                   qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(kKey, std::string(4097, 'a')));
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  // Each case breaks one rule and keeps everything else valid: signature or payload gives 401, a
  // foreign origin 403, a Content-Type not byte-equal to the signed one 400 "expired or invalid
  // intent", and a body of wrong length or digest 400 "object mismatch".
  const Case cases[] = {
      {"payload changed in one character", PutText(tampered_payload, "text/plain", body), 401,
       "unauthorized\n"},
      {"signature changed", PutText(tampered_signature, "text/plain", body), 401, "unauthorized\n"},
      {"no signature", PutText(unsigned_target, "text/plain", body), 401, "unauthorized\n"},
      {"payload over 4096 bytes", PutText(long_payload, "text/plain", body), 401,
       "unauthorized\n"},
      {"foreign origin", PutText(target, "text/plain", body, "Origin: https://evil.test\r\n"), 403,
       "origin denied\n"},
      {"content type in other case", PutText(target, "Text/Plain", body), 400,
       "expired or invalid intent\n"},
      {"content type with other spacing", PutText(target, "text/ plain", body), 400,
       "expired or invalid intent\n"},
      {"one byte short", PutText(target, "text/plain", body.substr(1)), 400, "object mismatch\n"},
      {"one byte long", PutText(target, "text/plain", body + "!"), 400, "object mismatch\n"},
      {"same length, other bytes", PutText(target, "text/plain", "hello, File"), 400,
       "object mismatch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse res = Send(c.request);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_FALSE(res.Header("ETag"));
    // After every refusal the root must hold no file, temporary files included; on failure the
    // message names a leftover.
    EXPECT_TRUE(ListDir(Root()).empty()) << ListDir(Root()).front();
  }
}

TEST_P(NativeAdapterTest, ExpiredURL) {
  const std::string body = "late bytes";
  PresignedUpload up = Sign(Put(body, clock_.Now()));
  // Advancing exactly the ten minutes set by Put shows the URL is already refused at ExpiresAt
  // itself.
  clock_.Advance(10min);  // exactly at the expiry
  RawResponse res = Send(PutText(Target(up), "text/plain", body));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "expired or invalid intent\n");
  EXPECT_TRUE(ListDir(Root()).empty());
}

TEST_P(NativeAdapterTest, UploadStoresObjectAndMetadata) {
  const std::string body = "the exact bytes";
  PutObjectRequest put = Put(body, clock_.Now());
  PresignedUpload up = Sign(put);
  EXPECT_EQ(up.method, "PUT");
  EXPECT_EQ(up.intent_id, put.intent_id);
  EXPECT_EQ(up.expires_at, put.expires_at);
  // The only header the client must send is the signed Content-Type.
  EXPECT_EQ(up.headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain"}}));
  EXPECT_TRUE(up.url.starts_with("http://files.test/native-files/upload?payload=")) << up.url;

  const std::string digest = qor::crypto::Sha256Hex(body);
  RawResponse first = Send(PutText(Target(up), "text/plain", body,
                                   "Origin: qor-app://renderer\r\n"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  // The ETag is the hex SHA-256 of the body, the same value as the signed checksum.
  EXPECT_EQ(first.Header("ETag"), digest);
  EXPECT_EQ(first.Header("Access-Control-Allow-Origin"), "qor-app://renderer");

  const std::string object = adapter_->ObjectPath(kBucket, put.object_key);
  // File names come from SHA-256 of bucket ":" key, so the key's slashes never become directories
  // and both files sit directly in the root.
  EXPECT_EQ(fs::path(object).filename().string(),
            qor::crypto::Sha256Hex(qor::StrCat(kBucket, ":", put.object_key)));
  EXPECT_EQ(ListDir(Root()), (std::vector<std::string>{fs::path(object).filename().string(),
                                                        fs::path(object).filename().string() + ".json"}));
  EXPECT_EQ(ReadAll(object), body);
  EXPECT_EQ(Mode(object), 0600u);
  EXPECT_EQ(Mode(object + ".json"), 0600u);
  EXPECT_EQ(Mode(Root()), 0700u);
  const std::string meta = ReadAll(object + ".json");
  // Compact JSON in this field order. ChecksumSHA256 is standard base64 of the raw digest, while
  // MetadataSHA256 and ETag are hex. ContentLength is 15 for the 15-byte body, and LastModified is
  // the fake clock's time.
  EXPECT_EQ(meta, qor::StrCat(
                      "{\"Bucket\":\"qor-local-files\",\"ObjectKey\":\"", put.object_key,
                      "\",\"ContentLength\":15,\"ContentType\":\"text/plain\",\"ChecksumSHA256\":\"",
                      qor::crypto::Base64Std(qor::crypto::Sha256(body)), "\",\"MetadataSHA256\":\"",
                      digest, "\",\"MetadataUploadIntent\":\"", put.intent_id, "\",\"ETag\":\"",
                      digest, "\",\"LastModified\":\"2026-12-15T00:00:00Z\"}"));

  auto head = adapter_->HeadObject(qor::Ctx::Background(), kBucket, put.object_key);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->content_length, 15);
  EXPECT_EQ(head->metadata_upload_intent, put.intent_id);
  EXPECT_EQ(head->etag, digest);

  // The same upload again is accepted without touching the files.
  clock_.Advance(1s);
  RawResponse second = Send(PutText(Target(up), "text/plain", body));
  EXPECT_EQ(second.status, 200);
  // Repeating the accepted upload answers 200 without an ETag and leaves the metadata
  // byte-identical, though the clock moved one second.
  EXPECT_FALSE(second.Header("ETag"));
  EXPECT_EQ(ReadAll(object + ".json"), meta);

  // "other bytes!!!!" has the signed length of 15 but other bytes, so it is a mismatch and the
  // stored object stays unchanged.
  RawResponse other = Send(PutText(Target(up), "text/plain", "other bytes!!!!"));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "object mismatch\n");
  EXPECT_EQ(ReadAll(object), body);

  // Another intent under the same key conflicts.
  PutObjectRequest stranger = put;
  stranger.intent_id = "upl_someoneelse0123456789abcdef";
  // Same key and body but another intent id: 409, and still only the object and its metadata file.
  RawResponse conflict = Send(PutText(Target(Sign(stranger)), "text/plain", body));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "object conflict\n");
  EXPECT_EQ(ListDir(Root()).size(), 2u);

  auto stream = adapter_->GetObject(qor::Ctx::Background(), kBucket, put.object_key);
  ASSERT_TRUE(stream);
  std::string read;
  // Reads at most 4 bytes per call until a read returns 0; the final comparison needs each Read to
  // append to `read`.
  while (true) {
    auto n = (*stream)->Read(read, 4);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  EXPECT_EQ(read, body);

  // Deleting removes both files, after which HeadObject reports ErrNotFound.
  ASSERT_TRUE(adapter_->DeleteObject(qor::Ctx::Background(), kBucket, put.object_key));
  EXPECT_TRUE(ListDir(Root()).empty());
  auto gone = adapter_->HeadObject(qor::Ctx::Background(), kBucket, put.object_key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
}

TEST_P(NativeAdapterTest, UnreadableMetadataConflicts) {
  const std::string body = "bytes";
  PutObjectRequest put = Put(body, clock_.Now());
  // Plants a metadata file that does not decode before any upload.
  std::ofstream(adapter_->ObjectPath(kBucket, put.object_key) + ".json") << "{not json";
  RawResponse res = Send(PutText(Target(Sign(put)), "text/plain", body));
  // An undecodable metadata file is treated as a conflict and left in place, and the upload's
  // temporary file is removed as well.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "object conflict\n");
  EXPECT_EQ(ListDir(Root()).size(), 1u);  // the metadata file alone, no temporary file
  auto head = adapter_->HeadObject(qor::Ctx::Background(), kBucket, put.object_key);
  ASSERT_FALSE(head);
  // HeadObject returns the decoding error here, not ErrNotFound.
  EXPECT_FALSE(head.error().Is(ErrNotFound));
}

TEST_P(NativeAdapterTest, NeverStoredObject) {
  const std::string key = "objects/zz/zzzzzzzzzzzzzzzzzzzzzzzzzzzz";
  // Deleting an object that was never stored succeeds, while HeadObject and GetObject both fail.
  EXPECT_TRUE(adapter_->DeleteObject(qor::Ctx::Background(), kBucket, key));
  auto head = adapter_->HeadObject(qor::Ctx::Background(), kBucket, key);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().Is(ErrNotFound));
  EXPECT_FALSE(adapter_->GetObject(qor::Ctx::Background(), kBucket, key));
}

TEST(NativeAdapter, ConstructionAndSigning) {
  TempDir dir;
  // 31 bytes, one below the minimum.
  auto short_key = NewNativeAdapter(dir.path() + "/a", "http://x", std::string(31, 'k'));
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(short_key.error().Is(ErrInvalidRequest));

  qor::FakeClock clock(qor::Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
  // The parent directories b/c are created with the root at mode 0700, and all three trailing
  // slashes are removed from the origin.
  auto adapter = NewNativeAdapter(dir.path() + "/b/c", "http://x///", std::string(kKey),
                                  NativeAdapterOptions{.clock = &clock});
  ASSERT_TRUE(adapter);
  EXPECT_EQ(Mode(dir.path() + "/b/c"), 0700u);

  PutObjectRequest ok = Put("abc", clock.Now());
  auto up = (*adapter)->PresignPut(qor::Ctx::Background(), ok);
  ASSERT_TRUE(up);
  // The payload is unpadded base64url of compact JSON of the request fields, with times in UTC to
  // the second; the signature is HMAC-SHA256 over the encoded payload text, not over the JSON.
  const std::string payload = qor::crypto::Base64UrlRaw(
      "{\"Bucket\":\"qor-local-files\",\"ObjectKey\":\"objects/ab/abcdefghijklmnopqrstuvwxyz\","
      "\"IntentID\":\"upl_intent0123456789abcdefghij\",\"ContentType\":\"text/plain\","
      "\"SizeBytes\":3,\"ChecksumSHA256\":\"" + qor::crypto::Sha256Hex("abc") +
      "\",\"IssuedAt\":\"2026-01-01T00:00:00Z\",\"ExpiresAt\":\"2026-01-01T00:10:00Z\"}");
  const std::string signature = qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(kKey, payload));
  // 32 HMAC bytes encode to 43 unpadded base64url characters.
  EXPECT_EQ(signature.size(), 43u);
  EXPECT_EQ(up->url, "http://x/native-files/upload?payload=" + payload + "&signature=" + signature);

  struct Case {
    const char* name;
    std::int64_t size;
    qor::Nanos expires_in;
    std::size_t checksum_size;
  };
  // Each case breaks one bound: size 0 and 100 MiB + 1 fall outside 1 to kNativeMaximumBytes, an
  // expiry equal to now is not in the future, and 63 characters is not 64.
  const Case cases[] = {
      {"size 0", 0, 10min, 64},
      {"over 100 MiB", kNativeMaximumBytes + 1, 10min, 64},
      {"expires now", 3, 0s, 64},
      {"checksum of 63", 3, 10min, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutObjectRequest req = ok;
    req.size_bytes = c.size;
    req.expires_at = clock.Now() + c.expires_in;
    // The checksum starts with 64 hex characters, so resize leaves it unchanged except in the
    // 63-character case, where it truncates.
    req.checksum_sha256.resize(c.checksum_size, 'a');
    auto r = (*adapter)->PresignPut(qor::Ctx::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidRequest));
  }
  // The upper bound itself is accepted.
  PutObjectRequest largest = ok;
  largest.size_bytes = kNativeMaximumBytes;
  EXPECT_TRUE((*adapter)->PresignPut(qor::Ctx::Background(), largest));
}

// Streamed receptions hold no store-wide lock, end when
// they stall or reach the signed expiry, and leave nothing behind.
class StreamedReceptionTest : public NativeAdapterTest {};

// Streamed mode only, since these tests need the handler to read the body from the open
// connection.
INSTANTIATE_TEST_SUITE_P(Streamed, StreamedReceptionTest, ::testing::Values(BodyMode::kStreamed));

// True once a temporary upload file exists in dir (the reception has begun).
bool WaitForTempFile(const std::string& dir) {
  // Polls up to 5000 times at 1 ms, about five seconds, for a name starting with "upload-".
  for (int i = 0; i < 5000; ++i) {
    for (const auto& name : ListDir(dir)) {
      if (name.starts_with("upload-")) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_P(StreamedReceptionTest, StalledBodyEnds) {
  // Sends 400 of the 1000 announced bytes and then nothing; after 100 ms without a byte the
  // reception ends with 400 and removes its temporary file.
  Start(NativeAdapterOptions{.stall_timeout = 100ms});
  const std::string body(1000, 'x');
  PresignedUpload up = Sign(Put(body, clock_.Now()));
  RawClient client(server_->port());
  ASSERT_TRUE(client.Send(PartialPutText(Target(up), body, 400)));
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "object mismatch\n");
  EXPECT_TRUE(ListDir(Root()).empty());
}

TEST_P(StreamedReceptionTest, ReceptionEndsAtSignedExpiry) {
  const std::string body(1000, 'x');
  PresignedUpload up = Sign(Put(body, clock_.Now()));
  clock_.Advance(10min - 150ms);  // 150 ms of the window left, far below the stall timeout
  RawClient client(server_->port());
  // Only 10 of the 1000 bytes are sent, and the answer must come without the client sending more
  // or closing.
  ASSERT_TRUE(client.Send(PartialPutText(Target(up), body, 10)));
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "object mismatch\n");
  EXPECT_TRUE(ListDir(Root()).empty());
}

TEST_P(StreamedReceptionTest, StalledUploadDelaysOnlyItsOwnObject) {
  const std::string stalled_body(1000, 's');
  // Distinct keys put the two uploads under different objects, so only the stalled object's
  // operations should wait.
  PutObjectRequest stalled = Put(stalled_body, clock_.Now(), "objects/st/stalledstalledstalledstalled");
  RawClient stalled_client(server_->port());
  ASSERT_TRUE(stalled_client.Send(
      PartialPutText(Target(Sign(stalled)), stalled_body, 100)));
  ASSERT_TRUE(WaitForTempFile(Root()));

  // Another object uploads and is inspected while the stalled body is still being received.
  const std::string body = "another object";
  PutObjectRequest other = Put(body, clock_.Now(), "objects/ot/otherotherotherotherother");
  RawResponse res = Send(PutText(Target(Sign(other)), "text/plain", body));
  EXPECT_EQ(res.status, 200);
  auto head = adapter_->HeadObject(qor::Ctx::Background(), kBucket, other.object_key);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->metadata_sha256, qor::crypto::Sha256Hex(body));

  // Inspecting the stalled object waits for its upload to end.
  auto waiting = std::async(std::launch::async, [&] {
    return adapter_->HeadObject(qor::Ctx::Background(), kBucket, stalled.object_key);
  });
  // No result after 100 ms shows HeadObject is held by the stalled object's upload.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // Sending the remaining 900 bytes completes that upload, which releases the waiting HeadObject;
  // it then sees the 1000-byte object.
  ASSERT_TRUE(stalled_client.Send(stalled_body.substr(100)));
  auto stalled_res = stalled_client.Read();
  ASSERT_TRUE(stalled_res);
  EXPECT_EQ(stalled_res->status, 200);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto stalled_head = waiting.get();
  ASSERT_TRUE(stalled_head) << stalled_head.error().Message();
  EXPECT_EQ(stalled_head->content_length, 1000);
  // Two objects with an object file and a metadata file each: four entries, no temporary file.
  EXPECT_EQ(ListDir(Root()).size(), 4u);
}

TEST_P(StreamedReceptionTest, ContinueBeforeTheBody) {
  const std::string body = "sent after 100 Continue";
  PresignedUpload up = Sign(Put(body, clock_.Now()));
  RawClient client(server_->port());
  // Headers only, with Expect: 100-continue; the handler must send the interim 100 before the
  // client sends the body.
  ASSERT_TRUE(client.Send(qor::StrCat(
      "PUT ", Target(up), " HTTP/1.1\r\nHost: files.test\r\nContent-Type: text/plain\r\n",
      "Content-Length: ", body.size(), "\r\nExpect: 100-continue\r\n\r\n")));
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send(body));
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("ETag"), qor::crypto::Sha256Hex(body));
}

TEST_P(StreamedReceptionTest, ReceptionsBeyondTheBoundWait) {
  // One reception thread, which the first upload occupies by stalling after 10 of its 100 bytes.
  Start(NativeAdapterOptions{.max_receptions = 1});
  const std::string first_body(100, 'a');
  PutObjectRequest first = Put(first_body, clock_.Now(), "objects/fi/firstfirstfirstfirstfirst");
  RawClient first_client(server_->port());
  ASSERT_TRUE(first_client.Send(PartialPutText(Target(Sign(first)), first_body, 10)));
  ASSERT_TRUE(WaitForTempFile(Root()));

  const std::string second_body = "second";
  PutObjectRequest second = Put(second_body, clock_.Now(), "objects/se/secondsecondsecondsecond");
  RawClient second_client(server_->port());
  ASSERT_TRUE(second_client.Send(PutText(Target(Sign(second)), "text/plain", second_body)));
  auto second_done = std::async(std::launch::async, [&] { return second_client.Read(); });
  // The complete second upload still gets no answer while the only thread is busy.
  EXPECT_EQ(second_done.wait_for(100ms), std::future_status::timeout);

  first_client.Close();  // the first reception ends at the end of its stream
  // Once the first stream closes the thread is free, and the waiting second reception finishes
  // with 200.
  ASSERT_EQ(second_done.wait_for(5s), std::future_status::ready);
  auto res = second_done.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace keelhouse::filestorage
