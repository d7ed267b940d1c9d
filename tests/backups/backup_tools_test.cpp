// The dump tool as a program: found, run without a shell, given the
// password only through its environment, and bounded in time.
#include "backups/backup_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "backups/backup_fixture.h"
#include "backups/backup_service.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A stand-in for pg_dump: records its arguments (one per line) and its
// PGPASSWORD, then writes a complete dump to the --file it was given.
fs::path fake_pg_dump(const fs::path& dir, const std::string& extra = "") {
  const fs::path tool = dir / "pg_dump";
  testing::write_file(tool,
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                      "printf '%s' \"$PGPASSWORD\" > \"$(dirname \"$0\")/password\"\n" +
                          extra +
                          "for a in \"$@\"; do case \"$a\" in --file=*) "
                          "printf -- '-- x\\n--\\n-- PostgreSQL database dump complete\\n--\\n\\n' "
                          "> \"${a#--file=}\";; esac; done\n");
  fs::permissions(tool, fs::perms::owner_all);
  return tool;
}

class BackupToolsTest : public testing::BackupFixture {};

TEST(SplitDsnTest, ThePasswordLeavesTheConnectionString) {
  struct Case {
    std::string dsn;
    std::optional<std::string> password;
  };
  for (const Case& c : std::vector<Case>{
           {"postgresql://u:s%C3%A9creto%3A%2F%40@db.example:5433/clinica", "sécreto:/@"},
           {"host=db.example user=u password='con espacio y \\'comilla' dbname=clinica",
            "con espacio y 'comilla"},
           {"postgresql://u@db.example/clinica", std::nullopt},
       }) {
    std::string error;
    const auto split = split_dsn_password(c.dsn, &error);
    ASSERT_TRUE(split.has_value()) << error;
    EXPECT_EQ(split->password, c.password) << c.dsn;
    EXPECT_THAT(split->conninfo, Not(HasSubstr("password"))) << c.dsn;
    EXPECT_THAT(split->conninfo, HasSubstr("dbname='clinica'"));
    EXPECT_THAT(split->conninfo, HasSubstr("host='db.example'"));
  }
  std::string error;
  EXPECT_FALSE(split_dsn_password("postgresql://u:clave@[roto", &error).has_value());
  EXPECT_THAT(error, Not(HasSubstr("clave")));
}

TEST_F(BackupToolsTest, DumpGetsThePasswordOnlyInItsEnvironment) {
  const fs::path bin = data_dir() / "bin";
  fs::create_directories(bin);
  config().PG_DUMP_PATH = fake_pg_dump(bin).string();

  const BackupStepResult r = service()._dump_postgres(
      "postgresql://medico:cl%40ve@127.0.0.1:5432/clinica", "clinica_3_backup");
  ASSERT_TRUE(r.success) << r.path_or_error;
  EXPECT_THAT(fs::path(r.path_or_error).filename().string(),
              ::testing::MatchesRegex("clinica_3_backup_[0-9-]{10}_[0-9-]{8}\\.sql"));
  EXPECT_EQ(testing::read_file(bin / "password"), "cl@ve");
  const std::string args = testing::read_file(bin / "args");
  EXPECT_THAT(args, Not(HasSubstr("cl@ve")));
  EXPECT_THAT(args, Not(HasSubstr("cl%40ve")));
  for (const char* option : {"--format=plain\n", "--clean\n", "--if-exists\n", "--no-owner\n",
                             "--no-privileges\n", "--file="}) {
    EXPECT_THAT(args, HasSubstr(option));
  }
  EXPECT_THAT(args, HasSubstr("dbname='clinica'"));
}

TEST_F(BackupToolsTest, AFailedDumpReportsItsErrorOutputAndLeavesNoFile) {
  const fs::path bin = data_dir() / "bin";
  fs::create_directories(bin);
  config().PG_DUMP_PATH = fake_pg_dump(bin, "echo '  conexión rechazada  ' >&2; exit 1\n").string();

  const BackupStepResult r = service()._dump_postgres("dbname=x", "postgres_backup");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.path_or_error, "Error en pg_dump (postgres_backup): conexión rechazada");
  EXPECT_TRUE(service().listar_backups().empty());
}

TEST_F(BackupToolsTest, AHungDumpIsKilledAtTheTimeLimit) {
  const fs::path bin = data_dir() / "bin";
  fs::create_directories(bin);
  config().PG_DUMP_PATH = fake_pg_dump(bin, "exec sleep 60\n").string();
  config().BACKUP_TOOL_TIMEOUT = 1;

  const BackupStepResult r = service()._dump_postgres("dbname=x", "postgres_backup");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.path_or_error, "Error en pg_dump (postgres_backup): tiempo límite de 1 s agotado");
}

TEST_F(BackupToolsTest, WithoutADumpToolEveryPostgresDatabaseWarns) {
  // Neither the configured tool nor "pg_dump" on the search path exists.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (data_dir() / "vacio").c_str(), 1);
  config().DATABASE_BACKEND = "postgresql";
  config().POSTGRES_DSN = "dbname=instalacion";
  config().PG_DUMP_PATH = "/no/existe/pg_dump";
  registry().actualizar_dsn_clinica("3", "dbname=tres");
  registry().actualizar_dsn_clinica("4", "dbname=cuatro");

  const BackupSweepResult r = service().ejecutar_backup_automatico();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(r.cantidad, 0);
  EXPECT_EQ(r.warnings, std::vector<std::string>(3, "pg_dump no está disponible en el sistema"));
}

TEST(FindProgramTest, PathsAndNames) {
  EXPECT_TRUE(find_program("sh").has_value());
  EXPECT_TRUE(find_program("/bin/sh").has_value());
  EXPECT_FALSE(find_program("/etc/passwd").has_value());  // not executable
  EXPECT_FALSE(find_program("no-existe-esta-herramienta").has_value());
  EXPECT_FALSE(find_program("").has_value());
  EXPECT_EQ(find_tool("/no/existe/psql", "sh"), find_program("sh"));
}

}  // namespace
}  // namespace orvalis
