// JSON: the value parser and the record decoder under every option set. Properties: a parsed
// value encodes to text that parses back to the same value and the same text; a quoted
// string always parses back to a string.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"

namespace json = qor::json;

namespace {

// Each of the low six bits of b switches one option on its own; for example, b = 0x09 ignores
// unknown members and leaves trailing data unread, while everything else stays strict at the
// default depth.
json::DecodeOptions OptionsFrom(std::uint8_t b) {
  json::DecodeOptions o;
  o.unknown_members = (b & 1) ? json::UnknownMembers::kIgnore : json::UnknownMembers::kRefuse;
  o.member_names = (b & 2) ? json::MemberNames::kIgnoreCaseExactPreferred : json::MemberNames::kExact;
  o.repeated_members = (b & 4) ? json::RepeatedMembers::kLastWins : json::RepeatedMembers::kRefuse;
  o.trailing_data = (b & 8) ? json::TrailingData::kLeaveUnread : json::TrailingData::kRefuse;
  o.top_level_null = (b & 16) ? json::TopLevelNull::kEmptyRecord : json::TopLevelNull::kRefuse;
  if (b & 32) o.max_depth = 8;
  return o;
}

struct Inner {
  std::optional<std::string> name;
  std::vector<std::int64_t> counts;
};
void DecodeJson(json::ObjectReader& o, Inner& r) {
  o.Field("name", r.name);
  o.Field("counts", r.counts);
}

struct Record {
  std::string id;
  bool enabled = false;
  std::int32_t small = 0;
  std::uint64_t large = 0;
  double ratio = 0;
  std::optional<qor::Time> at;
  json::Raw raw;
  json::Value any;
  std::map<std::string, std::string> labels;
  std::vector<Inner> items;
  std::optional<Inner> inner;
};
// Covers each member kind the decoder handles (scalars, time, raw text, any value, map, array of
// records, nested optional record), so one input reaches all of them.
void DecodeJson(json::ObjectReader& o, Record& r) {
  o.Field("id", r.id);
  o.Field("enabled", r.enabled);
  o.Field("small", r.small);
  o.Field("large", r.large);
  o.Field("ratio", r.ratio);
  o.Field("at", r.at);
  o.Field("raw", r.raw);
  o.Field("any", r.any);
  o.Field("labels", r.labels);
  o.Field("items", r.items);
  o.Field("inner", r.inner);
  // "skip" is named without a field to fill.
  o.Ignore("skip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Guarding empty input keeps data + 1 and size - 1 valid below.
  if (size == 0) return 0;
  const json::DecodeOptions options = OptionsFrom(data[0]);
  const std::string_view text = qor::fuzz::Bytes(data + 1, size - 1);

  if (auto parsed = json::Parse(text, options)) {
    const std::string encoded = json::Encode(*parsed);
    // Reparsing with the same options is needed because a value accepted under a smaller max_depth
    // must also be accepted when read again.
    auto again = json::Parse(encoded, options);
    QOR_FUZZ_CHECK(again.has_value());
    QOR_FUZZ_CHECK(*again == *parsed);
    QOR_FUZZ_CHECK(json::Encode(*again) == encoded);
    // This encoding is exercised only for crashes; its text is not checked.
    json::Encode(*parsed, {.member_order = json::MemberOrder::kSorted,
                           .html = json::HtmlEscaping::kKeep});
  }

  // Decode results are discarded: the same text is tried as one record and as an array of them,
  // and only crashes count.
  Record record;
  (void)json::Decode(text, record, options);
  std::vector<Record> records;
  (void)json::Decode(text, records, options);

  // Quote is parsed under default options, so this check holds whatever the option byte.
  auto quoted = json::Parse(json::Quote(text));
  QOR_FUZZ_CHECK(quoted.has_value() && quoted->is_string());
  return 0;
}
