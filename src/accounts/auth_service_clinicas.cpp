// Clinics and memberships of the local account store.
#include <utility>

#include "accounts/auth_service.h"

namespace orvalis {

namespace {

Clinica clinica_from(const ResultRow& r) {
  return Clinica{r["id"].text_or(""), r["nombre"].text_or(""), r["direccion"].text_opt(),
                 r["telefono"].text_opt(), r["fecha_registro"].text_opt()};
}

constexpr const char* kClinicaColumns = "id, nombre, direccion, telefono, fecha_registro";

}  // namespace

StoreResult AuthService::crear_clinica(std::string_view clinica_id, std::string_view nombre,
                                       const DbTarget& target) const {
  const ClinicasChanged changed{*this};
  try {
    with_connection(target, [&](CompatConnection& conn) {
      conn.execute("INSERT INTO clinicas (id, nombre) VALUES (?, ?)", {clinica_id, nombre});
    });
    return {true, "Clínica creada exitosamente"};
  } catch (const std::exception& e) {
    if (is_integrity_error(e)) return {false, "Ya existe una clínica con ese ID"};
    return {false, std::string("Error al crear clínica: ") + e.what()};
  }
}

std::vector<Clinica> AuthService::listar_clinicas(const DbTarget& target) const {
  try {
    const auto rows = with_connection(target, [](CompatConnection& conn) {
      return conn
          .execute(std::string("SELECT ") + kClinicaColumns + " FROM clinicas ORDER BY nombre")
          .fetchall();
    });
    std::vector<Clinica> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(clinica_from(r));
    return out;
  } catch (const std::exception& e) {
    log_error("Error al listar clínicas: ", e.what());
    return {};
  }
}

std::optional<Clinica> AuthService::obtener_clinica(std::string_view clinica_id,
                                                    const DbTarget& target) const {
  try {
    auto row = with_connection(target, [&](CompatConnection& conn) {
      return conn
          .execute(std::string("SELECT ") + kClinicaColumns + " FROM clinicas WHERE id = ?",
                   {clinica_id})
          .fetchone();
    });
    if (!row) return std::nullopt;
    return clinica_from(*row);
  } catch (const std::exception& e) {
    log_error("Error al obtener clínica: ", e.what());
    return std::nullopt;
  }
}

bool AuthService::actualizar_clinica(std::string_view clinica_id, std::string_view nombre,
                                     const std::optional<std::string>& direccion,
                                     const std::optional<std::string>& telefono,
                                     const DbTarget& target) const {
  const ClinicasChanged changed{*this};
  try {
    return with_connection(target, [&](CompatConnection& conn) {
      return conn.execute(
                     "UPDATE clinicas SET nombre = ?, direccion = ?, telefono = ? WHERE id = ?",
                     {nombre, direccion, telefono, clinica_id})
                 .rowcount() > 0;
    });
  } catch (const std::exception& e) {
    log_error("Error al actualizar clínica: ", e.what());
    return false;
  }
}

StoreResult AuthService::asignar_usuario_clinica(std::string_view username,
                                                 std::string_view clinica_id, std::string_view role,
                                                 const std::optional<std::string>& medico_asignado,
                                                 const std::optional<std::string>& consultorio,
                                                 const DbTarget& target) const {
  const ClinicasChanged changed{*this};
  try {
    // One statement on the UNIQUE (username, clinica_id) pair: two requests
    // assigning the same membership at once both succeed, the later wins.
    with_connection(target, [&](CompatConnection& conn) {
      conn.execute(
          "INSERT INTO usuario_clinicas (username, clinica_id, role, medico_asignado, consultorio)"
          " VALUES (?, ?, ?, ?, ?)"
          " ON CONFLICT (username, clinica_id) DO UPDATE SET"
          " role = excluded.role,"
          " medico_asignado = excluded.medico_asignado,"
          " consultorio = excluded.consultorio",
          {username, clinica_id, role, medico_asignado, consultorio});
    });
    return {true, "Asignación exitosa"};
  } catch (const std::exception& e) {
    return {false, std::string("Error al asignar: ") + e.what()};
  }
}

std::vector<ClinicaUsuario> AuthService::obtener_clinicas_usuario(std::string_view username,
                                                                  const DbTarget& target) const {
  try {
    const auto rows = with_connection(target, [&](CompatConnection& conn) {
      return conn
          .execute(
              "SELECT c.id, c.nombre, uc.role, uc.medico_asignado, uc.consultorio"
              " FROM usuario_clinicas uc JOIN clinicas c ON c.id = uc.clinica_id"
              " WHERE uc.username = ? ORDER BY uc.id",
              {username})
          .fetchall();
    });
    std::vector<ClinicaUsuario> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      out.push_back({r["id"].text_or(""), r["nombre"].text_or(""), r["role"].text_opt(),
                     r["medico_asignado"].text_opt(), r["consultorio"].text_opt()});
    }
    return out;
  } catch (const std::exception& e) {
    log_error("Error al obtener clínicas del usuario: ", e.what());
    return {};
  }
}

}  // namespace orvalis
