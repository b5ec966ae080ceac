#pragma once
// What the computer routes and the computer MCP endpoint share about a single operation: the
// tools a host runs, and the body tidewire's invoke route takes.

#include <string>
#include <string_view>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::httpapi::computer {

inline constexpr std::string_view kInvokePath = "/internal/v1/computers/invoke";

inline bool KnownTool(std::string_view tool) {
  return tool == "shell" || tool == "computer" || tool == "read_file" || tool == "write_file";
}

// {"token", "tool", "args"}; absent args are sent as null, present ones as they came.
inline std::string InvokeBody(std::string_view ticket, std::string_view tool,
                              const qor::json::Raw& args) {
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("token").String(ticket).Key("tool").String(tool).Key("args");
  if (args.empty()) {
    w.Null();
  } else {
    w.Raw(args);
  }
  w.EndObject();
  return body;
}

}  // namespace keelhouse::httpapi::computer
