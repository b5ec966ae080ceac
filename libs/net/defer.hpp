#pragma once
// Answering a request after its handler returned: a handler that has to wait for something
// outside (a long poll) gives its worker back meanwhile instead of blocking it.

#include <functional>
#include <memory>

#include "libs/net/http.hpp"

namespace qor::net {

// The pending answer of a deferred request. Thread-safe. Only the first Answer or Resume
// counts; dropping the last reference without either answers a plain 500. Once the server is
// destroyed both do nothing.
class DeferredReply {
 public:
  virtual ~DeferredReply() = default;
  // Sends res as the answer.
  virtual void Answer(Response res) = 0;
  // Runs fn on one of the server's workers, where it may block, and answers with its result.
  // An exception escaping fn is reported and answered with a plain 500.
  virtual void Resume(std::function<Response()> fn) = 0;
};

// A response whose answer comes later. Once the handler and the middleware around it have
// returned on their worker, the server calls start (on a network thread; it must not block)
// and holds no thread until the reply is answered. Header fields that the middleware put on
// this response are added to the answer under the names the answer does not set. Request::ctx
// stays live (cancelled when the client leaves) until the answer. HTTP/1.x only: over h2 the
// request is answered with a plain 500.
Response Defer(std::function<void(std::shared_ptr<DeferredReply>)> start);

}  // namespace qor::net
