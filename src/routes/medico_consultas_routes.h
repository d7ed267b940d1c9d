// The consultation pages of the `medico` group: recording a consultation,
// reading, editing and deleting one, and setting an earlier one beside the
// patient's newest.
//
// A consultation is read, edited, deleted or compared only by the doctor
// named in its `usuario`; every route that takes a consultation number
// checks it right after loading the row.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the routes on `group`; `services` outlives them.
void register_medico_consultas_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
