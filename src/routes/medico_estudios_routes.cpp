#include "routes/medico_estudios_routes.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/request_target.h"
#include "clinical/study_files.h"
#include "routes/medico_comun.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using medico::medico_actual;
using medico::solo_medico;
using medico::texto;

constexpr char kConsultaNoEncontrada[] = "Consulta no encontrada";
constexpr char kSinPermisos[] = "No tiene permisos";
// Stands for the stored name in the addresses the page script completes.
constexpr char kMarcaArchivo[] = "__archivo__";

// What the handlers share: the records and the study files over them.
struct Estudios {
  const PatientRecords& patients;
  const StudyFiles& archivos;
};

// The type comes from the name alone, so a file that is not what its name
// says must not run script as this application: a sandbox for pictures and
// anything else. A PDF gets no script of its own instead, because the desktop
// window shows PDFs with a viewer that is itself script of the document and
// shows nothing inside a sandbox.
const char* politica_de_contenido(std::string_view tipo) {
  return tipo == "application/pdf" ? "script-src 'none'" : "sandbox";
}

void responder(RequestContext& ctx, int status, const std::string& mensaje) {
  ctx.json({{"success", status == 200}, {"message", mensaje}}, status);
}

void subir_estudio(RequestContext& ctx, const Estudios& e) {
  const DbTarget target = db_target_for(ctx);
  const std::int64_t id = ctx.param_int("consulta_id");
  const auto consulta = e.patients.get_consulta_by_id(target, id);
  if (!consulta) return responder(ctx, 404, kConsultaNoEncontrada);
  if (texto(*consulta, "usuario") != medico_actual(ctx)) return responder(ctx, 403, kSinPermisos);
  // A file input left empty arrives as a part without a file name, which
  // the web layer files among the text fields.
  const UploadedFile* archivo = ctx.file("archivo");
  if (!archivo) {
    return responder(ctx, 400,
                     ctx.form().has("archivo") ? "No se seleccionó ningún archivo"
                                               : "No se envió ningún archivo");
  }
  if (!extension_permitida(archivo->filename)) {
    return responder(ctx, 400, "Tipo de archivo no permitido. Use: PDF, JPG, PNG");
  }
  std::optional<std::string> nombre;
  try {
    nombre = e.archivos.guardar(target, id, archivo->filename, archivo->content);
  } catch (const std::exception& ex) {
    return responder(ctx, 500, std::string("Error al subir archivo: ") + ex.what());
  }
  // Deleted while the file was being written: nothing was kept.
  if (!nombre) return responder(ctx, 404, kConsultaNoEncontrada);
  ctx.json({{"success", true}, {"message", "Archivo subido exitosamente"}, {"filename", *nombre}});
}

void ver_estudio(RequestContext& ctx, const Estudios& e) {
  const std::int64_t id = ctx.param_int("consulta_id");
  const auto consulta = e.patients.get_consulta_by_id(db_target_for(ctx), id);
  if (!consulta) {
    ctx.flash(kConsultaNoEncontrada, "danger");
    return ctx.redirect_to("medico.dashboard");
  }
  if (texto(*consulta, "usuario") != medico_actual(ctx)) {
    ctx.flash("No tiene permisos para ver este archivo", "danger");
    return ctx.redirect_to("medico.dashboard");
  }
  const UrlParams volver = {{"consulta_id", std::to_string(id)}};
  const std::string& nombre = ctx.param("filename");
  if (!StudyFiles::en_lista(texto(*consulta, "estudios_path"), nombre)) {
    ctx.flash("Archivo no encontrado en esta consulta", "danger");
    return ctx.redirect_to("medico.ver_consulta", volver);
  }
  try {
    const auto ruta = e.archivos.ruta(nombre);
    // Only a plain file of the folder itself; a link could lead outside.
    if (!ruta || !std::filesystem::is_regular_file(std::filesystem::symlink_status(*ruta))) {
      ctx.flash("Archivo no encontrado en el servidor", "danger");
      return ctx.redirect_to("medico.ver_consulta", volver);
    }
    const std::string tipo = tipo_de_contenido(nombre);
    ctx.set_header("Content-Security-Policy", politica_de_contenido(tipo));
    if (!ctx.send_file(*ruta, {tipo, nombre, false})) {
      throw std::runtime_error("no se pudo abrir el archivo");
    }
  } catch (const std::exception& ex) {
    ctx.response().headers.erase("Content-Security-Policy");
    ctx.flash(std::string("Error al acceder al archivo: ") + ex.what(), "danger");
    ctx.redirect_to("medico.ver_consulta", volver);
  }
}

void eliminar_estudio(RequestContext& ctx, const Estudios& e) {
  const DbTarget target = db_target_for(ctx);
  const std::int64_t id = ctx.param_int("consulta_id");
  const auto consulta = e.patients.get_consulta_by_id(target, id);
  if (!consulta) return responder(ctx, 404, kConsultaNoEncontrada);
  if (texto(*consulta, "usuario") != medico_actual(ctx)) return responder(ctx, 403, kSinPermisos);
  bool existia = false;
  try {
    existia = e.archivos.eliminar(target, id, ctx.param("filename"));
  } catch (const std::exception& ex) {
    return responder(ctx, 500, std::string("Error: ") + ex.what());
  }
  if (!existia) return responder(ctx, 404, kConsultaNoEncontrada);
  responder(ctx, 200, "Archivo eliminado");
}

}  // namespace

void agregar_estudios(RequestContext& ctx, const DbRecord& consulta, nlohmann::json& page) {
  const std::string id = texto(consulta, "id");
  nlohmann::json estudios = nlohmann::json::array();
  for (const std::string& nombre : lista_estudios(texto(consulta, "estudios_path"))) {
    const UrlParams params = {{"consulta_id", id}, {"filename", nombre}};
    estudios.push_back({{"nombre", nombre},
                        {"url_ver", ctx.url_for("medico.ver_estudio", params)},
                        {"url_eliminar", ctx.url_for("medico.eliminar_estudio", params)},
                        {"es_imagen", es_imagen(nombre)},
                        {"es_pdf", tipo_de_contenido(nombre) == "application/pdf"}});
  }
  page["hay_estudios"] = !estudios.empty();
  page["estudios"] = std::move(estudios);
  // The page script fills this one in for each new upload.
  const UrlParams marca = {{"consulta_id", id}, {"filename", kMarcaArchivo}};
  page["estudio_vacio"] = {{"nombre", ""},
                           {"url_ver", ctx.url_for("medico.ver_estudio", marca)},
                           {"url_eliminar", ctx.url_for("medico.eliminar_estudio", marca)},
                           {"es_imagen", false},
                           {"es_pdf", false}};
  page["url_subir_estudio"] = ctx.url_for("medico.subir_estudio", {{"consulta_id", id}});
  page["estudios_tamano_maximo"] = ctx.services().settings.max_content_length;
}

void register_medico_estudios_routes(RouteGroup& group, AppServices& services) {
  // Shared by the three handlers, which the router keeps for the App's
  // lifetime; the records outlive them.
  auto archivos = std::make_shared<const StudyFiles>(services.clinical_db,
                                                     services.config.UPLOAD_FOLDER / "estudios");
  const PatientRecords* patients = &services.patients;
  auto con = [archivos, patients](void (*handler)(RequestContext&, const Estudios&)) {
    return solo_medico([archivos, patients, handler](RequestContext& ctx) {
      handler(ctx, Estudios{*patients, *archivos});
    });
  };
  group.post("/consulta/<int:consulta_id>/estudios/subir", "subir_estudio", con(&subir_estudio));
  group.get("/consulta/<int:consulta_id>/estudios/<filename>", "ver_estudio", con(&ver_estudio));
  group.post("/consulta/<int:consulta_id>/estudios/<filename>/eliminar", "eliminar_estudio",
             con(&eliminar_estudio));
}

}  // namespace orvalis
