#pragma once
// JSON forms of the contract's records. Writers emit members in field order with the keys
// and omission rules of each record; maps in ascending key order; raw members compacted.
// Readers declare the members a record has; the decoding options (strict for requests,
// lenient for peers' answers) are chosen by the caller.

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/portlatch/internal/domain/contract.hpp"
#include "services/portlatch/internal/domain/lifecycle.hpp"

namespace portlatch::domain {

void WriteJson(qor::json::Writer& w, const Connection& v);
void WriteJson(qor::json::Writer& w, const RetryPolicy& v);
void WriteJson(qor::json::Writer& w, const ActionPreview& v);
void WriteJson(qor::json::Writer& w, const Operation& v);
void WriteJson(qor::json::Writer& w, const Result& v);
void WriteJson(qor::json::Writer& w, const Principal& v);
void WriteJson(qor::json::Writer& w, const Actor& v);
void WriteJson(qor::json::Writer& w, const ApprovalRequest& v);
void WriteJson(qor::json::Writer& w, const ApprovalDecision& v);
void WriteJson(qor::json::Writer& w, const AuditEvent& v);
void WriteJson(qor::json::Writer& w, const UsageOutcome& v);
void WriteJson(qor::json::Writer& w, const ConnectorInstallationAuditRequest& v);
void WriteJson(qor::json::Writer& w, const ConnectorInstallationOutcomeRequest& v);
void WriteJson(qor::json::Writer& w, const ProviderCallReservation& v);
void WriteJson(qor::json::Writer& w, const ProviderCallAllowance& v);
void WriteJson(qor::json::Writer& w, const ProviderLifecycle& v);
void WriteJson(qor::json::Writer& w, const ProviderCleanupJob& v);
void WriteJson(qor::json::Writer& w, const ProviderCleanupCompletion& v);
void WriteJson(qor::json::Writer& w, const ProviderCleanupFailure& v);
void WriteJson(qor::json::Writer& w, const ProviderCleanupFailureDecision& v);
void WriteJson(qor::json::Writer& w, const ShopifyComplianceRequest& v);
void WriteJson(qor::json::Writer& w, const ShopifyComplianceResult& v);
void WriteJson(qor::json::Writer& w, const ShopifyAppUninstalled& v);

// The records portlatch receives from keelhouse.
void DecodeJson(qor::json::ObjectReader& o, Connection& v);
void DecodeJson(qor::json::ObjectReader& o, ProviderCallAllowance& v);
void DecodeJson(qor::json::ObjectReader& o, ProviderLifecycle& v);
void DecodeJson(qor::json::ObjectReader& o, ProviderCleanupJob& v);
void DecodeJson(qor::json::ObjectReader& o, ProviderCleanupFailureDecision& v);
void DecodeJson(qor::json::ObjectReader& o, ShopifyComplianceResult& v);

// A string enumeration read as its text.
template <class Tag>
void DecodeInto(qor::json::Element e, StringEnum<Tag>& out) {
  qor::json::DecodeInto(e, out.value);
}

// The whole JSON text of a record written by WriteJson.
template <class T>
std::string EncodeJson(const T& v) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, v);
  return out;
}

}  // namespace portlatch::domain
