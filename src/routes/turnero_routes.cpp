/*
 * Adds the desk's menu entry, then registers the desk and the waiting-room display on one group.
 */
#include "routes/turnero_routes.h"

#include "routes/turnero_agenda_routes.h"
#include "routes/turnero_tv_routes.h"

namespace orvalis {

void register_turnero_routes(RouteGroup& group, AppServices& services) {
  services.navigation.add({30, "Turnero", "turnero.turnero", [](const User& u) {
                             // Names the same three roles as del_mostrador, which guards the
                             // linked page.
                             return u.tiene_rol("admin", "medico", "secretaria");
                           }});
  register_turnero_agenda_routes(group, services);
  register_turnero_tv_routes(group, services);
}

}  // namespace orvalis
