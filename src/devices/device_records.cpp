/*
 * Stores the display devices as rows of the account database and reads them back as Rpi values.
 * Each database operation runs a single statement through with_connection, which picks the
 * database for the given target. Passwords cross the sealer in both directions: sealed before an
 * insert or update, opened in rpi_from when a row is read. Exceptions from the database work are
 * logged and become false, an empty list or nullopt, so a caller cannot tell a failed query from a
 * missing device; crear_rpi alone returns the error text.
 */
#include "devices/device_records.h"

#include <utility>

#include "data/account_db.h"
#include "data/db_backend.h"
#include "shell/fernet.h"
#include "shell/local_clock.h"

namespace orvalis {

namespace {

// A multiple of three, so Base64 needs no padding: 12 bytes are four groups of three, each giving
// four characters, 16 in all. Another size changes the token length.
constexpr std::size_t kDeviceTokenBytes = 12;

// Shared by the listing and the token lookup. rpi_from reads the columns by name, so a column
// dropped or renamed here must change there too.
constexpr const char* kRpiColumns =
    "id, nombre, nombre_visible, token, clinica_id, medico_asignado, vpn_ip, ssh_user, ssh_pass,"
    " fecha_registro, ultima_conexion";

// Keeps a missing value apart from an empty one: nullopt becomes JSON null, an empty string stays
// "".
nlohmann::ordered_json j(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json Rpi::to_json() const {
  return {{"id", id},
          {"nombre", nombre},
          {"nombre_visible", j(nombre_visible)},
          {"token", token},
          {"clinica_id", clinica_id},
          {"medico_asignado", j(medico_asignado)},
          {"vpn_ip", j(vpn_ip)},
          {"ssh_user", j(ssh_user)},
          {"ssh_pass", j(ssh_pass)},
          {"fecha_registro", j(fecha_registro)},
          {"ultima_conexion", j(ultima_conexion)}};
}

DeviceRecords::DeviceRecords(const Config& config, SecretSealer& sealer, Logger& log)
    : config_(config), sealer_(sealer), log_(log), users_db_path_(config.USERS_DATABASE_PATH) {}

// Returns whatever the block returns, with its exact type. As that type is deduced from the body,
// this definition has to stand before the methods that call it.
template <typename Block>
decltype(auto) DeviceRecords::with_connection(const DbTarget& target, Block&& block) const {
  return get_connection(config_, account_db_options(users_db_path_, target),
                        std::forward<Block>(block));
}

std::string DeviceRecords::generate_device_token() {
  std::string token = base64url_encode(random_bytes(kDeviceTokenBytes));
  while (!token.empty() && token.back() == '=') token.pop_back();  // 12 bytes need none
  return token;
}

RpiCreation DeviceRecords::crear_rpi(std::string_view nombre, std::string_view clinica_id,
                                     const std::optional<std::string>& medico_asignado,
                                     const std::optional<std::string>& vpn_ip,
                                     const std::optional<std::string>& ssh_user,
                                     const std::optional<std::string>& ssh_pass,
                                     const DbTarget& target) const {
  // Outside the guarded work: an unusable installation key reaches the caller.
  const std::optional<std::string> sealed = sealer_.encrypt_secret(ssh_pass);
  try {
    // Generated inside the try, so a failure of the random source is reported as a failed creation
    // like any database error.
    std::string token = generate_device_token();
    // No retry on a repeated token: the UNIQUE constraint fails the creation.
    with_connection(target, [&](CompatConnection& conn) {
      conn.execute(
          "INSERT INTO rpis (nombre, nombre_visible, token, clinica_id, medico_asignado,"
          " fecha_registro, vpn_ip, ssh_user, ssh_pass) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {nombre, nombre, token, clinica_id, medico_asignado, local_timestamp(), vpn_ip, ssh_user,
           sealed});
    });
    // Reached only when with_connection has returned without throwing, so a token is never handed
    // out for an insert that failed.
    return {true, std::move(token)};
  } catch (const std::exception& e) {
    log_.line("Error creando RPi: ", e.what());
    return {false, e.what()};
  }
}

namespace {

// Null columns become 0 or "" in the plain fields and stay null in the optional ones. Both callers
// run this inside their try, so an exception while opening one password fails the whole listing,
// not just that row.
Rpi rpi_from(const ResultRow& r, SecretSealer& sealer) {
  Rpi d;
  d.id = r["id"].int_or(0);
  d.nombre = r["nombre"].text_or("");
  d.nombre_visible = r["nombre_visible"].text_opt();
  d.token = r["token"].text_or("");
  d.clinica_id = r["clinica_id"].text_or("");
  d.medico_asignado = r["medico_asignado"].text_opt();
  d.vpn_ip = r["vpn_ip"].text_opt();
  d.ssh_user = r["ssh_user"].text_opt();
  d.ssh_pass = sealer.decrypt_secret(r["ssh_pass"].text_opt());
  d.fecha_registro = r["fecha_registro"].text_opt();
  d.ultima_conexion = r["ultima_conexion"].text_opt();
  return d;
}

}  // namespace

std::vector<Rpi> DeviceRecords::listar_rpis(const std::optional<std::string>& clinica_id,
                                            const DbTarget& target) const {
  try {
    const bool one_clinic = clinica_id && !clinica_id->empty();
    // The rows are fetched in full inside the block, because they are converted after the
    // connection's block has ended.
    const auto rows = with_connection(target, [&](CompatConnection& conn) {
      const std::string select = std::string("SELECT ") + kRpiColumns + " FROM rpis";
      if (one_clinic) {
        return conn
            .execute(select + " WHERE clinica_id = ? ORDER BY fecha_registro DESC", {*clinica_id})
            .fetchall();
      }
      return conn.execute(select + " ORDER BY fecha_registro DESC").fetchall();
    });
    std::vector<Rpi> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(rpi_from(r, sealer_));
    return out;
  } catch (const std::exception& e) {
    log_.line("Error listando RPis: ", e.what());
    return {};
  }
}

std::optional<Rpi> DeviceRecords::get_rpi_by_token(std::string_view token,
                                                   const DbTarget& target) const {
  try {
    auto row = with_connection(target, [&](CompatConnection& conn) {
      return conn
          .execute(std::string("SELECT ") + kRpiColumns + " FROM rpis WHERE token = ?", {token})
          .fetchone();
    });
    // No row is an ordinary answer and is not logged, unlike the error path below, which returns
    // the same nullopt.
    if (!row) return std::nullopt;
    return rpi_from(*row, sealer_);
  } catch (const std::exception& e) {
    log_.line("Error buscando RPi por token: ", e.what());
    return std::nullopt;
  }
}

bool DeviceRecords::actualizar_vpn_ip(std::string_view token,
                                      const std::optional<std::string>& vpn_ip,
                                      const DbTarget& target) const {
  try {
    // The affected row count is the answer: 1 when the token matches a device, 0 when none has it,
    // which gives false without a log line.
    return with_connection(target, [&](CompatConnection& conn) {
      return conn.execute("UPDATE rpis SET vpn_ip = ? WHERE token = ?", {vpn_ip, token})
                 .rowcount() > 0;
    });
  } catch (const std::exception& e) {
    log_.line("Error actualizando vpn_ip de RPi: ", e.what());
    return false;
  }
}

bool DeviceRecords::eliminar_rpi(std::int64_t rpi_id, const DbTarget& target) const {
  try {
    // Deleting an id that is already gone affects 0 rows and gives false, so a repeated deletion
    // reports failure.
    return with_connection(target, [&](CompatConnection& conn) {
      return conn.execute("DELETE FROM rpis WHERE id = ?", {rpi_id}).rowcount() > 0;
    });
  } catch (const std::exception& e) {
    log_.line("Error eliminando RPi: ", e.what());
    return false;
  }
}

bool DeviceRecords::actualizar_rpi_nombre(
    std::int64_t rpi_id, std::string_view nombre, const std::optional<std::string>& nombre_visible,
    const std::optional<std::string>& medico_asignado, const std::optional<std::string>& token,
    const std::optional<std::string>& vpn_ip, const std::optional<std::string>& ssh_user,
    const std::optional<std::string>& ssh_pass, const DbTarget& target) const {
  // Sealed before the try so that an unusable key reaches the caller instead of turning into
  // false. A null password goes through here as well and replaces the stored one.
  const std::optional<std::string> sealed = sealer_.encrypt_secret(ssh_pass);
  try {
    return with_connection(target, [&](CompatConnection& conn) {
      // Two statements, so that a missing token leaves the column alone instead of blanking it.
      // The values are bound by position: eight here with the token, seven below without it, the
      // id last in both. A token that another device holds breaks the UNIQUE constraint and ends
      // in the catch.
      if (token && !token->empty()) {
        return conn.execute(
                       "UPDATE rpis SET nombre = ?, nombre_visible = ?, medico_asignado = ?,"
                       " token = ?, vpn_ip = ?, ssh_user = ?, ssh_pass = ? WHERE id = ?",
                       {nombre, nombre_visible, medico_asignado, *token, vpn_ip, ssh_user, sealed,
                        rpi_id})
                   .rowcount() > 0;
      }
      // Any column added to one statement belongs in the other too, at the same place in its value
      // list.
      return conn.execute(
                     "UPDATE rpis SET nombre = ?, nombre_visible = ?, medico_asignado = ?,"
                     " vpn_ip = ?, ssh_user = ?, ssh_pass = ? WHERE id = ?",
                     {nombre, nombre_visible, medico_asignado, vpn_ip, ssh_user, sealed, rpi_id})
                 .rowcount() > 0;
    });
  } catch (const std::exception& e) {
    log_.line("Error actualizando nombre de RPi: ", e.what());
    return false;
  }
}

}  // namespace orvalis
