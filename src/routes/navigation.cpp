#include "routes/navigation.h"

#include <algorithm>

namespace orvalis {

void Navigation::add(Entry entry) {
  // Stable: entries of equal order keep the order the groups added them in.
  const auto at = std::upper_bound(entries_.begin(), entries_.end(), entry.orden,
                                   [](int orden, const Entry& e) { return orden < e.orden; });
  entries_.insert(at, std::move(entry));
}

PageValuesProvider Navigation::page_values() const {
  return [this](RequestContext& ctx, mustache::data& page) {
    const User* user = ctx.current_user();
    if (user == nullptr || page.get("nav") != nullptr) return;
    const Router& router = ctx.services().router;
    mustache::data nav{mustache::data::type::list};
    for (const Entry& e : entries_) {
      if (!e.visible(*user) || !router.has_endpoint(e.endpoint)) continue;
      mustache::data item{mustache::data::type::object};
      item.set("texto", e.texto);
      item.set("url", ctx.url_for(e.endpoint));
      nav.push_back(std::move(item));
    }
    page.set("nav", std::move(nav));
  };
}

}  // namespace orvalis
