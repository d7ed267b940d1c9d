/*
 * Turns a series of daily counts into one SVG string, built by appending from back to front. A
 * first pass finds the total and the maximum, because the description and the bar scale need both
 * before any bar is drawn. Each day then gets an equal slot of the width, and its bar height is
 * its share of the maximum. Text taken from the arguments passes through html_escape before it
 * enters the markup.
 */
#include "admin/appointment_chart.h"

#include <algorithm>
#include <cstdio>

#include "shell/template_filters.h"
#include "web/http_util.h"

namespace orvalis {
namespace {

// Geometry of the drawing, in viewBox units.
constexpr int kAncho = 640;
constexpr int kAlto = 200;
constexpr int kIzquierda = 36;  // room for the scale
constexpr int kArriba = 12;
constexpr int kAbajo = 28;  // room for the day labels
constexpr int kDerecha = 8;

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string plural_turnos(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " turno" : " turnos");
}

}  // namespace

std::string grafico_turnos_svg(const std::vector<TurnosDia>& serie, const std::string& id) {
  std::int64_t maximo = 0;
  std::int64_t total = 0;
  for (const TurnosDia& d : serie) {
    maximo = std::max(maximo, d.cantidad);
    total += d.cantidad;
  }
  const std::string e_id = html_escape(id);
  // 200 - 12 - 28 = 160 units for the highest bar, so the base line lies at y = 172.
  const double alto_util = kAlto - kArriba - kAbajo;
  const double ancho_util = kAncho - kIzquierda - kDerecha;
  // One slot per day: 30 days give 596 / 30, about 19.9 units. An empty series must not reach the
  // division.
  const double paso = serie.empty() ? ancho_util : ancho_util / static_cast<double>(serie.size());
  // The bar fills 70% of its slot; the floor keeps it visible when a long series makes the slots
  // very narrow.
  const double barra = std::max(1.0, paso * 0.7);
  const double base = kArriba + alto_util;

  std::string desde, hasta;
  if (!serie.empty()) {
    desde = formatear_fecha_corta(serie.front().fecha);
    hasta = formatear_fecha_corta(serie.back().fecha);
  }

  std::string s =
      "<svg class=\"grafico-turnos\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
      std::to_string(kAncho) + " " + std::to_string(kAlto) + "\" role=\"img\" aria-labelledby=\"" +
      e_id + "-titulo " + e_id + "-desc\">";
  s += "<title id=\"" + e_id + "-titulo\">Turnos por día</title>";
  s += "<desc id=\"" + e_id + "-desc\">" +
       html_escape("Del " + desde + " al " + hasta + ": " + plural_turnos(total) +
                   " en total; máximo " + plural_turnos(maximo) + " en un día.") +
       "</desc>";
  // Scale: the base line and the highest count.
  s += "<line x1=\"" + std::to_string(kIzquierda) + "\" y1=\"" + num(base) + "\" x2=\"" +
       std::to_string(kAncho - kDerecha) + "\" y2=\"" + num(base) +
       "\" stroke=\"currentColor\" stroke-opacity=\"0.4\"/>";
  // With no appointments the top label would be a second 0 beside the one on the base line.
  if (maximo > 0) {
    s += "<text x=\"" + std::to_string(kIzquierda - 6) + "\" y=\"" + std::to_string(kArriba + 4) +
         "\" text-anchor=\"end\" font-size=\"11\" fill=\"currentColor\" aria-hidden=\"true\">" +
         std::to_string(maximo) + "</text>";
  }
  s +=
      "<text x=\"" + std::to_string(kIzquierda - 6) + "\" y=\"" + num(base) +
      "\" text-anchor=\"end\" font-size=\"11\" fill=\"currentColor\" aria-hidden=\"true\">0</text>";

  for (std::size_t i = 0; i < serie.size(); ++i) {
    const TurnosDia& d = serie[i];
    // The highest day fills all 160 units; 5 out of a maximum of 10 gives 80, so its bar starts at
    // y = 92. The zero case avoids dividing by zero.
    const double alto =
        maximo == 0 ? 0.0
                    : alto_util * static_cast<double>(d.cantidad) / static_cast<double>(maximo);
    // Half of the slot's unused width goes on each side, which centres the bar.
    const double x = kIzquierda + paso * static_cast<double>(i) + (paso - barra) / 2;
    const std::string fecha = formatear_fecha_corta(d.fecha);
    // A zero day still gets a thin mark, so every day can be pointed at.
    s += "<rect class=\"barra\" x=\"" + num(x) + "\" y=\"" + num(base - std::max(alto, 1.0)) +
         "\" width=\"" + num(barra) + "\" height=\"" + num(std::max(alto, 1.0)) + "\"><title>" +
         html_escape(fecha + ": " + plural_turnos(d.cantidad)) + "</title></rect>";
    // A label every fifth day and on the last one, "DD/MM".
    if (i % 5 == 0 || i + 1 == serie.size()) {
      s +=
          "<text x=\"" + num(x + barra / 2) + "\" y=\"" + std::to_string(kAlto - 8) +
          "\" text-anchor=\"middle\" font-size=\"11\" fill=\"currentColor\" aria-hidden=\"true\">" +
          html_escape(fecha.substr(0, 5)) + "</text>";
    }
  }
  s += "</svg>";
  return s;
}

}  // namespace orvalis
