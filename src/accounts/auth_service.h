// The local account store (`auth_service`): the installation's clinics, its
// local user accounts with bcrypt password hashes, the memberships of users
// in clinics (a role per clinic). The display devices share its database
// (devices/device_records.h).
//
// Where the data lives. Every operation opens its own connection for one
// transaction through the compatibility layer:
//   1. an explicit DSN (DbTarget::dsn, or obtener_usuario's `dsn`):
//      PostgreSQL with it;
//   2. configured backend "postgresql": the request session's db_url
//      (DbTarget::session_db_url) when set, else POSTGRES_DSN;
//   3. otherwise the SQLite file USERS_DATABASE_PATH (`users.db`).
// Only `dsn` and `session_db_url` of a DbTarget matter here; the clinic
// fields are ignored. Desktop installations (SQLite) always use `users.db`.
//
// Construction prepares the database that start-up reaches (users.db, or the
// database of POSTGRES_DSN): it creates the four tables when missing, adds
// the columns that older stores lack, and runs the legacy membership
// migration (every account gets a membership of its own clinic while the
// membership table is empty), logging "Migrando usuarios a arquitectura
// Multi-Tenant..." and "Migrados N usuarios exitosamente.". Errors there
// are thrown (DbError): the program cannot run without its store.
//
// Failures after construction: no operation throws. Each failure becomes the
// operation's failure result (see each operation), its transaction is rolled
// back, and, where noted, a log line with the error's text is written.
// Duplicate usernames and clinic ids are told apart from other errors on
// both backends.
//
// Secrets: passwords and hashes are never logged.
//
// Thread safety: one instance serves every request thread. Its only state
// is fixed at construction; concurrent writers are serialised by the
// database. `config`, `sealer` and `log` must outlive the store.
#pragma once

#include <atomic>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/account_db.h"
#include "data/db_backend.h"
#include "data/db_target.h"
#include "shell/config.h"
#include "shell/crypto_utils.h"
#include "shell/logger.h"
#include "shell/result.h"
#include "web/auth.h"

namespace orvalis {

// A (success, message) pair.
struct [[nodiscard]] StoreResult {
  bool success = false;
  std::string message;
};

// verificar_credenciales: the User when the credentials are good.
struct [[nodiscard]] CredentialsResult {
  bool success = false;
  std::optional<User> user;
  std::string message;
};

// A local account (passwords and hashes never leave the store).
struct Usuario {
  std::string username;
  bool es_admin = false;
  std::optional<std::string> role;
  bool activo = false;  // a null `activo` reads as disabled
  std::optional<std::string> fecha_registro;
  std::optional<std::string> notas;
  std::optional<std::string> medico_asignado;
  std::optional<std::string> clinica_id;
  std::optional<std::string> consultorio;

  nlohmann::ordered_json to_json() const;
};

// A local doctor for doctor lists.
struct MedicoLocal {
  std::string username;
  std::string display_name;  // notas, or the username when notas is empty

  nlohmann::ordered_json to_json() const;
};

struct Clinica {
  std::string id;
  std::string nombre;
  std::optional<std::string> direccion;
  std::optional<std::string> telefono;
  std::optional<std::string> fecha_registro;

  nlohmann::ordered_json to_json() const;
};

// A membership joined with its clinic (obtener_clinicas_usuario).
struct ClinicaUsuario {
  std::string id;      // clinic id
  std::string nombre;  // clinic name
  std::optional<std::string> role;
  std::optional<std::string> medico_asignado;
  std::optional<std::string> consultorio;

  nlohmann::ordered_json to_json() const;
};

class AuthService {
 public:
  // Prepares the store (see above); throws DbError when that fails.
  // Log lines go to `log` (standard output by default).
  AuthService(const Config& config, SecretSealer& sealer, Logger& log);
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  const std::filesystem::path& users_db_path() const { return users_db_path_; }

  // ---- Users ----

  // (true, User, "Acceso permitido"); (false, -, "Usuario o contraseña
  // incorrectos") for an unknown user or a wrong password; (false, -,
  // "Usuario inactivo. Contacte al administrador.") for a disabled account,
  // tested before the password; (false, -, "Error al verificar
  // credenciales") on an error or an unreadable stored hash, logged as
  // "Error en verificación: ...".
  CredentialsResult verificar_credenciales(std::string_view usuario, std::string_view password,
                                           const DbTarget& target = {}) const;
  // The account with its effective role and no fecha_registro; nullopt when
  // there is none or on error (log "Error obteniendo usuario: ...").
  std::optional<Usuario> obtener_usuario_sin_verificar(std::string_view usuario,
                                                       const DbTarget& target = {}) const;
  // Refuses roles other than exactly admin, medico, secretaria. Writes no
  // membership. "Usuario creado exitosamente"; "Rol inválido. Debe ser:
  // admin, medico o secretaria"; "El usuario ya existe"; "Error al crear
  // usuario: ...".
  StoreResult crear_usuario(std::string_view username, std::string_view password,
                            std::string_view role = "medico", std::string_view notas = "",
                            const std::optional<std::string>& medico_asignado = std::nullopt,
                            std::string_view clinica_id = "default",
                            const std::optional<std::string>& consultorio = std::nullopt,
                            const DbTarget& target = {}) const;
  // "Contraseña actualizada exitosamente"; "Usuario no encontrado"; "Error
  // al cambiar contraseña: ...".
  StoreResult cambiar_password(std::string_view username, std::string_view new_password,
                               const DbTarget& target = {}) const;
  // Null arguments leave their column unchanged; `role` (not validated)
  // also sets es_admin, and role and consultorio are copied to every
  // membership of the user. "Usuario actualizado exitosamente"; "Nada que
  // actualizar" (success, nothing written); "Usuario no encontrado"; "Error
  // al actualizar usuario: ...".
  StoreResult actualizar_usuario(std::string_view username,
                                 const std::optional<std::string>& role = std::nullopt,
                                 const std::optional<std::string>& notas = std::nullopt,
                                 const std::optional<std::string>& consultorio = std::nullopt,
                                 const DbTarget& target = {}) const;
  // Deletes the account and all its memberships. "Usuario eliminado
  // correctamente"; "No se puede eliminar al administrador principal" (the
  // username "admin"); "Usuario no encontrado" (its memberships are removed
  // all the same); "Error al eliminar usuario: ...".
  StoreResult eliminar_usuario(std::string_view username, const DbTarget& target = {}) const;
  // "Usuario activado exitosamente" / "Usuario desactivado exitosamente";
  // "Usuario no encontrado"; "Error al modificar usuario: ...".
  StoreResult activar_usuario(std::string_view username, bool activo = true,
                              const DbTarget& target = {}) const;
  // Every account by username; empty on error (log "Error al listar
  // usuarios: ...").
  std::vector<Usuario> listar_usuarios(const DbTarget& target = {}) const;
  // One account; with `dsn`, read from that PostgreSQL database. nullopt
  // when there is none or on error (log "Error al obtener usuario: ...").
  std::optional<Usuario> obtener_usuario(std::string_view username,
                                         const std::optional<std::string>& dsn = std::nullopt,
                                         const DbTarget& target = {}) const;
  // Active accounts whose role is exactly "medico", by username; empty on
  // error (log "Error al listar médicos: ...").
  std::vector<MedicoLocal> listar_medicos(const DbTarget& target = {}) const;

  // ---- Clinics and memberships ----

  // Address and phone stay null. "Clínica creada exitosamente"; "Ya existe
  // una clínica con ese ID"; "Error al crear clínica: ...".
  StoreResult crear_clinica(std::string_view clinica_id, std::string_view nombre,
                            const DbTarget& target = {}) const;
  // Every clinic by name; empty on error (log "Error al listar clínicas: ...").
  std::vector<Clinica> listar_clinicas(const DbTarget& target = {}) const;
  // nullopt when there is none or on error (log "Error al obtener clínica: ...").
  std::optional<Clinica> obtener_clinica(std::string_view clinica_id,
                                         const DbTarget& target = {}) const;
  // Writes all three values, nulls included. True when the clinic exists;
  // false otherwise or on error (log "Error al actualizar clínica: ...").
  bool actualizar_clinica(std::string_view clinica_id, std::string_view nombre,
                          const std::optional<std::string>& direccion = std::nullopt,
                          const std::optional<std::string>& telefono = std::nullopt,
                          const DbTarget& target = {}) const;
  // Creates the membership or rewrites its role, medico_asignado and
  // consultorio (nulls included). "Asignación exitosa"; "Error al asignar: ...".
  StoreResult asignar_usuario_clinica(
      std::string_view username, std::string_view clinica_id, std::string_view role = "medico",
      const std::optional<std::string>& medico_asignado = std::nullopt,
      const std::optional<std::string>& consultorio = std::nullopt,
      const DbTarget& target = {}) const;
  // The user's memberships whose clinic exists, in membership order; empty
  // on error (log "Error al obtener clínicas del usuario: ...").
  std::vector<ClinicaUsuario> obtener_clinicas_usuario(std::string_view username,
                                                       const DbTarget& target = {}) const;

  // Grows after every operation that may change the clinics or the
  // memberships (crear_clinica, actualizar_clinica, asignar_usuario_clinica,
  // actualizar_usuario, eliminar_usuario), so that page-wide lists drawn
  // from them can be cached between such changes.
  std::uint64_t generacion_clinicas() const { return clinicas_generation_.load(); }

  // ---- Sessions ----

  // When `username` last signed out (unix milliseconds): sessions issued
  // before it no longer count. kNotFound when the user never signed out;
  // kUnavailable when the store cannot be read (logged as "Error leyendo
  // cierre de sesión: ..."). Always the start-up store (users.db or
  // POSTGRES_DSN), so every app server sharing it sees the same times.
  Result<std::int64_t> sesiones_validas_desde(std::string_view username) const;
  // Records `desde` as the user's sign-out time. False on error (logged as
  // "Error registrando cierre de sesión: ...").
  bool cerrar_sesiones(std::string_view username, std::int64_t desde) const;

 private:
  template <typename Block>
  decltype(auto) with_connection(const DbTarget& target, Block&& block) const {
    return get_connection(config_, account_db_options(users_db_path_, target),
                          std::forward<Block>(block));
  }
  void log_error(std::string_view prefix, std::string_view what) const;

  // Start-up steps.
  void init_db();
  void migrate_legacy_data(CompatConnection& conn);
  void ensure_columns_auth();

  const Config& config_;
  SecretSealer& sealer_;
  Logger& log_;
  std::filesystem::path users_db_path_;
  bool postgresql_;  // dialect of the table definitions, fixed at construction
  mutable std::atomic<std::uint64_t> clinicas_generation_{0};
  // Bumps clinicas_generation_ when the operation that holds it ends.
  struct ClinicasChanged {
    const AuthService& service;
    ~ClinicasChanged() { ++service.clinicas_generation_; }
  };
};

}  // namespace orvalis
