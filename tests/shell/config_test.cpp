/*
 * Checks how load_config turns a running mode and a set of variables into a Config: defaults,
 * trimming and number rules, refused values, the data directory and the stored secret key. Most
 * tests go through the fixture's load(), which treats a temporary folder as a development tree, so
 * .env, VERSION and .secret_key are looked for there. A test writes such a file first and loads
 * afterwards, and may load again to see what a second run finds. The installed layout is tested by
 * calling load_config directly with a RunningMode built by hand.
 */
#include "shell/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::env_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Vars = std::map<std::string, std::string>;

// A development tree in a temporary folder: its data directory is itself.
class ConfigTest : public ::testing::Test {
 protected:
  // Supplies a SECRET_KEY only when the test did not mention one; otherwise each load would make a
  // key file and print a warning. A key given as blank text counts as mentioned, which is how the
  // tests further down reach the code that makes one.
  Config load(Vars vars = {}) {
    if (!vars.count("SECRET_KEY")) vars["SECRET_KEY"] = "test-key";
    return load_config(development_mode(dir_.path()), env_of(vars));
  }
  TempDir dir_;
};

TEST_F(ConfigTest, DefaultsOfADevelopmentTree) {
  const Config c = load();
  EXPECT_EQ(c.BASE_DIR, dir_.path());
  EXPECT_EQ(c.DATA_DIR, dir_.path());
  EXPECT_EQ(c.DATABASE_PATH, dir_ / "historia_clinica.db");
  EXPECT_EQ(c.USERS_DATABASE_PATH, dir_ / "users.db");
  EXPECT_EQ(c.BACKUP_DIR, dir_ / "backups");
  EXPECT_EQ(c.UPLOAD_FOLDER, dir_ / "uploads");
  EXPECT_EQ(c.APP_VERSION, "0.0.0-dev");
  EXPECT_EQ(c.DATABASE_BACKEND, "sqlite");
  EXPECT_EQ(c.BACKUP_INTERVAL, 1800);
  EXPECT_EQ(c.MAX_BACKUPS, 20);
  EXPECT_EQ(c.PG_DUMP_PATH, "pg_dump");
  EXPECT_EQ(c.PSQL_PATH, "psql");
  // Eight hours, in seconds.
  EXPECT_EQ(c.PERMANENT_SESSION_LIFETIME, 8 * 3600);
  EXPECT_FALSE(c.SESSION_COOKIE_SECURE);
  EXPECT_TRUE(c.SESSION_COOKIE_HTTPONLY);
  EXPECT_EQ(c.SESSION_COOKIE_SAMESITE, "Lax");
  EXPECT_EQ(c.REMEMBER_COOKIE_NAME, "remember_token");
  // Only the shape of the built-in addresses is checked here and in the matchers below, so a
  // change of host does not break the test.
  EXPECT_THAT(c.CENTRAL_SERVER_URL, ::testing::StartsWith("https://"));
  EXPECT_EQ(c.WIREGUARD_SERVER_PUBKEY, "");
  EXPECT_THAT(c.WIREGUARD_ENDPOINT, ::testing::EndsWith(":51820"));
  EXPECT_THAT(c.RPI_TV_BASE_HOST, ::testing::EndsWith("/Orvalis"));
  // 16 * 1024 * 1024, that is 16 MiB.
  EXPECT_EQ(c.MAX_CONTENT_LENGTH, 16777216);
  EXPECT_EQ(c.APP_BASE_URL, "http://localhost:5001");
  EXPECT_EQ(c.TIMEZONE, "America/Argentina/Buenos_Aires");
  EXPECT_EQ(c.templates_dir(), dir_ / "src" / "templates");
  EXPECT_EQ(c.static_dir(), dir_ / "src" / "static");
}

// Outer white space is dropped from every value here, the password included. A value that is blank
// after that gives the default, so "   " for PG_DUMP_PATH becomes "pg_dump". The two base
// addresses lose all their trailing slashes, not just one.
TEST_F(ConfigTest, TextSettingsFollowTheirRules) {
  const Config c = load({{"UPDATE_CHECK_REPO", "  owner/repo \n"},
                         {"POSTGRES_DSN", " host=db "},
                         {"PG_DUMP_PATH", "   "},
                         {"PSQL_PATH", " /opt/psql "},
                         {"CENTRAL_SERVER_URL", "https://central.example///"},
                         {"APP_BASE_URL", "http://x:1/"},
                         {"WIREGUARD_SERVER_PUBKEY", " abc= "},
                         {"RPI_SSH_DEFAULT_USER", " pi "},
                         {"RPI_SSH_DEFAULT_PASSWORD", " secreto "}});
  EXPECT_EQ(c.UPDATE_CHECK_REPO, "owner/repo");
  EXPECT_EQ(c.POSTGRES_DSN, "host=db");
  // No backend was named; the connection string alone selects it.
  EXPECT_EQ(c.DATABASE_BACKEND, "postgresql");
  EXPECT_EQ(c.PG_DUMP_PATH, "pg_dump");
  EXPECT_EQ(c.PSQL_PATH, "/opt/psql");
  EXPECT_EQ(c.CENTRAL_SERVER_URL, "https://central.example");
  EXPECT_EQ(c.APP_BASE_URL, "http://x:1");
  EXPECT_EQ(c.WIREGUARD_SERVER_PUBKEY, "abc=");
  EXPECT_EQ(c.RPI_SSH_DEFAULT_USER, "pi");
  EXPECT_EQ(c.RPI_SSH_DEFAULT_PASSWORD, "secreto");
}

// An empty DATABASE_BACKEND counts as not named, so the connection string decides. A named one
// wins even against a connection string, and its case and outer spaces are ignored. Naming
// PostgreSQL without a connection string is accepted at load time.
TEST_F(ConfigTest, BackendFollowsDsnUnlessNamed) {
  EXPECT_EQ(load({{"POSTGRES_DSN", "x"}, {"DATABASE_BACKEND", ""}}).DATABASE_BACKEND, "postgresql");
  EXPECT_EQ(load({{"POSTGRES_DSN", "x"}, {"DATABASE_BACKEND", "SQLite"}}).DATABASE_BACKEND,
            "sqlite");
  EXPECT_EQ(load({{"DATABASE_BACKEND", " PostgreSQL "}}).DATABASE_BACKEND, "postgresql");
}

// Case is ignored but white space is not, unlike in the text settings: " true" leaves the flag
// off, and so does "1".
TEST_F(ConfigTest, SessionCookieSecureNeedsExactlyTrue) {
  EXPECT_TRUE(load({{"SESSION_COOKIE_SECURE", "TRUE"}}).SESSION_COOKIE_SECURE);
  EXPECT_TRUE(load({{"SESSION_COOKIE_SECURE", "true"}}).SESSION_COOKIE_SECURE);
  EXPECT_FALSE(load({{"SESSION_COOKIE_SECURE", " true"}}).SESSION_COOKIE_SECURE);
  EXPECT_FALSE(load({{"SESSION_COOKIE_SECURE", "1"}}).SESSION_COOKIE_SECURE);
}

TEST_F(ConfigTest, BackupIntervalMustBeAWholeNumber) {
  EXPECT_EQ(load({{"BACKUP_INTERVAL", "60"}}).BACKUP_INTERVAL, 60);
  EXPECT_EQ(load({{"BACKUP_INTERVAL", " 90 "}}).BACKUP_INTERVAL, 90);
  // An empty value is refused here instead of giving the default. "12x" shows that the whole text
  // must be a number, and the last value is too large for any built-in integer.
  for (const char* bad : {"abc", "1.5", "", "12x", "99999999999999999999999"}) {
    // A try block instead of EXPECT_THROW, because the message is checked as well: it must name
    // the variable and quote the refused value.
    try {
      load({{"BACKUP_INTERVAL", bad}});
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ConfigError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("BACKUP_INTERVAL"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("\"") + bad + "\""));
    }
  }
  // Zero or negative would sweep without pause: refused too.
  EXPECT_THROW(load({{"BACKUP_INTERVAL", "0"}}), ConfigError);
  EXPECT_THROW(load({{"BACKUP_INTERVAL", "-5"}}), ConfigError);
}

TEST_F(ConfigTest, BackupToolTimeoutIsWholeSecondsFromOne) {
  EXPECT_EQ(load({}).BACKUP_TOOL_TIMEOUT, 3600);
  EXPECT_EQ(load({{"BACKUP_TOOL_TIMEOUT", "120"}}).BACKUP_TOOL_TIMEOUT, 120);
  // Zero is refused along with negative numbers and text; one is the smallest timeout.
  for (const char* bad : {"0", "-1", "una hora"}) {
    EXPECT_THROW(load({{"BACKUP_TOOL_TIMEOUT", bad}}), ConfigError) << bad;
  }
}

// The file's BACKUP_INTERVAL is not a number, so this load would throw if the file's value were
// used over the environment's 30. The quotes around the first value belong to the .env syntax and
// are removed.
TEST_F(ConfigTest, DotenvFillsOnlyMissingVariables) {
  write_file(dir_ / ".env",
             "UPDATE_CHECK_REPO=\"from/file\"\nPSQL_PATH=/file/psql\nBACKUP_INTERVAL=x\n");
  const Config c = load({{"PSQL_PATH", "/env/psql"}, {"BACKUP_INTERVAL", "30"}});
  EXPECT_EQ(c.UPDATE_CHECK_REPO, "from/file");
  EXPECT_EQ(c.PSQL_PATH, "/env/psql");
  EXPECT_EQ(c.BACKUP_INTERVAL, 30);
}

TEST_F(ConfigTest, VersionComesFromTheProgramFolder) {
  write_file(dir_ / "VERSION", "  1.2.3\n");
  EXPECT_EQ(load().APP_VERSION, "1.2.3");
  // A file with only white space is treated like a missing one. The version is read again on each
  // load, so rewriting the file is enough.
  write_file(dir_ / "VERSION", " \n");
  EXPECT_EQ(load().APP_VERSION, "0.0.0-dev");
}

TEST_F(ConfigTest, OrvalisDataDirNamesTheDataDirectoryAndIsCreated) {
  // None of the three levels exists yet, so the load has to create the parents too.
  const fs::path data = dir_ / "a" / "b" / "datos";
  const Config c = load({{"ORVALIS_DATA_DIR", data.string()}});
  EXPECT_EQ(c.DATA_DIR, data);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(c.DATABASE_PATH, data / "historia_clinica.db");
  // An empty variable means not set, not the current folder.
  EXPECT_EQ(load({{"ORVALIS_DATA_DIR", ""}}).DATA_DIR, dir_.path());
}

TEST_F(ConfigTest, DataDirectoryThatCannotBeMadeIsAConfigError) {
  // A regular file stands where a parent folder is needed, so creating the directory fails
  // whatever the permissions of the user running the test.
  write_file(dir_ / "a-file", "x");
  const fs::path data = dir_ / "a-file" / "datos";
  EXPECT_THAT(
      [&] {
        load({{"ORVALIS_DATA_DIR", data.string()}});
      },
      ::testing::ThrowsMessage<ConfigError>(::testing::HasSubstr(data.string())));
}

// An installed package keeps its resources and its data apart: templates, static files and VERSION
// come from the resource folder, while the data goes under the user's data home. There is no src
// level in the installed paths, unlike in a development tree.
TEST_F(ConfigTest, InstalledPackageKeepsDataUnderXdgDataHome) {
  const fs::path resource = dir_ / "usr" / "share" / "orvalis";
  fs::create_directories(resource / "templates");
  write_file(resource / "VERSION", "2.0.0");
  RunningMode mode{true, resource, resource};
  const Vars base{{"SECRET_KEY", "k"}, {"HOME", (dir_ / "home").string()}};

  Vars with_xdg = base;
  with_xdg["XDG_DATA_HOME"] = (dir_ / "xdg").string();
  Config c = load_config(mode, env_of(with_xdg));
  EXPECT_EQ(c.DATA_DIR, dir_ / "xdg" / "Orvalis");
  EXPECT_EQ(c.BASE_DIR, resource);
  EXPECT_EQ(c.APP_VERSION, "2.0.0");
  EXPECT_EQ(c.templates_dir(), resource / "templates");
  EXPECT_EQ(c.static_dir(), resource / "static");

  Vars empty_xdg = base;
  // An empty XDG_DATA_HOME counts as not set, so the path is built from HOME with .local/share.
  empty_xdg["XDG_DATA_HOME"] = "";
  c = load_config(mode, env_of(empty_xdg));
  EXPECT_EQ(c.DATA_DIR, dir_ / "home" / ".local" / "share" / "Orvalis");
  EXPECT_TRUE(fs::is_directory(c.DATA_DIR));
}

// What decides is whether share/orvalis exists beside the bin folder of the given path. The
// executable itself is never created here, so only its path matters.
TEST_F(ConfigTest, RunningModeFollowsTheExecutablesLocation) {
  fs::create_directories(dir_ / "prefix" / "bin");
  fs::create_directories(dir_ / "prefix" / "share" / "orvalis");
  const RunningMode installed = running_mode_for_executable(dir_ / "prefix" / "bin" / "orvalis");
  EXPECT_TRUE(installed.installed);
  EXPECT_EQ(installed.resource_dir, dir_ / "prefix" / "share" / "orvalis");
  EXPECT_EQ(installed.program_dir, installed.resource_dir);

  const RunningMode dev = running_mode_for_executable(dir_ / "build" / "orvalis");
  EXPECT_FALSE(dev.installed);
  // The temporary folder holds no CMakeLists.txt, so program_dir must lead to a real source tree
  // and not to the parent of the path passed in.
  EXPECT_TRUE(fs::exists(dev.program_dir / "CMakeLists.txt")) << dev.program_dir;
  EXPECT_FALSE(detect_running_mode().installed);  // this test binary, in its build folder
}

TEST_F(ConfigTest, SecretKeyFromEnvironmentIsStripped) {
  EXPECT_EQ(load({{"SECRET_KEY", "  abc  "}}).SECRET_KEY, "abc");
  EXPECT_FALSE(fs::exists(dir_ / ".secret_key"));
}

// A blank key makes the load generate one, store it and print a warning once. The second load
// finds the file, returns the same key and prints nothing.
TEST_F(ConfigTest, SecretKeyIsMadeOnceAndKept) {
  ::testing::internal::CaptureStdout();
  const Config first = load({{"SECRET_KEY", "   "}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const fs::path key_path = dir_ / ".secret_key";
  EXPECT_EQ(out,
            "ADVERTENCIA: SECRET_KEY no configurado en .env. Se generó una clave nueva y se "
            "guardó en " +
                key_path.string() +
                ". Configurá SECRET_KEY explícitamente en el .env de producción.\n");
  EXPECT_THAT(first.SECRET_KEY, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(read_file(key_path), first.SECRET_KEY);
  // Readable and writable by the owner only.
  EXPECT_EQ(testing::file_mode(key_path), 0600u);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load({{"SECRET_KEY", ""}}).SECRET_KEY, first.SECRET_KEY);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A key file with nothing but white space counts as no key: a new one is made with the usual
// warning and written over it.
TEST_F(ConfigTest, BlankSecretKeyFileIsReplaced) {
  write_file(dir_ / ".secret_key", " \n\t ");
  ::testing::internal::CaptureStdout();
  const Config c = load({{"SECRET_KEY", ""}});
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::StartsWith("ADVERTENCIA:"));
  EXPECT_EQ(c.SECRET_KEY.size(), 64u);
  EXPECT_EQ(read_file(dir_ / ".secret_key"), c.SECRET_KEY);
}

// When the key cannot be stored, the load still succeeds with a key that lives only in that
// Config, so the next run would get another one.
TEST_F(ConfigTest, UnwritableSecretKeyLastsOneRun) {
  const fs::path data = dir_ / "ro";
  fs::create_directories(data);
  fs::create_directories(data / ".secret_key");  // a folder: the file cannot be written
  ::testing::internal::CaptureStdout();
  const Config c = load({{"SECRET_KEY", ""}, {"ORVALIS_DATA_DIR", data.string()}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.SECRET_KEY.size(), 64u);
}

// Nothing the first load does with the .env values may hide or change them for the second.
TEST_F(ConfigTest, LoadingTwiceGivesTheSameValue) {
  write_file(dir_ / ".env", "RPI_SSH_DEFAULT_USER=pi\n");
  const Config a = load();
  const Config b = load();
  EXPECT_EQ(a.RPI_SSH_DEFAULT_USER, "pi");
  EXPECT_EQ(b.RPI_SSH_DEFAULT_USER, "pi");
}

// Zero is allowed here, unlike for the backup interval. 99999999999 is made of digits only but
// lies past the 32-bit range, and is refused like text.
TEST_F(ConfigTest, RowsDrawnInThePatientListsAreAWholeNumberFromZero) {
  EXPECT_EQ(load().LISTA_FILAS_EN_PAGINA, 50);
  EXPECT_EQ(load({{"LISTA_FILAS_EN_PAGINA", " 0 "}}).LISTA_FILAS_EN_PAGINA, 0);
  EXPECT_EQ(load({{"LISTA_FILAS_EN_PAGINA", "200"}}).LISTA_FILAS_EN_PAGINA, 200);
  for (const char* bad : {"-1", "cincuenta", "5.5", "99999999999"}) {
    EXPECT_THROW(load({{"LISTA_FILAS_EN_PAGINA", bad}}), ConfigError) << bad;
  }
}

}  // namespace
}  // namespace orvalis
