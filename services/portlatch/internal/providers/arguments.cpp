/*
 * Reads single argument values from their raw JSON text. Empty text means the argument is absent,
 * and a JSON null arrives as the text "null". Every reader parses with the options
 * lastWinsDecoding returns, then checks the kind, the range or the pattern. The opaque identifier
 * pattern is compiled once, on first use, and shared by all callers. The non-null check walks the
 * parsed tree with a heap vector in place of recursion.
 */
#include "services/portlatch/internal/providers/arguments.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "libs/json/value.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/providers/body.hpp"

namespace portlatch::providers {
namespace {

using qor::json::Value;

// The pattern is compiled with the struct. RequireCompiled runs when the struct is built, so the
// pattern is checked before any match uses it.
struct ArgumentsPatterns {
  RE2 opaque_id{"^[A-Za-z0-9_-]{1,256}$"};

  ArgumentsPatterns() { domain::RequireCompiled({&opaque_id}); }
};

// A function-local static, so C++ builds it once even under concurrent first calls.
const ArgumentsPatterns& ArgumentsP() {
  static const ArgumentsPatterns patterns;
  return patterns;
}

// Refuses bytes 0–31 and 127 only. Bytes of 128 and above pass, so multi-byte UTF-8 text is kept.
bool NoControl(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

qor::Result<Value> Parse(std::string_view raw) { return qor::json::Parse(raw, lastWinsDecoding()); }

}  // namespace

qor::json::DecodeOptions strictJSONOptions() {
  qor::json::DecodeOptions options;
  options.member_names = qor::json::MemberNames::kIgnoreCaseExactPreferred;
  options.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  return options;
}

// The empty result stands for every refusal, so a JSON "" cannot be told apart from a refused
// value. Callers that require at least one byte therefore refuse both.
std::string jsonString(std::string_view raw) {
  if (raw.empty()) return {};
  auto v = Parse(raw);
  if (!v || !v->is_string() || !NoControl(v->string_value())) return {};
  return v->string_value();
}

bool validOpaqueID(std::string_view text) {
  return domain::FullMatch(ArgumentsP().opaque_id, text);
}

// jsonString turns null, non-strings and "" into the empty text, which the pattern's {1,256} bound
// refuses. So only absence passes without a real identifier.
bool optionalOpaqueID(std::string_view raw) {
  return raw.empty() || validOpaqueID(jsonString(raw));
}

bool optionalStringList(std::string_view raw, std::size_t maximum, ItemCheck check) {
  if (raw.empty()) return true;
  auto v = Parse(raw);
  if (!v) return false;
  // A null list counts as the empty list and passes whatever the maximum is.
  if (v->is_null()) return true;
  if (!v->is_array() || v->elements().size() > maximum) return false;
  for (const Value& item : v->elements()) {
    // A null entry reaches the check as the empty text. It passes only if check accepts "".
    if (item.is_null()) {
      if (!check("")) return false;
      continue;
    }
    if (!item.is_string() || !check(item.string_value())) return false;
  }
  return true;
}

bool optionalInteger(std::string_view raw, std::int64_t minimum, std::int64_t maximum) {
  if (raw.empty()) return true;
  auto v = Parse(raw);
  if (!v) return false;
  std::int64_t n = 0;
  // A null leaves n at 0 and still meets the range check. With the range [1,5], null fails; with
  // [0,5], it passes.
  if (!v->is_null()) {
    if (!v->is_number()) return false;
    // The tests show AsInt64 refusing "1.5", "1.0", "1e0" and 9223372036854775808.
    auto parsed = v->AsInt64();
    if (!parsed) return false;
    n = *parsed;
  }
  return n >= minimum && n <= maximum;
}

bool optionalBoolean(std::string_view raw) {
  if (raw.empty()) return true;
  auto v = Parse(raw);
  return v && (v->is_bool() || v->is_null());
}

bool optionalBoundedString(std::string_view raw, std::size_t maximum) {
  if (raw.empty()) return true;
  const std::string s = jsonString(raw);
  // The empty text covers both refusal and "", so neither passes. The size is counted in bytes of
  // the decoded text.
  return !s.empty() && s.size() <= maximum;
}

bool validHistoryType(std::string_view text) {
  return text == "messageAdded" || text == "messageDeleted" || text == "labelAdded" ||
         text == "labelRemoved";
}

bool analyticsNonNullJSON(std::string_view raw) {
  auto v = Parse(raw);
  if (!v) return false;
  // The pointers refer into *v, which lives until the function returns. Each value is visited
  // once, in no fixed order.
  std::vector<const Value*> pending{&*v};
  while (!pending.empty()) {
    const Value* current = pending.back();
    pending.pop_back();
    switch (current->kind()) {
      case qor::json::Kind::kNull:
        // The first null found ends the walk.
        return false;
      case qor::json::Kind::kArray:
        for (const Value& item : current->elements()) pending.push_back(&item);
        break;
      case qor::json::Kind::kObject:
        for (const Value::Member& member : current->members()) pending.push_back(&member.value);
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace portlatch::providers
