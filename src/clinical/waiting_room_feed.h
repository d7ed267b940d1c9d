// The waiting-room feed: which patient is being called and who comes next,
// as the JSON object a waiting-room screen polls.
//
//   llamando    the called appointment (the last `confirmado` one of the
//               day in hour order), or null
//   proximos    the first five `pendiente` appointments, earliest hour first
//   rpi_nombre  the device's display name (the device feed only)
//
// Each appointment carries every column of its `turnos` row, as the store
// gives it, plus `medico_display` and `consultorio` of its doctor.
//
// Cost of one device-feed answer: the device's registry entry and the
// appointment part of the answer are kept in memory (see "Caching" below),
// so a poll of a known device usually touches no database at all. When the
// appointment part is made: one query of the day's appointments, and the
// doctors of the appointments shown (at most six) in one registry
// connection. The signed-in feed keeps nothing: one query of the day and
// one account lookup per doctor shown, on every answer.
//
// Caching (device feed). Two bounded-age caches (shell/bounded_age_cache.h):
//  - token -> registry entry (unknown tokens too), refreshed once it is
//    `edad_maxima_dispositivo` old (2 s): a device revoked or re-pointed by
//    this process is seen at once; by another process (another app server
//    on the same registry file), within that age, or twice it (4 s) for a
//    poll that arrives while the entry is being read again.
//  - (clinic, connection string, assigned doctor, day) -> the answer
//    without `rpi_nombre`, with the doctors' names, refreshed once it is
//    `edad_maxima_respuesta` old (1 s). Any appointment write made in this
//    process through ClinicalDb's stores (the desk, patient renames and
//    deletions) and any registry write of this process (staff names,
//    devices) makes every kept answer out of date at once, so the desk's
//    change shows in the very next poll. A change made by another process
//    (another app server on the same PostgreSQL database, a tool writing the
//    SQLite file, a backup restore) shows in every answer made more than
//    that age after it (twice it, 2 s, while the answer is being made
//    again): within one poll of a screen polling every 3 s.
//  Devices of one clinic and scope share one kept answer whatever their
//  names; each device's `rpi_nombre` is added to it per answer. The kept
//  answers are the same bytes an uncached answer would be.
//
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clinical/appointment_records.h"
#include "data/db_target.h"
#include "data/db_value.h"
#include "data/tenant_registry.h"
#include "shell/bounded_age_cache.h"
#include "shell/config.h"
#include "shell/settings.h"

namespace orvalis {

// What a screen shows of an appointment's doctor.
struct MedicoInfo {
  std::optional<std::string> display_name;
  std::optional<std::string> consultorio;
};

// Gives the doctor information of each of `usernames` (distinct, none
// empty), in the same order. Called at most once per answer, with the
// doctors of the appointments shown.
using MedicoLookup =
    std::function<std::vector<MedicoInfo>(const std::vector<std::string>& usernames)>;

// How an answer is shaped beyond the day's appointments.
struct OpcionesFeed {
  // The device feed's `rpi_nombre`; the key is left out when absent or empty.
  std::optional<std::string> rpi_nombre;
  // The public device feed: `paciente_dni`, `paciente_telefono`,
  // `paciente_email` and `observaciones` stay as keys with null values.
  bool sin_datos_contacto = false;
  // The privacy option: `paciente_nombre` as first name and surname
  // initial (nombre_abreviado).
  bool nombres_abreviados = false;
};

// The feed object built from the day's appointments, which arrive in the
// store's hour order. Pure; `lookup` is asked once, for the doctors shown.
nlohmann::ordered_json procesar_turnos_estado(const std::vector<DbRecord>& turnos,
                                              const MedicoLookup& lookup,
                                              const OpcionesFeed& opciones);

// "María Pérez" -> "María P.": the first word of the name and the first
// letter (a whole UTF-8 character) of its last word, with a full stop. A
// name written "Pérez, María" gives "María P." as well. A single word comes
// back as it is; blanks around and between words are collapsed.
std::string nombre_abreviado(std::string_view nombre);

// A device's display name: `nombre_visible` when not empty, else `nombre`
// when not empty, else "Turnero TV".
std::string nombre_dispositivo(const RpiRegistryEntry& entry);

// Key of the privacy option in the local settings file (a JSON boolean).
inline constexpr const char* kAjusteNombresAbreviados = "tv_nombres_abreviados";

// The privacy option: the environment's TV_NOMBRES_ABREVIADOS when set,
// else the settings file's value (true only when it holds JSON true). Read
// once at start-up: the screens poll far too often to read a file each time.
bool leer_nombres_abreviados(const Config& config, const SettingsStore& settings);

// How long the device feed may keep what it read (see "Caching" above).
struct CacheFeed {
  std::chrono::steady_clock::duration edad_maxima_respuesta = std::chrono::seconds(1);
  std::chrono::steady_clock::duration edad_maxima_dispositivo = std::chrono::seconds(2);
  // The clock the ages are measured on (tests pass one of their own).
  std::function<std::chrono::steady_clock::time_point()> reloj = &std::chrono::steady_clock::now;
};

// The device feed and the signed-in feed over the registry and the clinic
// databases.
class WaitingRoomFeed {
 public:
  // `nombres_abreviados` is the installation's privacy option, fixed for
  // the feed's lifetime.
  WaitingRoomFeed(TenantRegistry& registry, const AppointmentRecords& appointments,
                  bool nombres_abreviados, const CacheFeed& cache = {});
  WaitingRoomFeed(const WaitingRoomFeed&) = delete;
  WaitingRoomFeed& operator=(const WaitingRoomFeed&) = delete;

  bool nombres_abreviados() const { return nombres_abreviados_; }

  // The device registered under `token`, or nullopt for an unknown token
  // (through the token cache).
  std::optional<RpiRegistryEntry> dispositivo(std::string_view token) const;

  // The answers are compact JSON text, the same bytes for the same content.

  // The device feed for day `hoy` ("YYYY-MM-DD"): that device's clinic
  // database (its connection string when it has one, else the clinic's own
  // file), its assigned doctor's appointments or the whole clinic's,
  // doctors from the staff directory, contact fields null. nullopt for an
  // unknown token.
  std::optional<std::string> estado_dispositivo(std::string_view token, std::string_view hoy) const;

  // The signed-in feed for day `hoy`: the database `target` routes to,
  // `medico`'s appointments (none or empty: every doctor's), doctors from
  // `cuentas`, every field as stored and no `rpi_nombre`.
  std::string estado_usuario(const DbTarget& target, const std::optional<std::string>& medico,
                             const MedicoLookup& cuentas, std::string_view hoy) const;

 private:
  nlohmann::ordered_json responder(const DbTarget& target, const std::optional<std::string>& medico,
                                   std::string_view hoy, const MedicoLookup& lookup,
                                   const OpcionesFeed& opciones) const;
  // The device feed's answer for `rpi` without its rpi_nombre, as compact
  // JSON text; made when the kept one is out of date.
  std::string respuesta_dispositivo(const RpiRegistryEntry& rpi, std::string_view hoy) const;
  // What the caches compare: every write of this process that can change
  // an answer (appointments, registry).
  std::uint64_t generacion() const;

  TenantRegistry& registry_;
  const AppointmentRecords& appointments_;
  const bool nombres_abreviados_;
  mutable BoundedAgeCache<std::optional<RpiRegistryEntry>> dispositivos_;
  mutable BoundedAgeCache<std::string> respuestas_;
};

}  // namespace orvalis
