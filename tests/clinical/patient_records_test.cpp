// Patients and consultations on both backends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clinical/patient_records.h"
#include "clinical/records_fixture.h"
#include "shell/search_folding.h"

namespace orvalis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordsTest;

// Runs once per backend, with the backend as the test parameter. Rows go in through the paciente
// and consulta helpers and come back through patients() or plain SQL, so a test can set up states
// that the class itself doesn't write. Several tests compare whole-table counts, so they rely on
// starting with no rows.
class PacientesTest : public RecordsTest {};

// The registration and the consultation carry different contact data one hour apart, so each value
// read back shows which of the two records was used. The list and the patient lookup must both
// take the later one.
TEST_P(PacientesTest, ConsultationAfterRegistrationIsTheCurrentRecord) {
  paciente("Ana Gómez", "dra", {{"contacto", "111"}, {"email", "vieja@x.com"}},
           "2026-03-01 10:00:00");
  const auto c = consulta("Ana Gómez", "dra",
                          {{"contacto", "222"}, {"email", "nueva@x.com"}, {"diagnostico", "Gripe"}},
                          "2026-03-01 11:00:00");

  // With only an owner given, the call reads that doctor's own patients in state 'activo'. The two
  // records share name and owner, so they collapse into one row.
  auto lista = patients().get_all_pacientes(target(), "dra");
  ASSERT_EQ(lista.size(), 1u);
  // Callers get these columns in this order. ultima_consulta is the time of the current record,
  // here 11:00 and not the 10:00 of the registration.
  EXPECT_EQ(lista[0].keys(),
            (std::vector<std::string>{"nombre", "nro_id", "fecha_nac", "sexo", "contacto", "email",
                                      "direccion", "contacto_familiar", "num_afiliado",
                                      "ultima_consulta"}));
  EXPECT_EQ(lista[0]["ultima_consulta"], DbValue("2026-03-01 11:00:00"));
  EXPECT_EQ(lista[0]["contacto"], DbValue("222"));
  EXPECT_EQ(lista[0]["email"], DbValue("nueva@x.com"));

  // A registration is not a consultation: two records exist, but this list holds just the one made
  // by consulta.
  auto consultas = patients().get_consultas_paciente(target(), "Ana Gómez", "dra");
  ASSERT_EQ(consultas.size(), 1u);
  EXPECT_EQ(consultas[0]["id"], DbValue(c));
  EXPECT_EQ(consultas[0].keys(),
            (std::vector<std::string>{"id", "fecha_registro", "diagnostico", "motivo"}));
  EXPECT_EQ(patients()
                .get_consultas_completas_paciente(target(), "Ana Gómez", "dra")
                .at(0)["diagnostico"],
            DbValue("Gripe"));
  EXPECT_EQ(patients().get_paciente_info(target(), "Ana Gómez", "dra")->get("id"), DbValue(c));
}

// A patient has no row of its own; the pair of exact name and owner is the identity. Folding of
// case and accents belongs to the search alone and must not leak into this grouping, or different
// patients would be merged.
TEST_P(PacientesTest, IdentityIsTheExactNameAndOwner) {
  paciente("Luis Paz", "dra");
  consulta("Luis Paz", "dra");   // same patient
  paciente("luis paz", "dra");   // another one: case counts
  paciente("Luis  Paz", "dra");  // another one: inner blanks count
  paciente("Luis Paz", "otro");  // another doctor's
  // The order is by bytes, not by a language's collation: the second blank (0x20) sorts before 'P'
  // (0x50), and 'L' (0x4C) before 'l' (0x6C). A locale-aware order on one backend would break
  // this.
  EXPECT_THAT(nombres(patients().get_all_pacientes(target(), "dra")),
              ElementsAre("Luis  Paz", "Luis Paz", "luis paz"));
  EXPECT_THAT(nombres(patients().get_all_pacientes(target(), "otro")), ElementsAre("Luis Paz"));
  // A doctor with no username sees nothing.
  EXPECT_THAT(patients().get_all_pacientes(target(), std::nullopt), IsEmpty());
}

// The newer record is inserted first, so it has the lower id. Picking the row by id alone would
// give "de b"; the time has to be compared first.
TEST_P(PacientesTest, AdministratorSeesOneRowPerNameFromTheNewerOwner) {
  paciente("Eva Ruiz", "a", {{"contacto", "de a"}}, "2026-03-02 09:00:00");
  paciente("Eva Ruiz", "b", {{"contacto", "de b"}}, "2026-03-01 09:00:00");
  auto admin = patients().get_all_pacientes(target(), std::nullopt, true);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0]["contacto"], DbValue("de a"));
  // The administrator's choice of one row per name doesn't affect the owners: b still sees its own
  // record, although a's is newer.
  EXPECT_EQ(patients().get_all_pacientes(target(), "b").at(0)["contacto"], DbValue("de b"));

  // Without an owner the newest record of the name among all doctors.
  EXPECT_EQ(patients().get_paciente_info(target(), "Eva Ruiz")->get("usuario"), DbValue("a"));
  // An empty owner is handled like no owner in this lookup, so it also searches across all
  // doctors.
  EXPECT_EQ(patients().get_paciente_info(target(), "Eva Ruiz", "")->get("usuario"), DbValue("a"));
  EXPECT_FALSE(patients().get_paciente_info(target(), "Nadie").has_value());
}

// Times have a resolution of one second, so ties are real and the id settles them. The three
// records get rising ids: within "dra" the second wins, and across all owners the third, which
// belongs to "otro".
TEST_P(PacientesTest, RecordsOfTheSameSecondBreakTiesByHigherId) {
  const std::string t = "2026-03-01 10:00:00";
  paciente("Sol", "dra", {{"contacto", "primero"}}, t);
  paciente("Sol", "dra", {{"contacto", "segundo"}}, t);
  paciente("Sol", "otro", {{"contacto", "tercero"}}, t);
  EXPECT_EQ(patients().get_all_pacientes(target(), "dra").at(0)["contacto"], DbValue("segundo"));
  EXPECT_EQ(patients().search_pacientes(target(), "Sol", "dra").at(0)["contacto"],
            DbValue("segundo"));
  auto admin = patients().get_all_pacientes(target(), std::nullopt, true);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0]["contacto"], DbValue("tercero"));
  // The search has to settle the tie as the list does. Otherwise a hit could show data that
  // differs from the listed row of the same patient.
  auto hits = patients().search_pacientes(target(), "Sol", std::nullopt, true);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["contacto"], DbValue("tercero"));
}

// Only the current record decides whether a patient is listed or found: its
// state and its data, never an older record's, also when two records share
// the second or the name has records under two doctors.
TEST_P(PacientesTest, CurrentRecordAloneDecidesListingAndSearch) {
  const std::string t1 = "2026-03-01 10:00:00";
  const std::string t2 = "2026-03-02 10:00:00";
  // Changes the state of one record by id and nothing else, so a patient can have records in both
  // states. Exporting by name would put all of them in the same state.
  auto exportar = [&](std::int64_t id) {
    sql("UPDATE historia_clinica SET estado = 'exportado' WHERE id = ?", {id});
  };
  // Same second: the higher id is current.
  paciente("Ana", "dra", {{"email", "vieja@x.com"}}, t1);
  paciente("Ana", "dra", {{"email", "nueva@x.com"}}, t1);
  // Dora and Eli are mirror cases. Dora's first record is exported and her second is not, so she
  // is listed as active; Eli's second is the exported one, so he is listed as exported.
  exportar(paciente("Dora", "dra", {}, t1));
  paciente("Dora", "dra", {}, t1);
  paciente("Eli", "dra", {}, t1);
  exportar(paciente("Eli", "dra", {}, t1));
  // The newest record is exported, an older one is not.
  paciente("Ceci", "dra", {}, t1);
  exportar(consulta("Ceci", "dra", {}, t2));
  // One name under two doctors: the newer owner's record stands for the name
  // in the administrator's view.
  paciente("Beto", "dra", {{"contacto", "111"}}, t1);
  // Beto is current twice: for "dra" with the active record holding 111, and for "otro" with the
  // exported one holding 222. The administrator has one row per name, and the later t2 makes it
  // the exported one.
  exportar(paciente("Beto", "otro", {{"contacto", "222"}}, t2));

  // One scope with the names expected from it, in list order. An administrator's view of 'activo'
  // lacks Beto even though "dra" has him active: the state is tested after the current record is
  // chosen, not before.
  struct Listado {
    std::optional<std::string> usuario;
    bool is_admin;
    const char* estado;
    std::vector<std::string> nombres;
  } listados[] = {
      {"dra", false, "activo", {"Ana", "Beto", "Dora"}},
      {"dra", false, "exportado", {"Ceci", "Eli"}},
      {"otro", false, "activo", {}},
      {"otro", false, "exportado", {"Beto"}},
      {std::nullopt, true, "activo", {"Ana", "Dora"}},
      {std::nullopt, true, "exportado", {"Beto", "Ceci", "Eli"}},
  };
  // Kept as a lambda because the same table is checked twice, before and after the older history
  // is added, with the same answers expected.
  auto comprobar_listados = [&] {
    for (const Listado& c : listados) {
      SCOPED_TRACE(c.usuario.value_or("admin") + " " + c.estado);
      EXPECT_EQ(nombres(patients().get_all_pacientes(target(), c.usuario, c.is_admin, c.estado)),
                c.nombres);
    }
  };

  // One search with its expected names. The text "111" shows the scope at work: it finds Beto for
  // "dra", but nothing for the administrator in either state, since there the record with 222
  // stands for the name.
  struct Busqueda {
    const char* busqueda;
    std::optional<std::string> usuario;
    bool is_admin;
    const char* estado;
    std::vector<std::string> nombres;
  } busquedas[] = {
      {"vieja", "dra", false, "activo", {}},
      {"nueva", "dra", false, "activo", {"Ana"}},
      {"Ceci", "dra", false, "activo", {}},
      {"Ceci", "dra", false, "exportado", {"Ceci"}},
      {"111", "dra", false, "activo", {"Beto"}},
      {"111", std::nullopt, true, "activo", {}},
      {"111", std::nullopt, true, "exportado", {}},
      {"222", std::nullopt, true, "exportado", {"Beto"}},
      {"222", "otro", false, "activo", {}},
      {"%", std::nullopt, true, "activo", {"Ana", "Dora"}},
      {"%", "dra", false, "exportado", {"Ceci", "Eli"}},
  };
  auto comprobar_busquedas = [&] {
    for (const Busqueda& c : busquedas) {
      SCOPED_TRACE(std::string(c.busqueda) + " " + c.usuario.value_or("admin") + " " + c.estado);
      EXPECT_EQ(nombres(patients().search_pacientes(target(), c.busqueda, c.usuario, c.is_admin,
                                                    c.estado)),
                c.nombres);
    }
  };
  comprobar_listados();
  comprobar_busquedas();

  // A long history of older records changes nothing (and makes most of the
  // doctor's records non-current).
  const std::string t0 = "2026-02-01 10:00:00";
  // These fifteen records get higher ids than the current ones but an earlier time. If insertion
  // order decided, "vieja" would start to find Ana and Ceci would turn active again.
  for (int i = 0; i < 5; ++i) {
    consulta("Ana", "dra", {{"email", "vieja@x.com"}}, t0);
    consulta("Beto", "dra", {{"contacto", "111"}}, t0);
    consulta("Ceci", "dra", {}, t0);
  }
  // Marks failures of the second pass, as both passes run the same cases through the same lambdas.
  SCOPED_TRACE("con historia");
  comprobar_listados();
  comprobar_busquedas();
}

// The state belongs to each record, so a patient comes back by gaining a newer active record, not
// by having the old ones reopened.
TEST_P(PacientesTest, ExportHidesThePatientUntilANewConsultation) {
  paciente("Irma", "dra", {}, "2026-03-01 10:00:00");
  consulta("Irma", "dra", {}, "2026-03-02 10:00:00");
  // Exports both existing records at once, the registration and the consultation, so no active
  // record is left for this patient.
  sql("UPDATE historia_clinica SET estado = 'exportado' WHERE nombre = ? AND usuario = ?",
      {"Irma", "dra"});
  EXPECT_THAT(patients().get_all_pacientes(target(), "dra"), IsEmpty());
  EXPECT_THAT(patients().search_pacientes(target(), "Irma", "dra"), IsEmpty());
  EXPECT_THAT(nombres(patients().get_all_pacientes(target(), "dra", false, "exportado")),
              ElementsAre("Irma"));

  consulta("Irma", "dra", {}, "2026-03-03 10:00:00");
  // The new consultation is stored as active and has the latest time, which makes it current. The
  // patient moves from the exported list to the active one and doesn't appear in both.
  EXPECT_THAT(nombres(patients().get_all_pacientes(target(), "dra")), ElementsAre("Irma"));
  EXPECT_THAT(patients().get_all_pacientes(target(), "dra", false, "exportado"), IsEmpty());
  // The two earlier records keep their exported state; the new consultation must not change them.
  EXPECT_EQ(
      sql("SELECT COUNT(*) AS n FROM historia_clinica WHERE estado = 'exportado'")[0]["n"].as_int(),
      2);
  // The consultation lists ignore the state.
  EXPECT_EQ(patients().get_consultas_paciente(target(), "Irma", "dra").size(), 2u);
}

// One patient per rank. For "ab" the name prefix gives Abel and Abril, then come the document
// number (Beto), the contact (Mario) and the email (Carla), and last a field that only contains
// the text (Zoe). Equal ranks are ordered by name, and Otro has no hit.
TEST_P(PacientesTest, SearchRanksByTheFirstFieldThatStartsWithTheText) {
  paciente("Zoe", "dra", {{"email", "xab@x.com"}});
  paciente("Mario", "dra", {{"contacto", "ab-123"}});
  paciente("Beto", "dra", {{"nro_id", "ab9"}});
  paciente("Abril", "dra");
  paciente("Abel", "dra");
  paciente("Carla", "dra", {{"email", "ab@x.com"}});
  paciente("Otro", "dra");
  // Case never decides a hit, on either backend.
  const std::vector<std::string> esperado{"Abel", "Abril", "Beto", "Mario", "Carla", "Zoe"};
  EXPECT_EQ(nombres(patients().search_pacientes(target(), "ab", "dra")), esperado);
  auto hit = patients().search_pacientes(target(), "Beto", "dra");
  ASSERT_EQ(hit.size(), 1u);
  // A hit carries fewer columns than a row of the full list: the four fields that are searched and
  // the time of the current record.
  EXPECT_EQ(hit[0].keys(),
            (std::vector<std::string>{"nombre", "nro_id", "contacto", "email", "ultima_consulta"}));
}

// '%' and '_' in the typed text keep their LIKE meaning, so "%" lists everyone in scope and
// "_runo" finds Bruno. Dario is exported and therefore missing from each result, even for the
// administrator.
TEST_P(PacientesTest, SearchPassesWildcardsThroughAndMatchesTheCurrentRecordOnly) {
  paciente("Ana", "dra", {{"email", "vieja@x.com"}}, "2026-03-01 10:00:00");
  consulta("Ana", "dra", {{"email", "nueva@x.com"}}, "2026-03-02 10:00:00");
  paciente("Bruno", "dra");
  paciente("Carlos", "otro");
  paciente("Dario", "dra");
  sql("UPDATE historia_clinica SET estado = 'exportado' WHERE nombre = 'Dario'");

  // The owner passed is "dra" in each case. With is_admin set it doesn't narrow the search, which
  // is why "%" then also gives Carlos, a patient of "otro".
  struct Case {
    const char* busqueda;
    bool is_admin;
    std::vector<std::string> hits;
  } cases[] = {
      {"%", false, {"Ana", "Bruno"}},
      {"%", true, {"Ana", "Bruno", "Carlos"}},
      {"_runo", false, {"Bruno"}},
      {"vieja", false, {}},
      {"nueva", false, {"Ana"}},
      {"bruno", false, {"Bruno"}},
      {"a\\", false, {}},  // a backslash is an ordinary character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busqueda);
    EXPECT_EQ(nombres(patients().search_pacientes(target(), c.busqueda, "dra", c.is_admin)),
              c.hits);
  }
}

// Both sides are folded, the stored fields and the typed text, so "perez" and "PÉREZ" find the
// same patient. The ñ folds to n as well: "nuñez" and "munoz" both match names written with ñ.
TEST_P(PacientesTest, CaseAndSpanishAccentsAreFoldedAlikeOnBothBackends) {
  paciente("María Pérez", "dra");
  paciente("José Muñoz", "dra", {{"email", "JMUNOZ@Correo.com"}});
  paciente("Inés Núñez", "dra", {{"contacto", "Güemes 123"}});
  paciente("Ángel", "dra");
  paciente("Otro", "dra");
  struct Case {
    const char* busqueda;
    std::vector<std::string> hits;
  } cases[] = {
      {"perez", {"María Pérez"}},
      {"PÉREZ", {"María Pérez"}},
      {"maría", {"María Pérez"}},
      {"munoz", {"José Muñoz"}},
      {"jose", {"José Muñoz"}},
      {"nuñez", {"Inés Núñez"}},
      {"guemes", {"Inés Núñez"}},
      {"jmunoz@correo", {"José Muñoz"}},
      {"ángel", {"Ángel"}},
      {"Áng", {"Ángel"}},
      {"_ngel", {"Ángel"}},  // an accented letter is still one character
      // The name's prefix ranks first, folded too: "Ángel" before the others.
      {"a", {"Ángel", "María Pérez"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busqueda);
    EXPECT_EQ(nombres(patients().search_pacientes(target(), c.busqueda, "dra")), c.hits);
  }
}

TEST_P(PacientesTest, SearchOfPlainTextAnswersWhatTheLikesOfTheFoldedFieldsAnswer) {
  // A plain text is matched on SQLite by a function of its own: the hits and
  // their order are those of the LIKE statement over the same columns, odd
  // stored values included (letters in upper case in a folded column, which
  // another program may write; a null field; the text across two fields).
  paciente("Gonzalo Ruiz", "dra", {{"nro_id", "12345"}, {"email", "g.ruiz@x.com"}});
  paciente("Ana Gonzalez", "dra", {{"contacto", "go 555"}});
  paciente("Beto", "dra", {{"nro_id", "GO-77"}, {"email", "beto@gonz.ar"}});
  paciente("Carla", "dra", {{"contacto", "ruiz"}});
  paciente("Dora", "otra", {{"email", "gonz@x.com"}});
  // Written straight to the folded column, which normally holds lower case. For "go", SQLite's
  // LIKE ignores ASCII case and sees a prefix here, while PostgreSQL's respects it and finds Beto
  // only through his email. The expected order therefore differs by backend, and the search has to
  // follow each.
  sql("UPDATE historia_clinica SET nro_id_plegado = 'GO-77' WHERE nombre = 'Beto'");
  // A null field makes its LIKE null, which neither satisfies the OR nor selects a CASE branch.
  // Carla must still be found for "ruiz" by her contact, ahead of Gonzalo Ruiz, whose fields only
  // contain it.
  sql("UPDATE historia_clinica SET email_plegado = NULL WHERE nombre = 'Carla'");
  // PostgreSQL treats the backslash as an escape in LIKE unless told otherwise, and SQLite has no
  // default escape. The empty ESCAPE makes both read it as an ordinary character.
  const std::string escape = GetParam() == Backend::kPostgresql ? " ESCAPE ''" : "";
  const auto like = [&](const char* campo) { return std::string(campo) + " LIKE ?" + escape; };
  // The reference answer: the WHERE decides the hits by containment, and the CASE ranks them by
  // the first field that starts with the text, with 4 for the rest. It has eight placeholders,
  // four in each part.
  const std::string sentencia =
      "SELECT nombre FROM historia_clinica WHERE usuario = 'dra' AND es_actual = 1 AND estado = "
      "'activo' AND (" +
      like("nombre_plegado") + " OR " + like("nro_id_plegado") + " OR " + like("contacto_plegado") +
      " OR " + like("email_plegado") + ") ORDER BY CASE WHEN " + like("nombre_plegado") +
      " THEN 0 WHEN " + like("nro_id_plegado") + " THEN 1 WHEN " + like("contacto_plegado") +
      " THEN 2 WHEN " + like("email_plegado") + " THEN 3 ELSE 4 END, nombre";
  for (const std::string busqueda : {"go", "GO", "gonz", "ruiz", "z r", "12", "x.com", "", "@"}) {
    SCOPED_TRACE(busqueda);
    const std::string t = plegar_busqueda(busqueda);
    DbParams params;
    // Parameters bind by position, so the containment patterns for the WHERE come first and the
    // prefix patterns for the CASE second. Swapped, the WHERE would drop hits that only contain
    // the text.
    for (int i = 0; i < 4; ++i) params.emplace_back("%" + t + "%");
    for (int i = 0; i < 4; ++i) params.emplace_back(t + "%");
    EXPECT_EQ(nombres(patients().search_pacientes(target(), busqueda, "dra")),
              nombres(sql(sentencia, params)));
  }
}

// The folded columns are copies of the visible ones, so each way of writing a record must refresh
// them. The rename, the edit of a single consultation and the migration are checked in turn.
TEST_P(PacientesTest, SearchFollowsRenamesAndEditsAndFindsRecordsWrittenBeforeTheColumns) {
  paciente("Núñez", "dra", {}, "2026-03-01 10:00:00");
  const auto id = consulta("Núñez", "dra", {{"contacto", "111"}}, "2026-03-02 10:00:00");
  // The rename covers both records of the patient. Were the older one left behind, "nunez" would
  // still find a patient under the old name.
  ASSERT_TRUE(patients().actualizar_paciente(target(), "Núñez", "dra",
                                             DbRecord{{"nombre", "Peña"}, {"contacto", "222"}}));
  EXPECT_THAT(patients().search_pacientes(target(), "nunez", "dra"), IsEmpty());
  EXPECT_THAT(nombres(patients().search_pacientes(target(), "pena", "dra")), ElementsAre("Peña"));
  // The full record is read before it is edited because actualizar_consulta blanks the fields it
  // isn't given. Passing the email alone would lose the others.
  DbRecord edit = *patients().get_consulta_by_id(target(), id);
  edit.set("email", "Ñu@x.com");
  ASSERT_TRUE(patients().actualizar_consulta(target(), id, edit));
  EXPECT_THAT(nombres(patients().search_pacientes(target(), "nu@", "dra")), ElementsAre("Peña"));

  // A row written without the search columns (an older program) is filled
  // when the schema is next brought up to date.
  sql("INSERT INTO historia_clinica (nombre, nro_id, fecha_registro, usuario) "
      "VALUES ('Gómez', 'AB12', '2026-03-03 10:00:00', 'dra')");
  // Without folded values the row can't match, which shows that the search reads those columns and
  // not the visible name.
  EXPECT_THAT(patients().search_pacientes(target(), "gomez", "dra"), IsEmpty());
  // Runs the migrations again on a schema already in use: they must fill in the missing folded
  // values and leave the existing rows intact.
  db().get_connection(target(), [](CompatConnection& conn) { ClinicalDb::apply_migrations(conn); });
  EXPECT_THAT(nombres(patients().search_pacientes(target(), "gomez", "dra")), ElementsAre("Gómez"));
  EXPECT_THAT(nombres(patients().search_pacientes(target(), "ab1", "dra")), ElementsAre("Gómez"));
}

// The two ways of creating a record treat the same input differently, and readers of the table
// depend on it. An empty nro_id becomes null for a registration but stays empty text for a
// consultation.
TEST_P(PacientesTest, EmptyDocumentNumberIsNullForAPatientAndEmptyForAConsultation) {
  DbRecord p{{"nombre", "Pía"}, {"usuario", "dra"}, {"nro_id", ""}};
  const auto pid = patients().crear_paciente(target(), p);
  EXPECT_TRUE(p.contains("fecha_registro"));  // the caller's mapping gains the time
  // 19 characters is the length of "2026-03-01 10:00:00", the form that the comparisons of times
  // rely on.
  EXPECT_EQ(p["fecha_registro"].as_text().size(), 19u);
  DbRecord c{{"nombre", "Pía"}, {"usuario", "dra"}, {"nro_id", ""}};
  const auto cid = patients().crear_consulta(target(), c);

  auto pr = patients().get_consulta_by_id(target(), *pid);
  auto cr = patients().get_consulta_by_id(target(), *cid);
  // Both lookups return optionals that are dereferenced below, so the test has to stop here if
  // either is empty.
  ASSERT_TRUE(pr && cr);
  EXPECT_TRUE((*pr)["nro_id"].is_null());
  // This flag tells the two kinds of record apart: 1 for a registration, 0 for a consultation. The
  // study paths differ too, empty text for the first and null for the second.
  EXPECT_EQ((*pr)["es_solo_paciente"], DbValue(1));
  EXPECT_EQ((*pr)["estudios_path"], DbValue(""));
  EXPECT_EQ((*pr)["diagnostico"], DbValue(""));
  EXPECT_EQ((*pr)["estado"], DbValue("activo"));
  EXPECT_EQ((*cr)["nro_id"], DbValue(""));
  EXPECT_EQ((*cr)["es_solo_paciente"], DbValue(0));
  EXPECT_TRUE((*cr)["estudios_path"].is_null());
  EXPECT_EQ((*cr)["fecha_registro"], c["fecha_registro"]);
  EXPECT_EQ(pr->keys().front(), "id");
  EXPECT_EQ(pr->keys().back(), "usuario");
  EXPECT_FALSE(patients().get_consulta_by_id(target(), 999999).has_value());
}

// Every field lands in its own column, on creation and on change.
TEST_P(PacientesTest, EachFieldIsStoredUnderItsOwnName) {
  // The free fields of a record; nombre and usuario are set separately, since creation refuses a
  // record without them.
  const std::vector<std::string> campos = {"fecha_nac",
                                           "sexo",
                                           "nro_id",
                                           "contacto",
                                           "email",
                                           "direccion",
                                           "contacto_familiar",
                                           "num_afiliado",
                                           "obra_social",
                                           "nacionalidad",
                                           "profesion",
                                           "motivo",
                                           "historia_actual",
                                           "antecedentes_personales",
                                           "antecedentes_familiares",
                                           "revision_sistemas",
                                           "exploracion_fisica",
                                           "estudios_complementarios",
                                           "resultados_pruebas",
                                           "diagnostico",
                                           "plan_tratamiento",
                                           "evolucion"};
  DbRecord datos{{"nombre", "Nora"}, {"usuario", "dra"}};
  // Each field holds its own name as its value, so two columns swapped in the statement show up at
  // once. Equal or empty values would hide that.
  for (const std::string& c : campos) datos.set(c, c);
  const auto id = patients().crear_consulta(target(), datos);
  ASSERT_TRUE(id);
  auto creado = *patients().get_consulta_by_id(target(), *id);
  // The name is needed on a change as well, because the table rejects a record without one.
  DbRecord cambio{{"nombre", "Nora"}};
  // The suffix separates the changed values from the created ones, so a column left out of the
  // update would still show the old text.
  for (const std::string& c : campos) cambio.set(c, c + "2");
  ASSERT_TRUE(patients().actualizar_consulta(target(), *id, cambio));
  auto cambiado = *patients().get_consulta_by_id(target(), *id);
  for (const std::string& c : campos) {
    EXPECT_EQ(creado[c], DbValue(c));
    EXPECT_EQ(cambiado[c], DbValue(c + "2"));
  }
}

// Presence is what is checked, not content. The name is tested before the owner, so the record
// that lacks both reports nombre.
TEST_P(PacientesTest, MissingNameOrOwnerIsRefusedBeforeWriting) {
  struct Case {
    DbRecord datos;
    const char* mensaje;
  } cases[] = {
      {{{"usuario", "dra"}}, "Campo requerido faltante: nombre"},
      {{}, "Campo requerido faltante: nombre"},
      {{{"nombre", "X"}}, "Campo requerido faltante: usuario"},
  };
  for (Case& c : cases) {
    for (bool es_consulta : {false, true}) {
      // Creation may add to the record it is given, such as the time, so each attempt works on a
      // fresh copy and the case data stays as written.
      DbRecord datos = c.datos;
      try {
        es_consulta ? patients().crear_consulta(target(), datos)
                    : patients().crear_paciente(target(), datos);
        // Reached only when the call didn't throw. Another type of exception isn't caught here and
        // fails the test by itself.
        ADD_FAILURE() << "accepted " << c.datos;
      } catch (const CampoRequeridoError& e) {
        EXPECT_STREQ(e.what(), c.mensaje);
      }
    }
  }
  // Present but empty passes.
  DbRecord vacio{{"nombre", ""}, {"usuario", ""}};
  EXPECT_TRUE(patients().crear_paciente(target(), vacio).has_value());
  // The six refused calls, three cases through both functions, must have left no row; the single
  // one is the record with empty texts.
  EXPECT_EQ(count("historia_clinica"), 1);
}

// Renaming onto an existing name joins the two histories, because the name and the owner are the
// whole identity. Records and appointments of "otro" under the old name stay as they are.
TEST_P(PacientesTest, RenameMergesHistoriesAndFollowsTheOwnersAppointments) {
  paciente("Juan Perez", "dra", {}, "2026-03-01 10:00:00");
  consulta("Juan Perez", "dra", {{"diagnostico", "A"}}, "2026-03-02 10:00:00");
  consulta("Juan Pérez", "dra", {{"diagnostico", "B"}}, "2026-03-03 10:00:00");
  consulta("Juan Perez", "otro", {}, "2026-03-01 10:00:00");
  const auto mio = appointments().crear_turno(target(), {{"paciente_nombre", "Juan Perez"},
                                                         {"fecha", "2026-04-01"},
                                                         {"hora", "10:00"},
                                                         {"medico", "dra"}});
  // Same patient name but another doctor: this appointment shows that the rename is limited to the
  // owner's own.
  const auto ajeno = appointments().crear_turno(target(), {{"paciente_nombre", "Juan Perez"},
                                                           {"fecha", "2026-04-01"},
                                                           {"hora", "11:00"},
                                                           {"medico", "otro"}});

  // The new name is trimmed before it is stored. Kept with its blanks and tab, it would be a third
  // patient instead of joining "Juan Pérez".
  EXPECT_TRUE(patients().actualizar_paciente(target(), "Juan Perez", "dra",
                                             {{"nombre", "  Juan Pérez \t"},
                                              {"nro_id", "30111222"},
                                              {"contacto", "555"},
                                              {"email", "jp@x.com"}}));

  EXPECT_THAT(nombres(patients().get_all_pacientes(target(), "dra")), ElementsAre("Juan Pérez"));
  // Consultations A and B are now under one name. The registration moved along too but isn't
  // counted as a consultation.
  EXPECT_EQ(patients().get_consultas_paciente(target(), "Juan Pérez", "dra").size(), 2u);
  auto info = patients().get_paciente_info(target(), "Juan Pérez", "dra");
  EXPECT_EQ((*info)["diagnostico"], DbValue("B"));  // clinical fields stay
  EXPECT_EQ(patients().get_consultas_paciente(target(), "Juan Perez", "otro").size(), 1u);

  // The appointment keeps its own copy of the patient's name, document, phone and email, so the
  // rename has to write those as well.
  auto t = appointments().get_turno_by_id(target(), *mio);
  EXPECT_EQ((*t)["paciente_nombre"], DbValue("Juan Pérez"));
  EXPECT_EQ((*t)["paciente_dni"], DbValue("30111222"));
  EXPECT_EQ((*t)["paciente_telefono"], DbValue("555"));
  EXPECT_EQ((*t)["paciente_email"], DbValue("jp@x.com"));
  EXPECT_EQ((*appointments().get_turno_by_id(target(), *ajeno))["paciente_nombre"],
            DbValue("Juan Perez"));

  // An empty document number: null on the records, empty text on the
  // appointments.
  EXPECT_TRUE(patients().actualizar_paciente(target(), "Juan Pérez", "dra",
                                             {{"nombre", "Juan Pérez"}, {"nro_id", ""}}));
  EXPECT_TRUE((*patients().get_paciente_info(target(), "Juan Pérez", "dra"))["nro_id"].is_null());
  EXPECT_EQ((*appointments().get_turno_by_id(target(), *mio))["paciente_dni"], DbValue(""));
  // The second call gave no contact, and the appointment's phone is blanked from 555 to empty
  // text: a missing key clears the copy.
  EXPECT_EQ((*appointments().get_turno_by_id(target(), *mio))["paciente_telefono"], DbValue(""));

  // Nothing matching still answers true.
  EXPECT_TRUE(patients().actualizar_paciente(target(), "Nadie", "dra", {{"nombre", "X"}}));
}

// The counts tell the parts apart: two records (a registration and a consultation) and one
// appointment go, while the record and the appointment of "otro" remain.
TEST_P(PacientesTest, DeletingAPatientRemovesRecordsAndTheOwnersAppointments) {
  paciente("Rita", "dra");
  consulta("Rita", "dra");
  consulta("Rita", "otro");
  appointments().crear_turno(
      target(),
      {{"paciente_nombre", "Rita"}, {"fecha", "2026-04-01"}, {"hora", "10:00"}, {"medico", "dra"}});
  appointments().crear_turno(target(), {{"paciente_nombre", "Rita"},
                                        {"fecha", "2026-04-01"},
                                        {"hora", "10:00"},
                                        {"medico", "otro"}});
  auto r = patients().eliminar_paciente(target(), "Rita", "dra");
  EXPECT_TRUE(r.eliminado);
  EXPECT_EQ(r.registros, 2);
  EXPECT_EQ(r.turnos, 1);
  EXPECT_EQ(count("historia_clinica"), 1);
  EXPECT_EQ(count("turnos"), 1);
  // A repeated deletion is not an error: it reports false with both counts at zero.
  auto nada = patients().eliminar_paciente(target(), "Rita", "dra");
  EXPECT_FALSE(nada.eliminado);
  EXPECT_EQ(nada.registros, 0);
  EXPECT_EQ(nada.turnos, 0);
}

// The change is made by record id, not by patient. It replaces the editable fields as a whole but
// leaves the study paths, time, owner and kind of record alone.
TEST_P(PacientesTest, ChangingAConsultationTouchesOnlyThatRecord) {
  paciente("Olga", "dra", {{"contacto", "1"}}, "2026-03-01 10:00:00");
  const auto c = consulta("Olga", "dra", {{"contacto", "1"}}, "2026-03-02 10:00:00");
  // The study paths have their own update, set here first so that the change below can be shown
  // not to overwrite them.
  patients().actualizar_estudios(target(), c, "a.pdf,b.png");

  EXPECT_TRUE(
      patients().actualizar_consulta(target(), c, {{"nombre", "Olga"}, {"diagnostico", "Otitis"}}));
  auto r = *patients().get_consulta_by_id(target(), c);
  EXPECT_EQ(r["diagnostico"], DbValue("Otitis"));
  EXPECT_EQ(r["contacto"], DbValue(""));  // absent keys become empty text
  EXPECT_EQ(r["estudios_path"], DbValue("a.pdf,b.png"));
  EXPECT_EQ(r["fecha_registro"], DbValue("2026-03-02 10:00:00"));
  EXPECT_EQ(r["usuario"], DbValue("dra"));
  EXPECT_EQ(r["es_solo_paciente"], DbValue(0));

  // Without a name the table refuses the change and nothing is written.
  EXPECT_THROW(patients().actualizar_consulta(target(), c, {{"diagnostico", "X"}}),
               DbIntegrityError);
  EXPECT_EQ((*patients().get_consulta_by_id(target(), c))["diagnostico"], DbValue("Otitis"));

  // By id, a record that doesn't exist answers false. This differs from actualizar_paciente, which
  // answers true even when no record matches.
  EXPECT_FALSE(patients().actualizar_consulta(target(), 999999, {{"nombre", "Olga"}}));
  EXPECT_FALSE(patients().actualizar_estudios(target(), 999999, "x"));
  EXPECT_TRUE(patients().eliminar_consulta(target(), c));
  EXPECT_FALSE(patients().eliminar_consulta(target(), c));
}

// A log entry points to a record by id, and the patient's name is looked up when the log is read.
// Deleting the record keeps the entry but leaves its name null.
TEST_P(PacientesTest, DownloadLogNamesThePatientWhileTheRecordExists) {
  const auto vivo = consulta("Ana", "dra");
  const auto borrado = consulta("Beto", "dra");
  EXPECT_TRUE(patients().registrar_descarga(target(), "dra", vivo, "Historia Clínica PDF"));
  EXPECT_TRUE(patients().registrar_descarga(target(), "dra", borrado, "Historia Clínica PDF"));
  // Deleted after its download was logged, so the entry below refers to an id that is no longer in
  // the table.
  patients().eliminar_consulta(target(), borrado);

  auto log = patients().get_auditoria_descargas(target());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].keys(),
            (std::vector<std::string>{"id", "username", "paciente_id", "tipo_documento",
                                      "fecha_descarga", "paciente_nombre"}));
  // Newest first.
  EXPECT_EQ(log[0]["paciente_id"], DbValue(borrado));
  EXPECT_TRUE(log[0]["paciente_nombre"].is_null());
  EXPECT_EQ(log[1]["paciente_nombre"], DbValue("Ana"));
  EXPECT_EQ(log[1]["tipo_documento"], DbValue("Historia Clínica PDF"));
  EXPECT_EQ(log[1]["fecha_descarga"].as_text().size(), 19u);
  // The second argument caps the number of entries returned; two exist at this point.
  EXPECT_EQ(patients().get_auditoria_descargas(target(), 1).size(), 1u);
}

// TEST_P bodies don't run until their suite is instantiated, so this line is what puts the tests
// above to work.
ORVALIS_BOTH_BACKENDS(PacientesTest);

}  // namespace
}  // namespace orvalis
