/*
 * Decodes JSON text into caller-chosen targets. The text is parsed once into a flat Document of
 * nodes; Element and ObjectReader are light views (state pointer, node index, field path) that
 * read those nodes. Type and value errors go into the shared DecodeState instead of stopping, and
 * only the error earliest in the text is kept, so the result does not depend on the order fields
 * are read. ObjectReader marks keys as claimed while fields are read, so Finish can report the
 * first unknown one. The entry points parse, run the caller's callback, then return the recorded
 * error or a trailing-data failure.
 */
#include "libs/json/decode.hpp"

#include <algorithm>

#include "libs/base/strcat.hpp"
#include "libs/json/internal/document.hpp"
#include "libs/json/internal/utf8.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace qor::json {
namespace internal {

struct DecodeState {
  Document doc;
  DecodeOptions options;
  // error_pos is meaningful only while error is set; its kNoNode starting value is never compared.
  std::optional<Error> error;  // the failure earliest in the text
  std::uint32_t error_pos = kNoNode;

  void Record(std::uint32_t pos, std::string message) {
    // A later or equal position keeps the existing error, so of two errors at the same node the
    // first one recorded wins.
    if (error && pos >= error_pos) return;
    error = Error(ErrorKind::kInvalidArgument, std::move(message));
    error_pos = pos;
  }
  // Node 0 is the top-level value, and it has no path.
  Element Root() { return Element(this, 0, nullptr); }
  ObjectReader Reader(std::uint32_t node) { return ObjectReader(this, node, nullptr); }
};

namespace {

// Collects the chain of segments from leaf to root, then walks it from the root down: names are
// joined with '.' and indexes become "[i]". For example items, then [2], then id gives
// "items[2].id", and a top-level array gives "[0].id".
std::string PathText(const PathSegment* path) {
  std::vector<const PathSegment*> steps;
  for (const PathSegment* p = path; p != nullptr; p = p->parent) steps.push_back(p);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if ((*it)->is_index) {
      StrAppend(out, "[", (*it)->index, "]");
    } else {
      if (!out.empty()) out.push_back('.');
      out.append((*it)->name);
    }
  }
  return out;
}

// "field "a.b"" or "value" for the top level.
std::string Target(const PathSegment* path) {
  // A null path means the top-level value itself, which has no field name.
  if (path == nullptr) return "value";
  return StrCat("field ", QuoteForMessage(PathText(path)));
}

Kind KindOf(NodeKind k) {
  switch (k) {
    case NodeKind::kNull:
      return Kind::kNull;
    case NodeKind::kTrue:
    case NodeKind::kFalse:
      return Kind::kBool;
    case NodeKind::kNumber:
      return Kind::kNumber;
    case NodeKind::kString:
      return Kind::kString;
    case NodeKind::kArray:
      return Kind::kArray;
    case NodeKind::kObject:
      return Kind::kObject;
  }
  // Reached only for a NodeKind value outside the listed cases.
  return Kind::kNull;
}

// One code point of s at i (invalid bytes read as U+FFFD, one byte each).
char32_t NextRune(std::string_view s, std::size_t& i) {
  // Precondition: i < s.size(). ASCII takes one byte; for an invalid sequence Utf8SequenceLength
  // returns 0, so one byte is skipped and read as U+FFFD.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[i] < 0x80) return p[i++];
  std::size_t len = Utf8SequenceLength(p + i, s.size() - i);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = Utf8Decode(p + i, len);
  i += len;
  return cp;
}

// The smallest member of the rune's simple case-folding orbit, for the orbits that touch
// ASCII; other runes fold to themselves.
char32_t FoldRune(char32_t r) {
  // Lower-case ASCII folds to upper case, so 'k' and 'K' share 'K', and the Kelvin sign joins
  // them.
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r == 0x212A) return 'K';  // KELVIN SIGN
  if (r == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    // Both bytes are ASCII here, so they are compared without decoding; otherwise one rune is
    // decoded from each side, whatever their byte lengths.
    if ((ca | cb) < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    char32_t ra = NextRune(a, i);
    char32_t rb = NextRune(b, j);
    if (ra != rb && FoldRune(ra) != FoldRune(rb)) return false;
  }
  // Both sides must be fully consumed, so "id" does not match "idx". A Kelvin sign of three bytes
  // still matches a one-byte "k".
  return i == a.size() && j == b.size();
}

}  // namespace
}  // namespace internal

using internal::Node;
using internal::NodeKind;

// --- Element ---

Kind Element::kind() const { return internal::KindOf(st_->doc.node(idx_).kind); }

std::string_view Element::text() const {
  const Node& n = st_->doc.node(idx_);
  // Only strings and numbers have text; every other kind gives an empty view.
  if (n.kind != NodeKind::kString && n.kind != NodeKind::kNumber) return {};
  return st_->doc.Text(n);
}

std::string Element::CompactText() const {
  std::string out;
  internal::AppendCompact(out, st_->doc.Span(st_->doc.node(idx_)), false);
  return out;
}

Value Element::ToValue() const { return internal::ToValue(st_->doc, idx_); }

std::size_t Element::size() const { return st_->doc.node(idx_).count; }

// Records an error like "json: cannot decode string into field "a.b" of type int" at the node's
// start; the caller decides whether to go on.
void Element::TypeError(std::string_view type) const {
  const Node& n = st_->doc.node(idx_);
  st_->Record(n.begin, StrCat("json: cannot decode ", KindName(kind()), " into ",
                              internal::Target(path_), " of type ", type));
}

void Element::Fail(std::string_view message) const {
  std::string text = StrCat("json: ", message);
  // The " for field ..." suffix is added only when there is a field path, so top-level failures
  // have none.
  if (path_ != nullptr) StrAppend(text, " for ", internal::Target(path_));
  st_->Record(st_->doc.node(idx_).begin, std::move(text));
}

bool Element::ReadString(std::string& out) const {
  const Node& n = st_->doc.node(idx_);
  if (n.kind != NodeKind::kString) {
    TypeError("string");
    return false;
  }
  out.assign(st_->doc.Text(n));
  return true;
}

bool Element::ReadBool(bool& out) const {
  const Node& n = st_->doc.node(idx_);
  if (n.kind != NodeKind::kTrue && n.kind != NodeKind::kFalse) {
    TypeError("bool");
    return false;
  }
  out = n.kind == NodeKind::kTrue;
  return true;
}

namespace {
void NumberError(internal::DecodeState* st, const Node& n, const internal::PathSegment* path,
                 std::string_view type) {
  st->Record(n.begin, StrCat("json: cannot decode number ", st->doc.Text(n), " into ",
                             internal::Target(path), " of type ", type));
}
}  // namespace

bool Element::ReadInt(std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view type) const {
  const Node& n = st_->doc.node(idx_);
  if (n.kind != NodeKind::kNumber) {
    TypeError(type);
    return false;
  }
  std::int64_t v = 0;
  // A number that does not parse as int64 and one outside [min, max] give the same error. For
  // example 300 with max 255 fails, and the message quotes the number text.
  if (!internal::ParseInt64(st_->doc.Text(n), v) || v < min || v > max) {
    NumberError(st_, n, path_, type);
    return false;
  }
  out = v;
  return true;
}

bool Element::ReadUint(std::uint64_t& out, std::uint64_t max, std::string_view type) const {
  const Node& n = st_->doc.node(idx_);
  if (n.kind != NodeKind::kNumber) {
    TypeError(type);
    return false;
  }
  std::uint64_t v = 0;
  if (!internal::ParseUint64(st_->doc.Text(n), v) || v > max) {
    NumberError(st_, n, path_, type);
    return false;
  }
  out = v;
  return true;
}

bool Element::ReadDouble(double& out) const {
  const Node& n = st_->doc.node(idx_);
  if (n.kind != NodeKind::kNumber) {
    TypeError("double");
    return false;
  }
  double v = 0;
  if (!internal::ParseDouble(st_->doc.Text(n), v)) {
    NumberError(st_, n, path_, "double");
    return false;
  }
  out = v;
  return true;
}

void Element::ForEachElement(internal::FunctionRef<void(Element)> fn) const {
  const Node& n = st_->doc.node(idx_);
  if (n.kind != NodeKind::kArray) return;
  std::size_t index = 0;
  // Each child's next is the index past its subtree, so following next visits only direct
  // children.
  for (std::uint32_t i = idx_ + 1; i < n.next; i = st_->doc.node(i).next, ++index) {
    // The segment lives on this stack frame, so an Element passed to fn must not be kept after fn
    // returns.
    internal::PathSegment seg{path_, {}, index, true};
    fn(Element(st_, i, &seg));
  }
}

void Element::ForEachMember(internal::FunctionRef<void(std::string_view, Element)> fn) const {
  const Node& n = st_->doc.node(idx_);
  if (n.kind != NodeKind::kObject) return;
  // Object children alternate key node k and value node k + 1; the value's next leads to the
  // following key.
  for (std::uint32_t k = idx_ + 1; k < n.next;) {
    const std::uint32_t v = k + 1;
    std::string_view key = st_->doc.Text(st_->doc.node(k));
    internal::PathSegment seg{path_, key, 0, false};
    fn(key, Element(st_, v, &seg));
    k = st_->doc.node(v).next;
  }
}

void Element::ReadRecord(internal::FunctionRef<void(ObjectReader&)> fn) const {
  const Node& n = st_->doc.node(idx_);
  // Null counts as an absent record: fn is not called and no error is recorded.
  if (n.kind == NodeKind::kNull) return;
  if (n.kind != NodeKind::kObject) {
    TypeError("object");
    return;
  }
  ObjectReader reader(st_, idx_, path_);
  fn(reader);
  // Runs after fn, so the unknown-field check sees every key fn claimed.
  reader.Finish();
}

void Element::ReadRecords(internal::FunctionRef<void(ObjectReader&)> fn) const {
  const Node& n = st_->doc.node(idx_);
  if (n.kind == NodeKind::kNull) return;
  if (n.kind != NodeKind::kArray) {
    TypeError("array");
    return;
  }
  ForEachElement([&](Element item) {
    NodeKind k = st_->doc.node(item.idx_).kind;
    if (k == NodeKind::kNull) {
      // A null item still calls fn once, with a reader over no node, so every field reads as
      // absent and Finish does nothing.
      ObjectReader empty(st_, internal::kNoNode, item.path_);
      fn(empty);
    } else if (k == NodeKind::kObject) {
      item.ReadRecord(fn);
    } else {
      // Any other item kind records a type error and fn is not called for that item.
      item.TypeError("object");
    }
  });
}

// --- ObjectReader ---

bool ObjectReader::Matches(std::string_view key, std::string_view name) const {
  // An exact match always counts; a case-insensitive match counts only under
  // kIgnoreCaseExactPreferred.
  if (key == name) return true;
  return st_->options.member_names == MemberNames::kIgnoreCaseExactPreferred &&
         internal::EqualFold(key, name);
}

std::uint32_t ObjectReader::FindLast(std::string_view name) const {
  if (node_ == internal::kNoNode) return internal::kNoNode;
  const internal::Document& doc = st_->doc;
  std::uint32_t found = internal::kNoNode;
  // Steps from key to key: the value at k + 1 ends where the next key starts. Later matches
  // overwrite earlier ones, so the last match wins and its value index is returned.
  for (std::uint32_t k = node_ + 1; k < doc.node(node_).next; k = doc.node(k + 1).next) {
    if (Matches(doc.Text(doc.node(k)), name)) found = k + 1;
  }
  return found;
}

bool ObjectReader::Has(std::string_view name) const { return FindLast(name) != internal::kNoNode; }

bool ObjectReader::IsNull(std::string_view name) const {
  std::uint32_t v = FindLast(name);
  return v != internal::kNoNode && st_->doc.node(v).kind == NodeKind::kNull;
}

void ObjectReader::Each(std::string_view name, internal::FunctionRef<void(Element)> fn) {
  if (node_ == internal::kNoNode) return;
  internal::Document& doc = st_->doc;
  const std::uint32_t end = doc.node(node_).next;
  // Under case-insensitive names two differently written members can select one field;
  // exact repeats were already refused by the scanner.
  if (st_->options.repeated_members == RepeatedMembers::kRefuse &&
      st_->options.member_names != MemberNames::kExact) {
    // Every match is claimed, even when more than one is found, so repeated members are not also
    // reported as unknown. The error is recorded at the second match.
    int matches = 0;
    for (std::uint32_t k = node_ + 1; k < end; k = doc.node(k + 1).next) {
      if (!Matches(doc.Text(doc.node(k)), name)) continue;
      doc.node(k).claimed = true;
      if (++matches == 2) {
        st_->Record(doc.node(k).begin, StrCat("json: duplicate field ",
                                              internal::QuoteForMessage(doc.Text(doc.node(k)))));
      }
    }
    // With more than one match fn is not called at all, so no value is picked.
    if (matches > 1) return;
  }
  const bool single = st_->options.repeated_members == RepeatedMembers::kRefuse &&
                      st_->options.member_names == MemberNames::kExact;
  internal::PathSegment seg{path_, name, 0, false};
  for (std::uint32_t k = node_ + 1; k < end; k = doc.node(k + 1).next) {
    Node& key = doc.node(k);
    if (!Matches(doc.Text(key), name)) continue;
    key.claimed = true;
    // Without the break below, fn is called for every matching member in text order.
    fn(Element(st_, k + 1, &seg));
    // Exact names that may not repeat match at most once.
    if (single) break;
  }
}

void ObjectReader::Finish() {
  if (node_ == internal::kNoNode) return;
  // Under kIgnore there is no unknown-field check.
  if (st_->options.unknown_members == UnknownMembers::kIgnore) return;
  const internal::Document& doc = st_->doc;
  for (std::uint32_t k = node_ + 1; k < doc.node(node_).next; k = doc.node(k + 1).next) {
    const Node& key = doc.node(k);
    if (key.claimed) continue;
    st_->Record(key.begin,
                StrCat("json: unknown field ", internal::QuoteForMessage(doc.Text(key))));
    return;  // later ones in this object cannot come first
  }
}

// --- Decoders ---

void DecodeInto(Element e, std::string& out) {
  // A null value leaves out unchanged, as does a wrong kind after ReadString records its error.
  if (e.is_null()) return;
  e.ReadString(out);
}

void DecodeInto(Element e, bool& out) {
  if (e.is_null()) return;
  e.ReadBool(out);
}

void DecodeInto(Element e, double& out) {
  if (e.is_null()) return;
  e.ReadDouble(out);
}

void DecodeInto(Element e, qor::Time& out) {
  if (e.is_null()) return;
  // A time must be a string in RFC 3339 form; any other kind is a type error.
  if (e.kind() != Kind::kString) {
    e.TypeError("time");
    return;
  }
  Result<qor::Time> t = timefmt::ParseRFC3339(e.text());
  if (!t) {
    e.Fail(StrCat("cannot parse ", internal::QuoteForMessage(e.text()), " as an RFC 3339 time"));
    return;
  }
  out = *t;
}

// Null is not skipped here; it becomes a null Value.
void DecodeInto(Element e, Value& out) { out = e.ToValue(); }

// Keeps the value's compact JSON text, whatever kind it is.
void DecodeInto(Element e, Raw& out) { out.text = e.CompactText(); }

// --- Entry points ---

namespace {

Status Finish(internal::DecodeState& st) {
  // A recorded decode error is returned ahead of any trailing-data failure.
  if (st.error) return Fail(*st.error);
  if (st.options.trailing_data == TrailingData::kRefuse && !st.doc.OnlySpaceAfterValue()) {
    return Fail(ErrTrailingData);
  }
  return Ok();
}

}  // namespace

Status internal::DecodeRoot(std::string_view text, const DecodeOptions& options, RootTarget target,
                            FunctionRef<void(Element)> fn) {
  DecodeState st;
  st.options = options;
  // A parse failure returns at once and the callback never runs.
  if (Status parsed = st.doc.Parse(text, options.repeated_members, options.max_depth); !parsed) {
    return parsed;
  }
  Element root = st.Root();
  // Only record targets refuse a top-level null; any other target passes null to fn.
  if (target == RootTarget::kRecord && root.is_null() &&
      options.top_level_null == TopLevelNull::kRefuse) {
    root.TypeError("object");
  } else {
    fn(root);
  }
  return Finish(st);
}

Status DecodeObject(std::string_view text, const DecodeOptions& options,
                    internal::FunctionRef<void(ObjectReader&)> fn) {
  internal::DecodeState st;
  st.options = options;
  if (Status parsed = st.doc.Parse(text, options.repeated_members, options.max_depth); !parsed) {
    return parsed;
  }
  Element root = st.Root();
  // A top-level null is either refused or given to fn as a reader with no members, so all fields
  // read as absent.
  if (root.is_null()) {
    if (options.top_level_null == TopLevelNull::kRefuse) {
      root.TypeError("object");
    } else {
      ObjectReader empty = st.Reader(internal::kNoNode);
      fn(empty);
    }
  } else {
    // A non-object top level records a type error in ReadRecord instead of calling fn.
    root.ReadRecord(fn);
  }
  return Finish(st);
}

Status DecodeArray(std::string_view text, const DecodeOptions& options,
                   internal::FunctionRef<void(Element)> fn) {
  return internal::DecodeRoot(text, options, internal::RootTarget::kAny, [&](Element root) {
    // A top-level null decodes as an empty array: no callbacks and no error.
    if (root.is_null()) return;
    if (root.kind() != Kind::kArray) {
      root.TypeError("array");
      return;
    }
    root.ForEachElement(fn);
  });
}

}  // namespace qor::json
