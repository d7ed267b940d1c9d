/*
 * Keeps an object as two parallel vectors, where names_[i] names items_[i]; a list uses items_
 * alone. Both must grow together, or lookup and conversion would pair the wrong entries.
 */
#include "web/page_value.h"

namespace orvalis {

void PageValue::set(std::string_view name, PageValue value) {
  if (kind_ != Kind::kObject) return;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      // Replaced in place, so the field keeps its original position.
      items_[i] = std::move(value);
      return;
    }
  }
  names_.emplace_back(name);
  items_.push_back(std::move(value));
}

// The pointer leads into items_; adding a field may invalidate it.
const PageValue* PageValue::get(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return &items_[i];
  }
  return nullptr;
}

void PageValue::push_back(PageValue value) {
  if (kind_ == Kind::kList) items_.push_back(std::move(value));
}

// Copies the whole tree, calling itself for each item, so later changes to this value do not reach
// the result.
kainjow::mustache::data PageValue::to_data() const {
  using kainjow::mustache::data;
  switch (kind_) {
    case Kind::kTrue:
      return data{data::type::bool_true};
    case Kind::kText:
      return data{text_};
    case Kind::kList: {
      data out{data::type::list};
      for (const PageValue& item : items_) out.push_back(item.to_data());
      return out;
    }
    case Kind::kObject: {
      data out{data::type::object};
      for (std::size_t i = 0; i < items_.size(); ++i) out.set(names_[i], items_[i].to_data());
      return out;
    }
    case Kind::kFalse:
      break;
  }
  return data{data::type::bool_false};
}

}  // namespace orvalis
