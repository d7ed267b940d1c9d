// Study files: safe and stored names, the accepted types, the consultation's
// list under simultaneous changes from threads and processes, and what is
// left on disk when a list update fails. Both backends.
#include "clinical/study_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clinical/patient_records.h"
#include "data/backend_fixture.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// Runs of separators or whitespace become one underscore, and leading or trailing dots and
// underscores go. Letters with no ASCII base are dropped, so "日本語.pdf" shrinks to ".pdf" and then
// to "pdf".
TEST(NombreSeguroTest, ReducesUploadedNamesToSafeFileNames) {
  const struct {
    // A std::string rather than a char pointer, since one case holds a NUL byte and is built with
    // its length, 7.
    std::string subido;
    std::string seguro;
  } casos[] = {
      {"Informe.PDF", "Informe.PDF"},
      {"Ecografía abdominal  final.pdf", "Ecografia_abdominal_final.pdf"},
      {"ÁÉÍÓÚ ñÑ üÜ çÇ.jpg", "AEIOU_nN_uU_cC.jpg"},
      {"../../etc/passwd", "etc_passwd"},
      {"C:\\Users\\ana\\scan.png", "C_Users_ana_scan.png"},
      {"  \t espacios \n.png", "espacios_.png"},
      {"__.oculto.pdf._", "oculto.pdf"},
      {"análisis (1) #2.pdf", "analisis_1_2.pdf"},
      {"日本語.pdf", "pdf"},
      {"..", ""},
      {"ß æ ø.png", "png"},
      {std::string("a\0b.pdf", 7), "ab.pdf"},
      {"\xff\xfe"
       "x.pdf",
       "x.pdf"},
      {"e\xcc\x81"
       "cho.gif",
       "echo.gif"},  // a combining accent
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.subido);
    EXPECT_EQ(nombre_seguro(c.subido), c.seguro);
  }
}

TEST(StoredNameTest, IdThenVersionFourUuidThenTheSafeNamesExtensionInItsCase) {
  // 12 + 1 + 3 + 1 + 15 makes the 32 hex digits of a UUID without dashes: the 13th is the version,
  // 4, and the 17th the variant, 8 to b.
  const std::regex forma("12_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.PDF");
  const std::string a = StudyFiles::nombre_guardado(12, "Informe.PDF");
  const std::string b = StudyFiles::nombre_guardado(12, "Informe.PDF");
  EXPECT_TRUE(std::regex_match(a, forma)) << a;
  // The same id and upload name still give two stored names, so a repeated upload cannot overwrite
  // the first.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(StudyFiles::nombre_guardado(7, "Radiografía.tórax.JPeG"),
                               std::regex("7_[0-9a-f]{32}\\.JPeG")));
  // Nothing before the last dot survives: no extension at all.
  EXPECT_TRUE(
      std::regex_match(StudyFiles::nombre_guardado(3, "日本.pdf"), std::regex("3_[0-9a-f]{32}")));
}

// The check must see the name as uploaded: "日本.pdf" passes here, but its safe form, "pdf", has no
// dot and is refused. Only the last extension counts, so "scan.pdf.exe" is refused as well.
TEST(AcceptedTypesTest, JudgedByTheLowerCasedNameAlone) {
  const struct {
    const char* nombre;
    bool permitido;
  } casos[] = {
      {"scan.JPG", true},   {"scan.jpeg", true},  {"scan.png", true}, {"scan.gif", true},
      {"scan.bmp", true},   {"scan.TIFF", true},  {"scan.Pdf", true}, {"scan.tif", false},
      {"scan.webp", false}, {"scan", false},      {"pdf", false},     {"scan.pdf.exe", false},
      {"scan.svg", false},  {"scan.html", false}, {"日本.pdf", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(extension_permitida(c.nombre), c.permitido);
  }
}

TEST(MediaTypeTest, FollowsTheStoredNamesExtension) {
  EXPECT_EQ(tipo_de_contenido("1_x.PDF"), "application/pdf");
  EXPECT_EQ(tipo_de_contenido("1_x.JPG"), "image/jpeg");
  EXPECT_EQ(tipo_de_contenido("1_x.jpeg"), "image/jpeg");
  EXPECT_EQ(tipo_de_contenido("1_x.png"), "image/png");
  EXPECT_EQ(tipo_de_contenido("1_x.tiff"), "image/tiff");
  // A missing or unlisted extension falls back to the generic binary type instead of failing.
  EXPECT_EQ(tipo_de_contenido("1_x"), "application/octet-stream");
  EXPECT_EQ(tipo_de_contenido("1_x.html"), "application/octet-stream");
  EXPECT_TRUE(es_imagen("1_x.GIF"));
  EXPECT_FALSE(es_imagen("1_x.pdf"));
}

TEST(StudyPathTest, OnlyOnePlainNameInsideTheFolder) {
  const testing::TempDir dir;
  const ClinicalDb db(testing::test_config(dir.path()));  // never opened here
  const StudyFiles archivos(db, "/datos/uploads/estudios");
  EXPECT_EQ(archivos.ruta("1_ab.pdf"), fs::path("/datos/uploads/estudios/1_ab.pdf"));
  // The explicit length 6 keeps the bytes after the NUL; without it the last case would be the
  // plain name "a".
  const std::vector<std::string> fuera = {
      "", ".", "..", "../users.db", "a/b.pdf", "/etc/passwd", std::string("a\0.pdf", 6)};
  for (const std::string& nombre : fuera) {
    SCOPED_TRACE(nombre);
    EXPECT_FALSE(archivos.ruta(nombre).has_value());
  }
  // Empty entries are skipped when a list is split, and en_lista matches whole entries only: "a"
  // is not found in "ab,c".
  EXPECT_EQ(lista_estudios(",a,,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(StudyFiles::en_lista("a,b", "b"));
  EXPECT_FALSE(StudyFiles::en_lista("ab,c", "a"));
  EXPECT_FALSE(StudyFiles::en_lista("a,b", ""));
}

// Gives each test one fresh consultation, id_, and a StudyFiles whose folder lies under the
// backend's data directory. The helpers read the list from the database and the names from disk,
// so a test can compare the two.
class StudyFilesTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the stores are built.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = std::make_unique<ClinicalDb>(config());
    patients_ = std::make_unique<PatientRecords>(*db_);
    archivos_ = std::make_unique<StudyFiles>(*db_, carpeta());
    DbRecord datos{{"nombre", "Ana Pérez"}, {"usuario", "ana@clinica.test"}};
    id_ = patients_->crear_consulta(target_, datos).value_or(0);
  }

  fs::path carpeta() const { return data_dir() / "uploads" / "estudios"; }
  // Reads the row again on each call. The consultation must still exist, because the result is
  // dereferenced unchecked.
  std::string lista() const {
    return patients_->get_consulta_by_id(target_, id_)->get("estudios_path").text_or("");
  }
  // A folder not yet created counts as empty, and the set makes the directory's iteration order
  // irrelevant.
  std::set<std::string> en_carpeta() const {
    std::set<std::string> out;
    if (!fs::exists(carpeta())) return out;
    for (const auto& e : fs::directory_iterator(carpeta())) out.insert(e.path().filename());
    return out;
  }
  // Returns the stored name, or "" when guardar gives none.
  std::string subir(const std::string& nombre, const std::string& contenido = "datos") {
    return archivos_->guardar(target_, id_, nombre, contenido).value_or("");
  }
  void sql(const std::string& statement) {
    db_->get_connection(target_, [&](CompatConnection& conn) { conn.execute(statement); });
  }
  // Makes every change of a list fail from now on (the lock's write of the
  // row to itself still passes).
  void romper_lista() {
    if (is_pg()) {
      sql("CREATE FUNCTION fallo_estudios() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'lista bloqueada'; END $$");
      // IS DISTINCT FROM treats NULL as an ordinary value, so going from no list to a first name
      // also counts as a change; <> would yield NULL and let it through.
      sql("CREATE TRIGGER fallo_estudios BEFORE UPDATE OF estudios_path ON historia_clinica "
          "FOR EACH ROW WHEN (NEW.estudios_path IS DISTINCT FROM OLD.estudios_path) "
          "EXECUTE FUNCTION fallo_estudios()");
    } else {
      // SQLite's IS NOT is the same NULL-aware comparison, and RAISE(ABORT) makes the updating
      // statement fail.
      sql("CREATE TRIGGER fallo_estudios BEFORE UPDATE OF estudios_path ON historia_clinica "
          "WHEN NEW.estudios_path IS NOT OLD.estudios_path "
          "BEGIN SELECT RAISE(ABORT, 'lista bloqueada'); END");
    }
  }

  // Declared before the two stores built on it, so it is destroyed after them.
  std::unique_ptr<ClinicalDb> db_;
  std::unique_ptr<PatientRecords> patients_;
  std::unique_ptr<StudyFiles> archivos_;
  DbTarget target_ = DbTarget::none();
  std::int64_t id_ = 0;
};

TEST_P(StudyFilesTest, UploadsAreListedInOrderAndRemovalsKeepTheRest) {
  const std::string a = subir("scan.JPG", "uno");
  const std::string b = subir("scan.JPG", "dos");
  const std::string c = subir("informe.pdf");
  EXPECT_NE(a, b);
  EXPECT_EQ(lista(), a + "," + b + "," + c);
  EXPECT_EQ(en_carpeta(), (std::set<std::string>{a, b, c}));
  // Reading the second file back shows that two uploads named alike kept their own contents.
  std::ifstream in(carpeta() / b, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dos");
  // The mask drops the set-id and sticky bits; what remains must be exactly 0600, with nothing for
  // group or others.
  EXPECT_EQ(fs::status(carpeta() / b).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A name the list does not hold deletes nothing, even one in the folder.
  std::ofstream(carpeta() / "suelto.pdf") << "x";
  // True although nothing was removed: the result tells that the consultation exists, not that the
  // name was listed.
  EXPECT_TRUE(archivos_->eliminar(target_, id_, "suelto.pdf"));
  EXPECT_EQ(lista(), a + "," + b + "," + c);
  EXPECT_TRUE(fs::exists(carpeta() / "suelto.pdf"));

  EXPECT_TRUE(archivos_->eliminar(target_, id_, b));
  EXPECT_EQ(lista(), a + "," + c);
  EXPECT_FALSE(fs::exists(carpeta() / b));
  EXPECT_TRUE(archivos_->eliminar(target_, id_, a));
  EXPECT_TRUE(archivos_->eliminar(target_, id_, c));
  EXPECT_EQ(lista(), "");
  EXPECT_EQ(en_carpeta(), (std::set<std::string>{"suelto.pdf"}));
}

TEST_P(StudyFilesTest, RemovalDropsEmptyEntriesAndAListedFileAlreadyGone) {
  // Splits into five entries, three of them empty; removing 1_a.pdf must leave just "1_b.pdf",
  // with no stray commas.
  sql("UPDATE historia_clinica SET estudios_path = ',1_a.pdf,,1_b.pdf,' WHERE id = " +
      std::to_string(id_));
  EXPECT_TRUE(archivos_->eliminar(target_, id_, "1_a.pdf"));  // never in the folder
  EXPECT_EQ(lista(), "1_b.pdf");
}

TEST_P(StudyFilesTest, AConsultationThatNoLongerExistsKeepsNothing) {
  ASSERT_TRUE(patients_->eliminar_consulta(target_, id_));
  EXPECT_FALSE(archivos_->guardar(target_, id_, "scan.png", "x").has_value());
  EXPECT_FALSE(archivos_->eliminar(target_, id_, "scan.png"));
  EXPECT_TRUE(en_carpeta().empty());
}

TEST_P(StudyFilesTest, AFailedListUpdateRemovesTheWrittenFile) {
  // Uploaded before the trigger exists, so there is an earlier file and entry that both failures
  // must leave alone.
  const std::string previo = subir("previo.pdf");
  romper_lista();
  EXPECT_THROW((void)archivos_->guardar(target_, id_, "scan.png", "x"), DbError);
  EXPECT_EQ(en_carpeta(), (std::set<std::string>{previo}));
  EXPECT_EQ(lista(), previo);
  // A removal that cannot write the list keeps the file it would delete.
  EXPECT_THROW((void)archivos_->eliminar(target_, id_, previo), DbError);
  // The file may go only after the list is written; in the other order a failed update would leave
  // the list naming a lost file.
  EXPECT_EQ(en_carpeta(), (std::set<std::string>{previo}));
  EXPECT_EQ(lista(), previo);
}

// If two uploads read the same list and each wrote back its own addition, one name would be lost;
// all eight must survive.
TEST_P(StudyFilesTest, SimultaneousUploadsFromThreadsAreAllListed) {
  constexpr int kSubidas = 8;
  std::latch salida(kSubidas);
  std::vector<std::thread> hilos;
  // Sized beforehand so that each thread writes only its own element and needs no lock.
  std::vector<std::string> nombres(kSubidas);
  for (int i = 0; i < kSubidas; ++i) {
    // The index is copied because the loop changes it; everything else is shared by reference and
    // outlives the threads, which are joined below.
    hilos.emplace_back([&, i] {
      salida.arrive_and_wait();
      nombres[i] = subir("scan" + std::to_string(i) + ".png");
    });
  }
  for (auto& h : hilos) h.join();
  const std::vector<std::string> listados = lista_estudios(lista());
  // The count is checked apart from the sets, which would hide a name listed twice.
  EXPECT_EQ(listados.size(), static_cast<std::size_t>(kSubidas));
  EXPECT_EQ(std::set<std::string>(listados.begin(), listados.end()),
            std::set<std::string>(nombres.begin(), nombres.end()));
  EXPECT_EQ(en_carpeta().size(), static_cast<std::size_t>(kSubidas));
}

TEST_P(StudyFilesTest, SimultaneousChangesFromProcessesAreAllKept) {
  // Four processes, each with its own connections, upload two files and
  // remove one of the parent's while the others do the same.
  const std::vector<std::string> previos = {subir("p0.pdf"), subir("p1.pdf"), subir("p2.pdf"),
                                            subir("p3.pdf")};
  constexpr int kProcesos = 4;
  // The pipe is a starting gate: nothing is written to it, and a read returns 0 only once every
  // copy of its write end is closed, the children's included.
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  std::vector<pid_t> hijos;
  for (int i = 0; i < kProcesos; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(tubo[1]);
      char listo;
      const bool ok = ::read(tubo[0], &listo, 1) == 0;  // the parent closed: go
      // Expectations failing in a child would not reach the parent's results, so failures are
      // counted and returned as the exit status.
      int fallos = ok ? 0 : 1;
      try {
        // Opened after the fork, so the child never uses the connections inherited from the
        // parent.
        const ClinicalDb db(config());
        const StudyFiles archivos(db, carpeta());
        for (int k = 0; k < 2; ++k) {
          if (!archivos.guardar(target_, id_, "hijo.png", "x")) ++fallos;
        }
        // Each child removes a different file of the parent's, so every removal has an entry to
        // find.
        if (!archivos.eliminar(target_, id_, previos[i])) ++fallos;
      } catch (...) {
        // An exception must not escape, or the child would unwind into the parent's copy of the
        // test runner.
        ++fallos;
      }
      ::_exit(fallos);
    }
    hijos.push_back(pid);
  }
  ::close(tubo[0]);
  ::close(tubo[1]);  // every child starts at once
  for (const pid_t pid : hijos) {
    int estado = 0;
    ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
    // WIFEXITED rules out a child killed by a signal, which has no exit status to trust.
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
  }
  const std::vector<std::string> listados = lista_estudios(lista());
  // Four files from the parent plus eight uploads less four removals leaves eight.
  EXPECT_EQ(listados.size(), 2u * kProcesos);
  // The parent uploaded only .pdf and the children only .png, so the suffix proves that all four
  // removals lasted.
  for (const std::string& n : listados) EXPECT_TRUE(n.ends_with(".png")) << n;
  EXPECT_EQ(en_carpeta(), std::set<std::string>(listados.begin(), listados.end()));
}

ORVALIS_BOTH_BACKENDS(StudyFilesTest);

}  // namespace
}  // namespace orvalis
