// Patient and consultation records of `historia_clinica`, and the download
// log `auditoria_descargas`.

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "shell/text_util.h"

namespace orvalis {

namespace {

// Personal data, in the order the statements below bind them.
constexpr std::string_view kPersonales[] = {
    "fecha_nac",         "sexo",         "nro_id",      "contacto",     "email",    "direccion",
    "contacto_familiar", "num_afiliado", "obra_social", "nacionalidad", "profesion"};

constexpr std::string_view kClinicos[] = {"motivo",
                                          "historia_actual",
                                          "antecedentes_personales",
                                          "antecedentes_familiares",
                                          "revision_sistemas",
                                          "exploracion_fisica",
                                          "estudios_complementarios",
                                          "resultados_pruebas",
                                          "diagnostico",
                                          "plan_tratamiento",
                                          "evolucion"};

constexpr char kColumnasResumen[] =
    "h.nombre, h.nro_id, h.fecha_nac, h.sexo, h.contacto, h.email, h.direccion, "
    "h.contacto_familiar, h.num_afiliado, h.fecha_registro AS ultima_consulta";

constexpr char kColumnasHallazgo[] =
    "h.nombre, h.nro_id, h.contacto, h.email, h.fecha_registro AS ultima_consulta";

bool given(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

bool is_empty(const DbValue& v) { return v.is_null() || (v.is_text() && v.as_text().empty()); }

// The value under `key`, or empty text when the key is absent.
DbValue or_empty(const DbRecord& datos, std::string_view key) {
  const DbValue* v = datos.find(key);
  return v != nullptr ? *v : DbValue("");
}

// A document number: null when absent or empty.
DbValue nro_id_or_null(const DbRecord& datos) {
  const DbValue* v = datos.find("nro_id");
  return v == nullptr || is_empty(*v) ? DbValue() : *v;
}

void require_identity(const DbRecord& datos) {
  for (const char* campo : {"nombre", "usuario"}) {
    if (!datos.contains(campo)) throw Database::CampoRequeridoError(campo);
  }
}

// The computer's local time, "YYYY-MM-DD HH:MM:SS".
std::string local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::vector<DbRecord> fetch_records(CompatCursor& cur) { return to_records(cur.fetchall()); }

std::optional<DbRecord> fetch_record(CompatCursor& cur) {
  auto row = cur.fetchone();
  if (!row) return std::nullopt;
  return row->to_record();
}

// The current record of each patient in scope, as the statement text that
// selects from it under the alias `h`, followed by "WHERE <true>" so callers
// can append conditions with AND.
//
// Every form starts with one grouped pass over the index (usuario, nombre,
// fecha_registro, id) (for an administrator, whose patient is the name
// alone, over (nombre, fecha_registro, id)), which gives each patient once
// without reading the table; each patient then reaches its current record
// by index. A long history thus costs one index entry per record. Window
// functions do the same work several times slower on both backends. The
// forms below are the ones each backend's planner runs well, measured at
// 100 000 records with few and with many patients:
//   SQLite: newest time per patient, then the highest id at that time.
//   PostgreSQL listing: a LATERAL lookup of the newest record per patient
//     (the planner misjudges a join with the grouped subquery).
//   PostgreSQL search: a join on the newest time with an anti-join on a
//     higher id, which lets the planner filter by the pattern first.
struct CurrentSelection {
  std::string sql;
  DbParams params;
};

enum class Uso { kListado, kBusqueda };

CurrentSelection current_records(Backend backend, Uso uso, const std::string& columns,
                                 const std::optional<std::string>& usuario, bool is_admin) {
  auto [scope, params] = Database::_scope_filter("x", usuario, is_admin);
  const std::string key = is_admin ? "nombre" : "usuario, nombre";
  auto same_patient = [&](const std::string& a, const std::string& b) {
    return is_admin ? a + ".nombre = " + b + ".nombre"
                    : a + ".usuario = " + b + ".usuario AND " + a + ".nombre = " + b + ".nombre";
  };
  const std::string grouped = " FROM historia_clinica x WHERE 1 = 1" + scope + " GROUP BY " + key;
  std::string sql = "SELECT " + columns + " FROM (SELECT " + key;
  if (backend == Backend::kSqlite) {
    sql += ", MAX(fecha_registro) AS ultima" + grouped +
           ") m JOIN historia_clinica h ON h.id = (SELECT MAX(d.id) FROM historia_clinica d "
           "WHERE " +
           same_patient("d", "m") + " AND d.fecha_registro = m.ultima) WHERE 1 = 1";
  } else if (uso == Uso::kListado) {
    sql += grouped + ") m CROSS JOIN LATERAL (SELECT * FROM historia_clinica c WHERE " +
           same_patient("c", "m") +
           " ORDER BY c.fecha_registro DESC, c.id DESC LIMIT 1) h WHERE 1 = 1";
  } else {
    sql += ", MAX(fecha_registro) AS ultima" + grouped + ") m JOIN historia_clinica h ON " +
           same_patient("h", "m") +
           " AND h.fecha_registro = m.ultima WHERE NOT EXISTS (SELECT 1 FROM historia_clinica d "
           "WHERE " +
           same_patient("d", "h") + " AND d.fecha_registro = h.fecha_registro AND d.id > h.id)";
  }
  return {std::move(sql), std::move(params)};
}

// PostgreSQL compiles a statement whose estimated cost passes jit_above_cost
// to machine code first; for these statements on a large history that took
// about a second, far longer than running them. The setting ends with the
// transaction.
void sin_jit(CompatConnection& conn) {
  if (conn.current_backend() == Backend::kPostgresql) conn.execute("SET LOCAL jit = off");
}

// " AND h.<column> LIKE ?" with backslash kept literal on PostgreSQL, whose
// LIKE otherwise treats it as an escape (and fails on a trailing one);
// SQLite's LIKE has no escape character unless one is named.
std::string like(Backend backend, std::string_view column) {
  std::string s = "h.";
  s.append(column);
  s += " LIKE ?";
  if (backend == Backend::kPostgresql) s += " ESCAPE ''";
  return s;
}

// Restriction to one patient: the name, and the owner when given.
std::string patient_filter(const std::optional<std::string>& usuario, DbParams& params,
                           std::string_view nombre) {
  params.emplace_back(nombre);
  std::string where = " WHERE nombre = ?";
  if (given(usuario)) {
    where += " AND usuario = ?";
    params.emplace_back(*usuario);
  }
  return where;
}

std::int64_t non_negative(std::int64_t n) { return std::max<std::int64_t>(n, 0); }

}  // namespace

std::vector<DbRecord> Database::get_all_pacientes(const DbTarget& target,
                                                  const std::optional<std::string>& usuario,
                                                  bool is_admin, std::string_view estado) const {
  return get_connection(target, [&](CompatConnection& conn) {
    sin_jit(conn);
    CurrentSelection q =
        current_records(conn.current_backend(), Uso::kListado, kColumnasResumen, usuario, is_admin);
    q.sql += " AND h.estado = ? ORDER BY h.nombre";
    q.params.emplace_back(estado);
    CompatCursor cur = conn.execute(q.sql, q.params);
    return fetch_records(cur);
  });
}

std::vector<DbRecord> Database::search_pacientes(const DbTarget& target, std::string_view busqueda,
                                                 const std::optional<std::string>& usuario,
                                                 bool is_admin, std::string_view estado) const {
  const std::string contiene = "%" + std::string(busqueda) + "%";
  const std::string empieza = std::string(busqueda) + "%";
  return get_connection(target, [&](CompatConnection& conn) {
    const Backend b = conn.current_backend();
    sin_jit(conn);
    CurrentSelection q = current_records(b, Uso::kBusqueda, kColumnasHallazgo, usuario, is_admin);
    q.sql += " AND h.estado = ? AND (" + like(b, "nombre") + " OR " + like(b, "nro_id") + " OR " +
             like(b, "contacto") + " OR " + like(b, "email") + ") ORDER BY CASE WHEN " +
             like(b, "nombre") + " THEN 0 WHEN " + like(b, "nro_id") + " THEN 1 WHEN " +
             like(b, "contacto") + " THEN 2 WHEN " + like(b, "email") +
             " THEN 3 ELSE 4 END, h.nombre";
    q.params.emplace_back(estado);
    for (int i = 0; i < 4; ++i) q.params.emplace_back(contiene);
    for (int i = 0; i < 4; ++i) q.params.emplace_back(empieza);
    CompatCursor cur = conn.execute(q.sql, q.params);
    return fetch_records(cur);
  });
}

std::optional<DbRecord> Database::get_paciente_info(
    const DbTarget& target, std::string_view nombre,
    const std::optional<std::string>& usuario) const {
  DbParams params;
  const std::string sql = "SELECT * FROM historia_clinica" +
                          patient_filter(usuario, params, nombre) +
                          " ORDER BY fecha_registro DESC, id DESC LIMIT 1";
  return get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(sql, params);
    return fetch_record(cur);
  });
}

std::vector<DbRecord> Database::get_consultas_paciente(
    const DbTarget& target, std::string_view nombre,
    const std::optional<std::string>& usuario) const {
  DbParams params;
  const std::string sql = "SELECT id, fecha_registro, diagnostico, motivo FROM historia_clinica" +
                          patient_filter(usuario, params, nombre) +
                          " AND (es_solo_paciente = 0 OR es_solo_paciente IS NULL)"
                          " ORDER BY fecha_registro DESC, id DESC";
  return get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(sql, params);
    return fetch_records(cur);
  });
}

std::vector<DbRecord> Database::get_consultas_completas_paciente(
    const DbTarget& target, std::string_view nombre,
    const std::optional<std::string>& usuario) const {
  DbParams params;
  const std::string sql = "SELECT * FROM historia_clinica" +
                          patient_filter(usuario, params, nombre) +
                          " AND (es_solo_paciente = 0 OR es_solo_paciente IS NULL)"
                          " ORDER BY fecha_registro DESC, id DESC";
  return get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(sql, params);
    return fetch_records(cur);
  });
}

namespace {

// INSERT of one record: identity, personal data, clinical fields and the
// bookkeeping columns, with placeholders for every value.
constexpr char kInsertRegistro[] =
    "INSERT INTO historia_clinica (nombre, fecha_nac, sexo, nro_id, contacto, email, direccion, "
    "contacto_familiar, num_afiliado, obra_social, nacionalidad, profesion, motivo, "
    "historia_actual, antecedentes_personales, antecedentes_familiares, revision_sistemas, "
    "exploracion_fisica, estudios_complementarios, resultados_pruebas, diagnostico, "
    "plan_tratamiento, evolucion, estudios_path, es_solo_paciente, fecha_registro, usuario) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

std::optional<std::int64_t> Database::crear_paciente(const DbTarget& target,
                                                     DbRecord& datos) const {
  require_identity(datos);
  datos.set("fecha_registro", local_now());
  DbParams params{datos["nombre"]};
  for (std::string_view campo : kPersonales) {
    params.push_back(campo == "nro_id" ? nro_id_or_null(datos) : or_empty(datos, campo));
  }
  for (std::size_t i = 0; i < std::size(kClinicos); ++i) params.emplace_back("");
  params.emplace_back("");  // estudios_path
  params.emplace_back(1);   // es_solo_paciente
  params.push_back(datos["fecha_registro"]);
  params.push_back(datos["usuario"]);
  return get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    return _insert_and_get_id(cur, kInsertRegistro, params);
  });
}

bool Database::actualizar_paciente(const DbTarget& target, std::string_view nombre_actual,
                                   std::string_view usuario, const DbRecord& datos) const {
  const DbValue* nombre = datos.find("nombre");
  const std::string nuevo_nombre = nombre != nullptr ? strip(nombre->text_or("")) : std::string();
  const DbValue nro_id = nro_id_or_null(datos);

  DbParams registros{nuevo_nombre};
  for (std::string_view campo : kPersonales) {
    registros.push_back(campo == "nro_id" ? nro_id : or_empty(datos, campo));
  }
  registros.emplace_back(nombre_actual);
  registros.emplace_back(usuario);

  const DbParams turnos{nuevo_nombre,
                        nro_id.is_null() ? DbValue("") : nro_id,
                        or_empty(datos, "contacto"),
                        or_empty(datos, "email"),
                        nombre_actual,
                        usuario};

  return get_connection(target, [&](CompatConnection& conn) {
    conn.execute(
        "UPDATE historia_clinica SET nombre = ?, fecha_nac = ?, sexo = ?, nro_id = ?, "
        "contacto = ?, email = ?, direccion = ?, contacto_familiar = ?, num_afiliado = ?, "
        "obra_social = ?, nacionalidad = ?, profesion = ? WHERE nombre = ? AND usuario = ?",
        registros);
    conn.execute(
        "UPDATE turnos SET paciente_nombre = ?, paciente_dni = ?, paciente_telefono = ?, "
        "paciente_email = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE paciente_nombre = ? AND medico = ?",
        turnos);
    return true;
  });
}

Database::EliminacionPaciente Database::eliminar_paciente(const DbTarget& target,
                                                          std::string_view nombre,
                                                          std::string_view usuario) const {
  return get_connection(target, [&](CompatConnection& conn) {
    EliminacionPaciente r;
    r.turnos =
        non_negative(conn.execute("DELETE FROM turnos WHERE paciente_nombre = ? AND medico = ?",
                                  {nombre, usuario})
                         .rowcount());
    r.registros =
        non_negative(conn.execute("DELETE FROM historia_clinica WHERE nombre = ? AND usuario = ?",
                                  {nombre, usuario})
                         .rowcount());
    r.eliminado = r.registros > 0;
    return r;
  });
}

std::optional<DbRecord> Database::get_consulta_by_id(const DbTarget& target,
                                                     std::int64_t consulta_id) const {
  return get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute("SELECT * FROM historia_clinica WHERE id = ?", {consulta_id});
    return fetch_record(cur);
  });
}

std::optional<std::int64_t> Database::crear_consulta(const DbTarget& target,
                                                     DbRecord& datos) const {
  require_identity(datos);
  datos.set("fecha_registro", local_now());
  DbParams params{datos["nombre"]};
  for (std::string_view campo : kPersonales) params.push_back(or_empty(datos, campo));
  for (std::string_view campo : kClinicos) params.push_back(or_empty(datos, campo));
  params.emplace_back();   // estudios_path: none until a study is attached
  params.emplace_back(0);  // es_solo_paciente
  params.push_back(datos["fecha_registro"]);
  params.push_back(datos["usuario"]);
  return get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    return _insert_and_get_id(cur, kInsertRegistro, params);
  });
}

bool Database::actualizar_consulta(const DbTarget& target, std::int64_t consulta_id,
                                   const DbRecord& datos) const {
  DbParams params{datos.get("nombre")};
  for (std::string_view campo : kPersonales) params.push_back(or_empty(datos, campo));
  for (std::string_view campo : kClinicos) params.push_back(or_empty(datos, campo));
  params.emplace_back(consulta_id);
  return get_connection(target, [&](CompatConnection& conn) {
    return conn.execute(
                   "UPDATE historia_clinica SET nombre = ?, fecha_nac = ?, sexo = ?, nro_id = ?, "
                   "contacto = ?, email = ?, direccion = ?, contacto_familiar = ?, "
                   "num_afiliado = ?, obra_social = ?, nacionalidad = ?, profesion = ?, "
                   "motivo = ?, historia_actual = ?, antecedentes_personales = ?, "
                   "antecedentes_familiares = ?, revision_sistemas = ?, exploracion_fisica = ?, "
                   "estudios_complementarios = ?, resultados_pruebas = ?, diagnostico = ?, "
                   "plan_tratamiento = ?, evolucion = ? WHERE id = ?",
                   params)
               .rowcount() > 0;
  });
}

bool Database::eliminar_consulta(const DbTarget& target, std::int64_t consulta_id) const {
  return get_connection(target, [&](CompatConnection& conn) {
    return conn.execute("DELETE FROM historia_clinica WHERE id = ?", {consulta_id}).rowcount() > 0;
  });
}

bool Database::actualizar_estudios(const DbTarget& target, std::int64_t consulta_id,
                                   std::string_view estudios_path) const {
  return get_connection(target, [&](CompatConnection& conn) {
    return conn.execute("UPDATE historia_clinica SET estudios_path = ? WHERE id = ?",
                        {estudios_path, consulta_id})
               .rowcount() > 0;
  });
}

bool Database::registrar_descarga(const DbTarget& target, std::string_view username,
                                  std::int64_t paciente_id, std::string_view tipo_documento) const {
  return get_connection(target, [&](CompatConnection& conn) {
    return conn.execute(
                   "INSERT INTO auditoria_descargas (username, paciente_id, tipo_documento) "
                   "VALUES (?, ?, ?)",
                   {username, paciente_id, tipo_documento})
               .rowcount() > 0;
  });
}

std::vector<DbRecord> Database::get_auditoria_descargas(const DbTarget& target,
                                                        std::int64_t limit) const {
  return get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(
        "SELECT a.id, a.username, a.paciente_id, a.tipo_documento, a.fecha_descarga, "
        "h.nombre AS paciente_nombre FROM auditoria_descargas a "
        "LEFT JOIN historia_clinica h ON h.id = a.paciente_id "
        "ORDER BY a.fecha_descarga DESC, a.id DESC LIMIT ?",
        {limit});
    return fetch_records(cur);
  });
}

}  // namespace orvalis
