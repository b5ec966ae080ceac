#include "services/keelhouse/internal/config/url.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"

namespace keelhouse::config {
namespace {

URL FromView(const boost::urls::url_view& u) {
  URL out;
  if (u.has_scheme()) out.scheme = qor::text::ToLowerAscii(std::string_view(u.scheme()));
  out.has_userinfo = u.has_userinfo();
  if (u.has_authority()) {
    out.host = std::string(u.encoded_host_and_port());
    out.hostname = u.host_address();
    out.port = std::string(u.port());
  }
  out.path = u.path();
  out.encoded_path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = u.fragment();
  return out;
}

// The parser reads "http://h:abc" as host "h", an empty port and the path "abc"; after an
// authority a path must begin with "/", and a port is digits.
bool WellFormed(const boost::urls::url_view& u) {
  if (std::string_view(u.port()).find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  return !u.has_authority() || u.encoded_path().empty() || u.encoded_path().starts_with('/');
}

bool IsLoopbackLiteral(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kLoopback6, 16) == 0) return true;
  return std::memcmp(buf, kMapped4, 12) == 0 && buf[12] == 127;
}

// The password part of text's user information: [begin, end) offsets, or nullopt.
std::optional<std::pair<std::size_t, std::size_t>> PasswordSpan(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t start = sep + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view authority = text.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(start + colon + 1, start + at);
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::optional<URL> ParseURL(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u || !WellFormed(*u)) return std::nullopt;
  return FromView(*u);
}

qor::Result<URL> ParseRequestURI(std::string_view text) {
  if (text.starts_with("/")) {
    if (auto u = boost::urls::parse_origin_form(text)) return FromView(*u);
  } else if (auto u = boost::urls::parse_uri(text); u && WellFormed(*u)) {
    return FromView(*u);
  }
  std::string msg = "parse ";
  qor::text::AppendQuoted(msg, RedactURL(text));
  msg += ": invalid URI for request";
  return qor::Fail(qor::ErrorKind::kInvalidArgument, std::move(msg));
}

bool IsLocalDevelopmentHost(std::string_view host) {
  std::string_view h = qor::text::TrimSpace(host);
  if (h.ends_with('.')) h.remove_suffix(1);
  const std::string lower = qor::text::ToLower(h);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  return IsLoopbackLiteral(lower);
}

std::string RedactURL(std::string_view text) {
  auto span = PasswordSpan(text);
  if (!span) return std::string(text);
  return qor::StrCat(text.substr(0, span->first), "xxxxx", text.substr(span->second));
}

qor::Error RedactError(const qor::Error& err, std::string_view url) {
  auto span = PasswordSpan(url);
  if (!span || span->first == span->second) return err;
  const std::string_view password = url.substr(span->first, span->second - span->first);
  const std::string decoded = PercentDecode(password);
  std::string msg = err.Message();
  if (msg.find(password) == std::string::npos && msg.find(decoded) == std::string::npos) {
    return err;
  }
  ReplaceAll(msg, url, RedactURL(url));
  ReplaceAll(msg, password, "xxxxx");
  ReplaceAll(msg, decoded, "xxxxx");
  return qor::Error(err.kind(), std::move(msg));
}

}  // namespace keelhouse::config
