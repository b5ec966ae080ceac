#pragma once
// ClickUp through the generic HTTP adapter: the manifest, built from a static table of typed
// operations and a table of argument kinds, and the argument check the request planner runs
// before any ClickUp request is made. The tables are built once and only read afterwards.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/portlatch/internal/providers/body.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

// One typed row of the operation table.
struct clickupOperation {
  std::string_view name;
  std::string_view description;
  std::string_view method;  // GET, POST, PUT or DELETE
  std::string_view path;    // under /api/v2/ or /api/v3/, {name} marks a path variable
  std::string_view risk;
  std::vector<std::string_view> query;  // optional arguments sent as query parameters
  std::string_view body;                // description of the JSON body; empty: no body

  // The row as a manifest operation, with its input schema.
  OperationManifest manifest() const;
};

// One entry of the argument table: the property schema every input schema naming the
// argument carries, and the check of its raw JSON value.
struct clickupArgument {
  qor::json::Value schema;
  std::function<bool(std::string_view raw)> valid;
};

using clickupArgumentTable = std::map<std::string, clickupArgument, std::less<>>;

// The 87 typed rows in manifest order.
const std::vector<clickupOperation>& clickupOperations();
// Argument name -> kind, for every path variable and query argument of the rows.
const clickupArgumentTable& clickupArguments();

// The names of the path's {name} variables in order of appearance.
std::vector<std::string> clickupPathParameters(std::string_view path);
// The input schema of a typed row: connection_id, provider, the path variables, the query
// arguments and, when body is not empty, a free-form body object; "required" only when
// required is not empty. Keys in ascending byte order.
std::string clickupSchema(const std::vector<std::string>& parameters,
                          const std::vector<std::string_view>& query, std::string_view body,
                          const std::vector<std::string>& required);
// An identifier: a JSON string of the identifier form, or a positive integer of at most 20
// digits written without sign, fraction or exponent.
bool clickupIDValue(std::string_view raw);

// The ClickUp manifest: 87 typed rows, then files.clickup.raw. A fresh value on every call.
Manifest clickupManifest();

// The ClickUp rule of one call; ErrInvalidArguments or success. On success a JSON array in
// custom_fields has become a JSON string of its compact text, and task_templates.list has a
// page (0 unless given).
qor::Status validateClickUpArguments(const OperationManifest& operation, ArgumentMap& arguments);

}  // namespace portlatch::providers
