/*
 * Counts a clinic's appointments per day and fills the gaps, so the result has one entry for each
 * requested day. dias_hasta first lists the days; its first and last texts bound the query, and
 * its order, not the database's, is the order of the result. An invalid date or span yields an
 * empty list and no query.
 */
#include "admin/dashboard_figures.h"

#include <chrono>
#include <cstdio>
#include <map>

namespace orvalis {
namespace {

// Accepts exactly ten characters in the YYYY-MM-DD shape. The digits are checked before std::stoi,
// which would otherwise throw on bad text, and ok() then refuses impossible days such as
// 2023-02-29.
std::optional<std::chrono::year_month_day> leer_fecha(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  y = std::stoi(std::string(s.substr(0, 4)));
  m = std::stoi(std::string(s.substr(5, 2)));
  d = std::stoi(std::string(s.substr(8, 2)));
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string escribir_fecha(const std::chrono::year_month_day& ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

std::vector<std::string> dias_hasta(std::string_view hasta, int dias) {
  std::vector<std::string> out;
  const auto fin = leer_fecha(hasta);
  if (!fin || dias < 1) return out;
  const std::chrono::sys_days ultimo{*fin};
  // Counting in sys_days crosses month ends correctly: 3 days up to 2024-03-01 are 02-28, 02-29
  // and 03-01.
  for (int i = dias - 1; i >= 0; --i) {
    out.push_back(escribir_fecha(std::chrono::year_month_day{ultimo - std::chrono::days{i}}));
  }
  return out;
}

DashboardFigures::DashboardFigures(const ClinicalDb& db) : db_(db) {}

std::vector<TurnosDia> DashboardFigures::turnos_por_dia(const DbTarget& target,
                                                        std::string_view hasta, int dias) const {
  const std::vector<std::string> fechas = dias_hasta(hasta, dias);
  std::vector<TurnosDia> serie;
  if (fechas.empty()) return serie;
  const std::map<std::string, std::int64_t> cuentas =
      db_.get_connection(target, [&](CompatConnection& conn) {
        CompatCursor cur = conn.execute(
            "SELECT fecha, COUNT(*) AS cantidad FROM turnos WHERE fecha >= ? AND fecha <= ? "
            "AND (estado IS NULL OR estado <> 'cancelado') GROUP BY fecha",
            {fechas.front(), fechas.back()});
        std::map<std::string, std::int64_t> m;
        while (auto row = cur.fetchone()) {
          m[(*row)[0].text_or("")] += (*row)[1].is_int() ? (*row)[1].as_int() : 0;
        }
        return m;
      });
  serie.reserve(fechas.size());
  for (const std::string& f : fechas) {
    // GROUP BY returns no row for a day without appointments, so a missing key means 0.
    const auto it = cuentas.find(f);
    serie.push_back({f, it == cuentas.end() ? 0 : it->second});
  }
  return serie;
}

}  // namespace orvalis
