#include "routes/turnero_routes.h"

#include "accounts/role_guards.h"
#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {

void register_turnero_routes(RouteGroup& group, AppServices& services) {
  services.navigation.add({30, "Turnero", "turnero.turnero", [](const User& u) {
                             return u.tiene_rol("admin", "medico", "secretaria");
                           }});

  // The appointment desk; until it is built, a plain page under its final
  // address and guards.
  group.get(
      "/turnero", "turnero",
      login_required(role_required({"secretaria", "admin", "medico"}, [](RequestContext& ctx) {
        ctx.render("pagina_provisional.html", {{"titulo", "Turnero"}});
      })));
}

}  // namespace orvalis
