/*
 * Assignment and wiping for Secret: each assignment wipes the old bytes first, a move also wipes
 * its source, and Clear hands the zeroing to the crypto library's Wipe.
 */
#include "services/keelhouse/internal/operations/secret.hpp"

#include "libs/crypto/crypto.hpp"

namespace keelhouse::operations {

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Clear();
    value_ = other.value_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Clear();
    value_ = std::move(other.value_);
    other.Clear();
  }
  return *this;
}

void Secret::Clear() noexcept { qor::crypto::Wipe(value_); }

}  // namespace keelhouse::operations
