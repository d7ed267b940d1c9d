// The display-device routes of the `admin` group: the devices page, create,
// edit (with the token pushed to the device), delete, restart,
// reachability and status, all for administrators only; and the VPN
// enrolment that devices call without a session.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the routes on the `admin` group. `services` outlives them.
void register_admin_rpis_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
