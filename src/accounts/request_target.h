// The database target of a request, worked out in one place: the session's
// `db_url` (the clinic's PostgreSQL database, when sign-in received one) and
// the signed-in user's active clinic (none for an anonymous request). See
// data/db_target.h for where a target leads.
#pragma once

#include "data/db_target.h"
#include "web/auth.h"
#include "web/request_context.h"
#include "web/session.h"

namespace orvalis {

DbTarget db_target_for(const Session& session, const User* user);
DbTarget db_target_for(RequestContext& ctx);

}  // namespace orvalis
