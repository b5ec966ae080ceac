/*
 * Derives a subscription model's metadata object from what was stored and what the proxy reports
 * now, and says whether it changed. Only three managed keys are rewritten, and only when their
 * value differs. The anonymous-namespace helpers do the work: Normalize orders the modality lists,
 * StoredStrings reads stored arrays tolerantly, StringList builds arrays, and Set upserts members.
 * subscriptionModelMetadata handles modalities, then capabilities, then the image model id, and
 * finally compares the result with the original.
 */
#include "services/keelhouse/internal/httpapi/subscription_model_capabilities.hpp"

#include <algorithm>
#include <array>

namespace keelhouse::httpapi {
namespace {

using qor::json::Value;

constexpr std::array<std::string_view, 5> kModalities = {"text", "image", "audio", "video",
                                                         "file"};

// "text" and the known values (compared byte for byte) in the fixed order; an empty list
// stays empty.
std::vector<std::string> Normalize(const std::vector<std::string>& values) {
  if (values.empty()) return {};
  std::vector<std::string> out;
  // Walking the fixed table rather than the input collapses duplicates and imposes table order:
  // {"image","text","image"} becomes {"text","image"}.
  for (std::string_view m : kModalities) {
    if (m == "text" || std::find(values.begin(), values.end(), m) != values.end()) {
      out.emplace_back(m);
    }
  }
  return out;
}

// A stored list's string members in order; anything else reads as an empty list.
std::vector<std::string> StoredStrings(const Value& metadata, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = metadata.Find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& e : v->elements()) {
    // Non-string elements are skipped, so ["text",3,"image"] reads as {"text","image"} and
    // compares equal to that list.
    if (e.is_string()) out.push_back(e.string_value());
  }
  return out;
}

Value StringList(const std::vector<std::string>& values) {
  Value list = Value::Array();
  for (const std::string& s : values) list.Push(Value::String(s));
  return list;
}

// Replaces the member in place, or appends it.
void Set(Value& object, std::string_view key, Value value) {
  for (Value::Member& m : object.members()) {
    if (m.name == key) {
      m.value = std::move(value);
      return;
    }
  }
  object.Add(std::string(key), std::move(value));
}

bool Contains(const std::optional<std::vector<std::string>>& list, std::string_view value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

}  // namespace

SubscriptionModelMetadata subscriptionModelMetadata(
    const std::optional<Value>& existing, std::string_view model_id,
    const std::optional<std::vector<std::string>>& capabilities,
    const std::vector<std::string>& input, const std::vector<std::string>& fallback_input) {
  Value result = existing && existing->is_object() ? *existing : Value::Object();

  std::vector<std::string> modalities;
  if (!input.empty()) {
    modalities = Normalize(input);
  } else {
    modalities = Normalize(fallback_input);
    // Adding "image" and normalizing again puts it in table order. With fallback {"text","file"}
    // the list becomes {"text","image","file"}, and with an empty fallback it becomes
    // {"text","image"}.
    if (Contains(capabilities, "vision") &&
        std::find(modalities.begin(), modalities.end(), "image") == modalities.end()) {
      modalities.push_back("image");
      modalities = Normalize(modalities);
    }
  }
  if (StoredStrings(result, "input_modalities") != modalities) {
    Set(result, "input_modalities", StringList(modalities));
  }
  // A nullopt list leaves the stored capabilities untouched, while an empty vector replaces them
  // with [].
  if (capabilities && StoredStrings(result, "capabilities") != *capabilities) {
    Set(result, "capabilities", StringList(*capabilities));
  }
  // The image id follows the capability. When capabilities is nullopt, Contains is false, so a
  // stored image_model_id is removed even though the stored capabilities are kept.
  if (Contains(capabilities, "image_generation")) {
    const Value* stored = result.Find("image_model_id");
    if (stored == nullptr || !stored->is_string() || stored->string_value() != model_id) {
      Set(result, "image_model_id", Value::String(std::string(model_id)));
    }
  } else {
    std::erase_if(result.members(),
                  [](const Value::Member& m) { return m.name == "image_model_id"; });
  }
  // Compares the whole object deeply, so rewriting a key to an equal value still reports false;
  // with no stored metadata the result is always true.
  const bool changed = !existing || !(*existing == result);
  return {std::move(result), changed};
}

}  // namespace keelhouse::httpapi
