#include "data/tenant_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "data/db_backend.h"
#include "shell/fernet.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

class TenantRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tenant_registry_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_.DATA_DIR = dir_;
    config_.DATABASE_BACKEND = "sqlite";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / ".rpi_registry.db"; }

  // The stored text of one column, read past the registry.
  std::optional<std::string> raw(const std::string& sql, const DbParams& params = {}) {
    return get_sqlite_connection(file(), [&](CompatConnection& conn) {
      auto row = conn.execute(sql, params).fetchone();
      return row ? (*row)[0].text_opt() : std::nullopt;
    });
  }

  void exec_raw(const std::string& sql) {
    get_sqlite_connection(file(), [&](CompatConnection& conn) { conn.execute(sql); });
  }

  fs::path dir_;
  Config config_;
  SecretSealer sealer_{Fernet::generate_key(), dir_};
};

constexpr const char* kDsnA = "postgresql://clinica:s3cr3t-A@db.example:5432/clinica_a";
constexpr const char* kDsnB = "postgresql://clinica:s3cr3t-B@db.example:5432/clinica_b";

TEST_F(TenantRegistryTest, GuardarRpiStoresKeepsOrReplacesTheSealedDsn) {
  TenantRegistry reg(config_, sealer_);
  reg.guardar_rpi("tok1", "c1", "Sala", "Sala de espera", "dra.gomez");
  auto e = reg.obtener_rpi("tok1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->clinica_id, "c1");
  EXPECT_EQ(e->nombre_visible, "Sala de espera");
  EXPECT_EQ(e->medico_asignado, "dra.gomez");
  EXPECT_EQ(e->dsn, std::nullopt);
  EXPECT_EQ(e->vpn_ip, std::nullopt);
  EXPECT_TRUE(e->updated_at);

  reg.guardar_rpi("tok1", "c1", "Sala", "Sala", std::nullopt, kDsnA);
  EXPECT_EQ(reg.obtener_rpi("tok1")->dsn, kDsnA);
  const auto sealed = raw("SELECT dsn FROM rpi_registry WHERE token = 'tok1'");
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, kDsnA);

  // Without a dsn the stored sealed text stays byte for byte; the other
  // columns take the new values, nulls included.
  reg.guardar_rpi("tok1", "c2", "Otra", std::nullopt, std::nullopt, "");
  e = reg.obtener_rpi("tok1");
  EXPECT_EQ(raw("SELECT dsn FROM rpi_registry WHERE token = 'tok1'"), sealed);
  EXPECT_EQ(e->dsn, kDsnA);
  EXPECT_EQ(e->clinica_id, "c2");
  EXPECT_EQ(e->nombre, "Otra");
  EXPECT_EQ(e->nombre_visible, std::nullopt);
  EXPECT_EQ(e->medico_asignado, std::nullopt);

  reg.guardar_rpi("tok1", "c2", "Otra", std::nullopt, std::nullopt, kDsnB);
  EXPECT_EQ(reg.obtener_rpi("tok1")->dsn, kDsnB);
}

TEST_F(TenantRegistryTest, DeviceVpnAddressSurvivesRewritesAndMissingTokensAnswerFalse) {
  TenantRegistry reg(config_, sealer_);
  reg.guardar_rpi("tok1", "c1", "A");
  reg.guardar_rpi("tok2", "c2", "B");
  EXPECT_TRUE(reg.actualizar_vpn_ip("tok1", "10.8.0.7"));
  reg.guardar_rpi("tok1", "c1", "A renombrado");
  EXPECT_EQ(reg.obtener_rpi("tok1")->vpn_ip, "10.8.0.7");
  EXPECT_EQ(reg.listar_vpn_ips(), std::vector<std::string>{"10.8.0.7"});

  EXPECT_FALSE(reg.actualizar_vpn_ip("nadie", "10.8.0.9"));
  EXPECT_FALSE(reg.eliminar_rpi("nadie"));
  EXPECT_EQ(reg.obtener_rpi("nadie"), std::nullopt);
  EXPECT_TRUE(reg.eliminar_rpi("tok1"));
  EXPECT_EQ(reg.obtener_rpi("tok1"), std::nullopt);
  EXPECT_TRUE(reg.listar_vpn_ips().empty());
  // Tokens are looked up whatever they are, the empty one included.
  reg.guardar_rpi("", "c3", "Sin token");
  EXPECT_TRUE(reg.obtener_rpi(""));
}

TEST_F(TenantRegistryTest, ClinicDsnReachesEveryDeviceOfThatClinicOnly) {
  TenantRegistry reg(config_, sealer_);
  reg.guardar_rpi("a1", "A", "a1");
  reg.guardar_rpi("a2", "A", "a2", std::nullopt, std::nullopt, kDsnB);
  reg.guardar_rpi("b1", "B", "b1", std::nullopt, std::nullopt, kDsnB);

  reg.actualizar_dsn_clinica("A", kDsnA);
  EXPECT_EQ(reg.obtener_rpi("a1")->dsn, kDsnA);
  EXPECT_EQ(reg.obtener_rpi("a2")->dsn, kDsnA);
  EXPECT_EQ(reg.obtener_rpi("b1")->dsn, kDsnB);
  // Sealed once: the clinic row and its devices hold the same text.
  const auto clinic_text = raw("SELECT dsn FROM clinica_dsn WHERE clinica_id = 'A'");
  EXPECT_EQ(raw("SELECT dsn FROM rpi_registry WHERE token = 'a1'"), clinic_text);
  EXPECT_EQ(raw("SELECT dsn FROM rpi_registry WHERE token = 'a2'"), clinic_text);

  // Empty or missing arguments never clear or write anything.
  reg.actualizar_dsn_clinica("A", "");
  reg.actualizar_dsn_clinica("A", std::nullopt);
  reg.actualizar_dsn_clinica("", kDsnB);
  EXPECT_EQ(raw("SELECT dsn FROM clinica_dsn WHERE clinica_id = 'A'"), clinic_text);
  EXPECT_EQ(raw("SELECT COUNT(*) FROM clinica_dsn"), "1");

  reg.actualizar_dsn_clinica("B", kDsnA);
  reg.actualizar_dsn_clinica("B", kDsnB);
  auto list = reg.listar_clinicas_dsn();
  std::sort(list.begin(), list.end(),
            [](const ClinicaDsn& x, const ClinicaDsn& y) { return x.clinica_id < y.clinica_id; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].clinica_id, "A");
  EXPECT_EQ(list[0].dsn, kDsnA);
  EXPECT_EQ(list[1].clinica_id, "B");
  EXPECT_EQ(list[1].dsn, kDsnB);
}

TEST_F(TenantRegistryTest, StaffRowsKeepTheirRoleWhenNoneIsGiven) {
  TenantRegistry reg(config_, sealer_);
  reg.guardar_staff("c1", "ana@x", "Dra. Ana", "3", "medico");
  reg.guardar_staff("c1", "ana@x", std::nullopt, "4");
  auto s = reg.obtener_staff("c1", "ana@x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->role, "medico");
  EXPECT_EQ(s->display_name, std::nullopt);
  EXPECT_EQ(s->consultorio, "4");
  reg.guardar_staff("c1", "ana@x", "Ana", "4", "admin");
  EXPECT_EQ(reg.obtener_staff("c1", "ana@x")->role, "admin");

  EXPECT_EQ(reg.obtener_staff("c1", "nadie@x"), std::nullopt);
  EXPECT_EQ(reg.obtener_staff("", "ana@x"), std::nullopt);
  EXPECT_EQ(reg.obtener_staff("c1", ""), std::nullopt);
  reg.guardar_staff("", "x@x", "X");
  reg.guardar_staff("c1", "", "X");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM staff_directory"), "1");
}

TEST_F(TenantRegistryTest, SeveralStaffRowsComeInTheOrderAskedWithGapsForTheMissing) {
  TenantRegistry reg(config_, sealer_);
  reg.guardar_staff("c1", "ana@x", "Dra. Ana", "3", "medico");
  reg.guardar_staff("c1", "beto@x", "Dr. Beto", std::nullopt, "medico");
  reg.guardar_staff("c2", "nadie@x", "De otra clínica", "9", "medico");
  const auto filas = reg.obtener_staff_varios("c1", {"beto@x", "nadie@x", "", "ana@x"});
  ASSERT_EQ(filas.size(), 4u);
  EXPECT_EQ(filas[0]->display_name, "Dr. Beto");
  EXPECT_EQ(filas[0]->consultorio, std::nullopt);
  EXPECT_EQ(filas[1], std::nullopt);  // only in another clinic
  EXPECT_EQ(filas[2], std::nullopt);
  EXPECT_EQ(filas[3]->consultorio, "3");
  const auto sin_clinica = reg.obtener_staff_varios("", {"ana@x"});
  ASSERT_EQ(sin_clinica.size(), 1u);
  EXPECT_EQ(sin_clinica[0], std::nullopt);
}

TEST_F(TenantRegistryTest, DoctorListHoldsExactMedicosInByteOrderWithNameFallback) {
  TenantRegistry reg(config_, sealer_);
  reg.guardar_staff("c1", "zoe@x", "Dra. Zoe", "1", "medico");
  reg.guardar_staff("c1", "Bruno@x", std::nullopt, "2", "medico");
  reg.guardar_staff("c1", "ana@x", "", "3", "medico");
  reg.guardar_staff("c1", "sec@x", "Sec", std::nullopt, "secretaria");
  reg.guardar_staff("c1", "mayus@x", "May", std::nullopt, "Medico");
  reg.guardar_staff("c1", "sinrol@x", "Sin rol");
  reg.guardar_staff("c2", "otro@x", "Otro", std::nullopt, "medico");

  const auto medicos = reg.listar_medicos_clinica("c1");
  ASSERT_EQ(medicos.size(), 3u);
  EXPECT_EQ(medicos[0].username, "Bruno@x");  // upper case sorts first in byte order
  EXPECT_EQ(medicos[0].display_name, "Bruno@x");
  EXPECT_EQ(medicos[1].username, "ana@x");
  EXPECT_EQ(medicos[1].display_name, "ana@x");
  EXPECT_EQ(medicos[2].display_name, "Dra. Zoe");
  EXPECT_TRUE(reg.listar_medicos_clinica("").empty());
}

TEST_F(TenantRegistryTest, BackupCredentialsAreSealedOpenedReplacedAndDeleted) {
  TenantRegistry reg(config_, sealer_);
  EXPECT_EQ(reg.obtener_backup_token(""), std::nullopt);
  EXPECT_EQ(reg.obtener_backup_token("c1"), std::nullopt);

  reg.guardar_backup_token("c1", "upload-token-1", "c2FsdA==", "a2V5LWRlcml2YWRh");
  auto b = reg.obtener_backup_token("c1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->clinica_id, "c1");
  EXPECT_EQ(b->token, "upload-token-1");
  EXPECT_EQ(b->kdf_salt, "c2FsdA==");
  EXPECT_EQ(b->clave_derivada, "a2V5LWRlcml2YWRh");
  EXPECT_EQ(raw("SELECT kdf_salt FROM backup_tokens"), "c2FsdA==");  // the salt is plain

  reg.guardar_backup_token("c1", "upload-token-2", "bnVldmE=", "");
  b = reg.obtener_backup_token("c1");
  EXPECT_EQ(b->token, "upload-token-2");
  EXPECT_EQ(b->kdf_salt, "bnVldmE=");
  EXPECT_EQ(b->clave_derivada, std::nullopt);
  EXPECT_EQ(raw("SELECT clave_derivada FROM backup_tokens"), std::nullopt);

  reg.guardar_backup_token("c1", "", "x", "y");  // guarded: nothing changes
  reg.guardar_backup_token("", "t", "x", "y");
  EXPECT_EQ(reg.obtener_backup_token("c1")->token, "upload-token-2");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM backup_tokens"), "1");

  reg.eliminar_backup_token("");
  EXPECT_TRUE(reg.obtener_backup_token("c1"));
  reg.eliminar_backup_token("c1");
  EXPECT_EQ(reg.obtener_backup_token("c1"), std::nullopt);
}

TEST_F(TenantRegistryTest, FileHoldsNoSecretInTheClearAndIsOwnerOnly) {
  {
    TenantRegistry reg(config_, sealer_);
    reg.guardar_rpi("tok1", "c1", "Sala", std::nullopt, std::nullopt, kDsnA);
    reg.actualizar_dsn_clinica("c2", kDsnB);
    reg.guardar_backup_token("c1", "upload-token-XYZ", "c2FsdA==", "clave-derivada-XYZ");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::string bytes;
  for (const char* suffix : {"", "-wal"}) {
    fs::path p = file();
    p += suffix;
    std::ifstream in(p, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  for (const char* secret :
       {"s3cr3t-A", "s3cr3t-B", "db.example", "upload-token-XYZ", "clave-derivada-XYZ"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TenantRegistryTest, PlainValuesFromBeforeSealingComeBackAsStored) {
  TenantRegistry reg(config_, sealer_);
  reg.guardar_rpi("tok1", "c1", "Sala");
  exec_raw(std::string("UPDATE rpi_registry SET dsn = '") + kDsnA + "'");
  EXPECT_EQ(reg.obtener_rpi("tok1")->dsn, kDsnA);
}

TEST_F(TenantRegistryTest, OlderFileGainsRoleColumnAndKeepsRows) {
  exec_raw(
      "CREATE TABLE staff_directory (clinica_id TEXT NOT NULL, username TEXT NOT NULL,"
      " display_name TEXT, consultorio TEXT, updated_at TEXT DEFAULT CURRENT_TIMESTAMP,"
      " PRIMARY KEY (clinica_id, username))");
  exec_raw(
      "INSERT INTO staff_directory (clinica_id, username, display_name, consultorio)"
      " VALUES ('c1', 'ana@x', 'Dra. Ana', '2'), ('c1', 'beto@x', 'Dr. Beto', '5')");
  exec_raw(
      "CREATE TABLE rpi_registry (token TEXT PRIMARY KEY, clinica_id TEXT NOT NULL, nombre TEXT,"
      " nombre_visible TEXT, medico_asignado TEXT, dsn TEXT, vpn_ip TEXT,"
      " updated_at TEXT DEFAULT CURRENT_TIMESTAMP)");
  exec_raw("INSERT INTO rpi_registry (token, clinica_id, nombre) VALUES ('viejo', 'c1', 'TV')");

  TenantRegistry reg(config_, sealer_);
  auto ana = reg.obtener_staff("c1", "ana@x");
  ASSERT_TRUE(ana);
  EXPECT_EQ(ana->display_name, "Dra. Ana");
  EXPECT_EQ(ana->role, std::nullopt);
  EXPECT_EQ(reg.obtener_rpi("viejo")->nombre, "TV");
  // Migrated rows have no role: not doctors until someone refreshes them.
  EXPECT_TRUE(reg.listar_medicos_clinica("c1").empty());
  reg.guardar_staff("c1", "beto@x", "Dr. Beto", "5", "medico");
  ASSERT_EQ(reg.listar_medicos_clinica("c1").size(), 1u);

  const auto columns = get_sqlite_connection(file(), [](CompatConnection& conn) {
    return conn.execute("SELECT name FROM pragma_table_info('staff_directory')").fetchall();
  });
  ASSERT_FALSE(columns.empty());
  EXPECT_EQ(columns.back()[0].text_or(""), "role");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM staff_directory"), "2");
}

TEST_F(TenantRegistryTest, BrokenFileFailsEachCallAndIsPreparedOnceRepaired) {
  {
    std::ofstream out(file(), std::ios::binary);
    out << std::string(4096, 'x');  // not a database
  }
  TenantRegistry reg(config_, sealer_);
  EXPECT_THROW(reg.obtener_rpi("t"), DbError);
  EXPECT_THROW(reg.guardar_staff("c1", "u", "U"), DbError);

  fs::remove(file());
  reg.guardar_staff("c1", "u", "U", std::nullopt, "medico");
  EXPECT_EQ(reg.listar_medicos_clinica("c1").size(), 1u);
}

TEST_F(TenantRegistryTest, ConcurrentFirstCallsPrepareOnceAndLoseNoWrite) {
  TenantRegistry reg(config_, sealer_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&reg, i] {
      reg.guardar_staff("c1", "medico" + std::to_string(i), std::nullopt, std::nullopt, "medico");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reg.listar_medicos_clinica("c1").size(), 8u);
}

}  // namespace
}  // namespace orvalis
