/*
 * Registers typed flags against variables owned by the caller and parses an argument list into
 * them. String, Bool and Int each write the default into the target at once and record an entry
 * holding an untyped pointer and the default as text. Parse walks the arguments, looks each name
 * up with Find and hands the value to Set, which casts the pointer back according to the recorded
 * type. Every error goes through Failure, which writes the message and the Usage text to the
 * output before returning the error.
 */
#include "services/keelhouse/internal/nativehost/flags.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "libs/base/strcat.hpp"

namespace keelhouse::nativehost {
namespace {

using qor::StrCat;

// Only these six spellings are accepted for each value; anything else, such as "yes" or an empty
// string, gives nullopt, which Set reports as a parse error.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Backslash-escapes quotes and backslashes, so a"b becomes "a\"b"; used for string defaults in the
// usage and for bad values in error messages.
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::String(std::string_view name, std::string* target, std::string def,
                     std::string usage) {
  *target = def;
  // An empty default is stored as empty text so Usage leaves it out; "t" is stored as "\"t\"".
  flags_.push_back({std::string(name), Type::kString, target,
                    def.empty() ? std::string() : Quoted(def), std::move(usage)});
}

void FlagSet::Bool(std::string_view name, bool* target, bool def, std::string usage) {
  *target = def;
  // Only a true default is recorded; false leaves def empty, so the usage shows no default.
  flags_.push_back(
      {std::string(name), Type::kBool, target, def ? "true" : "", std::move(usage)});
}

void FlagSet::Int(std::string_view name, std::int64_t* target, std::int64_t def,
                  std::string usage) {
  *target = def;
  flags_.push_back({std::string(name), Type::kInt, target,
                    def == 0 ? std::string() : std::to_string(def), std::move(usage)});
}

// Returns the first match, so a name registered twice resolves to its earlier entry.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

qor::Status FlagSet::Set(const Flag& flag, std::string_view value) const {
  switch (flag.type) {
    case Type::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return qor::Ok();
    case Type::kBool: {
      auto b = ParseBool(value);
      if (!b) return qor::Fail(qor::ErrorKind::kInvalidArgument, "parse error");
      *static_cast<bool*>(flag.target) = *b;
      return qor::Ok();
    }
    case Type::kInt: {
      std::int64_t n = 0;
      // from_chars takes no leading '+'; "12x" stops at 'x' and fails the end check below, and an
      // empty value fails with an error code.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc::result_out_of_range) {
        return qor::Fail(qor::ErrorKind::kInvalidArgument, "value out of range");
      }
      if (ec != std::errc() || end != value.data() + value.size()) {
        return qor::Fail(qor::ErrorKind::kInvalidArgument, "parse error");
      }
      *static_cast<std::int64_t*>(flag.target) = n;
      return qor::Ok();
    }
  }
  return qor::Ok();
}

qor::Error FlagSet::Failure(std::string message) const {
  // With no output set, the error is only returned.
  if (output_) output_(StrCat(message, "\n", Usage()));
  return qor::Error(qor::ErrorKind::kInvalidArgument, std::move(message));
}

qor::Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An argument shorter than two characters or not starting with '-' ends the flags, so "-" and
    // "word" stay among the leftovers.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // "---text" has the body "-text" and is refused here, as is "-=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return qor::Fail(Failure(StrCat("bad flag syntax: ", arg)));
    }
    // Advanced before the value lookup so that args[i] is the argument after the flag.
    ++i;
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help is reported only when lookup fails, so a defined flag named "h" or "help" is set
      // normally.
      if (name == "help" || name == "h") return qor::Fail(Failure("flag: help requested"));
      return qor::Fail(Failure(StrCat("flag provided but not defined: -", name)));
    }
    // A bare boolean never consumes the next argument: "-flag false" sets true and leaves "false"
    // over.
    if (flag->type == Type::kBool && !value) {
      *static_cast<bool*>(flag->target) = true;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return qor::Fail(Failure(StrCat("flag needs an argument: -", name)));
      // The next argument is taken whatever it looks like, so "--text --flag" sets text to
      // "--flag".
      value = args[i++];
    }
    if (auto st = Set(*flag, *value); !st) {
      std::string_view what = flag->type == Type::kBool ? "invalid boolean value " : "invalid value ";
      return qor::Fail(Failure(StrCat(what, Quoted(*value), " for flag -", name, ": ",
                                      st.error().Message())));
    }
  }
  // i is the index of the first unconsumed argument; "--" was already counted.
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ in registration order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = StrCat("Usage of ", name_, ":\n");
  for (const Flag* f : sorted) {
    qor::StrAppend(out, "  -", f->name);
    // Booleans get no type word, giving "  -flag".
    if (f->type == Type::kString) out += " string";
    if (f->type == Type::kInt) out += " int";
    qor::StrAppend(out, "\n    \t", f->usage);
    if (!f->def.empty()) qor::StrAppend(out, " (default ", f->def, ")");
    out += "\n";
  }
  return out;
}

}  // namespace keelhouse::nativehost
