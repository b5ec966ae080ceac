#pragma once
// Reading settings from the environment: an injectable variable source, typed readers for
// booleans (strict and lenient), integers and durations, and a violation collector that
// either keeps every violation in check order or stops at the first. Each program builds its
// own configuration record from these; the texts of violations are the caller's.
//
// "Trimmed" means Unicode White_Space removed at both ends. Every reader treats an unset
// variable and an empty one alike. Nothing here is thread-safe to mutate, but an Env is only
// read after construction and may be shared.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"

namespace qor::config {

enum class Trim { kWhiteSpace, kNone };

// Where variables come from. Tests use FromMap; programs use Process once at start.
class Env {
 public:
  // nullopt for an unset variable.
  using LookupFn = std::function<std::optional<std::string>(std::string_view name)>;

  explicit Env(LookupFn lookup);
  // The process environment (getenv); read it before starting threads that call setenv.
  static Env Process();
  static Env FromMap(std::map<std::string, std::string, std::less<>> vars);

  std::optional<std::string> Lookup(std::string_view name) const;
  // The value, trimmed unless told otherwise; "" when unset.
  std::string Get(std::string_view name, Trim trim = Trim::kWhiteSpace) const;
  // As Get, or def when the result is empty.
  std::string GetOr(std::string_view name, std::string_view def,
                    Trim trim = Trim::kWhiteSpace) const;

 private:
  LookupFn lookup_;
};

// Strict rule: exactly "true" or "false" (after trimming when asked); empty gives def; any
// other text is invalid argument "NAME must be true or false". Callers that treat a bad
// value as the default use value_or(def) and report the error where their check order says.
Result<bool> StrictBool(const Env& env, std::string_view name, bool def,
                        Trim trim = Trim::kWhiteSpace);
// Lenient rule: trimmed; empty or "false" in any letter case is false, "true" in any letter
// case is true; anything else ("1", "yes") is invalid argument "NAME must be true or false".
Result<bool> LenientBool(const Env& env, std::string_view name);

// The same rules on a text already read; invalid argument "invalid boolean".
Result<bool> ParseStrictBool(std::string_view text);
Result<bool> ParseLenientBool(std::string_view text);

// A base-10 integer with an optional "+" or "-" that fits 64 bits; nothing else (no blanks,
// no underscores, no base prefix). Invalid argument "invalid integer" otherwise.
Result<std::int64_t> ParseInt(std::string_view text);

struct IntRule {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Text for an unparsable or out-of-range value; empty means "NAME must be an integer".
  std::string invalid_text{};
  Trim trim = Trim::kWhiteSpace;
};
// Empty gives def (not range-checked); otherwise ParseInt within [min, max], else
// invalid argument with rule.invalid_text.
Result<std::int64_t> Int(const Env& env, std::string_view name, std::int64_t def,
                         const IntRule& rule = {});
// Empty or unparsable gives def silently; range rules are the caller's checks.
std::int64_t IntOrDefault(const Env& env, std::string_view name, std::int64_t def,
                          Trim trim = Trim::kWhiteSpace);

struct DurationRule {
  // Text for an unparsable value; empty means "NAME must be a duration".
  std::string invalid_text{};
  Trim trim = Trim::kWhiteSpace;
};
// Empty gives def; otherwise timefmt::ParseDuration ("90s", "1h30m", "-2s", "0"), else
// invalid argument with rule.invalid_text.
Result<Nanos> Duration(const Env& env, std::string_view name, Nanos def,
                       const DurationRule& rule = {});
// Empty, unparsable, zero or negative gives def silently.
Nanos PositiveDurationOrDefault(const Env& env, std::string_view name, Nanos def,
                                Trim trim = Trim::kWhiteSpace);

// Splits at every ",", trims each item and drops empty items; order and repeats are kept.
std::vector<std::string> SplitList(std::string_view value);

// How violations are gathered.
enum class Policy {
  kCollectAll,   // every violation, reported together in the order they were added
  kStopAtFirst,  // only the first; later ones are ignored
};

// Gathers configuration violations. Callers add in their check order and, under
// kStopAtFirst, may test Stopped() to skip work after the first failure.
class Violations {
 public:
  explicit Violations(Policy policy) : policy_(policy) {}

  // A violation with this text (invalid argument).
  void Add(std::string message);
  // A violation carrying its cause (e.g. a wrapped file error).
  void Add(Error error);
  void AddIf(bool violated, std::string message) {
    if (violated) Add(std::move(message));
  }
  template <class T>
  void AddIfFailed(const Result<T>& r) {
    if (!r) Add(r.error());
  }

  bool Stopped() const { return policy_ == Policy::kStopAtFirst && !errors_.empty(); }
  bool empty() const { return errors_.empty(); }
  std::size_t size() const { return errors_.size(); }

  // Ok when nothing was added; otherwise the first violation (kStopAtFirst) or all of them
  // joined, one per line in order (kCollectAll). Each stays matchable with Is().
  Status status() const;

 private:
  Policy policy_;
  std::vector<Error> errors_;
};

}  // namespace qor::config
