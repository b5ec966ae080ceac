/*
 * Terminates TLS on accepted server connections and routes each one by the ALPN result. After a
 * timed handshake, a connection that agreed on h2 is served in-process by an nghttp2 session. That
 * session turns each stream into a Request, runs the host's handler on a worker and feeds the
 * reply back through a mutex-guarded per-stream buffer. Any other connection gets a socket pair:
 * the host adopts the far end as a plain HTTP/1.1 connection, and a Pump copies decrypted bytes
 * both ways. Shared State holds the SSL context and a registry of live h2 sessions. BeginShutdown
 * asks each registered session to finish, WaitDrained blocks until the registry is empty, and
 * CloseAll stops whatever is left.
 */
#include "libs/net/internal/tls_front.hpp"

// g++ 12 misreads Asio's recycling coroutine-frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/strcat.hpp"

namespace qor::net::internal {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Every awaited operation yields a tuple of error_code and result instead of throwing, so each
// loop checks ec itself.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Size of one read in both the h2 read loop and the Pump; the buffer lives on the coroutine frame.
constexpr std::size_t kPumpBytes = 16 * 1024;
// A streamed h2 body may run this far ahead of the socket before its writer waits.
constexpr std::size_t kStreamBacklog = 256 * 1024;
// Sent in the SETTINGS frame queued by Init, so the peer may keep at most this many streams open
// at once.
constexpr uint32_t kMaxConcurrentStreams = 100;
// Bounds how long Outbound waits for the peer's close_notify before closing the socket outright.
constexpr auto kCloseNotifyTime = std::chrono::seconds(1);
// Passed to SubmitHead when no length is known: no content-length is generated and any the handler
// set is passed through.
constexpr std::size_t kNoLength = static_cast<std::size_t>(-1);  // keep the handler's own

using TlsStream = ssl::stream<tcp::socket>;

// Takes only the earliest queued OpenSSL error and then clears the queue, so the next call starts
// empty; with an empty queue the result is just what.
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return code != 0 ? StrCat(what, ": ", buf) : std::string(what);
}

// The protocol list in ALPN wire form: a length byte before each name.
constexpr unsigned char kAlpnH2[] = "\x02h2\x08http/1.1";
constexpr unsigned char kAlpnHttp1[] = "\x08http/1.1";

// A non-null arg means HTTP/2 is enabled (Load passes the SSL_CTX only as a flag). The first of
// our names that the client also lists is chosen, so h2 wins when a client offers both.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const bool h2 = arg != nullptr;
  const unsigned char* ours = h2 ? kAlpnH2 : kAlpnHttp1;
  // The minus one drops the literal's trailing NUL, which is not part of the wire form.
  unsigned int ours_len = h2 ? sizeof kAlpnH2 - 1 : sizeof kAlpnHttp1 - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, ours_len, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: HTTP/1.1 without ALPN
  }
  *out = chosen;
  // The chosen name points into our static list, so it stays valid after the callback returns.
  return SSL_TLSEXT_ERR_OK;
}

// Hop-by-hop fields, matched case-insensitively, which SubmitHead drops from a handler's reply
// because HTTP/2 does not carry them.
bool IsConnectionHeader(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade"}) {
    if (EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

// ASCII-only lowercasing for h2 field names; bytes outside A to Z are left as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// 1xx, 204 and 304 replies carry no body: for example 101 gives 1 from the division and counts,
// while 200 does not.
bool BodilessStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace

// Shared through shared_ptr by the front and every connection coroutine, so it outlives the
// TlsFront while sessions still run.
struct TlsFront::State {
  ssl::context context{ssl::context::tls_server};
  bool http2 = true;

  std::mutex mu;
  // Notified by Finish after a session removes itself from sessions; WaitDrained waits on it.
  std::condition_variable drained;
  // Live h2 sessions: a closer each, run on the session's executor.
  std::unordered_map<const void*, std::function<void(bool graceful)>> sessions;  // guarded by mu
  // Read by Run under mu, so a session that starts after BeginShutdown sends GOAWAY at once.
  bool shutting_down = false;                                                     // guarded by mu
};

namespace {

// One h2 stream: the request as it arrives, then the reply body handed from a worker.
struct H2Stream {
  int32_t id = 0;
  Request req;
  std::vector<std::string> cookies;
  // Set by OnData once the body would pass the limit; Dispatch then answers 413 without running
  // the handler.
  bool too_large = false;
  // Once set, further headers and data for the stream are ignored and the stream cannot be
  // dispatched again.
  bool dispatched = false;
  // Set in Dispatch with the request's ctx; Close calls it so a running handler sees the stream
  // end.
  CancelFunc cancel;

  // The reply body between the worker and the session; guarded by mu.
  std::mutex mu;
  // Wakes a Writer blocked on the backlog when ReadBody drains pending or the stream closes.
  std::condition_variable cv;
  // Bytes a worker has produced that ReadBody has not yet taken; Writer::Write blocks while this
  // reaches kStreamBacklog.
  std::string pending;
  bool ended = false;   // no more body will come
  bool closed = false;  // the stream is gone (reset, or the connection ended)
};

// Every nghttp2 call and the streams_ map run on the stream's executor; workers reach back only
// through asio::post, plus each H2Stream's mutex for body bytes. Run's frame, posted lambdas and
// workers keep the session alive through shared_ptr.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(TlsHost& host, std::shared_ptr<TlsFront::State> state,
            std::unique_ptr<TlsStream> stream, std::string remote, std::string local)
      : host_(host),
        state_(std::move(state)),
        stream_(std::move(stream)),
        idle_timer_(stream_->get_executor()),
        remote_(std::move(remote)),
        local_(std::move(local)) {}

  // Closing leftover streams wakes any worker still blocked in Writer::Write so it sees closed and
  // returns false.
  ~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    for (auto& [id, s] : streams_) Close(*s);
  }

  // Registers a closer so shutdown can reach this session, then alternates TLS reads with
  // nghttp2_session_mem_recv, flushing output after each chunk until the read fails or done_ is
  // set.
  asio::awaitable<void> Run() {
    if (!Init()) co_return;
    // Keeps the session alive across the co_awaits below even when nothing else holds it.
    auto self = shared_from_this();
    {
      std::lock_guard lock(state_->mu);
      // A session that starts after shutdown began announces last stream 0, so none of its streams
      // is processed.
      if (state_->shutting_down) {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
      }
      // The closer holds only a weak pointer, so the registry does not keep the session alive, and
      // it posts, so Stop runs on the session's executor rather than the caller's thread.
      std::weak_ptr<H2Session> weak = self;
      auto ex = stream_->get_executor();
      state_->sessions[this] = [weak, ex](bool graceful) {
        asio::post(ex, [weak, graceful] {
          if (auto s = weak.lock()) s->Stop(graceful);
        });
      };
    }
    // Flushes the SETTINGS frame queued by Init.
    Send();
    ArmIdle();
    std::array<uint8_t, kPumpBytes> buf;
    while (!done_) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), kUse);
      // done_ is checked again because Stop may have run while the read was pending.
      if (ec || done_) break;
      ArmIdle();
      ssize_t used = nghttp2_session_mem_recv(session_, buf.data(), n);
      // A negative count is a fatal nghttp2 error; leaving the loop lets Finish close the
      // connection.
      if (used < 0) break;
      Send();
    }
    Finish();
  }

 private:
  // Callbacks get this as user data; the callback set is freed right away because
  // nghttp2_session_server_new takes its own copy.
  bool Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnStreamClose);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }

  // Only request HEADERS open a stream here, with version 20 and the connection's addresses filled
  // in.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& s = Self(user);
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->req.version = 20;
    st->req.remote_addr = s.remote_;
    st->req.local_addr = s.local_;
    s.streams_[st->id] = std::move(st);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user) {
    // Trailers are not passed on: the targets are reached over HTTP/1.1 with a length.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& s = Self(user);
    auto it = s.streams_.find(frame->hd.stream_id);
    // A stream already dispatched or no longer tracked ignores late header fields.
    if (it == s.streams_.end() || it->second->dispatched) return 0;
    H2Stream& st = *it->second;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st.req.method.assign(v);
    } else if (n == ":path") {
      st.req.target.assign(v);
    } else if (n == ":authority") {
      st.req.host.assign(v);
    } else if (n.starts_with(':')) {
      // :scheme and the like are not the handler's business.
    } else if (n == "cookie") {
      st.cookies.emplace_back(v);
    } else {
      // :authority wins over host: with :authority a and host b the request's host is a, while
      // host still appears among the headers.
      if (n == "host" && st.req.host.empty()) st.req.host.assign(v);
      st.req.headers.Add(n, v);
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t len, void* user) {
    H2Session& s = Self(user);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end() || it->second->dispatched) return 0;
    H2Stream& st = *it->second;
    // Checked per chunk: with limit 16 and 10 bytes held, a 7-byte chunk gives 17, so nothing is
    // appended; too_large stays set, so the reply is 413 even if a later chunk would fit.
    std::size_t limit = s.host_.Options().body_limit.max_bytes;
    if (st.req.body.size() + len > limit) {
      st.too_large = true;
      return 0;
    }
    st.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // END_STREAM on HEADERS (no body) or on the last DATA frame completes the request, which is
  // dispatched once.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = Self(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      auto it = s.streams_.find(frame->hd.stream_id);
      if (it != s.streams_.end() && !it->second->dispatched) s.Dispatch(it->second);
    }
    return 0;
  }

  // Runs when nghttp2 ends a stream by reset, completion or teardown; closing wakes the writer and
  // cancels the handler's ctx before the entry is dropped.
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    H2Session& s = Self(user);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    Close(*it->second);
    s.streams_.erase(it);
    return 0;
  }

  // closed is set under the mutex before notifying, so a Writer waiting on cv re-checks and sees
  // it.
  static void Close(H2Stream& st) {
    {
      std::lock_guard lock(st.mu);
      st.closed = true;
    }
    st.cv.notify_all();
    st.cancel();
  }

  // The request is complete: the handler runs on a worker.
  void Dispatch(const std::shared_ptr<H2Stream>& st) {
    // Set first, so a repeated END_STREAM or late data cannot dispatch the same stream twice.
    st->dispatched = true;
    if (!st->cookies.empty()) {
      std::string joined;
      // For example cookies a=1 and b=2 become the single field a=1; b=2.
      for (const auto& c : st->cookies) joined = joined.empty() ? c : StrCat(joined, "; ", c);
      st->req.headers.Add("cookie", joined);
    }
    // Checked before the target is parsed, so an oversized body gets 413 even when its path is
    // also bad.
    if (st->too_large) {
      Submit(st, Response::Error(413, "Request Entity Too Large"));
      return;
    }
    // A request without :method, or whose target SplitRequestTarget refuses, is answered 400
    // without reaching a worker.
    if (st->req.method.empty() || !SplitRequestTarget(st->req)) {
      Submit(st, Response::Error(400, "Bad Request"));
      return;
    }
    // Each stream gets its own cancellable ctx, which Close cancels when the stream ends early.
    auto [ctx, cancel] = Ctx::Background().WithCancel();
    st->req.ctx = ctx;
    st->cancel = std::move(cancel);
    // The worker holds both session and stream by shared_ptr, so they outlive a connection that
    // closes mid-handler.
    host_.RunOnWorker([self = shared_from_this(), st] { self->Work(st); });
  }

  class Writer;

  // On a worker thread.
  void Work(const std::shared_ptr<H2Stream>& st);

  // On the session's executor: sends the reply head; the body follows from st->pending.
  void SubmitHead(const std::shared_ptr<H2Stream>& st, int status, const Headers& headers,
                  bool has_body, std::size_t length) {
    // The stream may have been reset, or the connection stopped, between the post and now; the
    // head is then dropped.
    if (done_ || !streams_.contains(st->id)) return;
    std::vector<std::string> names;
    std::vector<std::string> values;
    // :status goes first because HTTP/2 puts pseudo-headers before regular fields.
    names.push_back(":status");
    values.push_back(std::to_string(status));
    for (const auto& f : headers.fields()) {
      if (IsConnectionHeader(f.name)) continue;
      // With a known length, the handler's own content-length is replaced: a 3-byte body sent with
      // Content-Length 10 goes out as 3.
      if (length != kNoLength && EqualsIgnoreCase(f.name, "content-length")) continue;
      names.push_back(Lower(f.name));
      values.push_back(f.value);
    }
    if (length != kNoLength) {
      names.push_back("content-length");
      values.push_back(std::to_string(length));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // CR and LF become spaces, since an HTTP/2 field value cannot hold them.
      for (char& c : values[i]) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      // nva only points into names and values, so both vectors must stay unchanged until
      // nghttp2_submit_response returns.
      nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()),
                     reinterpret_cast<uint8_t*>(values[i].data()), names[i].size(),
                     values[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // ReadBody receives this raw H2Stream pointer and pulls from its pending bytes.
    provider.source.ptr = st.get();
    provider.read_callback = &H2Session::ReadBody;
    nghttp2_submit_response(session_, st->id, nva.data(), nva.size(),
                            has_body ? &provider : nullptr);
    Send();
  }

  // A plain reply, whole.
  void Submit(const std::shared_ptr<H2Stream>& st, Response res) {
    // For example 200 with body hello sends content-length 5 and queues the body; 204 gets no
    // content-length and no body.
    bool head = st->req.method == "HEAD";
    bool bodiless = BodilessStatus(res.status);
    std::size_t length = bodiless ? kNoLength : res.body.size();
    // A HEAD reply keeps the handler's own length, as over HTTP/1.1.
    if (head && res.headers.Has("Content-Length")) length = kNoLength;
    {
      std::lock_guard lock(st->mu);
      if (!head && !bodiless) st->pending = std::move(res.body);
      // ended is set before the head is submitted, so the first ReadBody call can mark EOF.
      st->ended = true;
    }
    SubmitHead(st, res.status, res.headers, !head && !bodiless, length);
  }

  // Runs inside nghttp2_session_mem_send on the session's executor. For example, asked for 16384
  // with 20000 pending, it copies 16384 and leaves 3616; with nothing pending and the body not
  // ended, it defers the stream until Resume.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    std::size_t n;
    {
      std::lock_guard lock(st->mu);
      n = std::min(length, st->pending.size());
      if (n > 0) {
        std::memcpy(buf, st->pending.data(), n);
        st->pending.erase(0, n);
      }
      if (st->pending.empty() && st->ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (n == 0 && !st->ended) return NGHTTP2_ERR_DEFERRED;
    }
    // Lets a Writer blocked on the backlog go on once pending has shrunk.
    st->cv.notify_all();
    return static_cast<ssize_t>(n);
  }

  // On the session's executor: more body is waiting for stream id.
  void Resume(int32_t id) {
    // Resumes a deferred data provider; a stream that is gone, or a stopped session, gets nothing.
    if (done_ || !streams_.contains(id)) return;
    nghttp2_session_resume_data(session_, id);
    Send();
  }

  // At most one async_write is in flight: writing_ guards it, and the completion calls Send again
  // to drain whatever nghttp2 queued meanwhile. out_ is the write's buffer, so it is cleared only
  // when no write runs.
  void Send() {
    if (done_ || writing_) return;
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Stop(false);
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      // Caps one batch at about 64 KiB; remaining frames go out on the next Send from the
      // completion handler.
      if (out_.size() >= 64 * 1024) break;
    }
    if (out_.empty()) {
      // Nothing to send and nghttp2 wants no more input, as after GOAWAY once every stream is
      // done, so the connection closes.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        Stop(false);
      }
      return;
    }
    writing_ = true;
    asio::async_write(*stream_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->Stop(false);
                          return;
                        }
                        self->Send();
                      });
  }

  // Each call restarts the timer, which cancels the previous wait, whose handler then returns on
  // ec. On expiry with no streams the session stops gracefully; otherwise it rearms, so only time
  // with no open stream ends the connection.
  void ArmIdle() {
    Nanos idle = host_.Options().idle_timeout;
    if (idle <= Nanos::zero()) return;
    idle_timer_.expires_after(idle);
    idle_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s) return;
      if (s->streams_.empty()) {
        s->Stop(true);
      } else {
        s->ArmIdle();
      }
    });
  }

  // graceful: GOAWAY, then end once the streams in progress are done; else close now.
  void Stop(bool graceful) {
    if (done_) return;
    if (graceful) {
      // The last processed stream id lets streams already started finish while newer ones are
      // refused.
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      Send();
      return;
    }
    // done_ turns later Send, SubmitHead and Resume calls into no-ops; closing the socket fails
    // Run's pending read so Run reaches Finish.
    done_ = true;
    error_code ignored;
    idle_timer_.cancel();
    stream_->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->lowest_layer().close(ignored);
  }

  // After the socket closes, every stream is closed so workers stop; the registry entry goes and
  // drained is notified so WaitDrained can see an empty map.
  void Finish() {
    Stop(false);
    for (auto& [id, s] : streams_) Close(*s);
    streams_.clear();
    {
      std::lock_guard lock(state_->mu);
      state_->sessions.erase(this);
    }
    state_->drained.notify_all();
  }

  TlsHost& host_;
  std::shared_ptr<TlsFront::State> state_;
  std::unique_ptr<TlsStream> stream_;
  asio::steady_timer idle_timer_;
  std::string remote_;
  std::string local_;
  // Owned here and deleted in the destructor.
  nghttp2_session* session_ = nullptr;
  // The fields below are used only on the session's executor.
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  // Holds the bytes of the write in flight.
  std::string out_;
  bool writing_ = false;
  bool done_ = false;
};

// Streams a reply body from a worker into the stream's pending bytes.
class H2Session::Writer final : public BodyWriter {
 public:
  // res is the Response in Work, which outlives this writer.
  Writer(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> st, Response& res)
      : session_(std::move(session)), st_(std::move(st)), res_(res) {}

  // The first call sends the head. The worker then blocks while kStreamBacklog or more is pending,
  // for example 256 KiB queued, until ReadBody drains it; false means the stream has closed.
  bool Write(std::string_view bytes) override {
    SendHead();
    // For HEAD or a bodiless status the bytes are discarded and only whether the stream still
    // lives is reported.
    if (bytes.empty() || head_only_) return Alive();
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return st_->closed || st_->pending.size() < kStreamBacklog; });
      if (st_->closed) return false;
      st_->pending.append(bytes);
    }
    // A deferred provider is not read again until Resume runs on the session's executor.
    Wake();
    return true;
  }
  bool Flush() override {
    SendHead();
    return Alive();
  }
  bool SetHead(int status, Headers headers) override {
    // The head can change only before it goes out, and only to a status from 100 to 999.
    if (head_sent_ || status < 100 || status > 999) return false;
    res_.status = status;
    res_.headers = std::move(headers);
    return true;
  }
  // The stream function returned: the body is complete (or cut when it threw).
  void Finish(bool ok) {
    SendHead();
    // A failed body resets the stream with INTERNAL_ERROR rather than ending it cleanly, so the
    // client cannot take a cut body as whole.
    if (!ok) {
      asio::post(session_->stream_->get_executor(), [s = session_, id = st_->id] {
        if (!s->done_ && s->streams_.contains(id)) {
          nghttp2_submit_rst_stream(s->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
          s->Send();
        }
      });
      return;
    }
    {
      std::lock_guard lock(st_->mu);
      st_->ended = true;
    }
    Wake();
  }

 private:
  bool Alive() {
    std::lock_guard lock(st_->mu);
    return !st_->closed;
  }
  // Decides head_only once, from the method and the status at first output. Status and headers are
  // copied into the posted lambda, and a streamed head gets kNoLength, so no content-length is
  // generated.
  void SendHead() {
    if (head_sent_) return;
    head_sent_ = true;
    head_only_ = st_->req.method == "HEAD" || BodilessStatus(res_.status);
    if (head_only_) {
      std::lock_guard lock(st_->mu);
      st_->ended = true;
    }
    asio::post(session_->stream_->get_executor(),
               [s = session_, st = st_, status = res_.status, headers = res_.headers,
                body = !head_only_] { s->SubmitHead(st, status, headers, body, kNoLength); });
  }
  // Posts Resume so the session reads the newly pending bytes.
  void Wake() {
    asio::post(session_->stream_->get_executor(),
               [s = session_, id = st_->id] { s->Resume(id); });
  }

  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> st_;
  Response& res_;
  bool head_sent_ = false;
  bool head_only_ = false;
};

void H2Session::Work(const std::shared_ptr<H2Stream>& st) {
  Response res = host_.Handle(st->req);
  // A take-over or later answer needs the HTTP/1.1 connection, so over h2 it is reported and
  // replaced by 500.
  if (res.take_over || res.later) {
    host_.Report(Error(ErrorKind::kInternal,
                       StrCat("http/2 ", st->req.method, " ", st->req.path,
                              res.take_over ? ": a connection take-over needs HTTP/1.1"
                                            : ": a later answer needs HTTP/1.1")));
    res = Response::Error(500, "Internal Server Error");
  }
  auto self = shared_from_this();
  // A whole reply is handed to Submit on the session's executor; a streamed one runs here on the
  // worker, with Writer blocking for flow control.
  if (!res.stream) {
    asio::post(stream_->get_executor(),
               [self, st, res = std::move(res)]() mutable { self->Submit(st, std::move(res)); });
    return;
  }
  Writer writer(self, st, res);
  bool ok = host_.RunStream(st->req, res, writer);
  writer.Finish(ok);
}

// Copies decrypted bytes between the TLS stream and the server's end of a socket pair.
struct Pump : std::enable_shared_from_this<Pump> {
  Pump(std::unique_ptr<TlsStream> tls, tcp::socket pair)
      : tls(std::move(tls)), pair(std::move(pair)) {}

  std::unique_ptr<TlsStream> tls;
  tcp::socket pair;
  // Set by Outbound when it starts close_notify, so Inbound's ending does not also shut down the
  // pair.
  bool closing = false;

  // When the client's side ends, shutting down the pair's send side gives the server EOF while it
  // can still reply.
  asio::awaitable<void> Inbound() {
    auto self = shared_from_this();
    std::array<char, kPumpBytes> buf;
    for (;;) {
      auto [ec, n] = co_await tls->async_read_some(asio::buffer(buf), kUse);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(pair, asio::buffer(buf.data(), n), kUse);
      if (wec) break;
    }
    if (closing) co_return;
    error_code ignored;
    pair.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Runs until the server's end of the pair closes, then ends the TLS session.
  asio::awaitable<void> Outbound() {
    auto self = shared_from_this();
    std::array<char, kPumpBytes> buf;
    for (;;) {
      auto [ec, n] = co_await pair.async_read_some(asio::buffer(buf), kUse);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*tls, asio::buffer(buf.data(), n), kUse);
      if (wec) break;
    }
    // The server closed its side: end the TLS session with close_notify, briefly.
    closing = true;
    error_code ignored;
    // Cancelling aborts Inbound's pending read so the TLS stream is free for async_shutdown;
    // Inbound then sees closing and returns.
    tls->lowest_layer().cancel(ignored);
    asio::steady_timer timer(tls->get_executor());
    timer.expires_after(kCloseNotifyTime);
    // If the peer never answers within kCloseNotifyTime, closing the socket makes async_shutdown
    // fail; self keeps the Pump alive until then.
    timer.async_wait([self](error_code ec) {
      if (ec) return;
      error_code e;
      self->tls->lowest_layer().close(e);
    });
    co_await tls->async_shutdown(kUse);
    timer.cancel();
    tls->lowest_layer().close(ignored);
    pair.close(ignored);
  }
};

// Spawns task detached on ex and reports any exception it throws to the host, labelled with what;
// what is kept as a view, and each caller here passes a string literal.
void Detach(TlsHost& host, asio::any_io_executor ex, asio::awaitable<void> task,
            std::string_view what) {
  asio::co_spawn(ex, std::move(task), [&host, what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      host.Report(Error(ErrorKind::kInternal, StrCat(what, ": ", ex.what())));
    } catch (...) {
      host.Report(Error(ErrorKind::kInternal, StrCat(what, ": unknown exception")));
    }
  });
}

// The timer closes the socket if the handshake outlasts read_header_timeout, failing
// async_handshake.
asio::awaitable<void> Handshake(TlsHost& host, std::shared_ptr<TlsFront::State> state,
                                std::unique_ptr<TlsStream> tls, std::string remote,
                                std::string local) {
  asio::any_io_executor ex = tls->get_executor();
  Nanos limit = host.Options().read_header_timeout;
  asio::steady_timer timer(ex);
  TlsStream* raw = tls.get();
  if (limit > Nanos::zero()) {
    timer.expires_after(limit);
    timer.async_wait([raw](error_code ec) {
      if (ec) return;
      error_code ignored;
      raw->lowest_layer().close(ignored);
    });
  }
  auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, kUse);
  timer.cancel();
  if (ec || host.ShuttingDown()) co_return;  // a plain-HTTP client lands here too

  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &proto, &proto_len);
  // With no ALPN, proto is null and proto_len 0, giving an empty view, which is not h2.
  if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2") {
    auto session = std::make_shared<H2Session>(host, state, std::move(tls), std::move(remote),
                                               std::move(local));
    co_await session->Run();
    co_return;
  }

  // Wrapping the pair's ends as tcp sockets lets the host serve them like accepted TCP
  // connections; ours stays on this connection's executor, theirs goes to host.ConnExecutor().
  int fds[2];
  // On failure the coroutine returns and tls is destroyed with the frame.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return;
  tcp::socket ours(ex);
  tcp::socket theirs(host.ConnExecutor());
  error_code e1, e2;
  ours.assign(tcp::v4(), fds[0], e1);
  theirs.assign(tcp::v4(), fds[1], e2);
  if (e1 || e2) co_return;
  auto pump = std::make_shared<Pump>(std::move(tls), std::move(ours));
  // The host gets the client's original addresses, not the pair's.
  host.Adopt(std::move(theirs), std::move(remote), std::move(local));
  Detach(host, ex, pump->Inbound(), "https inbound");
  Detach(host, ex, pump->Outbound(), "https outbound");
}

}  // namespace

// Requires TLS 1.2 or later and turns off compression and renegotiation; a missing certificate, a
// missing key or a mismatched key each fail with kInvalidArgument carrying OpenSSL's text.
Result<std::unique_ptr<TlsFront>> TlsFront::Load(const ServerTls& tls) {
  auto state = std::make_shared<State>();
  state->http2 = tls.http2;
  SSL_CTX* ctx = state->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Clears older errors so OpenSslError reports what these calls queue.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1) {
    return Fail(ErrorKind::kInvalidArgument,
                OpenSslError(StrCat("tls: certificate ", tls.cert_file)));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(ErrorKind::kInvalidArgument, OpenSslError(StrCat("tls: key ", tls.key_file)));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(ErrorKind::kInvalidArgument,
                OpenSslError("tls: the key does not match the certificate"));
  }
  // ctx serves SelectAlpn only as a non-null flag for HTTP/2.
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, tls.http2 ? ctx : nullptr);
  return std::unique_ptr<TlsFront>(new TlsFront(std::move(state)));
}

TlsFront::~TlsFront() = default;

// Returns at once: the handshake and everything after it run detached on the socket's executor.
void TlsFront::Serve(TlsHost& host, tcp::socket socket, std::string remote, std::string local) {
  asio::any_io_executor ex = socket.get_executor();  // the connection's own, from accept
  auto tls = std::make_unique<TlsStream>(std::move(socket), state_->context);
  Detach(host, ex, Handshake(host, state_, std::move(tls), std::move(remote), std::move(local)),
         "https connection");
}

// Each closer only posts its Stop, so holding mu here does not run session code under the lock.
void TlsFront::BeginShutdown() {
  std::lock_guard lock(state_->mu);
  state_->shutting_down = true;
  for (auto& [key, stop] : state_->sessions) stop(true);
}

// True if every h2 session unregistered before the deadline; connections handed to the pump are
// not tracked here.
bool TlsFront::WaitDrained(SteadyTime deadline) {
  std::unique_lock lock(state_->mu);
  return state_->drained.wait_until(lock, deadline, [&] { return state_->sessions.empty(); });
}

// Same as BeginShutdown but each session closes its socket at once instead of sending GOAWAY.
void TlsFront::CloseAll() {
  std::lock_guard lock(state_->mu);
  for (auto& [key, stop] : state_->sessions) stop(false);
}

}  // namespace qor::net::internal
