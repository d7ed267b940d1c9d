/*
 * Checks the filters that shorten dates and times for display, and the stricter one that
 * normalizes appointment times. The display filters pass on text they do not recognize, while the
 * normalizer returns an empty optional for it. Inputs may be text, absent values, chrono types or
 * JSON values.
 */
#include "shell/template_filters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvalis {
namespace {

using namespace std::chrono;
using nlohmann::json;

TEST(FechaCortaTest, PartTable) {
  // The date is found anywhere in the text, but needs two-digit month and day. Its parts are only
  // rearranged, without a range check, so 2024-13-45 becomes 45/13/2024.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"2024-03-07", "07/03/2024"},
      {"2024-03-07 14:30:00", "07/03/2024"},
      {"07/03/2024", "07/03/2024"},
      {"2024-3-7", "2024-3-7"},
      {"2024-13-45", "45/13/2024"},
      {"creado 2024-03-07T10:00", "07/03/2024"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(formatear_fecha_corta(in), out) << in;
  EXPECT_EQ(formatear_fecha_corta(std::nullopt), "");
  EXPECT_EQ(formatear_fecha_corta(year_month_day(year(2024), month(3), day(7))), "07/03/2024");
  // The time of day is dropped without rounding, so 23:00 still belongs to the 7th.
  EXPECT_EQ(formatear_fecha_corta(sys_days(year(2024) / 3 / 7) + hours(23)), "07/03/2024");
}

TEST(HoraCortaTest, PartTable) {
  // Only a two-digit hour is shortened; 9:05 and 0930 stay as they are, unlike in the normalizer.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"14:30:00", "14:30"}, {"2024-03-07 09:05:00", "09:05"},
      {"9:05", "9:05"}, {"0930", "0930"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(formatear_hora_corta(in), out) << in;
  EXPECT_EQ(formatear_hora_corta(std::nullopt), "");
  EXPECT_EQ(formatear_hora_corta(hh_mm_ss<seconds>(hours(9) + minutes(5) + seconds(30))), "09:05");
  EXPECT_EQ(formatear_hora_corta(sys_days(year(2024) / 3 / 7) + hours(14) + minutes(3)), "14:03");
}

TEST(TemplateFilterTest, EmptyValuesGiveEmptyText) {
  // Null, empty text, zero and false all count as no value, so a zero must not print as 0.
  for (const json& empty : {json(), json(""), json(0), json(false), json(0.0)}) {
    EXPECT_EQ(fecha_corta(empty), "") << empty;
    EXPECT_EQ(hora_corta(empty), "") << empty;
  }
  EXPECT_EQ(fecha_corta(json("2024-03-07")), "07/03/2024");
  EXPECT_EQ(hora_corta(json("10:15:00")), "10:15");
  // A number that is not zero is turned into text first, and without dashes it matches no date.
  EXPECT_EQ(fecha_corta(json(20240307)), "20240307");
}

TEST(NormalizarHoraTurnoTest, PartTable) {
  // Without a colon the last two digits are the minutes, so 930 is 09:30 and 123 is 01:23; three
  // or four digits are required. With a colon the hour may have one digit but the minutes need
  // two. Outer blanks are ignored, and 24:00 and 12:60 are out of range.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"9:05", "09:05"},       {"  09:05 \t", "09:05"},  {"930", "09:30"},
      {"0930", "09:30"},       {"123", "01:23"},         {"2359", "23:59"},
      {"0:00", "00:00"},       {"24:00", std::nullopt},  {"12:60", std::nullopt},
      {"1260", std::nullopt},  {"12:5", std::nullopt},   {"12", std::nullopt},
      {"12345", std::nullopt}, {"9.30", std::nullopt},   {"", std::nullopt},
      {"   ", std::nullopt},   {"123:45", std::nullopt}, {"-1:30", std::nullopt},
      {"ab:cd", std::nullopt}, {"9:05x", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizar_hora_turno(in), out) << in;
  EXPECT_EQ(normalizar_hora_turno(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orvalis
