// The message broker dying under a running installation: the installation stops
// instead of acknowledging writes it cannot deliver, and a restart on the same
// data directory delivers every write it acknowledged.

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "services/keelhouse/cmd/server/supervisor_fixture.hpp"

namespace keelhouse::server {
namespace {

// The password that EndToEnd registers. Login reuses it to get a fresh token on each start.
const std::string kPassword = "correct horse battery staple";
// The substring of the frame a socket sends once it is open. Receive stops at this frame, and the
// test reads the replay cursor from it.
const std::string kReadyFrame = "\"type\":\"ready\"";

// Returns the text between the first `from` and the next `to` after it, or empty when either is
// absent. For example, Between("a=1;b", "a=", ";") finds start 0 and end 3, and returns substr(2,
// 1), which is "1".
std::string Between(const std::string &text, const std::string &from,
                    const std::string &to) {
  const auto start = text.find(from);
  if (start == std::string::npos)
    return "";
  // The search for `to` starts after the end of `from`, so a `to` that sits inside or before
  // `from` cannot cut the result short.
  const auto end = text.find(to, start + from.size());
  return end == std::string::npos
             ? ""
             : text.substr(start + from.size(), end - start - from.size());
}

class SupervisorBroker : public Supervisor {
protected:
  // Logs in with the account EndToEnd registered. A failed login records a non-fatal failure and
  // returns an empty token, so the failure also shows up in later calls.
  std::string Login() {
    auto login = Call("POST", "/api/v1/local-auth/login",
                      R"({"email":"ada@example.com","password":")" + kPassword +
                          R"("})");
    EXPECT_EQ(login.status(), 200) << login.body;
    auto session = qor::json::Parse(login.body);
    return session && session->Find("accessToken")
               ? session->Find("accessToken")->string_value()
               : "";
  }

  // A realtime socket of the workspace from the cursor (empty: from now on).
  std::shared_ptr<qor::net::WebSocket> Socket(const std::string &token,
                                              const std::string &workspace_id,
                                              const std::string &cursor) {
    // An empty cursor sends an empty object. Otherwise the cursor is embedded as the replay start.
    const std::string body =
        cursor.empty() ? "{}" : R"({"cursor":")" + cursor + R"("})";
    auto ticket =
        Call("POST", "/api/v1/workspaces/" + workspace_id + "/realtime/tickets",
             body, token);
    EXPECT_TRUE(ticket.status() == 200 || ticket.status() == 201)
        << ticket.status() << ticket.body;
    auto t = qor::json::Parse(ticket.body);
    // Without a subprotocol there is nothing to connect with. Returning null lets the caller's
    // ASSERT_NE stop the test.
    if (!t || !t->Find("subprotocol"))
      return nullptr;
    qor::net::WsConnectOptions o;
    // The ticket's subprotocol is the only thing carried from the ticket call into the handshake.
    o.subprotocols = {t->Find("subprotocol")->string_value()};
    auto socket = ws_client_.Connect(
        qor::Ctx::Background().WithTimeout(20s),
        "ws://127.0.0.1:" + std::to_string(port()) + "/v1/realtime/ws", o);
    EXPECT_TRUE(socket) << socket.error().Message();
    return socket ? *socket : nullptr;
  }

  // Frames until one holds `until` (included).
  static std::vector<std::string> Receive(qor::net::WebSocket &socket,
                                          const std::string &until) {
    std::vector<std::string> frames;
    // There is one 30-second budget, and each receive waits at most 2s. A silent socket therefore
    // ends the loop after about 32s with whatever frames arrived, possibly none.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = socket.Receive(2s);
      if (!m)
        continue;
      frames.push_back(m->data);
      // The matching frame is kept as the last element. If the deadline passes first,
      // frames.back() is simply the last frame received.
      if (m->data.find(until) != std::string::npos)
        break;
    }
    return frames;
  }
  static bool Holds(const std::vector<std::string> &frames,
                    const std::string &text) {
    for (const std::string &f : frames) {
      if (f.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

  // A profile change; true when the API acknowledged it, nullopt when nothing
  // answered any more.
  std::optional<bool> Rename(const std::string &token,
                             const std::string &name) {
    // The request is built by hand rather than through Call. Call records a failure whenever no
    // response comes, while here no response is the expected sign that the installation stopped.
    qor::net::ClientRequest req;
    req.method = "PATCH";
    req.url = origin_ + "/api/v1/account/profile";
    req.body = R"({"name":")" + name + R"("})";
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + token}};
    auto r = client_->Do(qor::Ctx::Background().WithTimeout(10s), req);
    if (!r)
      return std::nullopt;
    // Any answer other than 200 counts as answered but not acknowledged. Such a write is not
    // expected after the restart.
    return r->status() == 200;
  }

  // Outbox rows not yet published, counted by psql against the running
  // installation's database; -1 when the query failed.
  int UnpublishedOutboxRows(pid_t supervisor) {
    // The database URL comes from the API child's environment in /proc. Entries there are
    // NUL-separated, so a NUL ends the value.
    const pid_t api = FindChild(supervisor, "keelhouse");
    const std::string environ =
        ReadAll("/proc/" + std::to_string(api) + "/environ");
    const std::string url =
        Between(environ, "DATABASE_URL=", std::string(1, '\0'));
    const std::string password = Between(url, "postgres://qor:", "@");
    const std::string db_port = Between(url, "@127.0.0.1:", "/");
    auto psql =
        ChildProcess::Start("/usr/bin/psql",
                            {"-X", "-A", "-t", "-c",
                             "SELECT count(*) FROM collaboration_event_outbox "
                             "WHERE published_at IS NULL",
                             "host=127.0.0.1 port=" + db_port +
                                 " user=qor dbname=qor sslmode=disable"},
                            {"PATH=/usr/bin:/bin", "PGPASSWORD=" + password});
    // A failed start or a nonzero exit gives -1, which the caller's polling loop treats as not yet
    // drained.
    if (!psql || psql->Wait(30s) != 0)
      return -1;
    return std::atoi(psql->out().c_str());
  }

  qor::net::WsClient ws_client_;
};

TEST_F(SupervisorBroker, DeadBrokerStopsTheInstallationAndARestartDelivers) {
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitReady(*first).is_object());
  std::string workspace_id;
  // EndToEnd creates the account and workspace and fills workspace_id. A fatal failure inside it
  // only returns from EndToEnd, hence the HasFatalFailure check here.
  EndToEnd(*this, Enrollment(), &workspace_id);
  if (HasFatalFailure())
    return;
  const std::string token = Login();
  auto before = Socket(token, workspace_id, "");
  ASSERT_NE(before, nullptr);
  // The ready frame's cursor marks a point before every write below. The socket after the restart
  // replays from it.
  const auto opened = Receive(*before, kReadyFrame);
  ASSERT_FALSE(opened.empty());
  auto ready = qor::json::Parse(opened.back());
  ASSERT_TRUE(ready && ready->Find("cursor")) << opened.back();
  const std::string cursor = ready->Find("cursor")->string_value();
  before.reset();

  // The snapshot is taken before the kill, so AllEnd later covers every child of the first run,
  // including the broker.
  const std::set<pid_t> children = Descendants(first->pid());
  const pid_t broker = FindChild(first->pid(), "nats-server");
  ASSERT_NE(broker, 0);
  // SIGKILL matches the "signal: killed" text that is expected in the collaboration log.
  ASSERT_EQ(::kill(broker, SIGKILL), 0);
  // Writes go on until the installation stops answering; each acknowledged
  // one must survive.
  std::vector<std::string> acknowledged;
  // The loop allows at most 2000 writes. It normally ends earlier, when Rename returns nullopt
  // because nothing answers any more.
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "Ada written " + std::to_string(i);
    auto answered = Rename(token, name);
    if (!answered)
      break;
    // Only 200 answers are recorded. These are the writes the restarted installation must deliver.
    if (*answered)
      acknowledged.push_back(name);
  }

  // Zero acknowledged writes is allowed. The count is recorded only so that runs can be compared.
  RecordProperty("acknowledged_after_the_kill",
                 static_cast<int>(acknowledged.size()));

  auto [status, last] = WaitStopped(*first);
  EXPECT_EQ(status, 1) << first->out();
  EXPECT_EQ(Msg(last), "QOR Server stopped");
  ASSERT_NE(last.Find("error"), nullptr) << first->out();
  EXPECT_EQ(last.Find("error")->string_value(),
            "collaboration stopped: exit status 1");
  // One 5-second deadline is shared across every pid in the snapshot.
  AllEnd(children, 5s);
  const std::string tidewire_log = ReadAll(data_ + "/logs/collaboration.log");
  EXPECT_NE(tidewire_log.find("\"msg\":\"tidewire stopped unexpectedly\","
                              "\"error\":\"native event bus stopped: "
                              "signal: killed\""),
            std::string::npos)
      << tidewire_log;

  // The same data directory again: the outbox drains, and a socket from the
  // cursor before the kill gets every acknowledged write, then live ones.
  auto again = Start();
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitReady(*again).is_object());
  // The count starts at -1 so the loop runs. It polls up to 100 times, 200ms apart, until the
  // outbox reports 0 unpublished rows.
  int unpublished = -1;
  for (int i = 0; i < 100 && unpublished != 0; ++i) {
    unpublished = UnpublishedOutboxRows(again->pid());
    if (unpublished != 0)
      std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(unpublished, 0);
  const std::string token_again = Login();
  auto after = Socket(token_again, workspace_id, cursor);
  ASSERT_NE(after, nullptr);
  // caught_up holds frames only up to and including the ready frame. Each acknowledged name must
  // therefore be among the frames sent before or with it.
  const auto caught_up = Receive(*after, kReadyFrame);
  for (const std::string &name : acknowledged) {
    EXPECT_TRUE(Holds(caught_up, "\"name\":\"" + name + "\"")) << name;
  }
  // A write after the restart must be acknowledged and then arrive live on the same socket.
  ASSERT_EQ(Rename(token_again, "Ada after the restart"), true);
  EXPECT_TRUE(Holds(Receive(*after, "Ada after the restart"),
                    "\"name\":\"Ada after the restart\""));

  // Stopping with SIGTERM must end with status 0, unlike the failure stop above.
  const std::set<pid_t> second_children = Descendants(again->pid());
  again->Signal(SIGTERM);
  EXPECT_EQ(WaitStopped(*again).first, 0);
  AllEnd(second_children, 5s);
}

} // namespace
} // namespace keelhouse::server
