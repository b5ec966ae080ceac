#include "services/keelhouse/internal/nativehost/front.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/net/mux.hpp"
#include "libs/net/server.hpp"
#include "libs/net/test_util.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/keelhouse/internal/nativehost/server.hpp"

namespace keelhouse::nativehost {
namespace {

using namespace std::chrono_literals;
using qor::net::testing::RawClient;
using qor::testkit::StandinHttp;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

// The body the front answers itself for "/" with any method; the table also checks that it comes
// with an application/json type.
constexpr std::string_view kProduct =
    R"({"product":"QOR","client":"Use QOR Client to connect to this server"})";

// What the API target saw, in the target's own terms.
struct Seen {
  std::string method;
  std::string target;
  // Every X-QOR-Client-IP value that arrived, kept as a list so that a duplicated header shows up
  // as two entries.
  std::vector<std::string> client_ip;
  std::string forwarded_for;
};

// The API behind a real router, so that unclean paths get the platform's redirect.
class ApiTarget {
 public:
  // The "/" pattern catches every path that no other pattern takes, and unclean paths get the
  // router's redirect before any handler runs.
  ApiTarget() {
    // The catch-all records whatever the front passes on, so the table can compare the target and
    // headers the API actually saw.
    EXPECT_TRUE(mux_.Handle("/", [this](qor::net::Request& req) { return Record(req); }));
    // Handlers a client must never reach through the front.
    EXPECT_TRUE(mux_.Handle("/internal/v1/authorize", [this](qor::net::Request& req) {
      // Reaching either handler below sets forbidden_reached_, which the table test expects to
      // stay false after all its cases.
      forbidden_reached_ = true;
      return Record(req);
    }));
    EXPECT_TRUE(mux_.Handle("DELETE /api/v1/local-auth/register", [this](qor::net::Request& req) {
      forbidden_reached_ = true;
      return Record(req);
    }));
    // The mux serves on its own server, so its handlers run on that server's threads rather than
    // the test thread.
    server_ = qor::net::testing::StartServer(mux_.AsHandler());
  }
  ~ApiTarget() {
    // The shutdown status is ignored because a destructor has no way to fail a test usefully.
    if (server_) (void)server_->Shutdown(1s);
  }
  std::string origin() const { return LoopbackOrigin(server_->port()); }
  // Returns a copy under the lock, so callers can compare sizes and read entries while requests
  // keep arriving.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool forbidden_reached() const { return forbidden_reached_; }

 private:
  qor::net::Response Record(qor::net::Request& req) {
    // A request without X-Forwarded-For is recorded as an empty string, which never equals the
    // expected chain.
    Seen s{req.method, req.target, {}, std::string(req.headers.Get("X-Forwarded-For").value_or(""))};
    for (auto v : req.headers.Values("X-QOR-Client-IP")) s.client_ip.emplace_back(v);
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    return qor::net::Response::Text(200, "api");
  }

  qor::net::Mux mux_;
  std::unique_ptr<qor::net::Server> server_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  // Atomic because the handlers set it on server threads while the test thread reads it.
  std::atomic<bool> forbidden_reached_{false};
};

// Which target must record the case's request; kNone covers answers the front gives itself and
// redirects where no handler ran.
enum class At { kNone, kApi, kTidewire, kDocuments, kMedia };

class FrontRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (StandinHttp* s : {&media_, &documents_, &tidewire_}) ASSERT_TRUE(s->Start());
    media_.SetDefaultReply(StandinReply::Text(200, "media"));
    documents_.SetDefaultReply(StandinReply::Text(200, "documents"));
    // One handler plays both the media gate and ordinary tidewire routes. The gate admits only the
    // body {"token":"good"} with "Bearer collab", which matches the collaboration secret passed in
    // targets below.
    tidewire_.SetHandler([](const StandinRequest& r) {
      if (r.target == "/internal/v1/media/authorize") {
        bool good = r.body == R"({"token":"good"})" &&
                    r.Header("Authorization") == std::optional<std::string_view>("Bearer collab");
        return StandinReply::Text(good ? 200 : 403, "");
      }
      return StandinReply::Text(200, "tidewire");
    });
    // Port 0 lets the system choose a free port, and Address reports the port it picked.
    auto front = frontListener::Bind("127.0.0.1:0", {});
    ASSERT_TRUE(front) << front.error().Message();
    front_ = std::move(*front);
    // Aggregate order: media, documents, tidewire, API origin, then the collaboration secret.
    frontTargets targets{media_.base_url(), documents_.base_url(), tidewire_.base_url(),
                         api_.origin(), "collab"};
    // Serve blocks, so it runs on its own thread. Requests sent before it starts serving wait in
    // the backlog, because Bind already listens.
    serving_ = std::thread([this, targets] { served_ = front_->Serve(targets); });
  }
  void TearDown() override {
    if (front_) {
      // Shutdown must come first so that Serve returns; otherwise the join below would hang.
      EXPECT_TRUE(front_->Shutdown(2s));
    }
    if (serving_.joinable()) serving_.join();
    // served_ is read only after the join, so the serving thread's write needs no lock.
    EXPECT_TRUE(served_);
  }

  int FrontPort() const {
    std::string addr = front_->Address();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  ApiTarget api_;
  StandinHttp media_, documents_, tidewire_;
  std::unique_ptr<frontListener> front_;
  std::thread serving_;
  qor::Status served_ = qor::Ok();
};

TEST_F(FrontRoutesTest, Table) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    At at;
    std::string upstream_target;  // as the target saw it
    std::string body;             // checked when not empty
  };
  // The body, with a plain-text type and nosniff, that every refused internal, account or unknown
  // media route must carry.
  const std::string not_found = "404 page not found\n";
  const std::vector<Case> cases = {
      {"internal", "GET", "/internal/v1/authorize", 404, At::kNone, "", not_found},
      {"internal escaped", "GET", "/%69nternal/v1/authorize", 404, At::kNone, "", not_found},
      {"account delete", "DELETE", "/api/v1/local-auth/register", 404, At::kNone, "", not_found},
      {"account get other", "GET", "/api/v1/local-auth/register", 404, At::kNone, "", not_found},
      {"account put escaped", "PUT", "/api/v1/local-auth%2faccount", 404, At::kNone, "", not_found},
      {"account options", "OPTIONS", "/api/v1/local-auth/register", 200, At::kApi,
       "/api/v1/local-auth/register", "api"},
      {"account post", "POST", "/api/v1/local-auth/login", 200, At::kApi,
       "/api/v1/local-auth/login", "api"},
      {"account get", "GET", "/api/v1/local-auth/account", 200, At::kApi,
       "/api/v1/local-auth/account", "api"},
      {"media unknown", "GET", "/media/other?access_token=good", 404, At::kNone, "", not_found},
      {"media refused", "GET", "/media/rtc?access_token=bad", 403, At::kNone, "",
       "Media access unavailable\n"},
      {"media no token", "GET", "/media/rtc", 403, At::kNone, "", "Media access unavailable\n"},
      {"media rtc", "GET", "/media/rtc?access_token=good", 200, At::kMedia,
       "/rtc?access_token=good", "media"},
      {"media validate", "GET", "/media/rtc/v1/validate?access_token=good", 200, At::kMedia,
       "/rtc/v1/validate?access_token=good", "media"},
      {"media bare", "GET", "/media", 200, At::kApi, "/media", "api"},
      {"documents bare", "GET", "/documents", 200, At::kDocuments, "/", "documents"},
      {"documents slash", "GET", "/documents/", 200, At::kDocuments, "/", "documents"},
      {"documents longer", "GET", "/documents/doc-1?x=%2F", 200, At::kDocuments, "/doc-1?x=%2F",
       "documents"},
      {"documents run-on", "GET", "/documentsabc", 200, At::kDocuments, "/abc", "documents"},
      {"documents escaped", "GET", "/%64ocuments/a%2Fb", 200, At::kDocuments, "/a%2Fb",
       "documents"},
      {"tidewire", "GET", "/v1/realtime/ws?ticket=1", 200, At::kTidewire,
       "/v1/realtime/ws?ticket=1", "tidewire"},
      {"tidewire bare", "GET", "/v1", 200, At::kApi, "/v1", "api"},
      {"product get", "GET", "/", 200, At::kNone, "", std::string(kProduct)},
      {"product post", "POST", "/", 200, At::kNone, "", std::string(kProduct)},
      {"helper page", "GET", "/connect/oauth.css", 200, At::kNone, "", ""},
      {"api", "GET", "/api/v1/me?x=1", 200, At::kApi, "/api/v1/me?x=1", "api"},
      // Unclean paths reach the API's router, which answers with the clean path's redirect.
      // Escaped dots are not dots to that router: the path stays a path under "/x/".
      {"dots to internal", "GET", "/api/../internal/v1/authorize", 301, At::kNone, "", ""},
      {"escaped dots to internal", "GET", "/x/%2e%2e/internal/v1/authorize", 200, At::kApi,
       "/x/%2e%2e/internal/v1/authorize", "api"},
      {"dots to account", "DELETE", "/api/v1/x/../local-auth/register", 301, At::kNone, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts taken before each case turn the totals below into the number of requests this case
    // caused.
    std::size_t api_before = api_.seen().size();
    std::size_t media_before = media_.request_count();
    std::size_t docs_before = documents_.request_count();
    std::size_t tide_before = tidewire_.request_count();

    RawClient client(FrontPort());
    ASSERT_TRUE(client.connected());
    // POST carries "{}" and other methods send Content-Length 0, so every request is framed the
    // same way.
    std::string body = c.method == "POST" ? "{}" : "";
    // The client forges two X-QOR-Client-IP values and an X-Forwarded-For. The front must replace
    // the first header with the peer's host and append the peer to the second.
    ASSERT_TRUE(client.Send(qor::StrCat(c.method, " ", c.target,
                                        " HTTP/1.1\r\nHost: front.test\r\n"
                                        "X-QOR-Client-IP: 203.0.113.9\r\n"
                                        "X-QOR-Client-IP: 203.0.113.10\r\n"
                                        "X-Forwarded-For: 198.51.100.1\r\n"
                                        "Content-Length: ",
                                        body.size(), "\r\n\r\n", body)));
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    // Refusals include 403 from the media gate as well as the 404s.
    if (c.body == not_found || c.status == 403) {
      EXPECT_EQ(res->headers.Get("Content-Type"),
                std::optional<std::string_view>("text/plain; charset=utf-8"));
      EXPECT_EQ(res->headers.Get("X-Content-Type-Options"),
                std::optional<std::string_view>("nosniff"));
    }
    if (c.body == kProduct) {
      EXPECT_EQ(res->headers.Get("Content-Type"),
                std::optional<std::string_view>("application/json"));
    }
    // A 301 means the API's router redirected an unclean path. The path named in Location must
    // itself be refused with 404, so following the redirect cannot reach an internal or account
    // route.
    if (c.status == 301) {
      auto location = res->headers.Get("Location");
      ASSERT_TRUE(location);
      // The front refuses the clean path the redirect names.
      RawClient again(FrontPort());
      ASSERT_TRUE(again.Send(qor::StrCat(c.method, " ", *location,
                                         " HTTP/1.1\r\nHost: front.test\r\n\r\n")));
      auto refused = again.Read();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 404) << *location;
    }

    auto api_seen = api_.seen();
    // Zero or one for each target, never more: a request reaching a target twice would fail here.
    EXPECT_EQ(api_seen.size() - api_before, c.at == At::kApi ? 1u : 0u);
    EXPECT_EQ(media_.request_count() - media_before, c.at == At::kMedia ? 1u : 0u);
    EXPECT_EQ(documents_.request_count() - docs_before, c.at == At::kDocuments ? 1u : 0u);
    // The media gate asks tidewire once for each known media route.
    bool asks_gate =
        c.target.starts_with("/media/rtc") && c.target.find("access_token") != std::string::npos;
    // Tidewire's count adds its own routed requests to the gate's questions, so "media rtc"
    // expects one request while At is kMedia.
    EXPECT_EQ(tidewire_.request_count() - tide_before,
              (c.at == At::kTidewire ? 1u : 0u) + (asks_gate ? 1u : 0u));

    std::optional<StandinRequest> standin_seen;
    // requests().back() is this case's request, because the counts above proved exactly one
    // arrived.
    if (c.at == At::kMedia) standin_seen = media_.requests().back();
    if (c.at == At::kDocuments) standin_seen = documents_.requests().back();
    if (c.at == At::kTidewire) standin_seen = tidewire_.requests().back();
    if (standin_seen) {
      EXPECT_EQ(standin_seen->target, c.upstream_target);
      // The front keeps the client's Host instead of naming the target's address.
      EXPECT_EQ(standin_seen->Header("Host"), std::optional<std::string_view>("front.test"));
      int copies = 0;
      for (const auto& [name, value] : standin_seen->headers) {
        if (qor::net::EqualsIgnoreCase(name, "X-QOR-Client-IP")) {
          ++copies;
          EXPECT_EQ(value, "127.0.0.1");
        }
      }
      EXPECT_EQ(copies, 1);
      // The client's value is kept and the peer appended after a comma and space.
      EXPECT_EQ(standin_seen->Header("X-Forwarded-For"),
                std::optional<std::string_view>("198.51.100.1, 127.0.0.1"));
    }
    if (c.at == At::kApi) {
      const Seen& s = api_seen.back();
      EXPECT_EQ(s.method, c.method);
      EXPECT_EQ(s.target, c.upstream_target);
      EXPECT_EQ(s.client_ip, std::vector<std::string>{"127.0.0.1"});
      EXPECT_EQ(s.forwarded_for, "198.51.100.1, 127.0.0.1");
    }
  }
  // Checked once after all cases, including those with escaped and dotted paths.
  EXPECT_FALSE(api_.forbidden_reached());
}

TEST(FrontListenerTest, StoppedTargetIsBadGateway) {
  // Every target is given an origin built from this port, so each proxied request below is
  // expected to end in 502.
  auto free_port = port();
  ASSERT_TRUE(free_port);
  std::string nowhere = LoopbackOrigin(*free_port);
  auto front = frontListener::Bind("127.0.0.1:0", {});
  ASSERT_TRUE(front);
  qor::Status served = qor::Ok();
  std::thread serving([&] {
    served = (*front)->Serve({nowhere, nowhere, nowhere, nowhere, "collab"});
  });
  std::string addr = (*front)->Address();
  // One path each for the API, tidewire and documents proxies.
  for (const char* target : {"/api/v1/me", "/v1/realtime/ws", "/documents/x"}) {
    SCOPED_TRACE(target);
    RawClient client(std::stoi(addr.substr(addr.rfind(':') + 1)));
    ASSERT_TRUE(client.Send(qor::StrCat("GET ", target, " HTTP/1.1\r\nHost: x\r\n\r\n")));
    auto res = client.Read();
    ASSERT_TRUE(res);
    // The front answers 502 with an empty body rather than passing on any error text.
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "");
  }
  EXPECT_TRUE((*front)->Shutdown(1s));
  serving.join();
  EXPECT_TRUE(served);
}

TEST(FrontListenerTest, LifecycleEdges) {
  // Shutdown before Serve: Serve returns at once, and a second Shutdown is harmless.
  auto front = frontListener::Bind("127.0.0.1:0", {});
  ASSERT_TRUE(front);
  // Shutdown before Serve succeeds, and a second call succeeds too.
  EXPECT_TRUE((*front)->Shutdown(1s));
  EXPECT_TRUE((*front)->Shutdown(1s));
  // Serve returns OK even with empty origins, so the stopped state is checked before the origins
  // are parsed.
  EXPECT_TRUE((*front)->Serve({}));

  // A taken address fails at binding.
  auto first = frontListener::Bind("127.0.0.1:0", {});
  ASSERT_TRUE(first);
  // Binding the address the first listener already holds must fail at Bind, not at Serve.
  auto second = frontListener::Bind((*first)->Address(), {});
  EXPECT_FALSE(second);

  // Bad origins fail serving.
  EXPECT_FALSE((*first)->Serve({"http://127.0.0.1:1/x", "", "", "", ""}));
}

}  // namespace
}  // namespace keelhouse::nativehost
