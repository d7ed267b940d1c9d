// Pieces shared by the routes of the `medico` group: the group's guard, the
// signed-in doctor and the clinical database of the request, the patient
// and consultation fields with their labels, and records as template data.
//
// Everything here is stateless; the functions are safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/request_target.h"
#include "clinical/historia_campos.h"
#include "data/db_target.h"
#include "data/db_value.h"
#include "web/form.h"
#include "web/router.h"

namespace orvalis {

class RequestContext;

namespace medico {

// Every route of the group: sign-in required first (an anonymous visitor is
// sent to the sign-in page with the login message), then the role `medico`
// (anyone else gets the guard's 403).
Handler solo_medico(Handler handler);

// The signed-in doctor's username. Only behind solo_medico.
const std::string& medico_actual(RequestContext& ctx);

// The form fields and their sections (clinical/historia_campos.h).
using ::orvalis::Campo;
using ::orvalis::Seccion;
using ::orvalis::secciones_consulta;
using ::orvalis::secciones_paciente;
using ::orvalis::TipoCampo;

// The patient mapping from the patient form: the twelve fields, each read
// as empty text when missing; all trimmed but `fecha_nac` and `sexo`,
// which are kept exactly as sent.
DbRecord leer_paciente(const FormData& form);
// The consultation mapping from the consultation form: the 23 fields, each
// read as empty text when missing; `nombre` trimmed, the rest as sent.
DbRecord leer_consulta(const FormData& form);

// A record as JSON (null columns as null).
nlohmann::json a_json(const DbRecord& record);
nlohmann::json a_json(const std::vector<DbRecord>& records);

// A column as text: empty for null or absent.
std::string texto(const DbRecord& record, std::string_view columna);
std::string texto(const nlohmann::json& objeto, std::string_view clave);

// The sections with each field's label, kind and value from `valores` (a
// JSON object; null, absent or non-text values as empty text), for the
// form and page templates:
//   [{id, titulo, personal, campos: [{nombre, etiqueta, valor, vacio,
//                                     requerido, kind flags...}]}]
// (`personal`: a section of the patient's personal data).
// A date of birth that is not "YYYY-MM-DD" is offered as plain text, so
// editing never drops it; a sex outside the usual choices stays a choice.
nlohmann::json secciones_con_valores(std::span<const Seccion> secciones,
                                     const nlohmann::json& valores);

}  // namespace medico
}  // namespace orvalis
