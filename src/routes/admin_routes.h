// Route group `admin` (URL prefix `/admin`): the administration area.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the group's routes on `group` (named "admin"). `services`
// outlives the routes.
void register_admin_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
