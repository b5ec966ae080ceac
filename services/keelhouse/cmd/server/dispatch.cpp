/*
 * Turns the command line into a mode and its arguments, then runs that mode and turns its status
 * into an exit code. Dispatch looks only at the first argument. RunMode reports a failure in one
 * of two ways: the workspace and sandbox modes write one line to standard error, and the API and
 * supervisor modes log it through a fresh Logger.
 */
#include "services/keelhouse/cmd/server/dispatch.hpp"

#include <unistd.h>

#include <cerrno>

#include "libs/base/result.hpp"
#include "libs/config/config.hpp"
#include "libs/log/log.hpp"
#include "services/keelhouse/cmd/server/run.hpp"
#include "services/keelhouse/internal/nativehost/sandbox.hpp"
#include "services/keelhouse/internal/nativehost/serve.hpp"
#include "services/keelhouse/internal/nativehost/workspace_admin.hpp"

namespace keelhouse::server {
namespace {

// Keeps writing until the whole text is out, because write may accept only part of it. It retries
// after EINTR and returns silently on any other error or on a zero-byte write, so output can be
// cut short without notice.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Maps a Status to the exit code: 0 on success, 1 after one error line on standard error.
int ReportOnStderr(const qor::Status& st) {
  if (st) return 0;
  WriteAll(STDERR_FILENO, st.error().Message() + "\n");
  return 1;
}

}  // namespace

Invocation Dispatch(std::span<const std::string> args) {
  if (!args.empty()) {
    const std::string& first = args.front();
    // Builds the arguments after the first one. It is a lambda so that the copy is made only for
    // the modes that pass arguments on.
    auto rest = [&] { return std::vector<std::string>(args.begin() + 1, args.end()); };
    if (first == "workspace") return {Mode::kWorkspace, rest()};
    if (first == "--internal-sandbox") return {Mode::kSandbox, rest()};
    // The API mode takes nothing from the command line, so anything after the flag is dropped.
    if (first == "--internal-api") return {Mode::kAPI, {}};
    if (first == "serve") return {Mode::kSupervisor, rest()};
  }
  // Reached with no arguments or an unrecognised first word; the supervisor gets every argument
  // unchanged.
  return {Mode::kSupervisor, std::vector<std::string>(args.begin(), args.end())};
}

int RunMode(const Invocation& inv) {
  switch (inv.mode) {
    case Mode::kWorkspace:
      return ReportOnStderr(nativehost::AdminWorkspace(
          inv.args, [](std::string_view text) { WriteAll(STDOUT_FILENO, text); }));
    case Mode::kSandbox:
      return ReportOnStderr(nativehost::EnterSandbox(inv.args));
    case Mode::kAPI: {
      const qor::log::Logger logger;
      if (qor::Status st = Run(logger, qor::config::Env::Process()); !st) {
        logger.Error("keelhouse stopped", {{"error", st.error()}});
        return 1;
      }
      return 0;
    }
    case Mode::kSupervisor: {
      const qor::log::Logger logger;
      if (qor::Status st = nativehost::ServeExecutable(logger, inv.args); !st) {
        logger.Error("QOR Server stopped", {{"error", st.error()}});
        return 1;
      }
      return 0;
    }
  }
  // Only reached if inv.mode holds a value outside the enum's four cases.
  return 1;
}

}  // namespace keelhouse::server
