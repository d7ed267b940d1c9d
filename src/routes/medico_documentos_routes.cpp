/*
 * Archives patients and sends medical histories and single consultations as PDF downloads. Every
 * handler first looks up its patient or consultation and checks it against the signed-in doctor.
 * The two downloads then have the document service build the whole PDF in memory and send it as an
 * attachment, while the export only archives and redirects to the history download. Expected
 * failures end in a flash message and a redirect to a page the doctor can continue from.
 */
#include "routes/medico_documentos_routes.h"

#include <exception>
#include <string>

#include "routes/medico_comun.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using medico::medico_actual;
using medico::solo_medico;
using medico::texto;

constexpr char kPacienteNoEncontrado[] = "Paciente no encontrado";
constexpr char kErrorPdf[] = "Error al generar el PDF";
// The download log's name for the consultation document.
constexpr char kTipoDocumento[] = "Historia Clínica PDF";

// The patient's name in a download name: each space as "_".
std::string nombre_descarga(std::string nombre) {
  // Works byte by byte, which leaves accented letters intact because in UTF-8 a space byte is
  // never part of another character: "José Pérez" becomes "José_Pérez".
  for (char& c : nombre) {
    if (c == ' ') c = '_';
  }
  return nombre;
}

void enviar_pdf(RequestContext& ctx, std::string bytes, const std::string& nombre_archivo) {
  ctx.send_bytes(
      std::move(bytes),
      {.content_type = "application/pdf", .download_name = nombre_archivo, .as_attachment = true});
}

void exportar_paciente(RequestContext& ctx, const AppServices& s) {
  const std::string& nombre = ctx.param("nombre");
  const DbTarget target = db_target_for(ctx);
  // Only the existence of the row matters here. The doctor's username is part of the lookup, so a
  // name not found for this doctor stops before anything is archived.
  if (!s.patients.get_paciente_info(target, nombre, medico_actual(ctx))) {
    ctx.flash(kPacienteNoEncontrado, "danger");
    ctx.redirect_to("medico.pacientes_medico");
    return;
  }
  try {
    (void)s.patients.archivar_paciente(target, nombre, medico_actual(ctx));
  } catch (const std::exception& e) {
    ctx.flash(std::string("Error al exportar paciente: ") + e.what(), "danger");
    ctx.redirect_to("medico.pacientes_medico");
    return;
  }
  ctx.flash("Paciente " + nombre + " exportado y archivado correctamente.", "success");
  // The download looks the patient up again, so it works only as long as get_paciente_info still
  // finds a patient who has just been archived.
  ctx.redirect_to("medico.descargar_historia_completa", {{"nombre", nombre}});
}

void descargar_historia_completa(RequestContext& ctx, const AppServices& s) {
  const std::string& nombre = ctx.param("nombre");
  const DbTarget target = db_target_for(ctx);
  const auto paciente = s.patients.get_paciente_info(target, nombre, medico_actual(ctx));
  if (!paciente) {
    ctx.flash(kPacienteNoEncontrado, "danger");
    ctx.redirect_to("medico.pacientes_medico");
    return;
  }
  const auto consultas =
      s.patients.get_consultas_completas_paciente(target, nombre, medico_actual(ctx));
  Result<std::string> pdf = s.documents.historia_completa(*paciente, consultas);
  if (!pdf) {
    // The detail is added only when there is one, so an empty message does not leave a dangling
    // colon after the general text.
    ctx.flash(pdf.error().message.empty() ? std::string(kErrorPdf)
                                          : std::string(kErrorPdf) + ": " + pdf.error().message,
              "danger");
    ctx.redirect_to("medico.ver_paciente", {{"nombre", nombre}});
    return;
  }
  // The bytes are moved out of `pdf`, so this must come after the failure check and be its last
  // use. For "Ana Ruiz" the file is called Historia_Clinica_Completa_Ana_Ruiz.pdf.
  enviar_pdf(ctx, std::move(pdf).value(),
             "Historia_Clinica_Completa_" + nombre_descarga(nombre) + ".pdf");
}

void exportar_pdf_medicacion(RequestContext& ctx, const AppServices& s) {
  const std::int64_t id = ctx.param_int("consulta_id");
  const DbTarget target = db_target_for(ctx);
  const auto consulta = s.patients.get_consulta_by_id(target, id);
  if (!consulta) {
    ctx.flash("Consulta no encontrada", "danger");
    ctx.redirect_to("medico.pacientes_medico");
    return;
  }
  // The lookup by number takes no username, unlike the patient lookups above, so ownership has to
  // be compared here before the document is built.
  if (texto(*consulta, "usuario") != medico_actual(ctx)) {
    ctx.flash("No tiene permisos para ver esta consulta", "danger");
    ctx.redirect_to("medico.dashboard");
    return;
  }
  const std::string& clinica_id = ctx.current_user()->clinica_id;
  // The id "default" is printed as a readable name; any other id appears in the document as it
  // stands.
  const std::string clinica = clinica_id == "default" ? "Clínica Principal" : clinica_id;
  // Built before the download is logged, so a document that could not be generated leaves no entry
  // in the log.
  Result<std::string> pdf = s.documents.documento_consulta(*consulta, clinica);
  const std::string volver = std::to_string(id);
  // Must come before the general test below, which would also catch this error but shows no
  // detail.
  if (pdf.is(ErrorCode::kUnavailable)) {
    ctx.flash(std::string(kErrorPdf) + ": " + pdf.error().message, "danger");
    ctx.redirect_to("medico.ver_consulta", {{"consulta_id", volver}});
    return;
  }
  if (!pdf) {  // the file was gone
    ctx.flash(kErrorPdf, "danger");
    ctx.redirect_to("medico.ver_consulta", {{"consulta_id", volver}});
    return;
  }
  // A failure of the log is not caught: the document is then not sent.
  (void)s.patients.registrar_descarga(target, medico_actual(ctx), id, kTipoDocumento);
  enviar_pdf(ctx, std::move(pdf).value(),
             "Historia_Clinica_" + nombre_descarga(texto(*consulta, "nombre")) + ".pdf");
}

}  // namespace

void register_medico_documentos_routes(RouteGroup& group, AppServices& services) {
  // The handlers keep a pointer to the App's services, which outlive them.
  const AppServices* s = &services;
  // Puts the doctor's guard around each handler and copies the services pointer into it, so the
  // routes stay valid after this function returns.
  auto con_servicios = [s](void (*handler)(RequestContext&, const AppServices&)) {
    return solo_medico([s, handler](RequestContext& ctx) { handler(ctx, *s); });
  };
  // Exporting changes the patient's state and is therefore POST; the redirect that follows leads
  // to the history route, which is a GET.
  group.post("/pacientes/<path:nombre>/exportar", "exportar_paciente",
             con_servicios(&exportar_paciente));
  group.get("/pacientes/<path:nombre>/descargar_historia", "descargar_historia_completa",
            con_servicios(&descargar_historia_completa));
  group.get("/consulta/<int:consulta_id>/pdf", "exportar_pdf_medicacion",
            con_servicios(&exportar_pdf_medicacion));
}

}  // namespace orvalis
