#pragma once
// Two read-only tools over the workspace's own business data, which keelhouse holds: the
// accounting summary and the business overview. No provider is called and no connection is
// needed; keelhouse's JSON object is handed back unchanged. Immutable after construction;
// safe for concurrent calls.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"

namespace portlatch::insights {

// Both return keelhouse's raw JSON. from and to are dates ("YYYY-MM-DD") or both empty.
// Must be safe for concurrent use.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual qor::Result<std::string> ReadAccountingSummary(const qor::Ctx& ctx,
                                                         std::string_view workspaceID,
                                                         std::string_view from,
                                                         std::string_view to,
                                                         int horizonDays) = 0;
  virtual qor::Result<std::string> ReadBusinessOverview(const qor::Ctx& ctx,
                                                        std::string_view workspaceID,
                                                        std::string_view from,
                                                        std::string_view to,
                                                        int horizonDays) = 0;
};

inline constexpr std::string_view kAccountingSummary = "insights.qor.accounting.summary";
inline constexpr std::string_view kBusinessOverview = "insights.qor.business.overview";

class Adapter final : public domain::WorkspaceReadAdapter, public domain::ActionPreviewer {
 public:
  domain::Capability Capability() const override { return "insights"; }
  std::string Provider() const override { return "qor"; }
  // The accounting summary, then the business overview.
  std::vector<domain::Operation> Operations() const override;
  // ErrUnsupported for another operation, provider or capability; ErrInvalidArguments for
  // bad arguments. The connection is not looked at.
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation& invocation) const override;
  // ErrInvalidArguments unless the principal's workspace owns the "qor" "insights"
  // connection and the arguments parse; reader errors unchanged; "keelhouse returned an
  // invalid insights response" when the reply is not exactly one JSON object.
  qor::Result<domain::Result> Invoke(const qor::Ctx& ctx,
                                     const domain::Invocation& invocation) const override;
  void WorkspaceReadOnly() const override {}

 private:
  friend qor::Result<std::unique_ptr<Adapter>> NewAdapter(Reader* reader);
  explicit Adapter(Reader* reader) : reader_(reader) {}
  Reader* reader_;
  std::map<std::string, domain::Operation, std::less<>> operations_;
};

// reader is not owned and must outlive the adapter; null gives "workspace insights reader
// is required".
qor::Result<std::unique_ptr<Adapter>> NewAdapter(Reader* reader);

}  // namespace portlatch::insights
