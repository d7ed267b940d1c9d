/*
 * Adds a group of small handlers to a real App, each showing one part of the web layer from
 * outside: session, guards, request parsing, URLs, errors and downloads. `entrar` fills the
 * session that the guarded routes and `usuario` then read, and `salir` empties it. The handlers
 * hold the login manager by reference and the gate by pointer, so both must outlive the serving of
 * requests.
 */
#include "test_routes.h"
#include "accounts/role_guards.h"

#include <stdexcept>

#include "web/request_context.h"

namespace orvalis::testing {

void add_test_routes(App& app, Gate* gate) {
  RouteGroup& g = app.router().group("prueba", "/prueba");
  const LoginManager& login = app.login_manager();
  const auto ok = [](RequestContext& ctx) { ctx.text("ok", "text/plain"); };

  g.get("/entrar", "entrar", [&login](RequestContext& ctx) {
    Session& s = ctx.session();
    // Only keys present in the query are written, so signing in twice keeps older values that the
    // second request leaves out.
    for (const char* key :
         {"role", "display_name", "active_clinica_id", "db_url", "central_token"}) {
      if (auto v = ctx.args().get_optional(key)) s.set(key, *v);
    }
    // Comes after the loop because the role is read back from the session; with none there it is
    // empty.
    login.login_user(ctx, User(ctx.args().get("username"), s.get_string("role").value_or("")),
                     true);
    ctx.text("dentro", "text/plain");
  });
  g.get("/salir", "salir", [&login](RequestContext& ctx) {
    login.logout_user(ctx);
    // Must list the same keys as `entrar`, or a value would survive the sign-out.
    for (const char* key :
         {"role", "display_name", "active_clinica_id", "db_url", "central_token"}) {
      ctx.session().erase(key);
    }
    ctx.flash("Sesión cerrada correctamente", "info");
    ctx.redirect_to("auth.login");
  });
  g.get("/pagina", "pagina", [](RequestContext& ctx) {
    ctx.render("error.html",
               {{"codigo", "200"}, {"titulo", "Prueba"}, {"mensaje", "Página de prueba"}});
  });
  g.get("/requerido", "requerido", login_required(ok));
  // The outer guard runs first, so an anonymous visitor gets the login redirect and role_required
  // sees signed-in users only.
  g.get("/medico", "medico", login_required(role_required({"medico"}, ok)));
  g.get("/admin", "admin", admin_required(ok));
  g.get("/historias", "historias", medico_or_admin(ok));
  g.get("/usuario", "usuario", [](RequestContext& ctx) {
    const User* u = ctx.current_user();
    if (!u) {
      ctx.json(nullptr);
      return;
    }
    ctx.json({{"username", u->username},
              {"role", u->role},
              {"is_admin", u->is_admin},
              {"display_name", u->display_name},
              {"clinica_id", u->clinica_id}});
  });
  g.post("/eco", "eco", [](RequestContext& ctx) {
    nlohmann::json form = nlohmann::json::object();
    // Keyed by name, so a field sent twice gives one entry.
    for (const auto& [k, v] : ctx.form().items()) form[k] = ctx.form().get(k);
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : ctx.files()) {
      files.push_back({{"field", f.field},
                       {"filename", f.filename},
                       {"size", f.content.size()},
                       {"content_type", f.content_type}});
    }
    const auto body = ctx.json_body();
    // Without a JSON body the "json" entry is null, and files show their size in place of their
    // content.
    ctx.json({{"form", form}, {"files", files}, {"json", body ? *body : nullptr}});
  });
  g.get("/param/<nombre>/<int:n>/<path:resto>", "param", [](RequestContext& ctx) {
    ctx.json({{"nombre", ctx.param("nombre")},
              {"n", ctx.param_int("n")},
              {"resto", ctx.param("resto")}});
  });
  g.post("/limitado", "limitado", ok).limit("POST", "10 per minute");
  g.get("/cliente", "cliente", [](RequestContext& ctx) {
    const ClientView& c = ctx.client();
    ctx.json(
        {{"address", c.address},
         {"scheme", c.scheme},
         {"host", c.host},
         {"prefix", c.prefix},
         {"url", ctx.url_for("prueba.param", {{"nombre", "a b"}, {"n", "1"}, {"resto", "x/y"}})}});
  });
  g.get("/ir", "ir", [](RequestContext& ctx) { ctx.redirect_to("auth.login"); });
  g.get("/falla", "falla", [](RequestContext&) -> void {
    throw std::runtime_error("SELECT clave_secreta FROM usuarios WHERE 1=0");
  });
  g.get("/descarga", "descarga", [](RequestContext& ctx) {
    // The name holds quotes and an accented letter, the two things that need care in a
    // Content-Disposition header.
    ctx.send_bytes("%PDF-1.4 prueba", {"application/pdf", "Historia clínica \"Pérez\".pdf", true});
  });
  g.get("/lento", "lento", [gate](RequestContext& ctx) {
    if (gate) {
      // `inside` is raised under the mutex and announced, so a test can wait until the request is
      // really here. The wait frees the mutex while it sleeps; the test must set `open` under it
      // and notify, or this thread never returns. An already open gate lets the request straight
      // through.
      std::unique_lock lock(gate->mutex);
      ++gate->inside;
      gate->changed.notify_all();
      gate->changed.wait(lock, [gate] { return gate->open; });
    }
    ctx.text("tarde", "text/plain");
  });
}

}  // namespace orvalis::testing
