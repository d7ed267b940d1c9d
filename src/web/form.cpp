/*
 * Looks fields up by scanning the list in sending order, so a repeated name yields its first value
 * except through get_all. Values are stored untouched and trimmed on reading, which lets get_raw
 * return the exact text.
 */
#include "web/form.h"

namespace orvalis {

void FormData::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into items_, so a later add() may leave it dangling; the public getters copy
// the value before they return.
const std::string* FormData::find(std::string_view name) const {
  for (const auto& [key, value] : items_) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string FormData::get(std::string_view name) const {
  const std::string* value = find(name);
  return value ? std::string(trim(*value)) : std::string{};
}

std::optional<std::string> FormData::get_optional(std::string_view name) const {
  const std::string* value = find(name);
  if (!value) return std::nullopt;
  return std::string(trim(*value));
}

std::optional<std::string> FormData::get_raw(std::string_view name) const {
  const std::string* value = find(name);
  if (!value) return std::nullopt;
  return *value;
}

std::vector<std::string> FormData::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : items_) {
    if (key == name) out.emplace_back(trim(value));
  }
  return out;
}

bool FormData::has(std::string_view name) const { return find(name) != nullptr; }

}  // namespace orvalis
