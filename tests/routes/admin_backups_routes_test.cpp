// The backup page and its forms, on a real server with a fake central
// server.
#include "routes/admin_backups_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>

#include "support/fake_central.h"
#include "support/signed_in.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

using Flashes = std::vector<std::pair<std::string, std::string>>;

// "&amp;" has to come last: "&amp;lt;" then ends as the text "&lt;", whereas decoding it first
// would go on to produce "<". Each replacement shortens the string, so the inner loop ends.
std::string unescape(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  return s;
}

// The flash messages of a page, as (category class, text).
Flashes flashes_of(const std::string& html) {
  Flashes out;
  // Group 1 is the category and group 2 the text without surrounding blanks. The text may not
  // contain "<", so entities are decoded only after the match.
  static const std::regex kAlert(
      R"(<div class="alert alert-(\w+) alert-dismissible[^>]*>\s*([^<]*?)\s*<button)");
  for (std::sregex_iterator it(html.begin(), html.end(), kAlert), end; it != end; ++it) {
    out.emplace_back((*it)[1], unescape((*it)[2]));
  }
  return out;
}

// Writes a real SQLite file with one table and one row. The parent folder is created first because
// sqlite3_open does not create directories. A failed ASSERT here leaves only this helper, not the
// calling test.
void make_db(const fs::path& path) {
  fs::create_directories(path.parent_path());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
  sqlite3_exec(h, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
  sqlite3_close(h);
}

// Each test gets its own server, a fake central server and a client signed in as administrator of
// clinic 7. Tests prepare state directly through the settings, the registry or the data folder,
// act through the forms, and then read both the flash messages and the stored state.
class AdminBackupsRoutesTest : public ::testing::Test {
 protected:
  explicit AdminBackupsRoutesTest(std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing key alone, so a derived fixture that passes its own
    // CENTRAL_SERVER_URL keeps it and the fake is bypassed.
    env.emplace("CENTRAL_SERVER_URL", central_.base_url());
    server_ = std::make_unique<testing::TestServer>(testing::TestServer::Setup{}, env);
    client_ = std::make_unique<testing::HttpClient>(server_->client());
    // The token "api-tok" belongs to this session; the revocation test looks for it in the request
    // that reaches the central server.
    testing::sign_in_as(*client_, server_->app(), "admin@clinica.test", "admin", "7",
                        {{"central_token", "api-tok"}});
  }

  // Posts a form and answers the flash messages of the page it leads to.
  Flashes post(const std::string& path, const testing::Fields& fields = {}) {
    // The redirect is checked before it is followed. EXPECT is used because the ASSERT macros
    // cannot return from a function that gives back a value.
    const auto r = client_->post_form(path, fields);
    EXPECT_EQ(r.status, 302) << path << "\n" << r.body;
    EXPECT_EQ(r.location(), "/admin/backups");
    return flashes_of(client_->follow(r).body);
  }
  fs::path data_dir() const { return server_->data_dir(); }
  SettingsStore& settings() { return server_->app().settings(); }
  TenantRegistry& registry() { return server_->app().tenant_registry(); }

  // Declared before the server so that its address exists when the constructor body needs it, and
  // so that it is destroyed last, after the client and the server.
  testing::FakeCentral central_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<testing::HttpClient> client_;
};

TEST_F(AdminBackupsRoutesTest, PageListsTheBackupsAndIsLinkedFromTheNavigation) {
  fs::create_directories(data_dir() / "backups");
  make_db(data_dir() / "backups" / "tenant_7_backup_2021-05-01_10-00-00.db");
  const auto page = client_->get("/admin/backups");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("tenant_7_backup_2021-05-01_10-00-00.db"));
  EXPECT_THAT(page.body, HasSubstr("cada 30 minutos"));
  // This backup was placed by hand and no sweep has checked it; after a real sweep the page says
  // "Verificado" instead.
  EXPECT_THAT(page.body, HasSubstr("Sin verificar"));
  EXPECT_THAT(page.body, HasSubstr("la base de datos de la clínica 7"));  // the confirmation
  EXPECT_THAT(page.body, HasSubstr("href=\"/admin/backups\">Respaldos</a>"));
  EXPECT_THAT(
      page.body,
      HasSubstr("action=\"/admin/backups/tenant_7_backup_2021-05-01_10-00-00.db/restaurar\""));

  // A separate client has its own session, so the administrator's stays signed in. The doctor must
  // neither see the page nor be led back to it after posting the form.
  auto doctor = server_->client();
  testing::sign_in_as(doctor, server_->app(), "medico@clinica.test", "medico");
  EXPECT_NE(doctor.get("/admin/backups").status, 200);
  EXPECT_NE(doctor.post_form("/admin/backups/ejecutar", {}).location(), "/admin/backups");
}

class BackupsShortIntervalTest : public AdminBackupsRoutesTest {
 protected:
  // Whole minutes are shown, so 59 / 60 gives 0.
  BackupsShortIntervalTest() : AdminBackupsRoutesTest({{"BACKUP_INTERVAL", "59"}}) {}
};

TEST_F(BackupsShortIntervalTest, IntervalUnderAMinuteShowsZeroMinutes) {
  EXPECT_THAT(client_->get("/admin/backups").body, HasSubstr("cada 0 minutos"));
}

TEST_F(AdminBackupsRoutesTest, CloudSwitch) {
  // Browsers leave an unticked checkbox out of the form, so a post without the field means off.
  EXPECT_THAT(post("/admin/backups/nube/configurar"),
              ElementsAre(Pair("success", "Backup en la nube desactivado.")));
  EXPECT_EQ(settings().get("cloud_backup_enabled"), false);

  // The registry holds no backup token for clinic 7 yet. The switch is still saved as on, and the
  // lack of credentials only changes the message to a warning.
  EXPECT_THAT(post("/admin/backups/nube/configurar", {{"cloud_backup_enabled", "on"}}),
              ElementsAre(Pair("warning",
                               "Backup en la nube activado. Todavía no hay credenciales para este "
                               "dispositivo -- cerrá sesión y volvé a entrar para terminar de "
                               "activarlo.")));
  EXPECT_EQ(settings().get("cloud_backup_enabled"), true);

  // Stored under the session's clinic id, which is what turns the next answer from the warning
  // into a plain success.
  registry().guardar_backup_token("7", "tok", "sal", "clave");
  EXPECT_THAT(post("/admin/backups/nube/configurar", {{"cloud_backup_enabled", "on"}}),
              ElementsAre(Pair("success", "Backup en la nube activado.")));
  EXPECT_THAT(client_->get("/admin/backups").body, HasSubstr("Credenciales listas"));
}

TEST_F(AdminBackupsRoutesTest, SecondaryFolder) {
  // The name has a space inside and is posted with blanks around it: the outer ones are trimmed,
  // the inner one is kept.
  const std::string missing = (data_dir() / "disco externo").string();
  // ElementsAre also fixes the order: first the warning about the missing folder, then the
  // confirmation that it was saved.
  EXPECT_THAT(post("/admin/backups/configurar", {{"secondary_dir", "  " + missing + " "}}),
              ElementsAre(Pair("warning", "La carpeta \"" + missing +
                                              "\" no existe o no es accesible ahora mismo. Se "
                                              "guardó igual -- si es un disco externo, conectalo "
                                              "y probá \"Backup ahora\"."),
                          Pair("success", "Destino de backup secundario actualizado")));
  EXPECT_EQ(settings().get("backup_secondary_dir"), missing);

  // A field with nothing but blanks is treated as empty after trimming and turns the second
  // destination off.
  EXPECT_THAT(post("/admin/backups/configurar", {{"secondary_dir", " "}}),
              ElementsAre(Pair("success", "Backup secundario desactivado")));
  EXPECT_EQ(settings().get("backup_secondary_dir"), "");
}

TEST_F(AdminBackupsRoutesTest, ManualSweep) {
  // Has to run before the databases below are made, since it expects nothing to back up.
  EXPECT_THAT(post("/admin/backups/ejecutar"),
              ElementsAre(Pair("warning", "No se encontró ninguna base para respaldar.")));

  // The sweep is not limited to the session's clinic: with tenants 7 and 8 it reports two
  // databases. The missing second folder is reported once for each, which is why the same notice
  // appears twice, joined by "; ".
  make_db(data_dir() / "data" / "tenant_7.db");
  make_db(data_dir() / "data" / "tenant_8.db");
  const std::string missing = (data_dir() / "no-esta").string();
  settings().set("backup_secondary_dir", missing);
  EXPECT_THAT(post("/admin/backups/ejecutar"),
              ElementsAre(Pair("success", "Backup completado: 2 base(s) respaldada(s)."),
                          Pair("warning",
                               "Avisos durante el backup: Destino secundario no "
                               "disponible: " +
                                   missing + "; Destino secundario no disponible: " + missing)));
  EXPECT_THAT(client_->get("/admin/backups").body, HasSubstr("Verificado"));
}

TEST_F(AdminBackupsRoutesTest, Revocation) {
  registry().guardar_backup_token("7", "tok", "sal", "clave");
  // The clinic id in this path must be the session's for the prepared reply to be found.
  central_.reply_json("POST", "/api/clinicas/7/backup_token/revocar", 200, {{"success", true}});
  EXPECT_THAT(post("/admin/backups/nube/revocar"),
              ElementsAre(Pair("success", "Acceso de este dispositivo revocado.")));
  EXPECT_FALSE(registry().obtener_backup_token("7").has_value());
  // The request carries the session's central token, not the backup token "tok" that is being
  // revoked.
  EXPECT_EQ(central_.received().back().authorization, "Bearer api-tok");

  auto nobody = server_->client();
  // Signed in as an administrator but with an empty clinic id, so there is no clinic whose access
  // could be revoked.
  testing::sign_in_as(nobody, server_->app(), "admin@clinica.test", "admin", "");
  const auto r = nobody.post_form("/admin/backups/nube/revocar", {});
  EXPECT_THAT(flashes_of(nobody.follow(r).body),
              ElementsAre(Pair("danger", "No se pudo determinar la clínica activa.")));
}

class BackupsCentralUnreachableTest : public AdminBackupsRoutesTest {
 protected:
  // Port 1 on the local machine is not expected to have a listener, so the connection fails
  // quickly without leaving the host.
  BackupsCentralUnreachableTest()
      : AdminBackupsRoutesTest({{"CENTRAL_SERVER_URL", "http://127.0.0.1:1"}}) {}
};

TEST_F(BackupsCentralUnreachableTest, RevocationKeepsTheCredentials) {
  registry().guardar_backup_token("7", "tok", "sal", "clave");
  const Flashes f = post("/admin/backups/nube/revocar");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, "danger");
  // Only the start is compared, because the rest depends on the connection error.
  EXPECT_THAT(f[0].second, ::testing::StartsWith("No se pudo revocar: "));
  // The local token goes only when the central server has confirmed; after a failure it must still
  // be there.
  EXPECT_TRUE(registry().obtener_backup_token("7").has_value());
}

TEST_F(AdminBackupsRoutesTest, RestoreByNameOnly) {
  // Both files really exist, one beside the backups folder and one in a subfolder of it, so for
  // those two paths the refusal cannot be put down to a missing file.
  make_db(data_dir() / "x.db");
  make_db(data_dir() / "backups" / "a" / "b.db");
  for (const std::string path :
       {"/admin/backups/..%2Fx.db/restaurar", "/admin/backups/a/b.db/restaurar",
        "/admin/backups/%2Fetc%2Fpasswd/restaurar"}) {
    EXPECT_THAT(post(path), ElementsAre(Pair("danger", "Backup no encontrado"))) << path;
  }
  // The router itself refuses a NUL in a path.
  EXPECT_EQ(client_->post_form("/admin/backups/x%00.db/restaurar", {}).status, 404);

  // After the refusals, a plain name directly inside the backups folder is accepted. The clinic's
  // current database is put in place first, so the restore runs over an existing file.
  make_db(data_dir() / "data" / "tenant_7.db");
  make_db(data_dir() / "backups" / "tenant_7_backup_2021-05-01_10-00-00.db");
  EXPECT_THAT(post("/admin/backups/tenant_7_backup_2021-05-01_10-00-00.db/restaurar"),
              ElementsAre(Pair("success", "Backup restaurado exitosamente")));
}

}  // namespace
}  // namespace orvalis
