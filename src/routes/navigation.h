// The main menu of the pages: each route group adds its own entries at
// start-up, and the App hands page_values() to every rendered page, which
// shows them as `nav` (a list of {texto, url, activo}) to the signed-in
// user they are for.
//
// add() belongs to start-up; page_values() may then run on any number of
// request threads at once. The Navigation must outlive the provider.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {

class Navigation {
 public:
  struct Entry {
    int orden;             // entries show by orden, then in the order added
    std::string texto;     // the menu label
    std::string endpoint;  // left out while no route has this name
    UserCheck visible;     // to whom it shows
  };

  void add(Entry entry);
  PageValuesProvider page_values() const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace orvalis
