// Date and time display helpers. Pure functions; thread-safe.
//
// Values reach the pages as text (the database layer turns dates and times
// into ISO-style text), so the text forms are the main ones; the JSON forms
// serve template values, and the chrono forms real date and time values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvalis {

// Short date "DD/MM/YYYY" (template filter `fecha_corta`): empty text for
// null or empty; otherwise the first "YYYY-MM-DD" run anywhere in the text,
// reordered (no range check); the text unchanged when there is none.
std::string formatear_fecha_corta(std::optional<std::string_view> value);
std::string formatear_fecha_corta(std::chrono::year_month_day date);
std::string formatear_fecha_corta(std::chrono::sys_seconds date_time);

// Short time "HH:MM" (template filter `hora_corta`): empty text for null or
// empty; otherwise the first "HH:MM" run (two digits each) anywhere in the
// text; the text unchanged when there is none.
std::string formatear_hora_corta(std::optional<std::string_view> value);
std::string formatear_hora_corta(std::chrono::hh_mm_ss<std::chrono::seconds> time_of_day);
std::string formatear_hora_corta(std::chrono::sys_seconds date_time);

// The template filters over template values: null, "", 0 and false give
// empty text; a JSON text goes through the text forms above; any other value
// is first written as text (numbers as JSON writes them).
std::string fecha_corta(const nlohmann::json& value);
std::string hora_corta(const nlohmann::json& value);

// The stored form "HH:MM" of a typed appointment time, or nullopt when it is
// not a valid time. Accepts, after trimming, "H:MM"/"HH:MM" or three or four
// digits ("930" -> "09:30"); hours 0-23, minutes 0-59.
std::optional<std::string> normalizar_hora_turno(std::optional<std::string_view> text);

}  // namespace orvalis
