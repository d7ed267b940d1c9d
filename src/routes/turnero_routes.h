// Route group `turnero` (no URL prefix): the appointment desk and the waiting room.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the group's routes on `group` (named "turnero"). `services`
// outlives the routes.
void register_turnero_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
