#pragma once
// The command line of keelhouse: which of its four modes the first argument picks and what
// that mode is given. The first argument is compared exactly, letter case included.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keelhouse::server {

enum class Mode {
  kWorkspace,   // "workspace": the workspace administration command
  kSandbox,     // "--internal-sandbox": the sandbox launcher
  kAPI,         // "--internal-api": the API process
  kSupervisor,  // anything else, or nothing: the single-machine supervisor
};

struct Invocation {
  Mode mode = Mode::kSupervisor;
  // What the mode is given: the arguments after "workspace" or "--internal-sandbox"; every
  // argument for the supervisor, a leading "serve" removed; nothing for the API.
  std::vector<std::string> args;

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// args are the arguments after the program name.
Invocation Dispatch(std::span<const std::string> args);

// Runs the mode and returns the exit status: 0 when it returned without error, else 1 after
// reporting the error as the mode's row of the command-line table says (a line on standard
// error for the workspace and sandbox modes; an ERROR log line for the API and supervisor).
int RunMode(const Invocation& invocation);

}  // namespace keelhouse::server
