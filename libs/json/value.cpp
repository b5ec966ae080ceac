/*
 * Implements Value construction, typed accessors, lookup, equality, encoding through Writer, and
 * the conversion of a parsed Document tape into a Value tree. Copying, destruction and equality
 * run on explicit heap stacks instead of recursion, so nesting is limited by memory and the
 * parser's max_depth rather than by the call stack. Parse and ParseFirst share one path:
 * Document::Parse checks syntax, depth and repeated members, then ToValue walks the node tape in
 * pre-order with a stack of open containers. LastOfRepeated rebuilds each object through std::map,
 * which keeps the last value per name and orders names by bytes.
 */
#include "libs/json/value.hpp"

#include <charconv>
#include <cmath>
#include <map>

#include "libs/base/strcat.hpp"
#include "libs/json/internal/document.hpp"
#include "libs/json/repeated.hpp"
#include "libs/json/writer.hpp"

namespace qor::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the listed enumerators, since the switch returns for every
  // one of them.
  return "value";
}

Value::Value(const Value& other) {
  // Breadth by hand: each container is sized first, so the addresses of its children stay put
  // while they wait on the heap stack to be filled.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (const auto* e = std::get_if<Elements>(&from->storage_)) {
      // emplace replaces the null with a vector of null Values of the same length; nothing is
      // pushed into copy afterwards, so each queued &copy[i] keeps pointing at its slot.
      Elements& copy = to->storage_.emplace<Elements>(e->size());
      for (std::size_t i = 0; i < e->size(); ++i) work.emplace_back(&(*e)[i], &copy[i]);
    } else if (const auto* m = std::get_if<Members>(&from->storage_)) {
      Members& copy = to->storage_.emplace<Members>(m->size());
      for (std::size_t i = 0; i < m->size(); ++i) {
        copy[i].name = (*m)[i].name;
        work.emplace_back(&(*m)[i].value, &copy[i].value);
      }
    } else {
      // Only scalars reach here, because both container kinds were handled above, so this variant
      // copy never copies a subtree.
      to->storage_ = from->storage_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  // Builds the copy with the non-recursive constructor, then move-assigns it; the old tree is
  // released through ~Value.
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  // Children are detached onto a heap stack first, so destruction never recurses deeply.
  auto has_children = [](const Value& v) {
    if (const auto* e = std::get_if<Elements>(&v.storage_)) return !e->empty();
    if (const auto* m = std::get_if<Members>(&v.storage_)) return !m->empty();
    return false;
  };
  // Scalars and empty containers return here without allocating.
  if (!has_children(*this)) return;
  std::vector<Value> pending;
  auto detach = [&](Value& v) {
    if (auto* e = std::get_if<Elements>(&v.storage_)) {
      for (Value& c : *e) {
        // Only children that have children of their own are moved out; the others are destroyed by
        // clear(), and their destructors return at once.
        if (has_children(c)) pending.push_back(std::move(c));
      }
      e->clear();
    } else if (auto* m = std::get_if<Members>(&v.storage_)) {
      for (Member& c : *m) {
        if (has_children(c.value)) pending.push_back(std::move(c.value));
      }
      m->clear();
    }
  };
  detach(*this);
  while (!pending.empty()) {
    // v is moved out of pending before being detached so pending can grow freely; v dies at the
    // end of the iteration with no children left, so its destructor returns immediately.
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

Value Value::Bool(bool b) {
  Value v;
  v.storage_ = b;
  return v;
}

Value Value::Int(std::int64_t i) {
  // 24 bytes holds the 20 characters of the longest int64 (with its sign) or uint64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  Value v;
  v.storage_ = NumberText{std::string(buf, r.ptr)};
  return v;
}

Value Value::Uint(std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  Value v;
  v.storage_ = NumberText{std::string(buf, r.ptr)};
  return v;
}

Result<Value> Value::Double(double d) {
  std::string text;
  if (!AppendDouble(text, d)) {
    // AppendDouble refuses only non-finite values, so anything it rejects is NaN or an infinity.
    return Fail(ErrorKind::kInvalidArgument, std::isnan(d) ? "json: unsupported value: NaN"
                                                           : "json: unsupported value: infinity");
  }
  Value v;
  v.storage_ = NumberText{std::move(text)};
  return v;
}

Result<Value> Value::Number(std::string_view text) {
  internal::Document doc;
  // Depth 1 is enough for a lone number. value_end must equal the text size, so trailing text
  // fails, including white space: "1 " is refused.
  Status st = doc.Parse(text, RepeatedMembers::kRefuse, 1);
  if (!st || doc.node(0).kind != internal::NodeKind::kNumber || doc.value_end() != text.size()) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("json: invalid number literal ", internal::QuoteForMessage(text)));
  }
  Value v;
  v.storage_ = NumberText{std::string(text)};
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.storage_ = std::move(s);
  return v;
}

Value Value::Array(Elements elements) {
  Value v;
  v.storage_ = std::move(elements);
  return v;
}

Value Value::Object() { return Object(Members()); }

Value Value::Object(Members members) {
  Value v;
  v.storage_ = std::move(members);
  return v;
}

Result<std::int64_t> Value::AsInt64() const {
  if (!is_number()) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("json: ", KindName(kind()), " is not a number"));
  }
  std::int64_t out = 0;
  if (!internal::ParseInt64(number_text(), out)) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("json: number ", number_text(), " is not an int64"));
  }
  return out;
}

Result<std::uint64_t> Value::AsUint64() const {
  if (!is_number()) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("json: ", KindName(kind()), " is not a number"));
  }
  std::uint64_t out = 0;
  if (!internal::ParseUint64(number_text(), out)) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("json: number ", number_text(), " is not a uint64"));
  }
  return out;
}

Result<double> Value::AsDouble() const {
  if (!is_number()) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("json: ", KindName(kind()), " is not a number"));
  }
  double out = 0;
  if (!internal::ParseDouble(number_text(), out)) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("json: number ", number_text(), " is out of range"));
  }
  return out;
}

const Value* Value::Find(std::string_view name) const {
  const auto* members = std::get_if<Members>(&storage_);
  if (members == nullptr) return nullptr;
  // Searches from the back, so that with repeated members kept by kLastWins the last occurrence is
  // found; the search is linear in the member count.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view name) {
  // Reuses the const search and casts const away only on a pointer into this non-const object.
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(name));
}

Value& Value::Add(std::string name, Value v) {
  // std::get throws std::bad_variant_access when this is not an object. The returned reference is
  // invalidated by a later Add, because push_back may reallocate.
  auto& members = std::get<Members>(storage_);
  members.push_back(Member{std::move(name), std::move(v)});
  return members.back().value;
}

Value& Value::Push(Value v) {
  auto& elements = std::get<Elements>(storage_);
  elements.push_back(std::move(v));
  return elements.back();
}

bool operator==(const Value& a, const Value& b) {
  // Compares pairs from a stack and stops at the first mismatch in kind, size, name or scalar.
  // Members must match position by position, so objects holding the same members in a different
  // order are unequal.
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->storage_.index() != y->storage_.index()) return false;
    if (const auto* ex = std::get_if<Value::Elements>(&x->storage_)) {
      const auto& ey = std::get<Value::Elements>(y->storage_);
      if (ex->size() != ey.size()) return false;
      for (std::size_t i = 0; i < ex->size(); ++i) work.emplace_back(&(*ex)[i], &ey[i]);
    } else if (const auto* mx = std::get_if<Value::Members>(&x->storage_)) {
      const auto& my = std::get<Value::Members>(y->storage_);
      if (mx->size() != my.size()) return false;
      for (std::size_t i = 0; i < mx->size(); ++i) {
        if ((*mx)[i].name != my[i].name) return false;
        work.emplace_back(&(*mx)[i].value, &my[i].value);
      }
    } else if (x->storage_ != y->storage_) {
      return false;
    }
  }
  return true;
}

std::string Encode(const Value& v, const EncodeOptions& options) {
  std::string out;
  Writer w(out, options.html);
  if (options.member_order == MemberOrder::kSorted) {
    w.SortedValue(v);
  } else {
    w.Value(v);
  }
  return out;
}

namespace internal {

Value ToValue(const Document& doc, std::uint32_t root) {
  // Pre-order tape to tree with an explicit stack of open containers.
  struct Open {
    Value* v;
    std::uint32_t end;  // tape index one past the container
  };
  auto scalar = [&](const Node& n) -> Value {
    switch (n.kind) {
      case NodeKind::kNull:
        return Value();
      case NodeKind::kTrue:
        return Value::Bool(true);
      case NodeKind::kFalse:
        return Value::Bool(false);
      case NodeKind::kNumber: {
        Value v;  // the scanner already checked the text
        v.storage_ = Value::NumberText{std::string(doc.Text(n))};
        return v;
      }
      case NodeKind::kString:
        return Value::String(std::string(doc.Text(n)));
      case NodeKind::kArray: {
        Value::Elements e;
        e.reserve(n.count);
        return Value::Array(std::move(e));
      }
      case NodeKind::kObject: {
        Value::Members m;
        m.reserve(n.count);
        return Value::Object(std::move(m));
      }
    }
    return Value();
  };
  Value out = scalar(doc.node(root));
  std::vector<Open> stack;
  // A scalar root needs no stack and is returned as is; for a container root, next is the tape
  // index one past its subtree.
  if (out.is_array() || out.is_object()) stack.push_back(Open{&out, doc.node(root).next});
  std::uint32_t i = root + 1;
  while (!stack.empty()) {
    Open& top = stack.back();
    // Once i reaches the top container's end, all of its children have been read; popping lets the
    // enclosing container continue at the same i.
    if (i >= top.end) {
      stack.pop_back();
      continue;
    }
    Value* child;
    if (top.v->is_object()) {
      // In an object, the tape holds a key node before each value; the name is read, then i moves
      // onto the value.
      std::string name(doc.Text(doc.node(i)));
      ++i;
      // Add and Push return references into the parent's vector. These references stay valid
      // because scalar() reserved count slots, and a container receives exactly count children, so
      // no push reallocates.
      child = &top.v->Add(std::move(name), scalar(doc.node(i)));
    } else {
      child = &top.v->Push(scalar(doc.node(i)));
    }
    const Node& n = doc.node(i);
    ++i;
    // i already points past the container node, so its children come next on the tape; the
    // container is pushed with its own end index.
    if (n.kind == NodeKind::kArray || n.kind == NodeKind::kObject) {
      stack.push_back(Open{child, n.next});
    }
  }
  return out;
}

}  // namespace internal

Value LastOfRepeated(const Value& v) {
  if (v.is_array()) {
    Value out = Value::Array();
    for (const Value& e : v.elements()) out.Push(LastOfRepeated(e));
    return out;
  }
  if (!v.is_object()) return v;
  // std::map keeps one entry per name, overwritten by each later occurrence, and iterates in
  // ascending byte order; {"b":1,"a":0,"b":3} becomes {"a":0,"b":3}.
  std::map<std::string, const Value*> last;
  for (const auto& m : v.members()) last[m.name] = &m.value;
  Value out = Value::Object();
  for (const auto& [name, value] : last) out.Add(name, LastOfRepeated(*value));
  return out;
}

Result<Value> Parse(std::string_view text, const DecodeOptions& options) {
  internal::Document doc;
  // Syntax, depth and repeated members are all checked before any tree is built.
  if (Status st = doc.Parse(text, options.repeated_members, options.max_depth); !st) {
    return Fail(st.error());
  }
  if (options.trailing_data == TrailingData::kRefuse && !doc.OnlySpaceAfterValue()) {
    return Fail(ErrTrailingData);
  }
  return internal::ToValue(doc, 0);
}

Result<ParsedFirst> ParseFirst(std::string_view text, const DecodeOptions& options) {
  internal::Document doc;
  if (Status st = doc.Parse(text, options.repeated_members, options.max_depth); !st) {
    return Fail(st.error());
  }
  // Trailing data is never checked. value_end lets the caller resume reading there; for " {"a":1}
  // " it is 8, before the final space.
  return ParsedFirst{internal::ToValue(doc, 0), doc.value_end()};
}

}  // namespace qor::json
