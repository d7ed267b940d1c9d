/*
 * Each check is a predicate given to guard() with the flash text of its refusal, so the three
 * differ only in these two parts.
 */
#include "accounts/role_guards.h"

#include <algorithm>

namespace orvalis {

// The list is moved into the predicate and lives as long as it.
Handler role_required(std::vector<std::string> roles, Handler handler) {
  return guard(
      [roles = std::move(roles)](const User& user) {
        // Exact text match; an empty list admits nobody.
        return std::find(roles.begin(), roles.end(), user.role) != roles.end();
      },
      {"No tiene permisos para acceder a esta sección"}, std::move(handler));
}

Handler admin_required(Handler handler) {
  return guard([](const User& user) { return user.is_admin; },
               {"Esta sección es solo para administradores"}, std::move(handler));
}

Handler medico_or_admin(Handler handler) {
  return guard([](const User& user) { return user.tiene_rol("admin", "medico"); },
               {"No tiene permisos para ver historias clínicas"}, std::move(handler));
}

}  // namespace orvalis
