// The doctor's patient lists drawn through the compiled row path give the
// same bytes as through the general template data, for the lists as they
// grow from none to more than a page, with names that need escaping and
// encoding and patients without their optional fields.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/signed_in.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

using testing::HttpClient;
using testing::TestServer;

constexpr const char* kAna = "ana@clinica.test";

const std::vector<std::string> kPaginas = {"/dashboard", "/pacientes",
                                           "/pacientes?estado=exportado"};

struct Servidor {
  explicit Servidor(bool compilado, const std::map<std::string, std::string>& env)
      : server(
            [compilado](App& app) {
              if (!compilado) app.templates().set_compiled_rows(false);
            },
            env),
        ana(server.client()) {
    testing::sign_in_as(ana, server.app(), kAna, "medico", "1");
  }
  void consulta(DbRecord datos) {
    ASSERT_TRUE(server.app().patients().crear_consulta(target(), datos).has_value());
  }
  void sql(const std::string& statement, const DbParams& params) {
    server.app().clinical_db().get_connection(
        target(), [&](CompatConnection& conn) { conn.execute(statement, params); });
  }
  static DbTarget target() { return DbTarget::for_request(std::nullopt, "1"); }

  TestServer server;
  HttpClient ana;
};

// The same patients in both servers' clinics, `desde` up to `hasta`.
void agregar(Servidor& s, int desde, int hasta) {
  for (int i = desde; i < hasta; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        s.consulta({{"nombre", "José Peñalosa Ñúñez " + n},
                    {"usuario", kAna},
                    {"nro_id", "20.123.45" + n},
                    {"contacto", "+54 11 5555-" + n},
                    {"email", "jose" + n + "@correo.test"}});
        break;
      case 1:
        s.consulta({{"nombre", "O'Brien <b>&\"Jr\" " + n}, {"usuario", kAna}});
        break;
      case 2:
        s.consulta({{"nombre", "Ana/María ?x=1&y#" + n},
                    {"usuario", kAna},
                    {"email", "<script>alert('" + n + "')</script>"}});
        break;
      default:
        // A date without its time.
        s.consulta({{"nombre", "Solo Fecha " + n}, {"usuario", kAna}, {"contacto", "  "}});
        s.sql("UPDATE historia_clinica SET fecha_registro = '2026-01-0" +
                  std::to_string(i % 9 + 1) + "' WHERE nombre = ?",
              {"Solo Fecha " + n});
    }
  }
}

TEST(MedicoListaFilasTest, CompiledRowsDrawTheSameBytesAsTheGeneralPath) {
  for (const char* filas_en_pagina : {"50", "0"}) {
    SCOPED_TRACE(std::string("LISTA_FILAS_EN_PAGINA=") + filas_en_pagina);
    const std::map<std::string, std::string> env = {{"LISTA_FILAS_EN_PAGINA", filas_en_pagina}};
    Servidor compilado(true, env);
    Servidor general(false, env);
    // No patients, one, and more than the first page (one archived).
    for (const auto& [desde, hasta] : std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 61}}) {
      SCOPED_TRACE(hasta);
      for (Servidor* s : {&compilado, &general}) {
        agregar(*s, desde, hasta);
        if (hasta == 61) {
          s->sql("UPDATE historia_clinica SET estado = 'exportado' WHERE nombre = ?",
                 {"O'Brien <b>&\"Jr\" 5"});
        }
      }
      for (const std::string& pagina : kPaginas) {
        SCOPED_TRACE(pagina);
        const auto a = compilado.ana.get(pagina);
        const auto b = general.ana.get(pagina);
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.body, b.body);
      }
    }
  }
}

}  // namespace
}  // namespace orvalis
