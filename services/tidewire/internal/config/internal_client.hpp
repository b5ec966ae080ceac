#pragma once
// The HTTP client tidewire's calls to internal peers (keelhouse, the media and documents
// servers) use when none is given, and the one way their replies are read.

#include <cstddef>
#include <memory>
#include <string>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"

namespace tidewire::config {

// 5 s for the whole exchange (connection, request and reply together), no proxy, and
// redirects handed back as replies. Its own pool of connections.
qor::Result<std::unique_ptr<qor::net::Client>> NewInternalClient();

// A peer's reply, read without draining: a 200's body up to `limit` bytes, any other
// status's body dropped after `discard_limit` bytes, so an oversized reply costs no more
// than the limit.
struct CappedReply {
  int status = 0;       // 0 when no reply head arrived
  std::string body;     // the 200's body as far as read; empty for any other status
  qor::Status outcome;  // the exchange's error, also when the body broke off
};
CappedReply ReadCappedReply(qor::net::Client& client, const qor::Ctx& ctx,
                            const qor::net::ClientRequest& request, std::size_t limit,
                            std::size_t discard_limit);

}  // namespace tidewire::config
