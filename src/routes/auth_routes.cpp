#include "routes/auth_routes.h"

#include "web/request_context.h"

namespace orvalis {

void register_auth_routes(RouteGroup& group, AppServices& /*services*/) {
  group.get("/", "index", [](RequestContext& ctx) { ctx.redirect_to("auth.login"); });
  group
      .route({"GET", "POST"}, "/iniciosesion", "login",
             [](RequestContext& ctx) {
               ctx.render("login.html", {{"titulo", "Iniciar sesión"}});
             })
      .limit("POST", "10 per minute");
}

}  // namespace orvalis
