// The doctor's dashboard and patient pages of the `medico` group: the
// dashboard, the patient list (active or archived), registering and editing
// a patient, the patient page, and the two JSON lookups of the page scripts
// (search, and a patient's current data).
//
// Every route is scoped to the signed-in doctor: another doctor's patient of
// the same name is never listed, found, shown or changed.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the routes on `group`; `services` outlives them.
void register_medico_pacientes_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
