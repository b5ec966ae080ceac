// Realtime tickets as a socket's subprotocol header brings them, and claims as a ticket
// carries them (the first input byte chooses: odd bytes sign the rest as claims, so the
// claims reader is reached past the tag check). Properties: a consumed ticket's claims
// write and read back to the same claims, and a ticket is consumed at most once.

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "fuzz/check.hpp"
#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/signer.hpp"
#include "services/tidewire/tickets.hpp"

namespace {

// 2027-01-15T08:00:00Z, the time the seeds' claims are valid at.
constexpr std::int64_t kNowSeconds = 1800000000;
constexpr std::string_view kKey = "fuzzing-key-fuzzing-key-fuzzing-key!";

class MemoryReplayStore final : public tidewire::ReplayStore {
 public:
  qor::Status Consume(const qor::Ctx&, std::string_view jti, qor::Time) override {
    std::lock_guard lock(mu_);
    if (!used_.insert(std::string(jti)).second) return qor::Fail(tidewire::ErrAlreadyUsed);
    return qor::Ok();
  }
  qor::Status Register(const qor::Ctx&, const tidewire::TicketRecord&) override {
    return qor::Ok();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    used_.clear();
  }

 private:
  std::mutex mu_;
  std::set<std::string> used_;
};

struct World {
  qor::FakeClock clock{qor::Time{} + std::chrono::seconds(kNowSeconds)};
  MemoryReplayStore store;
  tidewire::tokenSigner signer = *tidewire::newTokenSigner(kKey, clock);
  tidewire::TicketIssuer issuer =
      *tidewire::NewTicketIssuer(kKey, std::chrono::seconds(30), &store, clock);
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  w.store.Clear();
  const std::string_view rest = qor::fuzz::Bytes(data + 1, size - 1);
  std::string token;
  if (data[0] & 1) {
    auto signed_token = w.signer.SignClaimsJSON(rest);
    if (!signed_token) return 0;
    token = *signed_token;
  } else {
    auto entry = tidewire::ticketFromSubprotocol(rest);
    if (!entry) return 0;
    token = entry->ticket;
  }
  auto claims = w.issuer.Consume(qor::Ctx::Background(), token);
  if (!claims) return 0;
  QOR_FUZZ_CHECK(!w.issuer.Consume(qor::Ctx::Background(), token).has_value());
  auto resigned = w.signer.Sign(*claims);
  QOR_FUZZ_CHECK(resigned.has_value());
  tidewire::TicketClaims back;
  QOR_FUZZ_CHECK(w.signer.Verify(*resigned, back).has_value());
  QOR_FUZZ_CHECK(back == *claims);
  return 0;
}
