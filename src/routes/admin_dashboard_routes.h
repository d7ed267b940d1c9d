// The administration dashboard (`admin.admin_dashboard`, GET /admin/) and
// the update check its pages ask in the background (`admin.check_updates`,
// GET /admin/updates/check, JSON).
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the routes on `group`; `services` outlives them.
void register_admin_dashboard_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
