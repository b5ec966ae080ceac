/*
 * Reads settings through an Env, which holds a single lookup function: Process calls getenv on
 * each lookup, and FromMap captures its own map. Get turns an unset variable into "" and trims the
 * value when asked, and every typed reader begins with Get, so unset, empty and blank trimmed
 * values all take the default. The strict readers return invalid-argument errors that name the
 * variable, while the OrDefault readers fall back without any error. Violations gathers errors
 * under its policy, and status() turns them into a single Status.
 */
#include "libs/config/config.hpp"

#include <cstdlib>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace qor::config {
namespace {

std::string Apply(std::string value, Trim trim) {
  if (trim == Trim::kNone) return value;
  return std::string(text::TrimSpace(value));
}

Error BoolViolation(std::string_view name) {
  return Error(ErrorKind::kInvalidArgument, StrCat(name, " must be true or false"));
}

}  // namespace

Env::Env(LookupFn lookup) : lookup_(std::move(lookup)) {}

Env Env::Process() {
  return Env([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, so the view is copied into a string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

Env Env::FromMap(std::map<std::string, std::string, std::less<>> vars) {
  // The transparent comparator lets find take the string_view directly.
  return Env([vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> Env::Lookup(std::string_view name) const { return lookup_(name); }

std::string Env::Get(std::string_view name, Trim trim) const {
  auto v = lookup_(name);
  if (!v) return {};
  return Apply(std::move(*v), trim);
}

std::string Env::GetOr(std::string_view name, std::string_view def, Trim trim) const {
  std::string v = Get(name, trim);
  // An empty result after trimming also counts, so "  " gives def under the default trim.
  if (v.empty()) return std::string(def);
  return v;
}

Result<bool> ParseStrictBool(std::string_view text) {
  // An exact match with no trimming and no case folding; callers trim through Env::Get.
  if (text == "true") return true;
  if (text == "false") return false;
  return Fail(ErrorKind::kInvalidArgument, "invalid boolean");
}

Result<bool> ParseLenientBool(std::string_view value) {
  const std::string_view t = text::TrimSpace(value);
  // After trimming, an empty value is false rather than an error.
  if (t.empty() || text::EqualFoldAscii(t, "false")) return false;
  if (text::EqualFoldAscii(t, "true")) return true;
  return Fail(ErrorKind::kInvalidArgument, "invalid boolean");
}

Result<bool> StrictBool(const Env& env, std::string_view name, bool def, Trim trim) {
  const std::string v = env.Get(name, trim);
  if (v.empty()) return def;
  auto b = ParseStrictBool(v);
  // Replaces the parser's "invalid boolean" with a message that names the variable.
  if (!b) return Fail(BoolViolation(name));
  return b;
}

Result<bool> LenientBool(const Env& env, std::string_view name) {
  auto b = ParseLenientBool(env.Get(name, Trim::kNone));
  if (!b) return Fail(BoolViolation(name));
  return b;
}

Result<std::int64_t> ParseInt(std::string_view text) {
  auto invalid = [] { return Fail(ErrorKind::kInvalidArgument, "invalid integer"); };
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign, such as "+" or "-", as well as empty text.
  if (text.empty()) return invalid();
  // Accumulate as a negative number: its range is one larger.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    const int d = c - '0';
    // This is the exact test for acc*10 - d >= kMin, because kMin + d is negative and division
    // rounds it toward zero. For "-9223372036854775809" with acc = -922337203685477580 and d = 9,
    // the bound is -922337203685477579, so the input is refused.
    if (acc < (kMin + d) / 10) return invalid();
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  // "9223372036854775808" ends with acc == kMin, which has no positive counterpart.
  if (acc == kMin) return invalid();
  return -acc;
}

Result<std::int64_t> Int(const Env& env, std::string_view name, std::int64_t def,
                         const IntRule& rule) {
  const std::string v = env.Get(name, rule.trim);
  if (v.empty()) return def;
  auto n = ParseInt(v);
  // Only a parsed value is range-checked; def is returned without any check.
  if (!n || *n < rule.min || *n > rule.max) {
    return Fail(ErrorKind::kInvalidArgument,
                rule.invalid_text.empty() ? StrCat(name, " must be an integer") : rule.invalid_text);
  }
  return n;
}

std::int64_t IntOrDefault(const Env& env, std::string_view name, std::int64_t def, Trim trim) {
  // ParseInt("") fails, so an unset variable also gives def, and a parsed value is not
  // range-checked.
  auto n = ParseInt(env.Get(name, trim));
  return n ? *n : def;
}

Result<Nanos> Duration(const Env& env, std::string_view name, Nanos def,
                       const DurationRule& rule) {
  const std::string v = env.Get(name, rule.trim);
  if (v.empty()) return def;
  auto d = timefmt::ParseDuration(v);
  if (!d) {
    return Fail(ErrorKind::kInvalidArgument,
                rule.invalid_text.empty() ? StrCat(name, " must be a duration") : rule.invalid_text);
  }
  return d;
}

Nanos PositiveDurationOrDefault(const Env& env, std::string_view name, Nanos def, Trim trim) {
  const std::string v = env.Get(name, trim);
  if (v.empty()) return def;
  auto d = timefmt::ParseDuration(v);
  // Zero and negative values, which Duration accepts, fall back to def here.
  if (!d || d->count() <= 0) return def;
  return *d;
}

std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = value.find(',');
    // With no comma left, substr(0, npos) takes the rest of the text as the final item.
    const std::string_view item = text::TrimSpace(value.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

void Violations::Add(std::string message) {
  Add(Error(ErrorKind::kInvalidArgument, std::move(message)));
}

void Violations::Add(Error error) {
  // Under kStopAtFirst, errors_ never holds more than one error.
  if (Stopped()) return;
  errors_.push_back(std::move(error));
}

Status Violations::status() const {
  if (errors_.empty()) return Ok();
  if (policy_ == Policy::kStopAtFirst) return Fail(errors_.front());
  // Join keeps the order of addition and reports the first violation's kind.
  return Fail(Join(errors_));
}

}  // namespace qor::config
