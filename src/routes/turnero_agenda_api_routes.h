// The desk's JSON routes of the `turnero` group, for the page script: the
// availability check, the slot list, the patient search and data, the day
// view and the next free slot. Guards as the desk page (see
// turnero_agenda_routes.h).
#pragma once

#include <memory>

#include "clinical/agenda.h"
#include "web/router.h"

namespace orvalis {

// Registers the routes on the `turnero` group; the handlers share `agenda`
// and use `db` (which outlives them) for the plain availability check.
void register_turnero_agenda_api_routes(RouteGroup& group, std::shared_ptr<const Agenda> agenda,
                                        const AppointmentRecords& db);

}  // namespace orvalis
