#pragma once
// JSON encoding with the wire conventions every service shares: members in the order they
// are written, HTML-sensitive characters escaped, invalid UTF-8 as U+FFFD, shortest
// round-trip numbers, RFC 3339 times with up to nine fraction digits.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/json/options.hpp"

namespace qor::json {

class Value;
struct Raw;

// Appends s as a JSON string: " and \ escaped; \n \r \t \b \f short escapes; other bytes
// below 0x20 as \u00xx; < > & as \u003c \u003e \u0026 (unless kKeep); U+2028 and U+2029
// as \u2028 \u2029; each byte of invalid UTF-8 as \ufffd; everything else as it is.
void AppendQuoted(std::string& out, std::string_view s, HtmlEscaping html = HtmlEscaping::kEscape);
std::string Quote(std::string_view s, HtmlEscaping html = HtmlEscaping::kEscape);

// Appends the shortest text that reads back as v: plain decimal for 1e-6 <= |v| < 1e21 (and
// zero), otherwise exponent form ("1e+21", "1e-7", "1.5e-10"). Returns false and appends
// nothing for NaN and infinities, which JSON cannot represent.
bool AppendDouble(std::string& out, double v);

// Streams one JSON text into a string it does not own. Commas and colons are placed by the
// writer; the caller pairs Begin/End and puts a Key before each object member. A value
// that cannot be encoded (NaN, infinity, Raw text that is not exactly one JSON value) is
// written as null and recorded: check status() before using the output. Not thread-safe.
class Writer {
 public:
  explicit Writer(std::string& out, HtmlEscaping html = HtmlEscaping::kEscape)
      : out_(out), html_(html) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // RFC 3339 in UTC: "2024-05-01T10:00:00.5Z", no fraction when it is zero.
  Writer& Time(qor::Time t);
  // Already-encoded JSON, inserted compacted; empty text is written as null.
  Writer& Raw(std::string_view json_text);
  Writer& Raw(const json::Raw& raw);
  // JSON text a Writer with the same HTML escaping produced (valid and compact already), so
  // it is inserted as it is, without the parse and compaction of Raw.
  Writer& Encoded(std::string_view json_text);
  // A dynamic value with its object members in stored order.
  Writer& Value(const json::Value& v);
  // As Value, but every object's members in ascending byte order of their names (the order
  // in which maps are written).
  Writer& SortedValue(const json::Value& v);

  // An object from a map-like range of (string key, value) pairs, keys in ascending byte
  // order; write_value(Writer&, const mapped&) writes each value.
  template <class Map, class F>
  Writer& SortedObject(const Map& map, F&& write_value) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    BeginObject();
    for (const auto* entry : entries) {
      Key(entry->first);
      write_value(*this, entry->second);
    }
    return EndObject();
  }

  // Ok, or the first value that could not be encoded (invalid argument).
  Status status() const;

 private:
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
    } else if (need_comma_) {
      out_.push_back(',');
    }
    need_comma_ = true;
  }
  void Record(std::string message);
  Writer& EncodeValue(const json::Value& v, bool sorted);

  std::string& out_;
  HtmlEscaping html_;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::string error_;  // first encoding failure
};

}  // namespace qor::json
