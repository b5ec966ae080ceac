#pragma once
// The media server of a single-machine installation: the address it advertises, its
// configuration, and the gate that admits a client only after tidewire accepted its token.

#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"

namespace keelhouse::nativehost {

// The IP the media server advertises: "127.0.0.1" for a loopback installation (explicit
// empty or "127.0.0.1", else "loopback installation requires loopback media"); otherwise the
// first IPv4 candidate (explicit, or the addresses hostname resolves to) that is one of this
// machine's interface addresses. Errors: "set --rtc-ip to a local IPv4 interface address"
// (lookup failure), the interface query's error, "--rtc-ip or server origin must resolve to
// a local IPv4 interface; use LAN or VPN". Blocks on name resolution.
qor::Result<std::string> localMediaIP(std::string_view explicit_ip, std::string_view hostname,
                                      bool loopback);

// The configuration file's bytes: one JSON object, keys in ascending order at every level,
// no final line break. "tcp_port" is 0 for a loopback installation.
qor::Result<std::string> localMediaConfig(int port, int tcp, int udp, std::string_view ip,
                                          bool loopback, std::string_view key,
                                          std::string_view secret);

// True when tidewire's media gate at origin answers 200 to the request's media token (from
// "access_token" or a Bearer Authorization, which must agree); every failure refuses.
// Blocks for at most 4 s, less when ctx ends sooner.
bool authorizeMediaConnection(const qor::Ctx& ctx, const qor::net::Request& request,
                              std::string_view origin, std::string_view service_token);

}  // namespace keelhouse::nativehost
