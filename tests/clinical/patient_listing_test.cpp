// The patient listing and its pages against a plain reading of the rules, on
// both backends: several owners (one of them empty), names shared across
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

  // (nombre, ultima_consulta, contacto) of the expected list, worked out
  // from every record: the newest (time, then id) of each patient, kept when
  // in `estado`, by name in byte order.
  std::vector<std::tuple<std::string, std::string, std::string>> esperado(
      const std::optional<std::string>& usuario, bool is_admin, const std::string& estado) {
    struct Fila {
      std::string fecha;
      std::int64_t id;
      std::string estado, contacto;
    };
    std::map<std::string, Fila> actual;
    for (const DbRecord& r : sql("SELECT id, nombre, usuario, fecha_registro, estado, contacto "
                                 "FROM historia_clinica")) {
      const DbValue& u = r["usuario"];
      if (!is_admin && (!usuario || u.text_or("") != *usuario)) continue;
      Fila f{r["fecha_registro"].text_or(""), r["id"].as_int(), r["estado"].text_or(""),
             r["contacto"].text_or("")};
      const std::string nombre = r["nombre"].as_text();
      auto it = actual.find(nombre);
      if (it == actual.end() ||
          std::tie(f.fecha, f.id) > std::tie(it->second.fecha, it->second.id)) {
        actual[nombre] = f;
      }
    }
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& [nombre, f] : actual) {  // std::map: byte order
      if (f.estado == estado) out.emplace_back(nombre, f.fecha, f.contacto);
    }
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

ORVALIS_BOTH_BACKENDS(ListadoTest);

}  // namespace
}  // namespace orvalis
