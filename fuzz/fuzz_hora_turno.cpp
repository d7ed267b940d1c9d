// Fuzzes the typed appointment time and the date/time display filters: a
// time is refused or comes back as "HH:MM" within 00:00-23:59, normalising
// it again changes nothing, and it agrees with a plain reading of the
// accepted forms ("H:MM", "HH:MM", three or four digits). The display
// filters take any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/template_filters.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// The accepted forms read independently of the code under test.
std::optional<std::string> reference(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  int h = -1;
  int m = -1;
  if (t.size() == 4 && digit(t[0]) && t[1] == ':' && digit(t[2]) && digit(t[3])) {
    h = t[0] - '0';
    m = (t[2] - '0') * 10 + (t[3] - '0');
  } else if (t.size() == 5 && digit(t[0]) && digit(t[1]) && t[2] == ':' && digit(t[3]) &&
             digit(t[4])) {
    h = (t[0] - '0') * 10 + (t[1] - '0');
    m = (t[3] - '0') * 10 + (t[4] - '0');
  } else if (t.size() == 3 && digit(t[0]) && digit(t[1]) && digit(t[2])) {
    h = t[0] - '0';
    m = (t[1] - '0') * 10 + (t[2] - '0');
  } else if (t.size() == 4 && digit(t[0]) && digit(t[1]) && digit(t[2]) && digit(t[3])) {
    h = (t[0] - '0') * 10 + (t[1] - '0');
    m = (t[2] - '0') * 10 + (t[3] - '0');
  }
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  std::string out = "00:00";
  out[0] = static_cast<char>('0' + h / 10);
  out[1] = static_cast<char>('0' + h % 10);
  out[3] = static_cast<char>('0' + m / 10);
  out[4] = static_cast<char>('0' + m % 10);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalis;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> hora = normalizar_hora_turno(text);
  if (hora != reference(text)) std::abort();
  if (hora && normalizar_hora_turno(*hora) != hora) std::abort();
  if (normalizar_hora_turno(std::nullopt)) std::abort();

  // The filters: the text unchanged, or the short form of a run found in it.
  const std::string corta = formatear_hora_corta(text);
  if (corta != text && (corta.size() != 5 || text.find(corta) == std::string_view::npos)) {
    std::abort();
  }
  const std::string fecha = formatear_fecha_corta(text);
  if (fecha != text) {
    if (fecha.size() != 10 || fecha[2] != '/' || fecha[5] != '/') std::abort();
    const std::string iso =
        fecha.substr(6, 4) + "-" + fecha.substr(3, 2) + "-" + fecha.substr(0, 2);
    if (text.find(iso) == std::string_view::npos) std::abort();
  }
  fecha_corta(nlohmann::json(std::string(text)));
  hora_corta(nlohmann::json(std::string(text)));
  return 0;
}
