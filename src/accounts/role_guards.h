// The access guards of the roles, over the web layer's one guard (see
// web/auth.h for check 1, the anonymous user). Each returns a handler that
// runs `handler` only when its check passes.
#pragma once

#include <string>
#include <vector>

#include "web/auth.h"
#include "web/router.h"

namespace orvalis {

// A user without one of `roles` → flash "No tiene permisos para acceder a
// esta sección" (`danger`) and 403.
Handler role_required(std::vector<std::string> roles, Handler handler);
// A user whose is_admin is false → flash "Esta sección es solo para
// administradores" (`danger`) and 403.
Handler admin_required(Handler handler);
// A user that is neither admin nor medico → flash "No tiene permisos para
// ver historias clínicas" (`danger`) and 403.
Handler medico_or_admin(Handler handler);

}  // namespace orvalis
