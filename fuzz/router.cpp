// Path cleaning and routing. The input is lines: the first selects the mode; in "patterns"
// mode the others are patterns to register and the last is a path to match; otherwise they
// are method, host and path against a fixed table. Properties: a clean path starts with "/"
// and cleans to itself; a match that is found names a registered pattern.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "libs/net/router.hpp"

namespace {

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

const qor::net::Router& FixedTable() {
  static const qor::net::Router router = [] {
    qor::net::Router r;
    const char* patterns[] = {
        "GET /v1/workspaces/{workspace}",
        "POST /v1/workspaces/{workspace}/messages",
        "/v1/files/{path...}",
        "GET /v1/tree/",
        "GET /v1/exact/{$}",
        "example.test/v1/hosted",
        "DELETE /v1/workspaces/{workspace}/items/{item}",
    };
    for (std::size_t i = 0; i < std::size(patterns); ++i) (void)r.Add(patterns[i], i);
    return r;
  }();
  return router;
}

void CheckClean(std::string_view path) {
  const std::string clean = qor::net::CleanPath(path);
  QOR_FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  QOR_FUZZ_CHECK(qor::net::CleanPath(clean) == clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> lines = Lines(qor::fuzz::Bytes(data, size));
  for (std::string_view line : lines) CheckClean(line);
  if (lines.size() < 2) return 0;
  if (lines[0] == "patterns") {
    qor::net::Router router;
    std::vector<std::string> added;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
      if (router.Add(lines[i], i).has_value()) added.emplace_back(lines[i]);
    auto m = router.Match("GET", "example.test", lines.back(), false, "");
    if (m.kind == qor::net::RouteMatch::Kind::kFound)
      QOR_FUZZ_CHECK(std::find(added.begin(), added.end(), m.pattern) != added.end());
    return 0;
  }
  std::string_view method = lines[0];
  std::string_view host = lines.size() > 2 ? lines[1] : "";
  std::string_view path = lines.back();
  (void)FixedTable().Match(method, host, path, !host.empty(), host);
  return 0;
}
