// The base layout's clinic switcher: the clinics a signed-in user can switch
// to, each linking to the clinic switch route (auth.switch_clinica).
//
// An administrator is offered every clinic of the local account store;
// anyone else the clinics of their memberships. The active clinic (the
// session's `active_clinica_id`, as the User carries it) is marked. Store
// failures give an empty list, and pages then show no switcher.
#pragma once

#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "data/db_target.h"
#include "web/auth.h"
#include "web/request_context.h"
#include "web/router.h"

namespace orvalis {

struct ClinicSwitchEntry {
  std::string id;
  std::string nombre;
  bool activa = false;
};

// Every clinic for an administrator (by name), the memberships otherwise
// (in membership order). One store read.
std::vector<ClinicSwitchEntry> clinicas_del_selector(const AuthService& auth_service,
                                                     const User& user, const DbTarget& target);

// A page-values provider that gives every page of a signed-in user the value
// `selector_clinica`: {actual: name of the active clinic (absent when not
// listed), clinicas: [{id, nombre, url, activa}]}. Nothing is added for an
// anonymous request or when the list is empty. Links are built with url_for
// of auth.switch_clinica, or, while that route is not registered, as
// <prefix>/switch_clinica/<id>. The list is cached per user until the
// store's clinics or memberships change (and for 30 seconds at most).
// Only this process's changes are noticed at once: with several app servers
// on one store, a change made through another server shows here when the
// cached list ages out, after 30 seconds at most.
// `auth_service` and `router` must outlive the provider; it is thread-safe.
PageValuesProvider clinic_switcher_page_values(const AuthService& auth_service,
                                               const Router& router);

}  // namespace orvalis
