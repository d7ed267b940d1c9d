/*
 * Builds the JSON a waiting-room screen shows for one day: the appointment being called and the
 * next pending ones, each with its doctor's display name and room. A device comes in by token
 * through `estado_dispositivo`, which caches both the device entry and the finished answer; a user
 * comes in through `estado_usuario`, which computes the answer on every call. Both paths meet in
 * `responder`, which reads the day's appointments and passes them to `procesar_turnos_estado` for
 * selection, doctor lookup and output. The device path blanks the contact fields, while the user
 * path leaves them in.
 */
#include "clinical/waiting_room_feed.h"

#include <algorithm>
#include <string>
#include <utility>

namespace orvalis {
namespace {

constexpr std::size_t kMaxProximos = 5;
constexpr std::string_view kNombreDispositivoPorDefecto = "Turnero TV";
// What a public screen must not receive: it answers anyone holding a token.
constexpr const char* kCamposDeContacto[] = {"paciente_dni", "paciente_telefono", "paciente_email",
                                             "observaciones"};

bool no_vacio(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// Splits at spaces and tabs, so repeated or outer blanks give no empty words. The views point into
// `texto`, which must outlive them.
std::vector<std::string_view> palabras(std::string_view texto) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < texto.size()) {
    while (i < texto.size() && (texto[i] == ' ' || texto[i] == '\t')) ++i;
    const std::size_t inicio = i;
    while (i < texto.size() && texto[i] != ' ' && texto[i] != '\t') ++i;
    if (i > inicio) out.push_back(texto.substr(inicio, i - inicio));
  }
  return out;
}

// The first character of `palabra`, with its UTF-8 continuation bytes.
std::string_view primera_letra(std::string_view palabra) {
  // Counts bytes, not letters: "Élida" starts with a two-byte letter, so n ends at 2, while
  // "Pérez" stops at 1 because the byte after "P" starts a new character.
  std::size_t n = 1;
  while (n < palabra.size() && (static_cast<unsigned char>(palabra[n]) & 0xC0) == 0x80) ++n;
  return palabra.substr(0, n);
}

// The doctor information of the appointments shown, looked up together and
// kept for this one answer.
class MedicosDeLaRespuesta {
 public:
  // Gathers each distinct doctor once and makes a single lookup for all of them; with no doctor to
  // ask about, `lookup` is not called.
  MedicosDeLaRespuesta(const std::vector<const DbRecord*>& turnos, const MedicoLookup& lookup) {
    for (const DbRecord* turno : turnos) {
      std::string medico = turno->get("medico").text_or("");
      if (!medico.empty() &&
          std::find(nombres_.begin(), nombres_.end(), medico) == nombres_.end()) {
        nombres_.push_back(std::move(medico));
      }
    }
    if (!nombres_.empty()) info_ = lookup(nombres_);
    // Keeps `info_` parallel to `nombres_` even when the lookup returns fewer entries, so an index
    // found in one is valid in the other.
    info_.resize(nombres_.size());
  }

  // `username` is the non-empty doctor of one of the appointments.
  const MedicoInfo& de(const std::string& username) const {
    // There is no check for a miss: a name the constructor did not collect would index past the
    // end of `info_`.
    const auto it = std::find(nombres_.begin(), nombres_.end(), username);
    return info_[static_cast<std::size_t>(it - nombres_.begin())];
  }

 private:
  // A handful of doctors per answer: linear searches beat a map here.
  std::vector<std::string> nombres_;
  std::vector<MedicoInfo> info_;
};

nlohmann::ordered_json opcional(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json turno_para_pantalla(const DbRecord& turno,
                                           const MedicosDeLaRespuesta& medicos,
                                           const OpcionesFeed& opciones) {
  // A JSON copy of the row, so the blanking and shortening below leave the record itself
  // untouched.
  nlohmann::ordered_json j = turno;
  if (opciones.sin_datos_contacto) {
    for (const char* campo : kCamposDeContacto) {
      // Only a field already present is set to null; the key stays in the answer and no new key
      // appears.
      if (j.contains(campo)) j[campo] = nullptr;
    }
  }
  if (opciones.nombres_abreviados) {
    const DbValue* nombre = turno.find("paciente_nombre");
    // A null or non-text name goes out as it was stored.
    if (nombre != nullptr && nombre->is_text()) {
      j["paciente_nombre"] = nombre_abreviado(nombre->as_text());
    }
  }
  const std::string medico = turno.get("medico").text_or("");
  // The constructor of `medicos` skips appointments without a doctor, so `de` must not be asked
  // about them.
  if (medico.empty()) {
    j["medico_display"] = nullptr;
    j["consultorio"] = nullptr;
  } else {
    const MedicoInfo& info = medicos.de(medico);
    j["medico_display"] = opcional(info.display_name);
    j["consultorio"] = opcional(info.consultorio);
  }
  return j;
}

}  // namespace

// Gives the first given name and the initial of a surname. "Pérez García, María José" becomes
// "María P."; without a comma the last word counts as the surname, so "Ana López Ruiz" becomes
// "Ana R.". A single word is returned whole, and blank text gives an empty string.
std::string nombre_abreviado(std::string_view nombre) {
  std::vector<std::string_view> nombres;
  std::vector<std::string_view> apellidos;
  if (const auto coma = nombre.find(','); coma != std::string_view::npos) {
    // "Pérez García, María": the surnames come first.
    apellidos = palabras(nombre.substr(0, coma));
    nombres = palabras(nombre.substr(coma + 1));
  } else {
    nombres = palabras(nombre);
    if (nombres.size() > 1) apellidos.push_back(nombres.back());
  }
  if (nombres.empty()) nombres.swap(apellidos);  // "Pérez,": nothing after the comma
  if (nombres.empty()) return {};
  std::string out(nombres.front());
  if (!apellidos.empty()) {
    out += ' ';
    out += primera_letra(apellidos.front());
    out += '.';
  }
  return out;
}

std::string nombre_dispositivo(const RpiRegistryEntry& entry) {
  if (no_vacio(entry.nombre_visible)) return *entry.nombre_visible;
  if (no_vacio(entry.nombre)) return *entry.nombre;
  return std::string(kNombreDispositivoPorDefecto);
}

nlohmann::ordered_json procesar_turnos_estado(const std::vector<DbRecord>& turnos,
                                              const MedicoLookup& lookup,
                                              const OpcionesFeed& opciones) {
  // The selection first, on the rows as stored; the doctors are then looked
  // up only for the appointments that are shown.
  const DbRecord* llamando = nullptr;
  std::vector<const DbRecord*> proximos;
  for (const DbRecord& turno : turnos) {
    const DbValue estado = turno.get("estado");
    if (!estado.is_text()) continue;
    if (estado.as_text() == "confirmado") {
      // With several confirmed appointments, the last one in the order of `turnos` is the one
      // shown.
      llamando = &turno;
    } else if (estado.as_text() == "pendiente") {
      proximos.push_back(&turno);
    }
  }
  // Hours compare as text, which follows the clock as long as they are zero-padded ("09:30" before
  // "10:00"). A missing hour sorts first, and equal hours keep the order of `turnos`.
  std::stable_sort(proximos.begin(), proximos.end(), [](const DbRecord* a, const DbRecord* b) {
    return a->get("hora").text_or("") < b->get("hora").text_or("");
  });
  if (proximos.size() > kMaxProximos) proximos.resize(kMaxProximos);

  std::vector<const DbRecord*> mostrados = proximos;
  if (llamando) mostrados.insert(mostrados.begin(), llamando);
  const MedicosDeLaRespuesta medicos(mostrados, lookup);
  nlohmann::ordered_json feed = nlohmann::ordered_json::object();
  feed["llamando"] = llamando ? turno_para_pantalla(*llamando, medicos, opciones)
                              : nlohmann::ordered_json(nullptr);
  feed["proximos"] = nlohmann::ordered_json::array();
  for (const DbRecord* turno : proximos) {
    feed["proximos"].push_back(turno_para_pantalla(*turno, medicos, opciones));
  }
  if (no_vacio(opciones.rpi_nombre)) feed["rpi_nombre"] = *opciones.rpi_nombre;
  return feed;
}

bool leer_nombres_abreviados(const Config& config, const SettingsStore& settings) {
  // A value in the configuration wins even when it is false; the stored setting counts only when
  // the configuration has none, and anything but a boolean there reads as false.
  if (config.TV_NOMBRES_ABREVIADOS) return *config.TV_NOMBRES_ABREVIADOS;
  const nlohmann::json valor = settings.get(kAjusteNombresAbreviados);
  return valor.is_boolean() && valor.get<bool>();
}

WaitingRoomFeed::WaitingRoomFeed(TenantRegistry& registry, const AppointmentRecords& appointments,
                                 bool nombres_abreviados, const CacheFeed& cache)
    : registry_(registry),
      appointments_(appointments),
      nombres_abreviados_(nombres_abreviados),
      dispositivos_(cache.edad_maxima_dispositivo, cache.reloj),
      respuestas_(cache.edad_maxima_respuesta, cache.reloj) {}

std::uint64_t WaitingRoomFeed::generacion() const {
  // Both counts only grow, so their sum changes exactly when either does.
  return appointments_.db().appointment_writes() + registry_.writes();
}

std::optional<RpiRegistryEntry> WaitingRoomFeed::dispositivo(std::string_view token) const {
  const std::string clave(token);
  // Tied to the registry's write count alone, since writes to appointments do not change a
  // device's entry.
  return dispositivos_.get(clave, registry_.writes(), [&] { return registry_.obtener_rpi(token); });
}

std::optional<std::string> WaitingRoomFeed::estado_dispositivo(std::string_view token,
                                                               std::string_view hoy) const {
  // Read before the device and the appointments: a write that lands in between leaves the answer
  // filed under the older count, so old data is never stored as current.
  const std::uint64_t generacion_leida = generacion();
  const std::optional<RpiRegistryEntry> rpi = dispositivo(token);
  if (!rpi) return std::nullopt;
  // The key names the database, the scope and the day; the text of the
  // connection string stays in this process's memory, as the entry does.
  std::string clave = rpi->clinica_id;
  // The NUL between parts keeps different combinations from running together, as "ab" + "c" and
  // "a" + "bc" would. An absent and an empty doctor give the same key, which fits because
  // `responder` filters by neither.
  for (const std::optional<std::string>* parte : {&rpi->dsn, &rpi->medico_asignado}) {
    clave += '\0';
    clave += parte->value_or("");
  }
  clave += '\0';
  clave += hoy;
  // Devices with the same database, doctor and day share this entry, which is why the device's own
  // name is left out of it.
  std::string cuerpo =
      respuestas_.get(clave, generacion_leida, [&] { return respuesta_dispositivo(*rpi, hoy); });
  // `cuerpo` is the compact object without rpi_nombre; the device's name
  // goes last, where the uncached answer had it.
  const std::string nombre = nombre_dispositivo(*rpi);
  // `llamando` and `proximos` are in every body, so a comma can follow directly:
  // {"llamando":null,"proximos":[]} becomes {"llamando":null,"proximos":[],"rpi_nombre":"Turnero
  // TV"}.
  cuerpo.pop_back();  // the closing brace
  cuerpo += ",\"rpi_nombre\":";
  // Invalid UTF-8 in the name is replaced instead of making `dump` throw; the two full answers are
  // written the same way.
  cuerpo += nlohmann::ordered_json(nombre).dump(-1, ' ', false,
                                                nlohmann::ordered_json::error_handler_t::replace);
  cuerpo += '}';
  return cuerpo;
}

std::string WaitingRoomFeed::respuesta_dispositivo(const RpiRegistryEntry& rpi,
                                                   std::string_view hoy) const {
  const DbTarget target = DbTarget::none().with_clinica(rpi.clinica_id).with_dsn(rpi.dsn);
  const MedicoLookup staff = [this, &rpi](const std::vector<std::string>& usernames) {
    // Entries are matched to `usernames` by position.
    const std::vector<std::optional<StaffEntry>> entradas =
        registry_.obtener_staff_varios(rpi.clinica_id, usernames);
    std::vector<MedicoInfo> out(usernames.size());
    for (std::size_t i = 0; i < usernames.size(); ++i) {
      const std::optional<StaffEntry>& e = entradas[i];
      // A doctor without a staff entry or display name is shown by username.
      out[i].display_name = e && no_vacio(e->display_name) ? *e->display_name : usernames[i];
      if (e) out[i].consultorio = e->consultorio;
    }
    return out;
  };
  OpcionesFeed opciones;  // rpi_nombre is added per answer
  opciones.sin_datos_contacto = true;
  opciones.nombres_abreviados = nombres_abreviados_;
  return responder(target, rpi.medico_asignado, hoy, staff, opciones)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The caller supplies the doctor lookup, and the answer carries no `rpi_nombre`.
std::string WaitingRoomFeed::estado_usuario(const DbTarget& target,
                                            const std::optional<std::string>& medico,
                                            const MedicoLookup& cuentas,
                                            std::string_view hoy) const {
  OpcionesFeed opciones;
  opciones.nombres_abreviados = nombres_abreviados_;
  return responder(target, medico, hoy, cuentas, opciones)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json WaitingRoomFeed::responder(const DbTarget& target,
                                                  const std::optional<std::string>& medico,
                                                  std::string_view hoy, const MedicoLookup& lookup,
                                                  const OpcionesFeed& opciones) const {
  AppointmentRecords::FiltroTurnos filtro;
  filtro.fecha_desde = std::string(hoy);
  filtro.fecha_hasta = std::string(hoy);
  // A missing or empty doctor leaves the filter open, so the whole day's appointments are read.
  if (no_vacio(medico)) filtro.medico = medico;
  // `procesar_turnos_estado` works with pointers into this vector, so it must stay alive and
  // unchanged until that call returns; the JSON holds copies.
  const std::vector<DbRecord> turnos = appointments_.get_turnos(target, filtro);
  return procesar_turnos_estado(turnos, lookup, opciones);
}

}  // namespace orvalis
