// Route group `medico` (no URL prefix): the doctor's pages. Every route of
// the group requires a signed-in user with the role `medico` and works on
// that doctor's own patients and consultations only, in the clinical
// database of the doctor's session (its `db_url`, else the active clinic).
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the group's routes on `group` (named "medico"): the dashboard
// and patient pages, then the consultation pages. `services` outlives the
// routes.
void register_medico_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
