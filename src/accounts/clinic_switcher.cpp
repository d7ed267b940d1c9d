#include "accounts/clinic_switcher.h"

#include <utility>

#include "web/http_util.h"

namespace orvalis {

namespace {

constexpr std::string_view kSwitchEndpoint = "auth.switch_clinica";

}  // namespace

std::vector<ClinicSwitchEntry> clinicas_del_selector(const AuthService& auth_service,
                                                     const User& user, const DbTarget& target) {
  std::vector<ClinicSwitchEntry> out;
  if (user.is_admin) {
    for (auto& c : auth_service.listar_clinicas(target)) {
      const bool activa = c.id == user.clinica_id;
      out.push_back({std::move(c.id), std::move(c.nombre), activa});
    }
  } else {
    for (auto& m : auth_service.obtener_clinicas_usuario(user.username, target)) {
      const bool activa = m.id == user.clinica_id;
      out.push_back({std::move(m.id), std::move(m.nombre), activa});
    }
  }
  return out;
}

PageValuesProvider clinic_switcher_page_values(const AuthService& auth_service,
                                               const Router& router) {
  return [&auth_service, &router](RequestContext& ctx, mustache::data& page) {
    const User* user = ctx.current_user();
    if (user == nullptr) return;
    const DbTarget target =
        DbTarget::for_request(ctx.session().get_string("db_url"), user->clinica_id);
    const auto entries = clinicas_del_selector(auth_service, *user, target);
    if (entries.empty()) return;

    const bool has_route = router.has_endpoint(kSwitchEndpoint);
    mustache::data clinicas{mustache::data::type::list};
    mustache::data selector{mustache::data::type::object};
    for (const auto& e : entries) {
      mustache::data item{mustache::data::type::object};
      item.set("id", e.id);
      item.set("nombre", e.nombre);
      item.set("url", has_route ? ctx.url_for(kSwitchEndpoint, {{"clinica_id", e.id}})
                                : ctx.client().prefix + "/switch_clinica/" + url_encode(e.id));
      item.set("activa", e.activa ? mustache::data{mustache::data::type::bool_true}
                                  : mustache::data{mustache::data::type::bool_false});
      if (e.activa) selector.set("actual", e.nombre);
      clinicas.push_back(std::move(item));
    }
    selector.set("clinicas", std::move(clinicas));
    page.set("selector_clinica", std::move(selector));
  };
}

}  // namespace orvalis
