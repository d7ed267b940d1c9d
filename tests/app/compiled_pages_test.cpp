// The real pages of each role, drawn by the compiled templates from the
// page-wide values the App builds (the menu, the clinic switcher, flash
// messages, the user), give the same bytes as through the general renderer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_server.h"
#include "web/session_keys.h"

namespace orvalis::testing {
namespace {

struct Server {
  explicit Server(bool compiled)
      : server([compiled](App& app) {
          if (!compiled) app.templates().set_compiled_pages(false);
          AuthService& store = app.auth_service();
          ASSERT_TRUE(store.crear_clinica("1", "Sede <Norte> & Cía").success);
          ASSERT_TRUE(store.crear_clinica("sur", "Clínica Ñandú \"Sur\"").success);
          for (const char* user : {"ana@x", "rosa@x"}) {
            ASSERT_TRUE(store.asignar_usuario_clinica(user, "1", "medico").success);
            ASSERT_TRUE(store.asignar_usuario_clinica(user, "sur", "medico").success);
          }
        }),
        client(server.client()) {}

  // A page for `username` with `role`, with two flash messages waiting.
  HttpResponse page(const std::string& username, const std::string& role, const std::string& path) {
    Session s;
    s.set(session_keys::kUserId, username);
    s.set(session_keys::kFresh, true);
    s.set("role", role);
    s.set("display_name", "Dra. O'Neil <Peñalosa>");
    s.set("is_admin", role == "admin");
    s.set("active_clinica_id", "1");
    s.set("active_clinica_nombre", "Sede <Norte> & Cía");
    s.flash("Paciente \"José Ñúñez\" guardado <b>", "success");
    s.flash("Revise la fecha & la hora", "error");
    client.set_cookie(std::string(kSessionCookieName), server.app().sessions().encode(s));
    return client.get(path);
  }

  TestServer server;
  HttpClient client;
};

TEST(CompiledPagesTest, EachRolesPagesDrawTheSameBytesAsThroughTheGeneralRenderer) {
  Server compiled(true);
  Server general(false);
  struct Visit {
    const char* username;
    const char* role;
    const char* path;
  };
  const std::vector<Visit> visits = {
      {"ana@x", "medico", "/dashboard"}, {"ana@x", "medico", "/pacientes"},
      {"ana@x", "medico", "/no-existe"}, {"rosa@x", "secretaria", "/turnero"},
      {"jefa@x", "admin", "/admin/"},    {"jefa@x", "admin", "/admin/backups"},
      {"ana@x", "medico", "/admin/"},
  };
  for (const Visit& v : visits) {
    SCOPED_TRACE(std::string(v.role) + " " + v.path);
    const HttpResponse a = compiled.page(v.username, v.role, v.path);
    const HttpResponse b = general.page(v.username, v.role, v.path);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body, b.body);
    // The page-wide values are there to compare: the flash messages on
    // every page that shows them, the switcher and the menu.
    if (a.status == 200) {
      EXPECT_NE(a.body.find("Paciente &quot;José Ñúñez&quot; guardado &lt;b&gt;"),
                std::string::npos);
    }
    EXPECT_NE(a.body.find("Clínica Ñandú &quot;Sur&quot;"), std::string::npos);
    EXPECT_NE(a.body.find("class=\"nav-link\""), std::string::npos);
  }
}

}  // namespace
}  // namespace orvalis::testing
