// The tenant registry: what the installation must know while nobody is
// signed in, kept in the fixed SQLite file `.rpi_registry.db` of the data
// directory whatever the configured database backend.
//
//   rpi_registry     display-device token -> clinic, names, assigned doctor,
//                    the clinic database's connection string, VPN address
//   staff_directory  (clinic, user) -> display name, consulting room, role
//   clinica_dsn      clinic -> connection string of its PostgreSQL database
//   backup_tokens    clinic -> cloud-upload token, key-derivation salt,
//                    derived backup key
//
// Secrets never reach the file in the clear: connection strings, upload
// tokens and derived keys are sealed with the installation key on the way in
// and opened on the way out (a stored value that is not a token of this key,
// such as one written before sealing existed, comes back as stored). The
// key-derivation salt is not a secret and is stored plain.
//
// The file is prepared once per TenantRegistry, before its first operation:
// missing tables are created, an older `staff_directory` gains its `role`
// column (existing rows keep their data, with a null role), and the file's
// permissions are restricted to its owner (0600; a file system without
// permissions is tolerated). A failed preparation is retried by the next
// operation.
//
// Errors: every operation runs in one transaction on its own connection and
// commits only when all of its statements succeed. Database failures (a lock
// held past 5 seconds, a full disk, an unreadable file) are thrown as
// DbError and commit nothing; a malformed installation key throws
// FernetKeyError from the sealer. Nothing is logged, and error texts carry
// no stored value.
//
// Thread safety: safe to use from any number of threads at once. Nothing is
// cached in memory: a write of one thread is seen by the next read of any
// other. writes() counts this object's writes, for callers that cache
// readings of the registry. `config` and `sealer` must outlive the
// registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.h"
#include "shell/crypto_utils.h"

namespace orvalis {

inline constexpr std::string_view kTenantRegistryFileName = ".rpi_registry.db";

// One display device, as the session-less routes resolve it.
struct RpiRegistryEntry {
  std::string token;
  std::string clinica_id;
  std::optional<std::string> nombre;
  std::optional<std::string> nombre_visible;
  std::optional<std::string> medico_asignado;  // doctor's username, or none
  std::optional<std::string> dsn;              // opened; none when unknown
  std::optional<std::string> vpn_ip;           // dotted IPv4; none until enrolment
  std::optional<std::string> updated_at;
};

// reservar_vpn_ip's outcome.
struct VpnReservation {
  enum class Outcome {
    kReserved,   // `vpn_ip` is now recorded under the token
    kNoEntry,    // no entry has the token
    kExhausted,  // the chooser found no free address; nothing changed
  };
  Outcome outcome = Outcome::kNoEntry;
  std::string vpn_ip;
  std::optional<std::string> former;  // the token's address before (kReserved)
};

struct ClinicaDsn {
  std::string clinica_id;
  std::string dsn;  // opened
};

struct BackupTokenEntry {
  std::string clinica_id;
  std::optional<std::string> token;           // opened
  std::optional<std::string> kdf_salt;        // plain
  std::optional<std::string> clave_derivada;  // opened
  std::optional<std::string> updated_at;
};

struct StaffEntry {
  std::optional<std::string> display_name;
  std::optional<std::string> consultorio;
  std::optional<std::string> role;
};

struct MedicoClinica {
  std::string username;
  std::string display_name;  // the username when none is stored
};

class TenantRegistry {
 public:
  // The file is `config.DATA_DIR / ".rpi_registry.db"`. Touches nothing
  // until the first operation.
  TenantRegistry(const Config& config, SecretSealer& sealer);
  TenantRegistry(const TenantRegistry&) = delete;
  TenantRegistry& operator=(const TenantRegistry&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // How many write operations this object has finished (committed or not),
  // of any table: a reading cached while the count was N is out of date
  // once it passes N. Writes of other TenantRegistry objects or processes
  // on the same file are not counted.
  std::uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

  // ---- Display devices (no guard on the token: any text is looked up) ----

  // Creates or rewrites the device's entry. clinica_id, nombre,
  // nombre_visible and medico_asignado take the given values, nulls
  // included. A non-empty `dsn` is sealed and replaces the stored one;
  // without one the stored sealed string stays as it is (a new entry gets
  // none). vpn_ip is never touched.
  void guardar_rpi(std::string_view token, std::string_view clinica_id,
                   const std::optional<std::string>& nombre,
                   const std::optional<std::string>& nombre_visible = std::nullopt,
                   const std::optional<std::string>& medico_asignado = std::nullopt,
                   const std::optional<std::string>& dsn = std::nullopt);
  // The entry, or nullopt when no entry has the token.
  std::optional<RpiRegistryEntry> obtener_rpi(std::string_view token);
  // True when an entry was removed.
  bool eliminar_rpi(std::string_view token);
  // True when an entry with the token was changed.
  bool actualizar_vpn_ip(std::string_view token, const std::optional<std::string>& vpn_ip);
  // Every non-null vpn_ip over all clinics, in no particular order.
  std::vector<std::string> listar_vpn_ips();
  // Chooses and records an address for the token's entry in one write
  // transaction, so that concurrent callers never record one address twice:
  // `choose` gets every recorded address (the entry's own included) and
  // answers the one to record, or nullopt when none is free. It runs under
  // the registry's write lock and must be quick.
  using VpnChooser =
      std::function<std::optional<std::string>(const std::vector<std::string>& taken)>;
  VpnReservation reservar_vpn_ip(std::string_view token, const VpnChooser& choose);
  // Undoes a reservation: puts `former` back under the token while the
  // entry still records `reserved`. True when it did.
  bool devolver_vpn_ip(std::string_view token, std::string_view reserved,
                       const std::optional<std::string>& former);

  // ---- Clinic connection strings ----

  // Caches the clinic's connection string and gives the same sealed text to
  // every device entry of that clinic, in one transaction. Does nothing when
  // either argument is empty or null (an empty dsn never clears one).
  void actualizar_dsn_clinica(std::string_view clinica_id, const std::optional<std::string>& dsn);
  // Every clinic with a known connection string, in no particular order.
  std::vector<ClinicaDsn> listar_clinicas_dsn();

  // ---- Cloud-backup credentials ----

  // Stores (or replaces all three of) the clinic's token (sealed), salt
  // (plain) and derived key (sealed; an empty key is stored as null). Does
  // nothing when clinica_id or token is empty.
  void guardar_backup_token(std::string_view clinica_id, std::string_view token,
                            const std::optional<std::string>& kdf_salt,
                            const std::optional<std::string>& clave_derivada);
  // nullopt when clinica_id is empty or nothing is stored for it.
  std::optional<BackupTokenEntry> obtener_backup_token(std::string_view clinica_id);
  // Does nothing when clinica_id is empty.
  void eliminar_backup_token(std::string_view clinica_id);

  // ---- Staff display data ----

  // Creates or rewrites the (clinic, user) row: display_name and consultorio
  // take the given values even when null; a null role keeps the stored
  // one. Does nothing when clinica_id or username is empty.
  void guardar_staff(std::string_view clinica_id, std::string_view username,
                     const std::optional<std::string>& display_name = std::nullopt,
                     const std::optional<std::string>& consultorio = std::nullopt,
                     const std::optional<std::string>& role = std::nullopt);
  // nullopt when either argument is empty or there is no row.
  std::optional<StaffEntry> obtener_staff(std::string_view clinica_id, std::string_view username);
  // obtener_staff of several users of one clinic, on one connection: the
  // entries in the order of `usernames`, nullopt where there is none (or
  // the username is empty); all nullopt when clinica_id is empty.
  std::vector<std::optional<StaffEntry>> obtener_staff_varios(
      std::string_view clinica_id, const std::vector<std::string>& usernames);
  // The clinic's rows whose role is exactly "medico", by username in byte
  // order. Empty when clinica_id is empty.
  std::vector<MedicoClinica> listar_medicos_clinica(std::string_view clinica_id);

 private:
  // Prepares the file once (see above); rethrows the preparation's error and
  // leaves the next call to try again.
  void ensure_ready();
  void prepare_file();

  template <typename Block>
  decltype(auto) with_connection(Block&& block);
  // with_connection for an operation that writes, counted in writes_.
  template <typename Block>
  decltype(auto) with_write_connection(Block&& block);

  std::filesystem::path path_;
  SecretSealer& sealer_;
  std::once_flag prepared_;
  std::atomic<std::uint64_t> writes_{0};
};

}  // namespace orvalis
