/*
 * Builds the administration home page and answers the background update check. The dashboard asks
 * the central server for the active clinic's users, reads patients, download audit and appointment
 * figures from the database chosen by destino, and takes devices and clinics from their own
 * services. Each result is turned into JSON rows and gathered in one page object, to which the
 * chart is added just before rendering. Loading the page also takes the values of a failed user
 * form out of the session, so they appear once.
 */
#include "routes/admin_dashboard_routes.h"

#include <algorithm>
#include <string>

#include "accounts/role_guards.h"
#include "admin/appointment_chart.h"
#include "routes/admin_comun.h"
#include "shell/local_clock.h"
#include "shell/template_filters.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using admin::campo;
using nlohmann::json;

constexpr char kSinLista[] = "No se pudo obtener la lista de usuarios del Servidor Central: ";
// Patients shown per page of the dashboard's list.
constexpr std::int64_t kPacientesPorPagina = 50;
constexpr int kDiasGrafico = 30;

// A missing column and a null both give an empty string, so the row builders below need no checks
// of their own.
std::string texto(const DbRecord& r, std::string_view columna) {
  const DbValue* v = r.find(columna);
  return v == nullptr || v->is_null() ? std::string() : v->text_or("");
}

// The doctor entries: username and display name (notas, else username) of
// every record whose role is exactly "medico", in the list's order.
json entradas_medicos(const json& usuarios) {
  json medicos = json::array();
  for (const json& u : usuarios) {
    if (!u.is_object() || campo(u, "role") != "medico") continue;
    const std::string username = campo(u, "username");
    const std::string notas = campo(u, "notas");
    medicos.push_back({{"username", username}, {"display_name", notas.empty() ? username : notas}});
  }
  return medicos;
}

// A device as the dashboard shows it: never its SSH password.
json dispositivo(const Rpi& r) {
  return {{"id", r.id},
          {"nombre", r.nombre},
          {"nombre_visible", r.nombre_visible.value_or("")},
          {"clinica_id", r.clinica_id},
          {"ultima_conexion", r.ultima_conexion.value_or("")}};
}

json filas_auditoria(const std::vector<DbRecord>& filas) {
  json out = json::array();
  for (const DbRecord& a : filas) {
    const std::string fecha = texto(a, "fecha_descarga");
    // Unlike the other columns, the patient name stays null when it is missing or null, so the
    // template can tell "no patient" from an empty text.
    const DbValue* nombre = a.find("paciente_nombre");
    out.push_back({{"fecha_descarga", fecha},
                   {"username", texto(a, "username")},
                   {"paciente_nombre",
                    nombre && !nombre->is_null() ? json(nombre->text_or("")) : json(nullptr)},
                   {"tipo_documento", texto(a, "tipo_documento")}});
  }
  return out;
}

// Copies just the columns named here; a new column in the template needs an entry here too.
json filas_pacientes(const std::vector<DbRecord>& pacientes) {
  json out = json::array();
  for (const DbRecord& p : pacientes) {
    out.push_back({{"nombre", texto(p, "nombre")},
                   {"nro_id", texto(p, "nro_id")},
                   {"contacto", texto(p, "contacto")},
                   {"email", texto(p, "email")},
                   {"ultima_consulta", texto(p, "ultima_consulta")}});
  }
  return out;
}

// The requested page of the patient list, from 1: 1 when absent, not a
// number or out of range.
std::int64_t pagina_pedida(RequestContext& ctx) {
  const std::string s = ctx.args().get("pagina");
  // At most nine digits are accepted, so std::stoll cannot overflow and the row offset stays far
  // inside 64 bits: 999999999 gives 999999998 * 50 = 49999999900. A sign, a space or a letter
  // fails the digit test and gives page 1.
  if (s.empty() || s.size() > 9 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 1;
  }
  // "0" passes the digit test, and without this lower bound it would lead to an offset of -50.
  return std::max<std::int64_t>(std::stoll(s), 1);
}

// Needs a signed-in user, since `yo` is dereferenced below; the route is therefore registered
// behind admin_required.
void dashboard(RequestContext& ctx, const AppServices& services) {
  const std::string clinica = admin::clinica_activa(ctx);
  const CentralUserList lista =
      services.central_client.listar_usuarios(admin::token_central(ctx), clinica);
  // A message from the central server does not stop the page: it is shown as a warning and the
  // local sections are still built. If the list is not an array, usuarios_para_pagina returns no
  // rows.
  if (lista.message) ctx.flash(kSinLista + *lista.message, "warning");
  const json usuarios =
      admin::usuarios_para_pagina(lista.usuarios, [&](json& fila, const std::string& u) {
        const UrlParams p = {{"username", u}};
        fila["url_password"] = ctx.url_for("admin.cambiar_password_usuario", p);
        fila["url_toggle"] = ctx.url_for("admin.toggle_usuario_activo", p);
        fila["url_eliminar"] = ctx.url_for("admin.eliminar_usuario", p);
      });
  // Built from the server's own list and not from `usuarios`, so the entries do not depend on the
  // keys added for the table.
  const json medicos = entradas_medicos(lista.usuarios);

  const DbTarget target = admin::destino(ctx);
  const User* yo = ctx.current_user();
  // The card needs the count and the page one screenful: neither reads
  // the whole list, which can hold 100 000 patients.
  const std::int64_t pedida = pagina_pedida(ctx);
  PatientRecords::PaginaPacientes pacientes = services.patients.get_pacientes_pagina(
      target, yo->username, true, "activo", (pedida - 1) * kPacientesPorPagina,
      kPacientesPorPagina);
  const std::int64_t total_pacientes = pacientes.total;
  // Division rounded up: 100 patients give 149 / 50 = 2 pages, 101 give 150 / 50 = 3, and none
  // give 49 / 50 = 0. Because of that 0, the code below compares with at least 1.
  const std::int64_t paginas = (total_pacientes + kPacientesPorPagina - 1) / kPacientesPorPagina;
  // With 101 patients and page 9 requested, the first read supplies the total, `paginas` is 3, and
  // page 3 is read again from offset 100. An empty list requested at page 1 needs no second read,
  // as 1 is not above max(0, 1).
  std::int64_t pagina = pedida;
  if (pagina > std::max<std::int64_t>(paginas, 1)) {
    // Beyond the end (the list shrank, or a typed address): the last page.
    pagina = std::max<std::int64_t>(paginas, 1);
    pacientes = services.patients.get_pacientes_pagina(target, yo->username, true, "activo",
                                                       (pagina - 1) * kPacientesPorPagina,
                                                       kPacientesPorPagina);
  }
  // Computed from the corrected `pagina`, not from `pedida`, so the range shown matches the rows
  // really loaded.
  const std::int64_t desde = (pagina - 1) * kPacientesPorPagina;
  const std::vector<DbRecord>& pagina_pacientes = pacientes.pacientes;

  json rpis = json::array();
  for (const Rpi& r : services.devices.listar_rpis()) rpis.push_back(dispositivo(r));

  json clinicas = json::array();
  for (const Clinica& c : services.auth_service.listar_clinicas()) {
    json fila = c.to_json();
    fila["url_detalle"] = ctx.url_for("admin.clinica_detalle", {{"clinica_id", c.id}});
    // Marks the clinic whose users were requested above, as both use the same `clinica` value.
    fila["es_activa"] = c.id == clinica;
    clinicas.push_back(std::move(fila));
  }

  const auto serie = services.dashboard_figures.turnos_por_dia(target, local_date(), kDiasGrafico);
  json dias = json::array();
  // Summed from the series that also feeds the chart, so the total and the drawing agree.
  std::int64_t turnos_periodo = 0;
  for (const TurnosDia& d : serie) {
    dias.push_back({{"fecha", d.fecha}, {"cantidad", d.cantidad}});
    turnos_periodo += d.cantidad;
  }

  json page = {
      {"titulo", "Administración"},
      {"usuarios", usuarios},
      {"medicos", medicos},
      {"pacientes", filas_pacientes(pagina_pacientes)},
      {"rpis", std::move(rpis)},
      {"auditoria", filas_auditoria(services.patients.get_auditoria_descargas(target, 50))},
      {"todas_clinicas", std::move(clinicas)},
      {"total_usuarios", usuarios.size()},
      {"total_medicos", medicos.size()},
      {"total_pacientes", total_pacientes},
      {"clinica_activa", clinica},
      {"form_usuario", admin::recuperar_formulario(
                           ctx, admin::kFormularioUsuario,
                           {"username", "role", "notas", "consultorio", "medico_asignado"})},
      {"grafico_dias", std::move(dias)},
      {"turnos_periodo", turnos_periodo},
      {"url_crear_usuario", ctx.url_for("admin.crear_usuario")},
      {"url_crear_clinica", ctx.url_for("admin.crear_clinica")},
      {"url_check_updates", ctx.url_for("admin.check_updates")},
  };
  // The device and clinic arrays were moved into `page`, and the locals can no longer be relied on
  // for their size; these counts and flags therefore read the arrays back from `page`.
  page["total_rpis"] = page["rpis"].size();
  page["hay_usuarios"] = !usuarios.empty();
  page["hay_pacientes"] = total_pacientes > 0;
  page["hay_auditoria"] = !page["auditoria"].empty();
  page["hay_rpis"] = !page["rpis"].empty();
  page["hay_clinicas"] = !page["todas_clinicas"].empty();
  // With a single page the key is left out altogether. Otherwise the first page has no
  // `url_anterior` and the last no `url_siguiente`; page 2 of 3 has both.
  if (paginas > 1) {
    json nav = {{"pagina", pagina}, {"paginas", paginas}};
    if (pagina > 1)
      nav["url_anterior"] =
          ctx.url_for("admin.admin_dashboard", {{"pagina", std::to_string(pagina - 1)}});
    if (pagina < paginas)
      nav["url_siguiente"] =
          ctx.url_for("admin.admin_dashboard", {{"pagina", std::to_string(pagina + 1)}});
    page["paginacion"] = std::move(nav);
  }
  // Positions count from 1: page 3 of 101 patients has `desde` 100 and one row, giving 101 to 101.
  // An empty list gives 0 to 0 instead of 1 to 0.
  page["desde_paciente"] = total_pacientes == 0 ? 0 : desde + 1;
  page["hasta_paciente"] = desde + static_cast<std::int64_t>(pagina_pacientes.size());
  // The link is set only when the devices endpoint is registered, so the template must cope with
  // `url_rpis` being absent.
  if (ctx.services().router.has_endpoint("admin.admin_rpis")) {
    page["url_rpis"] = ctx.url_for("admin.admin_rpis");
  }
  // The chart is markup made here from numbers and dates only.
  mustache::data datos = to_mustache(page);
  datos.set("grafico_svg", grafico_turnos_svg(serie, "grafico-turnos"));
  ctx.render_data("admin/admin_dashboard.html", std::move(datos));
}

void check_updates(RequestContext& ctx, const AppServices& services) {
  const auto r = services.update_checker.verificar_actualizacion();
  // An empty result still answers with valid JSON that says there is no update, so the calling
  // page has one key to test in that case.
  ctx.json(r ? r->to_json() : json{{"hay_actualizacion", false}});
}

}  // namespace

void register_admin_dashboard_routes(RouteGroup& group, AppServices& services) {
  // The handlers capture `s` by reference, which binds them to the AppServices object itself and
  // not to this local name, so they remain valid after the function returns.
  const AppServices& s = services;
  group.get("/", "admin_dashboard",
            admin_required([&s](RequestContext& ctx) { dashboard(ctx, s); }));
  group.get("/updates/check", "check_updates",
            admin_required([&s](RequestContext& ctx) { check_updates(ctx, s); }));
}

}  // namespace orvalis
