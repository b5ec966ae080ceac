#pragma once
// An owning text buffer for secret bytes (opened credentials, encoded mail secrets,
// plaintexts before sealing): every copy overwrites its bytes with zeros when it is
// destroyed or assigned over, so no caller has to remember to. Not thread-safe.

#include <string>
#include <string_view>

namespace keelhouse::operations {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret& other) : value_(other.value_) {}
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.Clear(); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { Clear(); }

  const std::string& str() const { return value_; }
  std::string_view view() const { return value_; }
  // For writers that fill the buffer in place.
  std::string& mutable_str() { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  // Overwrites the bytes with zeros and empties the buffer.
  void Clear() noexcept;

  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

}  // namespace keelhouse::operations
