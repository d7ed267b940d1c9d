// The stored current-record markers and the administrator's summary rows
// against the plain reading of the rule (the newest record by time, then
// id, of each (owner, name) and of each name), after every kind of write the
// program and its tools make, on both backends; and the filling of a
// database whose markers and summaries were never kept.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "clinical/patient_records.h"
#include "clinical/records_fixture.h"

namespace orvalis {
namespace {

using testing::RecordsTest;

class MarcasActualesTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Shared names across owners, several records per patient, and records
    // of the same second, where the id decides.
    ana_dra_ = paciente("Ana", "dra", {}, "2026-03-01 10:00:00");
    consulta("Ana", "dra", {}, "2026-03-02 10:00:00");
    ana_dra_ultima_ = consulta("Ana", "dra", {}, "2026-03-02 10:00:00");
    paciente("Ana", "dr", {}, "2026-03-03 10:00:00");
    paciente("Bea", "dr", {}, "2026-03-01 10:00:00");
    bea_vieja_ = consulta("Bea", "dr", {}, "2026-02-01 10:00:00");
    paciente("Ciro", "dra", {}, "2026-03-05 10:00:00");
    consulta("Ciro", "dr", {}, "2026-03-04 10:00:00");
  }

  using Marcas = std::pair<std::set<std::int64_t>, std::set<std::int64_t>>;

  // The ids marked (es_actual, es_actual_nombre) as stored.
  Marcas marcadas() {
    Marcas m;
    for (const DbRecord& r : sql("SELECT id, es_actual, es_actual_nombre FROM historia_clinica")) {
      if (r["es_actual"].as_int() == 1) m.first.insert(r["id"].as_int());
      if (r["es_actual_nombre"].as_int() == 1) m.second.insert(r["id"].as_int());
    }
    return m;
  }

  // The ids the rule gives, worked out from every record.
  Marcas esperadas() {
    using Clave = std::tuple<std::string, std::int64_t>;  // (time, id): the newest is the largest
    std::map<std::pair<std::string, std::string>, Clave> por_paciente;
    std::map<std::string, Clave> por_nombre;
    for (const DbRecord& r :
         sql("SELECT id, nombre, usuario, fecha_registro FROM historia_clinica")) {
      const Clave c{r["fecha_registro"].as_text(), r["id"].as_int()};
      const std::string nombre = r["nombre"].as_text();
      auto& p = por_paciente[{r["usuario"].as_text(), nombre}];
      p = std::max(p, c);
      auto& n = por_nombre[nombre];
      n = std::max(n, c);
    }
    Marcas m;
    for (const auto& [k, c] : por_paciente) m.first.insert(std::get<1>(c));
    for (const auto& [k, c] : por_nombre) m.second.insert(std::get<1>(c));
    return m;
  }

  // The summary rows as stored, by name.
  std::map<std::string, DbRecord> resumenes() {
    std::map<std::string, DbRecord> m;
    for (DbRecord& r :
         sql("SELECT " + std::string(kResumen) + ", ultima_consulta FROM resumen_pacientes")) {
      const std::string nombre = r["nombre"].as_text();
      m.emplace(nombre, std::move(r));
    }
    return m;
  }

  // The summary rows the rule gives: each name's newest record, unless its
  // estado is null.
  std::map<std::string, DbRecord> resumenes_esperados() {
    std::map<std::string, std::pair<std::tuple<std::string, std::int64_t>, DbRecord>> newest;
    for (DbRecord& r : sql("SELECT id, " + std::string(kResumen) +
                           ", fecha_registro AS ultima_consulta FROM historia_clinica")) {
      const std::tuple<std::string, std::int64_t> c{r["ultima_consulta"].as_text(),
                                                    r["id"].as_int()};
      auto [it, nuevo] = newest.try_emplace(r["nombre"].as_text());
      if (!nuevo && it->second.first > c) continue;
      r.erase("id");
      it->second = {c, std::move(r)};
    }
    std::map<std::string, DbRecord> m;
    for (auto& [nombre, fila] : newest) {
      if (!fila.second["estado"].is_null()) m.emplace(nombre, std::move(fila.second));
    }
    return m;
  }

  // PostgreSQL's search rows as stored, and as the stored markers give them
  // (the markers themselves are checked against the rule apart); both
  // empty on SQLite, which keeps no such table.
  std::vector<DbRecord> hallazgos(bool esperados) {
    if (!is_pg()) return {};
    return sql(std::string("SELECT ") + kHallazgo + " FROM " +
               (esperados ? "historia_clinica WHERE es_actual = 1 OR es_actual_nombre = 1"
                          : "hallazgos_pacientes") +
               " ORDER BY id");
  }

  static constexpr char kHallazgo[] =
      "id, es_actual, es_actual_nombre, usuario, estado, nombre_plegado, nro_id_plegado, "
      "contacto_plegado, email_plegado, nombre, nro_id, contacto, email, fecha_registro";

  static constexpr char kResumen[] =
      "estado, nombre, nro_id, fecha_nac, sexo, contacto, email, direccion, contacto_familiar, "
      "num_afiliado";

  DbRecord datos_personales(const std::string& nombre) {
    return DbRecord{{"nombre", nombre}, {"contacto", "555"}, {"email", "x@example.com"}};
  }

  std::int64_t ana_dra_ = 0, ana_dra_ultima_ = 0, bea_vieja_ = 0;
};

TEST_P(MarcasActualesTest, EveryWriteLeavesTheMarksOnTheNewestRecords) {
  ASSERT_EQ(marcadas(), esperadas());
  ASSERT_EQ(resumenes(), resumenes_esperados());
  const std::vector<std::pair<std::string, std::function<void()>>> escrituras = {
      {"a new patient", [&] { paciente("Dora", "dra"); }},
      {"a new consultation of a patient",
       [&] { consulta("Bea", "dr", {}, "2026-03-01 10:00:00"); }},
      {"an old record moved to the newest time", [&] { fijar_fecha(bea_vieja_, "2026-04-01"); }},
      {"the current record moved to the oldest time",
       [&] { fijar_fecha(ana_dra_ultima_, "2020-01-01 00:00:00"); }},
      {"one record renamed to another patient",
       [&] {
         auto r = patients().get_consulta_by_id(target(), ana_dra_);
         ASSERT_TRUE(r.has_value());
         r->set("nombre", "Ciro");
         ASSERT_TRUE(patients().actualizar_consulta(target(), ana_dra_, *r));
       }},
      {"a patient renamed",
       [&] { patients().actualizar_paciente(target(), "Ana", "dr", datos_personales("Eva")); }},
      {"a patient renamed onto another (merged)",
       [&] { patients().actualizar_paciente(target(), "Eva", "dr", datos_personales("Bea")); }},
      {"personal data rewritten under the same name",
       [&] { patients().actualizar_paciente(target(), "Bea", "dr", datos_personales("Bea")); }},
      {"a patient archived",
       [&] { EXPECT_GT(patients().archivar_paciente(target(), "Ciro", "dra"), 0); }},
      {"the current record's contact changed alone",
       [&] {
         sql("UPDATE historia_clinica SET contacto = '777' WHERE id = "
             "(SELECT id FROM historia_clinica WHERE nombre = 'Ciro' ORDER BY fecha_registro "
             "DESC, id DESC LIMIT 1)");
       }},
      {"an older record's data changed",
       [&] {
         sql("UPDATE historia_clinica SET email = 'viejo@example.com' WHERE id = ?", {bea_vieja_});
       }},
      {"every state of a name cleared",
       [&] { sql("UPDATE historia_clinica SET estado = NULL WHERE nombre = 'Ciro'"); }},
      {"a state given back",
       [&] {
         sql("UPDATE historia_clinica SET estado = 'activo' WHERE nombre = 'Ciro' AND usuario = "
             "'dr'");
       }},
      {"studies attached", [&] { patients().actualizar_estudios(target(), bea_vieja_, "a.pdf"); }},
      {"the current record deleted",
       [&] {
         const auto actual =
             sql("SELECT id FROM historia_clinica WHERE nombre = 'Bea' AND usuario = 'dr' ORDER BY "
                 "fecha_registro DESC, id DESC LIMIT 1");
         ASSERT_TRUE(patients().eliminar_consulta(target(), actual.at(0)["id"].as_int()));
       }},
      {"a record given to another owner",
       [&] { sql("UPDATE historia_clinica SET usuario = 'dra' WHERE id = ?", {bea_vieja_}); }},
      {"several records copied in one statement",
       [&] {
         sql("INSERT INTO historia_clinica (nombre, fecha_registro, usuario, estado) SELECT "
             "nombre, fecha_registro, 'tercero', estado FROM historia_clinica");
       }},
      {"several patients renamed in one statement",
       [&] { sql("UPDATE historia_clinica SET nombre = 'Fe' WHERE usuario = 'tercero'"); }},
      {"a patient deleted",
       [&] { EXPECT_TRUE(patients().eliminar_paciente(target(), "Ciro", "dr").eliminado); }},
      {"every record of a name deleted in one statement",
       [&] { sql("DELETE FROM historia_clinica WHERE nombre = 'Fe'"); }},
  };
  for (const auto& [que, escribir] : escrituras) {
    escribir();
    ASSERT_FALSE(HasFatalFailure()) << que;
    EXPECT_EQ(marcadas(), esperadas()) << "after " << que;
    EXPECT_EQ(resumenes(), resumenes_esperados()) << "after " << que;
    EXPECT_EQ(hallazgos(false), hallazgos(true)) << "after " << que;
  }
}

TEST_P(MarcasActualesTest, WritersOfOneNameAtOnceLeaveOneSummaryRowAndOneMarkEach) {
  // Each writer's transaction sees the others' records only once they have
  // committed: the upkeep must wait for them, or two would both keep a row.
  std::vector<std::thread> escritores;
  std::atomic<int> fallos{0};
  for (int t = 0; t < 6; ++t) {
    escritores.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        try {
          DbRecord datos{{"nombre", "Dora"}, {"usuario", "medico" + std::to_string(t % 3)}};
          if (!patients().crear_consulta(target(), datos)) ++fallos;
        } catch (const std::exception&) {
          ++fallos;
        }
      }
    });
  }
  for (std::thread& e : escritores) e.join();
  EXPECT_EQ(fallos.load(), 0);
  EXPECT_EQ(marcadas(), esperadas());
  EXPECT_EQ(resumenes(), resumenes_esperados());
  EXPECT_EQ(hallazgos(false), hallazgos(true));
}

TEST_P(MarcasActualesTest, ADatabaseWhoseMarksWereNeverKeptIsFilledOnItsFirstUse) {
  // As an older version leaves it: no triggers, every marker at its default.
  for (const char* t : {"hc_actual_alta", "hc_actual_baja", "hc_actual_cambio", "hc_resumen_alta",
                        "hc_resumen_baja", "hc_resumen_cambio"})
    sql(std::string("DROP TRIGGER ") + t + (is_pg() ? " ON historia_clinica" : ""));
  sql("DROP TABLE resumen_pacientes");
  if (is_pg()) {
    for (const char* t : {"hc_hallazgos_alta", "hc_hallazgos_baja", "hc_hallazgos_cambio"})
      sql(std::string("DROP TRIGGER ") + t + " ON historia_clinica");
    sql("DROP TABLE hallazgos_pacientes");
  }
  sql("UPDATE historia_clinica SET es_actual = 0, es_actual_nombre = 0");
  consulta("Bea", "dr", {}, "2026-05-01 10:00:00");  // written while nothing keeps the marks

  ClinicalDb nuevo(config());  // a new process: its first use upgrades the schema
  PatientRecords registros(nuevo);
  EXPECT_EQ(nombres(registros.get_all_pacientes(target(), "dr")),
            (std::vector<std::string>{"Ana", "Bea", "Ciro"}));
  EXPECT_EQ(nombres(registros.get_all_pacientes(target(), std::nullopt, true)),
            (std::vector<std::string>{"Ana", "Bea", "Ciro"}));
  EXPECT_EQ(marcadas(), esperadas());
  EXPECT_EQ(resumenes(), resumenes_esperados());
  EXPECT_EQ(hallazgos(false), hallazgos(true));
  EXPECT_EQ(registros.search_pacientes(target(), "bea", "dr").size(), 1u);
  consulta("Bea", "dr", {}, "2026-06-01 10:00:00");  // and they are kept again
  EXPECT_EQ(marcadas(), esperadas());
  EXPECT_EQ(resumenes(), resumenes_esperados());
  EXPECT_EQ(hallazgos(false), hallazgos(true));
}

TEST_P(MarcasActualesTest, AnOlderPostgresqlRowTriggerIsReplacedNotKeptBesideTheNewOnes) {
  if (!is_pg()) return;  // SQLite's triggers kept their names
  // As the previous version left it: one row trigger for inserts and
  // deletions, which would otherwise keep marking every row a second time.
  sql("DROP TRIGGER hc_actual_alta ON historia_clinica");
  sql("DROP TRIGGER hc_actual_baja ON historia_clinica");
  sql("CREATE TRIGGER hc_actual_alta_baja AFTER INSERT OR DELETE ON historia_clinica FOR EACH ROW "
      "EXECUTE FUNCTION hc_actual_disparo()");

  ClinicalDb nuevo(config());
  PatientRecords registros(nuevo);
  EXPECT_EQ(nombres(registros.get_all_pacientes(target(), "dr")),
            (std::vector<std::string>{"Ana", "Bea", "Ciro"}));
  EXPECT_TRUE(sql("SELECT tgname FROM pg_trigger WHERE tgname = 'hc_actual_alta_baja'").empty());
  consulta("Bea", "dr", {}, "2026-06-01 10:00:00");
  EXPECT_EQ(marcadas(), esperadas());
}

ORVALIS_BOTH_BACKENDS(MarcasActualesTest);

}  // namespace
}  // namespace orvalis
