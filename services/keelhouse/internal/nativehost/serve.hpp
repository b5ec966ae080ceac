#pragma once
// keelhouse's supervisor mode: prepares a single-machine installation, starts every child
// behind the front listener and stops them together.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "libs/log/log.hpp"

namespace keelhouse::nativehost {

using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// $XDG_CONFIG_HOME when set and not empty, else $HOME/.config; the platform's error when
// neither is there.
qor::Result<std::string> UserConfigDir(const Getenv& getenv);

// The supervisor's flags as given ("QOR Server").
struct ServeFlags {
  bool print_sandbox_profile = false;
  std::string data_dir;
  std::string bundle_dir;
  std::string listen;
  std::string public_url;
  std::string tls_cert;
  std::string tls_key;
  std::string rtc_ip;
  std::int64_t rtc_tcp_port = 0;
  std::int64_t rtc_udp_port = 0;
};

// What the start-up derives from the flags before anything is bound or written.
struct ServeSettings {
  std::string data_dir;       // absolute
  std::string bundle_dir;     // absolute
  bool loopback = false;      // listen's host is a loopback IP literal
  std::string public_origin;  // without a trailing "/"
  std::string media_ip;
  bool tls = false;
};

// Steps 3 to 11 of the start-up: absolute paths, separate trees, the listen address, the
// TLS and public-origin rules, the media IP and the RTC ports. Errors are the start-up's
// texts (or the address parser's, or localMediaIP's). Writes nothing; may resolve the public
// origin's host name.
qor::Result<ServeSettings> DeriveSettings(const ServeFlags& flags);

struct ServeOptions {
  Getenv getenv;                                // default: the process environment
  std::string executable;                       // default: /proc/self/exe resolved
  std::function<void(std::string_view)> out;    // default: standard output
  std::function<void(std::string_view)> err;    // default: standard error
};

// Runs the supervisor with its flag arguments until an interrupt or termination request
// (SIGINT, SIGTERM, SIGHUP) or until a child or the front listener ends. No error after an
// orderly stop requested while serving; otherwise the first error met. Blocks; call from
// the main thread before any other thread exists (the stop signals are blocked here so that
// every later thread inherits that).
qor::Status ServeExecutable(const qor::log::Logger& logger, std::span<const std::string> args,
                            ServeOptions options = {});

}  // namespace keelhouse::nativehost
