/*
 * Turns ISO-style date and time text into short display text, and typed appointment times into one
 * stored form. A template value is first reduced to text or to nothing, then handed to the text
 * overloads, which look for the leftmost digit pattern and cut pieces out of it at fixed offsets.
 * The chrono overloads format real date and time fields directly. No state is kept between calls.
 */
#include "shell/template_filters.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "shell/text_util.h"

namespace orvalis {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `s` at `pos` matches `pattern`, where 'd' stands for a digit and
// any other character for itself.
bool matches_at(std::string_view s, std::size_t pos, std::string_view pattern) {
  // This length check lets the loop index s[pos + i] without testing bounds again.
  if (pos + pattern.size() > s.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = s[pos + i];
    if (pattern[i] == 'd' ? !is_digit(c) : c != pattern[i]) return false;
  }
  return true;
}

// Position of the leftmost match of `pattern`, or npos.
std::size_t find_pattern(std::string_view s, std::string_view pattern) {
  // The bound is written as a sum because s.size() - pattern.size() is unsigned and would wrap
  // around for a text shorter than the pattern.
  for (std::size_t pos = 0; pos + pattern.size() <= s.size(); ++pos) {
    if (matches_at(s, pos, pattern)) return pos;
  }
  return std::string_view::npos;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  // Empty text is refused here, since the loop alone would accept it.
  return !s.empty();
}

int to_int(std::string_view digits) {
  // There is no overflow check: the callers pass at most two characters, already tested by
  // all_digits.
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

std::string two_digits(unsigned v) {
  char buf[8];
  // The remainder keeps the result at exactly two digits: 7 gives "07".
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

// Null, "", 0 and false count as empty; other values are written as text.
std::optional<std::string> json_as_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) {
    if (!v.get<bool>()) return std::nullopt;
    return std::string("True");
  }
  if (v.is_number()) {
    // The comparison is numeric, so 0.0 counts as empty just like 0.
    if (v == 0) return std::nullopt;
    return v.dump();
  }
  return v.dump();
}

}  // namespace

std::string formatear_fecha_corta(std::optional<std::string_view> value) {
  if (!value || value->empty()) return "";
  const std::string_view s = *value;
  // For "2024-03-05T10:20" the match is at 0, so offsets 8, 5 and 0 give "05", "03" and "2024",
  // joined as "05/03/2024".
  const auto pos = find_pattern(s, "dddd-dd-dd");
  if (pos == std::string_view::npos) return std::string(s);
  std::string out;
  out.append(s.substr(pos + 8, 2)).append("/");
  out.append(s.substr(pos + 5, 2)).append("/");
  out.append(s.substr(pos, 4));
  return out;
}

std::string fecha_corta(const nlohmann::json& value) {
  const auto text = json_as_text(value);
  return text ? formatear_fecha_corta(std::string_view(*text)) : std::string();
}

std::string formatear_fecha_corta(std::chrono::year_month_day date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(date.day()),
                static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
  return buf;
}

std::string formatear_fecha_corta(std::chrono::sys_seconds date_time) {
  // floor rounds towards the past, so a time before 1970 still falls on its own day; truncating
  // towards zero would give the day after.
  return formatear_fecha_corta(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(date_time)));
}

std::string formatear_hora_corta(std::optional<std::string_view> value) {
  if (!value || value->empty()) return "";
  const std::string_view s = *value;
  // Seconds and any date before the time are dropped: "2024-03-05 14:07:33" gives "14:07".
  const auto pos = find_pattern(s, "dd:dd");
  if (pos == std::string_view::npos) return std::string(s);
  return std::string(s.substr(pos, 5));
}

std::string hora_corta(const nlohmann::json& value) {
  const auto text = json_as_text(value);
  return text ? formatear_hora_corta(std::string_view(*text)) : std::string();
}

std::string formatear_hora_corta(std::chrono::hh_mm_ss<std::chrono::seconds> time_of_day) {
  return two_digits(static_cast<unsigned>(time_of_day.hours().count())) + ":" +
         two_digits(static_cast<unsigned>(time_of_day.minutes().count()));
}

std::string formatear_hora_corta(std::chrono::sys_seconds date_time) {
  const auto day = std::chrono::floor<std::chrono::days>(date_time);
  // Subtracting the floored day leaves a time from 0 up to just under 24 hours, even for dates
  // before 1970.
  return formatear_hora_corta(std::chrono::hh_mm_ss<std::chrono::seconds>(date_time - day));
}

std::optional<std::string> normalizar_hora_turno(std::optional<std::string_view> text) {
  const std::string t = strip(text.value_or(""));
  int hours = 0;
  int minutes = 0;
  const auto colon = t.find(':');
  // The size test demands exactly two minute digits: "9:30" has its colon at 1 and size 4, while
  // "9:3" fails here and, not being all digits, fails the next branch too.
  if (colon != std::string::npos && (colon == 1 || colon == 2) && t.size() == colon + 3 &&
      all_digits(std::string_view(t).substr(0, colon)) &&
      all_digits(std::string_view(t).substr(colon + 1))) {
    hours = to_int(std::string_view(t).substr(0, colon));
    minutes = to_int(std::string_view(t).substr(colon + 1));
  } else if ((t.size() == 3 || t.size() == 4) && all_digits(t)) {
    // Padding to four digits lets one split serve both lengths: "930" becomes "0930", then 9 and
    // 30.
    const std::string padded = std::string(4 - t.size(), '0') + t;
    hours = to_int(std::string_view(padded).substr(0, 2));
    minutes = to_int(std::string_view(padded).substr(2, 2));
  } else {
    return std::nullopt;
  }
  // Both accepted shapes can still hold values out of range, such as "24:00" or "1275".
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  return two_digits(static_cast<unsigned>(hours)) + ":" +
         two_digits(static_cast<unsigned>(minutes));
}

}  // namespace orvalis
