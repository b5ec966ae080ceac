#pragma once
// What portlatch's actor-context introspection reads of the connector connections that agent
// actors (outreach, embedded commerce) are bound to. The start-up leaves it to the connector
// operations service; tests hand in their own.

#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/operations/records.hpp"

namespace keelhouse::operations {
class Service;
}

namespace keelhouse::httpapi {

// Thread-safe; blocks on the database. No such connection (or a revoked one when revoked
// ones are not asked for): domain::ErrNotFound.
class OutreachAgentConnectionReader {
 public:
  virtual ~OutreachAgentConnectionReader() = default;
  virtual qor::Result<operations::Connection> PublicConnection(const qor::Ctx& ctx,
                                                               std::string_view workspace_id,
                                                               std::string_view connection_id,
                                                               bool include_revoked) const = 0;
};

// The operations service as the reader; holds it by reference (it must outlive this).
class OperationsConnectionReader final : public OutreachAgentConnectionReader {
 public:
  explicit OperationsConnectionReader(operations::Service& service) : service_(service) {}
  qor::Result<operations::Connection> PublicConnection(const qor::Ctx& ctx,
                                                       std::string_view workspace_id,
                                                       std::string_view connection_id,
                                                       bool include_revoked) const override;

 private:
  operations::Service& service_;
};

}  // namespace keelhouse::httpapi
