#pragma once
// The workspace administration command: creates, lists, starts and stops the workspaces of
// a running single-machine installation directly in its database, found through the data
// directory.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::pg {
class Pool;
}

namespace keelhouse::nativehost {

struct AdminOptions {
  // The process environment, for the default data directory.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  // The installation's database; tests point the command at one of their own.
  std::string database = "qor";
};

// args: the arguments after "workspace" ("create|list|start|stop" and the flags). Writes one
// JSON value and a line break to output on success, and the flag set's messages and usage
// there on a flag error. Every failure is one error whose message is the text to print (the
// command's table, the flag parser's, or CreateWorkspace's unchanged). Blocks for at most
// 30 s on the database.
qor::Status AdminWorkspace(std::span<const std::string> args,
                           const std::function<void(std::string_view)>& output,
                           const AdminOptions& options = {});

// desired: "Running" or "Stopped". In one transaction: locks the live workspace ("workspace
// not found", also for an id that is no UUID) and its local runtime row ("workspace is not
// managed by this local server"); when the desired state differs, sets it with the matching
// status, raises the generation and marks it observed, sets the workspace's runtime status
// and raises the runtime generation and version of every live agent. Database errors are
// returned. Blocks.
qor::Status setLocalWorkspaceState(const qor::Ctx& ctx, qor::pg::Pool& pool, std::string_view id,
                                   std::string_view desired);

}  // namespace keelhouse::nativehost
