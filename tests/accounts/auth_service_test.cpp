#include "accounts/auth_service.h"
#include "devices/device_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/password_hash.h"
#include "data/backend_fixture.h"
#include "shell/fernet.h"

namespace orvalis {
namespace {

using ::orvalis::testing::BackendTest;

// Made by Apache's htpasswd (another bcrypt implementation), cost 5.
constexpr const char* kForeignHash = "$2y$05$Biy2/rH8/rWrb0DyxkErreaifEJmTyXwF2cysvuv6Oh.TCYtyHEHy";
constexpr const char* kForeignPassword = "contraseña secreta";

class AuthServiceTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sealer_ = std::make_unique<SecretSealer>(Fernet::generate_key(), data_dir());
  }

  // A new store over the test's database (migrating it as at start-up).
  std::unique_ptr<AuthService> open_store() {
    log_.str("");
    return std::make_unique<AuthService>(config(), *sealer_, logger_);
  }
  // The display devices, kept in the store's database.
  std::unique_ptr<DeviceRecords> open_devices() {
    return std::make_unique<DeviceRecords>(config(), *sealer_, logger_);
  }

  // Statements past the store, on the database it uses.
  std::vector<ResultRow> raw(const std::string& sql, const DbParams& params = {}) {
    ConnectionOptions options;
    options.sqlite_path = config().USERS_DATABASE_PATH;
    return get_connection(config(), options, [&](CompatConnection& conn) {
      auto cur = conn.execute(sql, params);
      return cur.description().empty() ? std::vector<ResultRow>{} : cur.fetchall();
    });
  }
  std::string scalar(const std::string& sql, const DbParams& params = {}) {
    auto rows = raw(sql, params);
    return rows.empty() ? "<none>" : rows[0][0].text_or("<null>");
  }

  // An account written directly, with a cheap hash, for tests about
  // everything but hashing.
  void insert_account(const std::string& username, const DbValue& role, int es_admin = 0,
                      const DbValue& activo = 1, const DbValue& clinica_id = "default",
                      const DbValue& notas = nullptr, const std::string& hash = "") {
    raw("INSERT INTO usuarios (username, password_hash, es_admin, role, activo, fecha_registro,"
        " notas, clinica_id) VALUES (?, ?, ?, ?, ?, '2026-01-02 03:04:05', ?, ?)",
        {username, hash.empty() ? cheap_hash() : hash, es_admin, role, activo, notas, clinica_id});
  }
  const std::string& cheap_hash() {
    if (cheap_hash_.empty()) cheap_hash_ = hash_password("clave", 4);
    return cheap_hash_;
  }

  std::unique_ptr<SecretSealer> sealer_;
  std::ostringstream log_;
  Logger logger_{log_};
  std::string cheap_hash_;
};

TEST_P(AuthServiceTest, FreshStoreHoldsOnlyTheDefaultClinicAndLogsTheEmptyMigration) {
  auto store = open_store();
  auto devices = open_devices();
  const auto clinicas = store->listar_clinicas();
  ASSERT_EQ(clinicas.size(), 1u);
  EXPECT_EQ(clinicas[0].id, "default");
  EXPECT_EQ(clinicas[0].nombre, "Clínica Principal (Default)");
  EXPECT_TRUE(clinicas[0].fecha_registro);
  EXPECT_TRUE(store->listar_usuarios().empty());
  EXPECT_TRUE(devices->listar_rpis().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usuario_clinicas"), "0");
  const std::string expected =
      "Migrando usuarios a arquitectura Multi-Tenant...\nMigrados 0 usuarios exitosamente.\n";
  EXPECT_EQ(log_.str(), expected);

  // While no membership exists the migration runs at every start.
  store = open_store();
  EXPECT_EQ(log_.str(), expected);
  EXPECT_EQ(store->listar_clinicas().size(), 1u);
}

TEST_P(AuthServiceTest, CrearUsuarioValidatesRoleHashesAndRefusesDuplicates) {
  auto store = open_store();
  auto r = store->crear_usuario("ana", "x", "Admin");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Rol inválido. Debe ser: admin, medico o secretaria");

  r = store->crear_usuario("jefa", "clave-jefa", "admin", "La Jefa");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Usuario creado exitosamente");
  r = store->crear_usuario("doc", "clave-doc", "medico", "", std::nullopt, "norte", "3");
  EXPECT_TRUE(r.success);
  r = store->crear_usuario("doc", "otra", "secretaria");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "El usuario ya existe");

  const auto users = store->listar_usuarios();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].username, "doc");
  EXPECT_FALSE(users[0].es_admin);
  EXPECT_TRUE(users[0].activo);
  EXPECT_EQ(users[0].clinica_id, "norte");
  EXPECT_EQ(users[0].consultorio, "3");
  EXPECT_EQ(users[0].fecha_registro->size(), 19u);
  EXPECT_EQ(users[1].username, "jefa");
  EXPECT_TRUE(users[1].es_admin);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usuario_clinicas"), "0");

  const std::string hash = scalar("SELECT password_hash FROM usuarios WHERE username = 'jefa'");
  EXPECT_EQ(hash.substr(0, 7), "$2b$12$");
  const auto ok = store->verificar_credenciales("jefa", "clave-jefa");
  ASSERT_TRUE(ok.success);
  EXPECT_EQ(ok.message, "Acceso permitido");
  EXPECT_EQ(ok.user->role, "admin");
  EXPECT_TRUE(ok.user->is_admin);
  EXPECT_EQ(ok.user->display_name, "La Jefa");
}

TEST_P(AuthServiceTest, VerificarCredencialesAnswersEachCase) {
  auto store = open_store();
  insert_account("activa", "secretaria", 0, 1, "sur", "Recepción");
  insert_account("inactiva", "medico", 0, 0);
  insert_account("nula", "medico", 0, nullptr);
  insert_account("vieja_admin", "", 1, 1, nullptr);
  insert_account("viejo_medico", nullptr, 0, 1, "");
  insert_account("ajena", "medico", 0, 1, "default", nullptr, kForeignHash);
  insert_account("rota", "medico", 0, 1, "default", nullptr, "texto-plano");

  struct Case {
    const char* usuario;
    const char* password;
    bool success;
    const char* message;
  };
  const Case cases[] = {
      {"nadie", "clave", false, "Usuario o contraseña incorrectos"},
      {"activa", "mala", false, "Usuario o contraseña incorrectos"},
      {"inactiva", "mala", false, "Usuario inactivo. Contacte al administrador."},
      {"nula", "clave", false, "Usuario inactivo. Contacte al administrador."},
      {"ACTIVA", "clave", false, "Usuario o contraseña incorrectos"},
      {"activa", "clave", true, "Acceso permitido"},
      {"ajena", kForeignPassword, true, "Acceso permitido"},
      {"rota", "texto-plano", false, "Error al verificar credenciales"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usuario);
    const auto r = store->verificar_credenciales(c.usuario, c.password);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.user.has_value(), c.success);
  }
  EXPECT_NE(log_.str().find("Error en verificación: "), std::string::npos);

  const auto activa = store->verificar_credenciales("activa", "clave").user;
  EXPECT_EQ(activa->role, "secretaria");
  EXPECT_EQ(activa->clinica_id, "sur");
  EXPECT_EQ(activa->display_name, "Recepción");
  const auto admin = store->verificar_credenciales("vieja_admin", "clave").user;
  EXPECT_EQ(admin->role, "admin");
  EXPECT_TRUE(admin->is_admin);
  EXPECT_EQ(admin->clinica_id, "default");
  EXPECT_EQ(admin->display_name, "vieja_admin");
  const auto medico = store->verificar_credenciales("viejo_medico", "clave").user;
  EXPECT_EQ(medico->role, "medico");
  EXPECT_EQ(medico->clinica_id, "default");

  EXPECT_EQ(store->obtener_usuario_sin_verificar("vieja_admin")->role, "admin");
  EXPECT_EQ(store->obtener_usuario_sin_verificar("viejo_medico")->role, "medico");
  EXPECT_EQ(store->obtener_usuario_sin_verificar("nadie"), std::nullopt);
}

TEST_P(AuthServiceTest, SignOutTimesAreKeptPerUserAndOutliveTheStoreObject) {
  auto store = open_store();
  EXPECT_TRUE(store->sesiones_validas_desde("ana@example.com").is(ErrorCode::kNotFound));
  EXPECT_TRUE(store->cerrar_sesiones("ana@example.com", 1'790'000'000'123));
  EXPECT_TRUE(store->cerrar_sesiones("ana@example.com", 1'790'000'000'456));
  store = open_store();
  const auto desde = store->sesiones_validas_desde("ana@example.com");
  ASSERT_TRUE(desde.ok());
  EXPECT_EQ(desde.value(), 1'790'000'000'456);
  EXPECT_TRUE(store->sesiones_validas_desde("otro@example.com").is(ErrorCode::kNotFound));
}

TEST_P(AuthServiceTest, CambiarPasswordReplacesTheHash) {
  auto store = open_store();
  insert_account("doc", "medico");
  auto r = store->cambiar_password("nadie", "x");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Usuario no encontrado");
  r = store->cambiar_password("doc", "nueva clave");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Contraseña actualizada exitosamente");
  EXPECT_TRUE(store->verificar_credenciales("doc", "nueva clave").success);
  EXPECT_FALSE(store->verificar_credenciales("doc", "clave").success);
}

TEST_P(AuthServiceTest, ActualizarUsuarioChangesOnlyWhatIsGiven) {
  auto store = open_store();
  insert_account("doc", "medico");
  ASSERT_TRUE(
      store->asignar_usuario_clinica("doc", "default", "medico", std::nullopt, "1").success);
  ASSERT_TRUE(store->crear_clinica("norte", "Norte").success);
  ASSERT_TRUE(store->asignar_usuario_clinica("doc", "norte", "secretaria").success);

  auto r = store->actualizar_usuario("doc");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Nada que actualizar");
  r = store->actualizar_usuario("nadie", std::nullopt, "x");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Usuario no encontrado");

  r = store->actualizar_usuario("doc", std::nullopt, "Dr. Pérez");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Usuario actualizado exitosamente");
  auto memberships = store->obtener_clinicas_usuario("doc");
  ASSERT_EQ(memberships.size(), 2u);
  EXPECT_EQ(memberships[0].role, "medico");
  EXPECT_EQ(memberships[1].role, "secretaria");

  r = store->actualizar_usuario("doc", "admin", std::nullopt, "7");
  EXPECT_TRUE(r.success);
  const auto u = store->obtener_usuario("doc");
  EXPECT_TRUE(u->es_admin);
  EXPECT_EQ(u->role, "admin");
  EXPECT_EQ(u->notas, "Dr. Pérez");
  EXPECT_EQ(u->consultorio, "7");
  for (const auto& m : store->obtener_clinicas_usuario("doc")) {
    EXPECT_EQ(m.role, "admin");
    EXPECT_EQ(m.consultorio, "7");
  }
  ASSERT_TRUE(store->actualizar_usuario("doc", "medico").success);
  EXPECT_FALSE(store->obtener_usuario("doc")->es_admin);
}

TEST_P(AuthServiceTest, EliminarUsuarioProtectsAdminAndAlwaysDropsMemberships) {
  auto store = open_store();
  insert_account("admin", "admin", 1);
  insert_account("doc", "medico");
  ASSERT_TRUE(store->asignar_usuario_clinica("admin", "default", "admin").success);
  ASSERT_TRUE(store->asignar_usuario_clinica("doc", "default").success);
  ASSERT_TRUE(store->asignar_usuario_clinica("fantasma", "default").success);

  auto r = store->eliminar_usuario("admin");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "No se puede eliminar al administrador principal");
  EXPECT_TRUE(store->obtener_usuario("admin"));
  EXPECT_EQ(store->obtener_clinicas_usuario("admin").size(), 1u);

  r = store->eliminar_usuario("fantasma");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Usuario no encontrado");
  EXPECT_TRUE(store->obtener_clinicas_usuario("fantasma").empty());

  r = store->eliminar_usuario("doc");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Usuario eliminado correctamente");
  EXPECT_EQ(store->obtener_usuario("doc"), std::nullopt);
  EXPECT_TRUE(store->obtener_clinicas_usuario("doc").empty());
}

TEST_P(AuthServiceTest, ActivarUsuarioNamesTheNewState) {
  auto store = open_store();
  insert_account("doc", "medico");
  auto r = store->activar_usuario("doc", false);
  EXPECT_EQ(r.message, "Usuario desactivado exitosamente");
  EXPECT_FALSE(store->obtener_usuario("doc")->activo);
  r = store->activar_usuario("doc");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Usuario activado exitosamente");
  r = store->activar_usuario("nadie");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Usuario no encontrado");
}

TEST_P(AuthServiceTest, ListarMedicosHoldsActiveExactMedicosWithDisplayNames) {
  auto store = open_store();
  insert_account("zeta", "medico", 0, 1, "default", "Dr. Zeta");
  insert_account("alfa", "medico", 0, 1, "default", "");
  insert_account("baja", "medico", 0, 0);
  insert_account("mayus", "Medico");
  insert_account("sec", "secretaria");
  const auto medicos = store->listar_medicos();
  ASSERT_EQ(medicos.size(), 2u);
  EXPECT_EQ(medicos[0].username, "alfa");
  EXPECT_EQ(medicos[0].display_name, "alfa");
  EXPECT_EQ(medicos[1].display_name, "Dr. Zeta");
}

TEST_P(AuthServiceTest, ClinicsAreCreatedListedAndUpdatedWithNullsOrEmptyTexts) {
  auto store = open_store();
  auto r = store->crear_clinica("norte", "Norte");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Clínica creada exitosamente");
  r = store->crear_clinica("norte", "Otra");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Ya existe una clínica con ese ID");
  ASSERT_TRUE(store->crear_clinica("abc", "Austral").success);

  const auto list = store->listar_clinicas();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].nombre, "Austral");
  EXPECT_EQ(list[1].id, "default");
  EXPECT_EQ(list[2].id, "norte");
  EXPECT_EQ(list[2].direccion, std::nullopt);

  EXPECT_TRUE(store->actualizar_clinica("norte", "Norte II", "", ""));
  auto c = store->obtener_clinica("norte");
  EXPECT_EQ(c->nombre, "Norte II");
  EXPECT_EQ(c->direccion, "");
  EXPECT_EQ(c->telefono, "");
  EXPECT_TRUE(store->actualizar_clinica("norte", "Norte II", "Calle 1", "555"));
  EXPECT_TRUE(store->actualizar_clinica("norte", "Norte II"));
  c = store->obtener_clinica("norte");
  EXPECT_EQ(c->direccion, std::nullopt);
  EXPECT_EQ(c->telefono, std::nullopt);
  EXPECT_FALSE(store->actualizar_clinica("nadie", "X"));
  EXPECT_EQ(store->obtener_clinica("nadie"), std::nullopt);
}

TEST_P(AuthServiceTest, MembershipsAreWrittenOnceAndListedOnlyForExistingClinics) {
  auto store = open_store();
  ASSERT_TRUE(store->crear_clinica("norte", "Norte").success);
  auto r = store->asignar_usuario_clinica("sec", "norte", "secretaria", "doc", "2");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Asignación exitosa");
  r = store->asignar_usuario_clinica("sec", "norte", "medico");
  EXPECT_TRUE(r.success);
  ASSERT_TRUE(store->asignar_usuario_clinica("sec", "borrada").success);
  ASSERT_TRUE(store->asignar_usuario_clinica("sec", "default", "admin").success);

  const auto m = store->obtener_clinicas_usuario("sec");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "norte");
  EXPECT_EQ(m[0].nombre, "Norte");
  EXPECT_EQ(m[0].role, "medico");
  EXPECT_EQ(m[0].medico_asignado, std::nullopt);
  EXPECT_EQ(m[0].consultorio, std::nullopt);
  EXPECT_EQ(m[1].id, "default");
  EXPECT_EQ(m[1].role, "admin");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usuario_clinicas WHERE username = 'sec'"), "3");
}

TEST_P(AuthServiceTest, ConcurrentAssignmentsOfOneMembershipAllSucceedIntoOneRow) {
  auto store = open_store();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&store, &ok, i] {
      const auto r =
          store->asignar_usuario_clinica("sec", "default", "secretaria", "doc" + std::to_string(i));
      if (r.success) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usuario_clinicas WHERE username = 'sec'"), "1");
}

TEST_P(AuthServiceTest, DevicesGetUrlSafeTokensAndSealedPasswords) {
  auto store = open_store();
  auto devices = open_devices();
  const auto plain = devices->crear_rpi("Sala", "default");
  ASSERT_TRUE(plain.success);
  EXPECT_EQ(plain.value.size(), 16u);
  EXPECT_EQ(plain.value.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto d = devices->get_rpi_by_token(plain.value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nombre_visible, "Sala");
  EXPECT_EQ(d->ssh_pass, std::nullopt);
  EXPECT_EQ(d->ultima_conexion, std::nullopt);
  EXPECT_EQ(d->fecha_registro->size(), 19u);

  const auto withpass =
      devices->crear_rpi("TV 2", "norte", "doc", "10.8.0.4", "pi", "contraseña-ssh");
  ASSERT_TRUE(withpass.success);
  EXPECT_NE(withpass.value, plain.value);
  const std::string stored = scalar("SELECT ssh_pass FROM rpis WHERE token = ?", {withpass.value});
  EXPECT_EQ(stored.find("contraseña-ssh"), std::string::npos);
  d = devices->get_rpi_by_token(withpass.value);
  EXPECT_EQ(d->ssh_pass, "contraseña-ssh");
  EXPECT_EQ(d->vpn_ip, "10.8.0.4");
  EXPECT_EQ(d->medico_asignado, "doc");

  // A password stored before sealing existed is handed out as stored.
  raw("UPDATE rpis SET ssh_pass = 'vieja' WHERE token = ?", {plain.value});
  EXPECT_EQ(devices->get_rpi_by_token(plain.value)->ssh_pass, "vieja");

  EXPECT_EQ(devices->listar_rpis().size(), 2u);
  EXPECT_EQ(devices->listar_rpis(std::string()).size(), 2u);
  const auto norte = devices->listar_rpis(std::string("norte"));
  ASSERT_EQ(norte.size(), 1u);
  EXPECT_EQ(norte[0].nombre, "TV 2");
  EXPECT_EQ(devices->get_rpi_by_token("no-existe"), std::nullopt);
  EXPECT_EQ(DeviceRecords::generate_device_token().size(), 16u);
}

TEST_P(AuthServiceTest, DeviceUpdatesKeepOrReplaceTokenAndRefuseAnotherDevicesToken) {
  auto store = open_store();
  auto devices = open_devices();
  const auto a = devices->crear_rpi("A", "default", std::nullopt, std::nullopt, "pi", "pw-a");
  const auto b = devices->crear_rpi("B", "default");
  ASSERT_TRUE(a.success && b.success);
  const std::int64_t id_a = devices->get_rpi_by_token(a.value)->id;

  EXPECT_TRUE(devices->actualizar_rpi_nombre(id_a, "A2", "Visible A2", "doc", "", "10.8.0.2", "pi",
                                             "pw-nueva"));
  auto d = devices->get_rpi_by_token(a.value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nombre, "A2");
  EXPECT_EQ(d->nombre_visible, "Visible A2");
  EXPECT_EQ(d->ssh_pass, "pw-nueva");

  EXPECT_FALSE(devices->actualizar_rpi_nombre(id_a, "A3", std::nullopt, std::nullopt, b.value));
  EXPECT_NE(log_.str().find("Error actualizando nombre de RPi: "), std::string::npos);
  EXPECT_EQ(devices->get_rpi_by_token(a.value)->nombre, "A2");

  EXPECT_TRUE(devices->actualizar_rpi_nombre(id_a, "A4", std::nullopt, std::nullopt, "tokennuevo"));
  EXPECT_EQ(devices->get_rpi_by_token(a.value), std::nullopt);
  d = devices->get_rpi_by_token("tokennuevo");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ssh_pass, std::nullopt);  // a null password erases the stored one
  EXPECT_EQ(d->vpn_ip, std::nullopt);

  EXPECT_FALSE(devices->actualizar_rpi_nombre(9999, "X", std::nullopt, std::nullopt));
  EXPECT_TRUE(devices->actualizar_vpn_ip("tokennuevo", "10.8.0.9"));
  EXPECT_FALSE(devices->actualizar_vpn_ip("nadie", "10.8.0.9"));
  EXPECT_EQ(devices->get_rpi_by_token("tokennuevo")->vpn_ip, "10.8.0.9");
  EXPECT_TRUE(devices->eliminar_rpi(id_a));
  EXPECT_FALSE(devices->eliminar_rpi(id_a));
  EXPECT_EQ(devices->listar_rpis().size(), 1u);
}

// Tables as an early version wrote them: none of the later columns, and no
// memberships.
void create_old_store(const std::function<void(const std::string&)>& exec, bool pg) {
  const std::string id = pg ? "INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                            : "INTEGER PRIMARY KEY AUTOINCREMENT";
  exec("CREATE TABLE usuarios (id " + id +
       ", username TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL, es_admin INTEGER DEFAULT 0,"
       " role TEXT DEFAULT 'medico', activo INTEGER DEFAULT 1, fecha_registro TEXT NOT NULL)");
  exec("CREATE TABLE rpis (id " + id +
       ", nombre TEXT NOT NULL, token TEXT UNIQUE NOT NULL, clinica_id TEXT NOT NULL,"
       " medico_asignado TEXT, vpn_ip TEXT, ssh_user TEXT, ssh_pass TEXT,"
       " fecha_registro TEXT NOT NULL, ultima_conexion TEXT)");
  exec(
      "CREATE TABLE clinicas (id TEXT PRIMARY KEY, nombre TEXT NOT NULL,"
      " fecha_registro TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  exec("CREATE TABLE usuario_clinicas (id " + id +
       ", username TEXT NOT NULL, clinica_id TEXT NOT NULL, role TEXT DEFAULT 'medico',"
       " medico_asignado TEXT, consultorio TEXT, UNIQUE (username, clinica_id))");
}

TEST_P(AuthServiceTest, OlderStoreGainsColumnsAndMembershipsAndKeepsRows) {
  auto exec = [this](const std::string& sql) { raw(sql); };
  create_old_store(exec, is_pg());
  exec(
      "INSERT INTO usuarios (username, password_hash, es_admin, role, fecha_registro) VALUES"
      " ('jefa', '" +
      cheap_hash() +
      "', 1, 'admin', '2020-01-01 10:00:00'),"
      " ('doc', '" +
      cheap_hash() + "', 0, 'medico', '2020-01-02 10:00:00')");
  exec(
      "INSERT INTO rpis (nombre, token, clinica_id, fecha_registro) VALUES"
      " ('TV', 'tok-viejo', 'default', '2020-01-03 10:00:00')");
  exec("INSERT INTO clinicas (id, nombre) VALUES ('vieja', 'Clínica vieja')");

  auto store = open_store();
  auto devices = open_devices();
  EXPECT_EQ(
      log_.str(),
      "Migrando usuarios a arquitectura Multi-Tenant...\nMigrados 2 usuarios exitosamente.\n");
  const auto users = store->listar_usuarios();
  ASSERT_EQ(users.size(), 2u);
  for (const auto& u : users) {
    EXPECT_EQ(u.clinica_id, "default");
    EXPECT_EQ(u.notas, std::nullopt);
    EXPECT_EQ(u.consultorio, std::nullopt);
    EXPECT_EQ(u.fecha_registro->substr(0, 4), "2020");
  }
  EXPECT_TRUE(store->verificar_credenciales("jefa", "clave").success);
  const auto memberships = store->obtener_clinicas_usuario("jefa");
  ASSERT_EQ(memberships.size(), 1u);
  EXPECT_EQ(memberships[0].id, "default");
  EXPECT_EQ(memberships[0].role, "admin");
  EXPECT_EQ(devices->get_rpi_by_token("tok-viejo")->nombre, "TV");
  EXPECT_EQ(devices->get_rpi_by_token("tok-viejo")->nombre_visible, std::nullopt);
  EXPECT_TRUE(store->actualizar_clinica("vieja", "Clínica vieja", "Calle 2", "123"));
  EXPECT_EQ(store->obtener_clinica("vieja")->telefono, "123");
  EXPECT_EQ(store->listar_clinicas().size(), 2u);

  // Memberships exist now: the next start migrates nothing.
  store = open_store();
  EXPECT_EQ(log_.str(), "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usuario_clinicas"), "2");
}

TEST_P(AuthServiceTest, LegacyMigrationNamesClinicsThatDoNotExist) {
  auto store = open_store();
  insert_account("a", "medico", 0, 1, "norte");
  insert_account("b", "secretaria", 0, 1, "norte");
  insert_account("c", "medico", 0, 1, nullptr);
  insert_account("d", "medico", 0, 1, "");
  raw("UPDATE usuarios SET consultorio = '9', medico_asignado = 'a' WHERE username = 'b'");
  store = open_store();
  EXPECT_NE(log_.str().find("Migrados 4 usuarios exitosamente."), std::string::npos);
  EXPECT_EQ(store->obtener_clinica("norte")->nombre, "Clínica norte");
  const auto b = store->obtener_clinicas_usuario("b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].role, "secretaria");
  EXPECT_EQ(b[0].medico_asignado, "a");
  EXPECT_EQ(b[0].consultorio, "9");
  EXPECT_EQ(store->obtener_clinicas_usuario("c")[0].id, "default");
  EXPECT_EQ(store->obtener_clinicas_usuario("d")[0].id, "default");
  EXPECT_EQ(store->listar_clinicas().size(), 2u);
}

TEST_P(AuthServiceTest, UnreachableDatabaseGivesFailureResultsAndLogLines) {
  auto store = open_store();
  auto devices = open_devices();
  log_.str("");
  DbTarget gone;
  gone.dsn = "postgresql://nadie:clave@127.0.0.1:1/nada?connect_timeout=2";

  EXPECT_EQ(store->verificar_credenciales("a", "b", gone).message,
            "Error al verificar credenciales");
  EXPECT_EQ(
      store->crear_usuario("a", "b", "medico", "", std::nullopt, "default", std::nullopt, gone)
          .message.rfind("Error al crear usuario: ", 0),
      0u);
  EXPECT_EQ(
      store->cambiar_password("a", "b", gone).message.rfind("Error al cambiar contraseña: ", 0),
      0u);
  EXPECT_EQ(store->actualizar_usuario("a", "x", std::nullopt, std::nullopt, gone)
                .message.rfind("Error al actualizar usuario: ", 0),
            0u);
  EXPECT_EQ(store->eliminar_usuario("a", gone).message.rfind("Error al eliminar usuario: ", 0), 0u);
  EXPECT_EQ(
      store->activar_usuario("a", true, gone).message.rfind("Error al modificar usuario: ", 0), 0u);
  EXPECT_EQ(store->crear_clinica("x", "X", gone).message.rfind("Error al crear clínica: ", 0), 0u);
  EXPECT_EQ(store->asignar_usuario_clinica("a", "x", "medico", std::nullopt, std::nullopt, gone)
                .message.rfind("Error al asignar: ", 0),
            0u);
  EXPECT_TRUE(store->listar_usuarios(gone).empty());
  EXPECT_EQ(store->obtener_usuario("a", gone.dsn), std::nullopt);
  EXPECT_EQ(store->obtener_usuario_sin_verificar("a", gone), std::nullopt);
  EXPECT_TRUE(store->listar_medicos(gone).empty());
  EXPECT_TRUE(store->listar_clinicas(gone).empty());
  EXPECT_EQ(store->obtener_clinica("x", gone), std::nullopt);
  EXPECT_FALSE(store->actualizar_clinica("x", "X", std::nullopt, std::nullopt, gone));
  EXPECT_TRUE(store->obtener_clinicas_usuario("a", gone).empty());
  EXPECT_FALSE(
      devices->crear_rpi("x", "y", std::nullopt, std::nullopt, std::nullopt, std::nullopt, gone)
          .success);
  EXPECT_TRUE(devices->listar_rpis(std::nullopt, gone).empty());
  EXPECT_EQ(devices->get_rpi_by_token("t", gone), std::nullopt);
  EXPECT_FALSE(devices->actualizar_vpn_ip("t", "1.2.3.4", gone));
  EXPECT_FALSE(devices->eliminar_rpi(1, gone));
  EXPECT_FALSE(devices->actualizar_rpi_nombre(1, "x", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt, gone));

  const std::string log = log_.str();
  for (const char* prefix :
       {"Error en verificación: ", "Error al listar usuarios: ", "Error al obtener usuario: ",
        "Error obteniendo usuario: ", "Error al listar médicos: ", "Error al listar clínicas: ",
        "Error al obtener clínica: ", "Error al actualizar clínica: ",
        "Error al obtener clínicas del usuario: ", "Error creando RPi: ", "Error listando RPis: ",
        "Error buscando RPi por token: ", "Error actualizando vpn_ip de RPi: ",
        "Error eliminando RPi: ", "Error actualizando nombre de RPi: "}) {
    EXPECT_NE(log.find(prefix), std::string::npos) << prefix;
  }
  EXPECT_EQ(log.find("clave@"), std::string::npos);  // the DSN's password is never logged
  // The store itself keeps working.
  EXPECT_EQ(store->listar_clinicas().size(), 1u);
}

TEST_P(AuthServiceTest, UnusableInstallationKeyReachesTheCallerOnlyWhenSealing) {
  auto store = open_store();
  SecretSealer broken("no-es-una-clave", data_dir());
  DeviceRecords with_broken_key(config(), broken, logger_);
  EXPECT_THROW(
      (void)with_broken_key.crear_rpi("x", "default", std::nullopt, std::nullopt, "pi", "pw"),
      FernetKeyError);
  EXPECT_TRUE(with_broken_key.crear_rpi("x", "default").success);
}

ORVALIS_BOTH_BACKENDS(AuthServiceTest);

// ---- One backend only -------------------------------------------------------

class AuthServiceSqliteTest : public ::testing::Test {
 protected:
  ::orvalis::testing::TempDir dir_;
  Config config_ = ::orvalis::testing::test_config(dir_.path());
  SecretSealer sealer_{Fernet::generate_key(), dir_.path()};
  std::ostringstream log_;
  Logger logger_{log_};
};

TEST_F(AuthServiceSqliteTest, BrokenFileGivesFailureResultsWithoutThrowing) {
  AuthService store(config_, sealer_, logger_);
  {
    std::ofstream out(config_.USERS_DATABASE_PATH, std::ios::binary | std::ios::trunc);
    out << std::string(8192, 'z');
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path p = config_.USERS_DATABASE_PATH;
    p += suffix;
    std::filesystem::remove(p);
  }
  log_.str("");
  EXPECT_EQ(store.verificar_credenciales("a", "b").message, "Error al verificar credenciales");
  EXPECT_TRUE(store.listar_clinicas().empty());
  EXPECT_FALSE(store.crear_clinica("x", "X").success);
  EXPECT_NE(log_.str().find("Error al listar clínicas: "), std::string::npos);
}

TEST_F(AuthServiceSqliteTest, StartUpFailureIsThrown) {
  config_.USERS_DATABASE_PATH = dir_.path() / "no-existe" / "users.db";
  EXPECT_THROW(AuthService(config_, sealer_, logger_), DbError);
}

TEST_F(AuthServiceSqliteTest, DesktopStoreIgnoresTheSessionDbUrl) {
  AuthService store(config_, sealer_, logger_);
  DbTarget request;
  request.session_db_url = "postgresql://x:y@127.0.0.1:1/z";
  EXPECT_EQ(store.listar_clinicas(request).size(), 1u);
}

class AuthServicePgRoutingTest : public BackendTest {};

TEST_P(AuthServicePgRoutingTest, SessionDbUrlWinsOverPostgresDsnAndExplicitDsnOverEverything) {
  SecretSealer sealer(Fernet::generate_key(), data_dir());
  std::ostringstream log;
  Logger logger(log);
  AuthService store(config(), sealer, logger);  // prepares POSTGRES_DSN's database
  ASSERT_TRUE(store.crear_clinica("principal", "Principal").success);

  // The clinic's own database was never prepared: the store reaches it
  // without creating anything, so its reads fail.
  ::orvalis::testing::PgTestDatabase clinic_db;
  DbTarget request;
  request.session_db_url = clinic_db.dsn();
  EXPECT_TRUE(store.listar_clinicas(request).empty());
  EXPECT_NE(log.str().find("Error al listar clínicas: "), std::string::npos);

  // An explicit DSN goes to that database even from a SQLite installation.
  Config desktop = ::orvalis::testing::test_config(data_dir() / "desktop");
  std::filesystem::create_directories(desktop.DATA_DIR);
  AuthService desktop_store(desktop, sealer, logger);
  ASSERT_TRUE(store.asignar_usuario_clinica("u", "principal").success);
  ASSERT_TRUE(store.crear_usuario("pg_user", "clave-pg").success);
  EXPECT_TRUE(desktop_store.obtener_usuario("pg_user", config().POSTGRES_DSN));
  EXPECT_EQ(desktop_store.obtener_usuario("pg_user"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Backends, AuthServicePgRoutingTest,
                         ::testing::Values(Backend::kPostgresql),
                         ::orvalis::testing::backend_param_name);

}  // namespace
}  // namespace orvalis
