/*
 * Builds a request's database target from the session's database URL and the user's clinic;
 * without a user, the clinic is left unset.
 */
#include "accounts/request_target.h"

#include "web/session_keys.h"

namespace orvalis {

DbTarget db_target_for(const Session& session, const User* user) {
  std::optional<std::string> clinica;
  if (user != nullptr) clinica = user->clinica_id;
  return DbTarget::for_request(session.get_string(session_keys::kDbUrl), std::move(clinica));
}

DbTarget db_target_for(RequestContext& ctx) {
  const User* user = ctx.current_user();
  return db_target_for(ctx.session(), user);
}

}  // namespace orvalis
