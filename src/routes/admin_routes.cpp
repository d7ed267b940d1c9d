/*
 * Assembles the administration area by adding its navigation entries and then letting each part
 * register its own routes on the same group.
 */
#include "routes/admin_routes.h"

#include "accounts/role_guards.h"
#include "routes/admin_backups_routes.h"
#include "routes/admin_clinicas_routes.h"
#include "routes/admin_dashboard_routes.h"
#include "routes/admin_rpis_routes.h"
#include "routes/admin_usuarios_routes.h"

namespace orvalis {

void register_admin_routes(RouteGroup& group, AppServices& services) {
  const auto es_admin = [](const User& u) { return u.is_admin; };
  // `es_admin` belongs to the navigation entries only and protects no route; the dashboard, user
  // and device handlers are wrapped in admin_required where they are registered.
  services.navigation.add({10, "Administración", "admin.admin_dashboard", es_admin});
  services.navigation.add({15, "Dispositivos", "admin.admin_rpis", es_admin});
  services.navigation.add({20, "Respaldos", "admin.admin_backups", es_admin});

  register_admin_dashboard_routes(group, services);
  register_admin_usuarios_routes(group, services);
  register_admin_clinicas_routes(group, services);
  register_admin_backups_routes(group, services);
  register_admin_rpis_routes(group, services);
}

}  // namespace orvalis
