// End to end with the real keelhouse API: keelhouse and qor-tidewire (with its own broker)
// on one database; a member's realtime socket receives what keelhouse's event core wrote,
// authorized by keelhouse's callback, and closes when keelhouse removes the member; and the
// documents server with a real Hocuspocus client keeps nothing of a deleted document.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/pg/pool.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "libs/testkit/ports.hpp"
#include "libs/testkit/test_database.hpp"

namespace tidewire::cmd {
namespace {

using namespace std::chrono_literals;
using qor::proc::testing::ChildProcess;

constexpr std::string_view kWorkspace = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kOwner = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
constexpr std::string_view kMember = "aaaaaaaa-bbbb-4ccc-8ddd-000000000002";
const std::string kOwnerToken = "qor_at_owner" + std::string(36, 'o');
const std::string kMemberToken = "qor_at_member" + std::string(36, 'm');

std::string Random() { return qor::crypto::Base64UrlRaw(*qor::crypto::RandomBytes(32)); }

// The first executable of that name on PATH, or empty.
std::string OnPath(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Whether any file under root holds the text.
bool AnyFileHolds(const std::string& root, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

// Polls cond until it holds or the limit passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool Says(const std::string& line, std::string_view key) {
  return line.find("\"" + std::string(key) + "\"") != std::string::npos;
}

// Every table with a row whose text form holds $1 as text or as hexadecimal bytes (bytea).
constexpr std::string_view kTablesHolding =
    "SELECT format('%I.%I', table_schema, table_name) FROM information_schema.tables "
    "WHERE table_schema NOT IN ('pg_catalog', 'information_schema') "
    "AND table_type = 'BASE TABLE' AND (xpath('/row/n/text()', query_to_xml(format("
    "'SELECT count(*) AS n FROM %I.%I AS t WHERE strpos(t::text, %L) > 0 "
    "OR strpos(t::text, %L) > 0', table_schema, table_name, $1::text, "
    "encode(convert_to($1::text, 'UTF8'), 'hex')), false, true, '')))[1]::text::int > 0";

struct Reply {
  int status = 0;
  std::string body;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = qor::testkit::FreshDatabase();
    ASSERT_TRUE(url) << url.error().Message();
    database_url_ = *url;
    const char* base = std::getenv("QOR_TEST_TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/e2eXXXXXX";
    data_ = ::mkdtemp(tmpl.data());
    keys_ = data_ + "/keys";
    std::filesystem::create_directories(keys_);
    for (const char* f : {"collaboration", "tickets", "documents", "rtc-secret", "connector"}) {
      Write(f, Random());
    }
    Write("rtc-key", "qor_" + Random());
    std::ofstream(data_ + "/oauth-providers.json") << "{\"providers\":[]}";
    ::chmod((data_ + "/oauth-providers.json").c_str(), 0600);
    ::chmod(data_.c_str(), 0700);
    Write("connector.json", "{\"active_version\":1,\"keys\":{\"1\":\"" +
                                qor::crypto::Base64Std(*qor::crypto::RandomBytes(32)) + "\"}}");
    api_port_ = qor::testkit::FreeLoopbackPort();
    tidewire_port_ = qor::testkit::FreeLoopbackPort();
    documents_port_ = qor::testkit::FreeLoopbackPort();
    auto client = qor::net::Client::Create(qor::net::ClientOptions{});
    ASSERT_TRUE(client);
    http_ = std::move(*client);
  }

  void Write(const std::string& name, const std::string& text) {
    const std::string path = keys_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  }
  std::string Origin(int port) const { return "http://127.0.0.1:" + std::to_string(port); }

  std::vector<std::string> KeelhouseEnv() const {
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin";
    return {"PATH=" + path, "HOME=" + data_, "LANG=C.UTF-8", "QOR_NATIVE_SERVER=true",
            "QOR_DATA_DIR=" + data_, "QOR_ENV=development", "QOR_LOCAL_DEVELOPMENT=true",
            "HTTP_ADDR=127.0.0.1:" + std::to_string(api_port_), "DATABASE_URL=" + database_url_,
            "KRATOS_PUBLIC_URL=" + Origin(api_port_),
            "ALLOWED_ORIGINS=qor-app://renderer," + Origin(api_port_),
            "APP_PUBLIC_URL=" + Origin(api_port_), "WS_TICKET_SIGNING_KEY=" + Random(),
            "CLIENT_CAPABILITY_TOKEN_KEY=" + Random(), "HARROW_TOKEN_KEY=" + Random(),
            "PORTLATCH_SERVICE_TOKEN_FILE=" + keys_ + "/connector",
            "PORTLATCH_INTERNAL_URL=" + Origin(qor::testkit::FreeLoopbackPort()),
            "TIDEWIRE_SERVICE_TOKEN_FILE=" + keys_ + "/collaboration",
            "TIDEWIRE_INTERNAL_URL=" + Origin(tidewire_port_),
            "CONNECTOR_CREDENTIAL_KEYS_FILE=" + keys_ + "/connector.json",
            "QOR_BUNDLE_DIR=" + data_, "QOR_ENROLLMENT_KEY=" + Random(),
            "WORKSPACE_NAMESPACE_PREFIX=qor-ws-",
            "DOCUMENT_COLLABORATION_PUBLIC_URL=ws://127.0.0.1:" + std::to_string(api_port_) +
                "/documents",
            "OAUTH_PROVIDERS_FILE=" + data_ + "/oauth-providers.json",
            "OAUTH_RETURN_URLS=qor://connectors,qor://integrations",
            "OAUTH_PROVIDER_REDIRECTS_JSON=" + Redirects(), "MAINTENANCE_SCHEDULER_TICK=5s",
            "SHUTDOWN_TIMEOUT=5s"};
  }
  // Each provider's callback on the API origin, as the supervisor passes them.
  std::string Redirects() const {
    std::string out = "{";
    for (const char* p : {"clickup", "github", "gmail", "google_ads", "google_analytics",
                          "google_drive", "higgsfield", "meta_ads", "postiz", "shopify",
                          "slack_import"}) {
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(p) + "\":\"" + Origin(api_port_) + "/api/v1/oauth/" + p +
             "/callback\"";
    }
    return out + "}";
  }
  std::vector<std::string> TidewireEnv() const {
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin";
    return {"PATH=" + path, "HOME=" + data_, "LANG=C.UTF-8", "QOR_NATIVE_SERVER=true",
            "HTTP_ADDR=127.0.0.1:" + std::to_string(tidewire_port_),
            "DATABASE_URL=" + database_url_,
            "NATS_URL=nats://qor:" + Random() + "@127.0.0.1:" +
                std::to_string(qor::testkit::FreeLoopbackPort()),
            "AUTHORIZATION_URL=" + Origin(api_port_) + "/internal/v1/authorize",
            "CLIENT_CAPABILITIES_CONTROL_URL=" + Origin(api_port_),
            "INTERNAL_SERVICE_TOKEN_FILE=" + keys_ + "/collaboration",
            "TICKET_SIGNING_KEY_FILE=" + keys_ + "/tickets",
            "DOCUMENT_SIGNING_KEY_FILE=" + keys_ + "/documents",
            "LIVEKIT_API_KEY_FILE=" + keys_ + "/rtc-key",
            "LIVEKIT_API_SECRET_FILE=" + keys_ + "/rtc-secret",
            "LIVEKIT_PUBLIC_URL=ws://127.0.0.1:1/media",
            "LIVEKIT_CONTROL_URL=" + Origin(qor::testkit::FreeLoopbackPort()),
            "HOCUSPOCUS_CONTROL_URL=" + Origin(documents_port_),
            "HOCUSPOCUS_CONTROL_TOKEN_FILE=" + keys_ + "/documents",
            "ALLOWED_ORIGINS=qor-app://renderer"};
  }

  // The documents server as the supervisor runs it; nothing listens on its port unless a test
  // starts it.
  std::vector<std::string> DocumentsEnv() const {
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin";
    return {"PATH=" + path, "HOME=" + data_, "LANG=C.UTF-8", "QOR_NATIVE_SERVER=true",
            "PORT=" + std::to_string(documents_port_), "DATABASE_URL=" + database_url_,
            "TOKEN_INTROSPECTION_URL=" + Origin(tidewire_port_) +
                "/internal/v1/documents/tokens/introspect",
            "INTERNAL_SERVICE_TOKEN_FILE=" + keys_ + "/collaboration",
            "CONTROL_TOKEN_FILE=" + keys_ + "/documents", "QOR_SNAPSHOT_ROOT=" + Snapshots()};
  }
  std::string Snapshots() const { return data_ + "/documents"; }

  Reply Send(std::string method, const std::string& url, const std::string& token,
             std::string body = "") {
    qor::net::ClientRequest req;
    req.method = std::move(method);
    req.url = url;
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    auto res = http_->Do(qor::Ctx::Background().WithTimeout(20s), req);
    if (!res) return {};
    return {res->status(), res->body};
  }
  bool WaitReady(int port) {
    for (int i = 0; i < 600; ++i) {
      if (Send("GET", Origin(port) + "/health/ready", "").status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Users with device sessions, the workspace with both as members, and one custom screen.
  void Seed() {
    auto pool = Database();
    ASSERT_TRUE(pool);
    const qor::Ctx ctx = qor::Ctx::Background();
    struct User {
      std::string_view id, token, role;
    };
    ASSERT_TRUE((*pool)->Exec(ctx, "INSERT INTO workspaces (id, name, slug) VALUES ($1, 'E2E', 'e2e')",
                              {std::string(kWorkspace)}));
    for (const User& u : {User{kOwner, kOwnerToken, "owner"}, User{kMember, kMemberToken, "member"}}) {
      ASSERT_TRUE((*pool)->Exec(ctx,
                                "INSERT INTO users (id, identity_id, email, name) "
                                "VALUES ($1, $2, $2 || '@e2e.test', $3)",
                                {std::string(u.id), "e2e-" + std::string(u.role), std::string(u.role)}));
      ASSERT_TRUE((*pool)->Exec(
          ctx,
          "INSERT INTO device_sessions (user_id, device_name, access_token_hash, "
          "refresh_token_hash, access_expires_at, refresh_expires_at) VALUES ($1, 'e2e', "
          "sha256(convert_to($2, 'UTF8')), sha256(convert_to($2 || '-refresh', 'UTF8')), "
          "now() + interval '1 day', now() + interval '30 days')",
          {std::string(u.id), std::string(u.token)}));
      ASSERT_TRUE((*pool)->Exec(ctx,
                                "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                                "VALUES ($1, $2, $3)",
                                {std::string(kWorkspace), std::string(u.id), std::string(u.role)}));
    }
    ASSERT_TRUE((*pool)->Exec(ctx,
                              "INSERT INTO custom_screens (id, workspace_id, slug, title, created_by) "
                              "VALUES ('screen_e2e', $1, 'e2e', 'E2E', $2)",
                              {std::string(kWorkspace), std::string(kOwner)}));
  }

  std::string Api() const {
    return Origin(api_port_) + "/api/v1/workspaces/" + std::string(kWorkspace);
  }
  qor::Result<std::unique_ptr<qor::pg::Pool>> Database() const {
    qor::pg::PoolConfig config;
    config.conninfo = database_url_;
    return qor::pg::Pool::Create(config);
  }
  // The tables holding the text, separated by spaces.
  std::string TablesHolding(const std::string& text) const {
    auto pool = Database();
    if (!pool) return pool.error().Message();
    auto rows = (*pool)->Query(qor::Ctx::Background(), kTablesHolding, {text});
    if (!rows) return rows.error().Message();
    std::string out;
    for (const auto& row : *rows) out += std::string(row.Text(0)) + " ";
    return out;
  }

  std::string CreateDocument(const std::string& title) {
    Reply r = Send("POST", Api() + "/documents", kOwnerToken,
                   "{\"projectId\":\"\",\"title\":\"" + title + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = qor::json::Parse(r.body);
    return v && v->Find("id") ? v->Find("id")->string_value() : "";
  }
  // A Hocuspocus client that has written the text into the document with a write token from
  // keelhouse, and stays connected until the server closes it.
  std::unique_ptr<ChildProcess> Edit(const std::string& node, const std::string& document,
                                     const std::string& text) {
    Reply grant = Send("POST", Api() + "/documents/" + document + "/tokens", kOwnerToken,
                       "{\"projectId\":\"\",\"mode\":\"write\"}");
    EXPECT_EQ(grant.status, 201) << grant.body;
    auto v = qor::json::Parse(grant.body);
    if (!v || !v->Find("token")) return nullptr;
    auto editor = ChildProcess::Start(
        node, {QOR_SOURCE_DIR "/services/tidewire/testpeers/edit_document.mjs"},
        {"PATH=" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin"),
         "DOCUMENT_URL=ws://127.0.0.1:" + std::to_string(documents_port_) + "/documents",
         "DOCUMENT_NAME=" + document, "DOCUMENT_TOKEN=" + v->Find("token")->string_value(),
         "DOCUMENT_TEXT=" + text});
    if (editor == nullptr) return nullptr;
    auto line = editor->WaitForLine(
        [](const std::string& l) { return Says(l, "synced") || Says(l, "error"); }, 60s);
    EXPECT_TRUE(line && Says(*line, "synced")) << editor->out() << editor->err();
    return editor;
  }

  std::string database_url_;
  std::string data_;
  std::string keys_;
  int api_port_ = 0;
  int tidewire_port_ = 0;
  int documents_port_ = 0;
  std::unique_ptr<qor::net::Client> http_;
};

TEST_F(EndToEnd, MemberSocketGetsKeelhouseEventsUntilRemoved) {
  auto keelhouse = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, KeelhouseEnv());
  ASSERT_NE(keelhouse, nullptr);
  ASSERT_TRUE(WaitReady(api_port_)) << keelhouse->Wait(1s).value_or(-1) << keelhouse->out() << keelhouse->err();
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto tidewire = ChildProcess::Start(TIDEWIRE_BIN, {}, TidewireEnv());
  ASSERT_NE(tidewire, nullptr);
  ASSERT_TRUE(WaitReady(tidewire_port_)) << tidewire->out();

  const std::string api = Origin(api_port_) + "/api/v1/workspaces/" + std::string(kWorkspace);
  Reply ticket = Send("POST", api + "/realtime/tickets", kMemberToken, "{}");
  ASSERT_EQ(ticket.status, 201) << ticket.body;
  auto v = qor::json::Parse(ticket.body);
  ASSERT_TRUE(v && v->Find("subprotocol")) << ticket.body;

  qor::net::WsClient clients;
  qor::net::WsConnectOptions o;
  o.subprotocols = {v->Find("subprotocol")->string_value()};
  auto ws = clients.Connect(qor::Ctx::Background().WithTimeout(10s),
                            "ws://127.0.0.1:" + std::to_string(tidewire_port_) + "/v1/realtime/ws",
                            o);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto ready = (*ws)->Receive(10s);
  ASSERT_TRUE(ready);
  EXPECT_NE(ready->data.find("\"type\":\"ready\""), std::string::npos) << ready->data;

  Reply wrote = Send("PUT", api + "/custom-screens/screen_e2e/data/metric-01", kOwnerToken,
                     "{\"value\":1,\"version\":1}");
  ASSERT_TRUE(wrote.status >= 200 && wrote.status < 300) << wrote.status << " " << wrote.body;
  auto event = (*ws)->Receive(15s);
  ASSERT_TRUE(event) << tidewire->out();
  EXPECT_NE(event->data.find("\"type\":\"event\""), std::string::npos) << event->data;
  EXPECT_NE(event->data.find(std::string(kWorkspace)), std::string::npos) << event->data;

  Reply removed = Send("DELETE", api + "/members/" + std::string(kMember), kOwnerToken);
  ASSERT_TRUE(removed.status >= 200 && removed.status < 300) << removed.status << " " << removed.body;
  while ((*ws)->Receive(15s)) {
  }
  auto closed = (*ws)->WaitClosed(15s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "access revoked");

  tidewire->Signal(SIGTERM);
  EXPECT_EQ(tidewire->Wait(20s), 0);
  keelhouse->Signal(SIGTERM);
  EXPECT_EQ(keelhouse->Wait(20s), 0);
}


TEST_F(EndToEnd, DeletedDocumentLeavesNoStateBehind) {
  const std::string node = OnPath("node");
  for (const char* dir :
       {"/services/documents/node_modules", "/services/tidewire/testpeers/node_modules"}) {
    if (node.empty() || !std::filesystem::exists(std::string(QOR_SOURCE_DIR) + dir)) {
      GTEST_SKIP() << "node or the npm dependencies are missing (scripts/setup installs them)";
    }
  }
  auto keelhouse = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, KeelhouseEnv());
  ASSERT_NE(keelhouse, nullptr);
  ASSERT_TRUE(WaitReady(api_port_)) << keelhouse->out() << keelhouse->err();
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto tidewire = ChildProcess::Start(TIDEWIRE_BIN, {}, TidewireEnv());
  ASSERT_NE(tidewire, nullptr);
  ASSERT_TRUE(WaitReady(tidewire_port_)) << tidewire->out();
  const std::string server = QOR_SOURCE_DIR "/services/documents/server.mjs";
  auto documents = ChildProcess::Start(node, {server}, DocumentsEnv());
  ASSERT_NE(documents, nullptr);
  ASSERT_TRUE(WaitReady(documents_port_)) << documents->out() << documents->err();

  struct Written {
    std::string id, text;
    std::unique_ptr<ChildProcess> editor;
  };
  Written doomed{CreateDocument("Doomed"), "doomed words " + Random(), nullptr};
  Written kept{CreateDocument("Kept"), "kept words " + Random(), nullptr};
  Written vanishing{CreateDocument("Vanishing"), "vanishing words " + Random(), nullptr};
  for (Written* w : {&doomed, &kept, &vanishing}) {
    w->editor = Edit(node, w->id, w->text);
    ASSERT_NE(w->editor, nullptr);
  }
  ASSERT_TRUE(Eventually([&] {
    return AnyFileHolds(Snapshots(), doomed.text) && AnyFileHolds(Snapshots(), kept.text) &&
           AnyFileHolds(Snapshots(), vanishing.text);
  })) << documents->out();

  Reply deleted = Send("DELETE", Api() + "/documents/" + doomed.id, kOwnerToken);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  // The deletion changes everyone's access, so every editor is closed; only the deleted
  // document's state goes.
  for (Written* w : {&doomed, &kept, &vanishing}) {
    auto closed =
        w->editor->WaitForLine([](const std::string& l) { return Says(l, "closed"); }, 60s);
    EXPECT_TRUE(closed) << w->editor->out() << w->editor->err() << tidewire->out();
    EXPECT_EQ(w->editor->Wait(20s), 0);
  }
  EXPECT_TRUE(Eventually([&] { return !AnyFileHolds(Snapshots(), doomed.text); }))
      << documents->out();
  EXPECT_TRUE(AnyFileHolds(Snapshots(), kept.text));
  EXPECT_TRUE(AnyFileHolds(Snapshots(), vanishing.text));
  EXPECT_EQ(TablesHolding(doomed.text), "");

  // A row that goes while the documents server is down takes its state with it at the next
  // start, before anyone can connect; files that are not snapshots are left alone.
  documents->Signal(SIGTERM);
  EXPECT_EQ(documents->Wait(20s), 0) << documents->out();
  tidewire->Signal(SIGTERM);
  EXPECT_EQ(tidewire->Wait(20s), 0);
  auto pool = Database();
  ASSERT_TRUE(pool);
  auto gone =
      (*pool)->Exec(qor::Ctx::Background(), "DELETE FROM documents WHERE id = $1", {vanishing.id});
  ASSERT_TRUE(gone && *gone == 1);
  const std::string foreign = Snapshots() + "/notes.txt";
  std::ofstream(foreign) << "not a snapshot";
  documents = ChildProcess::Start(node, {server}, DocumentsEnv());
  ASSERT_NE(documents, nullptr);
  ASSERT_TRUE(WaitReady(documents_port_)) << documents->out() << documents->err();
  EXPECT_FALSE(AnyFileHolds(Snapshots(), vanishing.text));
  EXPECT_TRUE(AnyFileHolds(Snapshots(), kept.text));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_EQ(TablesHolding(vanishing.text), "");

  documents->Signal(SIGTERM);
  EXPECT_EQ(documents->Wait(20s), 0) << documents->out();
  keelhouse->Signal(SIGTERM);
  EXPECT_EQ(keelhouse->Wait(20s), 0);
}

}  // namespace
}  // namespace tidewire::cmd
