/*
 * Keeps, per key, a deque of attempt instants in a map guarded by mu_. Allow and Reserve read the
 * clock, prune, and append an instant only while fewer than kMax remain in the window, and Release
 * takes one recorded instant back. ClientAddress strips the port from the peer address and puts it
 * in canonical form. It uses the forwarding header only when the peer is loopback.
 */
#include "services/keelhouse/internal/nativeauth/limiter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace keelhouse::nativeauth {
namespace {

// The canonical text of an IPv4 or IPv6 literal, or nullopt.
std::optional<std::string> CanonicalIP(std::string_view text, bool* loopback = nullptr) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (loopback != nullptr) *loopback = (ntohl(v4.s_addr) >> 24) == 127;
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (loopback != nullptr) {
      static const in6_addr kLoop = IN6ADDR_LOOPBACK_INIT;
      // An IPv4-mapped address (::ffff:a.b.c.d) counts as loopback when its IPv4 part starts with
      // 127; byte 12 is that first octet.
      bool mapped_loop = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
      *loopback = IN6_ARE_ADDR_EQUAL(&v6, &kLoop) || mapped_loop;
    }
    // Printing the parsed address gives the canonical text, so '2001:DB8:0:0::1' becomes
    // '2001:db8::1'.
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

std::string_view Host(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    return end == std::string_view::npos ? addr : addr.substr(1, end - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

}  // namespace

std::deque<qor::Time>& Limiter::Prune(std::string_view key, qor::Time now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    // Each call sweeps the whole map. A key is dropped once its newest attempt is a full window
    // old, since all its attempts are then stale, and lists emptied by Release are dropped too.
    if (it->second.empty() || now - it->second.back() >= kWindow) {
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
  auto it = attempts_.find(key);
  // The key's list is created empty when absent, so the caller can append to it.
  if (it == attempts_.end()) it = attempts_.emplace(std::string(key), std::deque<qor::Time>{}).first;
  auto& list = it->second;
  while (!list.empty() && now - list.front() >= kWindow) list.pop_front();
  return list;
}

bool Limiter::Allow(std::string_view key) {
  const qor::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  auto& list = Prune(key, now);
  // A refusal returns before recording, so repeated refusals do not push back the moment the
  // oldest attempt expires.
  if (list.size() >= static_cast<std::size_t>(kMax)) return false;
  list.push_back(now);
  return true;
}

std::optional<qor::Time> Limiter::Reserve(std::string_view key) {
  const qor::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  auto& list = Prune(key, now);
  if (list.size() >= static_cast<std::size_t>(kMax)) return std::nullopt;
  list.push_back(now);
  return now;
}

void Limiter::Release(std::string_view key, qor::Time at) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  auto& list = it->second;
  // Removes only the first equal instant, so an instant that was never recorded, or has already
  // been pruned, changes nothing.
  if (auto pos = std::find(list.begin(), list.end(), at); pos != list.end()) list.erase(pos);
}

std::string ClientAddress(const qor::net::Request& req) {
  const std::string_view host = Host(req.remote_addr);
  bool loopback = false;
  auto peer = CanonicalIP(host, &loopback);
  // The header is believed only behind a loopback peer; an invalid header falls back to the peer.
  if (peer && loopback) {
    if (auto header = req.headers.Get("X-QOR-Client-IP")) {
      if (auto forwarded = CanonicalIP(*header)) return *forwarded;
    }
  }
  // A host that does not parse as an IP literal is used as the key as it stands.
  return peer ? *peer : std::string(host);
}

}  // namespace keelhouse::nativeauth
