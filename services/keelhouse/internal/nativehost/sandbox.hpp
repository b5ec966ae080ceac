#pragma once
// The sandbox launcher of one agent runtime ("keelhouse --internal-sandbox box bundle program
// [args...]"): it protects the agent's box, then runs the program under bubblewrap in its
// own user, mount, PID, IPC and UTS namespaces on the host network, seeing only the system
// directories and the bundle read-only, its box writable (also its current directory), a
// private /tmp and its own /proc and /dev; it waits for the program and reports how it ended.
// Killing the launcher ends the program and everything the program started.

#include <span>
#include <string>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/proc/proc.hpp"

namespace keelhouse::nativehost {

// The launcher command for a runtime: launcher (empty: this program's own executable) with
// "--internal-sandbox", box, bundle, interpreter, "-m", "qor_agent_runtime". Error: the
// platform's when the own executable cannot be found.
qor::Result<qor::proc::Command> sandboxRuntime(const std::string& interpreter,
                                               const std::string& box, const std::string& bundle,
                                               const std::string& launcher = "");

// Runs the launcher with the arguments after "--internal-sandbox": box, bundle, program,
// then the program's arguments. Ok when the program ended with status 0. Errors: "sandbox
// requires box, bundle and executable"; the platform's for paths that do not resolve; "box
// and runtime bundle must be disjoint"; "protect agent box: %w" (a box or an ancestor that
// is a link: "agent box may not contain links during sandbox setup"; links inside the box
// are left alone, the walk never follows one); "invalid private agent HTTP port"; "invalid
// exact runtime inbound scope"; "sandbox requires valid standard streams"; "launch
// restricted agent: %w"; "restricted agent exited: %d". Blocks until the program ends.
qor::Status EnterSandbox(std::span<const std::string> args);

// True when path equals parent or lies below it (both absolute and clean; letter case
// counts).
bool pathWithin(const std::string& path, const std::string& parent);

// The checks of the runtime's private inbound permit: a port from 1 to 65535, the sandbox's
// identity and an absolute interpreter path, else "invalid exact runtime inbound scope". The
// runtime shares the host's network namespace, where loopback is open, so no rule is added.
qor::Status allowOwnedRuntimeInbound(const std::string& interpreter, const std::string& identity,
                                     long long port);

}  // namespace keelhouse::nativehost
