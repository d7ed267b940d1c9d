// A value of page data that costs little to build: text, true or false, a
// list, or an object whose few fields are kept in order and found by a
// linear search (no hash map, no node per field). The page-wide values of
// every page (the user, the flash messages, the menu, the clinic switcher)
// are built as one of these on each request.
//
// Seen by a template as the general template data would be: text shows as
// itself (escaped by `{{x}}`), true and false only steer sections, an empty
// list is false. A plain value type: not shared, no thread safety of its
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

namespace orvalis {

class PageValue {
 public:
  enum class Kind : std::uint8_t { kFalse, kTrue, kText, kList, kObject };

  PageValue() = default;  // false
  PageValue(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}
  PageValue(const char* text) : kind_(Kind::kText), text_(text) {}
  static PageValue flag(bool on) { return PageValue(on ? Kind::kTrue : Kind::kFalse); }
  static PageValue object() { return PageValue(Kind::kObject); }
  static PageValue list() { return PageValue(Kind::kList); }

  Kind kind() const { return kind_; }
  // The text of a text value; empty for any other.
  const std::string& text() const { return text_; }

  // Objects: sets `name`, replacing an earlier value of that name; ignored
  // on anything but an object.
  void set(std::string_view name, PageValue value);
  // The field `name` of an object; nullptr when absent or not an object.
  const PageValue* get(std::string_view name) const;

  // Lists: appends; ignored on anything but a list.
  void push_back(PageValue value);
  // A list's items (an object's fields, in the order set).
  const std::vector<PageValue>& items() const { return items_; }
  // An object's field names, in the order of items().
  const std::vector<std::string>& names() const { return names_; }
  void reserve(std::size_t n) {
    items_.reserve(n);
    if (kind_ == Kind::kObject) names_.reserve(n);
  }

  // The same value as general template data (for the general renderer).
  kainjow::mustache::data to_data() const;

 private:
  explicit PageValue(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kFalse;
  std::string text_;
  std::vector<std::string> names_;  // objects: the name of each item
  std::vector<PageValue> items_;
};

}  // namespace orvalis
