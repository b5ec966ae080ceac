#pragma once
// Growth records: outreach rules and queues, generated-media settings and jobs, the
// messaging QR login state and the agent settings patch. Declared for the feature that will
// use them; nothing builds, encodes or decodes them yet. JSON keys are the lower-camel-case
// member names unless a record says otherwise; optional members are left out when empty.
// Credit amounts are decimal text.

#include <cstdint>
#include <optional>
#include <string>

#include "libs/base/clock.hpp"
#include "libs/json/value.hpp"

namespace keelhouse::growth {

// An agent chat channel kind (the database's agent_channel_kind).
using ChannelKind = std::string;
// How an outreach rule matches a sender (the database's outreach_match_kind).
using OutreachMatchKind = std::string;
// What an outreach rule does (the database's outreach_rule_action).
using OutreachRuleAction = std::string;

struct OutreachRule {
  std::string id;
  std::string workspace_id;
  std::string connection_id;
  std::int32_t priority = 100;
  OutreachMatchKind match_kind;
  std::string match_value;
  OutreachRuleAction action;
  std::string instructions;
  qor::json::Raw schedule;
  std::int32_t cooldown_seconds = 300;
  std::int32_t daily_limit = 20;
  bool catch_all_confirmed = false;
  bool enabled = true;
  qor::Time created_at;
  qor::Time updated_at;
};

struct MediaSettings {
  std::string higgsfield_connection_id;
  std::string drive_connection_id;
  std::string drive_folder_id;
  bool automatic_generation = true;
  std::string daily_credit_limit;
  std::string per_job_credit_limit;
  qor::Time updated_at;
};

struct WhatsAppQRStatus {
  std::string connection_id;
  std::string status;
  bool risk_accepted = false;
  std::string qr;
  std::optional<qor::Time> qr_expires_at;
  std::string last_error_code;
  qor::Time updated_at;
};

// Members left unset are not changed.
struct AgentSettingsPatch {
  std::optional<std::string> timezone;
  std::optional<std::string> reporting_currency;
};

// Records whose members come with the feature that uses them; keys in lower camel case.
struct OutreachConversation {};
struct OutreachOutboxItem {};
struct MediaJob {};
struct MediaAsset {};
struct CreateMediaJob {};
// As above, keys in lower snake case.
struct MediaJobLease {};
struct MediaProviderUpdate {};
struct CompleteMediaAsset {};

}  // namespace keelhouse::growth
