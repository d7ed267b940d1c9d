// Routes the web-layer tests add to a real App (route group "prueba").
#pragma once

#include <condition_variable>
#include <mutex>

#include "accounts/role_guards.h"
#include "app/app.h"

namespace orvalis::testing {

// Lets a test hold a request inside its handler and release it later.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
};

// Registers, under /prueba:
//   GET  entrar?username=&role=&...  signs in: writes the given session keys
//                                    (role, display_name, active_clinica_id,
//                                    db_url, central_token) and login_user
//   GET  salir                       logout_user and removes the keys
//   GET  pagina                      a page in the layout (shows flash messages)
//   GET  requerido                   login_required → "ok"
//   GET  medico                      login_required + role_required(medico)
//   GET  admin                       admin_required
//   GET  historias                   medico_or_admin
//   GET  usuario                     JSON of the current user (or null)
//   POST eco                         JSON of form fields, files and JSON body
//   GET  param/<nombre>/<int:n>/<path:resto>  JSON of the placeholders
//   POST limitado                    "10 per minute" on POST → "ok"
//   GET  cliente                     JSON of the client view and redirect target
//   GET  ir                          redirect to auth.login
//   GET  falla                       throws an error mentioning SQL
//   GET  descarga                    a file as attachment
//   GET  lento                       waits at `gate` until it opens
void add_test_routes(App& app, Gate* gate = nullptr);

}  // namespace orvalis::testing
