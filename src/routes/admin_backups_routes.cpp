/*
 * Shows the backup administration page and carries out its forms. admin_backups gathers the backup
 * records, their drill results and the stored settings into one JSON object for the template. The
 * POST handlers act through the services, leave a flash message and redirect to that page, which
 * reads the state afresh. The settings store links the two sides: the configuration handlers write
 * keys that the page reads back, so a key must be spelled the same in both.
 */
#include "routes/admin_backups_routes.h"

#include <cstdio>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "accounts/role_guards.h"
#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using nlohmann::json;

// Must stay in step with the endpoint name given to the GET route at the end, since the POST
// handlers redirect to it.
constexpr const char* kPagina = "admin.admin_backups";

// A setting that is absent or of another type reads as "", so the template gets a string in every
// case.
std::string setting_string(const SettingsStore& settings, const std::string& key) {
  const json v = settings.get(key);
  return v.is_string() ? v.get<std::string>() : "";
}

// "834 KB", "12.4 MB": what a person reads at a glance.
std::string size_text(std::uintmax_t bytes) {
  char buf[32];
  // 854,016 bytes print as "834 KB"; 1,048,576 is the first size that switches to megabytes, as
  // "1.0 MB".
  if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return buf;
}

std::optional<std::string> active_clinic(RequestContext& ctx) {
  auto id = ctx.session().get_string("active_clinica_id");
  // An empty id counts as no clinic, so callers have a single case to test.
  if (id && id->empty()) id.reset();
  return id;
}

// False when there is no active clinic, no stored record, no token in the record or an empty
// token. The page and the cloud switch share this test, so they agree on whether credentials are
// ready.
bool cloud_credentials_ready(AppServices& services, const std::optional<std::string>& clinic) {
  if (!clinic) return false;
  const auto creds = services.tenant_registry.obtener_backup_token(*clinic);
  return creds && creds->token && !creds->token->empty();
}

// Gives the badge text and its Bootstrap class for three states: not checked, passed and failed.
// "fecha" is absent when no drill has run and "detalle" is present only after a failure, so the
// template can't count on either.
json drill_json(const std::optional<DrillResult>& drill) {
  if (!drill) return {{"estado", "Sin verificar"}, {"clase", "text-bg-secondary"}};
  if (drill->ok)
    return {{"estado", "Verificado"}, {"clase", "text-bg-success"}, {"fecha", drill->fecha}};
  return {{"estado", "Falló"},
          {"clase", "text-bg-danger"},
          {"fecha", drill->fecha},
          {"detalle", drill->detalle}};
}

void admin_backups(RequestContext& ctx, AppServices& services) {
  BackupService& backups = services.backup_service;
  const SettingsStore& settings = services.settings;

  json rows = json::array();
  // The newest checked backup of each database gives its last drill.
  std::map<std::string, json> last_drill;
  for (const BackupRecord& r : backups.listar_backups()) {
    rows.push_back(
        {{"filename", r.filename},
         {"label", r.label},
         {"database", r.database},
         {"size", r.size},
         {"size_text", size_text(r.size)},
         {"date", r.date},
         {"path", r.path.string()},
         {"simulacro", drill_json(r.simulacro)},
         {"restaurar_url", ctx.url_for("admin.restaurar_backup", {{"filename", r.filename}})},
         {"destino", backups.destino_de_restauracion(r.filename)}});
    // The first checked record met for a database wins, so the result is the newest only while
    // listar_backups returns newest first. Unchecked records don't take the slot: if the first has
    // no drill and the second has one, the second is shown.
    if (!last_drill.contains(r.database)) {
      if (r.simulacro) {
        json d = drill_json(r.simulacro);
        d["database"] = r.database;
        d["filename"] = r.filename;
        last_drill[r.database] = std::move(d);
      }
    }
  }
  json drills = json::array();
  // The map is walked in order of database name, which gives the drill list a stable order. Its
  // entries are moved out, so last_drill must not be read after this.
  for (auto& [db, d] : last_drill) drills.push_back(std::move(d));

  // Any value other than "ok" or "error", including the "" of a setting never written, leaves both
  // cloud_ok and cloud_error false in the page.
  const std::string status = setting_string(settings, "cloud_backup_last_status");
  // The type is tested before get<bool>, which would throw on a value that isn't a boolean; such a
  // value shows the switch as off.
  const json enabled = settings.get("cloud_backup_enabled");
  json page = {
      {"titulo", "Respaldos"},
      {"backups", rows},
      {"hay_backups", !rows.empty()},
      {"hay_simulacros", !drills.empty()},
      {"simulacros", drills},
      {"secondary_dir", setting_string(settings, "backup_secondary_dir")},
      {"backup_interval_min", services.config.BACKUP_INTERVAL / 60},
      {"cloud_backup_enabled", enabled.is_boolean() && enabled.get<bool>()},
      {"cloud_backup_last_status", status},
      {"cloud_ok", status == "ok"},
      {"cloud_error", status == "error"},
      {"cloud_backup_last_at", setting_string(settings, "cloud_backup_last_at")},
      {"cloud_backup_last_error", setting_string(settings, "cloud_backup_last_error")},
      {"cloud_backup_token_listo", cloud_credentials_ready(services, active_clinic(ctx))},
      {"url_configurar", ctx.url_for("admin.configurar_backup_secundario")},
      {"url_nube", ctx.url_for("admin.configurar_backup_nube")},
      {"url_revocar", ctx.url_for("admin.revocar_backup_nube")},
      {"url_ejecutar", ctx.url_for("admin.ejecutar_backup_manual")},
  };
  ctx.render("admin/admin_backups.html", page);
}

// An empty path is a valid input here: it turns the secondary backup off and skips the folder
// check.
void configurar_backup_secundario(RequestContext& ctx, AppServices& services) {
  const std::string ruta = ctx.form().get("secondary_dir");
  // The error_code overload makes is_directory return false instead of throwing when the path
  // can't be examined, so that case gets the same warning as a missing folder.
  std::error_code ec;
  if (!ruta.empty() && !std::filesystem::is_directory(ruta, ec)) {
    // Saved all the same: an external disk can be set up before it is plugged in.
    ctx.flash("La carpeta \"" + ruta +
                  "\" no existe o no es accesible ahora mismo. Se guardó igual -- si es un disco "
                  "externo, conectalo y probá \"Backup ahora\".",
              "warning");
  }
  services.settings.set("backup_secondary_dir", ruta);
  ctx.flash(
      ruta.empty() ? "Backup secundario desactivado" : "Destino de backup secundario actualizado",
      "success");
  ctx.redirect_to(kPagina);
}

void configurar_backup_nube(RequestContext& ctx, AppServices& services) {
  // A browser sends a checkbox only when it is ticked, so a missing field means off.
  const bool enabled = ctx.form().get("cloud_backup_enabled") == "on";
  // The switch is stored before the credentials are looked at. Without them it stays on, and the
  // user is only told how to finish the setup.
  services.settings.set("cloud_backup_enabled", enabled);
  if (!enabled) {
    ctx.flash("Backup en la nube desactivado.", "success");
  } else if (!cloud_credentials_ready(services, active_clinic(ctx))) {
    ctx.flash(
        "Backup en la nube activado. Todavía no hay credenciales para este dispositivo -- cerrá "
        "sesión y volvé a entrar para terminar de activarlo.",
        "warning");
  } else {
    ctx.flash("Backup en la nube activado.", "success");
  }
  ctx.redirect_to(kPagina);
}

void revocar_backup_nube(RequestContext& ctx, AppServices& services) {
  const auto clinic = active_clinic(ctx);
  if (!clinic) {
    ctx.flash("No se pudo determinar la clínica activa.", "danger");
    return ctx.redirect_to(kPagina);
  }
  // The central server revokes first, and the stored token is deleted only once it has agreed. In
  // the other order, a failed call would leave the token valid on the server while this side had
  // already forgotten it.
  const CentralResult r = services.central_client.revocar_backup_token(
      ctx.session().get_string("central_token"), *clinic);
  if (r.ok) {
    services.tenant_registry.eliminar_backup_token(*clinic);
    ctx.flash("Acceso de este dispositivo revocado.", "success");
  } else {
    ctx.flash("No se pudo revocar: " + r.message, "danger");
  }
  ctx.redirect_to(kPagina);
}

void ejecutar_backup_manual(RequestContext& ctx, AppServices& services) {
  // An error of the sweep itself reaches the server's 500 page.
  const BackupSweepResult r = services.backup_service.ejecutar_backup_automatico();
  // The first two messages don't exclude each other: a sweep with 3 copies and 1 warning shows
  // both. The last one appears only when there were neither copies nor warnings, so the user gets
  // an answer in every case.
  if (r.cantidad > 0) {
    ctx.flash("Backup completado: " + std::to_string(r.cantidad) + " base(s) respaldada(s).",
              "success");
  }
  if (!r.warnings.empty()) {
    std::string text = "Avisos durante el backup: ";
    for (std::size_t i = 0; i < r.warnings.size(); ++i) {
      if (i > 0) text += "; ";
      text += r.warnings[i];
    }
    ctx.flash(std::move(text), "warning");
  }
  if (r.cantidad == 0 && r.warnings.empty()) {
    ctx.flash("No se encontró ninguna base para respaldar.", "warning");
  }
  ctx.redirect_to(kPagina);
}

void restaurar_backup(RequestContext& ctx, AppServices& services) {
  const RestoreResult r = services.backup_service.restaurar_backup(ctx.param("filename"));
  // The service words the outcome itself; success or failure changes only the colour of the
  // message, and both lead back to the page.
  ctx.flash(r.message, r.success ? "success" : "danger");
  ctx.redirect_to(kPagina);
}

// Binds a handler to the services, behind the admin guard.
template <void (*F)(RequestContext&, AppServices&)>
Handler admin_page(AppServices& services) {
  // The handler is a template argument, so the lambda has to capture nothing but the reference to
  // the services.
  return admin_required([&services](RequestContext& ctx) { F(ctx, services); });
}

}  // namespace

// The endpoint names in the second argument are the ones admin_backups asks url_for for, with
// "admin." in front. Renaming one here means changing it there too.
void register_admin_backups_routes(RouteGroup& group, AppServices& services) {
  group.get("/backups", "admin_backups", admin_page<&admin_backups>(services));
  group.post("/backups/configurar", "configurar_backup_secundario",
             admin_page<&configurar_backup_secundario>(services));
  group.post("/backups/nube/configurar", "configurar_backup_nube",
             admin_page<&configurar_backup_nube>(services));
  group.post("/backups/nube/revocar", "revocar_backup_nube",
             admin_page<&revocar_backup_nube>(services));
  group.post("/backups/ejecutar", "ejecutar_backup_manual",
             admin_page<&ejecutar_backup_manual>(services));
  group.post("/backups/<path:filename>/restaurar", "restaurar_backup",
             admin_page<&restaurar_backup>(services));
}

}  // namespace orvalis
