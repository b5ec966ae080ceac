/*
 * Chooses the IPv4 address a media server should advertise, writes that server's JSON
 * configuration, and gates each media connection on tidewire accepting the client's token. The
 * address is the first candidate, explicit or from name resolution, that counts and is also on a
 * local interface. The gate takes a single token from the query or a Bearer header, checks its
 * length, and asks tidewire in one POST with a 4 second limit.
 */
#include "services/keelhouse/internal/nativehost/media.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/client.hpp"
#include "libs/proc/proc.hpp"

namespace keelhouse::nativehost {
namespace {

// Shared text for every case where no candidate is both counted and local, including an explicit
// value that does not parse.
constexpr std::string_view kNoLocalInterface =
    "--rtc-ip or server origin must resolve to a local IPv4 interface; use LAN or VPN";
// Largest token accepted: 8192 bytes passes and 8193 is refused before tidewire is asked.
constexpr size_t kMaxToken = 8192;

// The IPv4 address of a 4-byte or IPv4-mapped address, or nullopt.
std::optional<in_addr_t> AsIPv4(const sockaddr* sa) {
  // A null address, such as an interface entry without one, gives nullopt.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      in_addr_t v;
      // The last four bytes of ::ffff:a.b.c.d are a.b.c.d, still in network order like s_addr.
      std::memcpy(&v, a.s6_addr + 12, 4);
      return v;
    }
  }
  return std::nullopt;
}

std::optional<in_addr_t> ParseIP(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return v4.s_addr;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // An IPv6 literal parses, so it is not "not an address". An unmapped one becomes INADDR_NONE,
  // which Counts rejects.
  if (::inet_pton(AF_INET6, s.c_str(), &v6.sin6_addr) == 1) {
    auto got = AsIPv4(reinterpret_cast<const sockaddr*>(&v6));
    // An IPv6 address is a candidate that never counts.
    return got ? got : std::optional<in_addr_t>(INADDR_NONE);
  }
  return std::nullopt;
}

bool Counts(in_addr_t a) {
  const uint32_t host = ntohl(a);
  return host != INADDR_ANY && (host >> 24) != 127 && a != INADDR_NONE;
}

std::string Dotted(in_addr_t a) {
  char buf[INET_ADDRSTRLEN];
  in_addr v{a};
  ::inet_ntop(AF_INET, &v, buf, sizeof buf);
  return buf;
}

// Query pairs the way a server framework reads them: split on "&", a pair holding ";" or a
// broken escape dropped, "+" as a blank.
std::vector<std::string> QueryValues(std::string_view raw, std::string_view name) {
  // For example, "x=1&access_token=a%2Bb+c" skips the x pair and yields "a+b c": %2B decodes to
  // "+" and "+" becomes a blank.
  std::vector<std::string> out;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = boost::urls::make_pct_string_view(key);
    auto v = boost::urls::make_pct_string_view(value);
    // A broken escape in the key or value drops the whole pair instead of failing the query.
    if (!k || !v) continue;
    // The key is compared after decoding, so an escaped spelling of the name still matches.
    if (k->decode(opt) != name) continue;
    out.push_back(v->decode(opt));
  }
  return out;
}

}  // namespace

qor::Result<std::string> localMediaIP(std::string_view explicit_ip, std::string_view hostname,
                                      bool loopback) {
  if (loopback) {
    if (explicit_ip.empty() || explicit_ip == "127.0.0.1") return std::string("127.0.0.1");
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "loopback installation requires loopback media");
  }
  std::vector<in_addr_t> candidates;
  if (!explicit_ip.empty()) {
    // An explicit value that does not parse leaves no candidates and no lookup, so it ends in
    // kNoLocalInterface.
    if (auto ip = ParseIP(explicit_ip)) candidates.push_back(*ip);
  } else {
    addrinfo hints{};
    // Limiting results to one socket type keeps each address from being listed once per protocol.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(std::string(hostname).c_str(), nullptr, &hints, &res) != 0) {
      return qor::Fail(qor::ErrorKind::kInvalidArgument,
                       "set --rtc-ip to a local IPv4 interface address");
    }
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      auto ip = AsIPv4(a->ai_addr);
      // Non-IPv4 results are kept as INADDR_NONE, which Counts skips.
      candidates.push_back(ip ? *ip : INADDR_NONE);
    }
    ::freeaddrinfo(res);
  }
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) {
    return qor::Fail(qor::ErrorKind::kUnavailable,
                     qor::StrCat("route ip+net: ", qor::proc::ErrnoText(errno)));
  }
  std::vector<in_addr_t> local;
  for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
    if (auto ip = AsIPv4(i->ifa_addr)) local.push_back(*ip);
  }
  ::freeifaddrs(ifs);
  // Candidates are tried in order, so the first counted one found among the interface addresses
  // wins.
  for (in_addr_t c : candidates) {
    if (!Counts(c)) continue;
    if (std::find(local.begin(), local.end(), c) != local.end()) return Dotted(c);
  }
  return qor::Fail(qor::ErrorKind::kInvalidArgument, std::string(kNoLocalInterface));
}

qor::Result<std::string> localMediaConfig(int port, int tcp, int udp, std::string_view ip,
                                          bool loopback, std::string_view key,
                                          std::string_view secret) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  // The server listens only on loopback; clients reach it through the front's proxy.
  w.Key("bind_addresses").BeginArray().String("127.0.0.1").EndArray();
  w.Key("keys").BeginObject().Key(key).String(secret).EndObject();
  w.Key("logging").BeginObject().Key("level").String("warn").EndObject();
  w.Key("port").Int(port);
  w.Key("rtc").BeginObject();
  w.Key("enable_loopback_candidate").Bool(true);
  // Only the advertised address, as a single /32, is offered as a connection candidate.
  w.Key("ips").BeginObject().Key("includes").BeginArray().String(qor::StrCat(ip, "/32"));
  w.EndArray().EndObject();
  w.Key("node_ip").String(ip);
  w.Key("port_range_end").Int(0);
  w.Key("port_range_start").Int(0);
  w.Key("stun_servers").BeginArray().EndArray();
  // Loopback installations turn the TCP port off whatever value is passed.
  w.Key("tcp_port").Int(loopback ? 0 : tcp);
  w.Key("turn_servers").BeginArray().EndArray();
  w.Key("udp_port").Int(udp);
  w.Key("use_external_ip").Bool(false);
  w.EndObject().EndObject();
  if (auto s = w.status(); !s) return qor::Fail(s.error());
  return out;
}

bool authorizeMediaConnection(const qor::Ctx& ctx, const qor::net::Request& request,
                              std::string_view origin, std::string_view service_token) {
  auto query = QueryValues(request.raw_query, "access_token");
  // The query can name at most one token; two copies refuse, even when they are equal.
  if (query.size() > 1) return false;
  std::string candidate = query.empty() ? std::string() : query.front();
  if (auto auth = request.headers.Get("Authorization")) {
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme match is case-sensitive, so "bearer tok" and any other scheme refuse without
    // asking tidewire.
    if (!auth->starts_with(kBearer)) return false;
    std::string bearer(auth->substr(kBearer.size()));
    // When both carry a token they must be identical; the Bearer value is then the one sent.
    if (!query.empty() && bearer != query.front()) return false;
    candidate = std::move(bearer);
  }
  // An empty token, including a bare "Bearer ", refuses before any request is made.
  if (candidate.empty() || candidate.size() > kMaxToken) return false;
  qor::net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(4);
  // A client made for one request keeps no idle connection afterward.
  opts.max_idle_connections = 0;
  auto client = qor::net::Client::Create(opts);
  if (!client) return false;
  qor::net::ClientRequest req;
  req.method = "POST";
  req.url = qor::StrCat(origin, "/internal/v1/media/authorize");
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", qor::StrCat("Bearer ", service_token)}};
  qor::json::Writer w(req.body);
  w.BeginObject().Key("token").String(candidate).EndObject();
  // The answer's body is not wanted.
  req.response_limit = qor::net::ResponseLimit{1, qor::net::SizeRule::kCut};
  auto resp = (*client)->Do(ctx, req);
  // Only 200 admits: 204, 403, 500, a timeout or a refused connection all refuse.
  return resp && resp->status() == 200;
}

}  // namespace keelhouse::nativehost
