// Clinic administration of the `admin` group: creating a clinic in the local
// account store, its page (data, doctors, devices), editing it, and its
// doctors (create, new password, delete), whose accounts live on the
// central account server.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the routes on `group`; `services` outlives them.
void register_admin_clinicas_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
