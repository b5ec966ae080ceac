/*
 * Parses an internal peer's URL with Boost.URL into InternalURL, rejecting it unless it has a
 * scheme and a host, uses http or https, carries no user information and no non-empty fragment,
 * and names a loopback IP literal or an allowed service name. The host is unbracketed, stripped of
 * one trailing dot and lowercased before the loopback or name test, so "LOCALHOST." passes as
 * localhost.
 */
#include "services/tidewire/internal/config/internal_url.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"

namespace tidewire::config {
namespace {

using qor::ErrorKind;
using qor::Fail;
using qor::StrCat;

// nullopt when the name is no IP literal.
std::optional<bool> LoopbackLiteral(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return std::nullopt;
  // An IPv6 literal counts as loopback when all 16 bytes equal kLoopback6, or when its first 12
  // bytes equal kMapped4 and byte 12 is 127, the IPv4 test again.
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kLoopback6, 16) == 0) return true;
  return std::memcmp(buf, kMapped4, 12) == 0 && buf[12] == 127;
}

bool ServiceName(std::string_view host) {
  // Suffix tests, so "db.svc" and "db.ns.svc.cluster.local" pass, while any other name, a bare
  // "db" included, fails.
  return host == "localhost" || host.ends_with(".svc") || host.ends_with(".svc.cluster.local");
}

}  // namespace

qor::Result<InternalURL> parseInternalURL(std::string_view raw, std::string_view label) {
  const std::string_view text = qor::text::TrimSpace(raw);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    return Fail(ErrorKind::kInvalidArgument, StrCat(label, " URL is invalid"));
  }
  const boost::urls::url_view& u = *parsed;
  InternalURL out;
  out.text = std::string(text);
  out.scheme = qor::text::ToLowerAscii(std::string_view(u.scheme()));
  if ((out.scheme != "http" && out.scheme != "https") || u.has_userinfo() ||
      (u.has_fragment() && !u.encoded_fragment().empty())) {
    return Fail(ErrorKind::kInvalidArgument, StrCat(label, " URL is unsafe"));
  }
  out.host = std::string(u.encoded_host());
  std::string_view name = u.encoded_host();
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  if (name.ends_with('.')) name.remove_suffix(1);
  out.hostname = qor::text::ToLowerAscii(name);
  out.port = std::string(u.port());
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());

  const std::optional<bool> loopback = LoopbackLiteral(out.hostname);
  // An IP literal must be loopback; only a name that is no literal is tested against ServiceName.
  if (loopback ? !*loopback : !ServiceName(out.hostname)) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat(label, " URL must use loopback or Kubernetes service DNS"));
  }
  return out;
}

}  // namespace tidewire::config
