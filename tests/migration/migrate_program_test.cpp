// orvalis-migrate as an administrator runs it: a desktop clinic of 1 000
// patients moved twice into its PostgreSQL database, then the doctor's
// pages of a hosted server on that database show the same patients,
// histories and studies; a second installation is refused without
// --merge; the command line's own errors.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "migration/migration_fixture.h"
#include "support/signed_in.h"

// Starts the built orvalis-migrate as a child process and judges it by exit code and printed text,
// then signs a doctor in to a test server on the same database to see whether the moved clinic can
// be used there. sembrar lays its rows down in a fixed order, and the main test works out record
// numbers and expected totals from that order instead of asking the database. The later runs in
// that test build on the target left by the earlier ones, so their order matters.
extern char** environ;

namespace orvalis::testing {
namespace {

// The printed totals in the checks below are literals derived from this number: 3 records per
// patient give 3000, every fifth patient 200 downloads, every twentieth 50 studies. They have to
// change with it.
constexpr int kPacientes = 1000;

struct Salida {
  // Stays -1 if the program could not be started or was ended by a signal, so neither passes for a
  // real exit code.
  int codigo = -1;
  std::string texto;  // standard output and error together
};

// Runs the program with `args` and a small environment of its own.
Salida orvalis_migrate(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string exe = std::string(ORVALIS_BINARY_DIR) + "/src/main/orvalis-migrate";
  std::vector<std::string> argv_text = {exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers look into argv_text, so that vector must stay unchanged until the spawn; env
  // and env_text are tied in the same way. Both arrays end in a null pointer, as posix_spawn
  // requires.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // Must happen before the reading: while the parent holds a write end, read never returns 0 and
  // the loop would not end. Reading everything before waitpid matters too, as a child that fills
  // the pipe would block and never exit.
  close(fds[1]);
  Salida out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.texto.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return out;
  int status = 0;
  waitpid(pid, &status, 0);
  out.codigo = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string codificar(const std::string& s) {
  std::string out;
  // unsigned char keeps the bytes of UTF-8 letters within 0 to 255, which isalnum needs and %02X
  // prints as two digits: ú, the bytes C3 BA, becomes %C3%BA, and a space becomes %20.
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Four padded digits let 0042 match one patient only, and the accented surname gives the folded
// search something to fold.
std::string nombre(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Paciente %04d Núñez", i);
  return buf;
}

bool contiene(const std::string& texto, const std::string& parte) {
  return texto.find(parte) != std::string::npos;
}

// A desktop clinic as years of use leave it, written in one transaction:
// every patient registered, then two consultations; an appointment each;
// some downloads; the search columns left for the upgrade to fill, as an
// older version wrote them.
void sembrar(const Desktop& d) {
  d.db().get_connection(d.target(), [](CompatConnection& conn) {
    std::vector<DbParams> historia, turnos, descargas;
    for (int i = 0; i < kPacientes; ++i) {
      const std::string n = nombre(i);
      // Row order fixes the numbers in a fresh database: patient i gets 3i+1 here, then 3i+2 and
      // 3i+3 for the consultations, so patient 499 has 1498, 1499 and 1500. The downloads below
      // and the studies in the test rely on it.
      historia.push_back({n, std::to_string(30000000 + i), "", 1, "2024-01-01 08:00:00", ""});
      for (int k = 1; k <= 2; ++k) {
        historia.push_back({n, std::to_string(30000000 + i),
                            "Diagnóstico " + std::to_string(i) + "-" + std::to_string(k), 0,
                            "2024-0" + std::to_string(k + 1) + "-01 09:00:00", "control"});
      }
      turnos.push_back({n, "2026-12-" + std::to_string(22 + i % 5), i % 2 ? "09:30" : "10:15"});
      if (i % 5 == 0) descargas.push_back({3 * i + 2, "Historia Clínica PDF"});
    }
    conn.cursor().executemany(
        "INSERT INTO historia_clinica (nombre, nro_id, diagnostico, es_solo_paciente, "
        "fecha_registro, motivo, usuario) VALUES (?, ?, ?, ?, ?, ?, 'ana')",
        historia);
    conn.cursor().executemany(
        "INSERT INTO turnos (paciente_nombre, fecha, hora, medico, created_by) "
        "VALUES (?, ?, ?, 'ana', 'sole')",
        turnos);
    conn.cursor().executemany(
        "INSERT INTO auditoria_descargas (paciente_id, tipo_documento, username) "
        "VALUES (?, ?, 'ana')",
        descargas);
  });
}

class MigrateProgramTest : public MigrationTest {};

TEST_F(MigrateProgramTest, MovesADesktopClinicTwiceAndTheHostedDoctorSeesTheSameHistories) {
  Desktop d;
  sembrar(d);
  std::map<std::int64_t, std::string> estudios;  // consultation -> stored name
  for (int i = 0; i < kPacientes; i += 20) {
    // The second consultation of every twentieth patient: 3, 63, 123 and so on up to 2943 for i =
    // 980.
    const std::int64_t consulta = 3 * i + 3;
    estudios[consulta] =
        d.studies()
            .guardar(d.target(), consulta, "análisis.pdf", "%PDF estudio " + std::to_string(i))
            .value_or("");
  }
  TestServer server;
  // The files go straight into the upload folder of the test server, which is why the server is
  // set up before the first run.
  const std::vector<std::string> args = {"--from",    d.dir().string(),
                                         "--to",      pg_->uri(),
                                         "--uploads", (server.data_dir() / "uploads").string()};

  const Salida primera = orvalis_migrate(args);
  ASSERT_EQ(primera.codigo, 0) << primera.texto;
  EXPECT_TRUE(contiene(primera.texto,
                       "historia_clinica: 3000 en el origen, 3000 copiadas ahora, 0 ya copiadas "
                       "antes (con sus números); 3000 en el destino"))
      << primera.texto;
  EXPECT_TRUE(contiene(primera.texto, "turnos: 1000 en el origen, 1000 copiadas ahora"));
  EXPECT_TRUE(contiene(primera.texto, "auditoria_descargas: 200 en el origen, 200 copiadas"));
  EXPECT_TRUE(contiene(primera.texto, "estudios: 50 listados, 50 copiados ahora"));
  EXPECT_TRUE(contiene(primera.texto, "Recuentos comprobados"));
  EXPECT_FALSE(contiene(primera.texto, "\r"));  // not a terminal: plain lines

  const Salida segunda = orvalis_migrate(args);
  ASSERT_EQ(segunda.codigo, 0) << segunda.texto;
  EXPECT_TRUE(contiene(segunda.texto,
                       "historia_clinica: 3000 en el origen, 0 copiadas ahora, 3000 ya copiadas "
                       "antes; 3000 en el destino"))
      << segunda.texto;
  EXPECT_TRUE(contiene(segunda.texto, "estudios: 50 listados, 0 copiados ahora, 50 ya estaban"));
  EXPECT_EQ(contar("SELECT COUNT(*) FROM historia_clinica"), 3000);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM turnos"), 1000);

  // The hosted doctor: the same patient list as on the desktop...
  HttpClient ana = server.client();
  sign_in_as(ana, server.app(), "ana", "medico", "1", {{"db_url", pg_->uri()}});
  const HttpResponse lista = ana.get("/api/pacientes/buscar");
  ASSERT_EQ(lista.status, 200) << lista.body;
  const nlohmann::json hosted = nlohmann::json::parse(lista.body);
  // The desktop's own list is the expectation, compared place by place, so order counts too. The
  // check against kPacientes keeps two equally short lists from passing.
  const std::vector<DbRecord> desktop = d.patients().get_all_pacientes(d.target(), "ana");
  ASSERT_EQ(hosted.size(), desktop.size());
  ASSERT_EQ(hosted.size(), static_cast<std::size_t>(kPacientes));
  for (std::size_t i = 0; i < desktop.size(); ++i) {
    EXPECT_EQ(hosted[i].value("nombre", ""), desktop[i]["nombre"].text_or("")) << i;
    EXPECT_EQ(hosted[i].value("ultima_consulta", ""), desktop[i]["ultima_consulta"].text_or(""));
    EXPECT_EQ(hosted[i].value("nro_id", ""), desktop[i]["nro_id"].text_or(""));
  }
  // ...the same histories, search over the folded names included...
  for (const int i : {0, 499, 999}) {
    const HttpResponse ficha = ana.get("/paciente/" + codificar(nombre(i)));
    ASSERT_EQ(ficha.status, 200) << nombre(i);
    for (const int k : {1, 2}) {
      EXPECT_TRUE(
          contiene(ficha.body, "Diagnóstico " + std::to_string(i) + "-" + std::to_string(k)))
          << nombre(i);
    }
  }
  // Typed without accents or a capital, this finds Paciente 0042 Núñez through the folded name,
  // which sembrar left unset and the migration had to fill.
  const HttpResponse busqueda = ana.get("/api/pacientes/buscar?q=" + codificar("0042 nunez"));
  ASSERT_EQ(busqueda.status, 200);
  EXPECT_EQ(nlohmann::json::parse(busqueda.body).size(), 1u) << busqueda.body;
  // ...and the studies, opened from their consultations.
  for (const auto& [consulta, archivo] : {*estudios.begin(), *estudios.rbegin()}) {
    const HttpResponse f =
        ana.get("/consulta/" + std::to_string(consulta) + "/estudios/" + archivo);
    ASSERT_EQ(f.status, 200) << archivo;
    EXPECT_TRUE(f.body.starts_with("%PDF estudio ")) << f.body;
  }

  // Another installation is not mixed in unasked.
  Desktop otra("otra-instalacion");
  otra.consulta("De otra instalación");
  // No --uploads is given, and the merge below still succeeds because this installation has no
  // studies.
  std::vector<std::string> otros = {"--from", otra.dir().string(), "--to", pg_->uri()};
  const Salida rechazo = orvalis_migrate(otros);
  EXPECT_EQ(rechazo.codigo, 1);
  EXPECT_TRUE(contiene(rechazo.texto, "El destino ya tiene datos que no vienen de este origen"))
      << rechazo.texto;
  otros.push_back("--merge");
  const Salida fusion = orvalis_migrate(otros);
  EXPECT_EQ(fusion.codigo, 0) << fusion.texto;
  EXPECT_TRUE(contiene(fusion.texto, "1 copiadas ahora, 0 ya copiadas antes (con números nuevos)"))
      << fusion.texto;
}

TEST(MigrateCommandLineTest, HelpExplainsHowRowsAreRecognisedAndMistakesAreNamed) {
  const Salida ayuda = orvalis_migrate({"--help"});
  EXPECT_EQ(ayuda.codigo, 0);
  EXPECT_TRUE(contiene(ayuda.texto, "uso: orvalis-migrate --from CARPETA --to URI"));
  EXPECT_TRUE(contiene(ayuda.texto, "migracion_filas"));

  // Exit code 2 stands for a mistake in the arguments and comes with the usage text; 1 is for a
  // run that was refused. The third case ends on --to itself, and the fourth uses the form with an
  // equals sign and nothing after it.
  const struct {
    std::vector<std::string> args;
    std::string mensaje;
  } kCasos[] = {
      {{}, "Faltan --from y --to"},
      {{"--from", "/tmp"}, "Faltan --from y --to"},
      {{"--from", "/tmp", "--to"}, "Falta el valor de --to"},
      {{"--from=", "--to", "x"}, "El valor de --from está vacío"},
      {{"--from", "/tmp", "--to", "x", "--borrar"}, "Opción desconocida: --borrar"},
  };
  for (const auto& c : kCasos) {
    const Salida s = orvalis_migrate(c.args);
    EXPECT_EQ(s.codigo, 2) << c.mensaje;
    EXPECT_TRUE(contiene(s.texto, c.mensaje)) << s.texto;
    EXPECT_TRUE(contiene(s.texto, "uso: orvalis-migrate"));
  }
  // x is no database URI either, yet the message is about the folder: a missing origin is reported
  // ahead of a bad target.
  const Salida sin_base = orvalis_migrate({"--from", "/nonexistent-dir", "--to", "x"});
  EXPECT_EQ(sin_base.codigo, 1);
  EXPECT_TRUE(contiene(sin_base.texto, "No existe la carpeta de datos /nonexistent-dir"))
      << sin_base.texto;
}

}  // namespace
}  // namespace orvalis::testing
