#include "routes/navigation.h"

#include <algorithm>
#include <string>
#include <vector>

namespace orvalis {

void Navigation::add(Entry entry) {
  // Stable: entries of equal order keep the order the groups added them in.
  const auto at = std::upper_bound(entries_.begin(), entries_.end(), entry.orden,
                                   [](int orden, const Entry& e) { return orden < e.orden; });
  entries_.insert(at, std::move(entry));
}

PageValuesProvider Navigation::page_values() const {
  return [this](RequestContext& ctx, PageValue& page) {
    const User* user = ctx.current_user();
    if (user == nullptr) return;
    const Router& router = ctx.services().router;
    // The entry of the page drawn is marked: the one of its own route, else
    // the first of the route's group ("medico.ver_paciente" lies under
    // "Pacientes").
    const std::string actual = ctx.route() ? ctx.route()->endpoint() : std::string();
    const std::string grupo = actual.substr(0, actual.find('.') + 1);
    std::vector<const Entry*> visibles;
    for (const Entry& e : entries_) {
      if (e.visible(*user) && router.has_endpoint(e.endpoint)) visibles.push_back(&e);
    }
    const Entry* activo = nullptr;
    for (const Entry* e : visibles) {
      if (e->endpoint == actual) activo = e;
    }
    for (const Entry* e : visibles) {
      if (!activo && !grupo.empty() && e->endpoint.starts_with(grupo)) activo = e;
    }
    PageValue nav = PageValue::list();
    nav.reserve(visibles.size());
    for (const Entry* e : visibles) {
      PageValue item = PageValue::object();
      item.reserve(3);
      item.set("texto", e->texto);
      item.set("url", ctx.url_for(e->endpoint));
      item.set("activo", PageValue::flag(e == activo));
      nav.push_back(std::move(item));
    }
    page.set("nav", std::move(nav));
  };
}

}  // namespace orvalis
