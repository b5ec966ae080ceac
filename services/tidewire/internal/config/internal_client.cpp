#include "services/tidewire/internal/config/internal_client.hpp"

#include <chrono>

namespace tidewire::config {

qor::Result<std::unique_ptr<qor::net::Client>> NewInternalClient() {
  qor::net::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  return qor::net::Client::Create(std::move(options));
}

}  // namespace tidewire::config
