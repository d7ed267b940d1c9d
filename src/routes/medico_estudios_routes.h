// The study files of a consultation, in the `medico` group: uploading one
// (JSON), opening one inline, and removing one (JSON). Only the doctor named
// in the consultation's `usuario` reaches its files, and a file is reached
// only by a name that the consultation's own list holds.
#pragma once

#include <nlohmann/json.hpp>

#include "data/db_value.h"
#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

class RequestContext;

// Registers subir_estudio, ver_estudio and eliminar_estudio on `group`;
// `services` outlives them.
void register_medico_estudios_routes(RouteGroup& group, AppServices& services);

// Adds the studies section of a consultation's page or form to `page`:
// "estudios" [{nombre, url_ver, url_eliminar, es_imagen, es_pdf}] in list
// order, "hay_estudios", "estudio_vacio" (the same shape, with the stored
// name "__archivo__" in its addresses, for the page script to complete),
// "url_subir_estudio", and "estudios_tamano_maximo" (the largest request
// the server takes, in bytes).
void agregar_estudios(RequestContext& ctx, const DbRecord& consulta, nlohmann::json& page);

}  // namespace orvalis
