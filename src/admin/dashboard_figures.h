// Figures of the administration dashboard that no record operation gives:
// the clinic's appointments per day over a span of days.
//
// A DashboardFigures holds a reference to the clinical database, which must
// outlive it; it keeps no state and is safe from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/clinical_db.h"
#include "data/db_target.h"

namespace orvalis {

struct TurnosDia {
  std::string fecha;  // "YYYY-MM-DD"
  std::int64_t cantidad = 0;
};

// The `dias` days that end with `hasta` ("YYYY-MM-DD"), oldest first, as
// "YYYY-MM-DD" texts; empty when `hasta` is not a valid date or `dias` < 1.
std::vector<std::string> dias_hasta(std::string_view hasta, int dias);

class DashboardFigures {
 public:
  explicit DashboardFigures(const ClinicalDb& db);

  // One entry per day of dias_hasta(hasta, dias), oldest first: the number
  // of that day's appointments that are not cancelled, 0 for a day without
  // any. One grouped query over the date index. Database errors (DbError)
  // reach the caller.
  std::vector<TurnosDia> turnos_por_dia(const DbTarget& target, std::string_view hasta,
                                        int dias) const;

 private:
  const ClinicalDb& db_;
};

}  // namespace orvalis
