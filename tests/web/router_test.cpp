#include "web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvalis {
namespace {

Handler noop() {
  return [](RequestContext&) {};
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    RouteGroup& auth = router_.group("auth");
    auth.get("/", "index", noop());
    auth.route({"GET", "POST"}, "/iniciosesion", "login", noop());
    RouteGroup& admin = router_.group("admin", "/admin");
    admin.get("/", "admin_dashboard", noop());
    admin.post("/usuario/<int:id>/eliminar", "eliminar_usuario", noop());
    RouteGroup& medico = router_.group("medico");
    medico.get("/paciente/<nombre>", "ver_paciente", noop());
    medico.get("/estudio/<path:archivo>", "ver_estudio", noop());
  }
  Router router_;
};

TEST_F(RouterTest, MatchesRulesAndDecodesPlaceholders) {
  struct Case {
    const char* method;
    const char* path;
    const char* endpoint;  // nullptr: no match
    const char* param;     // expected value of the one placeholder, or nullptr
  };
  const Case cases[] = {
      {"GET", "/", "auth.index", nullptr},
      {"HEAD", "/", "auth.index", nullptr},
      {"POST", "/iniciosesion", "auth.login", nullptr},
      {"GET", "/iniciosesion/", "auth.login", nullptr},
      {"GET", "/admin", "admin.admin_dashboard", nullptr},
      {"GET", "/admin/", "admin.admin_dashboard", nullptr},
      {"POST", "/admin/usuario/42/eliminar", "admin.eliminar_usuario", "42"},
      {"POST", "/admin/usuario/4x/eliminar", nullptr, nullptr},
      {"POST", "/admin/usuario/9223372036854775807/eliminar", "admin.eliminar_usuario",
       "9223372036854775807"},
      // Beyond a 64-bit id: no record can have it, so nothing matches (404).
      {"POST", "/admin/usuario/9223372036854775808/eliminar", nullptr, nullptr},
      {"GET", "/paciente/Jos%C3%A9%20P%C3%A9rez", "medico.ver_paciente", "José Pérez"},
      {"GET", "/paciente/a%2Fb", "medico.ver_paciente", "a/b"},
      {"GET", "/paciente/a/b", nullptr, nullptr},
      {"GET", "/estudio/2024/03/placa%201.pdf", "medico.ver_estudio", "2024/03/placa 1.pdf"},
      {"GET", "/estudio", nullptr, nullptr},
      {"GET", "/nada", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Router::Match m = router_.match(c.method, c.path);
    if (!c.endpoint) {
      EXPECT_EQ(m.route, nullptr);
      continue;
    }
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.route->endpoint(), c.endpoint);
    if (c.param) {
      ASSERT_EQ(m.params.size(), 1u);
      EXPECT_EQ(m.params[0].second, c.param);
    }
  }
}

TEST_F(RouterTest, TellsWrongMethodFromUnknownPath) {
  const Router::Match wrong = router_.match("POST", "/admin");
  EXPECT_EQ(wrong.route, nullptr);
  EXPECT_TRUE(wrong.path_matched);
  EXPECT_FALSE(router_.match("GET", "/nada").path_matched);
}

TEST_F(RouterTest, BuildsUrlsWithEncodingAndQuery) {
  EXPECT_EQ(router_.build_url("auth.index"), "/");
  EXPECT_EQ(router_.build_url("admin.admin_dashboard"), "/admin/");
  EXPECT_EQ(router_.build_url("auth.login", {{"next", "/admin/?a=1&b=2"}}),
            "/iniciosesion?next=%2Fadmin%2F%3Fa%3D1%26b%3D2");
  EXPECT_EQ(router_.build_url("medico.ver_paciente", {{"nombre", "José/Pérez"}}),
            "/paciente/Jos%C3%A9%2FP%C3%A9rez");
  EXPECT_EQ(router_.build_url("medico.ver_estudio", {{"archivo", "2024/a b.pdf"}}),
            "/estudio/2024/a%20b.pdf");
  EXPECT_EQ(router_.build_url("admin.eliminar_usuario", {{"id", "7"}}),
            "/admin/usuario/7/eliminar");
}

TEST_F(RouterTest, RoundTripsEveryPlaceholderValue) {
  for (const std::string nombre : {"a b", "ñandú", "50%", "a+b", "x?y#z", "..", "a;b"}) {
    const std::string url = router_.build_url("medico.ver_paciente", {{"nombre", nombre}});
    const Router::Match m = router_.match("GET", url);
    ASSERT_NE(m.route, nullptr) << url;
    EXPECT_EQ(m.params.at(0).second, nombre);
  }
}

TEST_F(RouterTest, UrlPatternsFillAsBuildUrlBuilds) {
  router_.group("v0", "/v0").get("/0/<nombre>/00", "fila", noop());
  const struct {
    const char* endpoint;
    const char* name;
  } patrones[] = {{"medico.ver_paciente", "nombre"},
                  {"medico.ver_estudio", "archivo"},
                  {"auth.login", "next"},
                  {"v0.fila", "nombre"}};
  for (const auto& p : patrones) {
    const UrlPattern pattern = router_.url_pattern(p.endpoint, p.name);
    for (const std::string value :
         {"", "0", "00 0", "José/Pérez", "/a//b/", "50% a+b", "x?y#z&n=1", "__0__"}) {
      EXPECT_EQ(pattern.fill(value), router_.build_url(p.endpoint, {{p.name, value}}))
          << p.endpoint << " " << value;
    }
  }
  EXPECT_THROW((void)router_.url_pattern("admin.eliminar_usuario", "id"), std::invalid_argument);
  EXPECT_THROW((void)router_.url_pattern("medico.nada", "x"), std::invalid_argument);
}

TEST_F(RouterTest, MatchesPathPlaceholderBeforeFixedSuffix) {
  RouteGroup& g = router_.group("sufijo");
  g.get("/pacientes/<path:nombre>/editar", "editar", noop());
  struct Case {
    const char* path;
    const char* nombre;  // nullptr: no match
  };
  const Case cases[] = {
      {"/pacientes/Ana/editar", "Ana"},
      {"/pacientes/a/b/editar", "a/b"},
      {"/pacientes/x/editar/editar", "x/editar"},
      {"/pacientes/editar", nullptr},
      {"/pacientes/a/b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Router::Match m = router_.match("GET", c.path);
    if (!c.nombre) {
      EXPECT_EQ(m.route, nullptr);
      continue;
    }
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.params.at(0).second, c.nombre);
  }
  for (const std::string nombre : {"a/b", "/a", "a/", "a//b", "O'Brien & <Hijos>", "50% / 2"}) {
    const std::string url = router_.build_url("sufijo.editar", {{"nombre", nombre}});
    const Router::Match m = router_.match("GET", url);
    ASSERT_NE(m.route, nullptr) << url;
    EXPECT_EQ(m.params.at(0).second, nombre) << url;
  }
  EXPECT_EQ(router_.build_url("sufijo.editar", {{"nombre", "a/b/"}}), "/pacientes/a/b%2F/editar");
}

TEST_F(RouterTest, RefusesBadBuildsAndRegistrations) {
  EXPECT_THROW(router_.build_url("medico.nada"), std::invalid_argument);
  EXPECT_THROW(router_.build_url("medico.ver_paciente"), std::invalid_argument);
  EXPECT_THROW(router_.build_url("admin.eliminar_usuario", {{"id", "x"}}), std::invalid_argument);
  RouteGroup& g = router_.group("otro");
  EXPECT_THROW(g.get("/a/<path:x>/<y>", "a", noop()), std::invalid_argument);
  EXPECT_THROW(g.get("/a/<raro:x>", "b", noop()), std::invalid_argument);
  EXPECT_THROW(g.get("sin-barra", "c", noop()), std::invalid_argument);
  EXPECT_THROW(router_.group("auth").get("/otra", "login", noop()), std::invalid_argument);
  EXPECT_THROW(g.get("/d", "d", noop()).limit("POST", "diez por minuto"), std::invalid_argument);
}

}  // namespace
}  // namespace orvalis
