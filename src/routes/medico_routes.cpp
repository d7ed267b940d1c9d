#include "routes/medico_routes.h"

namespace orvalis {

void register_medico_routes(RouteGroup& /*group*/, AppServices& /*services*/) {}

}  // namespace orvalis
