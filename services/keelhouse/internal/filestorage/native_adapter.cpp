/*
 * A filesystem object store that takes uploads through signed URLs. PresignPut turns a
 * PutObjectRequest into JSON, encodes it as base64url and signs it with HMAC-SHA256. Serve checks
 * the origin, signature, expiry and content type, then receives the body either from the buffered
 * request or, when BodyLimitFor left the body on the socket, by taking over the connection and
 * queueing a Job for a worker thread. Receive writes the bytes to a temporary file while hashing
 * them, checks size and digest, and then, under the store lock, renames the file into place and
 * writes a JSON metadata file beside it. Uploads, HeadObject and DeleteObject of one object are
 * kept apart by per-object entries in busy_objects.
 */
#include "services/keelhouse/internal/filestorage/native_adapter.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/internal/upgrade.hpp"
#include "libs/net/status.hpp"
#include "libs/text/text.hpp"

namespace keelhouse::filestorage {

// Strict readers of the signed payload and the metadata file (found by the JSON decoder).
void DecodeJson(qor::json::ObjectReader& o, PutObjectRequest& r) {
  // The field names must match the keys EncodePayload writes, or a signed payload would not
  // decode.
  o.Field("Bucket", r.bucket);
  o.Field("ObjectKey", r.object_key);
  o.Field("IntentID", r.intent_id);
  o.Field("ContentType", r.content_type);
  o.Field("SizeBytes", r.size_bytes);
  o.Field("ChecksumSHA256", r.checksum_sha256);
  o.Field("IssuedAt", r.issued_at);
  o.Field("ExpiresAt", r.expires_at);
}

// The field names must match the keys EncodeMetadata writes.
void DecodeJson(qor::json::ObjectReader& o, ObjectMetadata& m) {
  o.Field("Bucket", m.bucket);
  o.Field("ObjectKey", m.object_key);
  o.Field("ContentLength", m.content_length);
  o.Field("ContentType", m.content_type);
  o.Field("ChecksumSHA256", m.checksum_sha256);
  o.Field("MetadataSHA256", m.metadata_sha256);
  o.Field("MetadataUploadIntent", m.metadata_upload_intent);
  o.Field("ETag", m.etag);
  o.Field("LastModified", m.last_modified);
}

namespace {

using qor::Fail;
using qor::net::Request;
using qor::net::Response;
using Steady = std::chrono::steady_clock;

// A payload longer than this is refused before it is signed or decoded.
constexpr std::size_t kMaxPayloadBytes = 4096;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kMinKeyBytes = 32;
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// After answering, the worker drains the client for at most 1 second or 1 MiB.
constexpr auto kDrainTimeout = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 1 << 20;

// ENOENT becomes not-found so callers can tell a missing file apart from other failures; every
// other errno is internal.
qor::Error ErrnoError(std::string_view what, const std::string& path, int err) {
  auto kind = err == ENOENT ? qor::ErrorKind::kNotFound : qor::ErrorKind::kInternal;
  return qor::Error(kind, qor::StrCat(what, " ", path, ": ", std::strerror(err)));
}

// SHA-256 over a stream of chunks.
class Sha256Stream {
 public:
  // Owns an EVP digest context that is freed in the destructor, which is why copying is deleted.
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string FinishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    return qor::crypto::HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "%XX" and "+" as a blank; nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first value of a query parameter; pairs that do not parse are skipped.
std::string QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return {};
}

// The signature covers the base64url form of exactly this text, and Serve decodes it by field
// name.
std::string EncodePayload(const PutObjectRequest& r) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject()
      .Key("Bucket").String(r.bucket)
      .Key("ObjectKey").String(r.object_key)
      .Key("IntentID").String(r.intent_id)
      .Key("ContentType").String(r.content_type)
      .Key("SizeBytes").Int(r.size_bytes)
      .Key("ChecksumSHA256").String(r.checksum_sha256)
      .Key("IssuedAt").Time(r.issued_at)
      .Key("ExpiresAt").Time(r.expires_at)
      .EndObject();
  return out;
}

std::string EncodeMetadata(const ObjectMetadata& m) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject()
      .Key("Bucket").String(m.bucket)
      .Key("ObjectKey").String(m.object_key)
      .Key("ContentLength").Int(m.content_length)
      .Key("ContentType").String(m.content_type)
      .Key("ChecksumSHA256").String(m.checksum_sha256)
      .Key("MetadataSHA256").String(m.metadata_sha256)
      .Key("MetadataUploadIntent").String(m.metadata_upload_intent)
      .Key("ETag").String(m.etag)
      .Key("LastModified").Time(m.last_modified)
      .EndObject();
  return out;
}

// Whole-file read; nullopt with errno set when the file cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Loops over short writes and retries on EINTR; false on any other write error.
bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Where an upload's bytes come from: the buffered request body, or the connection itself.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to max bytes into buf; 0 at the end of the body; an error ends the reception.
  virtual qor::Result<std::size_t> Read(char* buf, std::size_t max) = 0;
};

// Serves the buffered request body and returns 0 once all of it has been handed out.
class MemorySource final : public BodySource {
 public:
  explicit MemorySource(std::string_view body) : rest_(body) {}
  qor::Result<std::size_t> Read(char* buf, std::size_t max) override {
    std::size_t n = std::min(max, rest_.size());
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Reads a body of `length` bytes (its Content-Length) from a socket: bytes already read past
// the header first, then the socket, each wait bounded by the stall timeout and the signed
// expiry.
class SocketSource final : public BodySource {
 public:
  SocketSource(int fd, std::string pending, std::uint64_t length, qor::Nanos stall,
               Steady::time_point deadline, int wake_fd)
      : fd_(fd), pending_(std::move(pending)), left_(length), stall_(stall), deadline_(deadline),
        wake_fd_(wake_fd) {
    // Bytes the server read past the body are cut off, so pending_ can never supply more than
    // Content-Length.
    if (pending_.size() > left_) pending_.resize(static_cast<std::size_t>(left_));
  }

  qor::Result<std::size_t> Read(char* buf, std::size_t max) override {
    // Clamping to left_ stops reading at Content-Length even when the client sends more; once
    // left_ reaches 0, every Read reports the end of the body.
    max = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_));
    if (max == 0) return std::size_t{0};
    auto n = ReadSome(buf, max);
    if (n) left_ -= *n;
    return n;
  }

 private:
  // Serves read-ahead bytes first. stall_end is recomputed on each call, so the stall timeout
  // limits the gap between chunks, not the whole upload. Each poll waits until the earlier of
  // expiry and stall end, and never longer than 60 seconds per round.
  qor::Result<std::size_t> ReadSome(char* buf, std::size_t max) {
    if (offset_ < pending_.size()) {
      std::size_t n = std::min(max, pending_.size() - offset_);
      std::memcpy(buf, pending_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    auto stall_end = Steady::now() + stall_;
    while (true) {
      auto now = Steady::now();
      if (now >= deadline_) return Fail(qor::ErrorKind::kDeadlineExceeded, "upload expired");
      if (now >= stall_end) return Fail(qor::ErrorKind::kDeadlineExceeded, "upload stalled");
      auto until = std::min(deadline_, stall_end);
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait, 60000)));
      if (r < 0 && errno != EINTR) return Fail(qor::ErrorKind::kInternal, "poll failed");
      if (r <= 0) continue;
      // wake_fd only becomes readable in ~Impl, so a worker waiting here notices shutdown at once.
      if (fds[1].revents != 0) return Fail(qor::ErrorKind::kCanceled, "store closing");
      // With MSG_DONTWAIT, a readiness report with no data turns into EAGAIN and a new poll
      // instead of a blocking call. A return of 0 means the peer closed, and Receive then sees a
      // short body.
      ssize_t n = ::recv(fd_, buf, max, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::size_t{0};
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(qor::ErrorKind::kInternal, "receive failed");
    }
  }

  int fd_;
  std::string pending_;
  std::size_t offset_ = 0;
  std::uint64_t left_;
  qor::Nanos stall_;
  Steady::time_point deadline_;
  int wake_fd_;
};

// Sends without blocking and polls for writability until the deadline. MSG_NOSIGNAL keeps a closed
// peer from raising SIGPIPE. Returns false on an error or a passed deadline, and callers do not
// check it.
bool SendAll(int fd, std::string_view bytes, Steady::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    auto now = Steady::now();
    if (now >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(&p, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return false;
  }
  return true;
}

// What a reception ends with.
struct Outcome {
  int status = 200;
  std::string message;  // error text; empty for 200
  std::string etag;     // set when the object was written
};

Outcome Answer(int status, std::string_view message) { return {status, std::string(message), {}}; }

// Besides wrong bytes, kMismatch also covers read and write failures and a per-object lock that
// never freed up before expiry, so all of these reach the client as 400 "object mismatch".
const Outcome kMismatch{400, "object mismatch", {}};
const Outcome kUnavailable{500, "storage unavailable", {}};

}  // namespace

struct NativeAdapter::Impl {
  std::string root;
  std::string origin;
  std::string key;
  const qor::Clock* clock = nullptr;
  qor::Nanos stall_timeout{0};

  std::mutex mu;  // the store lock: check, rename and metadata write, HeadObject, DeleteObject

  // Objects with an upload, head or delete in progress.
  std::mutex objects_mu;
  std::condition_variable objects_cv;
  // Holds object names (see ObjectName), not bucket and key.
  std::unordered_set<std::string> busy_objects;  // guarded by objects_mu

  // Receptions streamed from connections.
  struct Job {
    int fd = -1;
    std::string pending;
    PutObjectRequest put;
    std::optional<std::string> origin;
    // 11 stands for HTTP/1.1 and 10 for HTTP/1.0, which is how SerializeResponse reads it.
    unsigned version = 11;
    bool send_continue = false;
    std::uint64_t length = 0;  // the declared Content-Length
    // The signed expiry, moved onto the steady clock.
    Steady::time_point deadline;
  };
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<Job> jobs;  // guarded by jobs_mu
  bool stopping = false;  // guarded by jobs_mu
  int wake_fd = -1;       // readable once stopping
  std::vector<std::thread> workers;

  // stopping is set under jobs_mu so that take_over stops queueing. The eventfd write wakes
  // workers blocked in poll, notify_all wakes idle ones, and workers are joined before closing the
  // sockets of jobs that never ran.
  ~Impl() {
    {
      std::lock_guard lock(jobs_mu);
      stopping = true;
    }
    if (wake_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(wake_fd, &one, sizeof one);
    }
    jobs_cv.notify_all();
    for (auto& t : workers) t.join();
    for (auto& job : jobs) ::close(job.fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  std::string Sign(std::string_view payload) const {
    return qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(key, payload));
  }

  // Example: bucket "b" and key "k" give the hex SHA-256 of "b:k", so keys containing slashes
  // still become flat file names in root.
  std::string ObjectName(std::string_view bucket, std::string_view object_key) const {
    return qor::crypto::Sha256Hex(qor::StrCat(bucket, ":", object_key));
  }

  // Waits until no other upload, head or delete of the object runs; false when the
  // deadline passed first.
  bool LockObject(const std::string& name, std::optional<Steady::time_point> deadline) {
    std::unique_lock lock(objects_mu);
    while (busy_objects.contains(name)) {
      if (!deadline) {
        objects_cv.wait(lock);
      } else if (objects_cv.wait_until(lock, *deadline) == std::cv_status::timeout &&
                 busy_objects.contains(name)) {
        return false;
      }
    }
    busy_objects.insert(name);
    return true;
  }
  // notify_all, because waiters may be waiting for different names and each one has to check its
  // own.
  void UnlockObject(const std::string& name) {
    {
      std::lock_guard lock(objects_mu);
      busy_objects.erase(name);
    }
    objects_cv.notify_all();
  }
  // Unlocks on scope exit; a null impl turns it off.
  struct ObjectGuard {
    Impl* impl;
    std::string name;
    ~ObjectGuard() {
      if (impl != nullptr) impl->UnlockObject(name);
    }
  };

  Outcome Receive(const PutObjectRequest& put, BodySource& body,
                  std::optional<Steady::time_point> deadline);
  Response Serve(Request& req);
  void Work();
  void RunJob(Job& job);
};

// Steps of one upload once the request is authorized: the body goes to a temporary file
// with no store-wide lock held, then the store lock covers only check, rename and metadata.
Outcome NativeAdapter::Impl::Receive(const PutObjectRequest& put, BodySource& body,
                                     std::optional<Steady::time_point> deadline) {
  const std::string name = ObjectName(put.bucket, put.object_key);
  const std::string object_path = root + "/" + name;
  const std::string meta_path = object_path + ".json";
  // The deadline lets a streamed reception that is waiting behind another upload of the same
  // object give up at signed expiry. Buffered bodies pass nullopt and wait.
  if (!LockObject(name, deadline)) return kMismatch;
  ObjectGuard object_guard{this, name};

  // The temporary file sits in root so the later rename stays on one filesystem. Its name starts
  // with "upload-".
  std::string temp_path = root + "/upload-XXXXXX";
  int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return kUnavailable;
  // Closes the descriptor and unlinks the temporary file on every early return. keep is set only
  // after the rename has taken the file. path refers to temp_path, which outlives the guard.
  struct TempGuard {
    int fd;
    const std::string& path;
    bool keep = false;
    ~TempGuard() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } temp{fd, temp_path};
  if (::fchmod(fd, 0600) != 0) return kUnavailable;

  Sha256Stream hash;
  // Reading one byte past the expected size catches an overlong body: with size 19, a 20-byte body
  // gives total 20, which does not equal 19, so the result is kMismatch and nothing beyond byte 20
  // is read.
  const auto limit = static_cast<std::uint64_t>(put.size_bytes) + 1;
  std::uint64_t total = 0;
  std::vector<char> buf(kChunkBytes);
  while (total < limit) {
    auto n = body.Read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - total)));
    if (!n) return kMismatch;
    if (*n == 0) break;
    if (!WriteAll(fd, buf.data(), *n)) return kMismatch;
    hash.Update(buf.data(), *n);
    total += *n;
  }
  const std::string digest = hash.FinishHex();
  // The expected checksum is lowered, so a hex checksum in upper case still matches the computed
  // digest.
  if (total != static_cast<std::uint64_t>(put.size_bytes) ||
      digest != qor::text::ToLowerAscii(put.checksum_sha256)) {
    return kMismatch;
  }
  // The data is synced before the rename makes the object visible.
  if (::fsync(fd) != 0) return kUnavailable;
  // The descriptor is taken out of the guard before closing so it is not closed twice; the guard
  // will still unlink the file unless keep is set.
  int closing = temp.fd;
  temp.fd = -1;
  if (::close(closing) != 0) return kUnavailable;

  // From here on the store lock makes the metadata check, the rename and the metadata write one
  // step as seen by HeadObject, DeleteObject and other receptions.
  std::lock_guard store_lock(mu);
  // If metadata already exists, only the same intent with the same digest gets 200, with no ETag,
  // and the guard removes the new temporary file. Any other metadata, including metadata that does
  // not parse, gives 409.
  if (auto existing = ReadWholeFile(meta_path)) {
    ObjectMetadata meta;
    qor::Status st = qor::json::Decode(*existing, meta);
    if (st && meta.metadata_upload_intent == put.intent_id && meta.metadata_sha256 == digest) {
      return {200, "", ""};  // the same upload again: the stored files stay as they are
    }
    return Answer(409, "object conflict");
  }
  // rename replaces any object file already at that path, for example one left behind without
  // metadata.
  if (::rename(temp_path.c_str(), object_path.c_str()) != 0) return kUnavailable;
  temp.keep = true;

  ObjectMetadata meta;
  meta.bucket = put.bucket;
  meta.object_key = put.object_key;
  meta.content_length = put.size_bytes;
  meta.content_type = put.content_type;
  auto raw = qor::crypto::HexDecode(digest);
  // checksum_sha256 is stored as base64 of the raw digest, while metadata_sha256 and etag keep the
  // hex form.
  meta.checksum_sha256 = qor::crypto::Base64Std(raw ? *raw : std::string());
  meta.metadata_sha256 = digest;
  meta.metadata_upload_intent = put.intent_id;
  meta.etag = digest;
  meta.last_modified = clock->Now();
  const std::string text = EncodeMetadata(meta);
  int mfd = ::open(meta_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (mfd < 0) return kUnavailable;
  bool ok = ::fchmod(mfd, 0600) == 0 && WriteAll(mfd, text.data(), text.size()) && ::fsync(mfd) == 0;
  // close runs even after a failed write, and its result is folded into ok.
  ok = (::close(mfd) == 0) && ok;
  if (!ok) {
    ::unlink(meta_path.c_str());  // a partial metadata file would read as a conflict forever
    return kUnavailable;
  }
  // The ETag is the hex digest of the stored bytes.
  return {200, "", digest};
}

namespace {

// CORS headers are added only when the request carried an allowed Origin.
Response ToResponse(const Outcome& out, const std::optional<std::string>& origin) {
  Response res;
  if (out.status == 200) {
    res.status = 200;
    if (!out.etag.empty()) res.headers.Set("ETag", out.etag);
  } else {
    res = Response::Error(out.status, out.message);
  }
  if (origin) {
    res.headers.Set("Access-Control-Allow-Origin", *origin);
    res.headers.Set("Vary", "Origin");
  }
  return res;
}

// Any Content-Length or Connection headers in the response are dropped and rewritten: the length
// comes from the body, and Connection is always close because the socket is closed after this one
// answer.
std::string SerializeResponse(const Response& res, unsigned version) {
  std::string out = qor::StrCat(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ", res.status, " ",
                                qor::net::StatusText(res.status), "\r\n");
  for (const auto& f : res.headers.fields()) {
    if (qor::net::EqualsIgnoreCase(f.name, "Content-Length") ||
        qor::net::EqualsIgnoreCase(f.name, "Connection")) {
      continue;
    }
    out += qor::StrCat(f.name, ": ", f.value, "\r\n");
  }
  out += qor::StrCat("Content-Length: ", res.body.size(), "\r\nConnection: close\r\n\r\n", res.body);
  return out;
}

}  // namespace

// stopping is checked before a job is taken, so jobs still queued at shutdown never run; ~Impl
// closes their sockets.
void NativeAdapter::Impl::Work() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(jobs_mu);
      jobs_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    RunJob(job);
  }
}

void NativeAdapter::Impl::RunJob(Job& job) {
  const auto write_deadline = Steady::now() + kWriteTimeout;
  Outcome out = kMismatch;
  // A job whose signed expiry has already passed is not received at all and is answered with
  // kMismatch.
  if (Steady::now() < job.deadline) {
    // 100 Continue is sent only when the client asked for it and has not already sent body bytes.
    if (job.send_continue && job.pending.empty()) {
      SendAll(job.fd, "HTTP/1.1 100 Continue\r\n\r\n", write_deadline);
    }
    SocketSource source(job.fd, std::move(job.pending), job.length, stall_timeout, job.deadline,
                        wake_fd);
    out = Receive(job.put, source, job.deadline);
  }
  SendAll(job.fd, SerializeResponse(ToResponse(out, job.origin), job.version),
          Steady::now() + kWriteTimeout);
  // Half-close and read what the client still sends, so that unread body bytes do not turn
  // the close into a reset that loses the answer.
  ::shutdown(job.fd, SHUT_WR);
  const auto drain_end = Steady::now() + kDrainTimeout;
  std::size_t drained = 0;
  char buf[16384];
  while (drained < kDrainBytes) {
    auto now = Steady::now();
    if (now >= drain_end) break;
    pollfd p{job.fd, POLLIN, 0};
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(drain_end - now).count();
    if (::poll(&p, 1, static_cast<int>(wait)) <= 0) break;
    ssize_t n = ::recv(job.fd, buf, sizeof buf, MSG_DONTWAIT);
    // Stops at end of stream or on an error; EAGAIN and EINTR just poll again.
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
  ::close(job.fd);
}

Response NativeAdapter::Impl::Serve(Request& req) {
  std::optional<std::string> origin;
  if (auto o = req.headers.Get("Origin")) {
    // Only requests with no Origin or with kDesktopOrigin go further; any other origin gets 403
    // before anything else is checked.
    if (*o != kDesktopOrigin) return Response::Error(403, "origin denied");
    origin = std::string(*o);
  }
  // A preflight is answered without any signature check.
  if (req.method == "OPTIONS") {
    Response res;
    res.status = 204;
    if (origin) {
      res.headers.Set("Access-Control-Allow-Origin", *origin);
      res.headers.Set("Vary", "Origin");
    }
    res.headers.Set("Access-Control-Allow-Methods", "PUT");
    res.headers.Set("Access-Control-Allow-Headers", "Content-Type");
    return res;
  }
  const std::string payload = QueryValue(req.raw_query, "payload");
  // The size limit comes before signing, and the signature is checked in constant time over the
  // raw payload string before any decoding.
  if (req.method != "PUT" || payload.size() > kMaxPayloadBytes ||
      !qor::crypto::ConstantTimeEqual(QueryValue(req.raw_query, "signature"), Sign(payload))) {
    return ToResponse(Answer(401, "unauthorized"), origin);
  }
  const Outcome invalid = Answer(400, "expired or invalid intent");
  PutObjectRequest put;
  auto json = qor::crypto::Base64Decode(payload, qor::crypto::Base64Form::kRawUrl);
  if (!json || !qor::json::Decode(*json, put)) return ToResponse(invalid, origin);
  // Expiry is checked against the injected clock, and the signed size must lie between 1 and
  // kNativeMaximumBytes.
  if (!(put.expires_at > clock->Now()) || put.size_bytes < 1 ||
      put.size_bytes > kNativeMaximumBytes) {
    return ToResponse(invalid, origin);
  }
  auto content_type = req.headers.Get("Content-Type");
  // The request's Content-Type must equal the signed one byte for byte, so added parameters fail.
  if (!content_type || *content_type != put.content_type) return ToResponse(invalid, origin);

  if (!req.body_too_large) {
    MemorySource source(req.body);
    return ToResponse(Receive(put, source, std::nullopt), origin);
  }
  // The server left the body on the connection (BodyLimitFor): stream it from there.
  std::uint64_t declared = 0;
  auto length = req.headers.Get("Content-Length");
  // The streamed case requires an empty buffered body and a Content-Length that parses and equals
  // the signed size. A request without Content-Length, such as a chunked one, is refused.
  if (!req.body.empty() || !length ||
      std::from_chars(length->data(), length->data() + length->size(), declared).ec !=
          std::errc() ||
      declared != static_cast<std::uint64_t>(put.size_bytes)) {
    return ToResponse(kMismatch, origin);
  }
  Job job;
  job.put = std::move(put);
  job.origin = std::move(origin);
  job.version = req.version;
  job.length = declared;
  // Carries the remaining signed lifetime from the injected clock over to the steady clock: if
  // expiry is 9 minutes after clock->Now(), the deadline is 9 minutes from Steady::now().
  job.deadline = Steady::now() + (job.put.expires_at - clock->Now());
  Response res;
  // Runs after the server hands over the connection. It keeps the bytes the server already read,
  // releases the native socket so the worker owns it, and drops the wrapper; after release, the
  // wrapper no longer owns the socket.
  res.take_over = [this, job = std::move(job)](
                      std::unique_ptr<qor::net::UpgradedConnection> up) mutable {
    auto data = up->buffer.data();
    job.pending.assign(static_cast<const char*>(data.data()), data.size());
    auto expect = up->request[boost::beast::http::field::expect];
    job.send_continue = job.version >= 11 &&
                        qor::net::EqualsIgnoreCase(std::string_view(expect.data(), expect.size()),
                                                   "100-continue");
    boost::system::error_code ec;
    job.fd = up->stream.socket().release(ec);
    up.reset();
    if (ec || job.fd < 0) return;
    {
      std::lock_guard lock(jobs_mu);
      // Once stopping is set no worker will run the job, so the socket is closed here to avoid a
      // leak.
      if (!stopping) {
        jobs.push_back(std::move(job));
        jobs_cv.notify_one();
        return;
      }
    }
    ::close(job.fd);
  };
  return res;
}

qor::Result<std::unique_ptr<NativeAdapter>> NewNativeAdapter(std::string root, std::string origin,
                                                             std::string key,
                                                             NativeAdapterOptions options) {
  if (key.size() < kMinKeyBytes) return Fail(ErrInvalidRequest);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Fail(qor::ErrorKind::kInternal, qor::StrCat("create ", root, ": ", ec.message()));
  if (::chmod(root.c_str(), 0700) != 0) {
    return Fail(ErrnoError("chmod", root, errno));
  }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  auto impl = std::make_unique<NativeAdapter::Impl>();
  impl->root = std::move(root);
  impl->origin = std::move(origin);
  impl->key = std::move(key);
  impl->clock = options.clock != nullptr ? options.clock : &qor::DefaultClock();
  impl->stall_timeout = options.stall_timeout;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return Fail(ErrnoError("eventfd", impl->root, errno));
  for (int i = 0; i < std::max(1, options.max_receptions); ++i) {
    impl->workers.emplace_back([p = impl.get()] { p->Work(); });
  }
  return std::unique_ptr<NativeAdapter>(new NativeAdapter(std::move(impl)));
}

NativeAdapter::NativeAdapter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeAdapter::~NativeAdapter() = default;

const std::string& NativeAdapter::root() const { return impl_->root; }

// Path of the object bytes; the metadata lives at the same path with ".json" appended.
std::string NativeAdapter::ObjectPath(std::string_view bucket, std::string_view key) const {
  return impl_->root + "/" + impl_->ObjectName(bucket, key);
}

// Refuses a size outside 1 to kNativeMaximumBytes, an expiry that is not in the future, and a
// checksum that is not 64 characters. Base64url characters pass through QueryUnescape unchanged,
// so the payload needs no escaping in the URL.
qor::Result<PresignedUpload> NativeAdapter::PresignPut(const qor::Ctx&,
                                                       const PutObjectRequest& req) {
  if (req.size_bytes < 1 || req.size_bytes > kNativeMaximumBytes ||
      !(req.expires_at > impl_->clock->Now()) || req.checksum_sha256.size() != 64) {
    return Fail(ErrInvalidRequest);
  }
  const std::string payload = qor::crypto::Base64UrlRaw(EncodePayload(req));
  PresignedUpload out;
  out.intent_id = req.intent_id;
  out.method = "PUT";
  out.url = qor::StrCat(impl_->origin, kUploadPath, "?payload=", payload,
                        "&signature=", impl_->Sign(payload));
  out.headers["Content-Type"] = req.content_type;
  out.expires_at = req.expires_at;
  return out;
}

qor::Result<ObjectMetadata> NativeAdapter::HeadObject(const qor::Ctx&, std::string_view bucket,
                                                      std::string_view key) {
  const std::string name = impl_->ObjectName(bucket, key);
  // Blocks while a reception of the same object holds its lock, then reads only the metadata file.
  // A missing metadata file is reported as ErrNotFound.
  impl_->LockObject(name, std::nullopt);
  Impl::ObjectGuard guard{impl_.get(), name};
  std::lock_guard lock(impl_->mu);
  const std::string path = impl_->root + "/" + name + ".json";
  auto text = ReadWholeFile(path);
  if (!text) {
    if (errno == ENOENT) return Fail(ErrNotFound);
    return Fail(ErrnoError("read", path, errno));
  }
  ObjectMetadata meta;
  if (auto st = qor::json::Decode(*text, meta); !st) return Fail(st.error(), "decode object metadata");
  return meta;
}

qor::Status NativeAdapter::DeleteObject(const qor::Ctx&, std::string_view bucket,
                                        std::string_view key) {
  const std::string name = impl_->ObjectName(bucket, key);
  // Removes the object and then its metadata. Files that are already missing are ignored, so
  // deleting twice succeeds.
  impl_->LockObject(name, std::nullopt);
  Impl::ObjectGuard guard{impl_.get(), name};
  std::lock_guard lock(impl_->mu);
  const std::string path = impl_->root + "/" + name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove", path, errno));
  const std::string meta = path + ".json";
  if (::unlink(meta.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove", meta, errno));
  return qor::Ok();
}

namespace {

class FileStream final : public ObjectStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override { ::close(fd_); }
  // Appends up to max bytes to out and shrinks it back to what was actually read; returns 0 at end
  // of file and leaves out unchanged on error.
  qor::Result<std::size_t> Read(std::string& out, std::size_t max) override {
    std::size_t old = out.size();
    out.resize(old + max);
    while (true) {
      ssize_t n = ::read(fd_, out.data() + old, max);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        out.resize(old);
        return Fail(qor::ErrorKind::kInternal, qor::StrCat("read object: ", std::strerror(err)));
      }
      out.resize(old + static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

}  // namespace

qor::Result<std::unique_ptr<ObjectStream>> NativeAdapter::GetObject(const qor::Ctx&,
                                                                    std::string_view bucket,
                                                                    std::string_view key) {
  // Opens the object bytes directly, without taking the object lock or the store lock.
  const std::string path = ObjectPath(bucket, key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return std::unique_ptr<ObjectStream>(new FileStream(fd));
}

qor::net::Handler NativeAdapter::Handler(qor::net::Handler next) {
  return [impl = impl_.get(), next = std::move(next)](Request& req) -> Response {
    // Requests go to Serve only when the path equals kUploadPath; the method is checked inside
    // Serve.
    if (req.path != kUploadPath) return next(req);
    return impl->Serve(req);
  };
}

qor::net::BodyLimit NativeAdapter::BodyLimitFor(const qor::net::Request& req,
                                                qor::net::BodyLimit fallback) {
  if (req.path != kUploadPath || req.method != "PUT") return fallback;
  // A zero limit with kCallHandler makes the server call the handler with body_too_large set and
  // the body left on the connection, which Serve then streams on a worker.
  return qor::net::BodyLimit{0, qor::net::OverLimit::kCallHandler};
}

}  // namespace keelhouse::filestorage
