// The waiting-room display of route group `turnero`: the display page and
// its state feed, for a device (by its token, without a session) and for a
// signed-in staff member.
//
//   GET /tv/<token>           turnero.tv_display_token   page; 403 unknown token
//   GET /api/estado/<token>   turnero.api_estado_token   feed; 403 unknown token
//   GET /tv                   turnero.tv_display         page (signed in)
//   GET /api/estado           turnero.api_estado         feed (signed in)
//
// The feeds answer with a strong ETag and `Cache-Control: no-cache`, and
// 304 to a poll whose If-None-Match already names the answer.
#pragma once

#include "routes/app_services.h"
#include "web/router.h"

namespace orvalis {

// Registers the four routes on the `turnero` group. `services` outlives them.
void register_turnero_tv_routes(RouteGroup& group, AppServices& services);

}  // namespace orvalis
