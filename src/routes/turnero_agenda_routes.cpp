/*
 * Draws the appointment desk and carries out its four changes: booking, editing, change of state
 * and deletion. Each handler passes the user from usuario_agenda to one shared Agenda, which does
 * the reading and writing; the code here turns forms into its input and its results into answers.
 * Booking and editing end in a flash message and a redirect to the desk, while state changes and
 * deletion answer JSON to the script. The page carries its first day and the addresses the script
 * calls, so later days can be fetched without a reload.
 */
#include "routes/turnero_agenda_routes.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "clinical/agenda.h"
#include "routes/turnero_agenda_api_routes.h"
#include "routes/turnero_agenda_comun.h"
#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using nlohmann::json;

using turnero::usuario_agenda;

// Only copies the fields; nothing is checked or rejected here. Booking and editing read the same
// form, so a new field has to be added once.
FormularioTurno leer_formulario(const FormData& form) {
  FormularioTurno f;
  f.fecha = form.get_optional("fecha");
  f.hora = form.get_optional("hora");
  f.medico = form.get_optional("medico");
  f.paciente_nombre = form.get_optional("paciente_nombre");
  f.paciente_dni = form.get_optional("paciente_dni");
  f.paciente_telefono = form.get_optional("paciente_telefono");
  f.paciente_email = form.get_optional("paciente_email");
  f.motivo = form.get_optional("motivo");
  f.observaciones = form.get_optional("observaciones");
  // Kept exactly as sent.
  f.tipo_consulta = form.get_raw("tipo_consulta");
  f.estado = form.get_raw("estado");
  return f;
}

std::string texto(const DbRecord& r, std::string_view columna) {
  return r.get(columna).text_or("");
}

// JSON for a <script type="application/json"> element: no "<" can end it.
// Text that is not UTF-8 (a SQLite file keeps whatever was written) is
// replaced rather than failing the whole page.
std::string json_en_script(const json& value) {
  std::string out;
  for (char c : value.dump(-1, ' ', false, json::error_handler_t::replace)) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds two JSON values: `datos`, embedded as text for the script, and `page`, the values of the
// template, which reuses some of the former.
void pagina_turnero(RequestContext& ctx, const Agenda& agenda) {
  const UsuarioAgenda u = usuario_agenda(ctx);
  const std::string hoy = agenda.reloj().hoy();
  // Without dates in the query the range is today and the 30 days after it: on 1 May it ends on 31
  // May.
  const std::string desde = ctx.args().get_optional("fecha_desde").value_or(hoy);
  const std::string hasta = ctx.args().get_optional("fecha_hasta").value_or(sumar_dias(hoy, 30));
  const PaginaAgenda p = agenda.pagina(u, desde, hasta);

  // An empty scope means the user is not tied to one doctor; the page then offers the choice of
  // doctor (`elige_medico`).
  const auto scope = medico_scope(u);
  json medicos = json::array();
  json medicos_dict = json::object();
  json orden = json::array();  // the list's order, which the mapping loses
  for (const MedicoAgenda& m : p.medicos) {
    medicos.push_back({{"username", m.username}, {"display_name", m.display_name}});
    medicos_dict[m.username] = m.display_name;
    orden.push_back(m.username);
  }
  json medico_display = nullptr;
  // A doctor missing from the list is shown by username instead.
  if (scope) medico_display = medicos_dict.value(*scope, *scope);

  // The days ahead that hold appointments, with how many are not cancelled.
  json proximos = json::array();
  // Groups by comparing with the last entry only, so it relies on the appointments coming in date
  // order; a date that returned later would get a second entry. A day whose appointments are all
  // cancelled stays in the list with 0: one active and one cancelled on the 4th and one cancelled
  // on the 5th give 1 and 0.
  for (const DbRecord& t : p.turnos) {
    const std::string fecha = texto(t, "fecha").substr(0, 10);
    // Skips the day being drawn and those before it, as text; an empty date sorts first and is
    // skipped too.
    if (fecha <= p.dia) continue;
    if (proximos.empty() || proximos.back()["fecha"] != fecha) {
      proximos.push_back({{"fecha", fecha},
                          {"cantidad", 0},
                          {"url", ctx.url_for("turnero.turnero", {{"fecha_desde", fecha}})}});
    }
    if (texto(t, "estado") != "cancelado") {
      proximos.back()["cantidad"] = proximos.back()["cantidad"].get<int>() + 1;
    }
  }

  // The addresses that name an appointment carry kMarcaId, made of digits because those routes
  // declare turno_id as an int; the patient route takes text, hence `__nombre__`.
  const json datos = {
      {"dia", turnero::dia_json(p.dia, hoy, p.columnas)},
      {"medicos", medicos_dict},
      {"lista_medicos", std::move(orden)},
      {"medico_actual", scope ? json(*scope) : json(nullptr)},
      {"elige_medico", !scope},
      {"fecha_hoy", hoy},
      {"marca_id", turnero::kMarcaId},
      {"url_dia", ctx.url_for("turnero.api_dia_turnero")},
      {"url_slots", ctx.url_for("turnero.api_slots_disponibles")},
      {"url_proximo", ctx.url_for("turnero.api_proximo_libre")},
      {"url_buscar", ctx.url_for("turnero.api_buscar_pacientes_turnero")},
      {"url_paciente",
       ctx.url_for("turnero.api_datos_paciente_turnero", {{"nombre", "__nombre__"}})},
      {"url_estado",
       ctx.url_for("turnero.cambiar_estado_turno", {{"turno_id", turnero::kMarcaId}})},
      {"url_eliminar", ctx.url_for("turnero.eliminar_turno", {{"turno_id", turnero::kMarcaId}})},
      {"url_editar", ctx.url_for("turnero.editar_turno", {{"turno_id", turnero::kMarcaId}})},
      {"url_nuevo", ctx.url_for("turnero.crear_turno")},
      {"url_pagina", ctx.url_for("turnero.turnero")}};

  // `datos` must be complete by now: its values are copied from it and its whole text goes into
  // datos_json.
  json page = {{"titulo", "Turnero"},
               {"medicos", std::move(medicos)},
               {"medico_actual", datos["medico_actual"]},
               {"medico_display", medico_display},
               {"elige_medico", !scope},
               {"fecha_hoy", hoy},
               {"dia", p.dia},
               {"dia_anterior", sumar_dias(p.dia, -1)},
               {"dia_siguiente", sumar_dias(p.dia, 1)},
               {"proximos", std::move(proximos)},
               {"url_nuevo", datos["url_nuevo"]},
               {"url_pagina", datos["url_pagina"]},
               {"datos_json", json_en_script(datos)}};
  // Read from `page`, since the local `proximos` has been moved into it and no longer holds the
  // list.
  page["hay_proximos"] = !page["proximos"].empty();
  ctx.render("turnero/turnero.html", page);
}

// Success and refusal both end here, the Aviso's category telling them apart. After the redirect,
// reloading the desk does not send the form again.
void flash_y_volver(RequestContext& ctx, const Aviso& aviso) {
  ctx.flash(aviso.mensaje, aviso.categoria);
  ctx.redirect_to("turnero.turnero");
}

void crear_turno(RequestContext& ctx, const Agenda& agenda) {
  flash_y_volver(ctx, agenda.reservar(usuario_agenda(ctx), leer_formulario(ctx.form())));
}

// The appointment is named by the path, not by a form field.
void editar_turno(RequestContext& ctx, const Agenda& agenda) {
  flash_y_volver(ctx, agenda.editar(usuario_agenda(ctx), ctx.param_int("turno_id"),
                                    leer_formulario(ctx.form())));
}

void cambiar_estado_turno(RequestContext& ctx, const Agenda& agenda) {
  const std::string estado = ctx.form().get("estado");
  // Refused before the agenda is called, so an unknown state never reaches the store, and the
  // message below repeats only a known one.
  if (!es_estado_turno(estado)) {
    ctx.json({{"success", false}, {"message", "Estado inválido"}}, 400);
    return;
  }
  // Any result but kHecho gets the same message and a 500, so the script cannot tell the causes
  // apart.
  if (agenda.cambiar_estado(usuario_agenda(ctx), ctx.param_int("turno_id"), estado) !=
      Agenda::Cambio::kHecho) {
    ctx.json({{"success", false}, {"message", "Error al cambiar estado"}}, 500);
    return;
  }
  ctx.json({{"success", true}, {"message", "Estado cambiado a " + estado}});
}

// Treats the agenda's result as cambiar_estado_turno does.
void eliminar_turno(RequestContext& ctx, const Agenda& agenda) {
  if (agenda.eliminar(usuario_agenda(ctx), ctx.param_int("turno_id")) != Agenda::Cambio::kHecho) {
    ctx.json({{"success", false}, {"message", "Error al eliminar"}}, 500);
    return;
  }
  ctx.json({{"success", true}, {"message", "Turno eliminado"}});
}

}  // namespace

void register_turnero_agenda_routes(RouteGroup& group, AppServices& services) {
  // Shared by the handlers of both files, which keep it alive.
  auto agenda = std::make_shared<const Agenda>(services.appointments, services.patients,
                                               services.auth_service, services.tenant_registry,
                                               services.central_client, services.logger);
  // Puts the guard around each handler and gives it its own copy of the shared_ptr, so the agenda
  // lives as long as the routes do.
  auto con_agenda = [agenda](void (*handler)(RequestContext&, const Agenda&)) {
    return turnero::del_mostrador(
        [agenda, handler](RequestContext& ctx) { handler(ctx, *agenda); });
  };
  group.get("/turnero", "turnero", con_agenda(&pagina_turnero));
  group.post("/turnero/nuevo", "crear_turno", con_agenda(&crear_turno));
  group.post("/turnero/<int:turno_id>/editar", "editar_turno", con_agenda(&editar_turno));
  // The two routes called by the script are POST as well, because they change data.
  group.post("/turnero/<int:turno_id>/estado", "cambiar_estado_turno",
             con_agenda(&cambiar_estado_turno));
  group.post("/turnero/<int:turno_id>/eliminar", "eliminar_turno", con_agenda(&eliminar_turno));
  register_turnero_agenda_api_routes(group, agenda, services.appointments);
}

}  // namespace orvalis
