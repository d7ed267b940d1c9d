// The dashboard's chart of appointments per day, drawn on the server as
// inline SVG: no script and nothing from outside the page.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "admin/dashboard_figures.h"

namespace orvalis {

// An <svg> element with one bar per day of `serie` (oldest on the left), a
// scale with the highest count, and day labels. For screen readers the
// element is an image named by its <title> and <desc> (the span and the
// total), and every bar carries a <title> "DD/MM/YYYY: N turnos"; the page
// may add the same figures as a table. Bars and labels scale with the
// element's width (viewBox). Dates outside "YYYY-MM-DD" are shown as given,
// escaped. `id` names the element's title and description (id + "-titulo",
// id + "-desc").
std::string grafico_turnos_svg(const std::vector<TurnosDia>& serie, const std::string& id);

}  // namespace orvalis
