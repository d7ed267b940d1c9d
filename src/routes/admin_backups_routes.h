// The backup page of the administration area (`admin.admin_backups` and its
// forms): the local backups with their drill results, the secondary folder,
// the cloud switch and its last outcome, revocation, the manual sweep and
// the restore. Every route is admin only; every POST redirects back to the
// page.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Adds the routes to the `admin` group. `services` outlives the routes.
void register_admin_backups_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
