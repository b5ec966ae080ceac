/*
 * Provides the default internal HTTP client and a streaming reader that caps how much of a reply
 * is taken. ReadCappedReply takes the status from the head, then counts body bytes against `limit`
 * for a 200 or `discard_limit` otherwise, keeping only a 200's bytes and stopping the stream once
 * the cap is reached.
 */
#include "services/tidewire/internal/config/internal_client.hpp"

#include <chrono>

namespace tidewire::config {

qor::Result<std::unique_ptr<qor::net::Client>> NewInternalClient() {
  qor::net::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  return qor::net::Client::Create(std::move(options));
}

CappedReply ReadCappedReply(qor::net::Client& client, const qor::Ctx& ctx,
                            const qor::net::ClientRequest& request, std::size_t limit,
                            std::size_t discard_limit) {
  CappedReply reply;
  std::size_t seen = 0;
  auto head = client.Stream(
      ctx, request,
      [&](const qor::net::ClientResponseHead& h) {
        reply.status = h.status;
        return true;
      },
      [&](std::string_view chunk) {
        const std::size_t cap = reply.status == 200 ? limit : discard_limit;
        // seen never passes cap, so cap - seen cannot underflow; with a limit of 10 and 8 bytes
        // seen, a 5-byte chunk is cut to 2 and the stream then stops.
        if (chunk.size() > cap - seen) chunk = chunk.substr(0, cap - seen);
        seen += chunk.size();
        if (reply.status == 200) reply.body.append(chunk);
        return seen < cap;
      });
  if (!head) reply.outcome = qor::Fail(head.error());
  return reply;
}

}  // namespace tidewire::config
