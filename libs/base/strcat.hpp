#pragma once
// g++ 12 has no <format>: a small concatenation helper for messages and SQL-free text.
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace qor {
namespace strcat_internal {
inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
inline void Append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void Append(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <std::floating_point T>
void Append(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Room a piece takes at most when appended: exact for text, a bound for numbers.
inline std::size_t Room(std::string_view s) { return s.size(); }
inline std::size_t Room(const char* s) { return std::char_traits<char>::length(s); }
inline std::size_t Room(const std::string& s) { return s.size(); }
inline std::size_t Room(char) { return 1; }
inline std::size_t Room(bool) { return 5; }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
std::size_t Room(T) {
  return 24;
}
template <std::floating_point T>
std::size_t Room(T) {
  return 32;
}
}  // namespace strcat_internal

// One allocation: a large piece is copied once, not again each time the text grows.
template <class... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  out.reserve((std::size_t{0} + ... + strcat_internal::Room(args)));
  (strcat_internal::Append(out, args), ...);
  return out;
}

template <class... Args>
void StrAppend(std::string& out, const Args&... args) {
  (strcat_internal::Append(out, args), ...);
}

}  // namespace qor
