#pragma once
// Network-internal: answering a request later from the network thread, without a worker
// (Response::later). Only libs/net includes this header.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string_view>

#include "libs/net/http.hpp"

namespace qor::net::internal {

// Receives the next piece of a body that arrives asynchronously. `piece` stays valid until
// the next pull; `last` says nothing follows it; !ok means the body broke off, and the
// client then sees a cut reply.
using PieceFn = std::function<void(bool ok, std::string_view piece, bool last)>;
// Asks for the next piece; called on the connection's executor, never twice at once.
using BodyPull = std::function<void(PieceFn)>;

class LaterReply {
 public:
  virtual ~LaterReply() = default;
  // The connection's: Answer runs on it, and so does every pull.
  virtual const boost::asio::any_io_executor& executor() const = 0;
  // Answers once. With `pull` the body comes from it in pieces (res.body unused); without,
  // `res` is sent as a handler's return would be (take_over included).
  virtual void Answer(Response res, BodyPull pull = {}) = 0;
  // Runs fn on one of the server's workers; once the server is being destroyed, never.
  virtual void OnWorker(std::function<void()> fn) = 0;
};

// The connection executor while a handler runs on its network thread; null elsewhere
// (workers, the TLS side), where handlers may block.
const boost::asio::any_io_executor* InlineExecutor();

}  // namespace qor::net::internal
