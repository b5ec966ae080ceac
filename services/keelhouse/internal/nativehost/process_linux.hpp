#pragma once
// Containment of a single-machine installation on Linux: the data directory nobody else can
// read, a process tree that dies with the supervisor, the database programs under their own
// unprivileged user, and the stop signals of a child.

#include <functional>
#include <string>

#include "libs/base/result.hpp"
#include "libs/proc/proc.hpp"

namespace keelhouse::nativehost {

// Refuses a path that is relative or "/" ("server data must use a dedicated absolute
// directory"), a symbolic link or anything but a directory ("server data root must be a real
// directory without a reparse point"), and a directory the effective user does not own (the
// platform's permission error); then sets its mode to 0700.
qor::Status prepareOwnedDataDirectory(const std::string& path);

// Makes the process a child subreaper ("own native service descendants: %w"), has
// childSpawner reap orphans by pid from now on, and, where a writable cgroup v2 leaf can be
// made below the process's own cgroup, puts every later child into it. A second call does
// nothing. Call on the main flow before any child starts.
qor::Status containProcessTree();

// The spawner of every child of the supervisor: its thread lives as long as the process, so
// the children's parent-death signal fires only when the supervisor ends.
qor::proc::Spawner& childSpawner();

// The contained tree's cgroup.procs (open), or -1 before containProcessTree or without a
// cgroup leaf. The leaf's directory, or empty.
int containedCgroupProcs();
std::string containedCgroupDir();
// Ends every process in the cgroup leaf at once (cgroup.kill); nothing without a leaf.
void killContainedTree();

// Prepares a database command (initdb or postgres) that has not started yet. Run as root,
// the command will run as the PostgreSQL package's system user "postgres" with that user's
// groups only: the "-D" directory is made or handed to that user, its parent (the data
// directory) gets mode 0710 with that user's group, and a "--pwfile=" argument is replaced
// by a 0600 copy that user owns. The clean-up removes that copy: run it once the command
// has ended (initdb) or started (postgres). Run as another user nothing changes. Errors:
// "restrict database process: %w" when the user is missing; the platform's otherwise.
qor::Result<std::function<void()>> configureDatabase(qor::proc::Command& command);

namespace internal {
// configureDatabase for the system user named `user`.
qor::Result<std::function<void()>> ConfigureDatabaseAs(qor::proc::Command& command,
                                                       const std::string& user);
}  // namespace internal

// What a stop request sends to a child's process group.
enum class ChildSignal {
  kBreak,  // the polite stop: SIGTERM, or the child's own break signal
  kForce,  // SIGKILL
};

// Sends the signal to the child's process group; break_signal is what kBreak sends (SIGINT
// for PostgreSQL, its fast shutdown). The platform's error, which callers ignore.
qor::Status signalChild(qor::proc::Process& child, ChildSignal signal, int break_signal);

}  // namespace keelhouse::nativehost
