// The doctor's documents, routes of the group `medico` (see
// medico_routes.h for the guard and the scoping to the signed-in doctor):
//
//   POST /pacientes/<path:nombre>/exportar          medico.exportar_paciente
//   GET  /pacientes/<path:nombre>/descargar_historia medico.descargar_historia_completa
//   GET  /consulta/<int:consulta_id>/pdf             medico.exportar_pdf_medicacion
//
// Archiving sets every record of the patient to "exportado" and sends the
// browser on to the complete history. The documents are PDF attachments:
// "Historia_Clinica_Completa_{nombre}.pdf" and "Historia_Clinica_{nombre}.pdf",
// spaces in the name as "_". Every consultation document sent is written to
// the download log first; the complete history writes nothing there and is
// also sent for archived patients.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the three routes on the `medico` group. `services` outlives them.
void register_medico_documentos_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
