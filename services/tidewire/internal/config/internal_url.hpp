#pragma once
// The rule for URLs of internal peers (keelhouse, the media server, the documents server):
// http or https, no user information or fragment, and a loopback address, "localhost" or a
// Kubernetes service name as host.

#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace tidewire::config {

// The accepted URL, as given (trimmed).
struct InternalURL {
  std::string text;
  std::string scheme;    // lower case
  std::string host;      // as written, with the brackets of an IPv6 literal
  std::string hostname;  // without brackets, port and one trailing ".", lower case
  std::string port;      // empty when absent
  std::string path;      // encoded, as written
  std::string query;     // encoded, without "?"; empty when absent
};

// Invalid argument "<label> URL is invalid", "<label> URL is unsafe" or "<label> URL must
// use loopback or Kubernetes service DNS".
qor::Result<InternalURL> parseInternalURL(std::string_view raw, std::string_view label);

}  // namespace tidewire::config
