// The web layer's own work per request, without sockets: route matching,
// the session cookie, and whole requests through WebServer::handle (a page
// in the layout, a guarded answer with a signed-in session).
#include <benchmark/benchmark.h>

#include <string>

#include "accounts/role_guards.h"
#include "app/app.h"
#include "bench_app.h"

namespace {

using namespace orvalis;

// One App for every benchmark of this binary, with three test routes.
struct Fixture {
  Fixture() : bench("web", "doctora@example.com"), app(&bench.app()), cookie(bench.cookie()) {
    RouteGroup& g = app->router().group("bench", "/bench");
    g.get("/plain", "plain", [](RequestContext& ctx) {
      ctx.render("error.html", {{"codigo", "200"}, {"titulo", "Prueba"}, {"mensaje", "Hola"}});
    });
    g.get("/guarded", "guarded", login_required(role_required({"medico"}, [](RequestContext& ctx) {
            ctx.text("ok", "text/plain");
          })));
    g.get("/paciente/<nombre>/<int:n>", "paciente", [](RequestContext&) {});
    g.get(
        "/signed_in_page", "signed_in_page",
        login_required(role_required({"medico"}, [](RequestContext& ctx) {
          ctx.render("error.html", {{"codigo", "200"}, {"titulo", "Prueba"}, {"mensaje", "Hola"}});
        })));
  }

  bench::BenchApp bench;
  App* app;
  std::string cookie;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

httplib::Request make_request(const std::string& target) {
  httplib::Request req;
  req.method = "GET";
  req.target = target;
  req.path = target;
  req.remote_addr = "127.0.0.1";
  return req;
}

void BM_RouteMatch(benchmark::State& state) {
  const Router& router = fixture().app->router();
  for (auto _ : state) {
    benchmark::DoNotOptimize(router.match("GET", "/bench/paciente/Jos%C3%A9%20P%C3%A9rez/12"));
  }
}
BENCHMARK(BM_RouteMatch);

void BM_SessionDecode(benchmark::State& state) {
  const std::string value = fixture().cookie.substr(fixture().cookie.find('=') + 1);
  for (auto _ : state) benchmark::DoNotOptimize(fixture().app->sessions().decode(value));
}
BENCHMARK(BM_SessionDecode);

// The template engine alone: the error page merged into the layout (the
// compiled form; the general renderer for what it refuses).
void BM_RenderInLayout(benchmark::State& state) {
  const mustache::data data = to_mustache({{"codigo", "200"},
                                           {"titulo", "Prueba"},
                                           {"mensaje", "Hola"},
                                           {"prefix", ""},
                                           {"static", "/static"},
                                           {"mensajes", nlohmann::json::array()}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture().app->templates().render_in_layout("error.html", data));
  }
}
BENCHMARK(BM_RenderInLayout);

// Answers `req` in-process on every iteration; a status other than 200
// ends the run with an error.
void answer_each_time(benchmark::State& state, const httplib::Request& req) {
  for (auto _ : state) {
    httplib::Response res;
    fixture().app->server().handle(req, res, nullptr);
    if (res.status != 200) state.SkipWithError(("status " + std::to_string(res.status)).c_str());
    benchmark::DoNotOptimize(res.body.data());
  }
}

// The same request with the signed-in doctor's session cookie.
httplib::Request signed_in(const std::string& path) {
  httplib::Request req = make_request(path);
  req.headers.emplace("Cookie", fixture().cookie);
  return req;
}

void BM_PlainPage(benchmark::State& state) {
  answer_each_time(state, make_request("/bench/plain"));
}
BENCHMARK(BM_PlainPage)->ThreadRange(1, 8)->UseRealTime();

void BM_GuardedWithSession(benchmark::State& state) {
  answer_each_time(state, signed_in("/bench/guarded"));
}
BENCHMARK(BM_GuardedWithSession)->ThreadRange(1, 8)->UseRealTime();

// A page in the layout for a signed-in doctor: the menu, the clinic
// switcher and the user's values on top of the plain page.
void BM_SignedInPage(benchmark::State& state) {
  answer_each_time(state, signed_in("/bench/signed_in_page"));
}
BENCHMARK(BM_SignedInPage);

// The same page through the general renderer (the compiled templates off),
// for the difference the compiled form makes.
void BM_SignedInPageGeneralRenderer(benchmark::State& state) {
  fixture().app->templates().set_compiled_pages(false);
  answer_each_time(state, signed_in("/bench/signed_in_page"));
  fixture().app->templates().set_compiled_pages(true);
}
BENCHMARK(BM_SignedInPageGeneralRenderer);

}  // namespace
