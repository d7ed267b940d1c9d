/*
 * Checks the dashboard's appointment figures from the list of days, through the counts per day, to
 * the SVG chart drawn from them. The counts run against a real database on each backend, while the
 * date and chart tests need none. A day without appointments must survive every step, as a zero in
 * the series and as a bar in the chart.
 */
#include "admin/dashboard_figures.h"

#include <gtest/gtest.h>

#include <regex>

#include "admin/appointment_chart.h"
#include "data/backend_fixture.h"

namespace orvalis {
namespace {

TEST(DiasHastaTest, TheDaysEndingWithTheGivenOneOldestFirst) {
  // The given day is included and the list crosses month and year ends; 2024 is a leap year, so 29
  // February appears.
  EXPECT_EQ(dias_hasta("2024-03-01", 3),
            (std::vector<std::string>{"2024-02-28", "2024-02-29", "2024-03-01"}));
  EXPECT_EQ(dias_hasta("2026-01-02", 3),
            (std::vector<std::string>{"2025-12-31", "2026-01-01", "2026-01-02"}));
  EXPECT_EQ(dias_hasta("2026-05-10", 30).size(), 30u);
  // 11 to 30 April is 20 days and 1 to 10 May is 10, which makes 30 with both ends counted.
  EXPECT_EQ(dias_hasta("2026-05-10", 30).front(), "2026-04-11");
  // Impossible dates, other formats and months without a leading zero give an empty list, not an
  // exception.
  for (const char* malo : {"", "2026-02-30", "10/05/2026", "2026-5-10"}) {
    EXPECT_TRUE(dias_hasta(malo, 30).empty()) << malo;
  }
  EXPECT_TRUE(dias_hasta("2026-05-10", 0).empty());
}

class DashboardFiguresTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so without this
    // check the database would be opened with no usable configuration.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = std::make_unique<ClinicalDb>(config());
  }
  void turno(const std::string& fecha, const std::string& hora, const std::string& estado) {
    db_->get_connection(DbTarget::none(), [&](CompatConnection& conn) {
      conn.execute(
          "INSERT INTO turnos (paciente_nombre, fecha, hora, estado, medico, created_by) "
          "VALUES ('P', ?, ?, ?, 'dra', 'recepcion')",
          {fecha, hora, estado});
    });
  }
  // Held by pointer because it can only be built once the base SetUp has prepared the
  // configuration.
  std::unique_ptr<ClinicalDb> db_;
};

TEST_P(DashboardFiguresTest, CountsEachDaysAppointmentsButTheCancelledOnes) {
  // The span of three days ending on 4 May starts on 2 May, so the first and last rows lie just
  // outside it. Of the three rows on 2 May the cancelled one is left out, giving 2.
  turno("2026-05-01", "09:00", "pendiente");  // before the span
  turno("2026-05-02", "09:00", "pendiente");
  turno("2026-05-02", "10:00", "atendido");
  turno("2026-05-02", "11:00", "cancelado");
  turno("2026-05-04", "09:00", "confirmado");
  turno("2026-05-05", "09:00", "pendiente");  // after it
  const DashboardFigures figures(*db_);
  const auto serie = figures.turnos_por_dia(DbTarget::none(), "2026-05-04", 3);
  // Fatal, because the fixed indexes below need three entries.
  ASSERT_EQ(serie.size(), 3u);
  EXPECT_EQ(serie[0].fecha, "2026-05-02");
  EXPECT_EQ(serie[0].cantidad, 2);
  EXPECT_EQ(serie[1].fecha, "2026-05-03");
  EXPECT_EQ(serie[1].cantidad, 0);
  EXPECT_EQ(serie[2].fecha, "2026-05-04");
  EXPECT_EQ(serie[2].cantidad, 1);
}

// A TEST_P suite runs only once it is instantiated, which this line does for the tests above.
ORVALIS_BOTH_BACKENDS(DashboardFiguresTest);

TEST(AppointmentChartTest, EveryDayHasABarNamedWithItsFigures) {
  const std::vector<TurnosDia> serie = {{"2026-05-02", 2}, {"2026-05-03", 0}, {"2026-05-04", 1}};
  const std::string svg = grafico_turnos_svg(serie, "g");
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find("role=\"img\""), std::string::npos);
  EXPECT_NE(svg.find("aria-labelledby=\"g-titulo g-desc\""), std::string::npos);
  EXPECT_NE(svg.find("<title>02/05/2026: 2 turnos</title>"), std::string::npos);
  EXPECT_NE(svg.find("<title>03/05/2026: 0 turnos</title>"), std::string::npos);
  // One appointment takes the singular "turno", while zero takes the plural.
  EXPECT_NE(svg.find("<title>04/05/2026: 1 turno</title>"), std::string::npos);
  EXPECT_NE(svg.find("Del 02/05/2026 al 04/05/2026: 3 turnos en total"), std::string::npos);
  const std::regex barra("<rect class=\"barra\"");
  // A default-built regex iterator marks the end, so the distance is the number of matches: one
  // bar per day, including the day with 0.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(svg.begin(), svg.end(), barra), std::sregex_iterator()),
      3);
  // No script, nothing loaded from elsewhere.
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("href"), std::string::npos);
}

TEST(AppointmentChartTest, TextsAreEscaped) {
  // Text that is not a date is shown as it stands, but escaped. The quote in the id prefix must be
  // escaped too, or it would end the attribute it is written into.
  const std::string svg = grafico_turnos_svg({{"<b>&", 1}}, "x\"y");
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  EXPECT_NE(svg.find("&lt;b&gt;&amp;"), std::string::npos);
  EXPECT_NE(svg.find("x&quot;y-titulo"), std::string::npos);
  // An empty series must still give a complete SVG element.
  EXPECT_NE(grafico_turnos_svg({}, "vacio").find("</svg>"), std::string::npos);
}

}  // namespace
}  // namespace orvalis
