// The appointment desk of the `turnero` group: the desk page, booking,
// editing, state changes and deletion, the availability check, the slot
// list, the desk's patient look-ups, and the day view and next free slot
// that the page script asks for.
//
// Every route requires a signed-in user first (an anonymous visitor is sent
// to the sign-in page), then one of the roles `secretaria`, `admin`,
// `medico`. What a user sees and changes is limited to the user's doctor
// scope (see clinical/agenda.h).
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the desk's routes on the `turnero` group. `services` outlives
// the routes.
void register_turnero_agenda_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
