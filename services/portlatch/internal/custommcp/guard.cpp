/*
 * Guards outbound HTTPS to one customer MCP host. ValidateEndpoint fixes the host, Build wraps it
 * in a GuardedClient, and each Do rewrites the request URL to that host, gets a transport and
 * follows same-host redirects. The transport is built on the first dial under a mutex: the host is
 * resolved through the Resolver, every returned address must be public, and the first is pinned.
 * Later requests and redirects reuse that client without resolving again. Redirect locations go
 * back through ValidateEndpoint and must keep the same host; netResolver wraps getaddrinfo for the
 * default case.
 */
#include "services/portlatch/internal/custommcp/guard.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/custommcp/address.hpp"

namespace portlatch::custommcp {
namespace {

using qor::ErrorKind;
using qor::Fail;

// Checked by ValidateEndpoint before any parsing, so oversized input is refused cheaply.
constexpr std::size_t kMaxEndpointBytes = 2048;
constexpr int kMaxRequests = 3;  // the first request and two redirects
constexpr std::uint16_t kHTTPSPort = 443;
// Bounds one whole Do call, redirects included, and is also the transport's own timeout.
constexpr auto kExchangeTimeout = std::chrono::seconds(60);

// These texts are the error messages callers and tests compare against, so changing them changes
// the public contract.
constexpr const char* kInvalidEndpoint = "invalid custom MCP endpoint";
constexpr const char* kPublicDNS = "custom MCP endpoint must use public DNS";
constexpr const char* kDialMismatch = "custom MCP dial target mismatch";
constexpr const char* kResolutionFailed = "custom MCP DNS resolution failed";
constexpr const char* kNonPublic = "custom MCP DNS resolved to a non-public address";
constexpr const char* kRedirectLimit = "custom MCP redirect limit exceeded";
constexpr const char* kCrossOrigin = "custom MCP cross-origin redirect rejected";

// Guard refusals are kUnavailable, unlike ValidateEndpoint's kInvalidArgument, so callers can tell
// a bad endpoint from a refused dial.
qor::Error Refusal(const char* text) { return qor::Error(ErrorKind::kUnavailable, text); }

// Removes at most one trailing dot, so "Example.COM." becomes "example.com", while "a.." keeps one
// dot.
std::string NormaliseHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return qor::text::ToLowerAscii(host);
}

// Other 3xx codes, 304 among them, are returned to the caller unfollowed.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Holds only the checked host, not the endpoint path, so requests may use any path on that host.
class GuardedClient final : public HTTPClient {
 public:
  GuardedClient(std::string host, std::shared_ptr<const Resolver> resolver,
                std::optional<internal::ConnectOverride> connect_override)
      : host_(std::move(host)),
        resolver_(std::move(resolver)),
        override_(std::move(connect_override)) {}

  // Each pass of the loop sends one request; made counts the requests sent so far.
  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx& parent,
                                           const qor::net::ClientRequest& request) override {
    const qor::Ctx ctx = parent.WithTimeout(kExchangeTimeout);
    qor::net::ClientRequest current = request;
    // The caller's URL is checked and rewritten once; redirect URLs come from RedirectTarget,
    // already normalised to host_.
    auto target = DialTarget(current.url);
    if (!target) return Fail(target.error());
    current.url = std::move(*target);
    for (int made = 1;; ++made) {
      auto client = Transport(ctx);
      if (!client) return Fail(client.error());
      auto response = (*client)->Do(ctx, current);
      if (!response) return Fail(response.error());
      // Any non-redirect status, including errors, is handed back unchanged.
      if (!IsRedirect(response->status())) return response;
      const auto location = response->Header("Location");
      // A redirect without a Location header cannot be followed, so the caller receives it as is.
      if (!location) return response;
      // With kMaxRequests 3: /three redirects at made 1 and 2 and both are followed, but the third
      // response is still a redirect at made 3 and is refused, so at most two redirects are
      // followed.
      if (made >= kMaxRequests) return Fail(Refusal(kRedirectLimit));
      auto next = RedirectTarget(current.url, *location);
      if (!next) return Fail(next.error());
      current.url = std::move(*next);
      const int status = response->status();
      // 307 and 308 resend the same method, body and headers; the other redirect codes switch to a
      // body-less GET, keeping HEAD as HEAD.
      if (status != 307 && status != 308) {
        if (current.method != "HEAD") current.method = "GET";
        current.body.clear();
        // Once the body is dropped, its type and length headers would describe content that is no
        // longer sent.
        std::erase_if(current.headers, [](const qor::net::HeaderField& f) {
          return qor::text::EqualFoldAscii(f.name, "Content-Type") ||
                 qor::text::EqualFoldAscii(f.name, "Content-Length");
        });
      }
    }
  }

 private:
  // The request URL with the checked host written exactly as the pinned address names it,
  // so that the transport can never resolve it itself.
  qor::Result<std::string> DialTarget(std::string_view text) const {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return Fail(Refusal(kDialMismatch));
    const std::string scheme = qor::text::ToLowerAscii(std::string_view(parsed->scheme()));
    std::string_view port = parsed->port();
    // A missing or empty port counts as 443 only for https; any other scheme gets an empty port
    // and fails the check below.
    if (!parsed->has_port() || port.empty()) port = scheme == "https" ? "443" : "";
    // Unlike ValidateEndpoint, an explicit ":443" is accepted here; bracketed IP hosts fail the
    // host_type test.
    if (scheme != "https" || port != "443" ||
        parsed->host_type() != boost::urls::host_type::name ||
        NormaliseHost(std::string_view(parsed->encoded_host())) != host_) {
      return Fail(Refusal(kDialMismatch));
    }
    // Writing host_ back replaces any mixed case or trailing dot in the caller's text with the
    // checked spelling.
    boost::urls::url u(*parsed);
    u.set_encoded_host(host_);
    return std::string(u.buffer());
  }

  // Resolves location against the current URL and returns it only if it passes the full endpoint
  // rule with the same host; any failure, including a rule failure, is reported as a cross-origin
  // refusal.
  qor::Result<std::string> RedirectTarget(std::string_view base_text,
                                          std::string_view location) const {
    auto base = boost::urls::parse_uri(base_text);
    // Accepts relative references such as "/two" as well as absolute URLs.
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return Fail(Refusal(kCrossOrigin));
    boost::urls::url resolved;
    if (!boost::urls::resolve(*base, *ref, resolved)) return Fail(Refusal(kCrossOrigin));
    auto endpoint = ValidateEndpoint(std::string_view(resolved.buffer()));
    // Because the whole endpoint rule applies, a redirect adding a port (even 443), a query, a
    // fragment or http is refused, as well as one to another host.
    if (!endpoint || endpoint->host != host_) return Fail(Refusal(kCrossOrigin));
    return endpoint->url;
  }

  // Resolves once per client, checks every address and pins the first.
  qor::Result<qor::net::Client*> Transport(const qor::Ctx& ctx) {
    // Serialises the first build so concurrent calls resolve only once; later calls return the
    // cached client_.
    std::lock_guard lock(mu_);
    if (client_) return client_.get();
    auto addresses = resolver_->LookupNetIP(ctx, "ip", host_);
    // A failed lookup is not cached, so the next Do resolves again.
    if (!addresses || addresses->empty()) return Fail(Refusal(kResolutionFailed));
    // Every returned address is checked, not only the pinned one, so a public first answer
    // followed by a private one is still refused.
    for (const std::string& a : *addresses) {
      if (!publicAddress(a)) return Fail(Refusal(kNonPublic));
    }
    qor::net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.tls_handshake_timeout = std::chrono::seconds(5);
    options.response_header_timeout = std::chrono::seconds(30);
    options.timeout = kExchangeTimeout;
    options.tcp_keepalive = std::chrono::seconds(30);
    options.idle_timeout = std::chrono::seconds(30);
    options.http2 = true;
    // Pins host_ on port 443 to the first checked address, so the transport dials that address and
    // does not resolve the name itself.
    qor::net::PinnedAddress pin{host_, kHTTPSPort, addresses->front()};
    // The test override only changes where the connection goes and which CA is trusted; the host,
    // port and address checks above have already run.
    if (override_) {
      pin.address = override_->address;
      pin.target_port = override_->port;
      options.ca_pem = override_->ca_pem;
    }
    options.pinned.push_back(std::move(pin));
    auto client = qor::net::Client::Create(std::move(options));
    if (!client) return Fail(client.error());
    client_ = std::move(*client);
    return client_.get();
  }

  const std::string host_;
  const std::shared_ptr<const Resolver> resolver_;
  const std::optional<internal::ConnectOverride> override_;
  std::mutex mu_;
  std::unique_ptr<qor::net::Client> client_;  // guarded by mu_; built at the first dial
};

// Validates before anything else, so an invalid endpoint yields its error and no client; no
// resolution happens until the first Do.
qor::Result<std::unique_ptr<HTTPClient>> Build(
    std::string_view endpoint, std::shared_ptr<const Resolver> resolver,
    std::optional<internal::ConnectOverride> connect_override) {
  auto checked = ValidateEndpoint(endpoint);
  if (!checked) return Fail(checked.error());
  // A null resolver means the operating system's resolver.
  if (!resolver) resolver = std::make_shared<netResolver>();
  return std::unique_ptr<HTTPClient>(
      new GuardedClient(checked->host, std::move(resolver), std::move(connect_override)));
}

}  // namespace

// Exact byte comparison: case or trailing spaces make it a different name.
bool ReservedToolName(std::string_view name) { return name == kAllToolsGrant; }

qor::Result<Endpoint> ValidateEndpoint(std::string_view value) {
  if (value.empty() || value.size() > kMaxEndpointBytes) {
    return Fail(ErrorKind::kInvalidArgument, kInvalidEndpoint);
  }
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return Fail(ErrorKind::kInvalidArgument, kInvalidEndpoint);
  const boost::urls::url_view& u = *parsed;
  const std::string_view encoded_host = u.encoded_host();
  // has_port is true even for an explicit ":443" or an empty port, so both are refused; any '%' in
  // the host refuses percent-encoded host text.
  if (qor::text::ToLowerAscii(std::string_view(u.scheme())) != "https" || encoded_host.empty() ||
      u.has_userinfo() || u.has_port() || u.has_query() || u.has_fragment() ||
      encoded_host.find('%') != std::string_view::npos) {
    return Fail(ErrorKind::kInvalidArgument, kInvalidEndpoint);
  }
  const std::string host = NormaliseHost(encoded_host);
  Endpoint out;
  out.host = host;
  // The trailing-dot removal matters here: "93.184.216.34." is parsed as a name but becomes an
  // address literal once normalised, and "a.localhost." becomes "a.localhost".
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") ||
      u.host_type() != boost::urls::host_type::name || IsAddressLiteral(host)) {
    return Fail(ErrorKind::kInvalidArgument, kPublicDNS);
  }
  boost::urls::url normalised(u);
  normalised.set_scheme("https");
  normalised.set_encoded_host(host);
  out.url = std::string(normalised.buffer());
  return out;
}

qor::Result<std::vector<std::string>> netResolver::LookupNetIP(const qor::Ctx& ctx,
                                                               std::string_view network,
                                                               std::string_view host) const {
  // Cancellation is honoured only before the blocking getaddrinfo call, not during it.
  if (auto err = ctx.Err()) return Fail(*err);
  addrinfo hints{};
  // "ip4" and "ip6" restrict the family; any other network value, including the guard's "ip", asks
  // for both.
  hints.ai_family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
  // One socket type keeps getaddrinfo from repeating each address for every protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return Fail(ErrorKind::kUnavailable, "host lookup failed");
  }
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    // Entries that cannot be rendered as numeric text are skipped, so the result can be empty even
    // after a successful lookup, which Transport treats as a resolution failure.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    // Duplicates are dropped while the resolver's first-seen order is kept, since Transport pins
    // the front entry.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

// Production entry point: no connect override.
qor::Result<std::unique_ptr<HTTPClient>> Client(std::string_view endpoint,
                                                std::shared_ptr<const Resolver> resolver) {
  return Build(endpoint, std::move(resolver), std::nullopt);
}

namespace internal {
// Same checks as Client, then the connection is redirected to the given listener.
qor::Result<std::unique_ptr<HTTPClient>> ClientWithOverride(
    std::string_view endpoint, std::shared_ptr<const Resolver> resolver,
    ConnectOverride connect_override) {
  return Build(endpoint, std::move(resolver), std::move(connect_override));
}
}  // namespace internal

}  // namespace portlatch::custommcp
