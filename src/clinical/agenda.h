// The appointment desk's rules (`agenda`): whose agenda a user works with
// (the doctor scope), the clinic's doctor list, booking and moving without
// double bookings, state changes and deletions within the scope, the day's
// fixed slots, the next free slot, and the desk's patient look-ups.
//
// Doctor scope. A doctor works with his own agenda, a receptionist with an
// assigned doctor with that doctor's, everyone else (an administrator, a
// receptionist without one) with the whole clinic. An appointment is within
// the scope when the scope is the whole clinic or its `medico` is the
// scope's doctor.
//
// Doctor list. Built afresh on every call, in this order: the central
// account server's active doctors of the clinic (only for a session signed
// in through it, and each one recorded in the tenant registry), else the
// doctors the registry holds for the clinic, else the local account store's.
//
// Failures. Booking and editing answer an Aviso for every outcome, store
// failures included ("Error: <what>"). The other operations let database
// errors (DbError) through to the caller. Nothing is retried.
//
// Thread safety: an Agenda holds only references and its clock; any number
// of request threads may use one at once. Everything it refers to must
// outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/auth_service.h"
#include "accounts/central_client.h"
#include "clinical/appointment_records.h"
#include "clinical/patient_records.h"
#include "data/db_target.h"
#include "data/tenant_registry.h"
#include "shell/logger.h"

namespace orvalis {

// The desk's user, as the request's session tells.
struct UsuarioAgenda {
  std::string username;
  std::string role;
  std::optional<std::string> medico_asignado;  // empty counts as none
  std::string clinica_id;                      // the active clinic
  CentralClient::Token central_token;          // set after a central sign-in
  DbTarget target;                             // where the clinical data live
};

// The doctor whose agenda `u` works with; nullopt for the whole clinic.
std::optional<std::string> medico_scope(const UsuarioAgenda& u);
// True when the appointment `turno` is within `u`'s scope.
bool en_alcance(const UsuarioAgenda& u, const DbRecord& turno);

struct MedicoAgenda {
  std::string username;
  std::string display_name;
};

// A flash message with its category ("success", "warning", "danger").
struct Aviso {
  bool ok = false;
  std::string mensaje;
  std::string categoria;
};

// The booking and editing form, trimmed by the caller; a missing field is
// nullopt. `estado` is read by editing only.
struct FormularioTurno {
  std::optional<std::string> fecha, hora, medico;
  std::optional<std::string> paciente_nombre, paciente_dni, paciente_telefono, paciente_email;
  std::optional<std::string> motivo, tipo_consulta, observaciones, estado;
};

// One of the day's fixed slots.
struct Franja {
  std::string hora;  // "HH:MM"
  bool disponible = false;
};

// One doctor's part of a day: the appointments in every state, by hour, and
// the slots still free from now on (none for a past day or for
// appointments without a doctor).
struct ColumnaDia {
  std::string medico;  // "" for appointments without a doctor
  std::vector<DbRecord> turnos;
  std::vector<std::string> libres;
};

// What the desk page shows: the appointments of the range asked for (every
// state, by day and hour), the doctor list, and the day in view.
struct PaginaAgenda {
  std::vector<DbRecord> turnos;
  std::vector<MedicoAgenda> medicos;
  std::string dia;  // "YYYY-MM-DD"
  std::vector<ColumnaDia> columnas;
};

struct TurnoLibre {
  std::string fecha;
  std::string hora;
  std::string medico;  // "" when the clinic has no doctor to choose
};

// The appointment states, exactly as stored.
inline constexpr std::string_view kEstadosTurno[] = {"pendiente", "confirmado", "atendido",
                                                     "cancelado"};
bool es_estado_turno(std::string_view estado);

// The day's fixed slots: every 15 minutes from 08:00 to 20:00, both
// included (49).
const std::vector<std::string>& franjas_fijas();

// True when `fecha` is a real calendar date written "YYYY-MM-DD".
bool es_fecha_valida(std::string_view fecha);
// `fecha` ("YYYY-MM-DD", valid) moved by `dias` days.
std::string sumar_dias(std::string_view fecha, int dias);

class Agenda {
 public:
  // Today ("YYYY-MM-DD") and the time of day ("HH:MM") on the computer's
  // local clock; tests pass fixed ones.
  struct Reloj {
    std::function<std::string()> hoy;
    std::function<std::string()> ahora;
  };
  static Reloj reloj_local();

  // How far ahead the next free slot is looked for, today included.
  static constexpr int kDiasBusqueda = 60;

  Agenda(const AppointmentRecords& turnos, const PatientRecords& pacientes,
         const AuthService& cuentas, TenantRegistry& registro, const CentralClient& central,
         Logger& log, Reloj reloj = reloj_local());

  const Reloj& reloj() const { return reloj_; }

  // The clinic's doctors for `u` (see the file comment). A registry that
  // cannot be written is logged and the server's list answered; one that
  // cannot be read is logged and passed over for the local store.
  std::vector<MedicoAgenda> listar_medicos(const UsuarioAgenda& u) const;

  // Books from the form: the doctor from the scope (or the form, checked
  // against the doctor list), a valid hour and date, not before today, into
  // a slot that is free at the moment of writing. On success
  // "✓ Turno creado exitosamente para <paciente_nombre>".
  Aviso reservar(const UsuarioAgenda& u, const FormularioTurno& f) const;
  // Moves and rewrites an appointment within the scope, with the same checks
  // (the appointment does not collide with itself). On success "Turno
  // actualizado exitosamente".
  Aviso editar(const UsuarioAgenda& u, std::int64_t turno_id, const FormularioTurno& f) const;

  enum class Cambio { kHecho, kNoEncontrado, kSinCambios };
  // `estado` must be one of kEstadosTurno (the caller checks). kNoEncontrado
  // also for an appointment outside the scope, which stays as it is.
  Cambio cambiar_estado(const UsuarioAgenda& u, std::int64_t turno_id,
                        std::string_view estado) const;
  Cambio eliminar(const UsuarioAgenda& u, std::int64_t turno_id) const;

  // The 49 fixed slots of `fecha`, each busy exactly when an appointment not
  // cancelled of `medico` (of any doctor when empty) has that hour. Past
  // days and hours are listed like any other.
  std::vector<Franja> franjas(const DbTarget& target, std::string_view fecha,
                              std::string_view medico) const;

  // The day `fecha` as the desk shows it: for a scoped user, the scope's
  // doctor alone; for the whole clinic, one column per doctor of `medicos`
  // in that order, then one per other doctor with appointments that day.
  std::vector<ColumnaDia> dia(const UsuarioAgenda& u, std::string_view fecha,
                              const std::vector<std::string>& medicos) const;

  // The desk page: get_turnos from `fecha_desde` to `fecha_hasta` (used as
  // given; empty means no bound) within the scope, the doctor list, and the
  // day `fecha_desde` (today when it is not a valid date) as dia() shows it.
  PaginaAgenda pagina(const UsuarioAgenda& u, std::string_view fecha_desde,
                      std::string_view fecha_hasta) const;

  // The earliest free fixed slot from now on (today's slots before the
  // current time do not count) within kDiasBusqueda days: of the scope's
  // doctor; for the whole clinic, of `medico` when given, else of any of
  // `medicos` (the earlier one in the list on a tie). nullopt when none.
  std::optional<TurnoLibre> proximo_libre(const UsuarioAgenda& u, std::string_view medico,
                                          const std::vector<std::string>& medicos) const;

  // The desk's patient search: fewer than 2 characters give nothing; the
  // doctor searched is the scope's, or for an administrator with the whole
  // clinic `medico` (every doctor's active patients when empty).
  std::vector<DbRecord> buscar_pacientes(const UsuarioAgenda& u, std::string_view q,
                                         std::string_view medico) const;
  // The patient's newest record under that name, of the doctor chosen as in
  // buscar_pacientes (of any doctor for the whole clinic); nullopt when none.
  std::optional<DbRecord> datos_paciente(const UsuarioAgenda& u, std::string_view nombre,
                                         std::string_view medico) const;

 private:
  struct MedicoResuelto {
    std::optional<std::string> medico;
    std::string error;
  };
  MedicoResuelto resolver_medico_del_turno(const UsuarioAgenda& u,
                                           const std::optional<std::string>& medico_form) const;
  // The checks and the write shared by reservar and editar.
  Aviso guardar(const UsuarioAgenda& u, std::optional<std::int64_t> turno_id,
                const FormularioTurno& f) const;
  std::vector<ColumnaDia> columnas(const UsuarioAgenda& u, std::string_view fecha,
                                   const std::vector<std::string>& medicos,
                                   const std::vector<DbRecord>& turnos) const;
  std::optional<std::string> medico_de_busqueda(const UsuarioAgenda& u,
                                                std::string_view medico) const;
  std::vector<MedicoAgenda> medicos_locales(const UsuarioAgenda& u) const;
  std::optional<std::vector<MedicoAgenda>> medicos_centrales(const UsuarioAgenda& u) const;

  const AppointmentRecords& turnos_;
  const PatientRecords& pacientes_;
  const AuthService& cuentas_;
  TenantRegistry& registro_;
  const CentralClient& central_;
  Logger& log_;
  Reloj reloj_;
};

}  // namespace orvalis
