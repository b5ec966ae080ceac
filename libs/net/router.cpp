#include "libs/net/router.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/net/internal/wire.hpp"

namespace qor::net {
namespace {

// One pattern segment. A literal holds its decoded text in s; a wildcard its name (empty for
// the anonymous rest of a trailing-slash pattern).
struct Segment {
  std::string s;
  bool wild = false;
  bool multi = false;   // "{name...}" or a trailing "/": the rest of the path
  bool dollar = false;  // "{$}": exactly a trailing slash
};

struct Pattern {
  std::string str;  // as registered
  std::string method;
  std::string host;
  std::vector<Segment> segments;
  std::size_t values = 0;  // named wildcards
  std::size_t id = 0;

  bool LastMulti() const { return !segments.empty() && segments.back().multi; }
};

enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kOverlaps, kDisjoint };

Rel Inverse(Rel r) {
  switch (r) {
    case Rel::kMoreGeneral:
      return Rel::kMoreSpecific;
    case Rel::kMoreSpecific:
      return Rel::kMoreGeneral;
    default:
      return r;
  }
}

// The relationship of two patterns given the relationships of two of their parts.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // GET also answers HEAD.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.dollar || s2.dollar) {
    // A single wildcard never matches the trailing slash that "{$}" stands for.
    return s1.dollar && s2.dollar ? Rel::kEquivalent : Rel::kDisjoint;
  }
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  if (s1.wild) return Rel::kMoreGeneral;
  if (s2.wild) return Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  if (p1.segments.size() != p2.segments.size() && !p1.LastMulti() && !p2.LastMulti()) {
    return Rel::kDisjoint;
  }
  Rel rel = Rel::kEquivalent;
  std::size_t n = std::min(p1.segments.size(), p2.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(p1.segments[i], p2.segments[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (p1.segments.size() == p2.segments.size()) return rel;
  // Only a shorter pattern ending in a rest wildcard can still match the longer one's paths.
  if (p1.segments.size() < p2.segments.size() && p1.LastMulti()) {
    return Combine(rel, Rel::kMoreGeneral);
  }
  if (p2.segments.size() < p1.segments.size() && p2.LastMulti()) {
    return Combine(rel, Rel::kMoreSpecific);
  }
  return Rel::kDisjoint;
}

bool ConflictsWith(const Pattern& p1, const Pattern& p2) {
  // Different hosts never share a request; a host pattern always beats a host-less one.
  if (p1.host != p2.host) return false;
  Rel mrel = CompareMethods(p1, p2);
  if (mrel == Rel::kDisjoint) return false;
  Rel rel = Combine(mrel, ComparePaths(p1, p2));
  return rel == Rel::kEquivalent || rel == Rel::kOverlaps;
}

void WriteSegment(std::string& b, const Segment& s) {
  b.push_back('/');
  if (!s.multi && !s.dollar) b.append(s.s);
}

// A path both overlapping patterns match.
std::string CommonPath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  std::size_t n = std::min(p1.segments.size(), p2.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    WriteSegment(b, p1.segments[i].wild ? p2.segments[i] : p1.segments[i]);
  }
  const auto& longer = p1.segments.size() > n ? p1.segments : p2.segments;
  for (std::size_t i = n; i < longer.size(); ++i) WriteSegment(b, longer[i]);
  return b;
}

// A path p1 matches and p2 does not (the patterns overlap).
std::string DifferencePath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  std::size_t n = std::min(p1.segments.size(), p2.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s1 = p1.segments[i];
    const Segment& s2 = p2.segments[i];
    if (s1.multi && s2.multi) {
      b.push_back('/');
      return b;
    }
    if (s1.multi) {
      // A trailing slash tells them apart, unless s2 is "{$}": then any segment does.
      b.push_back('/');
      if (s2.dollar) b.append(s1.s.empty() ? "x" : s1.s);
      return b;
    }
    if (s1.wild && !s2.wild && !s2.multi && s1.s == s2.s) {
      b.append("/").append(s2.s).append("x");
    } else {
      WriteSegment(b, s1);
    }
  }
  const auto& longer = p1.segments.size() > n ? p1.segments : p2.segments;
  for (std::size_t i = n; i < longer.size(); ++i) WriteSegment(b, longer[i]);
  return b;
}

std::string Quote(std::string_view s) { return StrCat("\"", s, "\""); }

std::string DescribeConflict(const Pattern& p1, const Pattern& p2) {
  Rel mrel = CompareMethods(p1, p2);
  Rel prel = ComparePaths(p1, p2);
  Rel rel = Combine(mrel, prel);
  if (rel == Rel::kEquivalent) {
    return StrCat(p1.str, " matches the same requests as ", p2.str);
  }
  if (prel == Rel::kOverlaps) {
    return StrCat(p1.str, " and ", p2.str, " both match some paths, like ",
                  Quote(CommonPath(p1, p2)), ", but neither is more specific than the other; ",
                  p1.str, " matches ", Quote(DifferencePath(p1, p2)), " but ", p2.str,
                  " doesn't, and ", p2.str, " matches ", Quote(DifferencePath(p2, p1)), " but ",
                  p1.str, " doesn't");
  }
  if (mrel == Rel::kMoreGeneral) {
    return StrCat(p1.str, " matches more methods than ", p2.str,
                  ", but has a more specific path pattern");
  }
  return StrCat(p1.str, " matches fewer methods than ", p2.str,
                ", but has a more general path pattern");
}

bool ValidMethod(std::string_view m) { return internal::IsToken(m); }

// Identifiers: a letter or "_", then letters, digits or "_". Non-ASCII bytes count as
// letters so that names in other scripts stay usable.
bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(i > 0 && digit)) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path piece ("+" stays "+"); text with a malformed escape is kept as it is.
std::string PathUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::string(s);
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::string(s);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Error ParseError(std::string_view pattern, std::size_t offset, std::string_view why) {
  return Error(ErrorKind::kInvalidArgument,
               StrCat("parsing pattern ", Quote(pattern), ": at offset ", offset, ": ", why));
}

Result<Pattern> ParsePattern(std::string_view s) {
  if (s.empty()) return Fail(ParseError(s, 0, "empty pattern"));
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  std::size_t off = 0;
  if (std::size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
    p.method = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!p.method.empty() && !ValidMethod(p.method)) {
      return Fail(ParseError(s, 0, StrCat("invalid method ", Quote(p.method))));
    }
    off = i + 1;
  }
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(ParseError(s, off, "host/path missing /"));
  p.host = std::string(rest.substr(0, slash));
  if (std::size_t j = p.host.find('{'); j != std::string::npos) {
    return Fail(ParseError(s, off + j, "host contains '{' (missing initial '/'?)"));
  }
  rest = rest.substr(slash);
  off = s.size() - rest.size();
  // Request paths are cleaned before matching, so such a pattern could never match.
  if (!p.method.empty() && p.method != "CONNECT" && rest != CleanPath(rest)) {
    return Fail(ParseError(s, off, "non-CONNECT pattern with unclean path can never match"));
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/' that starts every segment
    off = s.size() - rest.size();
    if (rest.empty()) {
      Segment trailing;
      trailing.wild = trailing.multi = true;
      p.segments.push_back(trailing);
      break;
    }
    std::size_t end = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end);
    std::size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back(Segment{PathUnescape(seg), false, false, false});
      continue;
    }
    if (brace != 0) return Fail(ParseError(s, off, "bad wildcard segment (must start with '{')"));
    if (seg.back() != '}') {
      return Fail(ParseError(s, off, "bad wildcard segment (must end with '}')"));
    }
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return Fail(ParseError(s, off, "{$} not at end"));
      Segment dollar;
      dollar.dollar = true;
      p.segments.push_back(dollar);
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return Fail(ParseError(s, off, "{...} wildcard not at end"));
    if (name.empty()) return Fail(ParseError(s, off, "empty wildcard"));
    if (!ValidWildcardName(name)) {
      return Fail(ParseError(s, off, StrCat("bad wildcard name ", Quote(name))));
    }
    if (!seen.emplace(name).second) {
      return Fail(ParseError(s, off, StrCat("duplicate wildcard name ", Quote(name))));
    }
    p.segments.push_back(Segment{std::string(name), true, multi, false});
    ++p.values;
  }
  return p;
}

// Removes a port: "h:80" -> "h", "[::1]:80" -> "::1"; anything unparsable stays as it is.
std::string_view StripHostPort(std::string_view h) {
  // One pass instead of find_first_of, which costs a memchr per byte.
  std::size_t colons = 0;
  std::size_t last_colon = 0;
  bool brackets = false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == ':') {
      ++colons;
      last_colon = i;
    } else if (h[i] == '[' || h[i] == ']') {
      brackets = true;
    }
  }
  if (colons == 0) return h;
  if (h.front() != '[') {
    // Another colon or a bracket in the host, or a bracket in the port: not host:port.
    return colons > 1 || brackets ? h : h.substr(0, last_colon);
  }
  std::size_t close = h.find(']');
  if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return h;
  std::string_view port = h.substr(close + 2);
  if (port.find_first_of("[]") != std::string_view::npos) return h;
  return h.substr(1, close - 1);
}

// Equality without string_view::compare's ordering work: the size decides most cases.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// True when CleanPath would return p unchanged: rooted, and no empty (except a last one after a
// trailing slash), "." or ".." segment.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t start = 1;
  while (start < p.size()) {
    std::size_t end = std::min(p.find('/', start), p.size());
    std::size_t len = end - start;
    if (len == 0) return false;
    if (p[start] == '.' && (len == 1 || (len == 2 && p[start + 1] == '.'))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p.front() != '/') in.push_back('/');
  in.append(p);
  // Lexical clean of a rooted path; `out` never shrinks below its leading '/'.
  std::string out = "/";
  const std::size_t n = in.size();
  std::size_t r = 1;
  while (r < n) {
    if (in[r] == '/') {
      ++r;
    } else if (in[r] == '.' && (r + 1 == n || in[r + 1] == '/')) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        std::size_t cut = out.rfind('/');
        out.resize(cut == 0 ? 1 : cut);
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && in[r] != '/'; ++r) out.push_back(in[r]);
    }
  }
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

struct Router::Impl {
  struct Node {
    const Pattern* pattern = nullptr;  // set on the node where a pattern ends
    // Sorted by text, so a lookup is a binary search over a string_view.
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
    std::unique_ptr<Node> wild;    // "{name}"
    std::unique_ptr<Node> dollar;  // "{$}": reached by a trailing slash only
    std::unique_ptr<Node> multi;   // "{name...}" or a trailing-slash subtree

    const Node* Literal(std::string_view s) const {
      auto it = std::lower_bound(literals.begin(), literals.end(), s,
                                 [](const auto& e, std::string_view k) { return e.first < k; });
      return it != literals.end() && Same(it->first, s) ? it->second.get() : nullptr;
    }
    std::unique_ptr<Node>& LiteralSlot(const std::string& s) {
      auto it = std::lower_bound(literals.begin(), literals.end(), s,
                                 [](const auto& e, const std::string& k) { return e.first < k; });
      if (it == literals.end() || it->first != s) it = literals.emplace(it, s, nullptr);
      return it->second;
    }
  };
  struct MethodTree {
    std::string method;  // "" = any
    Node root;
  };
  // A handful of methods per host: a linear search beats a map.
  using MethodTrees = std::vector<MethodTree>;
  struct HostTrees {
    std::string host;
    MethodTrees trees;
  };

  std::vector<std::unique_ptr<Pattern>> patterns;  // registration order
  MethodTrees any_host;                            // host-less patterns
  std::vector<HostTrees> hosts;                    // patterns that name a host

  static Node& Child(std::unique_ptr<Node>& slot) {
    if (!slot) slot = std::make_unique<Node>();
    return *slot;
  }

  static Node& Tree(MethodTrees& trees, const std::string& method) {
    for (MethodTree& t : trees) {
      if (t.method == method) return t.root;
    }
    return trees.emplace_back(MethodTree{method, {}}).root;
  }

  void Insert(const Pattern& p) {
    MethodTrees* trees = &any_host;
    if (!p.host.empty()) {
      auto it = std::find_if(hosts.begin(), hosts.end(),
                             [&](const HostTrees& h) { return h.host == p.host; });
      if (it == hosts.end()) it = hosts.insert(hosts.end(), HostTrees{p.host, {}});
      trees = &it->trees;
    }
    Node* n = &Tree(*trees, p.method);
    for (const Segment& seg : p.segments) {
      if (seg.multi) {
        n = &Child(n->multi);
      } else if (seg.dollar) {
        n = &Child(n->dollar);
      } else if (seg.wild) {
        n = &Child(n->wild);
      } else {
        n = &Child(n->LiteralSlot(seg.s));
      }
    }
    n->pattern = &p;
  }

  // Backtracking walk: literal, then one-segment wildcard, then rest wildcard. Conflict
  // checks at registration guarantee that the first hit in this order is the most specific.
  // Values are not collected here: the hit's pattern says where they are (ExtractValues).
  static const Node* MatchPath(const Node* n, std::string_view path) {
    if (n == nullptr) return nullptr;
    if (path.empty()) return n->pattern != nullptr ? n : nullptr;
    if (path == "/") {
      if (const Node* hit = MatchPath(n->dollar.get(), "")) return hit;
    } else {
      // Split before decoding so that "%2F" cannot create a segment.
      std::string_view raw = path.substr(1);
      std::size_t end = std::min(raw.find('/'), raw.size());
      std::string_view seg = raw.substr(0, end);
      std::string_view rest = raw.substr(end);
      if (!n->literals.empty()) {
        std::string decoded;
        std::string_view key = seg;
        if (seg.find('%') != std::string_view::npos) key = decoded = PathUnescape(seg);
        if (const Node* hit = MatchPath(n->Literal(key), rest)) return hit;
      }
      // Decoding never empties a segment.
      if (n->wild && !seg.empty()) {
        if (const Node* hit = MatchPath(n->wild.get(), rest)) return hit;
      }
    }
    return n->multi.get();
  }

  // The wildcard values of p in the path it matched: pattern segment i is path segment i.
  static void ExtractValues(const Pattern& p, std::string_view path,
                            std::vector<std::pair<std::string, std::string>>& out) {
    out.reserve(p.values);
    for (const Segment& seg : p.segments) {
      if (seg.dollar || path.empty()) return;
      if (seg.multi) {
        // The anonymous rest of a trailing-slash pattern records no value.
        if (!seg.s.empty()) out.emplace_back(seg.s, PathUnescape(path.substr(1)));
        return;
      }
      std::string_view raw = path.substr(1);
      std::size_t end = std::min(raw.find('/'), raw.size());
      if (seg.wild) out.emplace_back(seg.s, PathUnescape(raw.substr(0, end)));
      path = raw.substr(end);
    }
  }

  static const Node* Find(const MethodTrees& trees, std::string_view method) {
    for (const MethodTree& t : trees) {
      if (Same(t.method, method)) return &t.root;
    }
    return nullptr;
  }

  static const Node* MatchMethodAndPath(const MethodTrees* trees, std::string_view method,
                                        std::string_view path) {
    if (trees == nullptr) return nullptr;
    if (const Node* hit = MatchPath(Find(*trees, method), path)) return hit;
    if (Same(method, "HEAD")) {
      if (const Node* hit = MatchPath(Find(*trees, "GET"), path)) return hit;
    }
    if (!method.empty()) {
      if (const Node* hit = MatchPath(Find(*trees, ""), path)) return hit;
    }
    return nullptr;
  }

  const MethodTrees* Host(std::string_view host) const {
    if (host.empty()) return &any_host;
    for (const HostTrees& h : hosts) {
      if (Same(h.host, host)) return &h.trees;
    }
    return nullptr;
  }

  const Node* Lookup(std::string_view host, std::string_view method, std::string_view path) const {
    if (!host.empty() && !hosts.empty()) {
      if (const Node* hit = MatchMethodAndPath(Host(host), method, path)) return hit;
    }
    return MatchMethodAndPath(&any_host, method, path);
  }

  // True unless the hit took a non-empty rest: "/a/" matches "/a/" exactly but "/a/b" only
  // as part of its subtree.
  static bool ExactMatch(const Node* n, std::string_view path) {
    if (n == nullptr) return false;
    if (!n->pattern->LastMulti()) return true;
    if (!path.empty() && path.back() != '/') return false;
    return n->pattern->segments.size() ==
           static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  }

  // True when path + "/" matches exactly: the root of a subtree asked for without its slash.
  // Every request under a subtree pattern asks this, so the usual lengths need no heap.
  bool MatchesWithSlash(std::string_view host, std::string_view method,
                        std::string_view path) const {
    std::array<char, 256> buffer;
    std::string long_slashed;
    std::string_view slashed;
    if (path.size() < buffer.size()) {
      std::memcpy(buffer.data(), path.data(), path.size());
      buffer[path.size()] = '/';
      slashed = std::string_view(buffer.data(), path.size() + 1);
    } else {
      slashed = long_slashed = StrCat(path, "/");
    }
    return ExactMatch(Lookup(host, method, slashed), slashed);
  }

  // Adds the methods whose patterns match the path; the names point into the router.
  void MatchingMethods(std::string_view host, std::string_view path,
                       std::vector<std::string_view>& out) const {
    auto collect = [&](const MethodTrees* trees) {
      if (trees == nullptr) return;
      for (const MethodTree& t : *trees) {
        // The method-less tree would have matched already.
        if (t.method.empty()) continue;
        if (MatchPath(&t.root, path) != nullptr) out.emplace_back(t.method);
      }
    };
    if (!host.empty()) collect(Host(host));
    collect(&any_host);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::Add(std::string_view pattern, std::size_t id) {
  auto parsed = ParsePattern(pattern);
  if (!parsed) return Fail(parsed.error());
  parsed->id = id;
  for (const auto& earlier : impl_->patterns) {
    if (ConflictsWith(*parsed, *earlier)) {
      return Fail(ErrorKind::kConflict,
                  StrCat("pattern ", Quote(parsed->str), " conflicts with pattern ",
                         Quote(earlier->str), ": ", DescribeConflict(*parsed, *earlier)));
    }
  }
  impl_->patterns.push_back(std::make_unique<Pattern>(std::move(*parsed)));
  impl_->Insert(*impl_->patterns.back());
  return Ok();
}

RouteMatch Router::Match(std::string_view method, std::string_view host, std::string_view path,
                         bool has_query, std::string_view raw_query) const {
  // A bare "?" is not carried into a redirect, like any empty query.
  auto with_query = [&](std::string target) {
    if (has_query && !raw_query.empty()) StrAppend(target, "?", raw_query);
    return target;
  };
  RouteMatch out;
  const bool connect = Same(method, "CONNECT");
  // CONNECT targets are authorities, not paths: neither the port nor the path is normalised.
  // Without host patterns the host cannot change the answer.
  std::string_view match_host;
  if (!impl_->hosts.empty()) match_host = connect ? host : StripHostPort(host);
  // Most request paths are already clean: only an unclean one is copied.
  std::string cleaned;
  std::string_view clean = path;
  const bool unclean = !connect && !IsCleanPath(path);
  if (unclean) clean = cleaned = CleanPath(path);

  const Impl::Node* hit = impl_->Lookup(match_host, method, clean);
  if (!Impl::ExactMatch(hit, clean) && !clean.ends_with('/')) {
    if (impl_->MatchesWithSlash(match_host, method, clean)) {
      out.kind = RouteMatch::Kind::kRedirect;
      out.location = with_query(connect ? CleanPath(path) + "/" : StrCat(clean, "/"));
      return out;
    }
  }
  if (unclean) {
    out.kind = RouteMatch::Kind::kRedirect;
    out.location = with_query(std::string(clean));
    return out;
  }
  if (hit == nullptr) {
    std::vector<std::string_view> methods;
    impl_->MatchingMethods(match_host, clean, methods);
    if (!clean.ends_with('/')) impl_->MatchingMethods(match_host, StrCat(clean, "/"), methods);
    if (methods.empty()) return out;
    if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) {
      methods.emplace_back("HEAD");
    }
    std::sort(methods.begin(), methods.end());
    methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
    out.kind = RouteMatch::Kind::kMethodNotAllowed;
    for (std::string_view m : methods) {
      if (!out.allow.empty()) out.allow.append(", ");
      out.allow.append(m);
    }
    return out;
  }
  const Pattern& p = *hit->pattern;
  out.kind = RouteMatch::Kind::kFound;
  out.id = p.id;
  out.pattern = p.str;
  if (p.values > 0) Impl::ExtractValues(p, clean, out.values);
  return out;
}

}  // namespace qor::net
