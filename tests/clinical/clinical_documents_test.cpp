// The consultation document and the complete history, read back with
// poppler's tools. A picture of each document's first page is kept in
// <build>/test-artifacts/pdf for a person to look at.
#include "clinical/clinical_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdf/document_folder.h"
#include "support/pdf_tools.h"
#include "support/temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::pdf_text;
using testing::TempDir;

// Builds clinical PDFs from in-memory records and judges them by what comes back out of the file:
// extracted text, word positions, fonts and metadata. Most tests start from the same sample
// consultation, change a few columns, write the result into a temporary directory and search the
// text for labels and values in reading order. The fixed clock value passed in here makes printed
// dates and file names predictable. The last tests cover naming and writing, where documents made
// for one patient in the same second, or by several threads, must get separate files.
constexpr const char* kAhora = "2024-06-01 09:15:42";

bool contiene(const std::string& texto, const std::string& parte) {
  return texto.find(parte) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t veces(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto pos = texto.find(parte); pos != std::string::npos; pos = texto.find(parte, pos + 1)) {
    ++n;
  }
  return n;
}

// Each part found after the previous one; the first missing one otherwise.
std::string primera_fuera_de_orden(const std::string& texto,
                                   const std::vector<std::string>& partes) {
  std::size_t desde = 0;
  for (const std::string& parte : partes) {
    const auto pos = texto.find(parte, desde);
    if (pos == std::string::npos) return parte;
    // Skipping the whole match means that a part listed twice must also occur twice. Text between
    // parts is ignored, so this proves order and presence, not that a value directly follows its
    // label.
    desde = pos + parte.size();
  }
  return {};
}

// A consultation row as the records give it, every column present.
DbRecord consulta_completa() {
  // The values mix the cases the documents must tell apart: padded text, null, empty, blank, the
  // literal "No especificado", line breaks of both kinds, markup characters and a tick mark. Tests
  // change their own copy, so a new value here can affect the expectations of several of them.
  return DbRecord{{"id", 41},
                  {"nombre", "Ana Lía Núñez & Hijos"},
                  {"fecha_nac", "1980-03-05"},
                  {"sexo", "Femenino"},
                  {"nro_id", " 20.123.456 "},
                  {"contacto", "011 4444-5555"},
                  {"email", "ana@correo.test"},
                  {"direccion", "Av. Siempreviva 742"},
                  {"contacto_familiar", "Juan"},
                  {"num_afiliado", "  "},
                  {"obra_social", "OSDE"},
                  {"nacionalidad", "Argentina"},
                  {"profesion", nullptr},
                  {"motivo", "Cefalea de tres días de evolución ✓."},
                  {"historia_actual", "Comenzó el lunes.\n\n  Empeora por la tarde.  "},
                  {"antecedentes_personales", "No especificado"},
                  {"antecedentes_familiares", "   "},
                  {"revision_sistemas", "Revisión que no se imprime"},
                  {"exploracion_fisica", "TA < 90/60, FC > 100 & afebril."},
                  {"estudios_complementarios", ""},
                  {"resultados_pruebas", nullptr},
                  {"diagnostico", "Migraña sin aura — “típica”."},
                  {"plan_tratamiento", "Ibuprofeno 400 mg cada 8 h\r\nReposo"},
                  {"evolucion", " No especificado "},
                  {"fecha_registro", "2024-03-05 14:30:12"},
                  {"usuario", "ana@clinica.test"},
                  {"es_solo_paciente", 0},
                  {"estado", "activo"}};
}

class ClinicalDocumentsTest : public ::testing::Test {
 protected:
  // Writes `bytes` as <tmp>/<name>.pdf and returns its path.
  fs::path guardar(const std::string& bytes, const std::string& name) {
    const fs::path p = tmp_.path() / (name + ".pdf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode keeps line-end translation from altering the PDF bytes. A
    // repeated name overwrites the earlier file.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Keeps a picture of the first page for a person to look at.
  static void foto(const fs::path& pdf, const std::string& name) {
    // Pictures go under the build directory rather than tmp_, so that they outlast the test.
    const fs::path png = fs::path(ORVALIS_BINARY_DIR) / "test-artifacts" / "pdf" / (name + ".png");
    EXPECT_TRUE(testing::pdf_first_page_png(pdf, png)) << png;
  }

  // Each test gets a fixture object of its own, so file names need to differ only within one test.
  TempDir tmp_;
};

TEST(ClinicalDocumentValuesTest, PlainValuesDatesAndInsurerLine) {
  EXPECT_EQ(_texto_pdf(DbValue()), "N/A");
  EXPECT_EQ(_texto_pdf(DbValue("  ")), "N/A");
  EXPECT_EQ(_texto_pdf(DbValue(" Ana ")), "Ana");
  EXPECT_EQ(_texto_pdf(DbValue(42)), "42");

  // Seconds are dropped, and either a space or a "T" may stand before the time. Text that does not
  // start as year-month-day passes through unchanged instead of becoming "N/A".
  const struct {
    DbValue valor;
    std::string texto;
  } fechas[] = {
      {DbValue(), "N/A"},
      {DbValue(""), "N/A"},
      {DbValue("2024-03-05 14:30:12"), "05/03/2024 14:30"},
      {DbValue("2024-03-05T14:30"), "05/03/2024 14:30"},
      {DbValue("2024-03-05"), "05/03/2024"},
      {DbValue("2024-03-05 9:30"), "05/03/2024"},  // not "HH:MM": the time is dropped
      {DbValue("5/3/1980"), "5/3/1980"},
      {DbValue("marzo de 1980"), "marzo de 1980"},
  };
  for (const auto& f : fechas) EXPECT_EQ(_fecha_pdf(f.valor), f.texto) << f.valor;
  // The second argument replaces "N/A" as the answer for an empty date.
  EXPECT_EQ(_fecha_pdf(DbValue(""), "Fecha desconocida"), "Fecha desconocida");

  // Both parts are trimmed first and the dash appears only when both remain. A number alone keeps
  // its label, and "N/A" is left for when neither has text.
  const struct {
    DbValue obra, numero;
    std::string linea;
  } obras[] = {
      {DbValue(" OSDE "), DbValue(" 123 "), "OSDE - Nº Afiliado: 123"},
      {DbValue("OSDE"), DbValue(""), "OSDE"},
      {DbValue(), DbValue("123"), "Nº Afiliado: 123"},
      {DbValue(" "), DbValue(), "N/A"},
  };
  for (const auto& o : obras) {
    EXPECT_EQ(_obra_social_completa(DbRecord{{"obra_social", o.obra}, {"num_afiliado", o.numero}}),
              o.linea);
  }
}

TEST_F(ClinicalDocumentsTest, ConsultationDocumentPrintsItsLinesInOrderAndLeavesOutEmptyFields) {
  const fs::path pdf =
      guardar(documento_medicacion(consulta_completa(), "Clínica Principal", kAhora), "consulta");
  foto(pdf, "consulta");
  const std::string texto = pdf_text(pdf);
  // An empty result means that no part was missing. The request date and the footer come from
  // kAhora, the consultation date from fecha_registro. The null profession still prints its label
  // with "N/A", unlike the empty clinical fields checked below.
  EXPECT_EQ(
      primera_fuera_de_orden(texto, {"Orvalis",
                                     "Lugar que la extiende: Clínica Principal",
                                     "Fecha de solicitud: 01/06/2024",
                                     "Datos Filiatorios",
                                     "Nombre:",
                                     "Ana Lía Núñez & Hijos",
                                     "DNI/Cédula:",
                                     "20.123.456",
                                     "Fecha de Nacimiento:",
                                     "05/03/1980",
                                     "Sexo:",
                                     "Femenino",
                                     "Nacionalidad:",
                                     "Argentina",
                                     "Profesión/Ocupación:",
                                     "N/A",
                                     "Contacto:",
                                     "011 4444-5555",
                                     "Obra Social:",
                                     "OSDE",
                                     "Fecha de Consulta:",
                                     "05/03/2024 14:30",
                                     "Epicrisis",
                                     "Motivo de Consulta:",
                                     "Cefalea de tres días de evolución ?.",  // no such glyph: "?"
                                     "Antecedentes de la enfermedad actual (AEA):",
                                     "Comenzó el lunes.",
                                     "Empeora por la tarde.",
                                     "Examen físico:",
                                     "TA < 90/60, FC > 100 & afebril.",
                                     "Diagnóstico:",
                                     "Migraña sin aura — “típica”.",
                                     "Plan de Tratamiento y Medicación:",
                                     "Ibuprofeno 400 mg cada 8 h",
                                     "Reposo",
                                     "Documento generado el 01/06/2024 09:15",
                                     "Orvalis - Sistema de Gestión Médica"}),
      "")
      << texto;
  // Empty fields and "No especificado" leave out their labels too.
  for (const char* ausente : {"Antecedentes personales", "Antecedentes heredofamiliares",
                              "Estudios Complementarios", "Resultados de Pruebas", "Evolución:",
                              "No especificado", "Revisión", "Nº Afiliado", "14:30:12"}) {
    // "Revisión" would match both a heading and the sample text of revision_sistemas, so it shows
    // that the column is not printed even when filled. "14:30:12" would appear if the seconds were
    // kept.
    EXPECT_FALSE(contiene(texto, ausente)) << ausente;
  }

  // A line, an empty line and a line: two paragraphs, their baselines one
  // line (16 pt) and the paragraph space (8 pt) apart.
  const auto palabras = testing::pdf_words(pdf);
  // Takes the bottom edge of the first word that matches exactly, or -1 if there is none. For
  // words of the same font and size the distance between bottom edges equals the distance between
  // baselines.
  auto y_de = [&](const std::string& palabra) {
    const auto it = std::find_if(palabras.begin(), palabras.end(),
                                 [&](const testing::PdfWord& w) { return w.text == palabra; });
    return it == palabras.end() ? -1.0 : it->y_max;
  };
  EXPECT_NEAR(y_de("Empeora") - y_de("Comenzó"), 24.0, 0.5);

  EXPECT_TRUE(contiene(testing::pdf_info(pdf), "595.276 x 841.89 pts (A4)"));
  const std::string fuentes = testing::pdf_fonts(pdf);
  for (const char* fuente : {"Helvetica ", "Helvetica-Bold "}) {
    // The leading newline ties the match to the start of a row, and the space after "Helvetica"
    // keeps it from matching the bold face. If the font is missing, npos + 1 wraps to 0 and the
    // heading row is examined instead, which fails the check below.
    const auto linea = fuentes.substr(fuentes.find(std::string("\n") + fuente) + 1);
    // The "no" is the embedded column: the document relies on the viewer's standard Helvetica,
    // with WinAnsi as its encoding.
    EXPECT_TRUE(
        contiene(linea.substr(0, linea.find('\n')), "Type 1            WinAnsi          no"))
        << fuentes;
  }
  // One hit per row, since "Helvetica-Bold" also contains "Helvetica". A third face of the family,
  // or the same font listed twice, would raise the count.
  EXPECT_EQ(veces(fuentes, "Helvetica"), 2u) << fuentes;
}

TEST_F(ClinicalDocumentsTest, CompleteHistoryListsConsultationsOldestFirst) {
  DbRecord paciente = consulta_completa();
  // Only this record has the number 998877, so finding it shows that the personal data come from
  // the patient argument and not from a consultation.
  paciente.set("obra_social", "");
  paciente.set("num_afiliado", "998877");
  // Newest first, as the records give them, with a patient-only record.
  std::vector<DbRecord> consultas;
  // Indexes 0, 1 and 2 fall in March 2024, November 2023 and January 2024, so the printed order
  // must be 1, 2, 0. Neither the given order nor its reverse would pass.
  const char* fechas[] = {"2024-03-05 14:30:12", "2023-11-20 08:05:00", "2024-01-10 10:00:00"};
  for (int i = 0; i < 3; ++i) {
    DbRecord c = consulta_completa();
    c.set("fecha_registro", fechas[i]);
    c.set("motivo", "Motivo número " + std::to_string(i));
    consultas.push_back(c);
  }
  DbRecord solo = consulta_completa();
  // This flag alone must keep the record out of the history, although its date and clinical fields
  // are filled in.
  solo.set("es_solo_paciente", 1);
  solo.set("motivo", "Registro sin consulta");
  consultas.push_back(solo);

  const fs::path pdf = guardar(documento_historia_completa(paciente, consultas), "historia");
  foto(pdf, "historia_completa");
  const std::string texto = pdf_text(pdf);
  // No place or time is passed, so the default place is expected and the footer is checked only up
  // to its date.
  EXPECT_EQ(
      primera_fuera_de_orden(
          texto,
          {"Orvalis - Historia Clínica Completa", "Lugar que la extiende: Centro Médico",
           "Datos Filiatorios", "Obra Social:", "Nº Afiliado: 998877",
           "Evolución Clínica (Cronológica)", "Consulta del: 20/11/2023 08:05", "Motivo número 1",
           "Consulta del: 10/01/2024 10:00", "Motivo número 2", "Consulta del: 05/03/2024 14:30",
           "Motivo número 0", "Documento generado el", "Orvalis - Sistema de Gestión Médica"}),
      "")
      << texto;
  for (const char* ausente :
       {"Fecha de Consulta:", "Fecha de solicitud", "Registro sin consulta", "No hay consultas"}) {
    EXPECT_FALSE(contiene(texto, ausente)) << ausente;
  }
}

TEST_F(ClinicalDocumentsTest, CompleteHistoryWithoutConsultationsSaysSo) {
  DbRecord solo = consulta_completa();
  solo.set("es_solo_paciente", 1);
  DbRecord sin_fecha = consulta_completa();
  sin_fecha.set("fecha_registro", "");
  // The flag in each pair tells whether a history section is expected. An empty list and a list
  // with only a patient-only record both give the notice, while a consultation without a date is
  // still listed, under "Fecha desconocida".
  for (const auto& [consultas, tiene] : std::vector<std::pair<std::vector<DbRecord>, bool>>{
           {{}, false}, {{solo}, false}, {{sin_fecha}, true}}) {
    const std::string texto = pdf_text(guardar(documento_historia_completa(solo, consultas), "h"));
    EXPECT_TRUE(contiene(texto, "Datos Filiatorios"));
    EXPECT_EQ(contiene(texto, "No hay consultas registradas para este paciente."), !tiene);
    EXPECT_EQ(contiene(texto, "Evolución Clínica (Cronológica)"), tiene);
    EXPECT_EQ(contiene(texto, "Consulta del: Fecha desconocida"), tiene);
  }
}

// A paragraph of clinical prose with a word that tells the consultation
// and the field apart.
std::string prosa(int consulta, int campo) {
  // Consultation 12, field 3 gives "m12c3". It stands alone near the start and returns as
  // "finm12c3." at the very end, so text lost from either end of the field removes a countable
  // word.
  const std::string marca = "m" + std::to_string(consulta) + "c" + std::to_string(campo);
  return "Paciente refiere " + marca +
         " cuadro de varios días de evolución, con empeoramiento progresivo durante la "
         "semana y sin respuesta a los analgésicos habituales. Se indagan factores "
         "desencadenantes y se registran los hallazgos relevantes del interrogatorio.\n"
         "Se explica la conducta a seguir y se pautan controles periódicos fin" +
         marca + ".";
}

TEST_F(ClinicalDocumentsTest, LongHistoryLosesNoTextAtPageBreaks) {
  // A name's position is the field number in its marker. revision_sistemas is absent because the
  // document does not print it.
  const char* campos[] = {"motivo",
                          "historia_actual",
                          "antecedentes_personales",
                          "antecedentes_familiares",
                          "exploracion_fisica",
                          "estudios_complementarios",
                          "resultados_pruebas",
                          "diagnostico",
                          "plan_tratamiento",
                          "evolucion"};
  std::vector<DbRecord> consultas;
  std::vector<std::string> fechas;
  const auto inicio = std::chrono::sys_days{std::chrono::year{2015} / 1 / 1};
  for (int i = 0; i < 200; ++i) {
    // Steps of nine days give every consultation a date of its own, so each heading is unique. For
    // i = 25 the stored value is "2015-08-14 13:25:00" and the heading shows "14/08/2015 13:25".
    const std::chrono::year_month_day dia{inicio + std::chrono::days{i * 9}};
    char fecha[32];
    std::snprintf(fecha, sizeof fecha, "%04d-%02u-%02u %02d:%02d:00", int(dia.year()),
                  unsigned(dia.month()), unsigned(dia.day()), 8 + i % 10, i % 60);
    char visible[32];
    std::snprintf(visible, sizeof visible, "%02u/%02u/%04d %02d:%02d", unsigned(dia.day()),
                  unsigned(dia.month()), int(dia.year()), 8 + i % 10, i % 60);
    // Collected oldest first and not reversed with the records below, so this list is the expected
    // printing order.
    fechas.push_back(std::string("Consulta del: ") + visible);
    DbRecord c = consulta_completa();
    c.set("fecha_registro", std::string(fecha));
    for (int k = 0; k < 10; ++k) c.set(campos[k], prosa(i, k));
    consultas.push_back(c);
  }
  std::reverse(consultas.begin(), consultas.end());  // newest first, as stored

  const fs::path pdf = guardar(documento_historia_completa(consultas.front(), consultas), "larga");
  const std::string info = testing::pdf_info(pdf);
  // The 6 is the length of "Pages:". stoi skips the blanks after it and stops at the end of the
  // number.
  const auto paginas = std::stoi(info.substr(info.find("Pages:") + 6));
  EXPECT_GT(paginas, 100);
  const std::string texto = pdf_text(pdf);
  EXPECT_EQ(primera_fuera_de_orden(texto, fechas), "");
  std::map<std::string, int> palabras;
  std::istringstream lector(texto);
  // Counting whole words once avoids searching the long text again for each of the 4000 markers.
  for (std::string palabra; lector >> palabra;) ++palabras[palabra];
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(veces(texto, fechas[i]), 1u) << fechas[i];
    for (int k = 0; k < 10; ++k) {
      // The first and the last line of every field.
      const std::string marca = "m" + std::to_string(i) + "c" + std::to_string(k);
      // A count of 0 means text lost at a break and 2 means text printed twice. ASSERT stops at
      // the first bad marker instead of reporting thousands.
      ASSERT_EQ(palabras[marca], 1) << marca;
      ASSERT_EQ(palabras["fin" + marca + "."], 1) << marca;
    }
  }
  // Every line inside the text column (2 cm margins and the 6 pt inset).
  for (const testing::PdfWord& w : testing::pdf_words(pdf)) {
    // Two centimetres are about 56.7 pt, so with the inset and 3 pt of tolerance words must lie
    // between about 59.7 and 782.2 pt.
    ASSERT_GE(w.y_min, 2 * 72 / 2.54 + 6 - 3) << w.text << " p." << w.page;
    ASSERT_LE(w.y_max, 841.89 - 2 * 72 / 2.54 - 6 + 3) << w.text << " p." << w.page;
  }
}

TEST_F(ClinicalDocumentsTest, DocumentFilesAreNamedForThePatientAndNeverShared) {
  const pdf::DocumentFolder carpeta(tmp_.path() / "orvalis_pdfs");
  DbRecord c = consulta_completa();
  c.set("nombre", "Ana / Núñez");
  const fs::path a = generar_pdf_medicacion(carpeta, c, "Clínica Principal", kAhora);
  const fs::path b = generar_pdf_medicacion(carpeta, c, "Clínica Principal", kAhora);
  const fs::path h = generar_pdf_historia_completa(carpeta, c, {c}, kLugarPorDefecto, kAhora);
  // The space, the slash and the space each become an underscore, hence three in a row, while
  // accented letters stay. The second document of the same second gets "_2"; the history has
  // another prefix and needs no suffix.
  EXPECT_EQ(a.filename(), "historiaclinica_Ana___Núñez_20240601_091542.pdf");
  EXPECT_EQ(b.filename(), "historiaclinica_Ana___Núñez_20240601_091542_2.pdf");
  EXPECT_EQ(h.filename(), "historia_completa_Ana___Núñez_20240601_091542.pdf");
  EXPECT_EQ(a.parent_path(), carpeta.path());
  EXPECT_TRUE(contiene(pdf_text(h), "Consulta del: 05/03/2024 14:30"));
  const std::string info = testing::pdf_info(a);
  // The length runs to the first newline of the whole output, so this relies on the title being
  // the first line. The title keeps the name as written, slash included.
  const std::string titulo =
      info.substr(info.find("Title:"), info.find('\n') - info.find("Title:"));
  EXPECT_TRUE(contiene(titulo, " Historia Clínica - Ana / Núñez")) << info;

  // A folder that cannot be made: the error names the cause; no file.
  std::ofstream(tmp_.path() / "archivo") << "x";
  // A regular file stands where the parent directory should be, so the folder cannot be created
  // whatever the permissions. Constructing the object is expected to succeed; the error belongs to
  // the writing call.
  const pdf::DocumentFolder imposible(tmp_.path() / "archivo" / "orvalis_pdfs");
  EXPECT_THROW((void)generar_pdf_medicacion(imposible, c), pdf::DocumentWriteError);
}

TEST_F(ClinicalDocumentsTest, DocumentsBuiltAtOnceForOneNameGetFilesOfTheirOwn) {
  const pdf::DocumentFolder carpeta(tmp_.path() / "orvalis_pdfs");
  const DbRecord c = consulta_completa();
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  // The index is captured by value because the loop goes on changing it.
  std::vector<fs::path> archivos(8);
  std::vector<std::thread> hilos;
  for (std::size_t i = 0; i < archivos.size(); ++i) {
    hilos.emplace_back(
        [&, i] { archivos[i] = generar_pdf_medicacion(carpeta, c, "Clínica Principal", kAhora); });
  }
  for (auto& h : hilos) h.join();
  // The set merges equal paths, so a shared name would make it smaller than the list. Reading
  // every file afterwards shows that each holds a readable document and not just a reserved name.
  EXPECT_EQ(std::set<fs::path>(archivos.begin(), archivos.end()).size(), archivos.size());
  for (const fs::path& a : archivos) {
    EXPECT_TRUE(contiene(pdf_text(a), "Cefalea de tres días")) << a;
  }
}

}  // namespace
}  // namespace orvalis
