#pragma once
// Validation of custom screen definitions and data: the node tree and its pages, the limits
// of sizes, counts and texts, and the data-key rule. Pure functions on raw JSON text; safe
// from any number of threads.

#include <array>
#include <string_view>

namespace keelhouse::collaboration {

// The node types a definition may use.
inline constexpr std::array<std::string_view, 14> kCustomNodeTypes = {
    "row",    "column", "panel",  "text",   "heading", "metric", "button",
    "input",  "date",   "picker", "avatar", "chart",   "table",  "tabs"};
bool CustomNodeType(std::string_view type);

// Size bounds of the encoded definition and data.
inline constexpr std::size_t kMaxCustomDefinitionBytes = 262144;
inline constexpr std::size_t kMaxCustomDataBytes = 1048576;
inline constexpr std::size_t kMaxCustomDataKeys = 500;

// True when raw_json is a valid screen definition: 1 to 262144 bytes holding
// {"root": node, "pages": [page]} (undeclared keys ignored, wrong JSON types refused); at
// most 64 pages with unique slug ids other than "home" and valid titles; parents that are
// "home" or a page of the definition, at most 12 ancestors above any page, no cycle; at most
// 500 nodes in all, nested at most 12 below a root, of known types, within the byte limits
// of their texts; buttons with a target page or a workflow, inputs, dates and pickers with
// a data key; data keys that are slugs or "selected." and a slug; target pages that exist.
bool ValidCustomDefinition(std::string_view raw_json);

// True when raw_json is valid screen data: 1 to 1048576 bytes holding one JSON object of at
// most 500 members whose keys pass ValidCustomDataKey, and no secret-named key in any
// nested object.
bool ValidCustomData(std::string_view raw_json);

// A top-level data key: a slug that is not secret-named.
bool ValidCustomDataKey(std::string_view key);

// The value of one data key as sent: 1 to 1048576 bytes of exactly one JSON value.
bool ValidCustomDataValue(std::string_view raw_json);

// True when raw_json decodes and holds an object with a secret-named key at any depth.
// Text that does not decode holds none (check it with ValidCustomDataValue first).
bool HoldsSecretKey(std::string_view raw_json);

}  // namespace keelhouse::collaboration
