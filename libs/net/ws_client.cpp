/*
 * Runs one io_context on a private thread, kept running by a work guard. Connect blocks its caller
 * while resolve, connect and the opening handshake run as chained asynchronous steps on the new
 * session's strand. Their outcome is gathered in a shared Attempt, where the first of handshake
 * completion, timer expiry or ctx cancellation wins; the last two close the socket so the pending
 * step fails. Afterwards the caller checks the subprotocol, fills the session and configures it on
 * the strand, then records a weak reference. The destructor uses these references to drop
 * still-open sessions before the thread stops, and finally sets the `gone` flag shared with every
 * session.
 */
#include "libs/net/ws_client.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "libs/base/strcat.hpp"
#include "libs/net/internal/ws_session.hpp"

namespace qor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while no operation is pending; the destructor resets it so the
  // thread can finish.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::mutex mu;
  // Weak references, so the client never keeps a closed session alive; expired entries are pruned
  // on each successful Connect.
  std::vector<std::weak_ptr<WebSocket::Impl>> sessions;  // guarded by mu
  // Copied into each session as io_gone_ and set only after the I/O thread has been joined, so a
  // session outliving the client can tell that no thread runs its handlers.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

namespace {

struct Target {
  std::string host;       // for resolving (IPv6 without brackets)
  std::string port;
  std::string authority;  // Host header, as written in the URL
  std::string path;
  std::string target;     // path and query
};

Result<Target> ParseWsUrl(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(ErrorKind::kInvalidArgument, StrCat("websocket url: ", u.error().message()));
  if (!EqualsIgnoreCase(u->scheme(), "ws")) {
    return Fail(ErrorKind::kInvalidArgument, "websocket url: only ws:// is supported");
  }
  if (!u->has_authority() || u->encoded_host().empty()) {
    return Fail(ErrorKind::kInvalidArgument, "websocket url: no host");
  }
  Target t;
  // Without brackets for IPv6, as the resolver wants it.
  t.host = std::string(u->encoded_host_address());
  t.port = u->has_port() ? std::string(u->port()) : "80";
  t.authority = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  t.target = t.path;
  if (u->has_query()) t.target += StrCat("?", std::string(u->encoded_query()));
  return t;
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return StrCat("[", ep.address().to_string(), "]:", ep.port());
  return StrCat(ep.address().to_string(), ":", ep.port());
}

// One connection attempt; everything runs on the session's strand.
struct Attempt {
  explicit Attempt(asio::io_context& ioc) : resolver(ioc), timer(ioc) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  websocket::response_type response;
  // Which abort path fired; read by Connect after the wait to choose the returned error.
  bool timed_out = false;
  bool canceled = false;
  // Set by the first call of complete; it keeps complete from running twice and keeps the timer
  // and cancel handlers from aborting a finished attempt.
  bool finished = false;
  error_code ec;
  std::promise<void> done;
};

}  // namespace

WsClient::WsClient() : impl_(std::make_shared<Impl>()) {
  // The raw Impl pointer stays usable because the destructor joins this thread before the client's
  // reference is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Live sessions are collected under mu, but RequestDrop is called on them only after the lock is
// released.
WsClient::~WsClient() {
  std::vector<std::shared_ptr<WebSocket::Impl>> open;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& weak : impl_->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    impl_->sessions.clear();
  }
  for (auto& s : open) s->RequestDrop();
  // Drops the client's strong references before the join, so a session kept alive only by pending
  // handlers can be destroyed as those handlers finish.
  open.clear();
  impl_->work.reset();
  impl_->thread.join();
  *impl_->gone = true;
}

Result<std::shared_ptr<WebSocket>> WsClient::Connect(const Ctx& ctx, std::string_view url,
                                                     const WsConnectOptions& options,
                                                     WsHandshakeResponse* response) {
  auto target = ParseWsUrl(url);
  if (!target) return Fail(target.error());
  // Checked after parsing, so a malformed URL is reported even when ctx is already done.
  if (ctx.Done()) return Fail(*ctx.Err(), "websocket connect");

  Nanos limit = options.handshake_timeout;
  // The smaller bound wins. Example: a 10 s handshake timeout with 3 s left on ctx arms a 3 s
  // timer.
  if (auto remaining = ctx.Remaining()) limit = std::min(limit, *remaining);

  auto session = std::make_shared<WebSocket::Impl>(
      beast::tcp_stream(impl_->ioc.get_executor()), options.session, impl_);
  session->io_gone_ = impl_->gone;
  auto attempt = std::make_shared<Attempt>(impl_->ioc);
  // Taken before anything is posted, because the promise is set on the I/O thread.
  std::future<void> finished = attempt->done.get_future();

  // Capturing session keeps it alive until the attempt ends. Cancelling the timer makes its
  // handler run with an error, so it returns without aborting.
  auto complete = [session, attempt](error_code ec) {
    if (attempt->finished) return;
    attempt->finished = true;
    attempt->ec = ec;
    attempt->timer.cancel();
    attempt->done.set_value();
  };
  // Cancels a pending resolve and closes the socket, so whichever step is in flight fails and its
  // error reaches complete.
  auto abort = [session, attempt] {
    attempt->resolver.cancel();
    beast::get_lowest_layer(session->ws_).close();
  };

  // Posted so that arming the timer and starting the resolve run on the strand, like every later
  // handler that touches the Attempt.
  asio::post(session->strand_, [=] {
    attempt->timer.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    attempt->timer.async_wait(asio::bind_executor(session->strand_, [=](error_code ec) {
      if (ec || attempt->finished) return;
      attempt->timed_out = true;
      abort();
    }));
    attempt->resolver.async_resolve(
        target->host, target->port,
        asio::bind_executor(session->strand_, [=](error_code ec,
                                                  tcp::resolver::results_type results) {
          if (ec) return complete(ec);
          beast::get_lowest_layer(session->ws_)
              .async_connect(
                  results, asio::bind_executor(session->strand_, [=](error_code ec,
                                                                     tcp::endpoint) {
                    if (ec) return complete(ec);
                    auto& ws = session->ws_;
                    // Turns off Beast's handshake and idle timeouts and its keep-alive pings; the
                    // attempt's timer alone bounds the handshake.
                    ws.set_option(websocket::stream_base::timeout{
                        websocket::stream_base::none(), websocket::stream_base::none(),
                        false});
                    ws.set_option(websocket::stream_base::decorator(
                        [protocols = options.subprotocols,
                         headers = options.headers](websocket::request_type& req) {
                          // Removes Beast's default User-Agent; a User-Agent in options.headers is
                          // still inserted by the loop below.
                          req.erase(http::field::user_agent);
                          // Offers are joined in order: {"chat","v2"} gives "chat, v2". An empty
                          // list sends no Sec-WebSocket-Protocol header at all.
                          if (!protocols.empty()) {
                            std::string joined;
                            for (const std::string& p : protocols) {
                              if (!joined.empty()) joined += ", ";
                              joined += p;
                            }
                            req.set(http::field::sec_websocket_protocol, joined);
                          }
                          for (const Headers::Field& f : headers.fields()) {
                            // Host is replaced so only one Host header goes out, overriding the
                            // URL's authority; every other field is inserted, so repeated names
                            // are kept.
                            if (EqualsIgnoreCase(f.name, "Host")) {
                              req.set(http::field::host, f.value);
                            } else {
                              req.insert(f.name, f.value);
                            }
                          }
                        }));
                    // The reply is read into attempt->response even when the upgrade is declined,
                    // which is what lets a refusal report its status.
                    ws.async_handshake(attempt->response, target->authority, target->target,
                                       asio::bind_executor(session->strand_, complete));
                  }));
        }));
  });

  // Attempt fields are touched only on the strand, so the cancel callback posts there instead of
  // acting on its own thread.
  CancelRegistration registration = ctx.OnCancel([session, attempt, abort] {
    asio::post(session->strand_, [attempt, abort] {
      if (attempt->finished) return;
      attempt->canceled = true;
      abort();
    });
  });
  finished.wait();

  // Beast's own errors come after a reply was read; transport errors leave none.
  bool have_response =
      !attempt->ec ||
      attempt->ec.category() == make_error_code(websocket::error::closed).category();
  // Cleared first, so a failure without any reply leaves status 0 and no headers.
  if (response) *response = {};
  if (response && have_response) {
    // Example: a server answering 403 to the upgrade gives status 403, along with its headers and
    // body.
    response->status = static_cast<int>(attempt->response.result_int());
    response->headers.Clear();
    for (const auto& f : attempt->response) {
      response->headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                            std::string_view(f.value().data(), f.value().size()));
    }
    response->body = attempt->response.body();
  }
  // Finish must run on the strand; every failure path calls this so the socket is torn down.
  auto close_now = [&] {
    asio::post(session->strand_, [session] { session->Finish({}); });
  };
  if (attempt->ec) {
    close_now();
    // Falls back to ErrCanceled when ctx reports no error of its own.
    if (attempt->canceled) return Fail(ctx.Err().value_or(Error(ErrCanceled)), "websocket connect");
    if (attempt->timed_out) {
      // When the timer fired and ctx is done, the ctx deadline was the tighter limit, so the ctx
      // deadline error is returned instead of the handshake-timeout message.
      if (ctx.Done()) return Fail(ErrDeadlineExceeded, "websocket connect");
      return Fail(ErrorKind::kDeadlineExceeded, "websocket connect: handshake timed out");
    }
    if (attempt->ec == websocket::error::upgrade_declined) {
      return Fail(ErrorKind::kUnavailable,
                  StrCat("websocket connect: upgrade refused with status ",
                         static_cast<int>(attempt->response.result_int())));
    }
    return Fail(ErrorKind::kUnavailable, StrCat("websocket connect: ", attempt->ec.message()));
  }

  // Empty when the server sent no Sec-WebSocket-Protocol. A non-empty choice must equal one of the
  // offers exactly, with case counted.
  std::string chosen(attempt->response[http::field::sec_websocket_protocol]);
  if (!chosen.empty() && std::find(options.subprotocols.begin(), options.subprotocols.end(),
                                   chosen) == options.subprotocols.end()) {
    close_now();
    return Fail(ErrorKind::kUnavailable,
                StrCat("websocket connect: server chose subprotocol not offered: ", chosen));
  }

  // The strand is idle now: nothing else touches the session until the handle exists.
  session->subprotocol_ = std::move(chosen);
  session->path_ = target->path;
  session->target_ = target->target;
  session->request_headers_ = options.headers;
  error_code ep_ec;
  // The error_code overload leaves remote_addr_ unset on failure instead of throwing.
  auto remote = beast::get_lowest_layer(session->ws_).socket().remote_endpoint(ep_ec);
  if (!ep_ec) session->remote_addr_ = EndpointText(remote);
  std::promise<void> configured;
  // `configured` is a local captured by reference; the wait below keeps it alive until the handler
  // has set it.
  asio::post(session->strand_, [session, &configured] {
    session->ConfigureOpen();
    configured.set_value();
  });
  configured.get_future().wait();
  {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->sessions, [](const auto& w) { return w.expired(); });
    impl_->sessions.push_back(session);
  }
  return std::make_shared<WebSocket>(session);
}

}  // namespace qor::net
