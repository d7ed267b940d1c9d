/*
 * Serves the pages where a doctor records, reads, edits, deletes and compares consultations.
 * Handlers that take a consultation number load the row, compare its `usuario` with the signed-in
 * doctor and only then go on; cargar_propia does this for the pages, while deletion does it itself
 * to answer in JSON. A save that is refused or fails draws the form again with the submitted
 * values, and one that succeeds redirects, so reloading the resulting page does not post the form
 * twice. The handlers share only the patient store, and registration wraps each of them in the
 * doctor's guard.
 */
#include "routes/medico_consultas_routes.h"

#include <exception>
#include <optional>
#include <string>

#include "clinical/nombre_paciente.h"
#include "routes/medico_comun.h"
#include "routes/medico_estudios_routes.h"
#include "shell/template_filters.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using medico::a_json;
using medico::medico_actual;
using medico::solo_medico;
using medico::texto;

constexpr char kNombreRequerido[] = "El nombre del paciente es requerido";
constexpr char kConsultaNoEncontrada[] = "Consulta no encontrada";

// Loads the consultation of the path and checks that it is the signed-in
// doctor's; otherwise flashes the refusal and sends the doctor to the
// dashboard. `sin_permiso` is the page's own refusal text.
std::optional<DbRecord> cargar_propia(RequestContext& ctx, const PatientRecords& db,
                                      const char* sin_permiso) {
  // When this function returns nothing, the flash and the redirect are already set, so the caller
  // must return at once and not render anything.
  auto consulta = db.get_consulta_by_id(db_target_for(ctx), ctx.param_int("consulta_id"));
  if (!consulta) {
    ctx.flash(kConsultaNoEncontrada, "danger");
    ctx.redirect_to("medico.dashboard");
    return std::nullopt;
  }
  // A null or absent `usuario` reads as empty text, so a row without an owner does not match a
  // doctor's username and is refused.
  if (texto(*consulta, "usuario") != medico_actual(ctx)) {
    ctx.flash(sin_permiso, "danger");
    ctx.redirect_to("medico.dashboard");
    return std::nullopt;
  }
  return consulta;
}

// A consultation row for the templates, with the addresses its page links to.
nlohmann::json con_enlaces(RequestContext& ctx, const DbRecord& consulta) {
  // The links are added after the columns, so a column with the same name as a link would be
  // overwritten. Consultations are addressed by number, but the patient's page by name.
  nlohmann::json c = a_json(consulta);
  const std::string id = texto(consulta, "id");
  const std::string nombre = texto(consulta, "nombre");
  c["url_ver"] = ctx.url_for("medico.ver_consulta", {{"consulta_id", id}});
  c["url_editar"] = ctx.url_for("medico.editar_consulta", {{"consulta_id", id}});
  c["url_eliminar"] = ctx.url_for("medico.eliminar_consulta", {{"consulta_id", id}});
  c["url_comparar"] = ctx.url_for("medico.comparar_consultas", {{"consulta_id", id}});
  c["url_paciente"] = ctx.url_for("medico.ver_paciente", {{"nombre", nombre}});
  return c;
}

// The consultation form. `consulta` is the stored row when editing (null
// for a new one); `extra` holds the new-consultation choices, when shown;
// `enviados`, when given, are the values the doctor submitted, shown in
// place of the stored ones so that nothing typed is lost.
void render_formulario(RequestContext& ctx, const DbRecord* consulta, nlohmann::json extra,
                       const DbRecord* enviados = nullptr) {
  // Callers without extra choices pass null, which becomes an empty object here so that keys can
  // be added and looked up below.
  nlohmann::json page = extra.is_object() ? std::move(extra) : nlohmann::json::object();
  nlohmann::json valores = enviados   ? a_json(*enviados)
                           : consulta ? a_json(*consulta)
                                      : nlohmann::json::object();
  // Fills in the patient when the form is opened with a name, as in /consulta/nueva?paciente=Ana.
  // A redraw after a failed save passes no `extra`, so the name the doctor typed is kept.
  if (!consulta && page.contains("nombre_paciente")) valores["nombre"] = page["nombre_paciente"];
  page["secciones"] = medico::secciones_con_valores(medico::secciones_consulta(), valores);
  // The address is built once with `__nombre__` where the name belongs, and `marca_nombre` gives
  // the template the same marker. The two texts must stay identical.
  page["url_datos_base"] = ctx.url_for("medico.api_datos_paciente", {{"nombre", "__nombre__"}});
  page["url_parecidos"] = ctx.url_for("medico.api_nombres_parecidos");
  page["marca_nombre"] = "__nombre__";
  if (consulta) {
    page["titulo"] = "Editar consulta";
    page["consulta"] = con_enlaces(ctx, *consulta);
    page["form_action"] =
        ctx.url_for("medico.editar_consulta", {{"consulta_id", texto(*consulta, "id")}});
    // Reads the link that con_enlaces has just stored, so `page["consulta"]` must be set first.
    page["url_cancelar"] = page["consulta"]["url_ver"];
    // Only a stored consultation gets its studies added; a new one has no row yet to pass.
    agregar_estudios(ctx, *consulta, page);
  } else {
    page["titulo"] = "Nueva consulta";
    page["consulta"] = nullptr;
    page["form_action"] = ctx.url_for("medico.nueva_consulta");
    page["url_cancelar"] = ctx.url_for("medico.dashboard");
  }
  ctx.render("medico/consulta_form.html", page);
}

void nueva_consulta(RequestContext& ctx, const PatientRecords& db) {
  if (ctx.method() != "POST") {
    const std::string paciente = ctx.args().get("paciente");
    const auto pacientes = db.get_all_pacientes(db_target_for(ctx), medico_actual(ctx), false);
    render_formulario(ctx, nullptr,
                      {{"nombre_paciente", paciente}, {"pacientes", a_json(pacientes)}});
    return;
  }
  DbRecord datos = medico::leer_consulta(ctx.form());
  // The owner comes from the signed-in user and is set after the form is read, so nothing the form
  // sends can record a consultation under another doctor.
  datos.set("usuario", medico_actual(ctx));
  const std::string nombre = texto(datos, "nombre");
  // Holds the first problem found, and each later step runs only while it is empty. A blank name
  // is tested first to get its own message; validar_nombre_paciente then returns a refusal text,
  // or nothing when the name is acceptable.
  std::optional<std::string> error;
  if (nombre.empty()) {
    error = kNombreRequerido;
  } else {
    error = validar_nombre_paciente(nombre);
  }
  if (!error) {
    // A database failure is turned into a message here because letting it escape would end the
    // request and lose everything the doctor typed.
    try {
      (void)db.crear_consulta(db_target_for(ctx), datos);
    } catch (const std::exception& e) {
      error = std::string("Error al crear consulta: ") + e.what();
    }
  }
  if (error) {
    ctx.flash(std::move(*error), "danger");
    render_formulario(ctx, nullptr, nullptr, &datos);
    return;
  }
  ctx.flash("Consulta creada exitosamente", "success");
  // Uses the trimmed name from `datos`, the same text that was stored, so the link leads to the
  // patient the consultation was saved under.
  ctx.redirect_to("medico.ver_paciente", {{"nombre", nombre}});
}

void ver_consulta(RequestContext& ctx, const PatientRecords& db) {
  const auto consulta = cargar_propia(ctx, db, "No tiene permisos para ver esta consulta");
  if (!consulta) return;
  // The row with its links also serves as the values for the sections below; they read only the
  // keys of their own fields, so the added addresses do no harm.
  nlohmann::json c = con_enlaces(ctx, *consulta);
  nlohmann::json page = {
      {"titulo", "Consulta de " + texto(*consulta, "nombre")},
      {"consulta", c},
      {"secciones", medico::secciones_con_valores(medico::secciones_consulta(), c)}};
  // The consultation document, where this build has it.
  const Router& router = ctx.services().router;
  const std::string id = texto(*consulta, "id");
  if (router.has_endpoint("medico.exportar_pdf_medicacion")) {
    page["url_pdf"] = ctx.url_for("medico.exportar_pdf_medicacion", {{"consulta_id", id}});
  }
  agregar_estudios(ctx, *consulta, page);
  ctx.render("medico/consulta_detalle.html", page);
}

// Ownership is checked before the method is looked at, so opening the form and saving it go
// through the same test.
void editar_consulta(RequestContext& ctx, const PatientRecords& db) {
  const auto consulta = cargar_propia(ctx, db, "No tiene permisos para editar esta consulta");
  if (!consulta) return;
  if (ctx.method() != "POST") {
    render_formulario(ctx, &*consulta, nullptr);
    return;
  }
  // Unlike a new consultation, no `usuario` is added here: the signed-in doctor has just been
  // confirmed as the owner.
  const DbRecord datos = medico::leer_consulta(ctx.form());
  const std::string nombre = texto(datos, "nombre");
  std::optional<std::string> error;
  if (nombre.empty()) {
    error = kNombreRequerido;
  } else {
    error = validar_nombre_paciente(nombre);
  }
  const std::int64_t id = ctx.param_int("consulta_id");
  if (!error) {
    try {
      (void)db.actualizar_consulta(db_target_for(ctx), id, datos);
    } catch (const std::exception& e) {
      error = std::string("Error al actualizar consulta: ") + e.what();
    }
  }
  if (error) {
    ctx.flash(std::move(*error), "danger");
    // Passes both records: the stored row gives the title, links and studies, and `datos` gives
    // the field values. A field the doctor cleared therefore shows as empty and not with its
    // stored text.
    render_formulario(ctx, &*consulta, nullptr, &datos);
    return;
  }
  ctx.flash("Consulta actualizada exitosamente", "success");
  ctx.redirect_to("medico.ver_consulta", {{"consulta_id", std::to_string(id)}});
}

// Answers with JSON and a status: 404 for an unknown number, 403 for another doctor's row, 500
// when the store reports failure. cargar_propia is not used because it would answer with a flash
// and a redirect.
void eliminar_consulta(RequestContext& ctx, const PatientRecords& db) {
  const DbTarget target = db_target_for(ctx);
  const std::int64_t id = ctx.param_int("consulta_id");
  const auto consulta = db.get_consulta_by_id(target, id);
  if (!consulta) {
    ctx.json({{"success", false}, {"message", kConsultaNoEncontrada}}, 404);
    return;
  }
  if (texto(*consulta, "usuario") != medico_actual(ctx)) {
    ctx.json({{"success", false}, {"message", "No tiene permisos"}}, 403);
    return;
  }
  const std::string nombre = texto(*consulta, "nombre");
  if (!db.eliminar_consulta(target, id)) {
    ctx.json({{"success", false}, {"message", "Error al eliminar"}}, 500);
    return;
  }
  // Taken from the copy loaded before the deletion, since the row itself no longer exists. The
  // same text supplies both the date and the hour of the message.
  const std::string fecha = texto(*consulta, "fecha_registro");
  ctx.flash("Consulta del " + formatear_fecha_corta(fecha) + " " + formatear_hora_corta(fecha) +
                " eliminada.",
            "success");
  // The reply is data, so it cannot redirect by itself: `redirect` carries the address to go to,
  // and the flash set above waits for the next page that shows messages.
  ctx.json(
      {{"success", true}, {"redirect", ctx.url_for("medico.ver_paciente", {{"nombre", nombre}})}});
}

// One row of the side-by-side table per field, marked where the two differ.
nlohmann::json filas_comparacion(const nlohmann::json& anterior, const nlohmann::json& actual) {
  nlohmann::json secciones = nlohmann::json::array();
  for (const medico::Seccion& s : medico::secciones_consulta()) {
    nlohmann::json filas = nlohmann::json::array();
    for (const medico::Campo& c : s.campos) {
      const std::string a = texto(anterior, c.nombre);
      const std::string b = texto(actual, c.nombre);
      filas.push_back({{"etiqueta", c.etiqueta},
                       {"anterior", a},
                       {"actual", b},
                       {"distinto", !actual.is_null() && a != b},
                       {"es_fecha", c.tipo == medico::TipoCampo::kFecha}});
    }
    secciones.push_back({{"titulo", s.titulo}, {"filas", std::move(filas)}});
  }
  return secciones;
}

void comparar_consultas(RequestContext& ctx, const PatientRecords& db) {
  const auto anterior = cargar_propia(ctx, db, "No tiene permisos");
  if (!anterior) return;
  const DbTarget target = db_target_for(ctx);
  const auto lista =
      db.get_consultas_paciente(target, texto(*anterior, "nombre"), medico_actual(ctx));
  std::optional<DbRecord> actual;
  // The first entry is taken as the newest. With the ids 9, 7 and 4 in the list, opening 4 sets it
  // beside 9, while opening 9 leaves `actual` empty and the page shows it alone.
  if (!lista.empty() && texto(lista.front(), "id") != texto(*anterior, "id")) {
    // The list supplies only the number; the row is loaded by id in the same way as the earlier
    // one. If it is no longer there, `actual` stays empty and the page still renders.
    actual = db.get_consulta_by_id(target, lista.front().get("id").int_or(0));
  }
  const nlohmann::json a = con_enlaces(ctx, *anterior);
  const nlohmann::json b = actual ? con_enlaces(ctx, *actual) : nlohmann::json(nullptr);
  nlohmann::json page = {{"titulo", "Comparar consultas"},
                         {"consulta_anterior", a},
                         {"consulta_actual", b},
                         {"secciones", filas_comparacion(a, b)},
                         {"url_paciente", a["url_paciente"]}};
  ctx.render("medico/comparacion.html", page);
}

}  // namespace

void register_medico_consultas_routes(RouteGroup& group, AppServices& services) {
  // The handlers keep pointers to the App's stores, which outlive them.
  const PatientRecords* db = &services.patients;
  // Every route below is built through this helper, so none can be registered without the guard.
  // The store pointer and the function pointer are copied into the handler, which therefore does
  // not depend on this function's locals.
  auto con_db = [db](void (*handler)(RequestContext&, const PatientRecords&)) {
    return solo_medico([db, handler](RequestContext& ctx) { handler(ctx, *db); });
  };
  group.route({"GET", "POST"}, "/consulta/nueva", "nueva_consulta", con_db(&nueva_consulta));
  group.get("/consulta/<int:consulta_id>", "ver_consulta", con_db(&ver_consulta));
  group.route({"GET", "POST"}, "/consulta/<int:consulta_id>/editar", "editar_consulta",
              con_db(&editar_consulta));
  // Accepts POST only, so merely following or preloading a link cannot delete a consultation.
  group.post("/consulta/<int:consulta_id>/eliminar", "eliminar_consulta",
             con_db(&eliminar_consulta));
  group.get("/comparar/<int:consulta_id>", "comparar_consultas", con_db(&comparar_consultas));
}

}  // namespace orvalis
