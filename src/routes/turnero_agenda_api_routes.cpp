/*
 * Answers the page script's six GET requests about the desk in JSON. Each handler reads its input
 * from the query string or the path, works as the user given by usuario_agenda, and asks the
 * shared Agenda; only the plain availability check goes straight to the AppointmentRecords. The
 * handlers are free functions of one signature, so con_agenda can bind both objects and put the
 * desk's guard around each of them. They report failures in the body, and only some with an error
 * status as well.
 */
#include "routes/turnero_agenda_api_routes.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "routes/turnero_agenda_comun.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using nlohmann::json;
using turnero::usuario_agenda;

// Keeps a null column as JSON null, so the script can tell "not recorded" from an empty text;
// turno_json, by contrast, turns null into "".
json texto_o_null(const DbRecord& r, std::string_view columna) {
  const DbValue v = r.get(columna);
  return v.is_null() ? json(nullptr) : json(v.text_or(""));
}

// The Agenda parameter stays unnamed because this check does not use it; it is there to fit the
// handler signature con_agenda takes.
void api_verificar_disponibilidad(RequestContext& ctx, const Agenda&,
                                  const AppointmentRecords& db) {
  const std::string fecha = ctx.args().get("fecha");
  const std::string hora = ctx.args().get("hora");
  // A missing parameter is answered as "not available" with the usual keys and no error status,
  // unlike api_slots_disponibles, which sends 400.
  if (fecha.empty() || hora.empty()) {
    ctx.json({{"disponible", false}, {"mensaje", "Faltan parámetros"}});
    return;
  }
  const bool libre = db.verificar_disponibilidad(usuario_agenda(ctx).target, fecha, hora,
                                                 ctx.args().get("medico"));
  ctx.json({{"disponible", libre}, {"mensaje", libre ? "Horario disponible" : "Horario ocupado"}});
}

void api_slots_disponibles(RequestContext& ctx, const Agenda& agenda, const AppointmentRecords&) {
  const std::string fecha = ctx.args().get("fecha");
  if (fecha.empty()) {
    ctx.json({{"success", false}, {"message", "Fecha no proporcionada"}}, 400);
    return;
  }
  // The answer is written only after the loop, so an exception from the agenda leaves no half-sent
  // list; the script gets success false and a 500.
  try {
    json slots = json::array();
    for (const Franja& f :
         agenda.franjas(usuario_agenda(ctx).target, fecha, ctx.args().get("medico"))) {
      slots.push_back({{"hora", f.hora}, {"disponible", f.disponible}});
    }
    ctx.json({{"success", true}, {"slots", std::move(slots)}});
  } catch (const std::exception& e) {
    ctx.json({{"success", false}, {"message", e.what()}}, 500);
  }
}

// Answers a bare array, `[]` when nobody matches, with the same five keys in each entry whether or
// not the columns hold a value.
void api_buscar_pacientes_turnero(RequestContext& ctx, const Agenda& agenda,
                                  const AppointmentRecords&) {
  json out = json::array();
  for (const DbRecord& p : agenda.buscar_pacientes(usuario_agenda(ctx), ctx.args().get("q"),
                                                   ctx.args().get("medico"))) {
    json entrada = json::object();
    for (const char* c : {"nombre", "nro_id", "contacto", "email", "ultima_consulta"}) {
      entrada[c] = texto_o_null(p, c);
    }
    out.push_back(std::move(entrada));
  }
  ctx.json(out);
}

void api_datos_paciente_turnero(RequestContext& ctx, const Agenda& agenda,
                                const AppointmentRecords&) {
  const auto fila =
      agenda.datos_paciente(usuario_agenda(ctx), ctx.param("nombre"), ctx.args().get("medico"));
  // An unknown patient is a normal answer here: the script must look at `found`, as no error
  // status is set.
  if (!fila) {
    ctx.json({{"found", false}});
    return;
  }
  json out = {{"found", true}};
  for (const char* c : {"nombre", "nro_id", "contacto", "email"}) out[c] = texto_o_null(*fila, c);
  ctx.json(out);
}

// The day view the page script redraws: `fecha`, and the page's doctors in
// order as repeated `medico` fields (the columns of a whole-clinic desk).
void api_dia_turnero(RequestContext& ctx, const Agenda& agenda, const AppointmentRecords&) {
  const std::string fecha = ctx.args().get("fecha");
  // Checked before the agenda is asked, and needed by dia_json too, which compares the date as
  // text with today's.
  if (!es_fecha_valida(fecha)) {
    ctx.json({{"success", false}, {"message", "Fecha inválida"}}, 400);
    return;
  }
  const auto columnas = agenda.dia(usuario_agenda(ctx), fecha, ctx.args().get_all("medico"));
  ctx.json(turnero::dia_json(fecha, agenda.reloj().hoy(), columnas));
}

// The earliest free slot from now on: of `medico` when given (for the whole
// clinic), else of any of the repeated `medicos`.
void api_proximo_libre(RequestContext& ctx, const Agenda& agenda, const AppointmentRecords&) {
  const auto libre = agenda.proximo_libre(usuario_agenda(ctx), ctx.args().get("medico"),
                                          ctx.args().get_all("medicos"));
  // Finding nothing is reported without an error status, so the script has to test `success`; the
  // number of days in the message comes from the Agenda constant.
  if (!libre) {
    ctx.json({{"success", false},
              {"message", "No hay turnos libres en los próximos " +
                              std::to_string(Agenda::kDiasBusqueda) + " días"}});
    return;
  }
  ctx.json({{"success", true},
            {"fecha", libre->fecha},
            {"hora", libre->hora},
            {"medico", libre->medico}});
}

}  // namespace

// The agenda is shared ownership while `db` is only borrowed: each handler copies the shared_ptr
// and a plain pointer to the records.
void register_turnero_agenda_api_routes(RouteGroup& group, std::shared_ptr<const Agenda> agenda,
                                        const AppointmentRecords& db) {
  const AppointmentRecords* store = &db;
  // Turns a handler function into a guarded route handler. A route added below without it would
  // lack the sign-in and role checks, and usuario_agenda relies on there being a user.
  auto con_agenda =
      [agenda, store](void (*handler)(RequestContext&, const Agenda&, const AppointmentRecords&)) {
        return turnero::del_mostrador(
            [agenda, store, handler](RequestContext& ctx) { handler(ctx, *agenda, *store); });
      };
  group.get("/api/turnero/disponibilidad", "api_verificar_disponibilidad",
            con_agenda(&api_verificar_disponibilidad));
  group.get("/api/turnos/slots_disponibles", "api_slots_disponibles",
            con_agenda(&api_slots_disponibles));
  group.get("/api/turnero/pacientes/buscar", "api_buscar_pacientes_turnero",
            con_agenda(&api_buscar_pacientes_turnero));
  group.get("/api/turnero/paciente/<nombre>", "api_datos_paciente_turnero",
            con_agenda(&api_datos_paciente_turnero));
  group.get("/api/turnero/dia", "api_dia_turnero", con_agenda(&api_dia_turnero));
  group.get("/api/turnero/proximo_libre", "api_proximo_libre", con_agenda(&api_proximo_libre));
}

}  // namespace orvalis
