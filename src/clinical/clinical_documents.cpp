/*
 * Turns database records into printable PDF histories, either one consultation or a patient's
 * whole record. Two builders fill a pdf::Document from top to bottom with title, patient table,
 * clinical fields and footer, and return the rendered bytes. Two writers call them and store those
 * bytes in a document folder under a name made from the patient's name and the time. The time is
 * settled once by the outermost call and handed down as text, so that footer and file name agree.
 * Raw values pass through small formatters on the way, and nothing is shared between calls except
 * constants.
 */
#include "clinical/clinical_documents.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "pdf/layout.h"
#include "pdf/pdf_writer.h"
#include "shell/local_clock.h"
#include "shell/text_util.h"

namespace orvalis {
namespace {

using pdf::Align;
using pdf::Color;
using pdf::Font;
using pdf::kCm;
using pdf::kInch;
using pdf::ParagraphStyle;

// Colours the main title, the section bars, and the patient table's heading row and frame, so a
// change here shows in both documents.
constexpr Color kVerde = Color::hex(0x27ae60);
constexpr Color kBlanco = Color::hex(0xffffff);

// The paragraph styles. Headings keep with what follows them, so that a
// page never ends on a heading whose text is on the next page.
constexpr ParagraphStyle kCustomTitle{.font = Font::kHelveticaBold,
                                      .size = 24,
                                      .leading = 22,
                                      .color = kVerde,
                                      .align = Align::kCenter,
                                      .space_after = 6};
constexpr ParagraphStyle kCustomSubtitle{.font = Font::kHelvetica,
                                         .size = 12,
                                         .leading = 12,
                                         .color = Color::hex(0x666666),
                                         .align = Align::kCenter,
                                         .space_after = 4};
// The white text is legible only on the green bar behind it, so change the two colours together.
constexpr ParagraphStyle kSectionTitle{.font = Font::kHelveticaBold,
                                       .size = 14,
                                       .leading = 18,
                                       .color = kBlanco,
                                       .background = kVerde,
                                       .space_before = 12,
                                       .space_after = 12,
                                       .left_indent = 10,
                                       .keep_with_next = true};
constexpr ParagraphStyle kConsultaDate{.font = Font::kHelveticaBold,
                                       .size = 12,
                                       .leading = 14,
                                       .color = kBlanco,
                                       .background = Color::hex(0x34495e),
                                       .space_before = 12,
                                       .space_after = 8,
                                       .left_indent = 10,
                                       .keep_with_next = true};
// add_field writes a label only when at least one line of text follows it, so keep_with_next has a
// paragraph to hold on to.
constexpr ParagraphStyle kLabel{.font = Font::kHelveticaBold,
                                .size = 11,
                                .leading = 12,
                                .color = Color::hex(0x333333),
                                .space_after = 2,
                                .keep_with_next = true};
constexpr ParagraphStyle kContent{.font = Font::kHelvetica,
                                  .size = 11,
                                  .leading = 16,
                                  .color = Color::hex(0x000000),
                                  .space_after = 8};
constexpr ParagraphStyle kFooter{.font = Font::kHelvetica,
                                 .size = 9,
                                 .leading = 12,
                                 .color = Color::hex(0x777777),
                                 .align = Align::kCenter};

// Pairs a printed label with the record key it is read from. The views point at string literals,
// so they stay valid for the whole run. The table below states its size: an added row needs a
// higher count to compile, and a removed row without a lower count leaves a blank entry at the
// end.
struct CampoClinico {
  std::string_view etiqueta;
  std::string_view columna;
};

// The clinical fields, in the order they print. The review of systems
// (`revision_sistemas`) is not printed.
constexpr std::array<CampoClinico, 10> kCamposClinicos = {{
    {"Motivo de Consulta:", "motivo"},
    {"Antecedentes de la enfermedad actual (AEA):", "historia_actual"},
    {"Antecedentes personales patológicos (APP):", "antecedentes_personales"},
    {"Antecedentes heredofamiliares (AHF):", "antecedentes_familiares"},
    {"Examen físico:", "exploracion_fisica"},
    {"Estudios Complementarios:", "estudios_complementarios"},
    {"Resultados de Pruebas Diagnósticas:", "resultados_pruebas"},
    {"Diagnóstico:", "diagnostico"},
    {"Plan de Tratamiento y Medicación:", "plan_tratamiento"},
    {"Evolución:", "evolucion"},
}};

// True when `cuantos` digits stand at `desde`. Text that is too short gives false instead of an
// out-of-range read, which lets _fecha_pdf probe a string of any length. The cast matters for
// accented text, whose bytes can be negative as char, and std::isdigit is undefined for those.
bool digitos(std::string_view s, std::size_t desde, std::size_t cuantos) {
  if (desde + cuantos > s.size()) return false;
  for (std::size_t i = desde; i < desde + cuantos; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string texto_de(const DbRecord& r, std::string_view columna) {
  return r.get(columna).text_or("");
}

// `ahora` as given, or the clock's now.
std::string momento(std::string_view ahora) {
  // A non-empty value comes back unchanged, so calling this again further down with an already
  // settled time does not read the clock a second time.
  return ahora.empty() ? local_timestamp() : std::string(ahora);
}

// "YYYYMMDD_HHMMSS" of "YYYY-MM-DD HH:MM:SS".
std::string sello_archivo(std::string_view ahora) {
  std::string digits;
  for (const char c : ahora) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // Forces exactly 14 digits, without which the second substr could throw on short input.
  // "2024-03-05 14:07:09" becomes "20240305_140709", a bare "2024-03-05" is padded to
  // "20240305_000000", and digits past the seconds are cut off.
  digits.resize(14, '0');
  return digits.substr(0, 8) + "_" + digits.substr(8, 6);
}

// Clinical field: the label and one paragraph per non-empty line, then a
// small space; nothing at all for an empty field or "No especificado".
void add_field(pdf::Document& doc, std::string_view etiqueta, const DbValue& valor) {
  const std::string texto = strip(valor.text_or(""));
  if (texto.empty() || texto == "No especificado") return;
  doc.paragraph(std::string(etiqueta), kLabel);
  std::size_t inicio = 0;
  // Splits at \n, \r or \r\n. In "Tos\r\n\r\nFiebre" (13 characters) the first piece is "Tos", the
  // next starts at 5 and is empty, so it is skipped, and the last runs from 7 to 13. Then inicio
  // becomes 14, past the size, and the loop ends. Without a further break fin is the size itself,
  // which is why the next test checks it before indexing.
  while (inicio <= texto.size()) {
    std::size_t fin = texto.find_first_of("\r\n", inicio);
    if (fin == std::string::npos) fin = texto.size();
    std::string linea = strip(std::string_view(texto).substr(inicio, fin - inicio));
    if (!linea.empty()) doc.paragraph(std::move(linea), kContent);
    // Steps over the \n of a \r\n pair. Left in, it would only yield an empty piece, which is
    // dropped above anyway.
    if (fin < texto.size() && texto[fin] == '\r' && fin + 1 < texto.size() &&
        texto[fin + 1] == '\n') {
      ++fin;
    }
    inicio = fin + 1;
  }
  doc.space(0.1f * kInch);
}

// Both documents print their clinical fields through this one loop, so labels and order are the
// same in each.
void campos_clinicos(pdf::Document& doc, const DbRecord& consulta) {
  for (const CampoClinico& campo : kCamposClinicos) {
    add_field(doc, campo.etiqueta, consulta.get(campo.columna));
  }
}

// The patient data table: the heading row, then the eight data rows and,
// for the consultation document, the consultation's date and time.
pdf::Table tabla_filiatoria(const DbRecord& r, bool con_fecha_consulta) {
  // `r` must carry the patient's own columns. documento_medicacion passes its consultation record
  // here, so that record needs nombre, nro_id and the rest beside its clinical fields.
  pdf::Table t;
  t.column_widths = {4.5f * kCm, 11.5f * kCm};
  t.padding = 8;
  t.grid = {0.5f, Color::hex(0x808080)};
  t.frame = {2.0f, kVerde};
  // The heading has an empty second cell so that it has as many cells as there are columns.
  t.rows.push_back({{{"Datos Filiatorios", Font::kHelveticaBold, 12, kBlanco},
                     {"", Font::kHelveticaBold, 12, kBlanco}},
                    kVerde,
                    14.4f});
  auto fila = [&t](std::string etiqueta, std::string valor) {
    t.rows.push_back({{{std::move(etiqueta), Font::kHelveticaBold, 10, Color::hex(0x555555)},
                       {std::move(valor), Font::kHelvetica, 10, Color::hex(0x000000)}},
                      Color::hex(0xf8f9fa),
                      12});
  };
  fila("Nombre:", _texto_pdf(r.get("nombre")));
  fila("DNI/Cédula:", _texto_pdf(r.get("nro_id")));
  fila("Fecha de Nacimiento:", _fecha_pdf(r.get("fecha_nac")));
  fila("Sexo:", _texto_pdf(r.get("sexo")));
  fila("Nacionalidad:", _texto_pdf(r.get("nacionalidad")));
  fila("Profesión/Ocupación:", _texto_pdf(r.get("profesion")));
  fila("Contacto:", _texto_pdf(r.get("contacto")));
  fila("Obra Social:", _obra_social_completa(r));
  if (con_fecha_consulta) fila("Fecha de Consulta:", _fecha_pdf(r.get("fecha_registro")));
  return t;
}

// Comes last in both documents. `ahora` is the full timestamp, so the line shows the hour as well
// as the day.
void pie(pdf::Document& doc, std::string_view ahora) {
  doc.space(0.5f * kInch);
  doc.paragraph("Documento generado el " + _fecha_pdf(DbValue(ahora)) +
                    "\nOrvalis - Sistema de Gestión Médica",
                kFooter);
}

pdf::Document nuevo_documento(std::string titulo, std::string_view clinica) {
  pdf::Document doc;
  doc.info.title = std::move(titulo);
  doc.info.author = std::string(clinica);
  doc.info.creator = "Orvalis - Sistema de Gestión Médica";
  return doc;
}

}  // namespace

// Text made only of blanks counts as missing too, so a table cell built from this is never empty.
std::string _texto_pdf(const DbValue& valor) {
  if (valor.is_null()) return "N/A";
  std::string t = strip(valor.text_or(""));
  return t.empty() ? "N/A" : t;
}

// Rewrites ISO dates for the reader: "2024-03-05" gives "05/03/2024", and "2024-03-05 14:07:09"
// gives "05/03/2024 14:07". Null or blank values give `por_defecto`. Only the shape is checked,
// not whether the month or day exists.
std::string _fecha_pdf(const DbValue& valor, std::string_view por_defecto) {
  if (valor.is_null()) return std::string(por_defecto);
  const std::string t = valor.text_or("");
  if (strip(t).empty()) return std::string(por_defecto);
  // The order of these tests keeps the indexing in range: four digits found at 0 make t[4]
  // readable, at worst as the string's terminator, and two digits at 5 do the same for t[7].
  const bool es_fecha =
      digitos(t, 0, 4) && t[4] == '-' && digitos(t, 5, 2) && t[7] == '-' && digitos(t, 8, 2);
  // Any other format is printed as stored, which also covers an ISO date with a blank in front.
  if (!es_fecha) return t;
  std::string out = t.substr(8, 2) + "/" + t.substr(5, 2) + "/" + t.substr(0, 4);
  // Sixteen characters reach just to the end of the minutes. Seconds and whatever follows them are
  // dropped, and a date with an unrecognised time part prints as the date alone.
  if (t.size() >= 16 && (t[10] == ' ' || t[10] == 'T') && digitos(t, 11, 2) && t[13] == ':' &&
      digitos(t, 14, 2)) {
    out += " " + t.substr(11, 5);
  }
  return out;
}

// Joins insurer and member number, and copes with either one missing: a number "123" alone gives
// "Nº Afiliado: 123", and neither gives "N/A".
std::string _obra_social_completa(const DbRecord& registro) {
  const std::string obra = strip(texto_de(registro, "obra_social"));
  const std::string numero = strip(texto_de(registro, "num_afiliado"));
  if (!obra.empty() && !numero.empty()) return obra + " - Nº Afiliado: " + numero;
  if (!obra.empty()) return obra;
  if (!numero.empty()) return "Nº Afiliado: " + numero;
  return "N/A";
}

std::string documento_medicacion(const DbRecord& consulta, std::string_view clinica,
                                 std::string_view ahora) {
  const std::string cuando = momento(ahora);
  pdf::Document doc =
      nuevo_documento("Historia Clínica - " + texto_de(consulta, "nombre"), clinica);
  doc.paragraph("Orvalis", kCustomTitle);
  doc.paragraph("Lugar que la extiende: " + std::string(clinica), kCustomSubtitle);
  // Cut to the first ten characters so that only the day is printed here; the hour appears in the
  // footer.
  doc.paragraph("Fecha de solicitud: " + _fecha_pdf(DbValue(cuando.substr(0, 10))),
                kCustomSubtitle);
  doc.space(0.3f * kInch);
  doc.add(tabla_filiatoria(consulta, true));
  doc.space(0.4f * kInch);
  // Printed even when every clinical field turns out empty.
  doc.paragraph("Epicrisis", kSectionTitle);
  campos_clinicos(doc, consulta);
  pie(doc, cuando);
  return pdf::render_pdf(doc);
}

std::string documento_historia_completa(const DbRecord& paciente,
                                        const std::vector<DbRecord>& consultas,
                                        std::string_view clinica, std::string_view ahora) {
  const std::string cuando = momento(ahora);
  pdf::Document doc =
      nuevo_documento("Historia Clínica Completa - " + texto_de(paciente, "nombre"), clinica);
  doc.paragraph("Orvalis - Historia Clínica Completa", kCustomTitle);
  doc.paragraph("Lugar que la extiende: " + std::string(clinica), kCustomSubtitle);
  doc.space(0.3f * kInch);
  doc.add(tabla_filiatoria(paciente, false));
  doc.space(0.4f * kInch);

  // Oldest first by the stored text of fecha_registro; equal stamps keep
  // the order they came in.
  std::vector<const DbRecord*> orden;
  // `orden` points into `consultas`, which must stay unchanged until the loop below is done. Rows
  // with a nonzero es_solo_paciente are left out.
  for (const DbRecord& c : consultas) {
    if (c.get("es_solo_paciente").int_or(0) == 0) orden.push_back(&c);
  }
  // Comparing text gives time order as long as the stamps share the year-first format. A
  // consultation without a stamp has the empty string, sorts first, and is headed "Fecha
  // desconocida".
  std::stable_sort(orden.begin(), orden.end(), [](const DbRecord* a, const DbRecord* b) {
    return texto_de(*a, "fecha_registro") < texto_de(*b, "fecha_registro");
  });
  // Tests the filtered list, so a patient whose rows were all left out above gets this message
  // too.
  if (orden.empty()) {
    doc.paragraph("No hay consultas registradas para este paciente.", kContent);
  } else {
    doc.paragraph("Evolución Clínica (Cronológica)", kSectionTitle);
    for (const DbRecord* c : orden) {
      doc.paragraph("Consulta del: " + _fecha_pdf(c->get("fecha_registro"), "Fecha desconocida"),
                    kConsultaDate);
      campos_clinicos(doc, *c);
      doc.space(0.2f * kInch);
    }
  }
  pie(doc, cuando);
  return pdf::render_pdf(doc);
}

std::filesystem::path generar_pdf_medicacion(const pdf::DocumentFolder& carpeta,
                                             const DbRecord& consulta, std::string_view clinica,
                                             std::string_view ahora) {
  // Settled before rendering and passed on in place of `ahora`. With an empty `ahora`, the builder
  // and the file name would otherwise each read the clock and could differ by a second.
  const std::string cuando = momento(ahora);
  // The whole PDF is built in memory first, so an exception while rendering leaves no file behind.
  const std::string bytes = documento_medicacion(consulta, clinica, cuando);
  return carpeta.write_new("historiaclinica_" + pdf::file_name_part(texto_de(consulta, "nombre")) +
                               "_" + sello_archivo(cuando),
                           ".pdf", bytes);
}

std::filesystem::path generar_pdf_historia_completa(const pdf::DocumentFolder& carpeta,
                                                    const DbRecord& paciente,
                                                    const std::vector<DbRecord>& consultas,
                                                    std::string_view clinica,
                                                    std::string_view ahora) {
  const std::string cuando = momento(ahora);
  const std::string bytes = documento_historia_completa(paciente, consultas, clinica, cuando);
  // The prefix differs from that of generar_pdf_medicacion, so both documents for one patient in
  // the same second still get different names.
  return carpeta.write_new("historia_completa_" +
                               pdf::file_name_part(texto_de(paciente, "nombre")) + "_" +
                               sello_archivo(cuando),
                           ".pdf", bytes);
}

}  // namespace orvalis
