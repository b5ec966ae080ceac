// The supervisor as the real program with real children: a bundle assembled the way
// scripts/run assembles it, a data directory of its own and a free front port.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keelhouse::nativehost::testing::EndsWithin;
using keelhouse::nativehost::testing::ReadAll;
using keelhouse::nativehost::testing::TempDir;
using qor::proc::testing::ChildProcess;

constexpr auto kReady = 180s;
constexpr const char* kInitdbSays = "The files belonging to this database system";
constexpr auto kStop = 60s;
constexpr const char* kChildren[] = {"database",      "media",     "api",
                                     "collaboration", "connector", "documents"};

// Every process below pid, from /proc.
std::set<pid_t> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if ((ppid == root || out.count(ppid)) && out.insert(pid).second) grew = true;
    }
  }
  return out;
}

std::string Exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// The first descendant whose program has this base name.
pid_t FindChild(pid_t root, std::string_view program) {
  for (pid_t pid : Descendants(root)) {
    if (fs::path(Exe(pid)).filename() == program) return pid;
  }
  return 0;
}

bool AllEnd(const std::set<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (pid_t pid : pids) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!EndsWithin(pid, std::max(left, 1ms))) {
      ADD_FAILURE() << "still running: " << pid << " " << Exe(pid);
      return false;
    }
  }
  return true;
}

std::optional<qor::json::Value> JsonLine(const std::string& line) {
  if (!line.starts_with("{")) return std::nullopt;
  auto v = qor::json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

std::string Msg(const qor::json::Value& v) {
  auto m = v.Find("msg");
  return m ? m->string_value() : "";
}

// A bundle, a data directory and a front port; each Start runs one supervisor.
class Supervisor : public ::testing::Test {
 public:
  // Another user (the database's, when run as root) reaches only what everyone may traverse.
  Supervisor() : root_(0755) {}

  static void SetUpTestSuite() {
    bundle_ = new TempDir(0755);
    auto made = ChildProcess::Start("/bin/bash",
                                    {std::string(QOR_SOURCE_DIR) + "/scripts/bundle",
                                     QOR_BUILD_DIR, bundle_->path()},
                                    {"PATH=/usr/local/bin:/usr/bin:/bin"});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->Wait(60s), 0) << made->err();
  }
  static void TearDownTestSuite() {
    delete bundle_;
    bundle_ = nullptr;
  }
  void SetUp() override {
    data_ = root_ / "data";
    port_ = qor::proc::testing::FreePort();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    auto client = qor::net::Client::Create({});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  std::vector<std::string> Args(const std::string& bundle = "") const {
    return {"--data-dir", data_, "--bundle-dir", bundle.empty() ? bundle_->path() : bundle,
            "--listen", "127.0.0.1:" + std::to_string(port_)};
  }
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args = {}) {
    if (args.empty()) args = Args();
    return ChildProcess::Start(KEELHOUSE_BIN, args,
                               {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root_.path(),
                                "QOR_TEST_ONLY_IN_SUPERVISOR=secret-of-the-parent"});
  }
  // The "QOR Server ready" line, or a failure with what the supervisor said.
  qor::json::Value WaitReady(ChildProcess& p) {
    auto line = p.WaitForLine(
        [](const std::string& l) {
          auto v = JsonLine(l);
          return v && (Msg(*v) == "QOR Server ready" || Msg(*v) == "QOR Server stopped");
        },
        kReady);
    EXPECT_TRUE(line) << p.out() << p.err() << Logs();
    if (!line) return {};
    auto v = JsonLine(*line);
    EXPECT_EQ(Msg(*v), "QOR Server ready") << *line << "\n" << Logs();
    return *v;
  }
  // The exit status and the last JSON line.
  std::pair<std::optional<int>, qor::json::Value> WaitStopped(ChildProcess& p) {
    auto status = p.Wait(kStop);
    qor::json::Value last;
    for (const std::string& l : p.OutLines()) {
      if (auto v = JsonLine(l)) last = *v;
    }
    return {status, last};
  }
  std::string Logs() const {
    std::string out;
    for (const char* c : kChildren) {
      const std::string text = ReadAll(data_ + "/logs/" + c + ".log");
      out += std::string("--- ") + c + ".log (last part)\n" +
             text.substr(text.size() > 2000 ? text.size() - 2000 : 0) + "\n";
    }
    return out;
  }
  std::map<std::string, std::uintmax_t> LogSizes() const {
    std::map<std::string, std::uintmax_t> sizes;
    for (const char* c : kChildren) {
      std::error_code ec;
      sizes[c] = fs::file_size(data_ + "/logs/" + c + ".log", ec);
    }
    return sizes;
  }
  std::string Enrollment() const {
    auto v = qor::json::Parse(ReadAll(data_ + "/installation.json"));
    return v && v->Find("Enrollment") ? v->Find("Enrollment")->string_value() : "";
  }

  qor::net::ClientResponse Call(const std::string& method, const std::string& path,
                                const std::string& body = "", const std::string& token = "",
                                qor::net::HeaderFields headers = {}) {
    qor::net::ClientRequest req;
    req.method = method;
    req.url = origin_ + path;
    req.body = body;
    req.headers = std::move(headers);
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    auto r = client_->Do(qor::Ctx::Background().WithTimeout(30s), req);
    EXPECT_TRUE(r) << method << " " << path << ": " << r.error().Message();
    return r ? *r : qor::net::ClientResponse{};
  }
  struct Admin {
    std::optional<int> status;
    std::string out, err;
  };
  Admin Workspace(std::vector<std::string> args) {
    if (!args.empty()) args.push_back("--data-dir=" + data_);
    args.insert(args.begin(), "workspace");
    auto p = ChildProcess::Start(KEELHOUSE_BIN, args, {"HOME=" + root_.path()});
    if (!p) return {};
    auto status = p->Wait(60s);
    return {status, p->out(), p->err()};
  }

  int port() const { return port_; }

 protected:
  static TempDir* bundle_;
  TempDir root_;
  std::string data_;
  int port_ = 0;
  std::string origin_;
  std::unique_ptr<qor::net::Client> client_;
};

TempDir* Supervisor::bundle_ = nullptr;

// Through the front listener only: an account made with the printed code, a workspace made
// by the administration command, and a profile change arriving on tidewire's socket.
void EndToEnd(Supervisor& s, const std::string& code, std::string* workspace_id);

TEST_F(Supervisor, FirstStartSecondStartAndStops) {
  // First start.
  auto first = Start();
  ASSERT_TRUE(first);
  auto ready = WaitReady(*first);
  ASSERT_TRUE(ready.is_object());
  ASSERT_NE(ready.Find("origin"), nullptr) << first->out();
  EXPECT_EQ(ready.Find("origin")->string_value(), origin_);
  EXPECT_EQ(ready.Find("deployment")->string_value(), "local");
  const std::string code = Enrollment();
  ASSERT_EQ(code.size(), 43u);
  const std::string banner = "QOR \xe2\x80\x94 Quiet Orbit Relay\nServer: " + origin_ +
                             "\nData: " + data_ + "\nServer access code: " + code + "\n";
  const std::string out = first->out();
  const auto at = out.find(banner);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(at, out.find("\"QOR Server ready\""));
  // initdb ran, with its output on the supervisor's own.
  EXPECT_NE(out.find(kInitdbSays), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(data_ + "/database/PG_VERSION"));
  auto installation = qor::json::Parse(ReadAll(data_ + "/installation.json"));
  ASSERT_TRUE(installation);
  EXPECT_EQ(installation->members().size(), 13u);
  const std::string installation_text = ReadAll(data_ + "/installation.json");

  const pid_t supervisor = first->pid();
  if (::geteuid() == 0) {
    const pid_t pg = FindChild(supervisor, "postgres");
    ASSERT_NE(pg, 0);
    const std::string status = ReadAll("/proc/" + std::to_string(pg) + "/status");
    EXPECT_EQ(status.find("\nUid:\t0\t"), std::string::npos) << status;
  }
  // Only the listed variables reach a child.
  const pid_t api = FindChild(supervisor, "keelhouse");
  ASSERT_NE(api, 0);
  const std::string environ = ReadAll("/proc/" + std::to_string(api) + "/environ");
  EXPECT_EQ(environ.find("QOR_TEST_ONLY_IN_SUPERVISOR"), std::string::npos);
  EXPECT_NE(environ.find("QOR_DATA_DIR=" + data_), std::string::npos);

  // A second supervisor on the same address fails at binding and writes nothing.
  {
    const std::string other = root_ / "other-data";
    auto args = Args();
    args[1] = other;
    auto second = Start(args);
    ASSERT_TRUE(second);
    auto [status, last] = WaitStopped(*second);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Msg(last), "QOR Server stopped");
    EXPECT_NE(last.Find("error")->string_value().find("already in use"), std::string::npos)
        << second->out();
    EXPECT_FALSE(fs::exists(other));
  }

  std::string workspace_id;
  EndToEnd(*this, code, &workspace_id);
  if (HasFatalFailure()) return;

  // The code is for the console alone.
  for (const char* c : kChildren) {
    EXPECT_EQ(ReadAll(data_ + "/logs/" + c + ".log").find(code), std::string::npos) << c;
  }
  for (const std::string& l : first->OutLines()) {
    if (JsonLine(l)) {
      EXPECT_EQ(l.find(code), std::string::npos) << l;
    }
  }

  const std::set<pid_t> children = Descendants(supervisor);
  EXPECT_GE(children.size(), 6u);
  const auto sizes = LogSizes();
  first->Signal(SIGTERM);
  auto [status, last] = WaitStopped(*first);
  EXPECT_EQ(status, 0) << first->out();
  AllEnd(children, 5s);

  // Second start: no initdb, the same secrets, the same database, longer logs.
  auto again = Start();
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitReady(*again).is_object());
  EXPECT_EQ(again->out().find(kInitdbSays), std::string::npos) << again->out();
  EXPECT_EQ(ReadAll(data_ + "/installation.json"), installation_text);
  EXPECT_NE(again->out().find("Server access code: " + code + "\n"), std::string::npos);
  auto listed = Workspace({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(workspace_id), std::string::npos) << listed.out;
  const auto grown = LogSizes();
  for (const char* c : kChildren) EXPECT_GT(grown.at(c), sizes.at(c)) << c;
  const std::set<pid_t> second_children = Descendants(again->pid());
  again->Signal(SIGINT);
  EXPECT_EQ(WaitStopped(*again).first, 0);
  AllEnd(second_children, 5s);

  // With the database stopped the administration command says so.
  auto stopped = Workspace({"list"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.err == "QOR Server must be running for workspace administration\n" ||
              stopped.err == "local database unavailable; start QOR Server first\n")
      << stopped.err;

  // New secrets against the old cluster.
  fs::remove(data_ + "/installation.json");
  auto lost = Start();
  ASSERT_TRUE(lost);
  auto [lost_status, lost_last] = WaitStopped(*lost);
  EXPECT_EQ(lost_status, 1);
  EXPECT_EQ(Msg(lost_last), "QOR Server stopped");
  EXPECT_EQ(lost_last.Find("error")->string_value(), "database not ready");
}

void EndToEnd(Supervisor& s, const std::string& code, std::string* workspace_id) {
  auto root = s.Call("POST", "/", "");
  EXPECT_EQ(root.status(), 200);
  EXPECT_EQ(root.body, R"({"product":"QOR","client":"Use QOR Client to connect to this server"})");

  const std::string password = "correct horse battery staple";
  auto registered = s.Call("POST", "/api/v1/local-auth/register",
                           R"({"email":"ada@example.com","password":")" + password +
                               R"(","name":"Ada","enrollmentKey":")" + code + R"("})");
  ASSERT_EQ(registered.status(), 200) << registered.body;
  auto refused = s.Call("POST", "/api/v1/local-auth/register",
                        R"({"email":"bob@example.com","password":")" + password +
                            R"(","name":"Bob","enrollmentKey":"wrong"})");
  EXPECT_EQ(refused.status(), 401) << refused.body;
  auto login = s.Call("POST", "/api/v1/local-auth/login",
                      R"({"email":"ada@example.com","password":")" + password + R"("})");
  ASSERT_EQ(login.status(), 200) << login.body;
  auto session = qor::json::Parse(login.body);
  ASSERT_TRUE(session && session->Find("accessToken"));
  const std::string token = session->Find("accessToken")->string_value();

  // The administration command against the running system.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case kCases[] = {
      {"no command", {}, 1, "usage: qor-keelhouse workspace create|list|start|stop --data-dir PATH\n"},
      {"unknown owner", {"create", "--owner", "eve@example.com", "--name", "E", "--slug", "eve"}, 1,
       "owner must be an existing account on this QOR Server\n"},
      {"unknown id", {"stop", "--id", "00000000-0000-4000-8000-000000000000"}, 1,
       "workspace not found\n"},
      {"empty list", {"list"}, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = s.Workspace(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(r.out, "{\"items\":[]}\n");
    }
  }
  auto created = s.Workspace({"create", "--owner", "ADA@Example.com", "--name", "Base & <Co>",
                              "--slug", "base", "--timezone", "Europe/Berlin"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("Base \\u0026 \\u003cCo\\u003e"), std::string::npos) << created.out;
  auto ws = qor::json::Parse(created.out);
  ASSERT_TRUE(ws && ws->Find("id"));
  EXPECT_EQ(ws->Find("runtimeStatus")->string_value(), "ready");
  *workspace_id = ws->Find("id")->string_value();
  auto again = s.Workspace({"start", "--id", *workspace_id});
  EXPECT_EQ(again.status, 0) << again.err;

  // A ticket from keelhouse, the socket from tidewire, both through the front.
  auto ticket = s.Call("POST", "/api/v1/workspaces/" + *workspace_id + "/realtime/tickets", "{}",
                       token);
  ASSERT_TRUE(ticket.status() == 200 || ticket.status() == 201) << ticket.status() << ticket.body;
  auto t = qor::json::Parse(ticket.body);
  ASSERT_TRUE(t && t->Find("subprotocol"));
  qor::net::WsClient ws_client;
  qor::net::WsConnectOptions o;
  o.subprotocols = {t->Find("subprotocol")->string_value()};
  qor::net::WsHandshakeResponse handshake;
  auto socket = ws_client.Connect(qor::Ctx::Background().WithTimeout(20s),
                                  "ws://127.0.0.1:" + std::to_string(s.port()) +
                                      "/v1/realtime/ws",
                                  o, &handshake);
  ASSERT_TRUE(socket) << socket.error().Message() << " " << handshake.status << " "
                      << handshake.body;
  auto profile = s.Call("PATCH", "/api/v1/account/profile", R"({"name":"Ada Lovelace"})", token);
  ASSERT_EQ(profile.status(), 200) << profile.body;
  bool arrived = false;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    auto m = (*socket)->Receive(2s);
    if (!m) continue;
    seen += m->data + "\n";
    arrived = m->data.find("user.profile.updated") != std::string::npos;
  }
  EXPECT_TRUE(arrived) << seen;
}

TEST_F(Supervisor, ConnectorExitStopsEveryChild) {
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitReady(*p).is_object());
  const std::set<pid_t> children = Descendants(p->pid());
  const pid_t connector = FindChild(p->pid(), "qor-portlatch");
  ASSERT_NE(connector, 0);
  ASSERT_EQ(::kill(connector, SIGKILL), 0);
  auto [status, last] = WaitStopped(*p);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Msg(last), "QOR Server stopped");
  EXPECT_EQ(last.Find("error")->string_value(), "connector stopped: signal: killed");
  AllEnd(children, 5s);
}

TEST_F(Supervisor, KillingTheSupervisorLeavesNoChild) {
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitReady(*p).is_object());
  const std::set<pid_t> children = Descendants(p->pid());
  for (std::string_view program : {"postgres", "qor-tidewire", "qor-portlatch", "node", "qor-rtc",
                                   "keelhouse", "nats-server"}) {
    EXPECT_NE(FindChild(p->pid(), program), 0) << program;
  }
  p->Signal(SIGKILL);
  EXPECT_EQ(p->Wait(10s), 128 + SIGKILL);
  AllEnd(children, 10s);
}

TEST_F(Supervisor, BundleChecksComeBeforeAnyChild) {
  struct Case {
    const char* name;
    const char* remove;
    const char* error;
  };
  const Case kCases[] = {
      {"media server", "bin/qor-rtc", "bundle missing native runtime: qor-rtc"},
      {"tidewire", "bin/qor-tidewire", "bundle missing native runtime: qor-tidewire"},
      {"python", "python/python", "bundle missing Python runtime"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir bundle(0755);
    fs::copy(bundle_->path(), bundle.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(bundle / c.remove);
    auto p = Start(Args(bundle.path()));
    ASSERT_TRUE(p);
    auto [status, last] = WaitStopped(*p);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last.Find("error")->string_value(), c.error);
    EXPECT_FALSE(fs::exists(data_ + "/installation.json"));
  }
}

}  // namespace
}  // namespace keelhouse::server
