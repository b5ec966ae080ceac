#include "libs/net/server.hpp"

// g++ 12 misreads Asio's recycling coroutine-frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/strcat.hpp"
#include "libs/net/defer.hpp"
#include "libs/net/internal/deadline.hpp"
#include "libs/net/internal/later.hpp"
#include "libs/net/internal/tls_front.hpp"
#include "libs/net/internal/upgrade.hpp"
#include "libs/net/internal/wire.hpp"

namespace qor::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kIdleReadBytes = 4096;
// Bytes read and dropped before closing a connection we end, so that the peer's unread
// request bytes do not turn our close into a reset that destroys the reply in flight. A
// client that sends a refused body whole before it reads the answer needs all of it read;
// the time limit bounds what that costs.
constexpr std::size_t kLingerBytes = 64 << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A plain answer's body up to this size is copied behind its head and sent with it.
constexpr std::size_t kJoinedBodyBytes = 16 << 10;
// A request's or answer's body buffer up to this size is kept for the next request.
constexpr std::size_t kKeptBodyBytes = 64 << 10;

// Empties a body, keeping its buffer unless it grew large.
void ClearBody(std::string& body) {
  if (body.capacity() > kKeptBodyBytes) {
    std::string().swap(body);
  } else {
    body.clear();
  }
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kMissingHost =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: missing required Host header";
constexpr std::string_view kUnsupportedCoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n501 Not Implemented: unsupported transfer coding";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kExpectationFailed =
    "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// IMF-fixdate of the current second, formatted once per second and thread.
std::string_view DateNow() {
  thread_local std::time_t cached = 0;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = now;
  }
  return {text, 29};  // the IMF-fixdate is always this long
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return StrCat("[", addr.to_string(), "]:", ep.port());
  return StrCat(addr.to_string(), ":", ep.port());
}

using internal::IsToken;

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with each member of a comma-separated field value, trimmed, skipping empty
// ones; stops early when fn returns true.
template <class Fn>
void ForEachMember(std::string_view value, Fn fn) {
  for (;;) {
    auto comma = value.find(',');
    auto member = TrimOws(value.substr(0, comma));
    if (!member.empty() && fn(member)) return;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// True when the comma-separated header value lists `token` (ignoring case).
bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  ForEachMember(value, [&](std::string_view member) {
    found = EqualsIgnoreCase(member, token);
    return found;
  });
  return found;
}

// The transfer codings of a request, read across its Transfer-Encoding fields in order.
struct TransferCodings {
  bool present = false;
  bool malformed = false;
  bool last_chunked = false;  // the final coding so far is chunked
  int chunked = 0;
  bool other = false;  // a coding besides chunked: this server decodes none of them

  void Add(std::string_view value) {
    present = true;
    ForEachMember(value, [this](std::string_view coding) {
      auto semi = coding.find(';');
      auto name = TrimOws(coding.substr(0, semi));
      last_chunked = EqualsIgnoreCase(name, "chunked");
      if (!IsToken(name) || (last_chunked && semi != std::string_view::npos)) malformed = true;
      if (last_chunked) {
        ++chunked;
      } else {
        other = true;
      }
      return false;
    });
  }
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A malformed request (answered 400), as opposed to a connection that ended or stalled.
bool IsParseError(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::body_limit &&
         ec != bhttp::error::header_limit;
}

// Splits the request-target into path, query and (for absolute-form) authority. False
// when the target is not one an origin server accepts.
bool SplitTarget(Request& req, std::string& authority) {
  std::string_view t = req.target;
  std::string_view rest;
  if (!t.empty() && t.front() == '/') {
    rest = t;
  } else if (t == "*") {
    req.path = "*";
    return true;
  } else if (auto scheme = t.find("://"); scheme != std::string_view::npos && scheme > 0 &&
                                          t.substr(0, scheme).find('/') == std::string_view::npos) {
    auto after = t.substr(scheme + 3);
    auto end = after.find_first_of("/?");
    authority.assign(after.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  } else if (req.method == "CONNECT" && t.find('/') == std::string_view::npos) {
    authority.assign(t);
    return !t.empty();
  } else {
    return false;
  }
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    req.path.assign(rest);
  } else {
    req.path.assign(rest.substr(0, q));
    req.raw_query.assign(rest.substr(q + 1));
    req.has_query = true;
  }
  return ValidEscapes(req.path);
}

// Parses one request straight into a Request: Beast's parser without its field container,
// so each field is copied once and Beast allocates nothing of its own. The framing facts
// the server checks after the header are noted on the way.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  bool head_method() const { return head_; }
  int host_fields() const { return host_fields_; }
  bool has_length() const { return has_length_; }
  const TransferCodings& codings() const { return codings_; }

 private:
  void on_request_impl(bhttp::verb method, boost::core::string_view method_str,
                       boost::core::string_view target, int version, error_code&) override {
    head_ = method == bhttp::verb::head;
    req_.method.assign(method_str.data(), method_str.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::core::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for requests
  }
  void on_field_impl(bhttp::field name, boost::core::string_view name_str,
                     boost::core::string_view value, error_code&) override {
    const std::string_view v(value.data(), value.size());
    switch (name) {
      case bhttp::field::host:
        ++host_fields_;
        req_.host.assign(v);
        break;
      case bhttp::field::content_length:
        has_length_ = true;
        break;
      case bhttp::field::transfer_encoding:
        codings_.Add(v);
        break;
      default:
        break;
    }
    req_.headers.Add(std::string_view(name_str.data(), name_str.size()), v);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // A declared length is within the body limit: the server checks it before the body.
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(boost::core::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::core::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::core::string_view body,
                                 error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  bool head_ = false;
  int host_fields_ = 0;
  bool has_length_ = false;
  TransferCodings codings_;
};

enum class BodyMode { kNone, kFixed, kChunked, kUntilClose };

struct HeadPlan {
  bool keep = false;
  BodyMode mode = BodyMode::kNone;
  std::uint64_t length = 0;
};

// What a response needs to know about its request.
struct Exchange {
  unsigned version = 11;
  bool head = false;
  bool keep_wanted = false;  // the request allows keep-alive
  std::optional<SteadyTime> write_deadline;
};

// Writes into a buffer that is large enough by construction (see FormatHead).
class HeadWriter {
 public:
  explicit HeadWriter(char* p) : p_(p) {}
  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Put(char c) { *p_++ = c; }
  void Number(std::uint64_t n) { p_ = std::to_chars(p_, p_ + 20, n).ptr; }
  void Sanitized(std::string_view value) {
    char* start = p_;
    Put(value);
    internal::SpaceOutLineBreaks(start, value.size());
  }
  char* end() const { return p_; }

 private:
  char* p_;
};

// Formats the status line and header of `res` into `out` and decides framing.
HeadPlan FormatHead(const Response& res, bool streamed, const Exchange& ex, bool shutting_down,
                    std::string& out) {
  using namespace std::string_view_literals;
  HeadPlan plan;
  const int status = res.status;
  const bool body_allowed = !((status >= 100 && status < 200) || status == 204 || status == 304);
  plan.keep = ex.keep_wanted && !res.close && !shutting_down;
  const auto& fields = res.headers.fields();
  // Room for the status line and the server's own fields, then for each field as given.
  std::size_t room = 256;
  for (const auto& f : fields) room += f.name.size() + f.value.size() + 4;
  // libstdc++ 12 may hand the operation the capacity rather than `room`: only room is used.
  out.resize_and_overwrite(room, [&](char* base, std::size_t) {
    HeadWriter w(base);
    w.Put("HTTP/1.1 "sv);
    w.Number(static_cast<std::uint64_t>(status));
    w.Put(' ');
    if (auto text = StatusText(status); text.empty()) {
      w.Put("status code "sv);
      w.Number(static_cast<std::uint64_t>(status));
    } else {
      w.Put(text);
    }
    w.Put("\r\n"sv);
    // One pass: the fields the server owns are noted, not written; the rest go out as given.
    std::optional<std::uint64_t> declared;
    bool has_date = false;
    for (const auto& f : fields) {
      const std::string_view name = f.name;
      if (EqualsIgnoreCase(name, "connection"sv)) {
        if (HasToken(f.value, "close"sv)) plan.keep = false;
        continue;
      }
      if (EqualsIgnoreCase(name, "content-length"sv)) {
        std::uint64_t n = 0;
        auto r = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
        if (r.ec == std::errc() && r.ptr == f.value.data() + f.value.size()) declared = n;
        continue;
      }
      if (EqualsIgnoreCase(name, "transfer-encoding"sv) || !IsToken(name)) continue;
      if (EqualsIgnoreCase(name, "date"sv)) has_date = true;
      w.Put(name);
      w.Put(": "sv);
      w.Sanitized(f.value);
      w.Put("\r\n"sv);
    }
    if (!body_allowed) {
      plan.mode = BodyMode::kNone;
    } else if (!streamed) {
      plan.mode = BodyMode::kFixed;
      plan.length = (ex.head && declared) ? *declared : res.body.size();
    } else if (declared) {
      plan.mode = BodyMode::kFixed;
      plan.length = *declared;
    } else if (ex.version >= 11) {
      plan.mode = BodyMode::kChunked;
    } else {
      plan.mode = BodyMode::kUntilClose;
      plan.keep = false;
    }
    if (!has_date) {
      w.Put("Date: "sv);
      w.Put(DateNow());
      w.Put("\r\n"sv);
    }
    if (plan.mode == BodyMode::kFixed) {
      w.Put("Content-Length: "sv);
      w.Number(plan.length);
      w.Put("\r\n"sv);
    } else if (plan.mode == BodyMode::kChunked && !ex.head) {
      w.Put("Transfer-Encoding: chunked\r\n"sv);
    }
    if (!plan.keep) {
      w.Put("Connection: close\r\n"sv);
    } else if (ex.version < 11) {
      w.Put("Connection: keep-alive\r\n"sv);
    }
    w.Put("\r\n"sv);
    return static_cast<std::size_t>(w.end() - base);
  });
  return plan;
}

// Runs handlers, which block on the database or on long polls, so a wake-up costs less than
// the work it starts; threads that spin for work would take the cores those handlers, and the
// database beside them, need. So:
//  - an idle worker sleeps;
//  - a new task wakes a sleeper only when no worker is running or being woken: a running one
//    takes it next;
//  - a worker that takes a task and leaves more queued wakes a sleeper itself (one wake-up in
//    flight at a time);
//  - while workers run, a watchdog wakes a sleeper for work that has waited kWakeAfter, so
//    handlers that block still get more threads quickly; it sleeps whenever nothing is queued.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
    threads_.emplace_back([this] { Watch(); });
  }
  ~WorkerPool() { Join(); }

  void Post(std::move_only_function<void()> task) {
    bool wake_worker = false;
    bool wake_watch = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(Task{std::move(task), std::chrono::steady_clock::now()});
      if (sleeping_ > 0) {
        if (running_ == 0) {
          // One wake-up at a time: until the woken thread runs, more work just queues for
          // it instead of waking the next sleeper.
          wake_worker = waking_ == 0;
          if (wake_worker) ++waking_;
        } else {
          wake_watch = watch_idle_;
        }
      }
    }
    if (wake_worker) cv_.notify_one();
    if (wake_watch) watch_cv_.notify_one();
  }

  // Runs what is queued, then stops the threads. Idempotent.
  void Join() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    watch_cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  static constexpr auto kWakeAfter = std::chrono::microseconds(100);
  static constexpr auto kWatchTick = std::chrono::microseconds(200);
  static constexpr int kQuietTicks = 50;  // 10 ms without work before the watchdog sleeps

  struct Task {
    std::move_only_function<void()> fn;
    SteadyTime queued;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stop_) {
        ++sleeping_;
        cv_.wait(lock);
        --sleeping_;
        if (waking_ > 0) --waking_;
      }
      if (queue_.empty()) return;  // stopping, nothing left
      {
        std::move_only_function<void()> task = std::move(queue_.front().fn);
        queue_.pop_front();
        ++running_;
        // Work left behind this task: wake a sleeper from here, so the pool follows a burst
        // at once and the poster never pays for the wake-up.
        const bool wake = !queue_.empty() && sleeping_ > 0 && waking_ == 0;
        if (wake) ++waking_;
        lock.unlock();
        if (wake) cv_.notify_one();
        task();
      }
      // Back under the lock before leaving running_, so that Post never sees nobody awake
      // while this worker is about to look at the queue again.
      lock.lock();
      running_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void Watch() {
    std::unique_lock lock(mu_);
    int quiet_ticks = 0;
    while (!stop_) {
      if (queue_.empty()) {
        // Nothing waits: with handlers running (blocked on the database, say) there is
        // nothing to watch until Post queues more, and Post wakes this thread then. With
        // none running the pool goes quiet for moments only under steady load; ticking on
        // through them spares Post a wake-up of this thread each time work resumes.
        if (running_ > 0 || ++quiet_ticks > kQuietTicks) {
          watch_idle_ = true;
          watch_cv_.wait(lock);
          watch_idle_ = false;
          quiet_ticks = 0;
          continue;
        }
      } else {
        quiet_ticks = 0;
      }
      if (!queue_.empty() && sleeping_ > 0 &&
          std::chrono::steady_clock::now() - queue_.front().queued > kWakeAfter) {
        cv_.notify_one();
      }
      watch_cv_.wait_for(lock, kWatchTick);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<Task> queue_;       // guarded by mu_
  int sleeping_ = 0;             // guarded by mu_
  int waking_ = 0;               // guarded by mu_: notified by Post, not yet awake
  std::atomic<int> running_{0};  // changed under mu_
  bool watch_idle_ = false;      // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  std::vector<std::thread> threads_;
};

// Carries finished handler work back to the network threads in batches: one post to the
// io_context per batch instead of one per request keeps its lock uncontended under load.
class CompletionQueue {
 public:
  explicit CompletionQueue(asio::io_context& io) : io_(io) {}

  void Push(asio::any_io_executor ex, std::move_only_function<void()> fn) {
    bool first;
    {
      std::lock_guard lock(mu_);
      items_.push_back(Item{std::move(ex), std::move(fn)});
      first = !scheduled_;
      scheduled_ = true;
    }
    if (first) asio::post(io_, [this] { Drain(); });
  }

  // Drops what was never delivered; call with the io_context stopped but alive.
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  struct Item {
    asio::any_io_executor ex;
    std::move_only_function<void()> fn;
  };

  void Drain() {
    // Swapping with a per-thread vector keeps the capacity of both, so pushing a batch
    // under the lock does not reallocate once the sizes settled.
    thread_local std::vector<Item> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(items_);
      scheduled_ = false;
    }
    // Runs inline on a single network thread; a strand executor queues it.
    for (Item& item : batch) asio::dispatch(item.ex, std::move(item.fn));
    batch.clear();
  }

  asio::io_context& io_;
  std::mutex mu_;
  std::vector<Item> items_;  // guarded by mu_
  bool scheduled_ = false;   // guarded by mu_: a Drain is posted
};

// Runs fn on the pool and resumes the awaiting coroutine on its own executor.
template <class Fn>
auto OnPool(WorkerPool& pool, CompletionQueue& done, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool, &done](auto handler, Fn fn) {
        pool.Post([&done, handler = std::move(handler), fn = std::move(fn)]() mutable {
          R r = fn();
          auto ex = asio::get_associated_executor(handler);
          done.Push(std::move(ex), [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// async_read_some started from the back of the executor's queue rather than at once.
auto ReadSoon(tcp::socket& socket, const asio::any_io_executor& ex, asio::mutable_buffer buffer) {
  return asio::async_initiate<decltype(kUse), void(error_code, std::size_t)>(
      [&socket, &ex](auto handler, asio::mutable_buffer b) {
        asio::post(ex, [&socket, b, h = std::move(handler)]() mutable {
          socket.async_read_some(b, std::move(h));
        });
      },
      kUse, buffer);
}

thread_local const asio::any_io_executor* inline_executor = nullptr;

// Marks the calling network thread as running a handler inline for its duration.
class InlineScope {
 public:
  explicit InlineScope(const asio::any_io_executor& ex) { inline_executor = &ex; }
  ~InlineScope() { inline_executor = nullptr; }
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;
};

struct LaterResult {
  Response res;
  internal::BodyPull pull;
};

// Deferred answers still pending, so that a server being destroyed can drop their waiting
// sessions while its event loops still exist: the replies themselves may be held by whoever
// answers them long after.
class LaterRegistry {
 public:
  class Entry {
   public:
    virtual ~Entry() = default;
    virtual void Detach() = 0;
  };

  void Add(std::weak_ptr<Entry> entry) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= prune_at_) {
      std::erase_if(entries_, [](const std::weak_ptr<Entry>& e) { return e.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * entries_.size());
    }
    entries_.push_back(std::move(entry));
  }

  // Call with the network threads stopped: answers after it are dropped.
  void DetachAll() {
    std::vector<std::shared_ptr<Entry>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& w : entries_) {
        if (auto e = w.lock()) live.push_back(std::move(e));
      }
      entries_.clear();
    }
    for (auto& e : live) e->Detach();
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Entry>> entries_;  // guarded by mu_
  std::size_t prune_at_ = 64;                  // guarded by mu_
};

// Resumes the awaiting coroutine with the answer; posted, so that an answer given inside
// Response::later itself still resumes the coroutine from the event loop. Thread-safe.
template <class Handler>
class LaterReplyFor final : public internal::LaterReply, public LaterRegistry::Entry {
 public:
  LaterReplyFor(asio::any_io_executor ex, Handler handler, WorkerPool& pool)
      : ex_(std::move(ex)), handler_(std::move(handler)), pool_(pool) {}

  const asio::any_io_executor& executor() const override { return ex_; }

  void Answer(Response res, internal::BodyPull pull) override {
    std::lock_guard lock(mu_);
    if (!handler_) return;
    asio::post(ex_, [h = std::move(*handler_),
                     r = LaterResult{std::move(res), std::move(pull)}]() mutable {
      std::move(h)(std::move(r));
    });
    handler_.reset();
  }

  void OnWorker(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (!detached_) pool_.Post(std::move(fn));
  }

  void Detach() override {
    std::optional<Handler> dropped;
    {
      std::lock_guard lock(mu_);
      detached_ = true;
      if (handler_) dropped.emplace(std::move(*handler_));
      handler_.reset();
    }
  }

 private:
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::optional<Handler> handler_;  // guarded by mu_
  bool detached_ = false;           // guarded by mu_
  WorkerPool& pool_;
};

// Calls `later` with a reply that resumes the coroutine; registered when `registry` is set.
auto AwaitLater(const asio::any_io_executor& ex,
                std::function<void(std::shared_ptr<internal::LaterReply>)>& later,
                WorkerPool& pool, LaterRegistry* registry) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(LaterResult)>(
      [&ex, &later, &pool, registry](auto handler) {
        using H = decltype(handler);
        auto reply = std::make_shared<LaterReplyFor<H>>(ex, std::move(handler), pool);
        if (registry != nullptr) registry->Add(reply);
        try {
          later(reply);
        } catch (...) {
          reply->Answer(Response::Error(500, "Internal Server Error"), {});
        }
      },
      asio::use_awaitable);
}

// The public face of a later reply (net::Defer).
class Deferred final : public DeferredReply {
 public:
  explicit Deferred(std::shared_ptr<internal::LaterReply> reply) : reply_(std::move(reply)) {}
  ~Deferred() override {
    if (!done_.exchange(true)) reply_->Answer(Response::Error(500, "Internal Server Error"));
  }

  void Answer(Response res) override {
    if (!done_.exchange(true)) reply_->Answer(std::move(res));
  }

  void Resume(std::function<Response()> fn) override {
    if (done_.exchange(true)) return;
    reply_->OnWorker([reply = reply_, fn = std::move(fn)] {
      Response res;
      try {
        res = fn();
      } catch (...) {
        res = Response::Error(500, "Internal Server Error");
      }
      reply->Answer(std::move(res));
    });
  }

 private:
  std::shared_ptr<internal::LaterReply> reply_;
  std::atomic<bool> done_{false};
};

// Header fields of `shell` under names that `into` does not set.
void AddMissingHeaders(const Headers& shell, Headers& into) {
  std::vector<std::string> own;
  for (const auto& f : into.fields()) own.push_back(f.name);
  for (const auto& f : shell.fields()) {
    bool set = false;
    for (const std::string& n : own) set = set || EqualsIgnoreCase(n, f.name);
    if (!set) into.Add(f.name, f.value);
  }
}

struct Piece {
  bool ok = false;
  std::string_view data;
  bool last = true;
};

auto AwaitPiece(const asio::any_io_executor& ex, const internal::BodyPull& pull) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Piece)>(
      [&ex, &pull](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pull([ex, shared](bool ok, std::string_view data, bool last) {
          asio::post(ex, [shared, p = Piece{ok, data, last}]() mutable {
            std::move(*shared)(p);
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

namespace internal {
const asio::any_io_executor* InlineExecutor() { return inline_executor; }
}  // namespace internal

Response Defer(std::function<void(std::shared_ptr<DeferredReply>)> start) {
  Response res;
  res.later = [start = std::move(start)](std::shared_ptr<internal::LaterReply> reply) {
    start(std::make_shared<Deferred>(std::move(reply)));
  };
  return res;
}

class Server::Impl final : public internal::TlsHost {
 public:
  struct Conn;

  Impl(ServerOptions options, Handler handler)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        loops_(MakeLoops(options_.network_threads)),
        accept_strand_(asio::make_strand(loops_.front()->io)),
        acceptor_(accept_strand_),
        pool_(options_.worker_threads) {}

  ~Impl();

  Status Bind();
  Status EnableTls(const ServerTls& tls);
  void Start();
  Status Shutdown(Nanos timeout);
  Status Wait(const Ctx& ctx);

  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  struct Outcome {
    Response res;
    bool streamed = false;  // the body went out through the stream writer
    bool keep = false;      // after a stream: the connection can take another request
    // A plain response is formatted on the worker, which also tries to send it at once;
    // the network thread writes whatever is left.
    HeadPlan plan;
    std::size_t sent = 0;
    bool send_failed = false;
    bool joined = false;  // the body was sent from the head's buffer
  };
  class StreamWriter;

  // Connections go to the network threads in turn; each thread has an event loop of its
  // own, so a connection needs no strand and its completions wake only its thread.
  asio::any_io_executor ConnExecutor() override {
    auto i = next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->io.get_executor();
  }
  void Report(Error err) override {
    if (options_.on_error) options_.on_error(err);
  }
  // The TLS side's view of the server.
  void Adopt(tcp::socket socket, std::string remote, std::string local) override;
  void RunOnWorker(std::function<void()> task) override { pool_.Post(std::move(task)); }
  Response Handle(Request& req) override;
  bool RunStream(Request& req, Response& res, BodyWriter& writer) override;
  bool ShuttingDown() const override { return shutting_down_; }
  const ServerOptions& Options() const override { return options_; }
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    CompletionQueue completions{io};
  };
  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < std::max(1, n); ++i) loops.push_back(std::make_unique<Loop>());
    return loops;
  }
  // The event loop whose context runs `ex`.
  Loop& LoopOf(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    for (auto& l : loops_) {
      if (&l->io == &context) return *l;
    }
    return *loops_.front();
  }
  void RunNetwork(Loop& loop);
  void Register(const std::shared_ptr<Conn>& c);
  void Forget(Conn* c);
  // Runs fn(conn) on each live connection's executor.
  void ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn);

  // Ends at shutdown (nullopt) or with the failure of the listening socket.
  asio::awaitable<std::optional<Error>> AcceptLoop();
  void EndAccepting(std::optional<Error> failure);
  asio::awaitable<void> Session(std::shared_ptr<Conn> c);
  // Sub-coroutines take the connection by reference: g++ 12 mishandles by-value
  // arguments of co_await-ed calls (double destruction of the temporary copy).
  asio::awaitable<bool> ServeOne(const std::shared_ptr<Conn>& c, SteadyTime t0);
  asio::awaitable<void> WriteAndClose(const std::shared_ptr<Conn>& c, std::string_view bytes);
  asio::awaitable<void> LingerClose(const std::shared_ptr<Conn>& c);
  void CloseConn(Conn& c);
  static void CloseSocket(Conn& c);
  void SendFromWorker(Conn& c, const Exchange& ex, Outcome& out);
  void StartWatch(const std::shared_ptr<Conn>& c);
  void DeferWatch(const std::shared_ptr<Conn>& c);
  void SweepWatches(error_code ec);
  void StopWatch(Conn& c);
  static void OnWatch(const std::shared_ptr<Conn>& c, std::uint64_t gen, error_code ec,
                      std::size_t n);
  void RunHandler(Conn& c, Request& req, const Exchange& ex, Outcome& out);
  // Forgets the request that was served, keeping the connection's buffers.
  static void EndRequest(Conn& c);
  // Runs res.stream through a blocking writer; true when the connection can be kept.
  bool WriteStream(Conn& c, Request& req, const Exchange& ex, Response& res);
  // After the handler: waits for a later answer (a worker's deferred one keeps the header
  // fields its chain set), runs a stream on a worker, sends what is not sent yet.
  asio::awaitable<void> Conclude(const std::shared_ptr<Conn>& c, Request& req, const Exchange& ex,
                                 Outcome& out, bool deferred);
  // Sends a body that arrives in pieces; true when the connection can be kept.
  asio::awaitable<bool> SendPieces(const std::shared_ptr<Conn>& c, const Exchange& ex,
                                   const Response& res, const internal::BodyPull& pull);
  asio::awaitable<bool> WriteBuffers(const std::shared_ptr<Conn>& c, const Exchange& ex,
                                     const std::array<asio::const_buffer, 3>& buffers);
  // Completes req from its parsed head. Returns the canned answer for a request no handler
  // may see (malformed target, Host missing or repeated, a transfer coding other than
  // chunked alone, an Expect other than 100-continue), or an empty view. The Expect field
  // goes to `expect` (a take-over still sees it), not to req.headers.
  static std::string_view CheckRequest(const RequestParser& parser, Request& req,
                                       bool& expect_continue, std::string& expect);
  // Reads more of a request into the connection's buffer; false once the peer is gone or
  // the read failed.
  asio::awaitable<bool> ReadMore(const std::shared_ptr<Conn>& c);
  // After the handler returned a plain answer (on the network thread or a worker): marks
  // it done and tries the send at once.
  void Finish(Conn& c, const Exchange& ex, Outcome& out);
  // Reads the body of c->req under the limit chosen for it, answering 100-continue first
  // when asked. False when the connection is done (closed, or refused with 413 or 400).
  struct BodyState {
    BodyLimit limit;
    bool too_large = false;
  };
  asio::awaitable<bool> ReadBody(const std::shared_ptr<Conn>& c, SteadyTime t0,
                                 bool expect_continue, BodyState& body);
  // Hands the connection to c->out.res.take_over with the request as it came.
  void TakeOver(const std::shared_ptr<Conn>& c);

  // The connection's deadline for what it does next (read, write); nullopt: none. Past it
  // the connection closes. Runs on the connection's executor.
  void SetExpiry(Conn& c, std::optional<SteadyTime> deadline);
  std::optional<SteadyTime> After(SteadyTime from, Nanos d) const {
    if (d <= Nanos::zero()) return std::nullopt;
    return from + d;
  }
  // For what the server writes of its own accord (a refusal, 100 Continue): the write
  // timeout, or 10 s without one, so that a peer that never reads cannot hold it.
  SteadyTime OwnWriteDeadline() const {
    return std::chrono::steady_clock::now() + (options_.write_timeout > Nanos::zero()
                                                   ? options_.write_timeout
                                                   : Nanos(std::chrono::seconds(10)));
  }

  ServerOptions options_;
  Handler handler_;
  std::unique_ptr<internal::TlsFront> tls_;  // set before Start; null for plain HTTP
  std::string address_;
  int port_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> shutting_down_{false};

  std::mutex mu_;
  std::condition_variable drained_;
  std::unordered_set<Conn*> conns_;  // guarded by mu_

  std::mutex end_mu_;
  std::condition_variable ended_;
  bool accept_ended_ = false;             // guarded by end_mu_
  std::optional<Error> accept_failure_;  // guarded by end_mu_

  // Declared after the registry: destroying an io_context destroys suspended sessions,
  // which unregister themselves. The first loop also runs the acceptor and the sweep.
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_loop_{0};
  asio::strand<asio::io_context::executor_type> accept_strand_;
  tcp::acceptor acceptor_;
  // Requests whose disconnect watch may be due (DeferWatch). Declared after the loops: the
  // connections they hold must go before it.
  struct PendingWatch {
    std::shared_ptr<Conn> conn;
    std::uint64_t gen;
  };
  static constexpr auto kWatchAfter = std::chrono::milliseconds(1);
  std::mutex watch_mu_;
  std::vector<PendingWatch> young_watches_;  // guarded by watch_mu_: noted since the sweep
  std::vector<PendingWatch> old_watches_;    // guarded by watch_mu_: due at the next sweep
  bool sweep_armed_ = false;                 // guarded by watch_mu_
  asio::steady_timer sweep_timer_{loops_.front()->io};  // guarded by watch_mu_
  WorkerPool pool_;
  LaterRegistry later_registry_;  // deferred answers from workers
  std::vector<std::thread> threads_;
};

struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& s, tcp::socket socket)
      : server(s),
        executor(socket.get_executor()),
        completions(&s.LoopOf(executor).completions),
        stream(std::move(socket)) {}
  ~Conn() { server.Forget(this); }

  Impl& server;
  asio::any_io_executor executor;  // kept apart: `stream` moves away on take-over
  CompletionQueue* completions;    // of the connection's event loop
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string remote_addr;
  std::string local_addr;
  std::string head;  // response header scratch, reused across requests
  // The request being served and its answer. They live here rather than in the request's
  // coroutine frame: Asio recycles only small frames, and their buffers are reused.
  Request req;
  std::optional<RequestParser> parser;
  Exchange ex;
  Outcome out;
  std::string expect;  // the request's Expect field, which handlers do not see
  // The current deadline (SetExpiry).
  internal::LazyDeadline<asio::steady_timer> deadline{executor};
  // Past the deadline the socket closes, as a stream's own timeout would, and what waits
  // on it fails.
  void DeadlinePassed() { server.CloseConn(*this); }
  // The fields below are used only on the connection's executor.
  bool idle = false;
  bool closed = false;  // closed, or handed to a take-over function
  bool watching = false;
  bool peer_gone = false;  // the watch saw the end of the client's side
  char watch_byte = 0;     // where the watch peeks
  std::uint64_t watch_gen = 0;
  std::uint64_t request_gen = 0;  // counts handler runs; a deferred watch checks it
  // Set by the worker when the handler (and its stream) returned: a watch deferred behind
  // the hand-off is then not worth starting.
  std::atomic<bool> handler_done{false};
  CancelFunc cancel;  // cancels the current request's ctx
  // A worker sends the reply on the socket itself; closing takes this lock so that the
  // descriptor cannot be closed (and reused by another connection) under that send.
  std::mutex socket_mu;
  bool socket_closed = false;  // guarded by socket_mu
};

// Streams a body from a worker: each call hands its bytes to the connection's executor
// and waits until they are written.
class Server::Impl::StreamWriter final : public BodyWriter {
 public:
  StreamWriter(Impl& server, Conn& conn, const Request& req, const Exchange& ex,
               Response& res)
      : server_(server), conn_(conn), ctx_(req.ctx), ex_(ex), res_(res) {}

  bool Write(std::string_view bytes) override {
    if (!ok_ || ctx_.Done()) return false;
    if (!SendHead()) return false;
    if (ex_.head || plan_.mode == BodyMode::kNone) return false;
    if (bytes.empty()) return true;
    switch (plan_.mode) {
      case BodyMode::kFixed:
        if (bytes.size() > plan_.length - written_) {
          ok_ = false;
          return false;
        }
        written_ += bytes.size();
        return Send({asio::buffer(bytes.data(), bytes.size())});
      case BodyMode::kChunked: {
        char size[24];
        auto r = std::to_chars(size, size + 20, bytes.size(), 16);
        *r.ptr++ = '\r';
        *r.ptr++ = '\n';
        return Send({asio::buffer(size, static_cast<std::size_t>(r.ptr - size)),
                     asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)});
      }
      default:
        return Send({asio::buffer(bytes.data(), bytes.size())});
    }
  }

  bool Flush() override {
    if (!ok_ || ctx_.Done()) return false;
    return SendHead();
  }

  bool SetHead(int status, Headers headers) override {
    if (head_sent_ || status < 100 || status > 999) return false;
    res_.status = status;
    res_.headers = std::move(headers);
    return true;
  }

  // Ends the body; true when the connection can take another request.
  bool Finish() {
    if (!ok_ || !SendHead()) return false;
    if (!ex_.head && plan_.mode == BodyMode::kChunked) {
      if (!Send({asio::buffer("0\r\n\r\n", 5)})) return false;
    }
    if (!ex_.head && plan_.mode == BodyMode::kFixed && written_ != plan_.length) return false;
    return plan_.keep;
  }

  void Abort() { ok_ = false; }

 private:
  bool SendHead() {
    if (head_sent_) return ok_;
    head_sent_ = true;
    plan_ = FormatHead(res_, /*streamed=*/true, ex_, server_.shutting_down_.load(), head_);
    return Send({asio::buffer(head_)});
  }

  bool Send(std::vector<asio::const_buffer> buffers) {
    std::promise<error_code> done;
    auto result = done.get_future();
    asio::post(conn_.executor, [this, &buffers, &done] {
      if (conn_.closed) {
        done.set_value(asio::error::not_connected);
        return;
      }
      server_.SetExpiry(conn_, ex_.write_deadline);
      asio::async_write(conn_.stream.socket(), buffers,
                        [&done](error_code ec, std::size_t) { done.set_value(ec); });
    });
    if (result.get()) ok_ = false;
    return ok_;
  }

  Impl& server_;
  Conn& conn_;  // kept alive by its session, which waits for the handler
  Ctx ctx_;
  Exchange ex_;
  Response& res_;  // the stream function's own response: its head may change until sent
  HeadPlan plan_;
  std::string head_;
  bool head_sent_ = false;
  bool ok_ = true;
  std::uint64_t written_ = 0;
};

Server::Impl::~Impl() {
  shutting_down_ = true;
  if (started_) {
    std::promise<void> closed;
    asio::post(accept_strand_, [&] {
      error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    ForEachConn([this](const std::shared_ptr<Conn>& c) { CloseConn(*c); });
    if (tls_) tls_->CloseAll();
  }
  // Handlers still running finish first; their replies go to closed sockets.
  pool_.Join();
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& t : threads_) t.join();
  for (auto& l : loops_) l->completions.Clear();
  later_registry_.DetachAll();
  young_watches_.clear();
  old_watches_.clear();
}

Status Server::Impl::Bind() {
  std::string_view addr = options_.address;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("listen address ", addr, ": missing port"));
  }
  std::string host(addr.substr(0, colon));
  std::string_view port_text = addr.substr(colon + 1);
  unsigned port = 0;
  auto pr = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || pr.ec != std::errc() || pr.ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("listen address ", addr, ": invalid port"));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("listen address ", addr, ": IPv6 host needs brackets"));
  }

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    candidates.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(loops_.front()->io);
    auto results = resolver.resolve(host, std::string(port_text), ec);
    if (ec) {
      return Fail(ErrorKind::kUnavailable, StrCat("listen tcp ", addr, ": ", ec.message()));
    }
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }

  for (const auto& ep : candidates) {
    error_code e;
    acceptor_.open(ep.protocol(), e);
    if (!e && host.empty() && ep.address().is_v6()) {
      acceptor_.set_option(asio::ip::v6_only(false), e);
    }
    if (!e) acceptor_.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor_.bind(ep, e);
    if (!e) acceptor_.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      auto local = acceptor_.local_endpoint(e);
      address_ = FormatEndpoint(local);
      port_ = local.port();
      return Ok();
    }
    ec = e;
    error_code ignored;
    acceptor_.close(ignored);
  }
  return Fail(ErrorKind::kUnavailable, StrCat("listen tcp ", addr, ": ", ec.message()));
}

void Server::Impl::Start() {
  if (started_.exchange(true)) return;
  asio::co_spawn(
      accept_strand_, AcceptLoop(), [this](std::exception_ptr e, std::optional<Error> failure) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            failure = Error(ErrorKind::kInternal, StrCat("http accept loop: ", ex.what()));
          } catch (...) {
            failure = Error(ErrorKind::kInternal, "http accept loop: unknown exception");
          }
          Report(*failure);
        }
        EndAccepting(std::move(failure));
      });
  for (auto& l : loops_) threads_.emplace_back([this, loop = l.get()] { RunNetwork(*loop); });
}

void Server::Impl::RunNetwork(Loop& loop) {
  // No polling before blocking in epoll: quick handlers run on this thread, and a
  // worker's handler blocks for longer than a wake-up costs, so spinning for its
  // completion would only take the core from the threads doing the work.
  loop.io.run();
}

void Server::Impl::Register(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.insert(c.get());
}

void Server::Impl::Forget(Conn* c) {
  std::lock_guard lock(mu_);
  if (conns_.erase(c) > 0 && conns_.empty()) drained_.notify_all();
}

void Server::Impl::ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu_);
    live.reserve(conns_.size());
    for (Conn* c : conns_) {
      if (auto p = c->weak_from_this().lock()) live.push_back(std::move(p));
    }
  }
  for (auto& c : live) {
    asio::post(c->executor, [c, fn] { fn(c); });
  }
}

void Server::Impl::CloseConn(Conn& c) {
  if (c.closed) return;
  c.closed = true;
  c.cancel();
  CloseSocket(c);
}

void Server::Impl::CloseSocket(Conn& c) {
  std::lock_guard lock(c.socket_mu);
  c.socket_closed = true;
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c.stream.close();
}

// The send is most of a small request's cost; done here it runs beside the network
// thread instead of on it. Non-blocking: what the socket does not take now is left to the
// network thread's asynchronous write.
void Server::Impl::SendFromWorker(Conn& c, const Exchange& ex, Outcome& out) {
  out.plan = FormatHead(out.res, false, ex, shutting_down_.load(), c.head);
  const bool with_body = !ex.head && out.plan.mode == BodyMode::kFixed && !out.res.body.empty();
  // A small body rides in the head's buffer: one plain send costs less than the message
  // header and vector a gathered send has the kernel copy and check.
  if (with_body && out.res.body.size() <= kJoinedBodyBytes) {
    c.head.append(out.res.body);
    out.joined = true;
  }
  iovec parts[2] = {{c.head.data(), c.head.size()}, {nullptr, 0}};
  if (with_body && !out.joined) parts[1] = {out.res.body.data(), out.res.body.size()};
  std::lock_guard lock(c.socket_mu);
  if (c.socket_closed) return;
  const int fd = c.stream.socket().native_handle();
  ssize_t n;
  do {
    if (parts[1].iov_len == 0) {
      n = ::send(fd, parts[0].iov_base, parts[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = 2;
      n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    out.sent = static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    out.send_failed = true;
  }
}

void Server::Impl::SetExpiry(Conn& c, std::optional<SteadyTime> deadline) {
  c.deadline.Set(deadline.value_or(SteadyTime::max()), c);
}

Status Server::Impl::Shutdown(Nanos timeout) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  if (!shutting_down_.exchange(true) && started_) {
    std::promise<void> closed;
    asio::post(accept_strand_, [&] {
      error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  } else if (!started_) {
    error_code ec;
    acceptor_.close(ec);
  }
  ForEachConn([this](const std::shared_ptr<Conn>& c) {
    if (c->idle) CloseConn(*c);
  });
  if (tls_) tls_->BeginShutdown();
  bool drained;
  {
    std::unique_lock lock(mu_);
    drained = drained_.wait_until(lock, deadline, [&] { return conns_.empty(); });
  }
  if (tls_) drained = tls_->WaitDrained(deadline) && drained;
  if (drained) return Ok();
  ForEachConn([this](const std::shared_ptr<Conn>& c) { CloseConn(*c); });
  if (tls_) tls_->CloseAll();
  return Fail(Error(ErrDeadlineExceeded), "http server shutdown");
}

void Server::Impl::EndAccepting(std::optional<Error> failure) {
  std::lock_guard lock(end_mu_);
  accept_ended_ = true;
  if (!shutting_down_) accept_failure_ = std::move(failure);
  ended_.notify_all();
}

Status Server::Impl::Wait(const Ctx& ctx) {
  // Registered before the lock is taken: on a cancelled ctx it runs at once, here.
  CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard lock(end_mu_);
    ended_.notify_all();
  });
  std::unique_lock lock(end_mu_);
  auto over = [&] { return accept_ended_ || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    ended_.wait_until(lock, *deadline, over);
  } else {
    ended_.wait(lock, over);
  }
  if (accept_ended_ && accept_failure_) return Fail(*accept_failure_);
  return Ok();
}

namespace {

// Failures of the listening socket itself (shut down under the server, a closed
// descriptor): no later accept can succeed.
bool ListenerFailed(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket;
}

}  // namespace

asio::awaitable<std::optional<Error>> Server::Impl::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(accept_strand_);
  for (;;) {
    asio::any_io_executor conn_executor = ConnExecutor();  // no temporaries in co_await
    auto [ec, socket] = co_await acceptor_.async_accept(conn_executor, kUse);
    if (shutting_down_ || !acceptor_.is_open()) co_return std::nullopt;
    if (ec) {
      Error failure(ErrorKind::kUnavailable, StrCat("http accept: ", ec.message()));
      Report(failure);
      if (ListenerFailed(ec)) co_return failure;
      // Out of descriptors and similar conditions pass; retry with a growing pause.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      timer.expires_after(backoff);
      co_await timer.async_wait(kUse);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string remote = FormatEndpoint(socket.remote_endpoint(ignored));
    std::string local = FormatEndpoint(socket.local_endpoint(ignored));
    if (tls_) {
      tls_->Serve(*this, std::move(socket), std::move(remote), std::move(local));
    } else {
      Adopt(std::move(socket), std::move(remote), std::move(local));
    }
  }
}

void Server::Impl::Adopt(tcp::socket socket, std::string remote, std::string local) {
  auto c = std::make_shared<Conn>(*this, std::move(socket));
  c->remote_addr = std::move(remote);
  c->local_addr = std::move(local);
  Register(c);
  auto ex = c->executor;
  asio::co_spawn(ex, Session(std::move(c)), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Report(Error(ErrorKind::kInternal, StrCat("http connection: ", ex.what())));
    } catch (...) {
      Report(Error(ErrorKind::kInternal, "http connection: unknown exception"));
    }
  });
}

Status Server::Impl::EnableTls(const ServerTls& tls) {
  if (started_) return Fail(ErrorKind::kInvalidArgument, "http server: TLS after start");
  auto front = internal::TlsFront::Load(tls);
  if (!front) return Fail(front.error());
  tls_ = std::move(*front);
  return Ok();
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn> c) {
  const SteadyTime accepted = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    if (c->buffer.size() == 0) {
      // Waiting for the first byte of a request: idle, so shutdown may close it.
      c->idle = true;
      if (shutting_down_ || c->closed || c->peer_gone) break;
      if (first) {
        auto limit = options_.read_header_timeout > Nanos::zero() ? options_.read_header_timeout
                                                                  : options_.read_timeout;
        SetExpiry(*c, After(accepted, limit));
      } else {
        auto limit =
            options_.idle_timeout > Nanos::zero() ? options_.idle_timeout : options_.read_timeout;
        SetExpiry(*c, After(std::chrono::steady_clock::now(), limit));
      }
      auto buffer = c->buffer.prepare(kIdleReadBytes);
      // The next request is rarely there the moment a reply went out: a read now would
      // mostly find nothing and cost a system call. Started behind the loop's other ready
      // work, it usually finds the request.
      auto [ec, n] = first ? co_await c->stream.socket().async_read_some(buffer, kUse)
                           : co_await ReadSoon(c->stream.socket(), c->executor, buffer);
      c->idle = false;
      if (ec) break;
      c->buffer.commit(n);
    }
    const SteadyTime t0 = first ? accepted : std::chrono::steady_clock::now();
    first = false;
    const bool keep = co_await ServeOne(c, t0);
    EndRequest(*c);
    if (!keep) co_return;
  }
  if (!c->closed) {
    c->closed = true;
    CloseSocket(*c);
  }
}

asio::awaitable<void> Server::Impl::WriteAndClose(const std::shared_ptr<Conn>& c,
                                                  std::string_view bytes) {
  SetExpiry(*c, OwnWriteDeadline());
  auto [ec, n] =
      co_await asio::async_write(c->stream.socket(), asio::buffer(bytes.data(), bytes.size()),
                                 kUse);
  if (ec) {
    CloseConn(*c);
    co_return;
  }
  co_await LingerClose(c);
}

asio::awaitable<void> Server::Impl::LingerClose(const std::shared_ptr<Conn>& c) {
  if (c->closed) co_return;
  error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c->idle = true;  // nothing more to deliver: shutdown may cut the wait short
  if (!shutting_down_) {
    SetExpiry(*c, std::chrono::steady_clock::now() + kLingerTime);
    std::size_t total = 0;
    while (total < kLingerBytes && !c->closed) {
      c->buffer.clear();
      auto [e, n] = co_await c->stream.socket().async_read_some(c->buffer.prepare(64 << 10), kUse);
      if (e) break;
      total += n;
    }
  }
  CloseConn(*c);
}

void Server::Impl::StartWatch(const std::shared_ptr<Conn>& c) {
  if (!options_.watch_disconnect || c->buffer.size() > 0) return;
  c->watching = true;
  auto gen = ++c->watch_gen;
  // A peek: tried at once, and otherwise left pending on the socket's standing reactor
  // registration, so watching costs no system call beyond the peek itself.
  c->stream.socket().async_receive(
      asio::buffer(&c->watch_byte, 1), tcp::socket::message_peek,
      [c, gen](error_code ec, std::size_t n) { OnWatch(c, gen, ec, n); });
}

// Most handlers return within a millisecond, and the watch (a recv, a reactor
// registration, a cancel) costs more than they do. So a request is only noted here; a
// sweep every kWatchAfter starts the watch of those noted before the previous sweep whose
// handler still runs. A close that came meanwhile is still seen: the watch peeks first.
void Server::Impl::DeferWatch(const std::shared_ptr<Conn>& c) {
  if (!options_.watch_disconnect || c->buffer.size() > 0) return;
  std::lock_guard lock(watch_mu_);
  young_watches_.push_back(PendingWatch{c, c->request_gen});
  if (!sweep_armed_) {
    sweep_armed_ = true;
    sweep_timer_.expires_after(kWatchAfter);
    sweep_timer_.async_wait([this](error_code ec) { SweepWatches(ec); });
  }
}

void Server::Impl::SweepWatches(error_code ec) {
  if (ec) return;
  std::vector<PendingWatch> due;
  {
    std::lock_guard lock(watch_mu_);
    due.swap(old_watches_);
    old_watches_.swap(young_watches_);
    sweep_armed_ = !old_watches_.empty();
    if (sweep_armed_) {
      sweep_timer_.expires_after(kWatchAfter);
      sweep_timer_.async_wait([this](error_code e) { SweepWatches(e); });
    }
  }
  for (PendingWatch& w : due) {
    if (w.conn->handler_done.load(std::memory_order_acquire)) continue;
    auto ex = w.conn->executor;
    asio::post(ex, [this, c = std::move(w.conn), gen = w.gen] {
      if (gen != c->request_gen || c->closed || c->handler_done.load(std::memory_order_acquire)) {
        return;
      }
      StartWatch(c);
    });
  }
}

void Server::Impl::OnWatch(const std::shared_ptr<Conn>& c, std::uint64_t gen, error_code ec,
                           std::size_t n) {
  if (ec == asio::error::operation_aborted || !c->watching || gen != c->watch_gen ||
      c->closed) {
    return;
  }
  c->watching = false;
  if (!ec && n > 0) return;  // a pipelined request: the next read finds out about the peer
  // The peer closed or half-closed, or the connection broke. No request can follow, and the
  // reactor tries no read at once after a read that found the end: reading again would
  // wait for nothing, so the connection closes after this answer.
  c->peer_gone = true;
  c->cancel();
}

void Server::Impl::StopWatch(Conn& c) {
  if (!c.watching) return;
  c.watching = false;
  ++c.watch_gen;
  error_code ec;
  c.stream.socket().cancel(ec);
}

Response Server::Impl::Handle(Request& req) {
  Response res;
  try {
    res = handler_(req);
  } catch (const std::exception& e) {
    Report(Error(ErrorKind::kInternal,
                 StrCat("http handler ", req.method, " ", req.path, ": ", e.what())));
    res = Response::Error(500, "Internal Server Error");
  } catch (...) {
    Report(Error(ErrorKind::kInternal,
                 StrCat("http handler ", req.method, " ", req.path, ": unknown exception")));
    res = Response::Error(500, "Internal Server Error");
  }
  if (res.status < 100 || res.status > 999) {
    Report(Error(ErrorKind::kInternal, StrCat("http handler ", req.method, " ", req.path,
                                              ": invalid status ", res.status)));
    res = Response::Error(500, "Internal Server Error");
  }
  return res;
}

// Runs res.stream; false when it threw (reported), so the body must be cut off.
bool Server::Impl::RunStream(Request& req, Response& res, BodyWriter& writer) {
  try {
    res.stream(writer);
    return true;
  } catch (const std::exception& e) {
    Report(Error(ErrorKind::kInternal,
                 StrCat("http stream ", req.method, " ", req.path, ": ", e.what())));
  } catch (...) {
    Report(Error(ErrorKind::kInternal,
                 StrCat("http stream ", req.method, " ", req.path, ": unknown exception")));
  }
  return false;
}

void Server::Impl::RunHandler(Conn& c, Request& req, const Exchange& ex, Outcome& out) {
  out.res = Handle(req);
  if (out.res.take_over || !out.res.stream) return;
  out.keep = WriteStream(c, req, ex, out.res);
  out.streamed = true;
}

bool Server::Impl::WriteStream(Conn& c, Request& req, const Exchange& ex, Response& res) {
  StreamWriter writer(*this, c, req, ex, res);
  if (!RunStream(req, res, writer)) writer.Abort();
  return writer.Finish();
}

asio::awaitable<void> Server::Impl::Conclude(const std::shared_ptr<Conn>& c, Request& req,
                                             const Exchange& ex, Outcome& out, bool deferred) {
  if (out.res.later) {
    Headers shell;
    if (deferred) shell = std::move(out.res.headers);
    LaterRegistry* registry = deferred ? &later_registry_ : nullptr;
    LaterResult answer = co_await AwaitLater(c->executor, out.res.later, pool_, registry);
    out.res = std::move(answer.res);
    if (deferred) AddMissingHeaders(shell, out.res.headers);
    if (out.res.later) {
      Report(Error(ErrorKind::kInternal,
                   StrCat("http handler ", req.method, " ", req.path, ": answered later twice")));
      out.res = Response::Error(500, "Internal Server Error");
    }
    if (answer.pull && !out.res.take_over) {
      out.keep = co_await SendPieces(c, ex, out.res, answer.pull);
      out.streamed = true;
      c->handler_done.store(true, std::memory_order_release);
      co_return;
    }
  }
  if (out.res.stream && !out.res.take_over) {
    // The writer blocks its thread until each piece is written: a worker's job.
    DeferWatch(c);
    Conn* conn = c.get();
    Response* res = &out.res;
    auto run = [this, conn, &req, &ex, res] { return WriteStream(*conn, req, ex, *res); };
    out.keep = co_await OnPool(pool_, *c->completions, run);
    out.streamed = true;
  }
  c->handler_done.store(true, std::memory_order_release);
  if (!out.streamed && !out.res.take_over) SendFromWorker(*c, ex, out);
}

asio::awaitable<bool> Server::Impl::WriteBuffers(const std::shared_ptr<Conn>& c,
                                                 const Exchange& ex,
                                                 const std::array<asio::const_buffer, 3>& buffers) {
  if (c->closed) co_return false;
  SetExpiry(*c, ex.write_deadline);
  auto [ec, n] = co_await asio::async_write(c->stream.socket(), buffers, kUse);
  co_return !ec;
}

asio::awaitable<bool> Server::Impl::SendPieces(const std::shared_ptr<Conn>& c,
                                               const Exchange& ex, const Response& res,
                                               const internal::BodyPull& pull) {
  const HeadPlan plan = FormatHead(res, /*streamed=*/true, ex, shutting_down_.load(), c->head);
  std::array<asio::const_buffer, 3> buffers{asio::buffer(c->head)};
  if (!co_await WriteBuffers(c, ex, buffers)) co_return false;
  if (ex.head || plan.mode == BodyMode::kNone) co_return plan.keep;
  std::uint64_t written = 0;
  std::array<char, 24> size{};
  for (;;) {
    Piece piece = co_await AwaitPiece(c->executor, pull);
    if (!piece.ok || c->closed) co_return false;
    if (!piece.data.empty()) {
      buffers = {asio::buffer(piece.data.data(), piece.data.size()), asio::const_buffer(),
                 asio::const_buffer()};
      if (plan.mode == BodyMode::kFixed) {
        if (piece.data.size() > plan.length - written) co_return false;
        written += piece.data.size();
      } else if (plan.mode == BodyMode::kChunked) {
        auto r = std::to_chars(size.data(), size.data() + 20, piece.data.size(), 16);
        *r.ptr++ = '\r';
        *r.ptr++ = '\n';
        buffers = {asio::buffer(size.data(), static_cast<std::size_t>(r.ptr - size.data())),
                   buffers[0], asio::buffer("\r\n", 2)};
      }
      if (!co_await WriteBuffers(c, ex, buffers)) co_return false;
    }
    if (piece.last) break;
  }
  if (plan.mode == BodyMode::kChunked) {
    buffers = {asio::buffer("0\r\n\r\n", 5), asio::const_buffer(), asio::const_buffer()};
    if (!co_await WriteBuffers(c, ex, buffers)) co_return false;
  }
  if (plan.mode == BodyMode::kFixed && written != plan.length) co_return false;
  co_return plan.keep;
}

std::string_view Server::Impl::CheckRequest(const RequestParser& parser, Request& req,
                                            bool& expect_continue, std::string& expect) {
  std::string authority;
  if (!SplitTarget(req, authority) || parser.host_fields() > 1) return kBadRequest;
  if (req.version >= 11 && parser.host_fields() == 0) return kMissingHost;
  if (const TransferCodings& codings = parser.codings(); codings.present) {
    // Only chunked alone tells where the body ends. Anything else (and a length beside it,
    // which another reader may prefer) would leave the rest of the body to be read as the
    // next request. The parser must have read the same framing.
    if (codings.malformed || !codings.last_chunked || codings.chunked > 1 ||
        parser.has_length() || req.version < 11 || !parser.chunked()) {
      return kBadRequest;
    }
    if (codings.other) return kUnsupportedCoding;
  }
  if (!authority.empty()) req.host = authority;
  expect_continue = false;
  if (auto value = req.headers.Get("Expect")) {
    if (!EqualsIgnoreCase(*value, "100-continue")) return kExpectationFailed;
    expect.assign(*value);
    expect_continue = req.version >= 11;
    req.headers.Remove("Expect");
  }
  return {};
}

asio::awaitable<bool> Server::Impl::ReadMore(const std::shared_ptr<Conn>& c) {
  // Grows with what is already buffered, so a large header or body takes few reads.
  const std::size_t want = std::clamp<std::size_t>(c->buffer.size(), kIdleReadBytes, 64 << 10);
  auto [ec, n] = co_await c->stream.socket().async_read_some(c->buffer.prepare(want), kUse);
  if (ec) co_return false;
  c->buffer.commit(n);
  co_return true;
}

void Server::Impl::Finish(Conn& c, const Exchange& ex, Outcome& out) {
  c.handler_done.store(true, std::memory_order_release);
  if (!out.res.take_over) SendFromWorker(c, ex, out);
}

void Server::Impl::EndRequest(Conn& c) {
  Request& req = c.req;
  req.method.clear();
  req.target.clear();
  req.path.clear();
  req.raw_query.clear();
  req.has_query = false;
  req.version = 11;
  req.host.clear();
  req.headers.Clear();
  ClearBody(req.body);
  req.body_too_large = false;
  req.pattern.clear();
  req.path_values.clear();
  req.ctx = Ctx::Background();
  c.parser.reset();
  // In place: what the answer holds goes now, its buffers with the next answer.
  Outcome& out = c.out;
  Response& res = out.res;
  res.status = 200;
  res.headers.Clear();
  ClearBody(res.body);
  if (res.stream) res.stream = nullptr;
  if (res.take_over) res.take_over = nullptr;
  if (res.later) res.later = nullptr;
  res.close = false;
  out.streamed = false;
  out.keep = false;
  out.plan = HeadPlan{};
  out.sent = 0;
  out.send_failed = false;
  out.joined = false;
  c.expect.clear();
}

asio::awaitable<bool> Server::Impl::ReadBody(const std::shared_ptr<Conn>& c, SteadyTime t0,
                                             bool expect_continue, BodyState& body) {
  Request& req = c->req;
  RequestParser& parser = *c->parser;
  body.limit = options_.body_limit;
  if (options_.body_limit_for) {
    try {
      body.limit = options_.body_limit_for(req);
    } catch (const std::exception& e) {
      Report(Error(ErrorKind::kInternal, StrCat("http body limit: ", e.what())));
    }
  }
  auto declared = parser.content_length();
  if (declared && *declared > body.limit.max_bytes) {
    body.too_large = true;
  } else {
    if (expect_continue) {
      SetExpiry(*c, OwnWriteDeadline());
      auto [we, wn] = co_await asio::async_write(
          c->stream.socket(), asio::buffer(kContinue.data(), kContinue.size()), kUse);
      if (we) {
        CloseConn(*c);
        co_return false;
      }
    }
    parser.body_limit(body.limit.max_bytes);
    parser.eager(true);
    SetExpiry(*c, After(t0, options_.read_timeout));
    error_code ec;
    for (;;) {
      if (c->buffer.size() > 0) {
        std::size_t used = parser.put(c->buffer.data(), ec);
        c->buffer.consume(used);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec || parser.is_done()) break;
        if (used > 0 && c->buffer.size() > 0) continue;
      }
      if (!co_await ReadMore(c)) {
        // The peer went away or stalled in the middle of the body.
        CloseConn(*c);
        co_return false;
      }
    }
    if (ec == bhttp::error::body_limit) {
      body.too_large = true;
    } else if (ec) {
      if (IsParseError(ec) && !c->closed) {
        co_await WriteAndClose(c, kBadRequest);
      } else {
        CloseConn(*c);
      }
      co_return false;
    }
  }
  if (body.too_large && body.limit.over == OverLimit::kReply413) {
    Exchange ex;
    ex.version = req.version;
    Response res = Response::Error(413, "Request Entity Too Large");
    FormatHead(res, false, ex, true, c->head);
    c->head.append(res.body);
    co_await WriteAndClose(c, c->head);
    co_return false;
  }
  co_return true;
}

void Server::Impl::TakeOver(const std::shared_ptr<Conn>& c) {
  if (c->closed) return;
  c->closed = true;
  Forget(c.get());
  Request& req = c->req;
  c->deadline.Cancel();
  auto up = std::make_unique<UpgradedConnection>(std::move(c->stream));
  up->stream.expires_never();
  up->buffer = std::move(c->buffer);
  // The request as it came, for whoever speaks the new protocol (the WebSocket accept).
  auto& msg = up->request;
  msg.method_string(req.method);
  msg.target(req.target);
  msg.version(req.version);
  for (const auto& f : req.headers.fields()) msg.insert(f.name, f.value);
  if (!c->expect.empty()) msg.insert(bhttp::field::expect, c->expect);
  msg.body() = std::move(req.body);
  try {
    c->out.res.take_over(std::move(up));
  } catch (const std::exception& e) {
    Report(Error(ErrorKind::kInternal, StrCat("http take-over ", req.path, ": ", e.what())));
  } catch (...) {
    Report(Error(ErrorKind::kInternal, StrCat("http take-over ", req.path, ": unknown")));
  }
}

asio::awaitable<bool> Server::Impl::ServeOne(const std::shared_ptr<Conn>& c, SteadyTime t0) {
  Request& req = c->req;
  RequestParser& parser = c->parser.emplace(req);
  std::string& expect = c->expect;
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);  // checked against the chosen limit once the header is in
  // The header is parsed from what is already buffered; only an incomplete one waits for
  // more bytes.
  error_code ec;
  std::size_t header_bytes = 0;
  bool timed = false;
  for (;;) {
    std::size_t used = parser.put(c->buffer.data(), ec);
    c->buffer.consume(used);
    header_bytes += used;
    if (ec != bhttp::error::need_more) break;
    ec = {};
    if (!timed) {
      auto limit = options_.read_header_timeout > Nanos::zero() ? options_.read_header_timeout
                                                                : options_.read_timeout;
      SetExpiry(*c, After(t0, limit));
      timed = true;
    }
    if (!co_await ReadMore(c)) {
      CloseConn(*c);
      co_return false;
    }
  }
  // Beast applies its limit to the request line and the fields separately; this is the
  // limit on the whole header.
  if (!ec && header_bytes > options_.max_header_bytes) ec = bhttp::error::header_limit;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await WriteAndClose(c, kHeaderTooLarge);
    } else if (IsParseError(ec) && !c->closed) {
      co_await WriteAndClose(c, kBadRequest);
    } else {
      CloseConn(*c);
    }
    co_return false;
  }

  if (req.remote_addr != c->remote_addr) req.remote_addr = c->remote_addr;
  if (req.local_addr != c->local_addr) req.local_addr = c->local_addr;
  bool expect_continue = false;
  if (auto refusal = CheckRequest(parser, req, expect_continue, expect); !refusal.empty()) {
    co_await WriteAndClose(c, refusal);
    co_return false;
  }

  // What follows a header-only request (nearly all of them) costs nothing more here.
  BodyState body;
  if (!parser.is_done() && !co_await ReadBody(c, t0, expect_continue, body)) co_return false;
  const bool too_large = body.too_large;
  const BodyLimit& limit = body.limit;
  if (too_large && req.body.size() > limit.max_bytes) req.body.resize(limit.max_bytes);
  req.body_too_large = too_large;
  Exchange& ex = c->ex;
  ex = Exchange{};
  ex.version = req.version;
  ex.head = parser.head_method();
  ex.keep_wanted = parser.keep_alive() && !too_large;
  ex.write_deadline = After(std::chrono::steady_clock::now(), options_.write_timeout);

  auto [ctx, cancel] = Ctx::Background().WithCancel();
  req.ctx = std::move(ctx);
  c->cancel = cancel;
  SetExpiry(*c, std::nullopt);
  ++c->request_gen;
  c->handler_done.store(false, std::memory_order_relaxed);
  bool here = false;
  if (options_.never_blocks) {
    try {
      here = options_.never_blocks(req);
    } catch (const std::exception& e) {
      Report(Error(ErrorKind::kInternal, StrCat("http never_blocks: ", e.what())));
    }
  }
  Outcome& out = c->out;
  if (here) {
    {
      InlineScope scope(c->executor);
      out.res = Handle(req);
    }
    if (out.res.later || (out.res.stream && !out.res.take_over)) {
      if (out.res.later) DeferWatch(c);
      co_await Conclude(c, req, ex, out, false);
    } else {
      Finish(*c, ex, out);
    }
  } else {
    DeferWatch(c);
    // Captures nothing with a destructor: g++ 12 may destroy temporaries of a co_await
    // expression twice. The session frame keeps the connection alive meanwhile.
    Conn* conn = c.get();
    auto run = [this, conn] {
      Outcome& o = conn->out;
      RunHandler(*conn, conn->req, conn->ex, o);
      // A deferred answer: the request goes on (and its disconnect watch with it).
      if (o.res.later) return true;
      if (o.streamed) {
        conn->handler_done.store(true, std::memory_order_release);
      } else {
        Finish(*conn, conn->ex, o);
      }
      return true;
    };
    co_await OnPool(pool_, *c->completions, run);
    if (out.res.later) co_await Conclude(c, req, ex, out, true);
  }
  ++c->request_gen;
  StopWatch(*c);

  if (out.res.take_over) {
    TakeOver(c);
    co_return false;
  }
  cancel();  // the request is over; work it started must not outlive it
  if (c->closed) co_return false;

  if (out.streamed) {
    if (!out.keep) co_await LingerClose(c);
    co_return out.keep;
  }

  if (out.send_failed) {
    CloseConn(*c);
    co_return false;
  }
  const HeadPlan& plan = out.plan;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(c->head), asio::const_buffer()};
  if (!ex.head && plan.mode == BodyMode::kFixed && !out.joined) {
    buffers[1] = asio::buffer(out.res.body);
  }
  // Skip what was already sent.
  for (auto& b : buffers) {
    std::size_t skip = std::min(out.sent, b.size());
    b += skip;
    out.sent -= skip;
  }
  if (buffers[0].size() + buffers[1].size() > 0) {
    SetExpiry(*c, ex.write_deadline);
    auto [we, wn] = co_await asio::async_write(c->stream.socket(), buffers, kUse);
    if (we) {
      CloseConn(*c);
      co_return false;
    }
  }
  if (!plan.keep) {
    co_await LingerClose(c);
    co_return false;
  }
  co_return true;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Status Server::EnableTls(const ServerTls& tls) { return impl_->EnableTls(tls); }

namespace internal {
bool SplitRequestTarget(Request& req) {
  std::string authority;
  return SplitTarget(req, authority) && authority.empty();
}
}  // namespace internal

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  if (!handler) return Fail(ErrorKind::kInvalidArgument, "http server: no handler");
  options.network_threads = std::max(1, options.network_threads);
  options.worker_threads = std::max(1, options.worker_threads);
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  if (auto st = impl->Bind(); !st) return Fail(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::address() const { return impl_->address(); }
int Server::port() const { return impl_->port(); }
void Server::Start() { impl_->Start(); }
Status Server::Shutdown(Nanos timeout) { return impl_->Shutdown(timeout); }
Status Server::Wait(const Ctx& ctx) { return impl_->Wait(ctx); }

}  // namespace qor::net
