// The migration of a desktop clinic into its PostgreSQL database: every
// column arrives, a second run copies nothing, other data is refused or
// merged under new numbers with the download log translated, an older file
// is upgraded on a copy, tenant files, and the study files that cannot be
// copied.
#include "migration/clinic_migration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "clinical/historia_campos.h"
#include "migration/migration_fixture.h"

namespace orvalis::testing {
namespace {

namespace fs = std::filesystem;

// Fills SQLite clinics through the stores of the Desktop fixture, runs migrar on them and judges
// the outcome twice: by the counters, avisos and errores of the MigrationReport, and by rows and
// files read straight from the target. Rows are compared as column=value; text, so a lost or
// altered column shows up as a plain string difference. Where a test migrates more than once, a
// later run starts from what the earlier one left in the target. A refused run throws
// MigrationError, while a finished run with problems returns a report that is not ok.
std::string leer(const fs::path& p) { return read_whole_file(p).value_or("<sin archivo>"); }

// Creates the missing parent folders first, so a test can plant a file in the hosted study folder
// before a migration has made it. An existing file is replaced, and binary mode keeps the bytes as
// given.
void escribir(const fs::path& p, const std::string& contenido) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contenido;
}

// PostgreSQL gives TIME back with seconds; the desktop keeps "HH:MM".
std::vector<std::string> sin_segundos(std::vector<std::string> filas) {
  // The semicolons on both sides tie the match to a column named exactly hora, and only zero
  // seconds are dropped: ;hora=09:30:00; becomes ;hora=09:30;, while 09:30:15 would stay and fail
  // the comparison.
  static const std::regex kHora(";hora=(\\d\\d:\\d\\d):00;");
  for (std::string& f : filas) f = std::regex_replace(f, kHora, ";hora=$1;");
  return filas;
}

TEST_F(MigrationTest, CopiesEveryColumnOfEveryTableUnderTheRecordsOwnNumbers) {
  Desktop d;
  DbRecord paciente{{"nombre", "Ana Pérez"}, {"usuario", "ana"}};
  // A value built from the column's own name makes two swapped columns as visible as a missing
  // one; equal filler text would hide the swap.
  for (std::string_view c : columnas_personales())
    paciente.set(std::string(c), "p-" + std::string(c));
  ASSERT_TRUE(d.patients().crear_paciente(d.target(), paciente));
  const std::int64_t borrada = d.consulta("Borrada");
  DbRecord consulta = paciente;
  for (std::string_view c : columnas_clinicas())
    consulta.set(std::string(c), "c-" + std::string(c));
  const std::int64_t id = d.consulta("Ana Pérez", consulta);
  // Of records 1, 2 and 3 the second goes away, so a copy that numbered its rows afresh would give
  // the consultation 2 instead of 3 and the comparison by id would fail.
  ASSERT_TRUE(d.patients().eliminar_consulta(d.target(), borrada));  // a gap in the numbers
  const auto estudio = d.studies().guardar(d.target(), id, "informe.pdf", "%PDF informe");
  ASSERT_TRUE(estudio);
  ASSERT_TRUE(d.patients().archivar_paciente(d.target(), "Ana Pérez", "ana") > 0);
  const auto turno =
      d.appointments().crear_turno(d.target(), DbRecord{{"paciente_nombre", "Ana Pérez"},
                                                        {"paciente_dni", "123"},
                                                        {"paciente_telefono", "555"},
                                                        {"paciente_email", "a@b.c"},
                                                        {"fecha", "2026-12-22"},
                                                        {"hora", "09:30"},
                                                        {"motivo", "control"},
                                                        {"tipo_consulta", "rojo"},
                                                        {"medico", "ana"},
                                                        {"observaciones", "traer estudios"},
                                                        {"created_by", "sole"}});
  ASSERT_TRUE(turno);
  ASSERT_TRUE(d.appointments().cambiar_estado_turno(d.target(), *turno, "confirmado"));
  ASSERT_TRUE(d.patients().registrar_descarga(d.target(), "ana", id, "Historia Clínica PDF"));

  const MigrationReport r = migrar(d);
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.errores);

  // The same SELECT * runs on both sides, ids included, so no column has to be listed here. turnos
  // is compared apart because its hora comes back in another form.
  for (const std::string t : {"historia_clinica", "auditoria_descargas"}) {
    const std::string sql = "SELECT * FROM " + t + " ORDER BY id";
    EXPECT_EQ(en_destino(sql), en_escritorio(d, sql)) << t;
    EXPECT_TRUE(tabla(r, t).numeros_propios);
  }
  EXPECT_EQ(sin_segundos(en_destino("SELECT * FROM turnos ORDER BY id")),
            en_escritorio(d, "SELECT * FROM turnos ORDER BY id"));
  EXPECT_EQ(tabla(r, "historia_clinica").copiadas, 2);
  EXPECT_EQ(tabla(r, "historia_clinica").en_destino, 2);
  EXPECT_EQ(leer(estudios_destino() / *estudio), "%PDF informe");
  EXPECT_EQ(r.estudios.copiados, 1);

  // The hosted side numbers its next record after every copied one.
  DbRecord nueva{{"nombre", "Nueva"}, {"usuario", "ana"}};
  // Rows inserted with explicit ids do not advance a PostgreSQL sequence, so without a correction
  // after the copy the next record could be given a number already in use. value_or(0) turns a
  // failed insert into a failed check, since 0 is not above id.
  EXPECT_GT(d.patients().crear_consulta(DbTarget::none().with_dsn(pg_->uri()), nueva).value_or(0),
            id);
}

TEST_F(MigrationTest, RunningAgainCopiesOnlyWhatIsNewAlsoFromACopiedFolder) {
  Desktop d;
  const std::int64_t id = d.consulta("Ana Pérez");
  const auto estudio = d.studies().guardar(d.target(), id, "foto.png", "png");
  ASSERT_TRUE(estudio);
  ASSERT_TRUE(migrar(d).ok());

  MigrationReport r = migrar(d);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(tabla(r, "historia_clinica").copiadas, 0);
  EXPECT_EQ(tabla(r, "historia_clinica").ya_estaban, 1);
  EXPECT_EQ(r.estudios.ya_estaban, 1);
  EXPECT_EQ(r.estudios.copiados, 0);

  // Later work on the desktop, brought over in a fresh copy of its folder.
  d.consulta("Bruno Díaz");
  ASSERT_TRUE(d.appointments().crear_turno(d.target(), DbRecord{{"paciente_nombre", "Bruno Díaz"},
                                                                {"fecha", "2026-12-23"},
                                                                {"hora", "10:00"},
                                                                {"created_by", "sole"}}));
  TempDir copia;
  fs::copy(d.dir(), copia.path(), fs::copy_options::recursive);
  MigrationOptions o = opciones(d);
  // The new path must not make this a new origin: the first record has to be recognised as already
  // copied, or the run would be refused or would copy it twice.
  o.desde = copia.path();
  r = migrar(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(tabla(r, "historia_clinica").copiadas, 1);
  EXPECT_EQ(tabla(r, "turnos").copiadas, 1);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM historia_clinica"), 2);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM turnos"), 1);
  // progreso_ collects text and is no terminal, so progress comes as whole lines without carriage
  // returns. The count covers rows already there as well: this last run copied 1 record, yet ends
  // at 2 de 2.
  EXPECT_EQ(progreso_.str().find('\r'), std::string::npos);
  EXPECT_NE(progreso_.str().find("historia_clinica: 2 de 2\n"), std::string::npos);
}

TEST_F(MigrationTest, RefusesATargetWithOtherDataAndLeavesItAsItWas) {
  Desktop hosted_side;  // only its stores are used, on the target
  DbRecord propia{{"nombre", "Ya en el servidor"}, {"usuario", "ana"}};
  ASSERT_TRUE(hosted_side.patients().crear_consulta(DbTarget::none().with_dsn(pg_->uri()), propia));
  Desktop d;
  d.studies().guardar(d.target(), d.consulta("Ana Pérez"), "a.pdf", "pdf");

  try {
    migrar(d);
    FAIL() << "no se rechazó";
  } catch (const MigrationError& e) {
    // The closing parenthesis right after 1 fila pins the end of the list, so no further table may
    // be named after historia_clinica.
    EXPECT_NE(std::string(e.what()).find("historia_clinica: 1 fila)"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("--merge"), std::string::npos);
  }
  EXPECT_EQ(contar("SELECT COUNT(*) FROM historia_clinica"), 1);
  // Looks in pg_class because a SELECT on a missing table would itself be an error. Zero means
  // that the refusal left no table for tracking copied rows behind.
  EXPECT_EQ(contar("SELECT COUNT(*) FROM pg_class WHERE relname = 'migracion_filas'"), 0);
  EXPECT_FALSE(fs::exists(estudios_destino()));
}

TEST_F(MigrationTest, MergeNumbersRowsAnewAndTranslatesTheDownloadLog) {
  // A second installation moved into a clinic that already has the first:
  // both numbered their records from 1.
  Desktop primera("clave-de-la-primera");
  primera.consulta("De la primera");
  primera.consulta("De la primera");
  ASSERT_TRUE(migrar(primera).ok());

  Desktop segunda("clave-de-la-segunda");
  // Created first, it gets number 1 and pushes Carla Gómez to 2, so both numbers in this log
  // already belong to records of the first clinic in the target.
  const std::int64_t perdida = segunda.consulta("Borrada luego");
  const std::int64_t id = segunda.consulta("Carla Gómez", DbRecord{{"diagnostico", "gripe"}});
  ASSERT_TRUE(
      segunda.patients().registrar_descarga(segunda.target(), "ana", id, "Historia Clínica PDF"));
  ASSERT_TRUE(
      segunda.patients().registrar_descarga(segunda.target(), "ana", perdida, "Receta PDF"));
  // Deleted only after its download was logged, which leaves a log row pointing at no record.
  // Copied unchanged, its paciente_id 1 would point at a record of the first clinic; it has to
  // arrive as NULL.
  ASSERT_TRUE(segunda.patients().eliminar_consulta(segunda.target(), perdida));

  EXPECT_THROW(migrar(segunda), MigrationError);
  const MigrationReport r = migrar(segunda, /*merge=*/true);
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.errores);
  EXPECT_FALSE(tabla(r, "historia_clinica").numeros_propios);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM historia_clinica"), 3);

  const std::int64_t nuevo = contar("SELECT id FROM historia_clinica WHERE nombre = 'Carla Gómez'");
  EXPECT_NE(nuevo, id);
  EXPECT_EQ(en_destino("SELECT paciente_id, tipo_documento FROM auditoria_descargas ORDER BY id"),
            (std::vector<std::string>{
                "paciente_id=" + std::to_string(nuevo) + ";tipo_documento=Historia Clínica PDF;",
                "paciente_id=NULL;tipo_documento=Receta PDF;"}));

  // Idempotent under --merge as well.
  const MigrationReport otra = migrar(segunda, /*merge=*/true);
  EXPECT_EQ(tabla(otra, "historia_clinica").copiadas, 0);
  EXPECT_EQ(tabla(otra, "auditoria_descargas").copiadas, 0);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM auditoria_descargas"), 2);
}

TEST_F(MigrationTest, AnOlderFileIsBroughtToTheFullSchemaOnACopyOnly) {
  Desktop d;
  const fs::path archivo = d.dir() / "historia_clinica.db";
  // The tables as a first version wrote them: no e-mail or insurance
  // columns, no patient-only flag, appointments without their doctor or
  // booking data, no download log.
  get_sqlite_connection(archivo, [](CompatConnection& conn) {
    // Written in raw SQL so that the columns are exactly these, whatever schema the stores use.
    // There is no IF NOT EXISTS, so these tables must not have been created earlier in the test.
    conn.execute(
        "CREATE TABLE historia_clinica (id INTEGER PRIMARY KEY AUTOINCREMENT, nombre TEXT NOT "
        "NULL, fecha_nac TEXT, sexo TEXT, nro_id TEXT, contacto TEXT, direccion TEXT, motivo "
        "TEXT, historia_actual TEXT, antecedentes_personales TEXT, antecedentes_familiares TEXT, "
        "revision_sistemas TEXT, exploracion_fisica TEXT, resultados_pruebas TEXT, diagnostico "
        "TEXT, plan_tratamiento TEXT, evolucion TEXT, nacionalidad TEXT, profesion TEXT, "
        "estudios_complementarios TEXT, estado TEXT DEFAULT 'activo', fecha_registro TEXT NOT "
        "NULL, usuario TEXT NOT NULL)");
    conn.execute(
        "CREATE TABLE turnos (id INTEGER PRIMARY KEY AUTOINCREMENT, paciente_nombre TEXT NOT "
        "NULL, fecha DATE NOT NULL, hora TIME NOT NULL, motivo TEXT, estado TEXT DEFAULT "
        "'pendiente', tipo_consulta TEXT DEFAULT 'verde')");
    conn.execute(
        "INSERT INTO historia_clinica (nombre, diagnostico, fecha_registro, usuario) "
        "VALUES ('Dora Ruiz', 'asma', '2019-05-02 10:00:00', 'ana')");
    conn.execute(
        "INSERT INTO turnos (paciente_nombre, fecha, hora) VALUES ('Dora Ruiz', '2019-05-03', "
        "'11:15')");
  });
  // Adding a column changes the table's sql entry in sqlite_master, and a new table or index adds
  // a row there, so equal snapshots rule out both on the original file. Row contents are not part
  // of the snapshot.
  const auto esquema = [&] {
    return get_sqlite_connection(archivo, [](CompatConnection& conn) {
      return filas(conn, "SELECT name, sql FROM sqlite_master ORDER BY name");
    });
  };
  const std::vector<std::string> antes = esquema();

  const MigrationReport r = migrar(d);
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.errores);
  EXPECT_EQ(
      en_destino("SELECT nombre, diagnostico, email, es_solo_paciente, nombre_plegado "
                 "FROM historia_clinica"),
      std::vector<std::string>{"nombre=Dora Ruiz;diagnostico=asma;email=NULL;es_solo_paciente=0;"
                               "nombre_plegado=dora ruiz;"});
  // The seconds stay in the expected text, as sin_segundos is not applied here. A missing
  // created_by arrives as empty text, unlike medico and created_at, which arrive as NULL.
  EXPECT_EQ(en_destino("SELECT hora, medico, created_by, created_at FROM turnos"),
            std::vector<std::string>{"hora=11:15:00;medico=NULL;created_by=;created_at=NULL;"});
  EXPECT_EQ(tabla(r, "auditoria_descargas").en_origen, 0);
  EXPECT_EQ(esquema(), antes);  // the desktop's file gained nothing
}

TEST_F(MigrationTest, ATenantFileIsCopiedOnItsOwnAndAMissingOneIsRefused) {
  Desktop d;
  d.consulta("De la principal");
  d.consulta("De la clínica 7", {}, "7");
  MigrationOptions o = opciones(d);
  o.clinica_id = "7";
  const MigrationReport r = migrar(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(en_destino("SELECT nombre FROM historia_clinica"),
            std::vector<std::string>{"nombre=De la clínica 7;"});
  // The main file is another origin: the clinic's database now holds data
  // that did not come from it.
  EXPECT_THROW(migrar(d), MigrationError);

  // No record was ever written for clinic 8, so it has no file. The message must name the file
  // looked for, which tells a mistyped clinic from an empty one.
  o.clinica_id = "8";
  try {
    migrar(o);
    FAIL() << "se aceptó una clínica sin base";
  } catch (const MigrationError& e) {
    EXPECT_NE(std::string(e.what()).find("tenant_8.db"), std::string::npos) << e.what();
  }
}

TEST_F(MigrationTest, StudyFilesThatCannotBeCopiedAreReportedAndNothingOutsideIsTouched) {
  Desktop d;
  const std::int64_t id = d.consulta("Ana Pérez");
  const auto bueno = d.studies().guardar(d.target(), id, "bueno.pdf", "bueno");
  const auto ajeno = d.studies().guardar(d.target(), id, "ajeno.pdf", "del escritorio");
  ASSERT_TRUE(bueno && ajeno);
  // Another file is already in the hosted folder under one of the names.
  escribir(estudios_destino() / *ajeno, "del servidor");
  // A list naming a file that is gone, a path out of the folder and a link
  // out of it.
  const std::string fuera = "fuera-" + d.dir().filename().string() + ".pdf";
  // Two levels above uploads/estudios is d.dir(), so ../../ plus this name leads to a real file. A
  // name leading nowhere could pass as merely missing and would not show whether the path itself
  // is rejected.
  escribir(d.dir() / fuera, "no debe leerse");
  fs::create_symlink(d.dir() / fuera, d.dir() / "uploads" / "estudios" / "enlace.pdf");
  const std::string lista = *bueno + "," + *ajeno + ",falta.pdf,../../" + fuera + ",enlace.pdf";
  ASSERT_TRUE(d.patients().actualizar_estudios(d.target(), id, lista));

  const MigrationReport r = migrar(d);
  EXPECT_EQ(r.estudios.listados, 5);
  EXPECT_EQ(r.estudios.copiados, 1);
  EXPECT_EQ(r.estudios.en_conflicto, 1);
  EXPECT_EQ(r.estudios.faltan_en_origen, 1);
  EXPECT_EQ(r.estudios.nombres_invalidos, 1);
  EXPECT_EQ(r.estudios.no_son_archivos, 1);
  // The missing, invalid and non-file names give one warning each. Only the conflict is an error,
  // because the copied record would open different contents under that name.
  EXPECT_EQ(r.avisos.size(), 3u);
  ASSERT_EQ(r.errores.size(), 1u);  // the conflict fails the run
  EXPECT_NE(r.errores[0].find(*ajeno), std::string::npos);

  EXPECT_EQ(leer(estudios_destino() / *bueno), "bueno");
  EXPECT_EQ(leer(estudios_destino() / *ajeno), "del servidor");
  EXPECT_FALSE(fs::exists(uploads_.path().parent_path() / fuera));
  EXPECT_FALSE(fs::exists(fs::symlink_status(estudios_destino() / "enlace.pdf")));
  // The list travels as it was: the hosted pages judge each name.
  EXPECT_EQ(contar("SELECT COUNT(*) FROM historia_clinica WHERE estudios_path = '" + lista + "'"),
            1);
}

TEST_F(MigrationTest, StudiesWithoutAnUploadFolderStopBeforeAnyRowIsWritten) {
  Desktop d;
  d.studies().guardar(d.target(), d.consulta("Ana Pérez"), "a.pdf", "pdf");
  MigrationOptions o = opciones(d);
  o.uploads.reset();
  EXPECT_THROW(migrar(o), MigrationError);
  o.uploads = uploads_.path() / "no-existe" / "uploads";
  EXPECT_THROW(migrar(o), MigrationError);
  // The table itself is absent, which says more than zero rows would: both refusals came before
  // the schema was set up.
  EXPECT_EQ(contar("SELECT COUNT(*) FROM pg_class WHERE relname = 'historia_clinica'"), 0);
}

}  // namespace
}  // namespace orvalis::testing
