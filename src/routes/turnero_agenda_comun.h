// Pieces shared by the desk's route files: the guard, the desk user of a
// request, and appointments and days as the page script reads them.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clinical/agenda.h"
#include "web/router.h"

namespace orvalis {

class RequestContext;

namespace turnero {

// Stands for an appointment's id in the addresses handed to the page
// script, which puts the real id in its place.
inline constexpr char kMarcaId[] = "987654321987";

// Sign-in required, then one of the roles secretaria, admin, medico.
Handler del_mostrador(Handler handler);

// The signed-in user of the request as the agenda sees it. Only behind
// del_mostrador.
UsuarioAgenda usuario_agenda(RequestContext& ctx);

// An appointment for the page script: id, fecha "YYYY-MM-DD", hora "HH:MM"
// and the other text fields (null as "").
nlohmann::json turno_json(const DbRecord& turno);

// The day for the page script: {success, fecha, es_hoy, es_pasado,
// columnas: [{medico, turnos, libres}]}.
nlohmann::json dia_json(const std::string& fecha, const std::string& hoy,
                        const std::vector<ColumnaDia>& columnas);

}  // namespace turnero
}  // namespace orvalis
