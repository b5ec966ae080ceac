/*
 * Helpers for the supervisor system tests: process-tree lookups through /proc, waiting for
 * processes to end, parsing the supervisor's JSON output lines, and the shared end-to-end
 * scenario. Descendants builds a parent map from each /proc entry's stat file and grows the
 * descendant set until it stops changing; FindChild and the tests' AllEnd snapshots rely on it.
 * EndToEnd drives a running Supervisor only through its front port and the workspace command. It
 * must run after WaitReady, because every step expects live services.
 */
#include "services/keelhouse/cmd/server/supervisor_fixture.hpp"

namespace keelhouse::server {

std::set<pid_t> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto &e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only numeric entries are processes. Entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string stat = ReadAll(e.path() / "stat");
    // The command name in parentheses may itself contain spaces or ')'. The state and parent pid
    // are therefore read after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    // close + 2 skips the ')' and the following space, leaving "STATE PPID ...", for example "S
    // 1234 ...".
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> out;
  // Full passes repeat until none adds a pid, because the map is walked in ascending pid order and
  // a child can have a lower pid than its parent. For example, with root 100, 300 a child of 100,
  // and 200 a child of 300: pass one adds 300, pass two adds 200, and pass three adds nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto &[pid, ppid] : parent) {
      // insert(...).second is true only for a new pid, so pids already known do not keep the loop
      // going.
      if ((ppid == root || out.count(ppid)) && out.insert(pid).second)
        grew = true;
    }
  }
  return out;
}

// The error_code overload does not throw and yields an empty path when the link can't be read.
std::string Exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

pid_t FindChild(pid_t root, std::string_view program) {
  // The std::set is walked in ascending order, so the lowest matching pid wins. The function
  // returns 0 when none matches.
  for (pid_t pid : Descendants(root)) {
    if (fs::path(Exe(pid)).filename() == program)
      return pid;
  }
  return 0;
}

bool AllEnd(const std::set<pid_t> &pids, std::chrono::milliseconds limit) {
  // A single deadline covers the whole set. Each pid gets whatever time remains, at least 1ms, and
  // the first one still running adds a failure and ends the check.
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

std::optional<qor::json::Value> JsonLine(const std::string &line) {
  // This prefix check rejects plain-text output such as banners without parsing. Arrays and other
  // non-object values also give nullopt.
  if (!line.starts_with("{"))
    return std::nullopt;
  auto v = qor::json::Parse(line);
  if (!v || !v->is_object())
    return std::nullopt;
  return *v;
}

std::string Msg(const qor::json::Value &v) {
  auto m = v.Find("msg");
  // Returns an empty string when there is no "msg" member.
  return m ? m->string_value() : "";
}

// Created in SetUpTestSuite and shared by every test of the suite.
TempDir *Supervisor::bundle_ = nullptr;

void EndToEnd(Supervisor &s, const std::string &code,
              std::string *workspace_id) {
  auto root = s.Call("POST", "/", "");
  EXPECT_EQ(root.status(), 200);
  EXPECT_EQ(
      root.body,
      R"({"product":"QOR","client":"Use QOR Client to connect to this server"})");

  const std::string password = "correct horse battery staple";
  auto registered =
      s.Call("POST", "/api/v1/local-auth/register",
             R"({"email":"ada@example.com","password":")" + password +
                 R"(","name":"Ada","enrollmentKey":")" + code + R"("})");
  ASSERT_EQ(registered.status(), 200) << registered.body;
  // Registration with a wrong enrollment key must be refused with 401.
  auto refused =
      s.Call("POST", "/api/v1/local-auth/register",
             R"({"email":"bob@example.com","password":")" + password +
                 R"(","name":"Bob","enrollmentKey":"wrong"})");
  EXPECT_EQ(refused.status(), 401) << refused.body;
  auto login =
      s.Call("POST", "/api/v1/local-auth/login",
             R"({"email":"ada@example.com","password":")" + password + R"("})");
  ASSERT_EQ(login.status(), 200) << login.body;
  auto session = qor::json::Parse(login.body);
  ASSERT_TRUE(session && session->Find("accessToken"));
  const std::string token = session->Find("accessToken")->string_value();

  // The administration command against the running system.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // These cases run before any workspace exists, so "list" must print an empty item list. Error
  // texts must match exactly, trailing newline included.
  const Case kCases[] = {
      {"no command",
       {},
       1,
       "usage: qor-keelhouse workspace create|list|start|stop --data-dir "
       "PATH\n"},
      {"unknown owner",
       {"create", "--owner", "eve@example.com", "--name", "E", "--slug", "eve"},
       1,
       "owner must be an existing account on this QOR Server\n"},
      {"unknown id",
       {"stop", "--id", "00000000-0000-4000-8000-000000000000"},
       1,
       "workspace not found\n"},
      {"empty list", {"list"}, 0, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = s.Workspace(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(r.out, "{\"items\":[]}\n");
    }
  }
  auto created = s.Workspace({"create", "--owner", "ADA@Example.com", "--name",
                              "Base & <Co>", "--slug", "base", "--timezone",
                              "Europe/Berlin"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("Base \\u0026 \\u003cCo\\u003e"),
            std::string::npos)
      << created.out;
  auto ws = qor::json::Parse(created.out);
  ASSERT_TRUE(ws && ws->Find("id"));
  EXPECT_EQ(ws->Find("runtimeStatus")->string_value(), "ready");
  *workspace_id = ws->Find("id")->string_value();
  // Starting a workspace that is already ready must still exit 0.
  auto again = s.Workspace({"start", "--id", *workspace_id});
  EXPECT_EQ(again.status, 0) << again.err;

  // A ticket from keelhouse, the socket from tidewire, both through the front.
  auto ticket = s.Call(
      "POST", "/api/v1/workspaces/" + *workspace_id + "/realtime/tickets", "{}",
      token);
  ASSERT_TRUE(ticket.status() == 200 || ticket.status() == 201)
      << ticket.status() << ticket.body;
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
  ASSERT_TRUE(socket) << socket.error().Message() << " " << handshake.status
                      << " " << handshake.body;
  // A profile change made after the socket opened must arrive on it within 20s. Every frame seen
  // is kept for the failure message.
  auto profile = s.Call("PATCH", "/api/v1/account/profile",
                        R"({"name":"Ada Lovelace"})", token);
  ASSERT_EQ(profile.status(), 200) << profile.body;
  bool arrived = false;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    auto m = (*socket)->Receive(2s);
    if (!m)
      continue;
    seen += m->data + "\n";
    arrived = m->data.find("user.profile.updated") != std::string::npos;
  }
  EXPECT_TRUE(arrived) << seen;
}

} // namespace keelhouse::server
