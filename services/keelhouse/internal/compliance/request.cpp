/*
 * Checks a decoded receipt against field formats and per-topic rules before it enters the inbox.
 * Anonymous helpers each check one field's format, and ValidDecimalID is reused for shop,
 * customer, data-request and order ids. Request::Validate runs the field checks first, then the
 * duplicate check on order ids, then the topic's allowed mix of customer, data-request id and
 * order list. It answers any breach with ErrInvalidRequest.
 */
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "services/keelhouse/internal/compliance/types.hpp"

namespace keelhouse::compliance {
namespace {

constexpr std::string_view kShopDomainSuffix = ".myshopify.com";
constexpr std::size_t kMaxOrderIDs = 10000;
constexpr std::size_t kMaxEmailBytes = 320;

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ValidEventID(std::string_view id) {
  // An id must start with a letter or digit and hold at most 128 characters. Later characters may
  // also be '.', '_', ':' or '-', so "a:b.c_d" passes while "-e" and "a/b" fail.
  if (id.empty() || id.size() > 128 || !IsAsciiAlnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return IsAsciiAlnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

// Exactly 64 lower-case hex digits, the hex length of a 32-byte SHA-256. Upper-case digits are
// refused.
bool ValidBodyDigest(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ValidShopDomain(std::string_view domain) {
  if (!domain.ends_with(kShopDomainSuffix)) return false;
  // ends_with was checked first, so the subtraction cannot wrap. For "cool-store.myshopify.com"
  // the label is "cool-store".
  const std::string_view label = domain.substr(0, domain.size() - kShopDomainSuffix.size());
  // The label holds at most 63 characters and may not start or end with a dash, so
  // "cool-.myshopify.com" fails.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    // Only lower-case letters, digits and dashes are allowed, so "Cool" is refused rather than
    // folded.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool ValidTopic(std::string_view topic) {
  return topic == kTopicCustomersDataRequest || topic == kTopicCustomersRedact ||
         topic == kTopicShopRedact;
}

// The address may hold at most 320 bytes and exactly one '@'. Upper-case letters, spaces, tabs,
// CR, LF and NUL are refused anywhere in it.
bool ValidEmail(std::string_view email) {
  if (email.size() > kMaxEmailBytes) return false;
  if (std::count(email.begin(), email.end(), '@') != 1) return false;
  return std::none_of(email.begin(), email.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
           c == '\0';
  });
}

}  // namespace

bool ValidDecimalID(std::string_view id) {
  // A leading '0' is refused, which also refuses "0" itself. With the 32-digit cap, both "01" and
  // 33 nines fail.
  if (id.empty() || id.size() > 32 || id.front() == '0') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status Request::Validate() const {
  const auto invalid = [] { return qor::Fail(ErrInvalidRequest); };
  if (!ValidEventID(EventID) || !ValidBodyDigest(BodySHA256)) return invalid();
  if (!ValidTopic(Topic) || !ValidShopDomain(ShopDomain) || !ValidDecimalID(ShopID)) {
    return invalid();
  }
  // A missing list is refused for every topic, while an empty one is accepted. The cap is 10000
  // ids.
  if (!OrderIDs || OrderIDs->size() > kMaxOrderIDs) return invalid();
  if (!CustomerID.empty() && !ValidDecimalID(CustomerID)) return invalid();
  if (!DataRequestID.empty() && !ValidDecimalID(DataRequestID)) return invalid();
  if (!CustomerEmail.empty() && !ValidEmail(CustomerEmail)) return invalid();
  // The hash is raw bytes, so only its length of 32 is checked.
  if (!CustomerEmailHash.empty() && CustomerEmailHash.size() != 32) return invalid();
  // A receipt carries either the plain address or its hash, not both.
  if (!CustomerEmail.empty() && !CustomerEmailHash.empty()) return invalid();
  // The set holds views into OrderIDs' own strings, which stay unmodified for the whole loop.
  // insert's second is false on a repeat, so {"7","7"} fails.
  std::set<std::string_view> seen;
  for (const std::string& order_id : *OrderIDs) {
    if (!ValidDecimalID(order_id) || !seen.insert(order_id).second) return invalid();
  }
  // Any of the id, the address or its hash counts as naming a customer.
  const bool has_customer =
      !CustomerID.empty() || !CustomerEmail.empty() || !CustomerEmailHash.empty();
  // The topic was already checked, so the final else covers only the data-request topic, which
  // needs both a customer and a data-request id. A shop redaction must have no customer, no
  // data-request id and an empty order list. A customer redaction needs a customer and no
  // data-request id.
  if (Topic == kTopicShopRedact) {
    if (has_customer || !DataRequestID.empty() || !OrderIDs->empty()) return invalid();
  } else if (Topic == kTopicCustomersRedact) {
    if (!DataRequestID.empty() || !has_customer) return invalid();
  } else if (DataRequestID.empty() || !has_customer) {
    return invalid();
  }
  return qor::Ok();
}

}  // namespace keelhouse::compliance
