// Shared by the record tests: the record stores on the test's backend, and small
// helpers that write records and pin their times without waiting on the
// clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clinical/appointment_records.h"
#include "clinical/patient_records.h"
#include "data/backend_fixture.h"
#include "data/clinical_db.h"

namespace orvalis::testing {

class RecordsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = std::make_unique<ClinicalDb>(config());
    patients_ = std::make_unique<PatientRecords>(*db_);
    appointments_ = std::make_unique<AppointmentRecords>(*db_);
  }

  const ClinicalDb& db() const { return *db_; }
  const PatientRecords& patients() const { return *patients_; }
  const AppointmentRecords& appointments() const { return *appointments_; }
  const DbTarget& target() const { return target_; }

  // A patient-only record, then pinned at `fecha` when given.
  std::int64_t paciente(const std::string& nombre, const std::string& usuario, DbRecord extra = {},
                        const std::string& fecha = "") {
    extra.set("nombre", nombre);
    extra.set("usuario", usuario);
    auto id = patients().crear_paciente(target_, extra);
    EXPECT_TRUE(id.has_value());
    if (!fecha.empty()) fijar_fecha(*id, fecha);
    return id.value_or(0);
  }

  // A consultation record, then pinned at `fecha` when given.
  std::int64_t consulta(const std::string& nombre, const std::string& usuario, DbRecord extra = {},
                        const std::string& fecha = "") {
    extra.set("nombre", nombre);
    extra.set("usuario", usuario);
    auto id = patients().crear_consulta(target_, extra);
    EXPECT_TRUE(id.has_value());
    if (!fecha.empty()) fijar_fecha(*id, fecha);
    return id.value_or(0);
  }

  void fijar_fecha(std::int64_t id, const std::string& fecha) {
    sql("UPDATE historia_clinica SET fecha_registro = ? WHERE id = ?", {fecha, id});
  }

  // Runs one statement on the test's database; the rows it gives.
  std::vector<DbRecord> sql(const std::string& statement, const DbParams& params = {}) {
    return db().get_connection(target_, [&](CompatConnection& conn) {
      CompatCursor cur = conn.execute(statement, params);
      return cur.description().empty() ? std::vector<DbRecord>{} : to_records(cur.fetchall());
    });
  }

  std::int64_t count(const std::string& table) {
    return sql("SELECT COUNT(*) AS n FROM " + table).at(0)["n"].as_int();
  }

  static std::vector<std::string> nombres(const std::vector<DbRecord>& rows) {
    std::vector<std::string> out;
    for (const DbRecord& r : rows) out.push_back(r["nombre"].text_or("<null>"));
    return out;
  }

  std::unique_ptr<ClinicalDb> db_;
  std::unique_ptr<PatientRecords> patients_;
  std::unique_ptr<AppointmentRecords> appointments_;
  DbTarget target_ = DbTarget::none();
};

}  // namespace orvalis::testing
