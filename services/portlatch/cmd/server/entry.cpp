/*
 * Starts the portlatch server process. Run either performs a one-shot health check against the
 * local /healthz, or reads the configuration and builds the components in order. Those components
 * are the keelhouse client, the webhook handlers, a proxy-aware provider client and adapter
 * catalog, the provider cleanup worker, readiness and the tool server, all served behind one mux.
 * A process context, cancelled by SIGINT or SIGTERM through SignalWatch or by hooks.Stop, drives
 * shutdown. A shutdown thread then closes the listener while the worker thread reports through a
 * Latch, and objects a late worker still uses are left allocated. Helpers derive worker IDs from
 * the hostname and choose outbound proxies from the proxy environment variables.
 */
#include "services/portlatch/cmd/server/entry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/net/client.hpp"
#include "libs/net/mux.hpp"
#include "libs/net/server.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/portlatch/internal/gateway/config.hpp"
#include "services/portlatch/internal/gateway/server.hpp"
#include "services/portlatch/internal/insights/insights.hpp"
#include "services/portlatch/internal/lifecycleworker/worker.hpp"
#include "services/portlatch/internal/providers/budget.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"
#include "services/portlatch/internal/webhooks/shopify.hpp"

namespace portlatch::server {
namespace {

// What a worker past the shutdown deadline still uses stays allocated on purpose: the
// process ends now. Marked so that a leak check of an in-process run does not report it.
template <class T>
void LeaveInPlace(T* object) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(object);
#endif
  (void)object;
}

using qor::StrCat;
using std::chrono::seconds;

// Here this default is read only by runHealthcheck; ListenPort turns ":8081" into port "8081".
constexpr std::string_view kDefaultListen = ":8081";

// Wraps text as a kInvalidArgument error, already in the failed form that qor::Status and
// qor::Result returns take.
std::unexpected<qor::Error> Plain(std::string text) {
  return qor::Fail(qor::Error(qor::ErrorKind::kInvalidArgument, std::move(text)));
}

std::optional<std::string> SystemHostname() {
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if
  // gethostname truncates it without a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::nullopt;
  return std::string(name);
}

// 1 to 110 bytes of letters, digits, ".", "_" and "-", not starting with the punctuation.
bool domainSafeID(std::string_view id) {
  // Example: "provider-cleanup-web-01" passes; "provider-cleanup-web 01" fails on the space, and
  // any ID longer than 110 bytes fails outright.
  if (id.empty() || id.size() > 110) return false;
  if (id.front() == '.' || id.front() == '_' || id.front() == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The health-check's host:port split: the last colon, brackets around an IPv6 host.
std::optional<std::string> ListenPort(std::string_view address) {
  // Examples: ":8081" gives "8081"; "[::1]:8081" has a bracketed host "::1" and gives "8081";
  // "::1:8081" is refused because the unbracketed host still contains a colon; "host:" is refused
  // for its empty port.
  const std::size_t colon = address.rfind(':');
  if (colon == address.npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != host.npos) {
    return std::nullopt;
  }
  if (host.find_first_of("[]") != host.npos) return std::nullopt;
  const std::string_view port = address.substr(colon + 1);
  if (port.empty() || port.find_first_of("[]") != port.npos) return std::nullopt;
  return std::string(port);
}

// The provider client: one libs/net client per proxy the environment names, chosen per
// request.
class ProviderDoer final : public providers::HTTPDoer {
 public:
  // The direct client is stored under the empty key, which ProxyChoice::For returns when no proxy
  // applies.
  static qor::Result<std::unique_ptr<ProviderDoer>> Create(ProxyChoice proxies) {
    std::unique_ptr<ProviderDoer> doer(new ProviderDoer(std::move(proxies)));
    auto direct = qor::net::Client::Create(Options(""));
    if (!direct) return qor::Fail(direct.error());
    doer->clients_.emplace("", std::move(*direct));
    // A proxy the client cannot use fails the requests that would take it, not start-up.
    for (const std::string& proxy : {doer->proxies_.https_proxy, doer->proxies_.http_proxy}) {
      // An empty proxy string, or HTTPS and HTTP proxies that are equal, is already a key, so each
      // distinct proxy gets exactly one client.
      if (doer->clients_.contains(proxy)) continue;
      auto client = qor::net::Client::Create(Options(proxy));
      doer->clients_.emplace(proxy, client ? std::move(*client) : nullptr);
    }
    return doer;
  }
  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx& ctx,
                                           const qor::net::ClientRequest& request) override {
    // at() finds its key in every case, because For returns only "", https_proxy or http_proxy,
    // and Create inserted all three. A null entry marks a proxy whose client could not be created.
    const auto& client = clients_.at(proxies_.For(request.url));
    if (!client) return qor::Fail(qor::ErrorKind::kUnavailable, "provider proxy is invalid");
    return client->Do(ctx, request);
  }

 private:
  explicit ProviderDoer(ProxyChoice proxies) : proxies_(std::move(proxies)) {}
  // The direct client and each proxied client share these options and differ only in proxy_url.
  static qor::net::ClientOptions Options(const std::string& proxy) {
    qor::net::ClientOptions o;
    o.proxy_url = proxy;
    o.connect_timeout = seconds(10);
    o.tls_handshake_timeout = seconds(10);
    o.response_header_timeout = seconds(60);
    o.timeout = seconds(90);
    o.tcp_keepalive = seconds(30);
    o.http2 = true;
    o.max_idle_connections = 100;
    o.max_idle_per_host = 20;
    o.idle_timeout = seconds(90);
    return o;
  }
  ProxyChoice proxies_;
  std::map<std::string, std::unique_ptr<qor::net::Client>> clients_;
};

// The keelhouse client has tighter limits than the provider clients (10 s overall) and HTTP/2
// turned off. It is shared by NewHTTPKeelhouse through the NetDoer.
qor::Result<std::shared_ptr<gateway::HTTPDoer>> KeelhouseClient() {
  qor::net::ClientOptions o;
  o.connect_timeout = seconds(5);
  o.tls_handshake_timeout = seconds(5);
  o.response_header_timeout = seconds(8);
  o.timeout = seconds(10);
  o.tcp_keepalive = seconds(30);
  o.http2 = false;
  o.max_idle_connections = 20;
  o.max_idle_per_host = 20;
  o.idle_timeout = seconds(60);
  auto client = qor::net::Client::Create(std::move(o));
  if (!client) return qor::Fail(client.error());
  return std::make_shared<gateway::NetDoer>(std::move(*client));
}

// HTTPKeelhouse under the insights adapter's own reader interface.
class KeelhouseInsights final : public insights::Reader {
 public:
  // The pointer is not owned; in Run it points at the keelhouse object, which outlives this
  // reader.
  explicit KeelhouseInsights(gateway::HTTPKeelhouse* k) : k_(k) {}
  qor::Result<std::string> ReadAccountingSummary(const qor::Ctx& ctx, std::string_view ws,
                                                 std::string_view from, std::string_view to,
                                                 int horizon) override {
    return k_->ReadAccountingSummary(ctx, ws, from, to, horizon);
  }
  qor::Result<std::string> ReadBusinessOverview(const qor::Ctx& ctx, std::string_view ws,
                                                std::string_view from, std::string_view to,
                                                int horizon) override {
    return k_->ReadBusinessOverview(ctx, ws, from, to, horizon);
  }

 private:
  gateway::HTTPKeelhouse* k_;
};

class CleanupWorkerReadiness final : public readyWorker {
 public:
  // The pointer is not owned; Run keeps the worker alive at least as long as this adapter.
  explicit CleanupWorkerReadiness(const lifecycleworker::Worker* w) : w_(w) {}
  qor::Status Ready(const qor::Ctx& ctx) override { return w_->Ready(ctx); }

 private:
  const lifecycleworker::Worker* w_;
};

// A one-shot signal tasks can wait on with a limit.
class Latch {
 public:
  // Close can be called more than once; each waiter wakes once closed_ is set under the mutex.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Returns true if Close happened before the limit ran out, and false on timeout.
  bool WaitFor(qor::Nanos limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// SIGINT and SIGTERM cancel the process context. Built on the main thread before any other
// thread starts, so every thread inherits the blocked mask and only the watcher takes them.
class SignalWatch {
 public:
  // SIGUSR1 is blocked alongside SIGINT and SIGTERM so that the destructor can wake sigwait.
  // Repeated SIGINT or SIGTERM calls cancel again each time.
  explicit SignalWatch(qor::CancelFunc cancel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    watcher_ = std::thread([this, set, cancel] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR1) {
          // A SIGUSR1 that arrives before stopping_ is set is ignored, so an outside SIGUSR1 does
          // not end the watcher.
          if (stopping_) return;
          continue;  // not ours
        }
        cancel();
      }
    });
  }
  ~SignalWatch() {
    // stopping_ is set before the signal is sent, so the watcher sees it when sigwait returns with
    // SIGUSR1.
    stopping_ = true;
    pthread_kill(watcher_.native_handle(), SIGUSR1);
    watcher_.join();
    // The old mask is restored only after join, once no thread is waiting on these signals.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

// Logs the line and returns 1, for use as the process exit status.
int Fatal(const qor::log::TextLogger& logger, std::string_view line) {
  logger.Print(line);
  return 1;
}
int Fatal(const qor::log::TextLogger& logger, const qor::Error& err) {
  return Fatal(logger, err.Message());
}

}  // namespace

// Checks the inner authenticator first, then each worker in order, and returns the first failure
// unchanged.
qor::Status readinessAuthenticator::Ready(const qor::Ctx& ctx) {
  if (auto ready = inner_->Ready(ctx); !ready) return ready;
  for (readyWorker* w : workers_) {
    if (auto ready = w->Ready(ctx); !ready) return ready;
  }
  return qor::Ok();
}

std::string workloadWorkerID(std::string_view prefix,
                             const std::function<std::optional<std::string>()>& hostname) {
  // A hostname hook, when set, replaces the system lookup; a missing or blank name becomes
  // "unknown".
  std::optional<std::string> name = hostname ? hostname() : SystemHostname();
  if (!name || qor::text::TrimSpace(*name).empty()) name = "unknown";
  std::string candidate = StrCat(prefix, qor::text::ToLowerAscii(*name));
  if (domainSafeID(candidate)) return candidate;
  // Fallback when the lowercased candidate fails domainSafeID. It takes the SHA-256 of the
  // original, un-lowercased name and hex-encodes its first 12 bytes, giving the prefix plus 24 hex
  // characters.
  const std::string digest = qor::crypto::Sha256(*name);
  return StrCat(prefix, qor::crypto::HexEncode(std::string_view(digest).substr(0, 12)));
}

std::string providerCleanupWorkerID(const std::function<std::optional<std::string>()>& hostname) {
  return workloadWorkerID("provider-cleanup-", hostname);
}

qor::Result<std::int64_t> optionalInteger(const qor::config::Env& env, std::string_view name,
                                          std::int64_t def) {
  return qor::config::Int(env, name, def, {.invalid_text = StrCat(name, " must be an integer")});
}

qor::Result<qor::Nanos> optionalDuration(const qor::config::Env& env, std::string_view name,
                                         qor::Nanos def) {
  return qor::config::Duration(env, name, def, {.invalid_text = StrCat(name, " must be a duration")});
}

ProxyChoice ProxyChoice::FromEnv(const qor::config::Env& env) {
  // The upper-case variable wins whenever it is non-empty; the lower-case one is read only as a
  // fallback.
  auto first = [&](std::string_view upper, std::string_view lower) {
    std::string v = env.Get(upper);
    return v.empty() ? env.Get(lower) : v;
  };
  auto normalise = [](std::string v) {
    if (!v.empty() && v.find("://") == v.npos) v = StrCat("http://", v);
    return v;
  };
  ProxyChoice c;
  c.https_proxy = normalise(first("HTTPS_PROXY", "https_proxy"));
  c.http_proxy = normalise(first("HTTP_PROXY", "http_proxy"));
  // NO_PROXY is lowercased before splitting, matching the lowercased host that For compares it
  // against.
  c.no_proxy = qor::config::SplitList(qor::text::ToLowerAscii(first("NO_PROXY", "no_proxy")));
  return c;
}

std::string ProxyChoice::For(std::string_view url) const {
  const bool https = url.starts_with("https://");
  const std::string& proxy = https ? https_proxy : http_proxy;
  if (proxy.empty()) return {};
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != host.npos) {
    host = host.substr(0, colon);
  }
  const std::string lower = qor::text::ToLowerAscii(host);
  // Loopback hosts never use a proxy: "localhost", any "127." address and "::1", which the bracket
  // step above yields from "[::1]".
  if (lower == "localhost" || lower.starts_with("127.") || lower == "::1") return {};
  for (const std::string& entry : no_proxy) {
    if (entry == "*") return {};
    std::string_view pattern = entry;
    // A leading dot is dropped, so "y.z" and ".y.z" both match "y.z" and "a.y.z", while the byte
    // check before the suffix rejects "ay.z".
    if (pattern.starts_with('.')) pattern.remove_prefix(1);
    if (lower == pattern || (lower.size() > pattern.size() && lower.ends_with(pattern) &&
                             lower[lower.size() - pattern.size() - 1] == '.')) {
      return {};
    }
  }
  return proxy;
}

qor::Status runHealthcheck(const qor::config::Env& env) {
  // The address is taken untrimmed, so surrounding spaces make ListenPort fail, not vanish.
  std::string address = env.Get("CONNECTOR_LISTEN_ADDR", qor::config::Trim::kNone);
  if (address.empty()) address = std::string(kDefaultListen);
  const auto port = ListenPort(address);
  if (!port) return Plain("CONNECTOR_LISTEN_ADDR is not a host:port address");
  qor::net::ClientOptions o;
  o.timeout = seconds(2);
  o.max_idle_connections = 0;
  auto client = qor::net::Client::Create(std::move(o));
  if (!client) return Plain("portlatch healthcheck failed");
  qor::net::ClientRequest request;
  request.url = StrCat("http://127.0.0.1:", *port, "/healthz");
  // Only the status matters, so at most one byte of the body is read.
  request.response_limit = qor::net::ResponseLimit{1, qor::net::SizeRule::kCut};
  auto response = (*client)->Do(qor::Ctx::Background().WithTimeout(seconds(2)), request);
  if (!response) return Plain("portlatch healthcheck failed");
  if (response->status() != 200) return Plain("portlatch healthcheck returned a non-success status");
  return qor::Ok();
}

int Run(const std::vector<std::string>& args, const qor::config::Env& env,
        const qor::log::TextLogger& logger, Hooks hooks) {
  // 1. Health-check mode.
  if (args.size() == 1 && args[0] == "healthcheck") {
    // Health-check mode reads no further configuration and exits 0 or 1.
    if (auto healthy = runHealthcheck(env); !healthy) return Fatal(logger, healthy.error());
    return 0;
  }
  // 2. Configuration.
  auto config = gateway::ConfigFromEnv(env);
  if (!config) return Fatal(logger, config.error());
  // 3. The direct ads adapters are refused before anything is built.
  if (config->EnableMetaAdsDirect || config->EnableGoogleAdsDirect) {
    return Fatal(logger,
                 "direct Meta and Google Ads adapters are not available in this build; use "
                 "Pipeboard until provider review is complete");
  }
  // 4. The keelhouse client, shared by every keelhouse-facing role below.
  auto keelhouse_client = KeelhouseClient();
  if (!keelhouse_client) return Fatal(logger, keelhouse_client.error());
  auto made_keelhouse = gateway::NewHTTPKeelhouse(
      config->KeelhouseURL, std::make_shared<gateway::FileSecretSource>(config->ServiceTokenFile),
      *keelhouse_client);
  if (!made_keelhouse) return Fatal(logger, made_keelhouse.error());
  gateway::HTTPKeelhouse& keelhouse = **made_keelhouse;
  // 5. The webhook keyring.
  auto secrets = webhooks::NewFileComplianceSecretSource(config->ShopifyClientSecretFile,
                                                         config->ShopifyPreviousClientSecretFile);
  if (!secrets) return Fatal(logger, secrets.error());
  // 6. Both receivers, each checking the keyring once.
  auto compliance = webhooks::NewShopifyComplianceHandler(&*secrets, &keelhouse);
  // Both handlers hold pointers to the keyring and to keelhouse, which are locals of Run and stay
  // alive while serving.
  if (!compliance) return Fatal(logger, compliance.error());
  auto uninstalled = webhooks::NewShopifyAppUninstalledHandler(&*secrets, &keelhouse);
  if (!uninstalled) return Fatal(logger, uninstalled.error());
  // 7. The provider client and the catalog.
  const ProxyChoice proxy_choice = ProxyChoice::FromEnv(env);
  auto provider_client = ProviderDoer::Create(proxy_choice);
  if (!provider_client) return Fatal(logger, provider_client.error());
  // Unset upload sizes are left at 0, the default handed to optionalInteger.
  providers::CatalogOptions catalog_options{.ShopifyThemeWritesEnabled =
                                                config->EnableShopifyThemeWrites};
  for (auto [name, field] :
       {std::pair{"DRIVE_SIMPLE_UPLOAD_MAX_BYTES", &catalog_options.DriveSimpleUploadMaxBytes},
        std::pair{"DRIVE_UPLOAD_MAX_BYTES", &catalog_options.DriveUploadMaxBytes},
        std::pair{"DRIVE_RESUMABLE_CHUNK_BYTES", &catalog_options.DriveResumableChunkBytes}}) {
    auto value = optionalInteger(env, name, 0);
    if (!value) return Fatal(logger, value.error());
    *field = *value;
  }
  // Mail connections reuse For by forming an https URL from host and port, so they follow
  // HTTPS_PROXY and NO_PROXY; this never returns an error.
  catalog_options.MailProxy = [proxy_choice](std::string_view host, std::string_view port) {
    return qor::Result<std::string>(proxy_choice.For(StrCat("https://", host, ":", port)));
  };
  // The catalog receives a raw pointer to the provider client, which must outlive every adapter;
  // the shutdown path below keeps it allocated if the worker is late.
  auto catalog = providers::CatalogWithDoer(provider_client->get(), {catalog_options});
  if (!catalog) return Fatal(logger, catalog.error());
  // 8. Pipeboard's ads adapter reserves each call with keelhouse first.
  for (auto& adapter : *catalog) {
    // The adapter is replaced in place, so the cleanup lookup and the tool server both see the
    // budgeted wrapper.
    if (adapter->Provider() == "pipeboard" && adapter->Capability() == "ads") {
      auto budgeted = providers::WithProviderCallBudget(adapter, &keelhouse);
      if (!budgeted) return Fatal(logger, budgeted.error());
      adapter = std::move(*budgeted);
    }
  }
  // 9. The cleanup adapters; a missing one is refused by the worker.
  const domain::Adapter* shopify = nullptr;
  const domain::Adapter* drive = nullptr;
  // If several adapters match, the last one in catalog order is used.
  for (const auto& adapter : *catalog) {
    if (adapter->Provider() == "shopify" && adapter->Capability() == "commerce") {
      shopify = adapter.get();
    }
    if (adapter->Provider() == "google_drive" && adapter->Capability() == "files") {
      drive = adapter.get();
    }
  }
  // 10. The workspace insights adapter, after the catalog's.
  KeelhouseInsights insights_reader(&keelhouse);
  // The reader is a local of Run; the insights adapter keeps a pointer to it and is registered
  // after every catalog adapter.
  auto insights_adapter = insights::NewAdapter(&insights_reader);
  if (!insights_adapter) return Fatal(logger, insights_adapter.error());
  // 11. The provider cleanup worker.
  const std::string worker_id = providerCleanupWorkerID(hooks.Hostname);
  lifecycleworker::Options worker_options;
  worker_options.Jobs = &keelhouse;
  worker_options.Lifecycle = &keelhouse;
  worker_options.Adapters = {shopify, drive};
  worker_options.WebhookPublicBaseURL = config->WebhookPublicBaseURL;
  worker_options.WorkerID = worker_id;
  // Defaults: concurrency 2, poll every 3 s, 60 s lease, 20 s heartbeat and a 5-minute job
  // timeout.
  auto concurrency = optionalInteger(env, "PROVIDER_CLEANUP_CONCURRENCY", 2);
  if (!concurrency) return Fatal(logger, concurrency.error());
  worker_options.Concurrency = *concurrency;
  for (auto [name, def, field] :
       {std::tuple{"PROVIDER_CLEANUP_POLL_INTERVAL", qor::Nanos(seconds(3)), &worker_options.PollInterval},
        std::tuple{"PROVIDER_CLEANUP_LEASE", qor::Nanos(seconds(60)), &worker_options.Lease},
        std::tuple{"PROVIDER_CLEANUP_HEARTBEAT", qor::Nanos(seconds(20)), &worker_options.Heartbeat},
        std::tuple{"PROVIDER_CLEANUP_JOB_TIMEOUT", qor::Nanos(std::chrono::minutes(5)),
                   &worker_options.JobTimeout}}) {
    auto value = optionalDuration(env, name, def);
    if (!value) return Fatal(logger, value.error());
    *field = *value;
  }
  // The logger is captured by copy, so the worker's log function does not depend on Run's frame.
  worker_options.Logf = [logger](std::string_view line) { logger.Print(line); };
  auto worker = lifecycleworker::New(std::move(worker_options));
  if (!worker) return Fatal(logger, worker.error());
  // 12. Readiness joins keelhouse's and the worker's.
  CleanupWorkerReadiness worker_readiness(worker->get());
  // This wrapper is also the tool server's Authenticator, so readiness covers both keelhouse and
  // the cleanup worker.
  readinessAuthenticator readiness(&keelhouse, {&worker_readiness});
  // 13. The tool server.
  auto max_request_bytes = optionalInteger(env, "CONNECTOR_MCP_MAX_REQUEST_BYTES", 32 << 20);
  // The default limit is 32 << 20, which is 33,554,432 bytes.
  if (!max_request_bytes) return Fatal(logger, max_request_bytes.error());
  gateway::ServerOptions server_options;
  server_options.Authenticator = &readiness;
  server_options.ActorContexts = &keelhouse;
  server_options.Installations = &keelhouse;
  server_options.Connections = &keelhouse;
  server_options.Credentials = &keelhouse;
  server_options.Actions = &keelhouse;
  server_options.MaxRequestBytes = *max_request_bytes;
  server_options.EnableShopifyPersistentAgent = config->EnableShopifyPersistentAgent;
  for (const auto& adapter : *catalog) server_options.Adapters.push_back(adapter.get());
  server_options.Adapters.push_back(insights_adapter->get());
  auto tools = gateway::NewServer(std::move(server_options));
  if (!tools) return Fatal(logger, tools.error());
  // The hook sees the finished tool server before any route or listener exists.
  if (hooks.OnServer) hooks.OnServer(**tools);
  // 14. Root routes in front of the tool server.
  qor::net::Mux root;
  const gateway::Server& tool_server = **tools;
  // Routes are added in sequence and the first failure skips the rest; "/" catches everything the
  // two webhook routes do not.
  qor::Status routed = root.Handle(
      "POST /webhooks/shopify/compliance",
      [&](qor::net::Request& req) { return (*compliance)->ServeHTTP(req); },
      webhooks::ReceiverBodyLimit(webhooks::kComplianceBodyLimit));
  if (routed) {
    routed = root.Handle(
        "POST /webhooks/shopify/app-uninstalled",
        [&](qor::net::Request& req) { return (*uninstalled)->ServeHTTP(req); },
        webhooks::ReceiverBodyLimit(webhooks::kUninstallBodyLimit));
  }
  if (routed) routed = root.Handle("/", tool_server.AsHandler());
  if (!routed) return Fatal(logger, routed.error());
  qor::net::ServerOptions http;
  http.address = config->ListenAddress;
  http.read_header_timeout = seconds(10);
  http.read_timeout = seconds(60);
  http.write_timeout = seconds(300);
  http.idle_timeout = seconds(90);
  // Each request's body limit comes from the mux, which is given the tool server's limit for that
  // same request.
  http.body_limit_for = [&](const qor::net::Request& req) {
    return root.BodyLimitFor(req, tool_server.BodyLimitFor(req));
  };
  // 15. The process context.
  auto [process, cancel] = (hooks.Stop ? *hooks.Stop : qor::Ctx::Background()).WithCancel();
  std::optional<SignalWatch> signals;
  // With a Stop hook, cancellation comes only from that context and no signals are intercepted.
  if (!hooks.Stop) signals.emplace(cancel);
  // 16. The worker task and the shutdown task.
  auto worker_done = std::make_shared<Latch>();
  lifecycleworker::Worker* cleanup_worker = worker->get();
  // The latch is shared so that it stays valid even after this thread is detached on a late
  // shutdown.
  std::thread worker_task([cleanup_worker, worker_done, ctx = process] {
    std::thread run([&] { cleanup_worker->Run(ctx); });
    run.join();
    worker_done->Close();
  });
  std::unique_ptr<qor::net::Server> listener;
  Latch listener_ready;
  // Waits for cancellation, then for listener_ready, so that listener has been set, or left null
  // after a failed Listen, before it is read.
  std::thread shutdown_task([&, ctx = process] {
    Latch ended;
    // The registration is kept until the wait ends, so the callback cannot fire into a destroyed
    // latch.
    qor::CancelRegistration reg = ctx.OnCancel([&] { ended.Close(); });
    ended.Wait();
    listener_ready.Wait();
    if (listener) {
      if (auto closed = listener->Shutdown(hooks.ShutdownDeadline); !closed) {
        logger.Print(StrCat("graceful shutdown failed: ", closed.error().Message()));
      }
    }
  });
  // 17. and 18. Listen and serve until the shutdown closes the listener.
  logger.Print(StrCat("portlatch listening on ", config->ListenAddress));
  auto serving = qor::net::Server::Listen(std::move(http), root.AsHandler());
  if (serving) {
    listener = std::move(*serving);
    listener->Start();
  }
  // Closed on every path, including a failed Listen, so the shutdown task never blocks here.
  listener_ready.Close();
  // Serving ends with the shutdown, or with the listener stopping on its own.
  qor::Status served = qor::Ok();
  // If Listen failed, served stays Ok and the error is reported below, after the worker has
  // stopped.
  if (listener) served = listener->Wait(process);
  // Cancels even when the listener stopped on its own, so the worker and the shutdown task both
  // end.
  cancel();
  if (!worker_done->WaitFor(hooks.ShutdownDeadline)) {
    logger.Print("connector workers did not stop before shutdown deadline");
    // The process ends now; what the worker still uses is left in place rather than freed
    // under it.
    worker_task.detach();
    // Releasing ownership keeps these objects from being destroyed while the detached worker may
    // still call into them.
    LeaveInPlace(worker->release());
    LeaveInPlace(made_keelhouse->release());
    LeaveInPlace(provider_client->release());
    // The catalog's adapters are moved onto the heap, where the late worker can still reach them.
    LeaveInPlace(new std::vector<std::shared_ptr<domain::Adapter>>(std::move(*catalog)));
  } else {
    worker_task.join();
  }
  // The shutdown task is joined on both paths; it may still be inside listener->Shutdown.
  shutdown_task.join();
  // A listen failure takes priority over the serving result in the exit status.
  if (!serving) return Fatal(logger, serving.error());
  if (!served) return Fatal(logger, served.error());
  return 0;
}

}  // namespace portlatch::server
