// Route group `auth` (no URL prefix): the entrance, sign-in and sign-out.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the group's routes on `group` (named "auth"). `services`
// outlives the routes.
void register_auth_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
