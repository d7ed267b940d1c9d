// User administration of the `admin` group: creating a user of the active
// clinic, setting a new password, enabling or disabling, deleting, and the
// display-name edit that the central account server does not offer yet.
// Accounts live on the central account server: every operation goes
// through the central-server client with the session's API token, and its
// outcome is a flash message on the dashboard.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the routes on `group`; `services` outlives them.
void register_admin_usuarios_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
