/*
 * Keeps, in one SQLite file, the display devices, connection strings, backup credentials and staff
 * data of the clinics. The public methods put their SQL in a block and hand it to with_connection,
 * or to with_write_connection when it changes data, which also advances the write counter. Both go
 * through ensure_ready, so the file and its tables exist before the first query. Secrets are
 * sealed before the write block starts and opened after the read block has returned, which keeps
 * the sealer's work out of the time a connection is in use.
 */
#include "data/tenant_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "data/db_backend.h"

namespace orvalis {

namespace {

// These statements run against new and existing files alike, and IF NOT EXISTS leaves a table
// already there untouched. A column added to this text therefore never reaches an existing file;
// it needs an ALTER TABLE in prepare_file, as role has.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS rpi_registry ("
    " token TEXT PRIMARY KEY,"
    " clinica_id TEXT NOT NULL,"
    " nombre TEXT,"
    " nombre_visible TEXT,"
    " medico_asignado TEXT,"
    " dsn TEXT,"
    " vpn_ip TEXT,"
    " updated_at TEXT DEFAULT CURRENT_TIMESTAMP)",
    // `role` arrives through the migration below, as the last column, in new
    // and old files alike.
    "CREATE TABLE IF NOT EXISTS staff_directory ("
    " clinica_id TEXT NOT NULL,"
    " username TEXT NOT NULL,"
    " display_name TEXT,"
    " consultorio TEXT,"
    " updated_at TEXT DEFAULT CURRENT_TIMESTAMP,"
    " PRIMARY KEY (clinica_id, username))",
    "CREATE TABLE IF NOT EXISTS clinica_dsn ("
    " clinica_id TEXT PRIMARY KEY,"
    " dsn TEXT,"
    " updated_at TEXT DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS backup_tokens ("
    " clinica_id TEXT PRIMARY KEY,"
    " token TEXT,"
    " kdf_salt TEXT,"
    " clave_derivada TEXT,"
    " updated_at TEXT DEFAULT CURRENT_TIMESTAMP)",
};

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// Creates the file empty with owner-only permissions when it does not exist
// yet, so it never exists readable by others, not even between its creation
// and the chmod after the tables are made. SQLite gives its -wal and -shm
// files the permissions of the database file.
void create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes the call fail on an existing file, so only a new one gets this mode here;
  // restrict_permissions narrows the older ones. The descriptor is closed at once because only the
  // creation matters.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly);
  if (fd >= 0) ::close(fd);
  // EEXIST is the usual case; any other failure surfaces when SQLite opens it.
}

void restrict_permissions(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = path;
    p += suffix;
    // A file system without permissions (or a missing -wal/-shm) is fine.
    (void)::chmod(p.c_str(), kOwnerOnly);
  }
}

DbValue value_of(std::string_view text) { return DbValue(text); }

// Folds the empty string into null, so that guardar_rpi treats both as "no new value" and its
// COALESCE keeps what is stored.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

// Only works out the path; the file is not touched until a method first needs a connection.
TenantRegistry::TenantRegistry(const Config& config, SecretSealer& sealer)
    : path_(config.DATA_DIR / kTenantRegistryFileName), sealer_(sealer) {}

// Threads that arrive during the first preparation wait for it to end. If prepare_file throws, the
// flag stays unset and the next call tries again.
void TenantRegistry::ensure_ready() {
  std::call_once(prepared_, [this] { prepare_file(); });
}

// The order matters: the file must exist with its narrow mode before SQLite opens it, since SQLite
// would otherwise create it with its own default mode. The connection is requested directly and
// not through with_connection, which would enter the same call_once again from inside it.
void TenantRegistry::prepare_file() {
  create_private_file(path_);
  get_sqlite_connection(path_, [](CompatConnection& conn) {
    for (const char* sql : kCreateTables) conn.execute(sql);
    auto cur = conn.cursor();
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding the column twice is an error, so its
    // presence is checked first. Rows from before the migration get a null role and stay out of
    // listar_medicos_clinica until guardar_staff gives them one.
    if (!get_existing_columns(cur, "staff_directory").contains("role")) {
      conn.execute("ALTER TABLE staff_directory ADD COLUMN role TEXT");
    }
  });
  restrict_permissions(path_);
}

// decltype(auto) hands back whatever the block returns, including nothing, so one helper serves
// queries and plain statements.
template <typename Block>
decltype(auto) TenantRegistry::with_connection(Block&& block) {
  ensure_ready();
  return get_sqlite_connection(path_, std::forward<Block>(block));
}

// The destructor of count runs after with_connection has returned or thrown. Counting earlier
// would let a reader pair the new number with data from before the commit. The number also moves
// when the statement matched no row, so a change means that a write was attempted, not that data
// differs.
template <typename Block>
decltype(auto) TenantRegistry::with_write_connection(Block&& block) {
  // Counted once the write has finished, committed or not (see writes()).
  struct Count {
    std::atomic<std::uint64_t>& writes;
    ~Count() { writes.fetch_add(1, std::memory_order_acq_rel); }
  } count{writes_};
  return with_connection(std::forward<Block>(block));
}

// ---- Display devices --------------------------------------------------------

void TenantRegistry::guardar_rpi(std::string_view token, std::string_view clinica_id,
                                 const std::optional<std::string>& nombre,
                                 const std::optional<std::string>& nombre_visible,
                                 const std::optional<std::string>& medico_asignado,
                                 const std::optional<std::string>& dsn) {
  // Sealed before the transaction: no write lock is held while sealing. A
  // null here keeps the stored sealed text as it is (never opened and sealed
  // again); a new entry then gets null.
  const std::optional<std::string> sealed = sealer_.encrypt_secret(non_empty(dsn));
  // On a known token the three descriptive fields are overwritten even with null, while dsn
  // survives a null. vpn_ip is not named in the statement, so saving a device again leaves its
  // address alone.
  with_write_connection([&](CompatConnection& conn) {
    conn.execute(
        "INSERT INTO rpi_registry"
        " (token, clinica_id, nombre, nombre_visible, medico_asignado, dsn, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)"
        " ON CONFLICT(token) DO UPDATE SET"
        " clinica_id = excluded.clinica_id,"
        " nombre = excluded.nombre,"
        " nombre_visible = excluded.nombre_visible,"
        " medico_asignado = excluded.medico_asignado,"
        " dsn = COALESCE(excluded.dsn, rpi_registry.dsn),"
        " updated_at = CURRENT_TIMESTAMP",
        {value_of(token), value_of(clinica_id), DbValue(nombre), DbValue(nombre_visible),
         DbValue(medico_asignado), DbValue(sealed)});
  });
}

std::optional<RpiRegistryEntry> TenantRegistry::obtener_rpi(std::string_view token) {
  auto row = with_connection([&](CompatConnection& conn) {
    return conn
        .execute(
            "SELECT token, clinica_id, nombre, nombre_visible, medico_asignado, dsn, vpn_ip,"
            " updated_at FROM rpi_registry WHERE token = ?",
            {value_of(token)})
        .fetchone();
  });
  if (!row) return std::nullopt;
  const ResultRow& r = *row;
  RpiRegistryEntry entry;
  entry.token = r["token"].text_or("");
  entry.clinica_id = r["clinica_id"].text_or("");
  entry.nombre = r["nombre"].text_opt();
  entry.nombre_visible = r["nombre_visible"].text_opt();
  entry.medico_asignado = r["medico_asignado"].text_opt();
  // Opened here, after the connection block has ended, and not inside it.
  entry.dsn = sealer_.decrypt_secret(r["dsn"].text_opt());
  entry.vpn_ip = r["vpn_ip"].text_opt();
  entry.updated_at = r["updated_at"].text_opt();
  return entry;
}

// The address is a column of the entry, so deleting the device also frees its vpn_ip for later
// reservations. False means that no entry had this token.
bool TenantRegistry::eliminar_rpi(std::string_view token) {
  return with_write_connection([&](CompatConnection& conn) {
    return conn.execute("DELETE FROM rpi_registry WHERE token = ?", {value_of(token)}).rowcount() >
           0;
  });
}

// Null clears the address. The value is written without comparing it with other entries; choosing
// a free one under the lock is the work of reservar_vpn_ip. False means that the token has no
// entry.
bool TenantRegistry::actualizar_vpn_ip(std::string_view token,
                                       const std::optional<std::string>& vpn_ip) {
  return with_write_connection([&](CompatConnection& conn) {
    return conn.execute(
                   "UPDATE rpi_registry SET vpn_ip = ?, updated_at = CURRENT_TIMESTAMP"
                   " WHERE token = ?",
                   {DbValue(vpn_ip), value_of(token)})
               .rowcount() > 0;
  });
}

std::vector<std::string> TenantRegistry::listar_vpn_ips() {
  auto rows = with_connection([](CompatConnection& conn) {
    return conn.execute("SELECT vpn_ip FROM rpi_registry WHERE vpn_ip IS NOT NULL").fetchall();
  });
  std::vector<std::string> ips;
  ips.reserve(rows.size());
  for (const auto& r : rows) ips.push_back(r[0].text_or(""));
  return ips;
}

// Locking, reading the addresses, choosing and storing happen in one transaction. choose runs
// while the write lock is held, so it should be quick and must not call a writing method of this
// registry, which would wait on that same lock.
VpnReservation TenantRegistry::reservar_vpn_ip(std::string_view token, const VpnChooser& choose) {
  return with_write_connection([&](CompatConnection& conn) {
    // Touching the entry first is the transaction's first write: it takes
    // the write lock before the addresses are read, so no other
    // reservation can read them until this one commits.
    VpnReservation reservation;
    // Assigning updated_at to itself changes no data, yet SQLite counts the matched row, so zero
    // means that the token is unknown.
    if (conn.execute("UPDATE rpi_registry SET updated_at = updated_at WHERE token = ?",
                     {value_of(token)})
            .rowcount() == 0) {
      return reservation;  // kNoEntry
    }
    auto rows =
        conn.execute("SELECT token, vpn_ip FROM rpi_registry WHERE vpn_ip IS NOT NULL").fetchall();
    std::vector<std::string> taken;
    taken.reserve(rows.size());
    for (const auto& r : rows) {
      // The device's own address is in the list too. If device A holds x and device B holds y, a
      // call for A passes both x and y to choose and records x as former.
      taken.push_back(r["vpn_ip"].text_or(""));
      if (r["token"].text_or("") == token) reservation.former = taken.back();
    }
    const std::optional<std::string> chosen = choose(taken);
    if (!chosen) {
      reservation.outcome = VpnReservation::Outcome::kExhausted;
      // Nothing was replaced, so there is no former address to give back; the entry keeps the one
      // it had.
      reservation.former.reset();
      return reservation;
    }
    conn.execute(
        "UPDATE rpi_registry SET vpn_ip = ?, updated_at = CURRENT_TIMESTAMP WHERE token = ?",
        {value_of(*chosen), value_of(token)});
    reservation.outcome = VpnReservation::Outcome::kReserved;
    reservation.vpn_ip = *chosen;
    return reservation;
  });
}

// Undoes a reservation only while the entry still holds the reserved address. Suppose one
// reservation moved a device from x to y and a later one moved it to z: giving back y with former
// x then matches no row, z stays and the result is false. A null former leaves the device without
// an address.
bool TenantRegistry::devolver_vpn_ip(std::string_view token, std::string_view reserved,
                                     const std::optional<std::string>& former) {
  return with_write_connection([&](CompatConnection& conn) {
    return conn.execute(
                   "UPDATE rpi_registry SET vpn_ip = ?, updated_at = CURRENT_TIMESTAMP"
                   " WHERE token = ? AND vpn_ip = ?",
                   {DbValue(former), value_of(token), value_of(reserved)})
               .rowcount() > 0;
  });
}

// ---- Clinic connection strings ----------------------------------------------

void TenantRegistry::actualizar_dsn_clinica(std::string_view clinica_id,
                                            const std::optional<std::string>& dsn) {
  // An empty or null dsn does not erase the stored one. The return comes before any connection, so
  // the write counter stays still.
  if (clinica_id.empty() || !dsn || dsn->empty()) return;
  // Sealed once: the clinic row and its devices carry the same text.
  const std::optional<std::string> sealed = sealer_.encrypt_secret(*dsn);
  with_write_connection([&](CompatConnection& conn) {
    conn.execute(
        "INSERT INTO clinica_dsn (clinica_id, dsn, updated_at)"
        " VALUES (?, ?, CURRENT_TIMESTAMP)"
        " ON CONFLICT(clinica_id) DO UPDATE SET"
        " dsn = excluded.dsn, updated_at = CURRENT_TIMESTAMP",
        {value_of(clinica_id), DbValue(sealed)});
    // Runs in the same block as the clinic row, so both change together. It replaces the dsn of
    // every device the clinic has at this moment, also one set through guardar_rpi; a device saved
    // later gets only what that call passes.
    conn.execute(
        "UPDATE rpi_registry SET dsn = ?, updated_at = CURRENT_TIMESTAMP WHERE clinica_id = ?",
        {DbValue(sealed), value_of(clinica_id)});
  });
}

std::vector<ClinicaDsn> TenantRegistry::listar_clinicas_dsn() {
  auto rows = with_connection([](CompatConnection& conn) {
    return conn.execute("SELECT clinica_id, dsn FROM clinica_dsn WHERE dsn IS NOT NULL").fetchall();
  });
  std::vector<ClinicaDsn> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // When the sealer yields no text, the clinic is still listed, with an empty dsn.
    out.push_back(
        {r["clinica_id"].text_or(""), sealer_.decrypt_secret(r["dsn"].text_opt()).value_or("")});
  }
  return out;
}

// ---- Cloud-backup credentials -----------------------------------------------

void TenantRegistry::guardar_backup_token(std::string_view clinica_id, std::string_view token,
                                          const std::optional<std::string>& kdf_salt,
                                          const std::optional<std::string>& clave_derivada) {
  if (clinica_id.empty() || token.empty()) return;
  const std::optional<std::string> sealed_token = sealer_.encrypt_secret(token);
  const std::optional<std::string> sealed_key = sealer_.encrypt_secret(clave_derivada);
  // Unlike guardar_rpi, this update has no COALESCE: token, salt and derived key are replaced as a
  // set, so a row never mixes a new token with the salt of an earlier call. A null kdf_salt clears
  // the stored one.
  with_write_connection([&](CompatConnection& conn) {
    conn.execute(
        "INSERT INTO backup_tokens (clinica_id, token, kdf_salt, clave_derivada, updated_at)"
        " VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)"
        " ON CONFLICT(clinica_id) DO UPDATE SET"
        " token = excluded.token,"
        " kdf_salt = excluded.kdf_salt,"
        " clave_derivada = excluded.clave_derivada,"
        " updated_at = CURRENT_TIMESTAMP",
        {value_of(clinica_id), DbValue(sealed_token), DbValue(kdf_salt), DbValue(sealed_key)});
  });
}

std::optional<BackupTokenEntry> TenantRegistry::obtener_backup_token(std::string_view clinica_id) {
  if (clinica_id.empty()) return std::nullopt;
  auto row = with_connection([&](CompatConnection& conn) {
    return conn
        .execute(
            "SELECT clinica_id, token, kdf_salt, clave_derivada, updated_at"
            " FROM backup_tokens WHERE clinica_id = ?",
            {value_of(clinica_id)})
        .fetchone();
  });
  // No value at all means that the clinic has no row. A row whose secrets yield no text still
  // returns an entry, with those fields null.
  if (!row) return std::nullopt;
  const ResultRow& r = *row;
  BackupTokenEntry entry;
  entry.clinica_id = r["clinica_id"].text_or("");
  entry.token = sealer_.decrypt_secret(r["token"].text_opt());
  entry.kdf_salt = r["kdf_salt"].text_opt();
  entry.clave_derivada = sealer_.decrypt_secret(r["clave_derivada"].text_opt());
  entry.updated_at = r["updated_at"].text_opt();
  return entry;
}

// Deleting a clinic without credentials is not an error, and it still advances the write counter.
void TenantRegistry::eliminar_backup_token(std::string_view clinica_id) {
  if (clinica_id.empty()) return;
  with_write_connection([&](CompatConnection& conn) {
    conn.execute("DELETE FROM backup_tokens WHERE clinica_id = ?", {value_of(clinica_id)});
  });
}

// ---- Staff display data -----------------------------------------------------

void TenantRegistry::guardar_staff(std::string_view clinica_id, std::string_view username,
                                   const std::optional<std::string>& display_name,
                                   const std::optional<std::string>& consultorio,
                                   const std::optional<std::string>& role) {
  if (clinica_id.empty() || username.empty()) return;
  // A null role keeps the stored one, while a null display_name or consultorio erases it. Someone
  // saved as 'medico' and saved again without a role thus remains in listar_medicos_clinica.
  with_write_connection([&](CompatConnection& conn) {
    conn.execute(
        "INSERT INTO staff_directory"
        " (clinica_id, username, display_name, consultorio, role, updated_at)"
        " VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)"
        " ON CONFLICT(clinica_id, username) DO UPDATE SET"
        " display_name = excluded.display_name,"
        " consultorio = excluded.consultorio,"
        " role = COALESCE(excluded.role, staff_directory.role),"
        " updated_at = CURRENT_TIMESTAMP",
        {value_of(clinica_id), value_of(username), DbValue(display_name), DbValue(consultorio),
         DbValue(role)});
  });
}

namespace {

constexpr const char* kSelectStaff =
    "SELECT display_name, consultorio, role FROM staff_directory"
    " WHERE clinica_id = ? AND username = ?";

// Works on a connection the caller already holds, which lets obtener_staff_varios repeat it
// without opening more. The primary key covers both conditions, so at most one row matches.
std::optional<StaffEntry> staff_de(CompatConnection& conn, std::string_view clinica_id,
                                   std::string_view username) {
  auto row = conn.execute(kSelectStaff, {value_of(clinica_id), value_of(username)}).fetchone();
  if (!row) return std::nullopt;
  return StaffEntry{(*row)["display_name"].text_opt(), (*row)["consultorio"].text_opt(),
                    (*row)["role"].text_opt()};
}

}  // namespace

std::optional<StaffEntry> TenantRegistry::obtener_staff(std::string_view clinica_id,
                                                        std::string_view username) {
  if (clinica_id.empty() || username.empty()) return std::nullopt;
  return with_connection(
      [&](CompatConnection& conn) { return staff_de(conn, clinica_id, username); });
}

// Results go by position: out[i] belongs to usernames[i], and the sizes are equal. With only "a"
// stored, the names "a", "" and "b" give an entry followed by two nullopt. A repeated name is
// looked up again and fills each of its places.
std::vector<std::optional<StaffEntry>> TenantRegistry::obtener_staff_varios(
    std::string_view clinica_id, const std::vector<std::string>& usernames) {
  std::vector<std::optional<StaffEntry>> out(usernames.size());
  if (clinica_id.empty() || usernames.empty()) return out;
  // One connection for all of them: opening one costs far more than a query.
  with_connection([&](CompatConnection& conn) {
    for (std::size_t i = 0; i < usernames.size(); ++i) {
      if (!usernames[i].empty()) out[i] = staff_de(conn, clinica_id, usernames[i]);
    }
  });
  return out;
}

// The role must equal 'medico' exactly, and a null role never matches.
std::vector<MedicoClinica> TenantRegistry::listar_medicos_clinica(std::string_view clinica_id) {
  if (clinica_id.empty()) return {};
  auto rows = with_connection([&](CompatConnection& conn) {
    // The default BINARY collation orders by bytes.
    return conn
        .execute(
            "SELECT username, display_name FROM staff_directory"
            " WHERE clinica_id = ? AND role = 'medico' ORDER BY username ASC",
            {value_of(clinica_id)})
        .fetchall();
  });
  std::vector<MedicoClinica> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    std::string username = r["username"].text_or("");
    std::string display = r["display_name"].text_or("");
    // Covers both a null and an empty display name. It must copy username before the next line
    // moves it away.
    if (display.empty()) display = username;
    out.push_back({std::move(username), std::move(display)});
  }
  return out;
}

}  // namespace orvalis
