// The members of one JSON object as views into its text, under every option set (first
// byte). Properties: the member reader accepts exactly the objects the value parser accepts,
// with the same names in the same order; each view lies inside the text and parses alone
// to the value the parser gave that member.

#include <cstdint>

#include "fuzz/check.hpp"
#include "libs/json/members.hpp"
#include "libs/json/value.hpp"

namespace json = qor::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  json::DecodeOptions options;
  options.repeated_members =
      (data[0] & 1) ? json::RepeatedMembers::kLastWins : json::RepeatedMembers::kRefuse;
  options.trailing_data =
      (data[0] & 2) ? json::TrailingData::kLeaveUnread : json::TrailingData::kRefuse;
  if (data[0] & 4) options.max_depth = 4;
  const std::string_view text = qor::fuzz::Bytes(data + 1, size - 1);

  auto members = json::ObjectMembers(text, options);
  auto parsed = json::Parse(text, options);
  QOR_FUZZ_CHECK(members.has_value() == (parsed.has_value() && parsed->is_object()));
  if (!members) return 0;
  const json::Value::Members& want = parsed->members();
  QOR_FUZZ_CHECK(members->size() == want.size());
  json::DecodeOptions alone = options;
  alone.trailing_data = json::TrailingData::kRefuse;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json::MemberSpan& m = (*members)[i];
    QOR_FUZZ_CHECK(m.name == want[i].name);
    QOR_FUZZ_CHECK(m.value.data() >= text.data() &&
                   m.value.data() + m.value.size() <= text.data() + text.size());
    auto value = json::Parse(m.value, alone);
    QOR_FUZZ_CHECK(value.has_value());
    QOR_FUZZ_CHECK(*value == want[i].value);
  }
  return 0;
}
