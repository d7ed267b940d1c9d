#include "routes/admin_routes.h"

#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {

void register_admin_routes(RouteGroup& group, AppServices& /*services*/) {
  // The administration dashboard; until it is built, a plain page under its
  // final address and guard.
  group.get("/", "admin_dashboard", admin_required([](RequestContext& ctx) {
              ctx.render("pagina_provisional.html", {{"titulo", "Administración"}});
            }));
}

}  // namespace orvalis
