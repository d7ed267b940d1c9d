#include "routes/medico_routes.h"

#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {

void register_medico_routes(RouteGroup& group, AppServices& /*services*/) {
  // The doctor's dashboard, where a doctor lands after signing in; until it
  // is built, a plain page under its final address and guards.
  group.get("/dashboard", "dashboard",
            login_required(role_required({"medico"}, [](RequestContext& ctx) {
              ctx.render("pagina_provisional.html", {{"titulo", "Panel del médico"}});
            })));
}

}  // namespace orvalis
