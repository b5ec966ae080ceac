#pragma once
// The HTTP client tidewire's calls to internal peers (keelhouse, the media and documents
// servers) use when none is given.

#include <memory>

#include "libs/base/result.hpp"
#include "libs/net/client.hpp"

namespace tidewire::config {

// 5 s for the whole exchange (connection, request and reply together), no proxy, and
// redirects handed back as replies. Its own pool of connections.
qor::Result<std::unique_ptr<qor::net::Client>> NewInternalClient();

}  // namespace tidewire::config
