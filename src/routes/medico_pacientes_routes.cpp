#include "routes/medico_pacientes_routes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "clinical/nombre_paciente.h"
#include "clinical/panel_medico.h"
#include "routes/medico_comun.h"
#include "shell/local_clock.h"
#include "shell/template_filters.h"
#include "web/json_text.h"
#include "web/request_context.h"
#include "web/templates.h"

namespace orvalis {
namespace {

using medico::a_json;
using medico::medico_actual;
using medico::solo_medico;
using medico::texto;

constexpr char kNombreRequerido[] = "El nombre del paciente es requerido";
constexpr char kPacienteNoEncontrado[] = "Paciente no encontrado";

// Placeholder the page scripts replace with a patient's encoded name.
constexpr char kMarcaNombre[] = "__nombre__";

// The most rows one request of the search route gives when asked for a slice.
constexpr std::int64_t kFilasPorPedido = 500;

// The fields of a patient list's row (the list section `pacientes`).
constexpr std::array<std::string_view, 8> kCamposFila = {
    "nombre",       "nro_id",      "contacto", "email",
    "ultima_fecha", "ultima_hora", "url_ver",  "url_nueva_consulta"};

std::vector<std::string> campos_fila() { return {kCamposFila.begin(), kCamposFila.end()}; }

// The rows of a patient list: what a row shows and the addresses it links
// to. Lists can hold thousands of patients, so the rows are plain text
// cells (the list section is drawn straight from them), carry nothing
// more, and have their date and time in the short display forms already
// (the same helpers as the page filters).
RowTable filas_lista(RequestContext& ctx,
                     const std::vector<PatientRecords::FilaPaciente>& pacientes) {
  RowTable filas(campos_fila());
  // About what a row of names, numbers, an address and two links takes.
  filas.reserve(pacientes.size(), 256);
  const UrlPattern ver = ctx.url_pattern("medico.ver_paciente", "nombre");
  const UrlPattern nueva_consulta = ctx.url_pattern("medico.nueva_consulta", "paciente");
  const auto texto = [](const std::optional<std::string>& campo) -> std::string_view {
    return campo ? std::string_view(*campo) : std::string_view();
  };
  for (const PatientRecords::FilaPaciente& p : pacientes) {
    const std::string_view nombre = texto(p.nombre);
    const std::string_view ultima = texto(p.ultima_consulta);
    filas.add(nombre);
    filas.add(texto(p.nro_id));
    filas.add(texto(p.contacto));
    filas.add(texto(p.email));
    filas.add(formatear_fecha_corta(ultima));
    filas.add(formatear_hora_corta(ultima));
    filas.add_written([&](std::string& out) { ver.append_filled(out, nombre); });
    filas.add_written([&](std::string& out) { nueva_consulta.append_filled(out, nombre); });
  }
  return filas;
}

// The rows a patient list draws: with `paginada` the first `por_pagina`
// (the setting LISTA_FILAS_EN_PAGINA, 50 unless set; 0 for all) and the page
// script asks the search route for the rest as the doctor scrolls, so a
// clinic of thousands of patients still gets a small page at once; else
// every row. The list's length comes from a count, so the rows beyond the
// page are never read.
PatientRecords::FilasPacientes lista_para_la_pagina(RequestContext& ctx, const PatientRecords& db,
                                                    std::string_view estado, bool paginada,
                                                    std::int64_t por_pagina) {
  std::optional<std::int64_t> cuantos;
  if (paginada && por_pagina > 0) cuantos = por_pagina;
  return db.get_filas_pacientes(db_target_for(ctx), medico_actual(ctx), false, estado, 0, cuantos);
}

// Renders a page whose `pacientes` is a patient list (`filas_mostradas` of
// `filas_total` rows drawn, `paginada` when the page script fetches the
// rest).
void render_con_lista(RequestContext& ctx, const std::string& plantilla, nlohmann::json page,
                      const PatientRecords::FilasPacientes& lista, bool paginada) {
  page["hay_pacientes"] = lista.total > 0;
  page["paginada"] = paginada;
  page["filas_mostradas"] = lista.filas.size();
  page["filas_total"] = lista.total;
  ctx.render_rows(plantilla, to_mustache(page), "pacientes", filas_lista(ctx, lista.filas));
}

// What the patient-list partial and its script need besides the rows.
void datos_lista(RequestContext& ctx, nlohmann::json& page) {
  page["url_buscar"] = ctx.url_for("medico.api_buscar_pacientes");
  page["url_paciente_base"] = ctx.url_for("medico.ver_paciente", {{"nombre", kMarcaNombre}});
  page["url_nueva_consulta_base"] =
      ctx.url_for("medico.nueva_consulta", {{"paciente", kMarcaNombre}});
  page["marca_nombre"] = kMarcaNombre;
  page["url_nuevo_paciente"] = ctx.url_for("medico.nuevo_paciente");
  page["url_nueva_consulta"] = ctx.url_for("medico.nueva_consulta");
}

void dashboard(RequestContext& ctx, const PatientRecords& db, const AppointmentRecords& turnos_db,
               std::int64_t por_pagina) {
  const std::string hoy = local_date();
  const PanelMedico panel =
      leer_panel_medico(db, turnos_db, db_target_for(ctx), medico_actual(ctx), hoy, por_pagina);
  const std::vector<DbRecord>& turnos = panel.turnos_hoy;

  nlohmann::json proximo = nullptr;
  nlohmann::json agenda = nlohmann::json::array();
  int pendientes = 0;
  for (const DbRecord& t : turnos) {
    const std::string estado = texto(t, "estado");
    agenda.push_back({{"hora", texto(t, "hora")},
                      {"paciente_nombre", texto(t, "paciente_nombre")},
                      {"estado", estado},
                      {"es_pendiente", estado == "pendiente"},
                      {"es_cancelado", estado == "cancelado"}});
    if (texto(t, "estado") != "pendiente") continue;
    if (pendientes++ == 0) {
      proximo = a_json(t);
      const std::string nombre = texto(t, "paciente_nombre");
      proximo["url_paciente"] = ctx.url_for("medico.ver_paciente", {{"nombre", nombre}});
      proximo["url_nueva_consulta"] = ctx.url_for("medico.nueva_consulta", {{"paciente", nombre}});
    }
  }

  nlohmann::json page = {{"titulo", "Panel del médico"},
                         {"proximo_turno", proximo},
                         {"is_admin", false},
                         {"hoy", hoy},
                         {"turnos_hoy", turnos.size()},
                         {"agenda", std::move(agenda)},
                         {"pendientes_hoy", pendientes},
                         {"total_pacientes", panel.pacientes.total},
                         {"es_activos", true}};
  datos_lista(ctx, page);
  if (ctx.services().router.has_endpoint("turnero.turnero")) {
    page["url_turnero"] = ctx.url_for("turnero.turnero");
  }
  render_con_lista(ctx, "medico/dashboard.html", std::move(page), panel.pacientes,
                   /*paginada=*/true);
}

void pacientes_medico(RequestContext& ctx, const PatientRecords& db, std::int64_t por_pagina) {
  const std::string estado = ctx.args().get_optional("estado").value_or("activo");
  // The archived list filters its own rows in the page: it shows them all.
  const bool paginada = estado == "activo";
  const auto pacientes = lista_para_la_pagina(ctx, db, estado, paginada, por_pagina);
  nlohmann::json page = {
      {"titulo", "Pacientes"},
      {"estado", estado},
      {"es_activos", estado == "activo"},
      {"es_archivados", estado == "exportado"},
      {"url_activos", ctx.url_for("medico.pacientes_medico")},
      {"url_archivados", ctx.url_for("medico.pacientes_medico", {{"estado", "exportado"}})}};
  datos_lista(ctx, page);
  render_con_lista(ctx, "medico/pacientes.html", std::move(page), pacientes, paginada);
}

// The patient form, new or edit. `paciente` is the mapping or row to show
// (null for an empty form).
void render_formulario(RequestContext& ctx, const nlohmann::json& paciente,
                       const std::string* actual_nombre) {
  nlohmann::json page = {
      {"paciente", paciente},
      {"modo_edicion", actual_nombre != nullptr},
      {"secciones", medico::secciones_con_valores(medico::secciones_paciente(), paciente)},
      {"url_parecidos", ctx.url_for("medico.api_nombres_parecidos")}};
  if (actual_nombre) {
    page["titulo"] = "Editar paciente";
    page["paciente_actual_nombre"] = *actual_nombre;
    page["form_action"] = ctx.url_for("medico.editar_paciente", {{"nombre", *actual_nombre}});
    page["url_cancelar"] = ctx.url_for("medico.ver_paciente", {{"nombre", *actual_nombre}});
  } else {
    page["titulo"] = "Nuevo paciente";
    page["form_action"] = ctx.url_for("medico.nuevo_paciente");
    page["url_cancelar"] = ctx.url_for("medico.pacientes_medico");
  }
  ctx.render("medico/paciente_form.html", page);
}

void nuevo_paciente(RequestContext& ctx, const PatientRecords& db) {
  if (ctx.method() != "POST") {
    render_formulario(ctx, nullptr, nullptr);
    return;
  }
  DbRecord datos = medico::leer_paciente(ctx.form());
  datos.set("usuario", medico_actual(ctx));
  if (texto(datos, "nombre").empty()) {
    ctx.flash(kNombreRequerido, "danger");
    render_formulario(ctx, a_json(datos), nullptr);
    return;
  }
  if (auto error = validar_nombre_paciente(texto(datos, "nombre"))) {
    ctx.flash(std::move(*error), "danger");
    render_formulario(ctx, a_json(datos), nullptr);
    return;
  }
  try {
    (void)db.crear_paciente(db_target_for(ctx), datos);
  } catch (const std::exception& e) {
    ctx.flash(std::string("Error al registrar paciente: ") + e.what(), "danger");
    render_formulario(ctx, a_json(datos), nullptr);
    return;
  }
  ctx.flash("Paciente registrado exitosamente", "success");
  ctx.redirect_to("medico.pacientes_medico");
}

void editar_paciente(RequestContext& ctx, const PatientRecords& db) {
  const std::string& nombre = ctx.param("nombre");
  const DbTarget target = db_target_for(ctx);
  const auto actual = db.get_paciente_info(target, nombre, medico_actual(ctx));
  if (!actual) {
    ctx.flash(kPacienteNoEncontrado, "danger");
    ctx.redirect_to("medico.pacientes_medico");
    return;
  }
  if (ctx.method() != "POST") {
    render_formulario(ctx, a_json(*actual), &nombre);
    return;
  }
  const DbRecord datos = medico::leer_paciente(ctx.form());
  const std::string nuevo = texto(datos, "nombre");
  if (nuevo.empty()) {
    ctx.flash(kNombreRequerido, "danger");
    render_formulario(ctx, a_json(datos), &nombre);
    return;
  }
  if (auto error = validar_nombre_paciente(nuevo)) {
    ctx.flash(std::move(*error), "danger");
    render_formulario(ctx, a_json(datos), &nombre);
    return;
  }
  try {
    (void)db.actualizar_paciente(target, nombre, medico_actual(ctx), datos);
  } catch (const std::exception& e) {
    ctx.flash(std::string("Error al actualizar paciente: ") + e.what(), "danger");
    render_formulario(ctx, a_json(datos), &nombre);
    return;
  }
  ctx.flash("Paciente actualizado exitosamente", "success");
  ctx.redirect_to("medico.ver_paciente", {{"nombre", nuevo}});
}

void ver_paciente(RequestContext& ctx, const PatientRecords& db) {
  const std::string& nombre = ctx.param("nombre");
  const DbTarget target = db_target_for(ctx);
  const auto paciente = db.get_paciente_info(target, nombre, medico_actual(ctx));
  if (!paciente) {
    ctx.flash(kPacienteNoEncontrado, "danger");
    ctx.redirect_to("medico.pacientes_medico");
    return;
  }
  nlohmann::json consultas = a_json(db.get_consultas_paciente(target, nombre, medico_actual(ctx)));
  bool primera = true;
  for (auto& c : consultas) {
    const std::string id = texto(c, "id");
    c["url_ver"] = ctx.url_for("medico.ver_consulta", {{"consulta_id", id}});
    c["url_editar"] = ctx.url_for("medico.editar_consulta", {{"consulta_id", id}});
    c["url_eliminar"] = ctx.url_for("medico.eliminar_consulta", {{"consulta_id", id}});
    // The newest one has nothing newer to be set beside.
    if (!primera)
      c["url_comparar"] = ctx.url_for("medico.comparar_consultas", {{"consulta_id", id}});
    primera = false;
  }
  const nlohmann::json datos = a_json(*paciente);
  nlohmann::json page = {
      {"titulo", nombre},
      {"paciente", datos},
      {"consultas", consultas},
      {"total_consultas", consultas.size()},
      {"archivado", texto(*paciente, "estado") == "exportado"},
      {"secciones", medico::secciones_con_valores(medico::secciones_paciente(), datos)},
      {"url_editar", ctx.url_for("medico.editar_paciente", {{"nombre", nombre}})},
      {"url_nueva_consulta", ctx.url_for("medico.nueva_consulta", {{"paciente", nombre}})},
      {"url_pacientes", ctx.url_for("medico.pacientes_medico")}};
  // The archive and the complete-history document, where this build has them.
  const Router& router = ctx.services().router;
  if (router.has_endpoint("medico.exportar_paciente")) {
    page["url_exportar"] = ctx.url_for("medico.exportar_paciente", {{"nombre", nombre}});
  }
  if (router.has_endpoint("medico.descargar_historia_completa")) {
    page["url_descargar_historia"] =
        ctx.url_for("medico.descargar_historia_completa", {{"nombre", nombre}});
  }
  ctx.render("medico/paciente.html", page);
}

constexpr std::size_t kSinLimite = static_cast<std::size_t>(-1);

// Hits `desde` to `desde + cuantos` as the search route's JSON: a list of
// objects with the five fields (null for null) under their column names,
// in the order a JSON object of them is written, so the bytes are those of
// the hits' records as JSON; written straight from the hits.
std::string hallazgos_json(const std::vector<PatientRecords::FilaPaciente>& filas,
                           std::size_t desde, std::size_t cuantos) {
  std::string out = "[";
  const std::size_t inicio = std::min(desde, filas.size());
  const std::size_t fin = inicio + std::min(cuantos, filas.size() - inicio);
  for (std::size_t i = inicio; i < fin; ++i) {
    const PatientRecords::FilaPaciente& f = filas[i];
    if (i > inicio) out += ',';
    out += "{\"contacto\":";
    append_json_string_or_null(out, f.contacto);
    out += ",\"email\":";
    append_json_string_or_null(out, f.email);
    out += ",\"nombre\":";
    append_json_string_or_null(out, f.nombre);
    out += ",\"nro_id\":";
    append_json_string_or_null(out, f.nro_id);
    out += ",\"ultima_consulta\":";
    append_json_string_or_null(out, f.ultima_consulta);
    out += '}';
  }
  out += ']';
  return out;
}

void api_buscar_pacientes(RequestContext& ctx, const PatientRecords& db) {
  const std::string q = ctx.args().get("q");
  const DbTarget target = db_target_for(ctx);
  // `desde` (and `cuantos`, at most kFilasPorPedido) ask for a slice of the
  // same answer, for a list that loads its rows as the doctor scrolls.
  const auto desde = ctx.args().get_optional("desde");
  if (!desde) {
    if (q.empty()) {
      ctx.json(a_json(db.get_all_pacientes(target, medico_actual(ctx), false)));
    } else {
      ctx.text(hallazgos_json(db.buscar_filas_pacientes(target, q, medico_actual(ctx), false), 0,
                              kSinLimite),
               "application/json");
    }
    return;
  }
  const auto numero = [](const std::optional<std::string>& v, std::int64_t por_defecto) {
    if (!v || v->empty() || v->size() > 9 ||
        v->find_first_not_of("0123456789") != std::string::npos) {
      return por_defecto;
    }
    return static_cast<std::int64_t>(std::stoll(*v));
  };
  const std::int64_t inicio = numero(desde, 0);
  const std::int64_t cuantos = std::clamp<std::int64_t>(
      numero(ctx.args().get_optional("cuantos"), kFilasPorPedido), 1, kFilasPorPedido);
  if (q.empty()) {
    // The whole list's slice is read as a page: the rows around it are not.
    ctx.json(
        a_json(db.get_pacientes_pagina(target, medico_actual(ctx), false, "activo", inicio, cuantos)
                   .pacientes));
    return;
  }
  ctx.text(hallazgos_json(db.buscar_filas_pacientes(target, q, medico_actual(ctx), false),
                          static_cast<std::size_t>(inicio), static_cast<std::size_t>(cuantos)),
           "application/json");
}

void api_datos_paciente(RequestContext& ctx, const PatientRecords& db) {
  const auto paciente =
      db.get_paciente_info(db_target_for(ctx), ctx.param("nombre"), medico_actual(ctx));
  if (!paciente) {
    ctx.json({{"found", false}});
    return;
  }
  nlohmann::json out = {{"found", true}};
  for (const medico::Seccion& s : medico::secciones_paciente()) {
    for (const medico::Campo& c : s.campos) out[std::string(c.nombre)] = paciente->get(c.nombre);
  }
  ctx.json(out);
}

// The doctor's patients whose name matches `nombre` with case and accents
// folded, for the warning before a registration or a rename: {"pacientes":
// [{nombre, exacto, url}]}, the exact name first.
void api_nombres_parecidos(RequestContext& ctx, const PatientRecords& db) {
  const std::string nombre = ctx.args().get("nombre");
  std::vector<std::string> nombres =
      db.nombres_parecidos(db_target_for(ctx), nombre, medico_actual(ctx));
  std::stable_partition(nombres.begin(), nombres.end(),
                        [&](const std::string& n) { return n == nombre; });
  nlohmann::json pacientes = nlohmann::json::array();
  for (const std::string& n : nombres) {
    pacientes.push_back({{"nombre", n},
                         {"exacto", n == nombre},
                         {"url", ctx.url_for("medico.ver_paciente", {{"nombre", n}})}});
  }
  ctx.json({{"pacientes", std::move(pacientes)}});
}

}  // namespace

void register_medico_pacientes_routes(RouteGroup& group, AppServices& services) {
  // The handlers keep pointers to the App's stores, which outlive them.
  const PatientRecords* db = &services.patients;
  auto con_db = [db](void (*handler)(RequestContext&, const PatientRecords&)) {
    return solo_medico([db, handler](RequestContext& ctx) { handler(ctx, *db); });
  };
  const AppointmentRecords* turnos = &services.appointments;
  const std::int64_t por_pagina = services.config.LISTA_FILAS_EN_PAGINA;
  services.templates.compile_rows("pacientes", campos_fila());
  group.get("/dashboard", "dashboard", solo_medico([db, turnos, por_pagina](RequestContext& ctx) {
              dashboard(ctx, *db, *turnos, por_pagina);
            }));
  group.get("/pacientes", "pacientes_medico", solo_medico([db, por_pagina](RequestContext& ctx) {
              pacientes_medico(ctx, *db, por_pagina);
            }));
  group.route({"GET", "POST"}, "/pacientes/nuevo", "nuevo_paciente", con_db(&nuevo_paciente));
  group.route({"GET", "POST"}, "/pacientes/<path:nombre>/editar", "editar_paciente",
              con_db(&editar_paciente));
  group.get("/paciente/<nombre>", "ver_paciente", con_db(&ver_paciente));
  group.get("/api/pacientes/buscar", "api_buscar_pacientes", con_db(&api_buscar_pacientes));
  group.get("/api/pacientes/datos/<nombre>", "api_datos_paciente", con_db(&api_datos_paciente));
  group.get("/api/pacientes/parecidos", "api_nombres_parecidos", con_db(&api_nombres_parecidos));
}

}  // namespace orvalis
