#include "routes/admin_routes.h"

#include "accounts/role_guards.h"
#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {

void register_admin_routes(RouteGroup& group, AppServices& services) {
  const auto es_admin = [](const User& u) { return u.is_admin; };
  services.navigation.add({10, "Administración", "admin.admin_dashboard", es_admin});
  services.navigation.add({20, "Respaldos", "admin.admin_backups", es_admin});

  // The administration dashboard; until it is built, a plain page under its
  // final address and guard.
  group.get("/", "admin_dashboard", admin_required([](RequestContext& ctx) {
              ctx.render("pagina_provisional.html", {{"titulo", "Administración"}});
            }));
}

}  // namespace orvalis
