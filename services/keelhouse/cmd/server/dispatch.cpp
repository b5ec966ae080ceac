#include "services/keelhouse/cmd/server/dispatch.hpp"

#include <unistd.h>

#include "libs/base/result.hpp"
#include "libs/config/config.hpp"
#include "libs/log/log.hpp"
#include "services/keelhouse/cmd/server/run.hpp"

namespace keelhouse::server {
namespace {

// The modes that later parts of the program bring; until then each refuses plainly.
qor::Status AdminWorkspace(std::span<const std::string> /*args*/) {
  return qor::Fail(qor::ErrorKind::kUnavailable,
                   "workspace administration is not available yet in this build");
}

qor::Status EnterSandbox(std::span<const std::string> /*args*/) {
  return qor::Fail(qor::ErrorKind::kUnavailable,
                   "the sandbox launcher is not available yet in this build");
}

qor::Status ServeExecutable(const qor::log::Logger& /*logger*/,
                            std::span<const std::string> /*args*/) {
  return qor::Fail(qor::ErrorKind::kUnavailable,
                   "the single-machine supervisor is not available yet in this build; start "
                   "the API with --internal-api (scripts/run does)");
}

int ReportOnStderr(const qor::Status& st) {
  if (st) return 0;
  const std::string line = st.error().Message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace

Invocation Dispatch(std::span<const std::string> args) {
  if (!args.empty()) {
    const std::string& first = args.front();
    auto rest = [&] { return std::vector<std::string>(args.begin() + 1, args.end()); };
    if (first == "workspace") return {Mode::kWorkspace, rest()};
    if (first == "--internal-sandbox") return {Mode::kSandbox, rest()};
    if (first == "--internal-api") return {Mode::kAPI, {}};
    if (first == "serve") return {Mode::kSupervisor, rest()};
  }
  return {Mode::kSupervisor, std::vector<std::string>(args.begin(), args.end())};
}

int RunMode(const Invocation& inv) {
  switch (inv.mode) {
    case Mode::kWorkspace:
      return ReportOnStderr(AdminWorkspace(inv.args));
    case Mode::kSandbox:
      return ReportOnStderr(EnterSandbox(inv.args));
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
      if (qor::Status st = ServeExecutable(logger, inv.args); !st) {
        logger.Error("QOR Server stopped", {{"error", st.error()}});
        return 1;
      }
      return 0;
    }
  }
  return 1;
}

}  // namespace keelhouse::server
