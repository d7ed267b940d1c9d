// Shared by the migration tests: a desktop data directory written through
// the records' own operations, a throwaway PostgreSQL database as the
// clinic's hosted database, and reading whole tables of either side.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clinical/appointment_records.h"
#include "clinical/patient_records.h"
#include "clinical/study_files.h"
#include "data/clinical_db.h"
#include "migration/clinic_migration.h"
#include "shell/text_util.h"
#include "support/pg_test_db.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orvalis::testing {

// One desktop installation: its data directory, its session key (what
// names the installation as an origin) and its record stores.
class Desktop {
 public:
  explicit Desktop(const std::string& clave = "clave-del-escritorio")
      : config_(test_config(dir_.path())),
        db_(config_),
        patients_(db_),
        appointments_(db_),
        studies_(db_, dir_.path() / "uploads" / "estudios") {
    write_private_file(dir_.path() / ".secret_key", clave);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  const ClinicalDb& db() const { return db_; }
  const PatientRecords& patients() const { return patients_; }
  const AppointmentRecords& appointments() const { return appointments_; }
  const StudyFiles& studies() const { return studies_; }
  // The main file; with a clinic, its tenant file.
  DbTarget target(const std::optional<std::string>& clinica = std::nullopt) const {
    return DbTarget::none().with_clinica(clinica);
  }

  std::int64_t consulta(const std::string& nombre, DbRecord datos = {},
                        const std::optional<std::string>& clinica = std::nullopt) const {
    datos.set("nombre", nombre);
    if (!datos.find("usuario")) datos.set("usuario", "ana");
    return patients_.crear_consulta(target(clinica), datos).value_or(0);
  }

 private:
  TempDir dir_;
  Config config_;
  ClinicalDb db_;
  PatientRecords patients_;
  AppointmentRecords appointments_;
  StudyFiles studies_;
};

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_PG();
    pg_ = std::make_unique<PgTestDatabase>();
  }

  MigrationOptions opciones(const Desktop& d, bool merge = false) const {
    MigrationOptions o;
    o.desde = d.dir();
    o.hacia = pg_->uri();
    o.uploads = uploads_.path() / "uploads";
    o.merge = merge;
    return o;
  }
  // Runs the migration with plain progress lines kept in progreso_.
  MigrationReport migrar(const MigrationOptions& o) {
    progreso_.str("");
    MigrationProgress progress(progreso_, false);
    return migrate_clinic(o, progress);
  }
  MigrationReport migrar(const Desktop& d, bool merge = false) {
    return migrar(opciones(d, merge));
  }

  // Every row of a table, by id, as "column=value" texts (NULL for null).
  static std::vector<std::string> filas(CompatConnection& conn, const std::string& sql) {
    std::vector<std::string> out;
    CompatCursor cur = conn.execute(sql);
    while (auto row = cur.fetchone()) {
      std::string texto;
      for (std::size_t i = 0; i < cur.description().size(); ++i) {
        texto +=
            cur.description()[i] + "=" + ((*row)[i].is_null() ? "NULL" : (*row)[i].text_or(""));
        texto += ";";
      }
      out.push_back(texto);
    }
    return out;
  }
  std::vector<std::string> en_destino(const std::string& sql) const {
    return get_postgresql_connection(pg_->dsn(),
                                     [&](CompatConnection& conn) { return filas(conn, sql); });
  }
  static std::vector<std::string> en_escritorio(const Desktop& d, const std::string& sql,
                                                const std::optional<std::string>& clinica = {}) {
    return d.db().get_connection(d.target(clinica),
                                 [&](CompatConnection& conn) { return filas(conn, sql); });
  }
  std::int64_t contar(const std::string& sql) const {
    return get_postgresql_connection(pg_->dsn(), [&](CompatConnection& conn) {
      auto row = conn.execute(sql).fetchone();
      return row ? (*row)[0].int_or(-1) : -1;
    });
  }
  void en_destino_ejecutar(const std::string& sql, const DbParams& params = {}) const {
    get_postgresql_connection(pg_->dsn(),
                              [&](CompatConnection& conn) { conn.execute(sql, params); });
  }
  std::filesystem::path estudios_destino() const {
    return uploads_.path() / "uploads" / "estudios";
  }

  static const TablaMigrada& tabla(const MigrationReport& r, const std::string& nombre) {
    for (const TablaMigrada& t : r.tablas) {
      if (t.tabla == nombre) return t;
    }
    throw std::out_of_range(nombre);
  }

  std::unique_ptr<PgTestDatabase> pg_;
  TempDir uploads_;  // the hosted server's data directory
  std::ostringstream progreso_;
};

}  // namespace orvalis::testing
