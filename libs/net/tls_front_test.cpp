// HTTPS on the server: ALPN, and h2 streams reaching the handler like HTTP/1.1 requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/net/client.hpp"
#include "libs/net/internal/upgrade.hpp"
#include "libs/net/server.hpp"
#include "libs/net/test_util.hpp"
#include "libs/testkit/standin_http.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh self-signed certificate and key in a temp directory; other.pem holds the
// key of a second self-signed pair for the mismatch case.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = testkit::StandinTls::SelfSigned();
    ASSERT_TRUE(tls);
    ca_ = tls->cert_pem;
    char tmpl[] = "/tmp/tls-server-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/cert.pem") << tls->cert_pem;
    std::ofstream(dir_ + "/key.pem") << tls->key_pem;
    std::ofstream(dir_ + "/other.pem") << testkit::StandinTls::SelfSigned()->key_pem;
  }
  void TearDown() override {
    // Bounds shutdown at 2s before the directory is removed.
    if (server_) (void)server_->Shutdown(2s);
    std::system(StrCat("rm -rf ", dir_).c_str());
  }

  void Start(Handler handler, ServerOptions options = {}) {
    options.worker_threads = 4;
    auto s = Server::Listen(std::move(options), std::move(handler));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->EnableTls({dir_ + "/cert.pem", dir_ + "/key.pem", true}));
    (*s)->Start();
    server_ = std::move(*s);
  }
  // A new client per call, trusting only the fixture's certificate and offering HTTP/2, so each
  // call opens its own connection.
  Result<ClientResponse> Get(std::string method, std::string path, std::string body = "") {
    ClientOptions o;
    o.ca_pem = ca_;
    o.http2 = true;
    o.timeout = 10s;
    auto c = Client::Create(o);
    if (!c) return Fail(c.error());
    ClientRequest req;
    req.method = std::move(method);
    req.url = StrCat("https://", server_->address(), path);
    req.body = std::move(body);
    return (*c)->Do(Ctx::Background(), req);
  }

  std::string dir_;
  std::string ca_;
  std::unique_ptr<Server> server_;
};

// Each case must fail to load with kInvalidArgument: missing certificate file, missing key file,
// and a key that does not match the certificate.
TEST_F(TlsServerTest, BadFilesRefused) {
  auto s = Server::Listen({}, [](Request&) { return Response::Text(200, ""); });
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::string cert, key;
  };
  for (const Case& c : {Case{"no certificate", dir_ + "/none.pem", dir_ + "/key.pem"},
                        Case{"no key", dir_ + "/cert.pem", dir_ + "/none.pem"},
                        Case{"key of another certificate", dir_ + "/cert.pem",
                             dir_ + "/other.pem"}}) {
    SCOPED_TRACE(c.name);
    auto st = (*s)->EnableTls({c.cert, c.key, true});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kInvalidArgument));
  }
}

// With a 16-byte body limit, the 17-byte POST gets 413; the handler echoes method, version, host,
// query and body.
TEST_F(TlsServerTest, H2Streams) {
  ServerOptions options;
  options.body_limit.max_bytes = 16;
  Start(
      [](Request& req) {
        if (req.path == "/take") {
          Response r;
          r.take_over = [](std::unique_ptr<UpgradedConnection>) {};
          return r;
        }
        Response r = Response::Text(201, StrCat(req.method, " v", req.version, " ", req.host,
                                                " ", req.raw_query, " ", req.body));
        r.headers.Set("Connection", "close");  // never sent over h2
        r.headers.Set("X-Kept", "yes");
        return r;
      },
      options);
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string want;  // body; "*" only the status is checked
  };
  std::string host = server_->address();
  // For example GET /x?q=1 gives GET v20, the host, q=1 and a trailing space for the empty body;
  // POST shows two spaces for the empty query; HEAD gets an empty body though the handler wrote
  // text.
  const Case cases[] = {
      {"get", "GET", "/x?q=1", "", 201, StrCat("GET v20 ", host, " q=1 ")},
      {"post", "POST", "/x", "small", 201, StrCat("POST v20 ", host, "  small")},
      {"head", "HEAD", "/x", "", 201, ""},
      {"body over the limit", "POST", "/x", std::string(17, 'b'), 413, "*"},
      {"take-over needs HTTP/1.1", "GET", "/take", "", 500, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get(c.method, c.path, c.body);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->head.http_version, 20);
    EXPECT_EQ(res->status(), c.status);
    if (c.want != "*") {
      EXPECT_EQ(res->body, c.want);
    }
    // Only 201 replies come from the handler: X-Kept must arrive under its lowercase name and
    // Connection must be dropped.
    if (c.status == 201) {
      EXPECT_EQ(res->Header("x-kept"), std::optional<std::string_view>("yes"));
      EXPECT_FALSE(res->Header("connection"));
    }
  }
}

// While the handler blocks on gate, Shutdown must still be running after 200ms; once the gate
// opens, the request completes with done and Shutdown returns true.
TEST_F(TlsServerTest, ShutdownWaitsForH2Requests) {
  std::promise<void> entered;
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  Start([&](Request&) {
    entered.set_value();
    // The wait is bounded so a failing test cannot hang the handler forever.
    gate_open.wait_for(5s);
    return Response::Text(200, "done");
  });
  auto pending = std::async(std::launch::async, [&] { return Get("GET", "/slow"); });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  auto stopping = std::async(std::launch::async, [&] { return server_->Shutdown(5s); });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  gate.set_value();
  auto res = pending.get();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "done");
  EXPECT_TRUE(stopping.get());
}

}  // namespace
}  // namespace qor::net
