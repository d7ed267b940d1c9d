#include "routes/admin_routes.h"

namespace orvalis {

void register_admin_routes(RouteGroup& /*group*/, AppServices& /*services*/) {}

}  // namespace orvalis
