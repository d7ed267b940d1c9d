// Route group `auth` (no URL prefix): the entrance, sign-in against the
// central account server, clinic switching and sign-out.
//
//   auth.index            GET  /                          landing by role, or auth.login
//   auth.login            GET, POST /iniciosesion         "10 per minute" on POST
//   auth.switch_clinica   GET  /switch_clinica/<clinica_id>   sign-in required
//   auth.logout           GET  /logout                     sign-in required
#pragma once

#include <string_view>

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// The landing endpoint of a signed-in user by role: admin →
// admin.admin_dashboard, secretaria → turnero.turnero, anything else →
// medico.dashboard.
std::string_view endpoint_de_inicio(std::string_view role);

// Registers the group's routes on `group` (named "auth"). `services`
// outlives the routes.
void register_auth_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
