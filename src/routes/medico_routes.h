// Route group `medico` (no URL prefix): the doctor's pages.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the group's routes on `group` (named "medico"). `services`
// outlives the routes.
void register_medico_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
