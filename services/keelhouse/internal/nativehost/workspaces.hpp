#pragma once
// The workspace runtime client of the single-machine server: an in-memory table of
// observations. No workspace-wide process exists here, so applying an intent only records
// what such a runtime would report. Lost on restart. Thread-safe; never blocks on I/O.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/runtimeplane/service.hpp"

namespace keelhouse::nativehost {

class Workspaces final : public runtimeplane::Client {
 public:
  // The clock is not owned and must outlive the table.
  explicit Workspaces(const qor::Clock& clock = qor::DefaultClock()) : clock_(clock) {}

  // Records phase "ready" for desired state "Running", "stopped" for anything else, under the
  // intent's generation and fence. Never fails.
  qor::Result<runtimeplane::Observed> Apply(const qor::Ctx& ctx,
                                            const runtimeplane::Intent& intent) override;
  // Forgets the workspace. Never fails.
  qor::Status Delete(const qor::Ctx& ctx, std::string_view workspace_id) override;
  // A copy of the record; domain::ErrNotFound when never applied or deleted.
  qor::Result<runtimeplane::Observed> Get(const qor::Ctx& ctx,
                                          std::string_view workspace_id) override;

 private:
  const qor::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, runtimeplane::Observed, std::less<>> states_;  // guarded by mu_
};

}  // namespace keelhouse::nativehost
