// Sign-out times of the local account store: one row per user who ever
// signed out, read on every request through SignOutStore's cache.
#include "accounts/auth_service.h"

namespace orvalis {

Result<std::int64_t> AuthService::sesiones_validas_desde(std::string_view username) const {
  try {
    const auto row = with_connection({}, [&](CompatConnection& conn) {
      return conn
          .execute("SELECT valido_desde FROM sesiones_validez WHERE username = ?", {username})
          .fetchone();
    });
    if (!row) return Result<std::int64_t>::failure(ErrorCode::kNotFound);
    return (*row)[0].int_or(0);
  } catch (const std::exception& e) {
    log_error("Error leyendo cierre de sesión: ", e.what());
    return Result<std::int64_t>::failure(ErrorCode::kUnavailable, e.what());
  }
}

bool AuthService::cerrar_sesiones(std::string_view username, std::int64_t desde) const {
  try {
    with_connection({}, [&](CompatConnection& conn) {
      conn.execute(
          "INSERT INTO sesiones_validez (username, valido_desde) VALUES (?, ?)"
          " ON CONFLICT (username) DO UPDATE SET valido_desde = excluded.valido_desde",
          {username, desde});
    });
    return true;
  } catch (const std::exception& e) {
    log_error("Error registrando cierre de sesión: ", e.what());
    return false;
  }
}

}  // namespace orvalis
