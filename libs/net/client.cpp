#include "libs/net/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/net/internal/wire.hpp"

namespace qor::net {

// Sentinel errors that Run attaches to specific failures so callers can tell them apart. The four
// timeouts share the deadline-exceeded kind and differ only by sentinel.
const Sentinel ErrResponseTooLarge{ErrorKind::kInternal, "response body too large"};
const Sentinel ErrConnectTimeout{ErrorKind::kDeadlineExceeded, "connect timeout"};
const Sentinel ErrTlsHandshakeTimeout{ErrorKind::kDeadlineExceeded, "TLS handshake timeout"};
const Sentinel ErrResponseHeaderTimeout{ErrorKind::kDeadlineExceeded, "response header timeout"};
const Sentinel ErrClientTimeout{ErrorKind::kDeadlineExceeded, "client timeout"};

namespace {

// Lowercases ASCII letters only (+32 maps 'A' to 'a') and leaves every other byte, including
// UTF-8, untouched, so comparisons do not depend on the locale.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Compares header names without regard to case, since HTTP field names are case-insensitive.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs from the front. It also strips CR and LF from the back, because header
// lines handed over by curl still carry their line ending.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

using internal::IsToken;

// The three-byte view is needed because a plain literal would stop at the NUL. Rejecting these
// bytes keeps a value from splitting into extra header or URL lines.
bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Rounds up to whole milliseconds and never returns less than 1, so 1500us becomes 2 and a zero or
// negative duration becomes 1. This keeps a curl timeout of 0, which means none, from being set,
// and keeps the poll wait from dropping to zero.
long Millis(Nanos d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<int64_t>(ms, 1));
}

// Uses the same rounding in seconds: 1500ms becomes 2, and anything up to zero becomes 1.
long WholeSeconds(Nanos d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<long>(std::max<int64_t>(s, 1));
}

// Truncates toward zero for messages, so 1500500us reads as 1500ms.
std::string DurationText(Nanos d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return StrCat(ms, "ms");
}

// Runs curl_global_init once for the process, before any handle is created, because it must not
// run concurrently with other curl calls.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The parts of a URL the client needs. `safe` is fit for messages: no user information,
// query or fragment.
struct Target {
  std::string scheme;
  std::string safe;
  std::string key;  // scheme://host:port, the unit of connection reuse
  // Set when the URL carries a user name or a password; Run refuses such URLs.
  bool has_user = false;
};

// Returns an empty string when the part is absent or curl fails, so callers cannot tell a missing
// part from an empty one. curl's allocated copy is freed after it is copied.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

Result<Target> ParseTarget(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail(ErrorKind::kInternal, "out of memory");
  // Frees the curl URL handle on every return path.
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_u{u};
  // CURLU_NON_SUPPORT_SCHEME lets curl parse any scheme, so the scheme check below can report an
  // unsupported URL in its safe form.
  if (url.empty() || HasLineBreakOrNul(url) ||
      curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(ErrorKind::kInvalidArgument, "invalid URL");
  }
  Target t;
  t.scheme = UrlPart(u, CURLUPART_SCHEME);
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(), AsciiLower);
  std::string host = UrlPart(u, CURLUPART_HOST);
  std::transform(host.begin(), host.end(), host.begin(), AsciiLower);
  std::string explicit_port = UrlPart(u, CURLUPART_PORT);
  std::string port = UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.has_user = !UrlPart(u, CURLUPART_USER).empty() || !UrlPart(u, CURLUPART_PASSWORD).empty();
  std::string path = UrlPart(u, CURLUPART_PATH);
  t.safe = StrCat(t.scheme, "://", host, explicit_port.empty() ? "" : ":", explicit_port, path);
  t.key = StrCat(t.scheme, "://", host, ":", port);
  if ((t.scheme != "http" && t.scheme != "https") || host.empty()) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("unsupported URL ", t.safe));
  }
  return t;
}

// A multi handle with its own connection cache, serving one scheme+host+port. curl does
// not support one connection cache used by concurrent threads, so concurrency comes from
// several slots; a slot runs one exchange at a time.
struct Slot {
  // Created in Acquire with MAXCONNECTS 1, so it caches at most one connection. It is null if
  // creation failed, which Run reports as out of memory.
  CURLM* multi = nullptr;
  // Same form as Target::key; Acquire and Release match slots to requests by it.
  std::string key;
  // Set when Release pools the slot. Acquire closes slots that have been idle for idle_timeout or
  // longer.
  SteadyTime idle_since;
  // Sockets curl opened during the running exchange and has not closed. libcurl reports its
  // connect time only once TLS is done too, so TCP completion is read off these sockets.
  // Connections outlive exchanges, so curl's socket callbacks point at the slot.
  std::vector<curl_socket_t> fresh_sockets;

  // Cleaning up the multi handle also closes the connection it cached.
  ~Slot() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// Lets a cancellation from another thread wake the poll of a running exchange; the pointer
// is cleared under mu before the slot goes back to the pool.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
  // Set by the cancel callback. The run loop reads it without the mutex after each perform.
  std::atomic<bool> cancelled{false};
};

// Opens sockets for curl with close-on-exec so that child processes do not inherit them. It
// records each socket in the slot so Run can see when TCP connects.
curl_socket_t OpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Slot*>(self)->fresh_sockets.push_back(fd);
  return fd;
}

// The descriptor is removed before it is closed so that a reused number is not mistaken for a
// socket of this exchange.
int CloseSocket(void* self, curl_socket_t fd) {
  std::erase(static_cast<Slot*>(self)->fresh_sockets, fd);
  return ::close(fd);
}

// getpeername succeeds only on a connected socket, so any success means TCP is up for a new
// connection.
bool AnyConnected(const std::vector<curl_socket_t>& fds) {
  for (curl_socket_t fd : fds) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// Stages of an exchange in order. Run derives the current phase on each loop turn and names it in
// timeout and cancellation messages.
enum class Phase { kConnect, kTls, kSend, kHeader, kBody };

std::string_view PhaseText(Phase p) {
  switch (p) {
    case Phase::kConnect: return "connecting";
    case Phase::kTls: return "in the TLS handshake";
    case Phase::kSend: return "sending the request";
    case Phase::kHeader: return "waiting for the response header";
    case Phase::kBody: return "reading the body";
  }
  return "";
}

// Records why a callback told curl to stop: kTooLarge for the fail rule, kCut for the cut rule,
// kReader when a callback returned false, kThrew when one threw. Run maps each one differently
// once curl reports a write error.
enum class Stop { kNone, kTooLarge, kCut, kReader, kThrew };

}  // namespace

// Returns the first field with the name, ignoring case. The view points into fields, so it is
// valid only while fields lives and is unchanged.
std::optional<std::string_view> FindHeader(const HeaderFields& fields, std::string_view name) {
  for (const HeaderField& f : fields) {
    if (SameName(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

// Keeps every matching field in order, for names that may repeat.
std::vector<std::string_view> FindHeaders(const HeaderFields& fields, std::string_view name) {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields) {
    if (SameName(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

// Holds the options and curl state shared by all exchanges of one Client: the share handle with
// its per-kind locks, the pinned-address lists and the pool of idle slots.
struct Client::Impl {
  ClientOptions options;
  // Set by Create for an https proxy, so Run expects a TLS phase even for plain http targets.
  bool proxy_tls = false;
  CURLSH* share = nullptr;
  // One mutex per curl lock kind, indexed by curl_lock_data. curl calls LockShare and UnlockShare
  // from whichever thread uses the share.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  curl_slist* resolve = nullptr;
  curl_slist* connect_to = nullptr;

  std::mutex mu;
  std::deque<std::unique_ptr<Slot>> idle;  // guarded by mu; least recently used first

  // The slots are cleared first, so their handles are gone before the share they used is cleaned
  // up.
  ~Impl() {
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
    curl_slist_free_all(resolve);
    curl_slist_free_all(connect_to);
  }

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_mu[data].lock();
  }
  static void UnlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_mu[data].unlock();
  }

  // Under the lock, first closes slots idle for idle_timeout or longer, then takes the most
  // recently released slot for the key by scanning from the back. With no match, it builds a new
  // slot outside the lock, whose multi may be null.
  std::unique_ptr<Slot> Acquire(const std::string& key) {
    std::vector<std::unique_ptr<Slot>> expired;  // closed after the lock is released
    std::unique_ptr<Slot> found;
    {
      std::lock_guard lock(mu);
      auto now = std::chrono::steady_clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        // An idle_timeout of zero or less disables eviction.
        if (options.idle_timeout > Nanos(0) && (*it)->idle_since + options.idle_timeout <= now) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          // std::next(it).base() is the forward iterator to the element that the reverse iterator
          // points at.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    if (found) return found;
    auto slot = std::make_unique<Slot>();
    slot->key = key;
    slot->multi = curl_multi_init();
    if (slot->multi != nullptr) curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  // Pools a slot only after a clean exchange and only when both limits are positive. A slot over
  // the per-host limit is closed, and a full pool closes its least recently used slot to make
  // room. With limits of 2 per host and 10 in total, a third slot for one host is dropped, and an
  // eleventh slot for a new host evicts the front.
  void Release(std::unique_ptr<Slot> slot, bool reusable) {
    if (!reusable || options.max_idle_connections <= 0 || options.max_idle_per_host <= 0) return;
    std::unique_ptr<Slot> drop;  // closed after the lock is released
    std::lock_guard lock(mu);
    int same = 0;
    for (const auto& s : idle) same += s->key == slot->key ? 1 : 0;
    if (same >= options.max_idle_per_host) {
      drop = std::move(slot);
      return;
    }
    if (static_cast<int>(idle.size()) >= options.max_idle_connections) {
      drop = std::move(idle.front());
      idle.pop_front();
    }
    slot->idle_since = std::chrono::steady_clock::now();
    idle.push_back(std::move(slot));
  }

  Result<ClientResponseHead> Run(const Ctx& ctx, const ClientRequest& req, const HeadFn& on_head,
                                 const ChunkFn& on_chunk);
};

namespace {

// State of one exchange, shared with curl's callbacks (all on the calling thread).
struct Exchange {
  const ClientRequest* req = nullptr;
  const Client::HeadFn* on_head = nullptr;
  const Client::ChunkFn* on_chunk = nullptr;
  // The request's own limit if it has one, else the client's.
  ResponseLimit limit;
  // True when curl decodes the body. The header callback then removes the encoding headers.
  bool decompressing = false;

  // Read position in the body for ReadCallback. It is reset when curl retries or seeks.
  size_t body_offset = 0;
  bool ready = false;  // connection established (or reused), request about to go out
  bool request_sent = false;
  // Start of the response header timeout.
  SteadyTime sent_at;

  ClientResponseHead head;
  bool head_done = false;
  // Bytes counted toward limit.max_bytes, counted after decoding when decompressing.
  int64_t body_bytes = 0;
  Stop stop = Stop::kNone;

  void MarkSent() {
    request_sent = true;
    sent_at = std::chrono::steady_clock::now();
  }

  // Passes non-empty bytes to the chunk callback. A false return or an exception records the
  // reason and returns false, so the caller returns 0 and curl aborts the transfer.
  bool Deliver(std::string_view bytes) {
    if (bytes.empty()) return true;
    try {
      if (!(*on_chunk)(bytes)) {
        stop = Stop::kReader;
        head.truncated = true;
        return false;
      }
    } catch (...) {
      stop = Stop::kThrew;
      return false;
    }
    return true;
  }
};

// curl calls this once a connection is ready, just before it sends the request. With an empty body
// the request is complete as soon as the headers go out, so the header timeout starts here.
int PrereqCallback(void* self, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(self);
  x->ready = true;
  // curl may retry on a fresh connection when a reused one turned out dead.
  x->request_sent = false;
  x->body_offset = 0;
  if (x->req->Body().empty()) x->MarkSent();
  return CURL_PREREQFUNC_OK;
}

// Copies the next part of the body into curl's buffer. When the last byte is handed over, the
// request counts as sent and the header wait begins.
size_t ReadCallback(char* buf, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const std::string_view body = x->req->Body();
  // size * n is curl's buffer capacity. With 10 bytes left and a 16 KiB buffer, 10 bytes are
  // copied, and the next call returns 0 to end the body.
  size_t len = std::min(size * n, body.size() - x->body_offset);
  std::memcpy(buf, body.data() + x->body_offset, len);
  x->body_offset += len;
  if (x->body_offset == body.size() && !x->request_sent) x->MarkSent();
  return len;
}

// Lets curl rewind the body to send it again. Only absolute offsets within the body are accepted.
int SeekCallback(void* self, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > x->req->Body().size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  x->body_offset = static_cast<size_t>(offset);
  x->request_sent = false;
  return CURL_SEEKFUNC_OK;
}

// Maps the version text "1.0" to 10, anything starting with 2 to 20 and everything else to 11,
// then requires three leading digits for the status. "HTTP/1.1 204 No Content" gives 11 and 204;
// on failure the status stays 0.
bool ParseStatusLine(std::string_view line, ClientResponseHead& head) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  if (!line.starts_with("HTTP/")) return false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view version = line.substr(5, sp - 5);
  head.http_version = version == "1.0" ? 10 : version.starts_with("2") ? 20 : 11;
  std::string_view rest = line.substr(sp + 1);
  int status = 0;
  size_t i = 0;
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    status = status * 10 + (rest[i] - '0');
  }
  if (i != 3) return false;
  head.status = status;
  return true;
}

// Builds the response head from lines that curl hands over one at a time. It calls the head
// callback at the blank line that ends the final head and ignores trailers after that. Returning
// total keeps the transfer going; returning 0 aborts it.
size_t HeaderCallback(char* buf, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t total = size * n;
  if (x->head_done) return total;  // trailers are not reported
  std::string_view line(buf, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ClientResponseHead& head = x->head;
  // A new status line starts a fresh head and drops the fields of an earlier interim response.
  if (line.starts_with("HTTP/")) {
    head.headers.clear();
    head.status = 0;
    ParseStatusLine(line, head);
    return total;
  }
  if (line.empty()) {
    // An interim 1xx answer is followed by the real one.
    if (head.status / 100 == 1 && head.status != 101) return total;
    // Reached for final heads, including 101, which switches protocols and is not followed by
    // another head.
    x->head_done = true;
    // WriteCallback receives decoded bytes, so the encoding and length fields would no longer
    // describe the body. They are removed and decompressed is set instead.
    if (x->decompressing && FindHeader(head.headers, "Content-Encoding")) {
      std::erase_if(head.headers, [](const HeaderField& f) {
        return SameName(f.name, "Content-Encoding") || SameName(f.name, "Content-Length");
      });
      head.decompressed = true;
    }
    try {
      // A false return records the stop and marks the head truncated. Run still returns the head,
      // because the stop was deliberate.
      if (!(*x->on_head)(head)) {
        x->stop = Stop::kReader;
        head.truncated = true;
        return 0;
      }
    } catch (...) {
      x->stop = Stop::kThrew;
      return 0;
    }
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous field.
    if (!head.headers.empty()) {
      std::string_view more = TrimOws(line);
      std::string& v = head.headers.back().value;
      if (!more.empty()) {
        if (!v.empty()) v.push_back(' ');
        v.append(more);
      }
    }
    return total;
  }
  auto colon = line.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return total;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  head.headers.push_back({std::string(name), std::string(TrimOws(line.substr(colon + 1)))});
  return total;
}

// Counts body bytes against limit.max_bytes, where 0 or less means no limit. Take a limit of 10
// with 8 bytes already seen and 5 arriving, so room is 2: kFail aborts without delivering,
// kDiscard delivers 2 and keeps the transfer running, and kCut delivers 2 and then aborts.
size_t WriteCallback(char* buf, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t total = size * n;
  std::string_view data(buf, total);
  if (x->limit.max_bytes > 0) {
    int64_t room = std::max<int64_t>(x->limit.max_bytes - x->body_bytes, 0);
    if (static_cast<int64_t>(total) > room) {
      switch (x->limit.rule) {
        case SizeRule::kFail: x->stop = Stop::kTooLarge; return 0;
        case SizeRule::kDiscard:
          x->head.truncated = true;
          x->body_bytes += room;
          if (!x->Deliver(data.substr(0, static_cast<size_t>(room)))) return 0;
          // Later calls find room 0 and deliver nothing, so the rest of the body is read and
          // thrown away.
          return total;
        case SizeRule::kCut:
          x->head.truncated = true;
          x->body_bytes += room;
          x->Deliver(data.substr(0, static_cast<size_t>(room)));
          // A stop already set by Deliver takes precedence over kCut, so an exception is still
          // reported.
          if (x->stop == Stop::kNone) x->stop = Stop::kCut;
          return 0;
      }
    }
  }
  x->body_bytes += static_cast<int64_t>(total);
  return x->Deliver(data) ? total : 0;
}

// Network, TLS and protocol failures become kUnavailable, URL problems become kInvalidArgument,
// curl's own timeout becomes kDeadlineExceeded, and every other code becomes kInternal.
ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PROXY:
    case CURLE_BAD_CONTENT_ENCODING: return ErrorKind::kUnavailable;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return ErrorKind::kInvalidArgument;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::kDeadlineExceeded;
    default: return ErrorKind::kInternal;
  }
}

// Frees the header list when Run returns, after the easy handle that used it has been cleaned up.
struct SlistFree {
  curl_slist* list = nullptr;
  ~SlistFree() { curl_slist_free_all(list); }
};

}  // namespace

// Validates the request before any network work, then sets up one easy handle on a slot's multi
// handle and drives it on the calling thread. Each turn performs work, checks for completion and
// cancellation, works out the phase and the earliest deadline, and polls until that deadline or
// for at most a second. Afterwards the handle is removed, and the slot is pooled only if curl
// finished with CURLE_OK.
Result<ClientResponseHead> Client::Impl::Run(const Ctx& ctx, const ClientRequest& req,
                                             const HeadFn& on_head, const ChunkFn& on_chunk) {
  if (!IsToken(req.method)) return Fail(ErrorKind::kInvalidArgument, "invalid request method");
  auto target = ParseTarget(req.url);
  if (!target) return Fail(target.error(), StrCat(req.method, " request"));
  const std::string where = StrCat(req.method, " ", target->safe);
  if (target->has_user) {
    return Fail(ErrorKind::kInvalidArgument, StrCat(where, ": user information in the URL"));
  }
  for (const HeaderField& f : req.headers) {
    if (!IsToken(f.name) || HasLineBreakOrNul(f.value)) {
      return Fail(ErrorKind::kInvalidArgument, StrCat(where, ": invalid header field"));
    }
  }
  // A context that is already canceled or past its deadline fails before a slot is taken.
  if (auto err = ctx.Err()) return Fail(*err, where);

  Exchange x;
  x.req = &req;
  x.on_head = &on_head;
  x.on_chunk = &on_chunk;
  x.limit = req.response_limit.value_or(options.response_limit);
  // When the caller sets Accept-Encoding, decoding is left to the caller and the raw body is
  // delivered.
  x.decompressing = options.decompress && !FindHeader(req.headers, "Accept-Encoding");

  std::unique_ptr<Slot> slot = Acquire(target->key);
  CURL* e = curl_easy_init();
  if (slot->multi == nullptr || e == nullptr) {
    if (e != nullptr) curl_easy_cleanup(e);
    return Fail(ErrorKind::kInternal, StrCat(where, ": out of memory"));
  }
  // curl writes its detailed message here; Run prefers it over the generic text for the code.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Only the caller's fields go out: blank entries remove curl's own defaults.
  SlistFree headers;
  auto add = [&](const std::string& line) {
    headers.list = curl_slist_append(headers.list, line.c_str());
  };
  for (const HeaderField& f : req.headers) {
    // curl needs "Name;" to send a field with an empty value, because "Name:" alone removes the
    // field.
    add(f.value.empty() ? StrCat(f.name, ";") : StrCat(f.name, ": ", f.value));
  }
  if (!FindHeader(req.headers, "Accept")) add("Accept:");
  // An empty Expect stops curl from sending Expect: 100-continue and waiting before it sends the
  // body.
  if (!FindHeader(req.headers, "Expect")) add("Expect:");

  const bool head_method = req.method == "HEAD";
  // POST, PUT and PATCH always send a body, even an empty one, so Content-Length: 0 goes out.
  // Other methods send a body only when it is non-empty.
  const bool with_body = !head_method && (!req.Body().empty() || req.method == "POST" ||
                                          req.method == "PUT" || req.method == "PATCH");
  // Removes the form Content-Type that curl adds to POST bodies when the caller sets none.
  if (with_body && !FindHeader(req.headers, "Content-Type")) add("Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are returned to the caller, not followed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, since handles run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // The path is sent as written; curl does not collapse dot segments.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // An empty proxy and an empty bypass list keep curl from reading the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, options.proxy_url.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Custom headers go only to the server and not to a proxy.
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(
      e, CURLOPT_HTTP_VERSION,
      static_cast<long>(options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, options.ca_file.c_str());
  }
  // CURL_BLOB_COPY makes curl copy the PEM, so the stack blob may go out of scope.
  if (!options.ca_pem.empty()) {
    curl_blob blob{options.ca_pem.data(), options.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  // The keepalive idle time and interval both use the configured duration, rounded up to whole
  // seconds.
  if (options.tcp_keepalive > Nanos(0)) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, WholeSeconds(options.tcp_keepalive));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, WholeSeconds(options.tcp_keepalive));
  }
  if (options.idle_timeout > Nanos(0)) {
    // curl does not reuse a cached connection that has been idle longer than this.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, WholeSeconds(options.idle_timeout));
  }
  if (options.connect_timeout > Nanos(0) && options.tls_handshake_timeout > Nanos(0)) {
    // A backstop only: the loop below times each phase on its own.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     Millis(options.connect_timeout + options.tls_handshake_timeout));
  }
  if (resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  if (connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  if (x.decompressing) {
    // An empty string asks for every encoding that curl can decode.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (head_method) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    // CURLOPT_POST with a read callback streams the body. CUSTOMREQUEST then replaces the method
    // word for PUT, PATCH and other methods.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body().size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadCallback);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &SeekCallback);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &x);
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &PrereqCallback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  // The socket callbacks get the slot, not the exchange, because a connection outlives the
  // exchange that opened it.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, slot.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, slot.get());
  // Sockets from earlier exchanges are forgotten, so only sockets opened by this exchange count
  // toward the TCP check.
  slot->fresh_sockets.clear();

  CURLM* m = slot->multi;
  // Shared with the cancel callback, which may run on another thread and may outlive this call's
  // stack.
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  CancelRegistration registration = ctx.OnCancel([waker] {
    waker->cancelled = true;
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  // With an https proxy, every new connection has a TLS phase, even to an http target.
  const bool tls = target->scheme == "https" || proxy_tls;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<SteadyTime> ctx_deadline = ctx.Deadline();
  std::optional<CURLcode> done;
  std::optional<Error> failure;
  Phase phase = Phase::kConnect;
  std::optional<SteadyTime> connected_at;  // TCP established on a new connection

  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    failure = Error(ErrorKind::kInternal, "cannot start the transfer");
  }
  while (!failure) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      failure = Error(ErrorKind::kInternal, "transfer failed");
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) done = msg->data.result;
    }
    if (done) break;
    if (waker->cancelled) {
      failure = Error(ErrCanceled, StrCat("context canceled while ", PhaseText(phase)));
      break;
    }

    // Which phase the exchange is in, and the deadline that ends it.
    std::optional<SteadyTime> phase_deadline;
    const Sentinel* phase_sentinel = nullptr;
    Nanos phase_limit{0};
    // Until the prereq callback runs, the exchange is connecting, and the connect deadline runs
    // from start, so it also covers name resolution. Once a fresh socket has connected and TLS is
    // in use, the handshake deadline runs from that moment.
    if (!x.ready) {
      if (!connected_at && AnyConnected(slot->fresh_sockets)) {
        connected_at = std::chrono::steady_clock::now();
      }
      if (!connected_at || !tls) {
        phase = Phase::kConnect;
        phase_limit = options.connect_timeout;
        if (phase_limit > Nanos(0)) phase_deadline = start + phase_limit;
        phase_sentinel = &ErrConnectTimeout;
      } else {
        phase = Phase::kTls;
        phase_limit = options.tls_handshake_timeout;
        if (phase_limit > Nanos(0)) {
          phase_deadline = *connected_at + phase_limit;
        }
        phase_sentinel = &ErrTlsHandshakeTimeout;
      }
    } else if (!x.head_done) {
      // Sending has no deadline of its own. The header deadline starts once the whole request is
      // out.
      phase = x.request_sent ? Phase::kHeader : Phase::kSend;
      if (x.request_sent && options.response_header_timeout > Nanos(0)) {
        phase_limit = options.response_header_timeout;
        phase_deadline = x.sent_at + phase_limit;
        phase_sentinel = &ErrResponseHeaderTimeout;
      }
    } else {
      // Body reading is bounded only by the overall deadline and the caller's deadline.
      phase = Phase::kBody;
    }
    std::optional<SteadyTime> overall;
    if (options.timeout > Nanos(0)) overall = start + options.timeout;

    // The earliest deadline wins; ties go to the caller's, then the phase's own.
    enum class Source { kNone, kCtx, kPhase, kOverall } source = Source::kNone;
    SteadyTime earliest = SteadyTime::max();
    // Strict comparisons in this order let the earlier source keep a tie. If the caller's and the
    // overall deadline fall at the same instant, kCtx is reported.
    if (ctx_deadline && *ctx_deadline < earliest) {
      earliest = *ctx_deadline;
      source = Source::kCtx;
    }
    if (phase_deadline && *phase_deadline < earliest) {
      earliest = *phase_deadline;
      source = Source::kPhase;
    }
    if (overall && *overall < earliest) {
      earliest = *overall;
      source = Source::kOverall;
    }
    auto now = std::chrono::steady_clock::now();
    if (source != Source::kNone && now >= earliest) {
      switch (source) {
        case Source::kCtx:
          failure = Error(ErrDeadlineExceeded,
                          StrCat("context deadline exceeded while ", PhaseText(phase)));
          break;
        case Source::kPhase:
          failure = Error(*phase_sentinel, StrCat(phase_sentinel->message, " of ",
                                                  DurationText(phase_limit), " exceeded"));
          break;
        case Source::kOverall:
          failure =
              Error(ErrClientTimeout, StrCat("client timeout of ", DurationText(options.timeout),
                                             " exceeded while ", PhaseText(phase)));
          break;
        case Source::kNone: break;
      }
      break;
    }
    // Without a deadline the poll still wakes every second. With one it sleeps until the deadline,
    // at least 1ms through Millis and at most 1s. A cancellation wakes the poll early through
    // curl_multi_wakeup.
    int wait_ms = 1000;
    if (source != Source::kNone) {
      wait_ms = static_cast<int>(std::min<long>(Millis(earliest - now), 1000));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }

  {
    // The pointer is cleared under the mutex, so a cancel callback that is still running cannot
    // wake this multi handle once it is back in the pool. The registration is dropped afterwards.
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  registration = CancelRegistration();
  curl_multi_remove_handle(m, e);
  curl_easy_cleanup(e);

  bool reusable = false;
  if (!failure && done) {
    CURLcode code = *done;
    // Only a clean finish returns the slot to the pool; every stop or error closes it.
    if (code == CURLE_OK) {
      reusable = true;
    } else if (code == CURLE_WRITE_ERROR && x.stop == Stop::kTooLarge) {
      failure =
          Error(ErrResponseTooLarge, StrCat("response body exceeds ", x.limit.max_bytes, " bytes"));
    } else if (code == CURLE_WRITE_ERROR && x.stop == Stop::kThrew) {
      failure = Error(ErrorKind::kInternal, "response reader threw");
    } else if (code == CURLE_WRITE_ERROR && (x.stop == Stop::kCut || x.stop == Stop::kReader)) {
      // Stopped on purpose; the connection is closed, not reused.
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      const Sentinel& s = phase == Phase::kTls       ? ErrTlsHandshakeTimeout
                          : phase == Phase::kConnect ? ErrConnectTimeout
                                                     : ErrClientTimeout;
      failure = Error(s, StrCat(s.message, " while ", PhaseText(phase)));
    } else {
      // errbuf holds curl's specific text when it is set; otherwise the generic text for the code
      // is used.
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
      failure = Error(KindOf(code), detail);
    }
  }
  Release(std::move(slot), reusable);
  if (failure) return Fail(*failure, where);
  // A transfer that ended without a complete head is reported as unavailable, for example when the
  // connection closed before the blank line.
  if (!x.head_done) return Fail(ErrorKind::kUnavailable, StrCat(where, ": no response"));
  return std::move(x.head);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

// Initializes curl once, checks the proxy URL, turns pinned addresses into curl resolve or
// connect-to entries, and sets up the share handle. The options move into the Impl only after
// every check has passed.
Result<std::unique_ptr<Client>> Client::Create(ClientOptions options) {
  InitCurlOnce();
  auto impl = std::make_unique<Impl>();
  if (!options.proxy_url.empty()) {
    auto proxy = ParseTarget(options.proxy_url);
    if (!proxy) return Fail(ErrorKind::kInvalidArgument, "proxy URL is invalid");
    impl->proxy_tls = proxy->scheme == "https";
  }
  for (const PinnedAddress& p : options.pinned) {
    // A colon in the host would break the colon-separated entry. IPv6 addresses get brackets
    // instead.
    if (p.host.empty() || p.port == 0 || p.address.empty() || HasLineBreakOrNul(p.host) ||
        p.host.find(':') != std::string::npos || HasLineBreakOrNul(p.address)) {
      return Fail(ErrorKind::kInvalidArgument, "pinned address is invalid");
    }
    bool v6 = p.address.find(':') != std::string::npos;
    std::string entry = StrCat(p.host, ":", static_cast<unsigned>(p.port), ":", v6 ? "[" : "",
                               p.address, v6 ? "]" : "");
    // Take host h, port 443, address ::1 and target_port 8443: this gives h:443:[::1]:8443 for
    // CONNECT_TO, which keeps the host name while connecting to another port. Without a differing
    // target port, h:443:[::1] goes to RESOLVE.
    if (p.target_port != 0 && p.target_port != p.port) {
      entry = StrCat(entry, ":", static_cast<unsigned>(p.target_port));
      impl->connect_to = curl_slist_append(impl->connect_to, entry.c_str());
    } else {
      impl->resolve = curl_slist_append(impl->resolve, entry.c_str());
    }
  }
  impl->share = curl_share_init();
  if (impl->share == nullptr) return Fail(ErrorKind::kInternal, "out of memory");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::LockShare);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::UnlockShare);
  // The Impl owns the share, so this pointer stays valid for the share's whole life.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // DNS results and TLS sessions are shared across all slots, so a new slot can skip resolving and
  // resume TLS sessions.
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  impl->options = std::move(options);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// Passes the head and each body chunk to the callbacks as they arrive; nothing is buffered here.
Result<ClientResponseHead> Client::Stream(const Ctx& ctx, const ClientRequest& request,
                                          const HeadFn& on_head, const ChunkFn& on_chunk) {
  return impl_->Run(ctx, request, on_head, on_chunk);
}

// Collects the whole body in memory. The limit is computed the same way as in Run, so the reserve
// never exceeds what Run will accept.
Result<ClientResponse> Client::Do(const Ctx& ctx, const ClientRequest& request) {
  ClientResponse out;
  const ResponseLimit limit = request.response_limit.value_or(impl_->options.response_limit);
  auto head = impl_->Run(
      ctx, request,
      [&out, &limit, &request](const ClientResponseHead& h) {
        // A large body lands in one allocation instead of being copied at every doubling; the
        // announced length is believed only up to the limit, and only where a body follows.
        const std::optional<std::string_view> length = FindHeader(h.headers, "Content-Length");
        if (limit.max_bytes <= 0 || !length || request.method == "HEAD" || h.status == 204 ||
            h.status == 304) {
          return true;
        }
        int64_t n = 0;
        const auto parsed = std::from_chars(length->data(), length->data() + length->size(), n);
        // A malformed or zero length reserves nothing. A Content-Length of 5000000 with a
        // 1048576-byte limit reserves 1048576 bytes.
        if (parsed.ec == std::errc() && n > 0) {
          out.body.reserve(static_cast<size_t>(std::min(n, limit.max_bytes)));
        }
        return true;
      },
      [&out](std::string_view bytes) {
        out.body.append(bytes);
        return true;
      });
  if (!head) return Fail(head.error());
  out.head = std::move(*head);
  return out;
}

}  // namespace qor::net
