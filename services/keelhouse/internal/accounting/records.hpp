#pragma once
// Accounting records: manual income and expense adjustments, the workspace's base currency,
// exchange rates and daily facts. Declared for the feature that will use them; nothing
// builds, encodes or decodes them yet. JSON keys are the lower-camel-case member names
// unless a record says otherwise; optional members are left out when empty. Amounts and
// rates are decimal text (see MatchAmount and MatchDecimal), never floating point.

#include <chrono>
#include <optional>
#include <string>

#include "libs/base/clock.hpp"
#include "libs/json/value.hpp"

namespace keelhouse::accounting {

// A calendar date, without time of day or zone.
using Date = std::chrono::year_month_day;

// "income" or "expense".
using AdjustmentDirection = std::string;
// "once", "daily", "weekly", "monthly" or "yearly".
using Recurrence = std::string;
// "active", "stopped" or "replaced".
using AdjustmentStatus = std::string;

struct Adjustment {
  std::string id;
  std::string workspace_id;
  AdjustmentDirection direction;
  std::string category;
  std::string description;
  std::string amount;
  std::string currency;
  bool include_in_operating_profit = true;
  Recurrence recurrence;
  Date occurs_on;
  std::optional<Date> ends_on;
  AdjustmentStatus status;
  std::string replaced_by;
  std::string created_by;
  std::optional<qor::Time> stopped_at;
  qor::Time created_at;
  qor::Time updated_at;
};

struct AdjustmentInput {
  AdjustmentDirection direction;
  std::string category;
  std::string description;
  std::string amount;
  std::string currency;
  bool include_in_operating_profit = true;
  Recurrence recurrence;
  Date occurs_on;
  std::optional<Date> ends_on;
};

struct Settings {
  std::string workspace_id;
  std::string base_currency;
  std::optional<qor::Time> updated_at;
};

// Units of `currency` per one euro on `date`.
struct FXRate {
  std::string source;
  Date date;
  std::string currency;
  std::string rate_per_eur;
  std::optional<qor::Time> retrieved_at;
};

// JSON keys are the lower-snake-case member names.
struct DailyFact {
  std::string source_key;
  Date fact_date;
  std::string category;
  std::string provider;
  std::string metric;
  std::string value;
  std::string unit;
  std::string currency;
  qor::json::Raw dimensions;  // a JSON object; empty when absent
};

// Records without JSON form; their members come with the feature that uses them.
struct AdjustmentQuery {};
struct CreateAdjustment {};
struct ReplaceAdjustment {};
struct StopAdjustment {};
struct SettingsUpdate {};
struct StoredDailyFact {};
struct AnalyticsPoint {};

}  // namespace keelhouse::accounting
