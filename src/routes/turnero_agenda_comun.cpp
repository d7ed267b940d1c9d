/*
 * Holds what the desk's handlers have in common on the way in and out. On the way in,
 * del_mostrador checks the user and usuario_agenda then gathers account and session data for the
 * agenda; on the way out, dia_json builds a day from its columns, using turno_json for each
 * appointment.
 */
#include "routes/turnero_agenda_comun.h"

#include "accounts/request_target.h"
#include "accounts/role_guards.h"
#include "web/auth.h"
#include "web/request_context.h"
#include "web/session_keys.h"

namespace orvalis::turnero {

using nlohmann::json;

// login_required is the outer wrapper, so it runs first and the role check meets only requests
// that have a user.
Handler del_mostrador(Handler handler) {
  return login_required(role_required({"secretaria", "admin", "medico"}, std::move(handler)));
}

// Dereferences current_user() unchecked, which is why the guard must have run. The token comes
// from the session, the other account fields from the user, and the database target from both.
UsuarioAgenda usuario_agenda(RequestContext& ctx) {
  const User& user = *ctx.current_user();
  Session& session = ctx.session();
  UsuarioAgenda u;
  u.username = user.username;
  u.role = user.role;
  u.medico_asignado = user.medico_asignado;
  u.clinica_id = user.clinica_id;
  u.central_token = session.get_string(session_keys::kCentralToken);
  u.target = db_target_for(session, &user);
  return u;
}

json turno_json(const DbRecord& t) {
  json out = json::object();
  for (const char* c : {"paciente_nombre", "paciente_dni", "paciente_telefono", "paciente_email",
                        "motivo", "estado", "tipo_consulta", "medico", "observaciones"}) {
    out[c] = t.get(c).text_or("");
  }
  out["id"] = t.get("id").int_or(0);
  // Cuts off a time or seconds part: "09:30:00" becomes "09:30". Shorter or empty text passes
  // unchanged.
  out["fecha"] = t.get("fecha").text_or("").substr(0, 10);
  out["hora"] = t.get("hora").text_or("").substr(0, 5);
  return out;
}

json dia_json(const std::string& fecha, const std::string& hoy,
              const std::vector<ColumnaDia>& columnas) {
  json cols = json::array();
  for (const ColumnaDia& c : columnas) {
    json turnos = json::array();
    for (const DbRecord& t : c.turnos) turnos.push_back(turno_json(t));
    cols.push_back({{"medico", c.medico}, {"turnos", std::move(turnos)}, {"libres", c.libres}});
  }
  return {{"success", true},
          {"fecha", fecha},
          {"es_hoy", fecha == hoy},
          {"es_pasado", fecha < hoy},
          {"columnas", std::move(cols)}};
}

}  // namespace orvalis::turnero
