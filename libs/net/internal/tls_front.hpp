#pragma once
// Network-internal: the HTTPS side of Server. A TLS connection that chose HTTP/1.1 is
// decrypted into one end of a socket pair whose other end the server adopts as an ordinary
// connection, so keep-alive, streaming, limits and upgrades behave exactly as in plain HTTP.
// A connection that chose "h2" is served here, each stream by the server's handler on its
// worker pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "libs/base/clock.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "libs/net/server.hpp"

namespace qor::net::internal {

// What the TLS side uses of the server that owns it.
class TlsHost {
 public:
  virtual ~TlsHost() = default;
  // Serves `socket` (one end of a socket pair) as a plain connection from `remote`.
  virtual void Adopt(boost::asio::ip::tcp::socket socket, std::string remote,
                     std::string local) = 0;
  virtual void RunOnWorker(std::function<void()> task) = 0;
  // The handler, with escaped exceptions and invalid statuses turned into a plain 500.
  virtual Response Handle(Request& req) = 0;
  // Runs res.stream(writer); false when it threw (reported): the body must be cut off.
  virtual bool RunStream(Request& req, Response& res, BodyWriter& writer) = 0;
  virtual void Report(Error err) = 0;
  virtual bool ShuttingDown() const = 0;
  virtual const ServerOptions& Options() const = 0;
  virtual boost::asio::any_io_executor ConnExecutor() = 0;
};

// Splits req.target into path, raw_query and has_query; false for a target the server
// refuses (not origin form, a malformed escape, a control character).
bool SplitRequestTarget(Request& req);

class TlsFront {
 public:
  // Reads the certificate chain and key. Errors: kInvalidArgument naming the file.
  static Result<std::unique_ptr<TlsFront>> Load(const ServerTls& tls);
  ~TlsFront();

  // Takes an accepted TCP connection through the handshake to HTTP/1.1 or h2.
  void Serve(TlsHost& host, boost::asio::ip::tcp::socket socket, std::string remote,
             std::string local);
  // Shutdown: every h2 connection is told to take no new streams and closes when its
  // streams are done.
  void BeginShutdown();
  // Waits until every h2 connection has ended; false when the deadline passed first.
  bool WaitDrained(SteadyTime deadline);
  // Closes what is left.
  void CloseAll();

  struct State;

 private:
  explicit TlsFront(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qor::net::internal
