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
// Cost of one answer: one registry lookup (device feed), one query of the
// day's appointments, and the doctors of the appointments shown (at most
// six): one registry connection for all of them (device feed), or one
// account lookup each (signed-in feed). Nothing is kept between
// answers, so a change made at the desk shows in the very next one.
//
// Errors: database failures of the registry or the clinic's database
// (DbError and friends) reach the caller. Thread safety: a WaitingRoomFeed
// holds no per-request state and may serve any number of threads at once;
// `registry` and `appointments` must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clinical/appointment_records.h"
#include "data/db_target.h"
#include "data/db_value.h"
#include "data/tenant_registry.h"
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

// The device feed and the signed-in feed over the registry and the clinic
// databases.
class WaitingRoomFeed {
 public:
  // `nombres_abreviados` is the installation's privacy option, fixed for
  // the feed's lifetime.
  WaitingRoomFeed(TenantRegistry& registry, const AppointmentRecords& appointments,
                  bool nombres_abreviados);
  WaitingRoomFeed(const WaitingRoomFeed&) = delete;
  WaitingRoomFeed& operator=(const WaitingRoomFeed&) = delete;

  bool nombres_abreviados() const { return nombres_abreviados_; }

  // The device registered under `token`, or nullopt for an unknown token.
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
  std::string responder(const DbTarget& target, const std::optional<std::string>& medico,
                        std::string_view hoy, const MedicoLookup& lookup,
                        const OpcionesFeed& opciones) const;

  TenantRegistry& registry_;
  const AppointmentRecords& appointments_;
  const bool nombres_abreviados_;
};

}  // namespace orvalis
