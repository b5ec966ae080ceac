/*
 * Implements lookups and edits on a header list, path-value lookup, three response builders and
 * middleware chaining. Each Headers method scans the single fields_ vector in arrival order,
 * matching names with EqualsIgnoreCase; Has goes through Get, and Set falls back to Add when no
 * field matches. Chain wraps the handler from the last middleware to the first, so the first one
 * listed runs outermost.
 */
#include "libs/net/http.hpp"

#include <algorithm>

namespace qor::net {

// The returned view points into fields_, so a later Set, Add or Remove can leave it dangling.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

void Headers::Set(std::string_view name, std::string_view value) {
  // Keep the first field's position so a replaced header does not move in the output.
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  // The kept field takes the caller's spelling of the name, so "a" set over "A" becomes "a".
  it->name.assign(name);
  it->value.assign(value);
  // Only fields after the first match are dropped; for A=1, B=2, a=3, Set("A", "9") leaves A=9,
  // B=2.
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.name, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Requests and responses usually carry a few fields: one allocation instead of growing
  // through 1, 2, 4 and 8 and moving every field each time.
  if (fields_.capacity() == 0) fields_.reserve(kInitialFields);
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.name, name); }),
                fields_.end());
}

// Names compare exactly, unlike header names; the first match wins, and an absent name returns the
// same empty view as an empty value.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

// A new response has no field to replace, so these Add rather than Set.
Response Response::Text(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.body.assign(text);
  return r;
}

Response Response::Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::Error(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.headers.Add("X-Content-Type-Options", "nosniff");
  // One allocation for the text plus the line break.
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body.push_back('\n');
  return r;
}

Handler Chain(Handler inner, const std::vector<Middleware>& middleware) {
  // Wraps in reverse: for {a, b}, b wraps inner first and a then wraps that, so a runs first; an
  // empty list returns inner as it was.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    inner = (*it)(std::move(inner));
  }
  return inner;
}

}  // namespace qor::net
