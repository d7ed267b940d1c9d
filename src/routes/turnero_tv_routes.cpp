#include "routes/turnero_tv_routes.h"

#include <optional>
#include <string>

#include "clinical/agenda.h"
#include "clinical/waiting_room_feed.h"
#include "routes/turnero_agenda_comun.h"
#include "shell/local_clock.h"
#include "web/etag.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

// Not bare "application/json": the feed's bytes must go out uncompressed,
// exactly as their ETag names them (see answer_with_etag).
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kPlantilla = "tv/tv_display.html";

// The signed-in feed's doctors, from the local account store: the display
// name is the account's notas (else its username), the room its
// consultorio; a doctor without a local account shows the username.
MedicoLookup cuentas_locales(const AuthService& cuentas, const DbTarget& target) {
  return [&cuentas, target](const std::vector<std::string>& usernames) {
    std::vector<MedicoInfo> out;
    for (const std::string& username : usernames) {
      MedicoInfo& info = out.emplace_back();
      info.display_name = username;
      if (auto u = cuentas.obtener_usuario(username, std::nullopt, target)) {
        if (u->notas && !u->notas->empty()) info.display_name = u->notas;
        info.consultorio = u->consultorio;
      }
    }
    return out;
  };
}

// The page's data: where it polls, and the device's name when there is one.
nlohmann::json datos_pagina(RequestContext& ctx, const std::optional<std::string>& token,
                            const std::optional<std::string>& rpi_nombre) {
  nlohmann::json data = {
      {"titulo", rpi_nombre.value_or("Turnero TV")},
      {"feed_url", token ? ctx.url_for("turnero.api_estado_token", {{"token", *token}})
                         : ctx.url_for("turnero.api_estado")}};
  if (token) data["token"] = *token;
  if (rpi_nombre) data["rpi_nombre"] = *rpi_nombre;
  return data;
}

}  // namespace

void register_turnero_tv_routes(RouteGroup& group, AppServices& services) {
  const WaitingRoomFeed& feed = services.waiting_room;

  group.get("/tv/<token>", "tv_display_token", [&feed](RequestContext& ctx) {
    const std::string& token = ctx.param("token");
    const std::optional<RpiRegistryEntry> rpi = feed.dispositivo(token);
    if (!rpi) {
      ctx.text("Dispositivo no autorizado o token inválido.", "text/plain; charset=utf-8", 403);
      return;
    }
    ctx.render_bare(kPlantilla, datos_pagina(ctx, token, nombre_dispositivo(*rpi)));
  });

  group.get("/api/estado/<token>", "api_estado_token", [&feed](RequestContext& ctx) {
    std::optional<std::string> body = feed.estado_dispositivo(ctx.param("token"), local_date());
    if (!body) {
      ctx.json({{"error", "No autorizado"}}, 403);
      return;
    }
    answer_with_etag(ctx, std::move(*body), kJson);
  });

  group.get("/tv", "tv_display", turnero::del_mostrador([](RequestContext& ctx) {
              ctx.render_bare(kPlantilla, datos_pagina(ctx, std::nullopt, std::nullopt));
            }));

  group.get(
      "/api/estado", "api_estado", turnero::del_mostrador([&feed, &services](RequestContext& ctx) {
        const UsuarioAgenda usuario = turnero::usuario_agenda(ctx);
        answer_with_etag(ctx,
                         feed.estado_usuario(usuario.target, medico_scope(usuario),
                                             cuentas_locales(services.auth_service, usuario.target),
                                             local_date()),
                         kJson);
      }));
}

}  // namespace orvalis
