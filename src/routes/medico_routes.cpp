/*
 * Puts the doctor's entry in the menu and hands the same group and services to the four files that
 * register the `medico` pages.
 */
#include "routes/medico_routes.h"

#include "routes/medico_consultas_routes.h"
#include "routes/medico_documentos_routes.h"
#include "routes/medico_estudios_routes.h"
#include "routes/medico_pacientes_routes.h"

namespace orvalis {

void register_medico_routes(RouteGroup& group, AppServices& services) {
  // Orden 10 sorts before the Turnero entry's 30; the endpoint is only looked up when a page is
  // drawn.
  services.navigation.add(
      {10, "Pacientes", "medico.dashboard", [](const User& u) { return u.role == "medico"; }});
  register_medico_pacientes_routes(group, services);
  register_medico_consultas_routes(group, services);
  register_medico_documentos_routes(group, services);
  register_medico_estudios_routes(group, services);
}

}  // namespace orvalis
