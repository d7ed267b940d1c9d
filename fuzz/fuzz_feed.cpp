// Fuzzes the waiting-room feed built from a day's appointments: rows of
// any content (the store hands back whatever was written) must give a
// feed whose `llamando` is the last `confirmado` row, whose `proximos` are
// the first five `pendiente` rows in hour order, with the contact fields
// emptied and the names shortened as asked, the doctors asked for once,
// and which always writes out as JSON. A shortened name of valid UTF-8
// is valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clinical/waiting_room_feed.h"

namespace {

using namespace orvalis;
using nlohmann::ordered_json;

constexpr const char* kContacto[] = {"paciente_dni", "paciente_telefono", "paciente_email",
                                     "observaciones"};

DbValue valor(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return DbValue();
    case 1:
      return DbValue(in.ConsumeIntegral<std::int64_t>());
    default:
      return DbValue(in.ConsumeRandomLengthString(24));
  }
}

DbValue estado(FuzzedDataProvider& in) {
  static const char* kEstados[] = {"pendiente", "confirmado", "atendido", "cancelado"};
  const int k = in.ConsumeIntegralInRange(0, 5);
  if (k < 4) return DbValue(kEstados[k]);
  return valor(in);
}

bool valid_utf8(const std::string& s) {
  try {
    (void)ordered_json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  OpcionesFeed opciones;
  opciones.sin_datos_contacto = in.ConsumeBool();
  opciones.nombres_abreviados = in.ConsumeBool();
  if (in.ConsumeBool()) opciones.rpi_nombre = in.ConsumeRandomLengthString(16);

  std::vector<DbRecord> turnos;
  const int filas = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < filas; ++i) {
    DbRecord r;
    r.set("id", DbValue(i));
    r.set("estado", estado(in));
    r.set("hora", valor(in));
    r.set("medico", in.ConsumeBool()
                        ? DbValue("dr" + std::to_string(in.ConsumeIntegralInRange(0, 3)))
                        : valor(in));
    r.set("paciente_nombre", valor(in));
    for (const char* campo : kContacto) {
      if (in.ConsumeBool()) r.set(campo, valor(in));
    }
    turnos.push_back(std::move(r));
  }

  int lookups = 0;
  const MedicoLookup lookup = [&](const std::vector<std::string>& usernames) {
    ++lookups;
    if (usernames.empty() || usernames.size() > 6) std::abort();
    std::vector<MedicoInfo> out;
    for (const auto& u : usernames) {
      if (u.empty() || std::count(usernames.begin(), usernames.end(), u) != 1) std::abort();
      out.push_back({"Dr. " + u, "C-" + u});
    }
    return out;
  };

  const ordered_json feed = procesar_turnos_estado(turnos, lookup, opciones);
  if (lookups > 1) std::abort();

  // The expected selection, on the rows as given.
  const DbRecord* llamando = nullptr;
  std::vector<const DbRecord*> pendientes;
  for (const auto& t : turnos) {
    const DbValue e = t.get("estado");
    if (e == DbValue("confirmado")) llamando = &t;
    if (e == DbValue("pendiente")) pendientes.push_back(&t);
  }
  std::stable_sort(pendientes.begin(), pendientes.end(), [](const DbRecord* a, const DbRecord* b) {
    return a->get("hora").text_or("") < b->get("hora").text_or("");
  });
  if (pendientes.size() > 5) pendientes.resize(5);

  const auto check = [&](const ordered_json& shown, const DbRecord& row) {
    if (shown["id"] != row.get("id").as_int()) std::abort();
    for (const char* campo : kContacto) {
      if (!row.contains(campo)) {
        if (shown.contains(campo)) std::abort();
      } else if (opciones.sin_datos_contacto && !shown[campo].is_null()) {
        std::abort();
      }
    }
    const DbValue nombre = row.get("paciente_nombre");
    if (opciones.nombres_abreviados && nombre.is_text()) {
      if (shown["paciente_nombre"] != nombre_abreviado(nombre.as_text())) std::abort();
    }
    const std::string medico = row.get("medico").text_or("");
    if (medico.empty()) {
      if (!shown["medico_display"].is_null()) std::abort();
    } else if (shown["medico_display"] != "Dr. " + medico ||
               shown["consultorio"] != "C-" + medico) {
      std::abort();
    }
  };
  if (llamando) {
    check(feed["llamando"], *llamando);
  } else if (!feed["llamando"].is_null()) {
    std::abort();
  }
  if (feed["proximos"].size() != pendientes.size()) std::abort();
  for (std::size_t i = 0; i < pendientes.size(); ++i) check(feed["proximos"][i], *pendientes[i]);
  const bool con_nombre = opciones.rpi_nombre && !opciones.rpi_nombre->empty();
  if (feed.contains("rpi_nombre") != con_nombre) std::abort();

  // Always written out, and read back as the same shape.
  const std::string text = feed.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  if (!ordered_json::parse(text).is_object()) std::abort();

  // The shortened name on its own.
  const std::string nombre = in.ConsumeRemainingBytesAsString();
  const std::string corto = nombre_abreviado(nombre);
  if (valid_utf8(nombre) && !valid_utf8(corto)) std::abort();
  if (corto.size() > nombre.size() + 2) std::abort();
  return 0;
}
