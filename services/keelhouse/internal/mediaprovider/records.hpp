#pragma once
// Media-provider records: the model catalogue and the account's credits. Declared for the
// feature that will use them; nothing builds, encodes or decodes them yet. JSON keys are the
// lower-camel-case member names. Credit amounts are decimal text.

#include <string>
#include <vector>

#include "libs/base/clock.hpp"

namespace keelhouse::mediaprovider {

struct CatalogItem {
  std::string id;
  std::string model_id;
  std::string label;
  std::string kind;
  std::string workflow;
  std::string description;
  std::string estimated_credits;
};

struct Catalog {
  std::vector<CatalogItem> items;
  std::string source;
  std::string status;
};

struct Credits {
  std::string available;
  std::string currency_label;
  qor::Time checked_at;
  std::string status;
};

}  // namespace keelhouse::mediaprovider
