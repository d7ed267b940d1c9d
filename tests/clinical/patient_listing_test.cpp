// The patient listing, its pages and the search against a plain reading of
// the rules, on both backends: several owners (one of them empty), names shared across
// owners, records of the same second, archived patients, and letter case
// and accents in names.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "clinical/patient_records.h"
#include "clinical/records_fixture.h"
#include "shell/search_folding.h"

namespace orvalis {
namespace {

using testing::RecordsTest;

class ListadoTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* nombres[] = {"Ana",      "ana",       "Álvaro", "Zoe",
                             "Luis Paz", "Luis  Paz", "Ñandú",  "Bea"};
    const char* duenos[] = {"dra", "dr", "tercero"};
    int n = 0;
    for (const char* nombre : nombres) {
      for (int d = 0; d < 3; ++d) {
        if ((n + d) % 4 == 3) continue;  // not every owner has every name
        for (int k = 0; k <= (n + d) % 3; ++k) {
          char fecha[32];
          // Equal seconds across owners and records now and then.
          std::snprintf(fecha, sizeof fecha, "2026-03-%02d 10:00:00", 1 + (n * 7 + d * 3 + k) % 5);
          paciente(nombre, duenos[d], {{"contacto", std::to_string(n) + duenos[d]}}, fecha);
        }
      }
      ++n;
    }
    // An empty owner, and archived current records.
    paciente("Zoe", "", {}, "2026-03-09 10:00:00");
    paciente("Bea", "dr", {}, "2026-03-08 10:00:00");
    sql("UPDATE historia_clinica SET estado = 'exportado' WHERE nombre = 'Bea' AND usuario = 'dr'");
    paciente("Ana", "tercero", {}, "2026-03-08 10:00:00");
    sql("UPDATE historia_clinica SET estado = 'exportado' WHERE nombre = 'Ana' AND fecha_registro "
        "= '2026-03-08 10:00:00'");
  }

  struct Fila {
    std::string fecha;
    std::int64_t id;
    std::string estado, contacto;
    int rango;  // of a search, see actuales(); 5 when the record is no hit
  };

  // The current record of each patient in scope, by name, worked out from
  // every record: the newest (time, then id) of each name among the
  // records in scope (one owner's, or everyone's for an administrator).
  // With `busqueda`, each record's rank for that search comes from the
  // database's own LIKE on that record alone (the folded pattern against
  // its folded fields): 0-3 the first field that starts with it, 4 a field
  // that only contains it, 5 none.
  std::map<std::string, Fila> actuales(const std::optional<std::string>& usuario, bool is_admin,
                                       const std::string& busqueda = "") {
    const std::string p = plegar_busqueda(busqueda);
    const std::string like = is_pg() ? " LIKE ? ESCAPE ''" : " LIKE ?";
    std::string rango = "CASE";
    int n = 0;
    for (const char* campo : {"nombre", "nro_id", "contacto", "email"}) {
      rango += " WHEN " + std::string(campo) + "_plegado" + like + " THEN " + std::to_string(n++);
    }
    for (const char* campo : {"nombre", "nro_id", "contacto", "email"}) {
      rango += " WHEN " + std::string(campo) + "_plegado" + like + " THEN 4";
    }
    DbParams params;
    for (int i = 0; i < 4; ++i) params.emplace_back(p + "%");
    for (int i = 0; i < 4; ++i) params.emplace_back("%" + p + "%");
    std::map<std::string, Fila> actual;
    for (const DbRecord& r : sql("SELECT id, nombre, usuario, fecha_registro, estado, contacto, " +
                                     rango + " ELSE 5 END AS rango FROM historia_clinica",
                                 params)) {
      const DbValue& u = r["usuario"];
      if (!is_admin && (!usuario || u.text_or("") != *usuario)) continue;
      Fila f{r["fecha_registro"].text_or(""), r["id"].as_int(), r["estado"].text_or(""),
             r["contacto"].text_or(""), static_cast<int>(r["rango"].as_int())};
      const std::string nombre = r["nombre"].as_text();
      auto it = actual.find(nombre);
      if (it == actual.end() ||
          std::tie(f.fecha, f.id) > std::tie(it->second.fecha, it->second.id)) {
        actual[nombre] = f;
      }
    }
    return actual;
  }

  // (nombre, ultima_consulta, contacto) of the expected list: the current
  // records kept when in `estado`, by name in byte order.
  std::vector<std::tuple<std::string, std::string, std::string>> esperado(
      const std::optional<std::string>& usuario, bool is_admin, const std::string& estado) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& [nombre, f] : actuales(usuario, is_admin)) {  // std::map: byte order
      if (f.estado == estado) out.emplace_back(nombre, f.fecha, f.contacto);
    }
    return out;
  }

  // The same for a search: the current records in `estado` that are hits,
  // by rank, then by name.
  std::vector<std::tuple<std::string, std::string, std::string>> hallazgos_esperados(
      const std::string& busqueda, const std::optional<std::string>& usuario, bool is_admin,
      const std::string& estado) {
    std::vector<std::tuple<int, std::string, std::string, std::string>> hits;
    for (const auto& [nombre, f] : actuales(usuario, is_admin, busqueda)) {
      if (f.estado == estado && f.rango < 5)
        hits.emplace_back(f.rango, nombre, f.fecha, f.contacto);
    }
    std::sort(hits.begin(), hits.end());
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& [rango, nombre, fecha, contacto] : hits)
      out.emplace_back(nombre, fecha, contacto);
    return out;
  }

  static std::vector<std::tuple<std::string, std::string, std::string>> filas(
      const std::vector<DbRecord>& lista) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const DbRecord& r : lista) {
      out.emplace_back(r["nombre"].text_or(""), r["ultima_consulta"].text_or(""),
                       r["contacto"].text_or(""));
    }
    return out;
  }
};

TEST_P(ListadoTest, ListingAndPagesFollowTheCurrentRecords) {
  const struct {
    std::optional<std::string> usuario;
    bool is_admin;
    std::string estado;
  } cases[] = {
      {std::nullopt, true, "activo"},    {"dra", true, "activo"},
      {std::nullopt, true, "exportado"}, {"dra", false, "activo"},
      {"dr", false, "exportado"},        {"tercero", false, "activo"},
      {"nadie", false, "activo"},        {std::nullopt, false, "activo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usuario.value_or("(null)") + (c.is_admin ? " admin " : " ") + c.estado);
    const auto esperada = esperado(c.usuario, c.is_admin, c.estado);
    const std::vector<DbRecord> lista =
        patients().get_all_pacientes(target(), c.usuario, c.is_admin, c.estado);
    EXPECT_EQ(filas(lista), esperada);
    // The fixed shape holds the same values, field by field.
    const auto resumenes =
        patients().get_resumenes_pacientes(target(), c.usuario, c.is_admin, c.estado);
    ASSERT_EQ(resumenes.size(), lista.size());
    for (std::size_t i = 0; i < lista.size(); ++i) {
      const auto& r = resumenes[i];
      EXPECT_EQ(DbRecord({{"nombre", r.nombre},
                          {"nro_id", r.nro_id},
                          {"fecha_nac", r.fecha_nac},
                          {"sexo", r.sexo},
                          {"contacto", r.contacto},
                          {"email", r.email},
                          {"direccion", r.direccion},
                          {"contacto_familiar", r.contacto_familiar},
                          {"num_afiliado", r.num_afiliado},
                          {"ultima_consulta", r.ultima_consulta}}),
                lista[i]);
    }
    // Pages of 3 put back together give the list; each knows the length.
    std::vector<DbRecord> juntas;
    for (std::int64_t desde = 0; desde <= static_cast<std::int64_t>(esperada.size()); desde += 3) {
      const auto pagina =
          patients().get_pacientes_pagina(target(), c.usuario, c.is_admin, c.estado, desde, 3);
      EXPECT_EQ(pagina.total, static_cast<std::int64_t>(esperada.size()));
      EXPECT_LE(pagina.pacientes.size(), 3u);
      juntas.insert(juntas.end(), pagina.pacientes.begin(), pagina.pacientes.end());
    }
    EXPECT_EQ(filas(juntas), esperada);
  }
}

TEST_P(ListadoTest, PagesBeyondTheEndOrEmptyAreEmpty) {
  const auto total = static_cast<std::int64_t>(esperado(std::nullopt, true, "activo").size());
  ASSERT_GT(total, 0);
  for (const auto& [desde, cuantos] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {total, 10}, {total + 100, 10}, {0, 0}, {2, -5}}) {
    const auto p =
        patients().get_pacientes_pagina(target(), std::nullopt, true, "activo", desde, cuantos);
    EXPECT_EQ(p.total, total);
    EXPECT_TRUE(p.pacientes.empty()) << desde << " " << cuantos;
  }
  const auto primera =
      patients().get_pacientes_pagina(target(), std::nullopt, true, "activo", -4, 2);
  EXPECT_EQ(primera.pacientes.size(), 2u);  // a negative start is the first
  EXPECT_EQ(primera.pacientes[0].keys(),
            patients().get_all_pacientes(target(), std::nullopt, true).at(0).keys());
}

TEST_P(ListadoTest, SearchFindsTheCurrentRecordsThatMatch) {
  // Renames (one merging two patients, one onto an accented name), a single
  // record moved to another patient, and old records whose data no longer
  // holds: only current records may be found.
  ASSERT_TRUE(patients().actualizar_paciente(target(), "ana", "tercero",
                                             DbRecord{{"nombre", "Ana"}, {"contacto", "ana-t"}}));
  ASSERT_TRUE(patients().actualizar_paciente(target(), "Zoe", "dr",
                                             DbRecord{{"nombre", "Zoé Núñez"}, {"email", "ZN@x"}}));
  const auto viejos =
      sql("SELECT id FROM historia_clinica WHERE es_actual = 0 AND usuario = 'dra' ORDER BY id");
  ASSERT_GE(viejos.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t id = viejos[i]["id"].as_int();
    DbRecord r = *patients().get_consulta_by_id(target(), id);
    if (i == 0) r.set("contacto", "viejo");
    if (i == 1) r.set("nombre", "Bea");
    ASSERT_TRUE(patients().actualizar_consulta(target(), id, r));
  }
  paciente("Álvaro", "dr", {{"nro_id", "A-77"}, {"email", "alvaro@x"}}, "2026-03-10 10:00:00");

  const struct {
    std::optional<std::string> usuario;
    bool is_admin;
    std::string estado;
  } alcances[] = {
      {"dra", false, "activo"},        {"dr", false, "activo"},
      {"tercero", false, "activo"},    {"dr", false, "exportado"},
      {std::nullopt, true, "activo"},  {std::nullopt, true, "exportado"},
      {std::nullopt, false, "activo"},
  };
  const char* busquedas[] = {"a",   "ANA", "álvaro", "ñandu", "paz", "luis  paz", "viejo",
                             "0dr", "zn@", "a-7",    "%",     "_n",  "nadie",     "\\"};
  for (const auto& c : alcances) {
    for (const char* q : busquedas) {
      SCOPED_TRACE(std::string(q) + " " + c.usuario.value_or("(null)") +
                   (c.is_admin ? " admin " : " ") + c.estado);
      EXPECT_EQ(filas(patients().search_pacientes(target(), q, c.usuario, c.is_admin, c.estado)),
                hallazgos_esperados(q, c.usuario, c.is_admin, c.estado));
    }
  }
  // Not vacuous: the table finds old data nowhere, and finds what is current.
  EXPECT_TRUE(hallazgos_esperados("viejo", "dra", false, "activo").empty());
  EXPECT_FALSE(hallazgos_esperados("ñandu", std::nullopt, true, "activo").empty());
  EXPECT_FALSE(hallazgos_esperados("zn@", "dr", false, "activo").empty());
}

ORVALIS_BOTH_BACKENDS(ListadoTest);

// An administrator's list long enough to be read in parts on PostgreSQL
// (several connections under one snapshot) gives the rows, nulls and order
// of the one statement, also where names differ only in case, accents or
// blanks at the parts' edges, and leaves out the other state.
class ListadoLargoTest : public RecordsTest {};

TEST_P(ListadoLargoTest, AdministratorsLongListIsTheOneStatementsRows) {
  const char* const prefijos[] = {"Ana",   "ana", "Álvaro", "alvaro", "Luis  Paz", "Luis Paz",
                                  "Ñandú", "Zoe", "zoe",    "Émile",  "",          "  "};
  std::string nombres;
  for (const char* p : prefijos) nombres += std::string(nombres.empty() ? "'" : ", '") + p + "'";
  sql("INSERT INTO resumen_pacientes (estado, nombre, nro_id, email, ultima_consulta) SELECT "
      "CASE WHEN g % 97 = 0 THEN 'exportado' ELSE 'activo' END, (ARRAY[" +
      nombres +
      "])[g % 12 + 1] || ' ' || lpad(g::text, 6, '0'), CASE WHEN g % 5 = 0 THEN NULL ELSE 'id' "
      "|| g END, 'p' || g || '@x', '2026-01-01' FROM generate_series(1, 40000) g");
  sql("ANALYZE resumen_pacientes");
  // Not vacuous: the statistics ask for parts.
  ASSERT_GE(sql("SELECT reltuples::bigint AS n FROM pg_class WHERE relname = "
                "'resumen_pacientes'")
                .at(0)["n"]
                .as_int(),
            32000);
  ASSERT_EQ(sql("SELECT count(*) AS n FROM pg_stats WHERE tablename = 'resumen_pacientes' AND "
                "attname = 'nombre' AND histogram_bounds IS NOT NULL")
                .at(0)["n"]
                .as_int(),
            1);

  const std::vector<DbRecord> esperado =
      sql("SELECT nombre, nro_id, fecha_nac, sexo, contacto, email, direccion, contacto_familiar, "
          "num_afiliado, ultima_consulta FROM resumen_pacientes WHERE estado = 'activo' ORDER BY "
          "nombre");
  const std::vector<DbRecord> lista = patients().get_all_pacientes(target(), std::nullopt, true);
  ASSERT_EQ(lista.size(), esperado.size());
  EXPECT_TRUE(lista == esperado);
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, ListadoLargoTest, ::testing::Values(Backend::kPostgresql),
                         testing::backend_param_name);

}  // namespace
}  // namespace orvalis
