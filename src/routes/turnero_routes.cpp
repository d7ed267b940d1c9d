#include "routes/turnero_routes.h"

namespace orvalis {

void register_turnero_routes(RouteGroup& /*group*/, AppServices& /*services*/) {}

}  // namespace orvalis
