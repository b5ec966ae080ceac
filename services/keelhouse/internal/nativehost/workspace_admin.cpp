/*
 * Parses a workspace subcommand and its flags, finds the running installation's database through
 * its data directory, and carries out the subcommand over a two-connection pool. The password
 * comes from installation.json. The port comes from the PostgreSQL lock file in the database
 * directory, which must name that same directory. Listing reads rows directly. Create, start and
 * stop each go through setLocalWorkspaceState, which changes the desired state, statuses and
 * generations in one transaction, and then print the workspace re-read from the store. Every
 * failure is returned as a single error whose message is the text for the user.
 */
#include "services/keelhouse/internal/nativehost/workspace_admin.hpp"

#include <filesystem>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/config/secret.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "libs/timefmt/zone.hpp"
#include "services/keelhouse/internal/domain/records.hpp"
#include "services/keelhouse/internal/nativehost/flags.hpp"
#include "services/keelhouse/internal/nativehost/serve.hpp"
#include "services/keelhouse/internal/nativehost/server.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;
using qor::StrCat;

constexpr std::string_view kUsage =
    "usage: qor-keelhouse workspace create|list|start|stop --data-dir PATH";
constexpr std::string_view kCreateUsage =
    "create requires --owner EMAIL, --name NAME and --slug (3-63 lowercase letters, numbers or "
    "hyphens)";
constexpr std::string_view kWorkspaceAdminNotFound = "workspace not found";
constexpr std::string_view kNotManaged = "workspace is not managed by this local server";
// Passed unchanged to CreateWorkspace as max_owned.
constexpr std::int64_t kMaxOwned = 1'000'000;

// The email is compared exactly, so an account is found only when its stored email is in the
// lowercased form ParseCommand gives the owner. The join compares identity ids as text.
constexpr std::string_view kFindOwner =
    "SELECT u.id::text FROM users u JOIN qor_local_accounts a ON a.identity_id::text = "
    "u.identity_id WHERE a.email = $1 LIMIT 1";
// Deleted workspaces are left out. Ties in created_at fall back to id, so the order is the same on
// every run.
constexpr std::string_view kListWorkspaces =
    "SELECT id::text, name, slug, runtime_status::text FROM workspaces WHERE deleted_at IS NULL "
    "ORDER BY created_at, id";
// FOR UPDATE holds the workspace row until the transaction ends. A deleted workspace matches no
// row and so is reported as not found.
constexpr std::string_view kLockWorkspace =
    "SELECT 1 FROM workspaces WHERE id = $1 AND deleted_at IS NULL FOR UPDATE";
// Rows marked legacy_compute are skipped, so a workspace that has only such a row gets
// kNotManaged.
constexpr std::string_view kLockRuntime =
    "SELECT desired_state FROM workspace_runtimes WHERE workspace_id = $1 AND NOT legacy_compute "
    "FOR UPDATE";
// The right-hand sides read the row as it was, so both generations become the raised one.
constexpr std::string_view kSetRuntime =
    "UPDATE workspace_runtimes SET desired_state = $2, status = $3::runtime_status, "
    "generation = generation + 1, observed_generation = generation + 1, "
    "last_reconciled_at = now(), last_error = NULL "
    "WHERE workspace_id = $1 AND NOT legacy_compute";
// This has no deleted_at filter. It runs only after kLockWorkspace found the row live within the
// same transaction.
constexpr std::string_view kSetWorkspaceStatus =
    "UPDATE workspaces SET runtime_status = $2::runtime_status WHERE id = $1";
// Only live agents are raised; deleted ones keep their numbers.
constexpr std::string_view kRaiseAgents =
    "UPDATE agents SET runtime_generation = runtime_generation + 1, version = version + 1 "
    "WHERE workspace_id = $1 AND deleted_at IS NULL";

qor::Error Text(qor::ErrorKind kind, std::string_view message) {
  return qor::Error(kind, std::string(message));
}

// Accepts 3 to 63 characters of lowercase ASCII letters, digits and inner hyphens. For example,
// "mars-base" passes, while "-ab", "ab" and "Base" fail.
bool ValidSlug(std::string_view s) {
  if (s.size() < 3 || s.size() > 63) return false;
  auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!edge(s.front()) || !edge(s.back())) return false;
  for (char c : s) {
    if (!edge(c) && c != '-') return false;
  }
  return true;
}

// Counts runes rather than bytes. The explicit length 3 keeps the NUL in the searched set, which
// the bare literal would drop at its terminator.
bool ValidName(std::string_view s) {
  return !s.empty() && qor::text::CountRunes(s) <= 120 &&
         s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "key='value'" for a libpq connection string.
void AppendConnValue(std::string& out, std::string_view key, std::string_view value) {
  // Entries are separated by a space. A quote or backslash gets a backslash in front, so the
  // password a'b is written as password='a\'b'.
  qor::StrAppend(out, out.empty() ? "" : " ", key, "='");
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

// The path as a cleaned text: no "." or ".." parts, no doubled or trailing "/".
std::string Clean(std::string_view path) {
  // lexically_normal keeps a trailing separator, so the loop strips it, while a lone "/" stays.
  // For example, "/x/./y/" becomes "/x/y".
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

struct Installation {
  std::string database;
};

// A missing or unreadable file means kNotFound. A file that does not decode, or that decodes with
// an empty Database member, means kInvalidArgument. Member names match case-insensitively and the
// last repeated member wins.
qor::Result<std::string> ReadDatabasePassword(const std::string& data_dir) {
  auto content = qor::config::ReadFile(data_dir + "/installation.json", qor::config::kSecretFileCap);
  if (!content) {
    return qor::Fail(Text(qor::ErrorKind::kNotFound, "installation not found; start QOR Server first"));
  }
  Installation inst;
  qor::json::DecodeOptions opts;
  opts.unknown_members = qor::json::UnknownMembers::kIgnore;
  opts.member_names = qor::json::MemberNames::kIgnoreCaseExactPreferred;
  opts.repeated_members = qor::json::RepeatedMembers::kLastWins;
  auto decoded = qor::json::DecodeObject(*content, opts, [&](qor::json::ObjectReader& o) {
    o.Field("Database", inst.database);
  });
  if (!decoded || inst.database.empty()) {
    return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, "invalid local installation"));
  }
  return inst.database;
}

qor::Result<int> ReadDatabasePort(const std::string& data_dir) {
  const fs::path database = fs::path(data_dir) / "database";
  // The PostgreSQL lock file puts the data directory on its second line and the port on its
  // fourth. Without the file, the server counts as not running.
  auto content = qor::config::ReadFile((database / "postmaster.pid").string(), 1 << 20);
  if (!content) {
    return qor::Fail(Text(qor::ErrorKind::kUnavailable,
                          "QOR Server must be running for workspace administration"));
  }
  std::vector<std::string_view> lines;
  std::string_view rest = *content;
  // Splits on '\n'. A trailing newline yields a final empty entry, so "4242\n/d\n17\n5432\n" gives
  // five entries with "5432" at index 3.
  for (;;) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Both paths are cleaned before the comparison, so a lock file written for another directory is
  // rejected instead of pointing the command at the wrong server.
  if (lines.size() < 4 || Clean(lines[1]) != Clean(database.string())) {
    return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, "invalid local database state"));
  }
  std::string_view digits = lines[3];
  int port = 0;
  // At most five digits are accepted, so the value cannot overflow an int. A non-digit clears ok
  // but the loop goes on, and the number is then discarded.
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    port = port * 10 + (c - '0');
  }
  if (!ok || port < 1 || port > 65535) {
    return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, "invalid local database port"));
  }
  return port;
}

// Passes the whole JSON value and its line break to output in a single call.
void WriteWorkspace(const std::function<void(std::string_view)>& output,
                    const domain::Workspace& ws) {
  std::string out;
  qor::json::Writer w(out);
  domain::WriteJson(w, ws);
  out += '\n';
  output(out);
}

struct Command {
  std::string word;
  std::string data_dir, owner, name, slug, timezone, id;
};

// The first argument must be the subcommand, and the flags follow it. Leftover positional
// arguments are an error.
qor::Result<Command> ParseCommand(std::span<const std::string> args,
                                  const std::function<void(std::string_view)>& output,
                                  const AdminOptions& options) {
  if (args.empty()) return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, kUsage));
  Command c;
  c.word = args.front();
  if (c.word != "create" && c.word != "list" && c.word != "start" && c.word != "stop") {
    return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, "unknown workspace command"));
  }
  // The default data directory is the user config directory plus "/QOR/server". When the config
  // directory cannot be found, the default is empty.
  auto config = UserConfigDir(options.getenv ? options.getenv : ProcessEnv);
  FlagSet flags(StrCat("QOR Server workspace ", c.word), output);
  flags.String("data-dir", &c.data_dir, config ? StrCat(*config, "/QOR/server") : "",
               "Running server's persistent data directory");
  flags.String("owner", &c.owner, "", "Existing local account email (required for create)");
  flags.String("name", &c.name, "", "Workspace name");
  flags.String("slug", &c.slug, "", "Workspace URL name");
  flags.String("timezone", &c.timezone, "UTC", "Workspace IANA timezone");
  flags.String("id", &c.id, "", "Workspace ID (required for start/stop)");
  auto rest = flags.Parse(args.subspan(1));
  if (!rest) return qor::Fail(rest.error());
  if (!rest->empty()) {
    return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, "unexpected workspace arguments"));
  }
  // Owner, name, slug and timezone are normalized and checked only for create. The other
  // subcommands accept these flags and ignore them.
  if (c.word == "create") {
    c.owner = qor::text::ToLower(qor::text::TrimSpace(c.owner));
    c.name = std::string(qor::text::TrimSpace(c.name));
    c.slug = std::string(qor::text::TrimSpace(c.slug));
    if (c.owner.empty() || !ValidName(c.name) || !ValidSlug(c.slug)) {
      return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, kCreateUsage));
    }
    if (!qor::timefmt::LoadZone(c.timezone)) {
      return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, "invalid IANA timezone"));
    }
  }
  if ((c.word == "start" || c.word == "stop") && c.id.empty()) {
    return qor::Fail(Text(qor::ErrorKind::kInvalidArgument, "start/stop requires --id"));
  }
  // Empty here means either that no config directory was found, which returns its error, or that
  // an empty --data-dir was given, which means the working directory.
  if (c.data_dir.empty()) {
    if (!config) return qor::Fail(config.error());
    c.data_dir = ".";
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(c.data_dir, ec);
  if (ec) return qor::Fail(qor::ErrorKind::kUnavailable, StrCat("abs ", c.data_dir, ": ", ec.message()));
  // Stored absolute and cleaned so that ReadDatabasePort can compare it with the lock file's line.
  c.data_dir = Clean(absolute.string());
  return c;
}

qor::Status Run(const Command& c, qor::pg::Pool& pool, const qor::Ctx& ctx,
                const std::function<void(std::string_view)>& output) {
  // Pinging first turns any connection problem into the single "start QOR Server first" message.
  if (auto ping = pool.Ping(ctx); !ping) {
    return qor::Fail(Text(qor::ErrorKind::kUnavailable,
                          "local database unavailable; start QOR Server first"));
  }
  store::Postgres db(pool);
  if (c.word == "list") {
    auto rows = pool.Query(ctx, kListWorkspaces);
    if (!rows) return qor::Fail(rows.error());
    std::string out;
    qor::json::Writer w(out);
    w.BeginObject().Key("items").BeginArray();
    // Keys are written in alphabetical order, which is why column 3 comes before column 2.
    for (const auto& row : *rows) {
      w.BeginObject();
      w.Key("id").String(row.Text(0));
      w.Key("name").String(row.Text(1));
      w.Key("runtimeStatus").String(row.Text(3));
      w.Key("slug").String(row.Text(2));
      w.EndObject();
    }
    w.EndArray().EndObject();
    out += '\n';
    output(out);
    return qor::Ok();
  }
  std::string id = c.id;
  // Create and start both want "Running"; only stop wants "Stopped".
  std::string_view desired = c.word == "stop" ? "Stopped" : "Running";
  if (c.word == "create") {
    auto owner = pool.Query(ctx, kFindOwner, {c.owner});
    if (!owner) return qor::Fail(owner.error());
    if (owner->empty()) {
      return qor::Fail(Text(qor::ErrorKind::kNotFound,
                            "owner must be an existing account on this QOR Server"));
    }
    store::CreateWorkspaceParams p;
    p.owner_user_id = std::string(owner->at(0).Text(0));
    p.name = c.name;
    p.slug = c.slug;
    p.client_timezone = c.timezone;
    p.max_owned = kMaxOwned;
    p.runtime_environment = "production";
    // The store's error is returned as it is; for example, a taken slug gives "conflict:
    // workspaces_slug_key".
    auto created = store::CreateWorkspace(db, ctx, p);
    if (!created) return qor::Fail(created.error());
    id = created->id;
  }
  // A new workspace goes through the same setter, which writes only when the stored desired state
  // differs.
  if (auto st = setLocalWorkspaceState(ctx, pool, id, desired); !st) return st;
  // Read back after the commit, so the printed runtimeStatus is the one just set.
  auto ws = store::GetWorkspace(db, ctx, id);
  if (!ws) return qor::Fail(ws.error());
  WriteWorkspace(output, *ws);
  return qor::Ok();
}

}  // namespace

// The installation password is read before the port. A missing installation.json is therefore
// reported before a stopped server.
qor::Status AdminWorkspace(std::span<const std::string> args,
                           const std::function<void(std::string_view)>& output,
                           const AdminOptions& options) {
  auto command = ParseCommand(args, output, options);
  if (!command) return qor::Fail(command.error());
  auto password = ReadDatabasePassword(command->data_dir);
  if (!password) return qor::Fail(password.error());
  auto port = ReadDatabasePort(command->data_dir);
  if (!port) return qor::Fail(port.error());

  // One 30-second deadline covers every database call Run makes.
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(std::chrono::seconds(30));
  std::string conninfo;
  AppendConnValue(conninfo, "host", "127.0.0.1");
  AppendConnValue(conninfo, "port", std::to_string(*port));
  AppendConnValue(conninfo, "user", "qor");
  AppendConnValue(conninfo, "password", *password);
  AppendConnValue(conninfo, "dbname", options.database);
  AppendConnValue(conninfo, "sslmode", "disable");
  AppendConnValue(conninfo, "connect_timeout", "10");
  // The key='value' string from AppendConnValue is handed to ParsePoolURL as it is.
  auto config = qor::pg::ParsePoolURL(conninfo);
  if (!config) {
    return qor::Fail(Text(qor::ErrorKind::kUnavailable, "cannot connect to this local installation"));
  }
  config->options.max_conns = 2;
  auto pool = qor::pg::Pool::Create(*config);
  if (!pool) {
    return qor::Fail(Text(qor::ErrorKind::kUnavailable, "cannot connect to this local installation"));
  }
  qor::Status st = Run(*command, **pool, ctx, output);
  (*pool)->Close();
  return st;
}

// Locks the workspace row first and the runtime row second.
qor::Status setLocalWorkspaceState(const qor::Ctx& ctx, qor::pg::Pool& pool, std::string_view id,
                                   std::string_view desired) {
  auto tx = pool.Begin(ctx);
  if (!tx) return qor::Fail(tx.error());
  auto locked = tx->Query(ctx, kLockWorkspace, {id});
  if (!locked) {
    // An id that is not a UUID makes the comparison fail with a malformed-value error, which is
    // reported like a missing workspace.
    if (qor::pg::IsMalformedValue(locked.error())) {
      return qor::Fail(Text(qor::ErrorKind::kNotFound, kWorkspaceAdminNotFound));
    }
    return qor::Fail(locked.error());
  }
  if (locked->empty()) return qor::Fail(Text(qor::ErrorKind::kNotFound, kWorkspaceAdminNotFound));
  auto runtime = tx->Query(ctx, kLockRuntime, {id});
  if (!runtime) return qor::Fail(runtime.error());
  if (runtime->empty()) return qor::Fail(Text(qor::ErrorKind::kNotFound, kNotManaged));
  // Already in the desired state: commits without writing anything, so neither generations nor the
  // workspace's updated_at move.
  if (runtime->at(0).Text(0) == desired) return tx->Commit(ctx);
  // "Stopped" maps to "stopped", and every other desired state maps to "ready".
  const std::string_view status = desired == "Stopped" ? "stopped" : "ready";
  auto changed = tx->Exec(ctx, kSetRuntime, {id, desired, status});
  if (!changed) return qor::Fail(changed.error());
  // The row locked above should be updated exactly once. Any other count is treated as not
  // managed.
  if (*changed != 1) return qor::Fail(Text(qor::ErrorKind::kNotFound, kNotManaged));
  if (auto ws = tx->Exec(ctx, kSetWorkspaceStatus, {id, status}); !ws) return qor::Fail(ws.error());
  if (auto agents = tx->Exec(ctx, kRaiseAgents, {id}); !agents) return qor::Fail(agents.error());
  return tx->Commit(ctx);
}

}  // namespace keelhouse::nativehost
