/*
 * Parses the text into a flat node tape and walks the root object's members, pairing each decoded
 * name with the source span of its value instead of building a tree.
 */
#include "libs/json/members.hpp"

#include "libs/json/internal/document.hpp"

namespace qor::json {

Result<std::vector<MemberSpan>> ObjectMembers(std::string_view text,
                                              const DecodeOptions& options) {
  internal::Document doc;
  if (Status st = doc.Parse(text, options.repeated_members, options.max_depth); !st) {
    return Fail(st.error());
  }
  if (options.trailing_data == TrailingData::kRefuse && !doc.OnlySpaceAfterValue()) {
    return Fail(ErrTrailingData);
  }
  const internal::Node& root = doc.node(0);
  if (root.kind != internal::NodeKind::kObject) {
    return Fail(ErrorKind::kInvalidArgument, "json: value is not an object");
  }
  std::vector<MemberSpan> out;
  out.reserve(root.count);
  // The root object is tape node 0 and each member is a key node followed by its value node;
  // v.next skips the value's whole subtree to reach the next key.
  std::uint32_t key = 1;
  for (std::uint32_t i = 0; i < root.count; ++i) {
    const internal::Node& k = doc.node(key);
    const internal::Node& v = doc.node(key + 1);
    out.push_back({std::string(doc.Text(k)), doc.Span(v)});
    key = v.next;
  }
  return out;
}

}  // namespace qor::json
