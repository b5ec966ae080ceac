#pragma once
// Line-structured inputs: targets that take header fields or parameters one a line.

#include <string_view>
#include <utility>
#include <vector>

#include "libs/text/text.hpp"

namespace qor::fuzz {

// The next line of rest (without its "\n"), taken off it.
inline std::string_view TakeLine(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// "Name: value" lines up to an empty one (or the end), taken off rest; values trimmed, and
// empty for a line without a colon.
inline std::vector<std::pair<std::string_view, std::string_view>> TakeFields(
    std::string_view& rest) {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  while (!rest.empty()) {
    const std::string_view line = TakeLine(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    fields.emplace_back(line.substr(0, colon),
                        colon == std::string_view::npos
                            ? std::string_view()
                            : qor::text::TrimSpace(line.substr(colon + 1)));
  }
  return fields;
}

}  // namespace qor::fuzz
