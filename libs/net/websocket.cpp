/*
 * Implements the server side of WebSocket sessions. AcceptWebSocket checks an HTTP upgrade request
 * (version, Connection and Upgrade tokens, method, key, origin, subprotocol) and returns either a
 * refusal or a 101 response whose take_over callback runs the Beast handshake in BeginAccept.
 * After the handshake, a WebSocket::Impl owns the stream and runs all I/O on one strand. Writes
 * queue in out_ and go out one at a time; reads go either to an on_message handler or into a
 * bounded inbox_ that Receive drains, with reading paused while it is full. Public WebSocket
 * methods only post work to the strand, while inbox_ and close_info_ are shared with caller
 * threads under mu_ and signalled through cv_. Finish ends a session once: it closes the socket,
 * cancels timers, fails pending sends and ping waiters, and calls on_close.
 */
#include "libs/net/websocket.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/parse.hpp>

#include "libs/net/internal/upgrade.hpp"
#include "libs/net/internal/ws_session.hpp"

namespace qor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Error handed to sends, and returned by Receive, once the session no longer takes work; its kind
// is kUnavailable.
const Sentinel ErrWsClosed{ErrorKind::kUnavailable, "websocket closed"};

namespace {

// duration_cast truncates toward zero if the steady clock's tick is coarser than a nanosecond.
std::chrono::steady_clock::duration Steady(Nanos d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Accepts every event: only the parser's syntax check matters.
struct NullJsonHandler {
  // The largest size_t for each limit, so the handler adds no size limits of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // Each callback returns true so parsing goes on; no value is ever built.
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, error_code&) { return true; }
  bool on_double(double, boost::json::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }
};

// One JSON value, optionally surrounded by white space. Deep nesting and invalid UTF-8
// inside strings are accepted, as a decoder that replaces bad bytes would.
bool IsOneJsonValue(std::string_view text) {
  boost::json::parse_options opts;
  // Depth and UTF-8 rules are loosened on purpose: only the structure of the text is judged here.
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<NullJsonHandler> parser(opts);
  error_code ec;
  // more=false tells the parser the input is complete, so a cut-off value ends in an error or an
  // unfinished parser.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) return false;
  // Bytes left after the value make n smaller than the size, so "1 2" is refused even though "1 "
  // parses.
  return n == text.size();
}

// A close reason fits a control frame (123 bytes); cut on a UTF-8 boundary.
std::string CutReason(std::string_view reason) {
  // 123 is the 125-byte control payload less the 2-byte status code.
  if (reason.size() <= 123) return std::string(reason);
  std::size_t n = 123;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

template <class Fn>
bool Guarded(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    return false;
  }
}

// Only space and tab count as white space, the optional white space of HTTP fields.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every comma-separated entry of every field called name, trimmed, empty ones skipped.
std::vector<std::string> Tokens(const Headers& headers, std::string_view name) {
  // Example: "Upgrade, , keep-alive" gives "Upgrade" and "keep-alive"; several fields of the same
  // name add their entries in order.
  std::vector<std::string> out;
  for (std::string_view value : headers.Values(name)) {
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view entry = Trim(value.substr(0, comma));
      if (!entry.empty()) out.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool HasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const std::string& t : Tokens(headers, name)) {
    // Tokens are compared without case, so "Upgrade" matches "upgrade".
    if (EqualsIgnoreCase(t, token)) return true;
  }
  return false;
}

// A Sec-WebSocket-Key is 16 bytes in padded base64: 22 alphabet characters and "==".
bool ValidKey(std::string_view key) {
  // Only the shape is checked; the key is never decoded.
  key = Trim(key);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

// Glob matching over bytes with the rules of a shell-style path pattern: '*' never crosses
// '/', '?' is one byte other than '/', classes with ranges and '^', '\' escapes. A malformed
// pattern matches nothing.
struct ChunkResult {
  // rest is what is left of the name after the chunk matched, ok says it matched, bad marks a
  // malformed pattern, which must end the whole match with false.
  std::string_view rest;
  bool ok = false;
  bool bad = false;
};

// Strips the leading stars (star reports whether there were any), then takes the chunk up to the
// next '*' outside a bracket class; pattern is left just after the chunk.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // A backslash skips the byte after it, so an escaped '*' or '[' does not end the chunk or
      // open a class.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

bool GetEscaped(std::string_view& chunk, char& out) {
  // An unescaped '-' or ']' cannot start a range end, and an empty rest is malformed.
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return false;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  out = chunk.front();
  chunk.remove_prefix(1);
  // False when nothing follows the byte: a class must still be closed by ']', so running out here
  // is malformed.
  return !chunk.empty();
}

ChunkResult MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once the name runs out, the rest of the chunk is still walked so a malformed tail is
    // reported as bad rather than as a mismatch.
    if (!failed && s.empty()) failed = true;
    char c = chunk.front();
    if (c == '[') {
      char r = 0;
      if (!failed) {
        // The class consumes one byte of the name; after a failure r stays 0 and only the syntax
        // is read.
        r = s.front();
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int ranges = 0;
      while (true) {
        // ']' closes the class only after at least one range, so "[]" is malformed.
        if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char lo = 0;
        if (!GetEscaped(chunk, lo)) return {{}, false, true};
        char hi = lo;
        // front() is safe here: GetEscaped returns true only when bytes remain.
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          if (!GetEscaped(chunk, hi)) return {{}, false, true};
        }
        if (lo <= r && r <= hi) match = true;
        ++ranges;
      }
      // Fails when the result equals negated. Example: "[^a-c]" against 'b' gives match=true and
      // negated=true, so it fails.
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        // '?' takes one byte but never a '/'.
        if (s.front() == '/') failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        // A trailing backslash escapes nothing and makes the pattern malformed.
        if (chunk.empty()) return {{}, false, true};
      }
      if (!failed) {
        if (chunk.front() != s.front()) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return {{}, false, false};
  return {s, true, false};
}

// Example: "*.example.com" against "app.example.com". The first chunk ".example.com" fails at
// offset 0; the star loop then tries after 1, 2 and 3 bytes and matches at ".example.com" with
// nothing left, so the name ends empty and the match holds.
bool GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    // A trailing star takes the whole rest of the name unless that rest holds a '/'.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    ChunkResult r = MatchChunk(chunk, name);
    // The first attempt is the star matching zero bytes. A match with bytes left over is only kept
    // while more pattern follows, because the last chunk must reach the end of the name.
    if (r.ok && (r.rest.empty() || !pattern.empty())) {
      name = r.rest;
      continue;
    }
    if (r.bad) return false;
    bool advanced = false;
    if (star) {
      // The star may swallow name[0..i] but stops at the first '/'.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkResult t = MatchChunk(chunk, name.substr(i + 1));
        if (t.ok) {
          // On the last chunk, a match with bytes left over is skipped in favour of a later start
          // position.
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          advanced = true;
          break;
        }
        if (t.bad) return false;
      }
    }
    if (!advanced) return false;
  }
  return name.empty();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& patterns) {
  if (!origin) return true;
  auto url = boost::urls::parse_uri(*origin);
  if (!url || !url->has_authority()) return false;
  std::string origin_host(url->encoded_host_and_port());
  if (origin_host.empty()) return false;
  if (EqualsIgnoreCase(origin_host, host)) return true;
  std::string with_scheme = Lower(std::string(url->scheme()) + "://" + origin_host);
  std::string bare = Lower(origin_host);
  for (const std::string& pattern : patterns) {
    bool full = pattern.find("://") != std::string::npos;
    if (GlobMatch(Lower(pattern), full ? with_scheme : bare)) return true;
  }
  return false;
}

std::vector<std::string> OfferedSubprotocols(const Headers& headers) {
  // Entries keep the order the client sent them in across all fields.
  return Tokens(headers, "Sec-WebSocket-Protocol");
}

// ---------------------------------------------------------------------------------------
// Session.

WebSocket::Impl::Impl(beast::tcp_stream stream, WsSessionOptions options,
                      std::shared_ptr<void> keep_alive)
    : keep_alive_(std::move(keep_alive)),
      strand_(asio::make_strand(stream.get_executor())),
      ws_(std::move(stream)),
      options_(std::move(options)),
      write_timer_(strand_),
      pong_timer_(strand_),
      ping_timer_(strand_) {}

// The timers are built on strand_, so their handlers run serialized with the stream's handlers.
WebSocket::Impl::~Impl() = default;

void WebSocket::Impl::ConfigureOpen() {
  // A message past read_limit ends the read with message_too_big, which InfoFromReadError maps to
  // kWsMessageTooBig.
  ws_.read_message_max(options_.read_limit);
  // Handshake and closing time is bounded by close_timeout, there is no idle timeout, and Beast
  // sends no pings of its own; keepalive runs through ArmPingTimer.
  ws_.set_option(websocket::stream_base::timeout{
      Steady(options_.close_timeout), websocket::stream_base::none(), false});
  // Runs inside read operations, which hold a reference to this object.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    // A pong clears the outstanding ping and wakes its waiters.
    if (kind == websocket::frame_type::pong) PongArrived();
  });
}

void WebSocket::Impl::Post(std::function<void()> fn) {
  if (IoGone()) return;
  // Capturing self keeps the Impl alive until the posted function runs; while IoGone() is true the
  // function is dropped.
  asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

bool WebSocket::Impl::Enqueue(WsMessageType type, std::string data, WsSendDone done) {
  // accepting_ is an atomic checked off the strand, for a fast refusal from any thread.
  if (!accepting_.load() || IoGone()) {
    // The refusal is delivered directly when IoGone(), because Post would drop the callback;
    // otherwise it goes through the strand.
    if (done && IoGone()) {
      done(Fail(ErrWsClosed));
    } else if (done) {
      Post([done] { done(Fail(ErrWsClosed)); });
    }
    return false;
  }
  Outgoing out;
  out.kind = type == WsMessageType::kText ? Outgoing::Kind::kText : Outgoing::Kind::kBinary;
  out.data = std::move(data);
  out.done = std::move(done);
  asio::post(strand_, [self = shared_from_this(), out = std::move(out)]() mutable {
    // Rechecked on the strand: a close or end may have happened between the check above and this
    // point.
    if (self->ended_ || self->close_queued_) {
      if (out.done) out.done(Fail(ErrWsClosed));
      return;
    }
    self->out_.push_back(std::move(out));
    self->DoWrite();
  });
  // true only means the message was queued; done reports how the write ended.
  return true;
}

void WebSocket::Impl::RequestClose(uint16_t code, std::string reason) {
  // Cleared at once, so Send calls made after Close fail even before the close runs on the strand.
  accepting_ = false;
  if (IoGone()) return;
  auto self = shared_from_this();
  asio::post(strand_, [self, code, reason = std::move(reason)]() mutable {
    self->CloseInternal(code, std::move(reason));
  });
}

// Ends the session without a closing handshake, through DropInternal and Finish.
void WebSocket::Impl::RequestDrop() {
  if (IoGone()) return;
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->DropInternal(); });
}

void WebSocket::Impl::RequestPing(Nanos pong_wait, std::function<void(bool)> done) {
  if (IoGone()) {
    if (done) done(false);
    return;
  }
  auto self = shared_from_this();
  asio::post(strand_, [self, pong_wait, done = std::move(done)]() mutable {
    self->PingInternal(pong_wait, std::move(done));
  });
}

void WebSocket::Impl::RequestStart(WsHandlers handlers, bool pull) {
  if (IoGone()) {
    // With no I/O left, the stored close info is reported directly, if there is any.
    std::optional<WsCloseInfo> info;
    {
      std::lock_guard lock(mu_);
      info = close_info_;
    }
    if (handlers.on_close && info) Guarded([&] { handlers.on_close(*info); });
    return;
  }
  auto self = shared_from_this();
  asio::post(strand_, [self, handlers = std::move(handlers), pull]() mutable {
    // Only the first start takes effect.
    if (self->started_) return;
    self->handlers_ = std::move(handlers);
    // Pull mode is used when asked for or when no on_message handler is given; messages then wait
    // in inbox_ for Receive.
    self->pull_ = pull || !self->handlers_.on_message;
    if (self->ended_) {
      // Ended before anyone listened: still report it once.
      auto on_close = std::move(self->handlers_.on_close);
      self->handlers_ = {};
      std::optional<WsCloseInfo> info;
      {
        std::lock_guard lock(self->mu_);
        info = self->close_info_;
      }
      if (on_close && info) Guarded([&] { on_close(*info); });
      return;
    }
    self->StartReading();
  });
}

// Restarts a read paused by a full inbox, once the queue is below its limit; a receive_queue of 0
// counts as 1. Example: with receive_queue 4, taking one of 4 queued messages leaves 3 and reading
// resumes.
void WebSocket::Impl::Resume() {
  if (IoGone()) return;
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (!self->paused_ || self->ended_) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->inbox_.size() >= std::max<std::size_t>(1, self->options_.receive_queue)) return;
    }
    self->paused_ = false;
    self->DoRead();
  });
}

void WebSocket::Impl::StartReading() {
  if (started_) return;
  started_ = true;
  DoRead();
  // The keepalive loop runs only for a positive ping_interval.
  if (options_.ping_interval > Nanos::zero()) ArmPingTimer();
}

void WebSocket::Impl::DoRead() {
  // At most one read is in flight; reading_ is also what ArmPongTimer checks to tell whether a
  // pong could have been seen.
  if (ended_ || reading_) return;
  reading_ = true;
  ws_.async_read(read_buffer_, asio::bind_executor(
                                   strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                                     self->OnRead(ec);
                                   }));
}

// The checks run in order. Example: we sent 1000 with "bye" and the peer echoed the close; the
// first branch reports our 1000 and "bye". A close frame without a code gives kWsNoStatus. Other
// errors report our pending close if there is one, else a default WsCloseInfo.
WsCloseInfo WebSocket::Impl::InfoFromReadError(error_code ec) const {
  WsCloseInfo info;
  if (ec == websocket::error::closed && local_close_code_) {
    // Our close was first; the peer's echo carries the code only.
    info.code = *local_close_code_;
    info.reason = local_close_reason_;
    return info;
  }
  if (ec == websocket::error::closed) {
    const websocket::close_reason& r = ws_.reason();
    info.code = r.code == websocket::close_code::none ? kWsNoStatus
                                                      : static_cast<uint16_t>(r.code);
    info.reason = std::string(r.reason.data(), r.reason.size());
    return info;
  }
  if (ec == websocket::error::message_too_big) {
    info.code = kWsMessageTooBig;
    return info;
  }
  if (ec == websocket::error::bad_frame_payload) {
    info.code = kWsInvalidPayload;
    return info;
  }
  if (ec == websocket::condition::protocol_violation) {
    info.code = kWsProtocolError;
    return info;
  }
  if (local_close_code_) {
    info.code = *local_close_code_;
    info.reason = local_close_reason_;
  }
  return info;
}

void WebSocket::Impl::OnRead(error_code ec) {
  reading_ = false;
  if (ended_) return;
  if (ec) {
    Finish(InfoFromReadError(ec));
    return;
  }
  WsMessage message;
  message.type = ws_.got_text() ? WsMessageType::kText : WsMessageType::kBinary;
  message.data = beast::buffers_to_string(read_buffer_.data());
  // The buffer is emptied so the next read starts with no old bytes.
  read_buffer_.consume(read_buffer_.size());
  // Messages arriving after our close frame was queued are dropped.
  if (close_queued_) {
    // Closing: keep reading only to see the peer's close frame.
    DoRead();
    return;
  }
  if (options_.read_mode == WsReadMode::kJson) {
    // First the syntax check, then the optional json_accept; a throw or a false from json_accept
    // refuses the message too.
    bool ok = IsOneJsonValue(message.data);
    if (ok && options_.json_accept) {
      bool accepted = false;
      ok = Guarded([&] { accepted = options_.json_accept(message.data); }) && accepted;
    }
    if (!ok) {
      // The refused message is not delivered; reading goes on so the peer's close frame can end
      // the handshake.
      CloseInternal(kWsInvalidPayload, std::string(kWsJsonCloseReason));
      DoRead();
      return;
    }
  }
  Deliver(std::move(message));
}

void WebSocket::Impl::Deliver(WsMessage message) {
  // Push mode calls the handler on the strand and starts the next read only after it returns; a
  // throwing handler drops the session.
  if (!pull_) {
    if (!Guarded([&] { handlers_.on_message(std::move(message)); })) {
      DropInternal();
      return;
    }
    DoRead();
    return;
  }
  bool full = false;
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(message));
    full = inbox_.size() >= std::max<std::size_t>(1, options_.receive_queue);
    // Set before the message can be taken, so the Receive that empties the queue sees it
    // and resumes reading.
    if (full) paused_ = true;
  }
  cv_.notify_all();
  // When the inbox is full, no read is started here; Resume starts it once Receive frees a slot.
  if (!full) DoRead();
}

void WebSocket::Impl::CloseInternal(uint16_t code, std::string reason) {
  // Only the first close or end counts; later calls do nothing.
  if (ended_ || close_queued_) return;
  close_queued_ = true;
  accepting_ = false;
  local_close_code_ = code;
  // The reason is cut to 123 bytes before it is stored, so reports match what goes on the wire.
  local_close_reason_ = CutReason(reason);
  Outgoing out;
  out.kind = Outgoing::Kind::kClose;
  out.code = code;
  out.data = local_close_reason_;
  // The close frame joins the back of the queue, so messages queued before it are still sent
  // first.
  out_.push_back(std::move(out));
  DoWrite();
}

void WebSocket::Impl::DropInternal() {
  if (ended_) return;
  WsCloseInfo info;
  // After a queued close, the drop reports our code and reason; otherwise the info stays default.
  if (local_close_code_) {
    info.code = *local_close_code_;
    info.reason = local_close_reason_;
  }
  Finish(std::move(info));
}

void WebSocket::Impl::ArmWriteTimer() {
  // Every write completion and Finish bump write_generation_, so a timer wake-up from an older
  // write sees a mismatch and does nothing even if its cancel came too late.
  uint64_t generation = ++write_generation_;
  write_timer_.expires_after(Steady(options_.write_timeout));
  write_timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->write_generation_ || !self->writing_) return;
    self->DropInternal();
  });
}

void WebSocket::Impl::DoWrite() {
  // One frame at a time; current_ owns the buffer so it outlives async_write.
  if (writing_ || ended_ || out_.empty()) return;
  current_ = std::move(out_.front());
  out_.pop_front();
  writing_ = true;
  auto self = shared_from_this();
  switch (current_.kind) {
    case Outgoing::Kind::kText:
    case Outgoing::Kind::kBinary: {
      // Sets the frame type for this message only.
      ws_.text(current_.kind == Outgoing::Kind::kText);
      ArmWriteTimer();
      ws_.async_write(
          asio::buffer(current_.data),
          asio::bind_executor(strand_, [self](error_code ec, std::size_t) {
            // The generation is bumped before cancel so a timer handler already queued treats
            // itself as stale.
            ++self->write_generation_;
            self->write_timer_.cancel();
            self->writing_ = false;
            WsSendDone done = std::move(self->current_.done);
            self->current_ = {};
            if (ec) {
              // Dropping first lets Finish fail the remaining queued sends with ErrWsClosed, while
              // this send gets the write error text.
              self->DropInternal();
              if (done) done(Fail(ErrorKind::kUnavailable, "websocket write: " + ec.message()));
              return;
            }
            if (done) done(Ok());
            self->DoWrite();
          }));
      break;
    }
    case Outgoing::Kind::kPing:
      ArmWriteTimer();
      ws_.async_ping({}, asio::bind_executor(
                             strand_, [self](error_code ec) { self->OnPingWritten(ec); }));
      break;
    case Outgoing::Kind::kClose:
      // The close write does not arm the write timer; close_timeout in the stream options bounds
      // it.
      ws_.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(current_.code),
                                  current_.data),
          asio::bind_executor(strand_, [self](error_code) {
            // Any outcome, error or not, ends the session with our code (kWsNormalClosure if none)
            // unless a read already ended it.
            self->writing_ = false;
            if (self->ended_) return;
            WsCloseInfo info;
            info.code = self->local_close_code_.value_or(kWsNormalClosure);
            info.reason = self->local_close_reason_;
            self->Finish(std::move(info));
          }));
      break;
  }
}

void WebSocket::Impl::PingInternal(Nanos pong_wait, std::function<void(bool)> done) {
  if (ended_ || close_queued_) {
    if (done) Guarded([&] { done(false); });
    return;
  }
  // Pings coalesce: later callers join the waiters of the ping in flight and share its pong, and
  // the pong_wait of the first request is used.
  if (done) ping_waiters_.push_back(std::move(done));
  if (ping_in_flight_) return;
  ping_in_flight_ = true;
  pong_wait_ = pong_wait;
  Outgoing out;
  out.kind = Outgoing::Kind::kPing;
  out_.push_back(std::move(out));
  DoWrite();
}

void WebSocket::Impl::OnPingWritten(error_code ec) {
  ++write_generation_;
  write_timer_.cancel();
  writing_ = false;
  current_ = {};
  if (ec) {
    DropInternal();
    return;
  }
  // The pong timer starts only once the ping is written, so the wait counts from sending; if the
  // pong already arrived there is nothing to wait for.
  if (ping_in_flight_) ArmPongTimer();
  DoWrite();
}

void WebSocket::Impl::ArmPongTimer() {
  uint64_t generation = ++pong_generation_;
  pong_timer_.expires_after(Steady(pong_wait_));
  pong_timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->pong_generation_ || !self->ping_in_flight_) return;
    // The deadline is extended while reading is paused rather than dropping a peer whose pong is
    // stuck behind unread messages.
    if (!self->reading_) {
      // Reading is paused by a full receive queue: a pong could not be seen yet.
      self->ArmPongTimer();
      return;
    }
    self->DropInternal();
  });
}

void WebSocket::Impl::PongArrived() {
  if (!ping_in_flight_) return;
  ping_in_flight_ = false;
  ++pong_generation_;
  pong_timer_.cancel();
  // Waiters are moved out before any is called, so a waiter that pings again starts a fresh list.
  auto waiters = std::move(ping_waiters_);
  ping_waiters_.clear();
  for (auto& w : waiters) Guarded([&] { w(true); });
}

// Keepalive loop: after each interval it pings and arms the next interval only on a pong; a
// missing pong drops the session through the pong timer.
void WebSocket::Impl::ArmPingTimer() {
  ping_timer_.expires_after(Steady(options_.ping_interval));
  ping_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->ended_) return;
    // The waiter is stored in ping_waiters_ on this Impl, so a strong pointer here would keep the
    // Impl alive through itself.
    std::weak_ptr<Impl> weak = self;
    self->PingInternal(self->options_.pong_wait, [weak](bool ok) {
      auto s = weak.lock();
      if (ok && s && !s->ended_) s->ArmPingTimer();
    });
  });
}

void WebSocket::Impl::Finish(WsCloseInfo info) {
  if (ended_) return;
  // Set first, so calls made by the callbacks below return at once.
  ended_ = true;
  accepting_ = false;
  // Closing the socket aborts pending reads and writes; their handlers then see ended_ and stop.
  beast::get_lowest_layer(ws_).close();
  ++write_generation_;
  ++pong_generation_;
  write_timer_.cancel();
  pong_timer_.cancel();
  ping_timer_.cancel();
  // The queue and waiters are moved out before the callbacks run, so callbacks that touch the
  // session do not change the lists being walked.
  auto queued = std::move(out_);
  out_.clear();
  auto waiters = std::move(ping_waiters_);
  ping_waiters_.clear();
  {
    std::lock_guard lock(mu_);
    // Published under mu_ and then signalled, which wakes Receive and WaitClosed.
    close_info_ = info;
  }
  cv_.notify_all();
  for (Outgoing& o : queued) {
    if (o.done) Guarded([&] { o.done(Fail(ErrWsClosed)); });
  }
  for (auto& w : waiters) Guarded([&] { w(false); });
  // Handlers often hold the session; dropping them here breaks that cycle.
  WsHandlers handlers = std::move(handlers_);
  handlers_ = {};
  if (handlers.on_close) Guarded([&] { handlers.on_close(info); });
}

// ---------------------------------------------------------------------------------------
// Handle.

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the handle ends the session; posted work and pending handlers hold the Impl, not the
// handle.
WebSocket::~WebSocket() { impl_->RequestDrop(); }

void WebSocket::Start(WsHandlers handlers) {
  // Start and Receive share this flag; whichever comes first chooses push or pull mode.
  if (impl_->start_requested_.exchange(true)) return;
  impl_->RequestStart(std::move(handlers), false);
}

bool WebSocket::Send(std::string text, WsSendDone done) {
  return impl_->Enqueue(WsMessageType::kText, std::move(text), std::move(done));
}

bool WebSocket::SendBinary(std::string data, WsSendDone done) {
  return impl_->Enqueue(WsMessageType::kBinary, std::move(data), std::move(done));
}

Status WebSocket::SendAndWait(std::string text) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
  };
  // Shared with the callback so the result slot does not depend on this frame. Calling this on the
  // session's strand would block the write completion that sets the result.
  auto waiter = std::make_shared<Waiter>();
  Send(std::move(text), [waiter](Status s) {
    std::lock_guard lock(waiter->mu);
    waiter->result = std::move(s);
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->result.has_value(); });
  return std::move(*waiter->result);
}

void WebSocket::Close(uint16_t code, std::string_view reason) {
  impl_->RequestClose(code, std::string(reason));
}

void WebSocket::Drop() { impl_->RequestDrop(); }

void WebSocket::Ping(Nanos pong_wait, std::function<void(bool)> done) {
  impl_->RequestPing(pong_wait, std::move(done));
}

Result<WsMessage> WebSocket::Receive(const Ctx& ctx) {
  // A first Receive with no earlier Start starts the session in pull mode.
  if (!impl_->start_requested_.exchange(true)) impl_->RequestStart({}, true);
  std::shared_ptr<Impl> impl = impl_;
  CancelRegistration registration = ctx.OnCancel([impl] {
    // The notify runs under mu_, so it cannot fall between the Done check below and the wait.
    std::lock_guard lock(impl->mu_);
    impl->cv_.notify_all();
  });
  std::optional<SteadyTime> deadline = ctx.Deadline();
  std::unique_lock lock(impl->mu_);
  while (true) {
    // Queued messages are returned even after the session ended; only an empty inbox reports the
    // close, then cancellation.
    if (!impl->inbox_.empty()) {
      WsMessage message = std::move(impl->inbox_.front());
      impl->inbox_.pop_front();
      lock.unlock();
      // Resume runs after unlocking, and its post only restarts reading if the queue is below its
      // limit.
      if (impl->paused_) impl->Resume();
      return message;
    }
    if (impl->close_info_) return Fail(ErrWsClosed);
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)), "websocket receive");
    if (deadline) {
      // Any wake-up, timed or notified, loops back to the checks above.
      impl->cv_.wait_until(lock, *deadline);
    } else {
      impl->cv_.wait(lock);
    }
  }
}

Result<WsMessage> WebSocket::Receive(Nanos timeout) {
  return Receive(Ctx::Background().WithTimeout(timeout));
}

std::optional<WsCloseInfo> WebSocket::close_info() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->close_info_;
}

std::optional<WsCloseInfo> WebSocket::WaitClosed(Nanos timeout) const {
  std::unique_lock lock(impl_->mu_);
  // Returns nothing when the timeout passes before the session ends.
  impl_->cv_.wait_for(lock, timeout, [&] { return impl_->close_info_.has_value(); });
  return impl_->close_info_;
}

const std::string& WebSocket::remote_addr() const { return impl_->remote_addr_; }
const std::string& WebSocket::subprotocol() const { return impl_->subprotocol_; }
const std::string& WebSocket::path() const { return impl_->path_; }
const std::string& WebSocket::target() const { return impl_->target_; }
const Headers& WebSocket::request_headers() const { return impl_->request_headers_; }

// ---------------------------------------------------------------------------------------
// Accept.

namespace {

Response Refuse(int status, std::string_view text) { return Response::Error(status, text); }

struct AcceptState {
  std::string remote_addr;
  std::string path;
  std::string target;
  Headers headers;
  std::string subprotocol;
  Headers response_headers;
  WsSessionOptions session;
  std::function<void(std::shared_ptr<WebSocket>)> on_open;
};

void BeginAccept(std::shared_ptr<const AcceptState> state,
                 std::unique_ptr<UpgradedConnection> conn) {
  // The stream's own expiry is turned off; the WebSocket timeout option set below bounds the
  // handshake.
  conn->stream.expires_never();
  auto impl =
      std::make_shared<WebSocket::Impl>(std::move(conn->stream), state->session, nullptr);
  impl->remote_addr_ = state->remote_addr;
  impl->path_ = state->path;
  impl->target_ = state->target;
  impl->request_headers_ = state->headers;
  impl->subprotocol_ = state->subprotocol;
  // The request and leftover bytes go into shared pointers so they live until async_accept
  // completes.
  auto request = std::make_shared<http::request<http::string_body>>(std::move(conn->request));
  auto leftover = std::make_shared<beast::flat_buffer>(std::move(conn->buffer));
  asio::post(impl->strand_, [impl, state, request, leftover] {
    impl->ws_.set_option(websocket::stream_base::timeout{
        Steady(state->session.close_timeout), websocket::stream_base::none(), false});
    // The handshake response loses its Server field, gains the chosen subprotocol and then the
    // extra response headers.
    impl->ws_.set_option(websocket::stream_base::decorator([state](websocket::response_type& res) {
      res.erase(http::field::server);
      if (!state->subprotocol.empty()) {
        res.set(http::field::sec_websocket_protocol, state->subprotocol);
      }
      for (const Headers::Field& f : state->response_headers.fields()) {
        res.insert(f.name, f.value);
      }
    }));
    auto done = asio::bind_executor(impl->strand_, [impl, state, request](error_code ec) {
      // A failed handshake ends the session with default info; no handle is made and on_open is
      // not called.
      if (ec) {
        impl->Finish({});
        return;
      }
      impl->ConfigureOpen();
      auto handle = std::make_shared<WebSocket>(impl);
      // Without on_open the local handle is destroyed on return, and its destructor drops the
      // session.
      if (!state->on_open) return;
      if (!Guarded([&] { state->on_open(handle); })) impl->DropInternal();
    });
    // With no bytes past the request, Beast accepts the parsed request directly.
    if (leftover->size() == 0) {
      impl->ws_.async_accept(*request, std::move(done));
      return;
    }
    // Bytes past the request (frames sent early) must reach the WebSocket reader, which
    // only takes them together with the request text.
    std::ostringstream text;
    text << *request;
    // Kept in a member so the buffer lives for the whole async_accept.
    impl->handshake_bytes_ = text.str() + beast::buffers_to_string(leftover->data());
    impl->ws_.async_accept(asio::buffer(impl->handshake_bytes_), std::move(done));
  });
}

}  // namespace

Response AcceptWebSocket(const Request& req, WsAcceptOptions options,
                         std::function<void(std::shared_ptr<WebSocket>)> on_open) {
  // Answers with the default Response and shuts the socket down in take_over, with no handshake;
  // errors from shutdown and close are ignored.
  if (options.close_immediately) {
    Response r;
    r.take_over = [](std::unique_ptr<UpgradedConnection> conn) {
      error_code ec;
      conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      conn->stream.socket().close(ec);
    };
    return r;
  }
  // Checks run in a fixed order: version, upgrade tokens (426 with the headers to send), method
  // (405 with Allow), Sec-WebSocket-Version 13, exactly one well-formed key, origin, then
  // subprotocol.
  if (req.version < 11) return Refuse(400, "websocket: the handshake needs HTTP/1.1");
  if (!HasToken(req.headers, "Connection", "upgrade") ||
      !HasToken(req.headers, "Upgrade", "websocket")) {
    Response r = Refuse(426, "websocket: the request is no WebSocket upgrade");
    r.headers.Set("Connection", "Upgrade");
    r.headers.Set("Upgrade", "websocket");
    return r;
  }
  if (req.method != "GET") {
    Response r = Refuse(405, "websocket: the handshake method must be GET");
    r.headers.Set("Allow", "GET");
    return r;
  }
  auto version = req.headers.Get("Sec-WebSocket-Version");
  if (!version || Trim(*version) != "13") {
    Response r = Refuse(400, "websocket: unsupported Sec-WebSocket-Version");
    r.headers.Set("Sec-WebSocket-Version", "13");
    return r;
  }
  std::vector<std::string_view> keys = req.headers.Values("Sec-WebSocket-Key");
  // Zero keys or several Sec-WebSocket-Key fields are both refused.
  if (keys.size() != 1 || !ValidKey(keys.front())) {
    return Refuse(400, "websocket: missing or invalid Sec-WebSocket-Key");
  }
  // A check_origin callback replaces the pattern check entirely.
  bool origin_ok = options.check_origin
                       ? options.check_origin(req)
                       : OriginAllowed(req.headers.Get("Origin"), req.host,
                                       options.origin_patterns);
  if (!origin_ok) return Refuse(403, "websocket: origin not allowed");

  std::string chosen;
  std::vector<std::string> offered = OfferedSubprotocols(req.headers);
  // A custom selector may choose nothing; otherwise the server's list order decides, and the
  // client's spelling of the first offered match is echoed.
  if (options.select_subprotocol) {
    if (auto pick = options.select_subprotocol(offered)) chosen = *pick;
  } else {
    for (const std::string& want : options.subprotocols) {
      auto it = std::find_if(offered.begin(), offered.end(),
                             [&](const std::string& o) { return EqualsIgnoreCase(o, want); });
      if (it != offered.end()) {
        chosen = *it;
        break;
      }
    }
  }

  auto state = std::make_shared<AcceptState>();
  state->remote_addr = req.remote_addr;
  state->path = req.path;
  state->target = req.target;
  state->headers = req.headers;
  state->subprotocol = std::move(chosen);
  state->response_headers = std::move(options.response_headers);
  state->session = std::move(options.session);
  state->on_open = std::move(on_open);

  Response r;
  // The 101 status marks the upgrade; take_over later gets the upgraded connection, and
  // BeginAccept lets Beast answer the handshake.
  r.status = 101;
  r.take_over = [state = std::shared_ptr<const AcceptState>(std::move(state))](
                    std::unique_ptr<UpgradedConnection> conn) {
    BeginAccept(state, std::move(conn));
  };
  return r;
}

}  // namespace qor::net
