/*
 * Applies the desk's rules on top of the appointment, patient, account and registry stores.
 * medico_scope decides which appointments a user reaches, and booking, changes, the day view and
 * the patient look-ups all go through it. Booking and editing share guardar, which validates the
 * form and leaves the question of a free slot to the store's own write. The slot views collect the
 * hours held by appointments that are not cancelled and subtract them from the fixed grid. Dates
 * and hours are compared as text, which gives calendar order because both are zero-padded with the
 * largest unit first.
 */
#include "clinical/agenda.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "shell/local_clock.h"
#include "shell/template_filters.h"

namespace orvalis {
namespace {

constexpr char kElegirMedico[] = "Elegí a qué médico corresponde el turno.";
constexpr char kMedicoAjeno[] = "El médico seleccionado no pertenece a esta clínica.";
constexpr char kHoraInvalida[] = "La hora debe tener el formato HH:MM";
constexpr char kFechaInvalida[] = "La fecha debe ser una fecha válida con el formato AAAA-MM-DD";
constexpr char kFechaPasadaNuevo[] = "No se puede agendar un turno en una fecha anterior a hoy";
constexpr char kFechaPasadaMover[] = "No se puede mover un turno a una fecha anterior a hoy";
constexpr char kOcupado[] = "Ya existe un turno en ese horario";
// Also answered for an appointment outside the user's scope, so the reply does not tell that it
// exists.
constexpr char kNoEncontrado[] = "Turno no encontrado";

std::string texto(const DbRecord& r, std::string_view columna) {
  return r.get(columna).text_or("");
}

// "HH:MM" of a stored hour: PostgreSQL gives "HH:MM:SS".
std::string hora_corta(const DbRecord& turno) { return texto(turno, "hora").substr(0, 5); }

// A cancelled appointment keeps its row but frees its slot, so each slot calculation below skips
// it.
bool cancelado(const DbRecord& turno) { return texto(turno, "estado") == "cancelado"; }

// Checks the shape before the calendar, so the conversion below meets digits only. "2023-02-29"
// has the right shape and is still refused, because that year has no 29 February.
std::optional<std::chrono::year_month_day> leer_fecha(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  }
  // Has no error path of its own: it relies on the digit check above. For "2024-03-09", num(5, 2)
  // reads '0' then '3' and gives 3.
  auto num = [&](std::size_t from, std::size_t len) {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const std::chrono::year_month_day d{std::chrono::year(num(0, 4)),
                                      std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                      std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!d.ok()) return std::nullopt;
  return d;
}

// Number of characters (code points) of UTF-8 text.
std::size_t caracteres(std::string_view s) {
  // Counts the bytes that start a character; continuation bytes have the form 10xxxxxx and are
  // skipped. "ñ" takes two bytes and counts once.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// At most `n` characters of UTF-8 text, "…" marking a cut. The booking's
// message travels in the session cookie, which browsers drop beyond 4 KB.
std::string recortar(const std::string& s, std::size_t n) {
  std::size_t vistos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The counter moves only on the first byte of a character, so the cut never splits one. With n
    // = 2, "añob" is cut at byte 3, where the third character starts, and gives "añ…". Text of
    // exactly n characters comes back whole.
    if ((s[i] & 0xC0) != 0x80 && vistos++ == n) return s.substr(0, i) + "…";
  }
  return s;
}

std::string valor(const std::optional<std::string>& v) { return v.value_or(""); }

// A doctor of the central server's list is active unless it says otherwise.
bool activo(const nlohmann::json& usuario) {
  // The field may arrive as a boolean, a number or text. Zero and empty text mean inactive; null,
  // an object or an array counts as active.
  const auto it = usuario.find("activo");
  if (it == usuario.end() || it->is_null()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return true;
}

// A missing key and a value that is not text both give empty text instead of throwing; the name
// fallbacks in medicos_centrales depend on that.
std::string campo_texto(const nlohmann::json& objeto, const char* clave) {
  const auto it = objeto.find(clave);
  return it != objeto.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// nullopt is the widest scope, not an error: callers must read it as "no restriction". A
// receptionist whose assigned doctor is empty text falls through to it.
std::optional<std::string> medico_scope(const UsuarioAgenda& u) {
  if (u.role == "medico") return u.username;
  if (u.role == "secretaria" && u.medico_asignado && !u.medico_asignado->empty()) {
    return u.medico_asignado;
  }
  return std::nullopt;
}

// The doctor must match exactly. An appointment without a doctor reads as "" and so is outside the
// scope of any named doctor.
bool en_alcance(const UsuarioAgenda& u, const DbRecord& turno) {
  const auto scope = medico_scope(u);
  return !scope || texto(turno, "medico") == *scope;
}

bool es_estado_turno(std::string_view estado) {
  return std::find(std::begin(kEstadosTurno), std::end(kEstadosTurno), estado) !=
         std::end(kEstadosTurno);
}

// Built once, on first use, and shared afterwards; the initialisation of a local static is
// thread-safe. Minutes run from 480 to 1200 in steps of 15, which gives 720 / 15 + 1 = 49 entries.
// The zero-padding matters: the entries are looked up in sets of stored hours and compared as text
// with the clock.
const std::vector<std::string>& franjas_fijas() {
  static const std::vector<std::string> franjas = [] {
    std::vector<std::string> out;
    for (int m = 8 * 60; m <= 20 * 60; m += 15) {
      char buf[6];
      std::snprintf(buf, sizeof buf, "%02d:%02d", m / 60, m % 60);
      out.emplace_back(buf);
    }
    return out;
  }();
  return franjas;
}

bool es_fecha_valida(std::string_view fecha) { return leer_fecha(fecha).has_value(); }

// Goes through a day count, so month and year ends come out right: "2024-02-28" plus 2 gives
// "2024-03-01". Text that is not a valid date is returned unchanged.
std::string sumar_dias(std::string_view fecha, int dias) {
  const auto d = leer_fecha(fecha);
  if (!d) return std::string(fecha);
  const std::chrono::year_month_day r{std::chrono::sys_days(*d) + std::chrono::days(dias)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(r.year()),
                static_cast<unsigned>(r.month()), static_cast<unsigned>(r.day()));
  return buf;
}

// The time is cut from the timestamp at position 11, after a ten-character date and one separator;
// a change in that layout would break each comparison with the current hour.
Agenda::Reloj Agenda::reloj_local() {
  return {[] { return local_date(); }, [] { return local_timestamp().substr(11, 5); }};
}

Agenda::Agenda(const AppointmentRecords& turnos, const PatientRecords& pacientes,
               const AuthService& cuentas, TenantRegistry& registro, const CentralClient& central,
               Logger& log, Reloj reloj)
    : turnos_(turnos),
      pacientes_(pacientes),
      cuentas_(cuentas),
      registro_(registro),
      central_(central),
      log_(log),
      reloj_(std::move(reloj)) {}

// ---- The doctor list ----

std::vector<MedicoAgenda> Agenda::medicos_locales(const UsuarioAgenda& u) const {
  // Looked up by the user's database target, not by the clinic id that the other two sources use.
  std::vector<MedicoAgenda> out;
  for (const MedicoLocal& m : cuentas_.listar_medicos(u.target)) {
    out.push_back({m.username, m.display_name});
  }
  return out;
}

// nullopt tells listar_medicos to try the next source: the server answered with a message, sent no
// users, or listed no active doctor. As a side effect, each doctor accepted is written to the
// registry.
std::optional<std::vector<MedicoAgenda>> Agenda::medicos_centrales(const UsuarioAgenda& u) const {
  const CentralUserList lista = central_.listar_usuarios(u.central_token, u.clinica_id);
  if (lista.message || lista.usuarios.empty()) return std::nullopt;
  std::vector<MedicoAgenda> out;
  for (const nlohmann::json& usuario : lista.usuarios) {
    if (!usuario.is_object() || campo_texto(usuario, "role") != "medico" || !activo(usuario)) {
      continue;
    }
    const std::string email = campo_texto(usuario, "email");
    std::string nombre = campo_texto(usuario, "display_name");
    if (nombre.empty()) nombre = campo_texto(usuario, "notas");
    if (nombre.empty()) nombre = email;
    out.push_back({email, nombre});
    const std::string consultorio = campo_texto(usuario, "consultorio");
    // The try sits inside the loop, so a failed write for one doctor does not keep the following
    // ones from being recorded. The doctor is already in the answer by then.
    try {
      // The registry is what the desk falls back on when the server cannot
      // be reached; failing to refresh it must not cost the answer.
      registro_.guardar_staff(u.clinica_id, email, nombre,
                              consultorio.empty() ? std::nullopt : std::optional(consultorio),
                              std::string("medico"));
    } catch (const std::exception& e) {
      log_.line("Error guardando médico en el registro local: ", e.what());
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Each source is asked only when the one before gave nothing. Without a central token the registry
// is skipped as well, and the local store answers directly.
std::vector<MedicoAgenda> Agenda::listar_medicos(const UsuarioAgenda& u) const {
  if (!u.central_token || u.central_token->empty()) return medicos_locales(u);
  if (auto centrales = medicos_centrales(u)) return std::move(*centrales);
  std::vector<MedicoAgenda> out;
  try {
    for (const MedicoClinica& m : registro_.listar_medicos_clinica(u.clinica_id)) {
      out.push_back({m.username, m.display_name});
    }
  } catch (const std::exception& e) {
    log_.line("Error leyendo médicos del registro local: ", e.what());
    // Drops a list cut short by the error, so that the local store answers instead of a partial
    // registry.
    out.clear();
  }
  if (!out.empty()) return out;
  return medicos_locales(u);
}

// ---- Booking and editing ----

Agenda::MedicoResuelto Agenda::resolver_medico_del_turno(
    const UsuarioAgenda& u, const std::optional<std::string>& medico_form) const {
  // For a scoped user the form's doctor is ignored, whatever it says, so the appointment always
  // lands in the scope's agenda.
  if (const auto scope = medico_scope(u)) return {scope, {}};
  const std::string elegido = valor(medico_form);
  if (elegido.empty()) return {std::nullopt, kElegirMedico};
  const auto medicos = listar_medicos(u);
  const bool listado = std::any_of(medicos.begin(), medicos.end(),
                                   [&](const MedicoAgenda& m) { return m.username == elegido; });
  // An empty list leaves nothing to check against, and the choice is then taken as written.
  if (!medicos.empty() && !listado) return {std::nullopt, kMedicoAjeno};
  return {elegido, {}};
}

// The presence of turno_id selects editing. The order of the checks decides which message appears
// when several fields are wrong: appointment, doctor, hour, date, then past day. The hour is
// normalised early but reported after the doctor.
Aviso Agenda::guardar(const UsuarioAgenda& u, std::optional<std::int64_t> turno_id,
                      const FormularioTurno& f) const {
  const bool editando = turno_id.has_value();
  try {
    // The stored row is checked, not the form, so an appointment of another doctor cannot be
    // pulled into the user's scope by editing it.
    if (editando) {
      const auto actual = turnos_.get_turno_by_id(u.target, *turno_id);
      if (!actual || !en_alcance(u, *actual)) return {false, kNoEncontrado, "danger"};
    }
    const std::optional<std::string> hora = normalizar_hora_turno(f.hora);
    const MedicoResuelto medico = resolver_medico_del_turno(u, f.medico);
    if (!medico.medico) return {false, medico.error, "warning"};
    if (!hora) return {false, kHoraInvalida, "warning"};
    // A text that is no date would be kept as it is by a SQLite store and
    // the appointment would never show on any day.
    const std::string fecha = valor(f.fecha);
    if (!es_fecha_valida(fecha)) return {false, kFechaInvalida, "warning"};
    // Text comparison is valid only because the format was checked just above. Today itself is
    // accepted, and the hour plays no part.
    if (fecha < reloj_.hoy()) {
      return {false, editando ? kFechaPasadaMover : kFechaPasadaNuevo, "warning"};
    }

    const std::string nombre = valor(f.paciente_nombre);
    // A field missing from the form is sent as empty text, not left out; only the consultation
    // type has a default of its own.
    DbRecord datos{{"paciente_nombre", nombre},
                   {"paciente_dni", valor(f.paciente_dni)},
                   {"paciente_telefono", valor(f.paciente_telefono)},
                   {"paciente_email", valor(f.paciente_email)},
                   {"motivo", valor(f.motivo)},
                   {"observaciones", valor(f.observaciones)},
                   {"tipo_consulta", f.tipo_consulta.value_or("verde")},
                   {"fecha", fecha},
                   {"hora", *hora},
                   {"medico", *medico.medico}};
    // A new appointment starts as "pendiente" whatever the form's state says. The creator is set
    // here only, so an edit does not send that column.
    if (!editando) {
      datos.set("estado", "pendiente");
      datos.set("created_by", u.username);
      // The check and the insert in one transaction that holds the slot.
      const AppointmentRecords::ReservaTurno r = turnos_.crear_turno_si_libre(u.target, datos);
      // The two failures are told apart in this order: a slot already held, then a free slot whose
      // insert gave no id.
      if (!r.libre) return {false, kOcupado, "warning"};
      if (!r.id) return {false, "Error al crear el turno", "danger"};
      return {true, "✓ Turno creado exitosamente para " + recortar(nombre, 200), "success"};
    }
    datos.set("estado", f.estado.value_or("pendiente"));
    switch (turnos_.mover_turno_si_libre(u.target, *turno_id, datos)) {
      case AppointmentRecords::MovimientoTurno::kMovido:
        return {true, "Turno actualizado exitosamente", "success"};
      case AppointmentRecords::MovimientoTurno::kOcupado:
        return {false, kOcupado, "warning"};
      case AppointmentRecords::MovimientoTurno::kNoEncontrado:
        break;
    }
    return {false, "Error al actualizar el turno", "danger"};
  } catch (const std::exception& e) {
    return {false, std::string("Error: ") + e.what(), "danger"};
  }
}

Aviso Agenda::reservar(const UsuarioAgenda& u, const FormularioTurno& f) const {
  return guardar(u, std::nullopt, f);
}

Aviso Agenda::editar(const UsuarioAgenda& u, std::int64_t turno_id,
                     const FormularioTurno& f) const {
  return guardar(u, turno_id, f);
}

// ---- State changes and deletion ----

Agenda::Cambio Agenda::cambiar_estado(const UsuarioAgenda& u, std::int64_t turno_id,
                                      std::string_view estado) const {
  // The row is read first because the scope depends on its doctor. kSinCambios means the
  // appointment was within reach but the store's write answered false.
  const auto turno = turnos_.get_turno_by_id(u.target, turno_id);
  if (!turno || !en_alcance(u, *turno)) return Cambio::kNoEncontrado;
  return turnos_.cambiar_estado_turno(u.target, turno_id, estado) ? Cambio::kHecho
                                                                  : Cambio::kSinCambios;
}

Agenda::Cambio Agenda::eliminar(const UsuarioAgenda& u, std::int64_t turno_id) const {
  const auto turno = turnos_.get_turno_by_id(u.target, turno_id);
  if (!turno || !en_alcance(u, *turno)) return Cambio::kNoEncontrado;
  return turnos_.eliminar_turno(u.target, turno_id) ? Cambio::kHecho : Cambio::kSinCambios;
}

// ---- Slots and the day ----

std::vector<Franja> Agenda::franjas(const DbTarget& target, std::string_view fecha,
                                    std::string_view medico) const {
  AppointmentRecords::FiltroTurnos filtro;
  filtro.fecha_desde = std::string(fecha);
  filtro.fecha_hasta = std::string(fecha);
  filtro.medico = std::string(medico);
  std::set<std::string> ocupadas;
  for (const DbRecord& t : turnos_.get_turnos(target, filtro)) {
    // Slots match on the exact hour: an appointment at 09:10 is not on the grid, so 09:00 and
    // 09:15 both stay free.
    if (!cancelado(t)) ocupadas.insert(hora_corta(t));
  }
  std::vector<Franja> out;
  out.reserve(franjas_fijas().size());
  for (const std::string& hora : franjas_fijas()) out.push_back({hora, !ocupadas.contains(hora)});
  return out;
}

std::vector<ColumnaDia> Agenda::dia(const UsuarioAgenda& u, std::string_view fecha,
                                    const std::vector<std::string>& medicos) const {
  AppointmentRecords::FiltroTurnos filtro;
  filtro.fecha_desde = std::string(fecha);
  filtro.fecha_hasta = std::string(fecha);
  // A scoped user's query is narrowed to the one doctor already in the store; nullopt leaves it
  // open to the whole clinic.
  filtro.medico = medico_scope(u);
  return columnas(u, fecha, medicos, turnos_.get_turnos(u.target, filtro));
}

// Groups appointments into one column per doctor, then fills in the free slots. The rows may span
// more days than `fecha`, as when pagina passes its whole range, so day and scope are checked
// again for each row.
std::vector<ColumnaDia> Agenda::columnas(const UsuarioAgenda& u, std::string_view fecha,
                                         const std::vector<std::string>& medicos,
                                         const std::vector<DbRecord>& turnos) const {
  const auto scope = medico_scope(u);
  std::vector<ColumnaDia> out;
  std::map<std::string, std::size_t, std::less<>> indice;
  // Finds or creates a doctor's column. The index holds positions, not pointers, because push_back
  // may move the columns; for the same reason the returned reference must not be kept across
  // another call.
  auto columna = [&](const std::string& medico) -> ColumnaDia& {
    auto [it, nueva] = indice.try_emplace(medico, out.size());
    if (nueva) out.push_back({medico, {}, {}});
    return out[it->second];
  };
  // Columns are created before any appointment is placed. This fixes their order and gives a
  // doctor with an empty day a column with free slots.
  if (scope) {
    columna(*scope);
  } else {
    for (const std::string& m : medicos) columna(m);
  }
  for (const DbRecord& t : turnos) {
    if (texto(t, "fecha").substr(0, 10) != fecha || !en_alcance(u, t)) continue;
    columna(texto(t, "medico")).turnos.push_back(t);
  }

  // Free slots from now on: none on a past day, today's from the current time.
  const std::string hoy = reloj_.hoy();
  if (fecha < hoy) return out;
  // On a future day the bound is empty text, which no hour sorts before. Today at "10:07" the slot
  // "10:00" is dropped and "10:15" is the first offered.
  const std::string desde = fecha == hoy ? reloj_.ahora() : std::string();
  for (ColumnaDia& c : out) {
    if (c.medico.empty()) continue;
    std::set<std::string> ocupadas;
    for (const DbRecord& t : c.turnos) {
      if (!cancelado(t)) ocupadas.insert(hora_corta(t));
    }
    for (const std::string& hora : franjas_fijas()) {
      if (hora >= desde && !ocupadas.contains(hora)) c.libres.push_back(hora);
    }
  }
  return out;
}

PaginaAgenda Agenda::pagina(const UsuarioAgenda& u, std::string_view fecha_desde,
                            std::string_view fecha_hasta) const {
  PaginaAgenda p;
  AppointmentRecords::FiltroTurnos filtro;
  filtro.fecha_desde = std::string(fecha_desde);
  filtro.fecha_hasta = std::string(fecha_hasta);
  filtro.medico = medico_scope(u);
  p.turnos = turnos_.get_turnos(u.target, filtro);
  p.medicos = listar_medicos(u);
  std::vector<std::string> usernames;
  for (const MedicoAgenda& m : p.medicos) usernames.push_back(m.username);
  p.dia = es_fecha_valida(fecha_desde) ? std::string(fecha_desde) : reloj_.hoy();
  // The range read above already holds the day when it starts there.
  const bool en_rango =
      p.dia == fecha_desde && (fecha_hasta.empty() || std::string_view(p.dia) <= fecha_hasta);
  // The second query runs only when the rows already read cannot serve: `fecha_desde` was not a
  // valid date and today is shown instead, or the range ends before it starts.
  p.columnas = en_rango ? columnas(u, p.dia, usernames, p.turnos) : dia(u, p.dia, usernames);
  return p;
}

std::optional<TurnoLibre> Agenda::proximo_libre(const UsuarioAgenda& u, std::string_view medico,
                                                const std::vector<std::string>& medicos) const {
  std::vector<std::string> candidatos;
  if (const auto scope = medico_scope(u)) {
    candidatos = {*scope};
  } else if (!medico.empty()) {
    candidatos = {std::string(medico)};
  } else {
    candidatos = medicos;
  }
  // No doctor to choose: a slot counts as free when nobody holds it.
  const bool cualquiera = candidatos.empty();
  // The empty name keeps the search loop running once and matches the keys stored below, which
  // leave the doctor out in this case.
  if (cualquiera) candidatos = {""};

  const std::string hoy = reloj_.hoy();
  const std::string ahora = reloj_.ahora();
  // Today is day 0, so 60 days end at today plus 59, the last value the loop below reaches.
  const std::string hasta = sumar_dias(hoy, kDiasBusqueda - 1);
  AppointmentRecords::FiltroTurnos filtro;
  filtro.fecha_desde = hoy;
  filtro.fecha_hasta = hasta;
  // With several candidates the whole clinic is read and the doctor is told apart by the key; rows
  // of doctors who are not candidates are never looked up.
  if (candidatos.size() == 1 && !cualquiera) filtro.medico = candidatos.front();
  // One query for the whole range: (doctor, day, hour) of every slot held.
  std::set<std::string> ocupadas;
  for (const DbRecord& t : turnos_.get_turnos(u.target, filtro)) {
    if (cancelado(t)) continue;
    // Must be built exactly like the key in the search below: doctor, "|", date, space, hour, as
    // in "ana|2024-03-09 10:15". Any difference would make held slots look free.
    const std::string clave = texto(t, "fecha").substr(0, 10) + " " + hora_corta(t);
    ocupadas.insert((cualquiera ? std::string() : texto(t, "medico")) + "|" + clave);
  }
  // Days outside, hours next, doctors innermost: the first hit is therefore the earliest slot. If
  // the first doctor is busy at 10:15 and the second is free, the second's 10:15 wins over the
  // first's 10:30.
  for (int d = 0; d < kDiasBusqueda; ++d) {
    const std::string fecha = sumar_dias(hoy, d);
    for (const std::string& hora : franjas_fijas()) {
      if (d == 0 && hora < ahora) continue;
      for (const std::string& m : candidatos) {
        if (!ocupadas.contains(m + "|" + fecha + " " + hora)) return TurnoLibre{fecha, hora, m};
      }
    }
  }
  return std::nullopt;
}

// ---- Patients ----

std::optional<std::string> Agenda::medico_de_busqueda(const UsuarioAgenda& u,
                                                      std::string_view medico) const {
  // The doctor asked for counts only for an administrator; for another user without a scope it is
  // ignored and nullopt is answered.
  if (auto scope = medico_scope(u)) return scope;
  if (u.role == "admin" && !medico.empty()) return std::string(medico);
  return std::nullopt;
}

std::vector<DbRecord> Agenda::buscar_pacientes(const UsuarioAgenda& u, std::string_view q,
                                               std::string_view medico) const {
  // Counts characters, not bytes, so a lone "ñ" is still too short although it takes two bytes.
  if (caracteres(q) < 2) return {};
  const auto doctor = medico_de_busqueda(u, medico);
  // The last argument is true exactly when no doctor was chosen, so a search across the clinic is
  // asked for explicitly.
  return pacientes_.search_pacientes(u.target, q, doctor, !doctor.has_value());
}

std::optional<DbRecord> Agenda::datos_paciente(const UsuarioAgenda& u, std::string_view nombre,
                                               std::string_view medico) const {
  const auto doctor = medico_de_busqueda(u, medico);
  auto fila = pacientes_.get_paciente_info(u.target, nombre, doctor);
  // The owner of the row found is compared again with the doctor chosen, so a record of another
  // doctor is answered as not found.
  if (!fila || (doctor && texto(*fila, "usuario") != *doctor)) return std::nullopt;
  return fila;
}

}  // namespace orvalis
