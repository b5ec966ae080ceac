#pragma once
// Network-internal: the raw connection a handler took over (WebSocket accept, proxy tunnel).
// Only libs/net and the network packages include this header.

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qor::net {

struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the request
  boost::beast::http::request<boost::beast::http::string_body> request;

  explicit UpgradedConnection(boost::beast::tcp_stream s) : stream(std::move(s)) {}
};

}  // namespace qor::net
