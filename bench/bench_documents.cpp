// The clinical documents: the complete history of a patient with 200
// consultations of realistic length (every clinical field filled with a
// few sentences over several lines), and one consultation document. Each
// is timed building the PDF bytes alone and written to its file in a
// document folder (and removed, as the pages do). Goal for the history:
// under 200 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "clinical/clinical_documents.h"
#include "pdf/document_folder.h"

namespace orvalis {
namespace {

// consulta() walks this table by index with a fixed bound of 10, so the entries and that bound
// have to change together.
constexpr const char* kCampos[] = {"motivo",
                                   "historia_actual",
                                   "antecedentes_personales",
                                   "antecedentes_familiares",
                                   "exploracion_fisica",
                                   "estudios_complementarios",
                                   "resultados_pruebas",
                                   "diagnostico",
                                   "plan_tratamiento",
                                   "evolucion"};

// A few sentences of clinical prose on three lines, about 480 characters.
std::string prosa(int consulta, int campo) {
  // Both arguments end up in the text, so the fields of a record differ from each other. The days
  // run from 2 to 10: consulta 7 gives 7 % 9 + 2 = 9.
  return "Paciente de 54 años que consulta por cuadro de " + std::to_string(consulta % 9 + 2) +
         " días de evolución, con empeoramiento progresivo y sin respuesta a los analgésicos "
         "habituales (campo " +
         std::to_string(campo) +
         ").\nRefiere náuseas ocasionales, niega fiebre, disnea y dolor torácico. TA 130/85, "
         "FC 78 lpm, afebril, lúcido y orientado en tiempo y espacio.\nSe indica "
         "continuar con el tratamiento instaurado, pautas de alarma y control en una semana "
         "con los resultados de laboratorio solicitados.";
}

DbRecord consulta(int i) {
  char fecha[32];
  // Two records fall in each month and 24 in each year, so the dates rise strictly with i, and the
  // days stay within 1 to 28, valid in every month. For i = 199 the year is 10 + 8 = 18, the month
  // 99 % 12 + 1 = 4, the day 199 % 28 + 1 = 4 and the minute 19, giving 2018-04-04 10:19:00.
  std::snprintf(fecha, sizeof fecha, "20%02d-%02d-%02d 10:%02d:00", 10 + i / 24, i / 2 % 12 + 1,
                i % 28 + 1, i % 60);
  DbRecord c{{"id", i + 1},
             {"nombre", "María José Núñez & Hijos"},
             {"fecha_nac", "1970-04-12"},
             {"sexo", "Femenino"},
             {"nro_id", "20.123.456"},
             {"contacto", "011 4444-5555"},
             {"obra_social", "OSDE"},
             {"num_afiliado", "123456789"},
             {"nacionalidad", "Argentina"},
             {"profesion", "Docente"},
             {"fecha_registro", std::string(fecha)},
             {"es_solo_paciente", 0},
             {"usuario", "medico@clinica.test"}};
  for (int k = 0; k < 10; ++k) c.set(kCampos[k], prosa(i, k));
  return c;
}

// Built once, on the first call, and then shared by reference, so both history benchmarks render
// the same 200 records and building them stays outside the timed loops.
const std::vector<DbRecord>& historia() {
  static const std::vector<DbRecord> consultas = [] {
    std::vector<DbRecord> v;
    for (int i = 199; i >= 0; --i) v.push_back(consulta(i));  // newest first, as stored
    return v;
  }();
  return consultas;
}

// A document folder of its own, removed afterwards.
class Carpeta {
 public:
  Carpeta() {
    std::string tmpl = "/tmp/orvalis-bench-documents-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable string, and creates the directory
    // under a unique name.
    path_ = mkdtemp(tmpl.data());
  }
  ~Carpeta() { std::filesystem::remove_all(path_); }
  // The returned folder points inside the temporary directory, so the Carpeta has to outlive its
  // use; the benchmarks declare it first, which destroys it last.
  pdf::DocumentFolder folder() const { return pdf::DocumentFolder(path_ / "orvalis_pdfs"); }

 private:
  std::filesystem::path path_;
};

void BM_HistoriaCompleta200(benchmark::State& state) {
  const auto& consultas = historia();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The first argument is the newest record, id 200, since historia() starts at i = 199.
    const std::string pdf = documento_historia_completa(consultas.front(), consultas);
    bytes = pdf.size();
    benchmark::DoNotOptimize(pdf.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoriaCompleta200)->Unit(benchmark::kMillisecond);

void BM_HistoriaCompleta200AlArchivo(benchmark::State& state) {
  const auto& consultas = historia();
  const Carpeta carpeta;
  const pdf::DocumentFolder folder = carpeta.folder();
  for (auto _ : state) {
    const auto path = generar_pdf_historia_completa(folder, consultas.front(), consultas);
    // The removal is inside the timed region, so an iteration pays for building, writing and
    // deleting the file, and the next one starts without the previous PDF.
    std::filesystem::remove(path);
  }
}
BENCHMARK(BM_HistoriaCompleta200AlArchivo)->Unit(benchmark::kMillisecond);

void BM_DocumentoConsulta(benchmark::State& state) {
  // One fixed record, built before the loop: id 8, dated 2010-04-08 10:07:00.
  const DbRecord c = consulta(7);
  for (auto _ : state) {
    const std::string pdf = documento_medicacion(c, "Clínica Principal");
    benchmark::DoNotOptimize(pdf.data());
  }
}
BENCHMARK(BM_DocumentoConsulta)->Unit(benchmark::kMicrosecond);

void BM_DocumentoConsultaAlArchivo(benchmark::State& state) {
  const DbRecord c = consulta(7);
  const Carpeta carpeta;
  const pdf::DocumentFolder folder = carpeta.folder();
  for (auto _ : state) {
    const auto path = generar_pdf_medicacion(folder, c, "Clínica Principal");
    std::filesystem::remove(path);
  }
}
BENCHMARK(BM_DocumentoConsultaAlArchivo)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvalis
