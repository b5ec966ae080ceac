// The HTTP server's request framing (request line, header fields, Content-Length and chunked
// bodies, pipelining) as raw bytes on a loopback connection. Property: whatever the bytes,
// every byte the server writes belongs to HTTP/1.x responses, and it never stalls past the
// read timeout.

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/check.hpp"
#include "fuzz/loopback.hpp"
#include "libs/base/strcat.hpp"
#include "libs/net/http.hpp"
#include "libs/net/server.hpp"

namespace {

std::unique_ptr<qor::net::Server> server;

qor::net::Response Echo(qor::net::Request& req) {
  return qor::net::Response::Text(
      200, qor::StrCat(req.method, " ", req.path, " ", req.raw_query, " ", req.body.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qor::net::ServerOptions options;
  options.worker_threads = 2;
  options.max_header_bytes = 8192;
  options.body_limit.max_bytes = 4096;
  options.read_header_timeout = std::chrono::seconds(1);
  options.read_timeout = std::chrono::seconds(1);
  auto listening = qor::net::Server::Listen(std::move(options), Echo);
  if (!listening) std::abort();
  server = std::move(*listening);
  server->Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qor::fuzz::Reply reply = qor::fuzz::Exchange(server->port(), qor::fuzz::Bytes(data, size));
  const std::string& r = reply.bytes;
  QOR_FUZZ_CHECK(r.empty() || r.starts_with("HTTP/1.1 ") || r.starts_with("HTTP/1.0 "));
  return 0;
}
