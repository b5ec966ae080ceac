// Test support: a supervisor in miniature. It contains its process tree, starts three
// children (the last one ignores SIGTERM), prints their pids and its cgroup leaf on one
// line each, and waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "services/keelhouse/internal/nativehost/process_linux.hpp"

int main() {
  using keelhouse::nativehost::childSpawner;
  if (auto s = keelhouse::nativehost::containProcessTree(); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<qor::proc::Process>> children;
  const char* scripts[] = {"exec /bin/sleep 1000", "exec /bin/sleep 1000",
                           "trap '' TERM; exec /bin/sleep 1000"};
  for (const char* script : scripts) {
    qor::proc::Command c;
    c.path = "/bin/sh";
    c.args = {"-c", script};
    c.cgroup_procs_fd = keelhouse::nativehost::containedCgroupProcs();
    auto child = childSpawner().Spawn(c);
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().Message().c_str());
      return 1;
    }
    children.push_back(std::move(*child));
  }
  std::printf("%d %d %d\n%s\n", children[0]->pid(), children[1]->pid(), children[2]->pid(),
              keelhouse::nativehost::containedCgroupDir().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
