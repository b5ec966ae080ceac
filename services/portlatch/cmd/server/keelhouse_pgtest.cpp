// portlatch against the real keelhouse API on PostgreSQL: keelhouse serves no insights
// route, so both workspace reads end in not found, and portlatch runs beside it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/net/client.hpp"
#include "libs/proc/proc.hpp"
#include "libs/testkit/ports.hpp"
#include "libs/testkit/test_database.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/gateway/keelhouse.hpp"
#include "services/portlatch/internal/insights/insights.hpp"
#include "services/portlatch/internal/webhooks/webhooks_testing.hpp"

namespace portlatch::server {
namespace {

using namespace std::chrono_literals;
using qor::StrCat;

// Polls, bounded, until url answers 200.
bool Answers200(const std::string& url, qor::Nanos limit) {
  // A new client per call; each attempt has 2s, with 100ms between attempts.
  auto client = qor::net::Client::Create({});
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    qor::net::ClientRequest r;
    r.url = url;
    auto res = (*client)->Do(qor::Ctx::Background().WithTimeout(2s), r);
    if (res && res->status() == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Forwards both workspace reads to HTTPKeelhouse by reference, so the client must outlive the
// reader.
class KeelhouseReader final : public insights::Reader {
 public:
  explicit KeelhouseReader(gateway::HTTPKeelhouse& k) : k_(k) {}
  qor::Result<std::string> ReadAccountingSummary(const qor::Ctx& ctx, std::string_view ws,
                                                 std::string_view from, std::string_view to,
                                                 int horizon) override {
    return k_.ReadAccountingSummary(ctx, ws, from, to, horizon);
  }
  qor::Result<std::string> ReadBusinessOverview(const qor::Ctx& ctx, std::string_view ws,
                                                std::string_view from, std::string_view to,
                                                int horizon) override {
    return k_.ReadBusinessOverview(ctx, ws, from, to, horizon);
  }

 private:
  gateway::HTTPKeelhouse& k_;
};

qor::Result<std::unique_ptr<qor::proc::Process>> Start(qor::proc::Spawner& spawner,
                                                       const std::string& path,
                                                       std::vector<std::string> args,
                                                       std::vector<std::string> env,
                                                       const std::string& log_path) {
  // One file takes both standard output and standard error. The parent's descriptor is closed once
  // Spawn returns.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  qor::proc::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.stdout_fd = log;
  cmd.stderr_fd = log;
  auto process = spawner.Spawn(cmd);
  ::close(log);
  return process;
}

TEST(EntryRealKeelhouse, InsightsEndInNotFoundAndPortlatchRunsBeside) {
  auto database = qor::testkit::FreshDatabase();
  ASSERT_TRUE(database) << database.error().Message();
  webhooks::testing::ScratchDir dir;
  // keelhouse and portlatch are both given this one token file, so they agree on the service
  // token.
  const std::string token_file = dir.Write("connector", std::string(40, 'p'));
  // A keyring with a single key, version 1, holding the base64 of 32 bytes.
  const std::string keys = dir.Write(
      "connector.json", StrCat(R"({"active_version":1,"keys":{"1":")",
                               qor::crypto::Base64Std(std::string(32, 'k')), R"("}})"));
  const std::uint16_t api_port = qor::testkit::FreeLoopbackPort();
  const std::string api = StrCat("http://127.0.0.1:", api_port);

  qor::proc::Spawner spawner;
  // Every signing key is 32 bytes, and SHUTDOWN_TIMEOUT bounds keelhouse's own stop at the end of
  // the test.
  auto keelhouse = Start(spawner, KEELHOUSE_BIN, {"--internal-api"},
                         {StrCat("QOR_DATA_DIR=", dir.Path("")), "QOR_ENV=development",
                          StrCat("DATABASE_URL=", *database),
                          StrCat("HTTP_ADDR=127.0.0.1:", api_port),
                          StrCat("WS_TICKET_SIGNING_KEY=", std::string(32, 't')),
                          StrCat("CLIENT_CAPABILITY_TOKEN_KEY=", std::string(32, 'c')),
                          StrCat("HARROW_TOKEN_KEY=", std::string(32, 'h')),
                          StrCat("CONNECTOR_CREDENTIAL_KEYS_FILE=", keys),
                          StrCat("PORTLATCH_SERVICE_TOKEN_FILE=", token_file), "SHUTDOWN_TIMEOUT=5s"},
                         dir.Path("api.log"));
  ASSERT_TRUE(keelhouse) << keelhouse.error().Message();
  // The internal API may take up to 60s to answer its liveness check.
  ASSERT_TRUE(Answers200(api + "/health/live", 60s));

  auto client =
      gateway::NewHTTPKeelhouse(api, std::make_shared<gateway::FileSecretSource>(token_file), nullptr);
  ASSERT_TRUE(client) << client.error().Message();
  KeelhouseReader reader(**client);
  auto adapter = insights::NewAdapter(&reader);
  ASSERT_TRUE(adapter);
  // Both reads reach keelhouse through the adapter, and each must fail with domain::ErrNotFound
  // rather than succeed or fail some other way.
  for (std::string_view op : {insights::kAccountingSummary, insights::kBusinessOverview}) {
    SCOPED_TRACE(op);
    domain::Invocation inv;
    inv.Principal.WorkspaceID = "ws-1";
    inv.Connection.WorkspaceID = "ws-1";
    inv.Connection.Capability = "insights";
    inv.Connection.Provider = "qor";
    inv.Operation.Name = std::string(op);
    // The workspace ID matches on both principal and connection, so the adapter reaches keelhouse
    // instead of stopping earlier.
    inv.Arguments = R"({"from":"2027-01-01","to":"2027-01-31"})";
    auto result = (*adapter)->Invoke(qor::Ctx::Background().WithTimeout(10s), inv);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(domain::ErrNotFound)) << result.error().Message();
  }

  // portlatch as the supervisor starts it, beside this keelhouse.
  const std::uint16_t port = qor::testkit::FreeLoopbackPort();
  // Started with the same variables a supervisor passes, using the real keelhouse's URL and the
  // shared token file.
  auto portlatch = Start(
      spawner, PORTLATCH_BIN, {},
      {"QOR_NATIVE_INSTALLATION=true", StrCat("CONNECTOR_LISTEN_ADDR=127.0.0.1:", port),
       StrCat("QOR_KEELHOUSE_URL=", api), StrCat("QOR_SERVICE_TOKEN_FILE=", token_file),
       StrCat("SHOPIFY_CLIENT_SECRET_FILE=", dir.Write("shopify", webhooks::testing::kCurrent)),
       "QOR_WEBHOOK_PUBLIC_BASE_URL=http://127.0.0.1:8080", "QOR_LOCAL_DEVELOPMENT=true"},
      dir.Path("portlatch.log"));
  ASSERT_TRUE(portlatch) << portlatch.error().Message();
  // EXPECT rather than ASSERT, so that both processes are still signalled when the health check
  // never answers.
  EXPECT_TRUE(Answers200(StrCat("http://127.0.0.1:", port, "/healthz"), 20s));
  // SIGTERM goes to the child's whole process group, so any processes it started stop too.
  ASSERT_TRUE((*portlatch)->SignalGroup(SIGTERM));
  auto status = (*portlatch)->WaitExit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->Text();
  // keelhouse is stopped last, after portlatch has exited cleanly.
  ASSERT_TRUE((*keelhouse)->SignalGroup(SIGTERM));
  EXPECT_TRUE((*keelhouse)->WaitExit(20s));
}

}  // namespace
}  // namespace portlatch::server
