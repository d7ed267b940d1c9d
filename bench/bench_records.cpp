// Patient listing and search on large histories, and one day's appointments
// among many, on SQLite and PostgreSQL.
//
// Arguments of the patient benchmarks: backend (0 SQLite, 1 PostgreSQL),
// shape (0: 100 patients with many consultations each; 1: one record per
// patient), number of records, and for the listing whether an administrator
// asks (one row per name across doctors). PostgreSQL runs against
// ORVALIS_TEST_PG_DSN, one schema per data set, and is skipped without it.
//
// Each data set is written once per run (bulk insert in one transaction,
// then the schema's indexes; on PostgreSQL also VACUUM ANALYZE) and kept
// until the process ends.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clinical/appointment_records.h"
#include "clinical/patient_records.h"
#include "data/clinical_db.h"
#include "shell/config.h"
#include "timed_reads.h"

namespace orvalis {
namespace {

constexpr int kFewPatients = 100;
constexpr int kTurnos = 100000;
constexpr int kTurnosDias = 500;  // 200 appointments a day

struct Dataset {
  std::unique_ptr<ClinicalDb> db;
  std::unique_ptr<PatientRecords> patients;
  std::unique_ptr<AppointmentRecords> appointments;
  DbTarget target;
};

std::optional<std::string> pg_dsn() {
  const char* v = ::getenv("ORVALIS_TEST_PG_DSN");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The DSN with its search_path set to `schema`, URI or key-value form.
std::string dsn_for_schema(const std::string& dsn, const std::string& schema) {
  if (dsn.rfind("postgresql://", 0) == 0 || dsn.rfind("postgres://", 0) == 0) {
    return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
  }
  return dsn + " options='-csearch_path=" + schema + "'";
}

// What autovacuum would have done to a table that has been in use for a
// while: statistics, and the visibility map that index-only scans rely on.
// VACUUM cannot run inside a transaction, so it goes through libpq directly.
void vacuum_analyze(const std::string& dsn) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) == CONNECTION_OK) PQclear(PQexec(conn, "VACUUM ANALYZE"));
  PQfinish(conn);
}

// Owns the folder of the SQLite data sets and every data set of the run.
class Datasets {
 public:
  Datasets() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvalis-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
    config_.DATA_DIR = dir_;
    config_.DATABASE_PATH = dir_ / "historia_clinica.db";
    config_.DATABASE_BACKEND = "sqlite";
  }
  ~Datasets() {
    sets_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // nullptr when PostgreSQL is asked for and not available.
  Dataset* get(const std::string& name, bool postgres,
               void (*fill)(CompatConnection&, std::int64_t), std::int64_t n) {
    const std::string key = (postgres ? "pg_" : "sqlite_") + name;
    auto it = sets_.find(key);
    if (it != sets_.end()) return &it->second;

    Dataset d;
    if (postgres) {
      auto dsn = pg_dsn();
      if (!dsn) return nullptr;
      const std::string schema = "bench_" + name;
      get_postgresql_connection(*dsn, [&](CompatConnection& conn) {
        conn.execute("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
        conn.execute("CREATE SCHEMA " + schema);
      });
      d.db = std::make_unique<ClinicalDb>(config_);
      d.target = DbTarget::none().with_dsn(dsn_for_schema(*dsn, schema));
    } else {
      d.db = std::make_unique<ClinicalDb>(config_, dir_ / (name + ".db"));
      d.target = DbTarget::none();
    }
    d.patients = std::make_unique<PatientRecords>(*d.db);
    d.appointments = std::make_unique<AppointmentRecords>(*d.db);
    d.db->get_connection(d.target, [&](CompatConnection& conn) {
      fill(conn, n);
      // The raw rows lack the folded search columns: the schema upgrade's
      // fill gives them, as it does for a database of an older version.
      ClinicalDb::fill_search_columns(conn);
      ClinicalDb::ensure_indexes(conn);
    });
    if (postgres) {
      vacuum_analyze(*d.target.dsn);
    } else {
      // The bulk load sits in the WAL, whose pages are read with a system
      // call each instead of through the memory map: checkpointed, as a
      // file in use for a while would be.
      d.db->get_connection(d.target, [](CompatConnection& conn) {
        sqlite3_wal_checkpoint_v2(conn.sqlite_handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                  nullptr, nullptr);
      });
    }
    return &sets_.emplace(key, std::move(d)).first->second;
  }

 private:
  std::filesystem::path dir_;
  Config config_;
  std::map<std::string, Dataset> sets_;
};

Datasets& datasets() {
  static Datasets sets;
  return sets;
}

std::string numbered(const char* prefix, std::int64_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%06lld", prefix, static_cast<long long>(i));
  return buf;
}

// Consultation records of one doctor, spread over a year of times.
void fill_records(CompatConnection& conn, std::int64_t n, bool many_patients) {
  const std::string texto(240, 'x');
  std::vector<DbParams> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t p = many_patients ? i : i % kFewPatients;
    char fecha[32];
    std::snprintf(fecha, sizeof fecha, "2025-%02lld-%02lld %02lld:%02lld:%02lld",
                  static_cast<long long>(1 + (i / 28 / 24) % 12),
                  static_cast<long long>(1 + (i / 24) % 28), static_cast<long long>(i % 24),
                  static_cast<long long>((i / 7) % 60), static_cast<long long>(i % 60));
    rows.push_back({numbered("Paciente ", p), numbered("30", p), numbered("11-", p),
                    numbered("p", p) + "@correo.com", texto, texto, texto, fecha, "dra"});
  }
  conn.cursor().executemany(
      "INSERT INTO historia_clinica (nombre, nro_id, contacto, email, motivo, historia_actual, "
      "diagnostico, fecha_registro, usuario) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      rows);
}

void fill_few(CompatConnection& conn, std::int64_t n) { fill_records(conn, n, false); }
void fill_many(CompatConnection& conn, std::int64_t n) { fill_records(conn, n, true); }

void fill_turnos(CompatConnection& conn, std::int64_t n) {
  std::vector<DbParams> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t day = i % kTurnosDias;
    char fecha[16];
    std::snprintf(fecha, sizeof fecha, "%04lld-%02lld-%02lld",
                  static_cast<long long>(2026 + day / 336),
                  static_cast<long long>(1 + day / 28 % 12), static_cast<long long>(1 + day % 28));
    char hora[8];
    const std::int64_t slot = (i / kTurnosDias) % 49;
    std::snprintf(hora, sizeof hora, "%02lld:%02lld", static_cast<long long>(8 + slot / 4),
                  static_cast<long long>(slot % 4 * 15));
    rows.push_back({numbered("Paciente ", i), fecha, hora, "pendiente", i % 3 == 0 ? "dra" : "dr",
                    "recepcion"});
  }
  conn.cursor().executemany(
      "INSERT INTO turnos (paciente_nombre, fecha, hora, estado, medico, created_by) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      rows);
}

Dataset* records_for(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const bool many = state.range(1) == 1;
  const std::int64_t n = state.range(2);
  const std::string name = std::string(many ? "many_" : "few_") + std::to_string(n);
  Dataset* d = datasets().get(name, postgres, many ? fill_many : fill_few, n);
  if (d == nullptr) state.SkipWithError("ORVALIS_TEST_PG_DSN is not set");
  return d;
}

// Reads the data set's whole patient list with `read(dataset, is_admin)`
// on every iteration and counts its rows (freeing the list timed apart).
template <typename Read>
void whole_list(benchmark::State& state, Read read) {
  Dataset* d = records_for(state);
  if (d == nullptr) return;
  const bool admin = state.range(3) == 1;
  const std::size_t rows = bench::time_reads(state, [&] { return read(*d, admin); });
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_GetAllPacientes(benchmark::State& state) {
  whole_list(state, [](Dataset& d, bool admin) {
    return d.patients->get_all_pacientes(d.target, "dra", admin);
  });
}
BENCHMARK(BM_GetAllPacientes)
    ->ArgNames({"pg", "many", "records", "admin"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The same list read into the fixed summary shape instead of records.
void BM_ResumenesPacientes(benchmark::State& state) {
  whole_list(state, [](Dataset& d, bool admin) {
    return d.patients->get_resumenes_pacientes(d.target, "dra", admin);
  });
}
BENCHMARK(BM_ResumenesPacientes)
    ->ArgNames({"pg", "many", "records", "admin"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// One page of the listing with the list's length, as the administration
// dashboard asks for it: the first page, or one at the end.
void BM_PacientesPagina(benchmark::State& state) {
  Dataset* d = records_for(state);
  if (d == nullptr) return;
  const bool admin = state.range(3) == 1;
  const std::int64_t desde = state.range(4) == 0 ? 0 : state.range(2) - 50;
  std::int64_t total = 0;
  for (auto _ : state) {
    auto pagina = d->patients->get_pacientes_pagina(d->target, "dra", admin, "activo", desde, 50);
    total = pagina.total;
    benchmark::DoNotOptimize(pagina);
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_PacientesPagina)
    ->ArgNames({"pg", "many", "records", "admin", "end"})
    ->ArgsProduct({{0, 1}, {1}, {1000, 10000, 100000}, {1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The floor under the listing: every record's summary columns read through
// the layer (cursor, rows, plain mappings), with no choice of the current
// record and no ordering.
void BM_LecturaResumenes(benchmark::State& state) {
  Dataset* d = records_for(state);
  if (d == nullptr) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = d->db->get_connection(d->target, [](CompatConnection& conn) {
      CompatCursor cur = conn.execute(
          "SELECT nombre, nro_id, fecha_nac, sexo, contacto, email, direccion, "
          "contacto_familiar, num_afiliado, fecha_registro AS ultima_consulta "
          "FROM historia_clinica WHERE usuario = ?",
          {"dra"});
      return to_records(cur.fetchall());
    });
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LecturaResumenes)
    ->ArgNames({"pg", "many", "records"})
    ->ArgsProduct({{0, 1}, {1}, {100000}})
    ->Unit(benchmark::kMillisecond);

void BM_SearchPacientes(benchmark::State& state) {
  Dataset* d = records_for(state);
  if (d == nullptr) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = d->patients->search_pacientes(d->target, "Paciente 00001", "dra");
    rows = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SearchPacientes)
    ->ArgNames({"pg", "many", "records"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1000, 10000, 100000}})
    ->Unit(benchmark::kMillisecond);

// One use of the data set's database that only opens it and asks nothing
// of its tables: what every use above pays apart from its statements (on
// PostgreSQL a new server process and its login).
void BM_UsoVacio(benchmark::State& state) {
  Dataset* d = records_for(state);
  if (d == nullptr) return;
  for (auto _ : state) {
    d->db->get_connection(d->target, [](CompatConnection& conn) { conn.execute("SELECT 1"); });
  }
}
BENCHMARK(BM_UsoVacio)
    ->ArgNames({"pg", "many", "records"})
    ->ArgsProduct({{0, 1}, {1}, {1000, 10000, 100000}})
    ->Unit(benchmark::kMillisecond);

// What a Spanish speaker types: lower case, an accent the names lack. Case
// and accents are folded, so it finds what "Paciente 00001" finds.
void BM_SearchPacientesPlegado(benchmark::State& state) {
  Dataset* d = records_for(state);
  if (d == nullptr) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = d->patients->search_pacientes(d->target, "pacíente 00001", "dra");
    rows = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SearchPacientesPlegado)
    ->ArgNames({"pg", "many", "records"})
    ->ArgsProduct({{0, 1}, {0, 1}, {100000}})
    ->Unit(benchmark::kMillisecond);

// The schema upgrade's fill of the search columns over a database of an
// older version: 100 000 records, timed once.
void BM_FillSearchColumns(benchmark::State& state) {
  Dataset* d = records_for(state);
  if (d == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    d->db->get_connection(d->target, [](CompatConnection& conn) {
      conn.execute("UPDATE historia_clinica SET nombre_plegado = NULL");
    });
    state.ResumeTiming();
    d->db->get_connection(d->target,
                          [](CompatConnection& conn) { ClinicalDb::fill_search_columns(conn); });
  }
}
BENCHMARK(BM_FillSearchColumns)
    ->ArgNames({"pg", "many", "records"})
    ->ArgsProduct({{0, 1}, {1}, {100000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void fill_nothing(CompatConnection&, std::int64_t) {}

// Drops from the data set the triggers of PostgreSQL's search rows
// (sin >= 1), of the administrator's summaries (sin >= 2) and of the
// markers (sin >= 3), to time the writes without them.
void quitar_disparadores(Dataset& d, bool postgres, std::int64_t sin) {
  d.db->get_connection(d.target, [&](CompatConnection& conn) {
    std::vector<std::string> quitar;
    if (sin >= 1 && postgres)
      quitar = {"hc_hallazgos_alta", "hc_hallazgos_baja", "hc_hallazgos_cambio"};
    if (sin >= 2) {
      for (const char* t : {"hc_resumen_alta", "hc_resumen_baja", "hc_resumen_cambio"})
        quitar.emplace_back(t);
    }
    if (sin >= 3) {
      for (const char* t : {"hc_actual_alta", "hc_actual_baja", "hc_actual_cambio"})
        quitar.emplace_back(t);
    }
    for (const std::string& t : quitar) {
      conn.execute("DROP TRIGGER IF EXISTS " + t + (postgres ? " ON historia_clinica" : ""));
    }
  });
}

// Times `escribir(conn)` writing `altas` new patients into an empty table,
// with the schema's triggers as they are (second argument 0) or without
// some of them (1 to 3, see quitar_disparadores). Each iteration starts
// from an empty table.
template <typename Escribir>
void tiempo_de_altas(benchmark::State& state, std::int64_t altas, Escribir escribir) {
  const bool postgres = state.range(0) == 1;
  const std::int64_t sin = state.range(1);
  Dataset* d = datasets().get("alta_" + std::to_string(sin), postgres, fill_nothing, 0);
  if (d == nullptr) {
    state.SkipWithError("ORVALIS_TEST_PG_DSN is not set");
    return;
  }
  quitar_disparadores(*d, postgres, sin);
  for (auto _ : state) {
    state.PauseTiming();
    d->db->get_connection(d->target, [](CompatConnection& conn) {
      conn.execute("DELETE FROM historia_clinica");
      conn.execute("DELETE FROM resumen_pacientes");
      if (conn.current_backend() == Backend::kPostgresql)
        conn.execute("DELETE FROM hallazgos_pacientes");
    });
    state.ResumeTiming();
    d->db->get_connection(d->target, escribir);
  }
  state.counters["rows"] = static_cast<double>(altas);
}

// Writing 20 000 new patients in one statement, as an import does: what
// keeping the markers, the summaries and the search rows costs a bulk
// write.
void BM_AltaMasiva(benchmark::State& state) {
  constexpr std::int64_t kAltas = 20000;
  tiempo_de_altas(state, kAltas, [](CompatConnection& conn) {
    conn.execute(
        "INSERT INTO historia_clinica (nombre, nro_id, contacto, motivo, fecha_registro, "
        "usuario) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < "
        "?) SELECT 'Alta ' || i, '30' || i, '11-' || i, 'Control', '2025-06-01 10:00:00', 'dra' "
        "FROM n",
        {kAltas});
  });
}
// 2 000 new patients written one statement each, as the program writes
// them, in one transaction.
void BM_AltasSueltas(benchmark::State& state) {
  constexpr std::int64_t kAltas = 2000;
  std::vector<DbParams> filas;
  for (std::int64_t i = 0; i < kAltas; ++i) {
    filas.push_back({numbered("Suelta ", i), numbered("30", i), "2025-06-01 10:00:00"});
  }
  tiempo_de_altas(state, kAltas, [&filas](CompatConnection& conn) {
    conn.cursor().executemany(
        "INSERT INTO historia_clinica (nombre, nro_id, fecha_registro, usuario) VALUES (?, ?, ?, "
        "'dra')",
        filas);
  });
}
BENCHMARK(BM_AltasSueltas)
    ->ArgNames({"pg", "without"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AltaMasiva)
    ->ArgNames({"pg", "without"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_GetTurnosDia(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  Dataset* d = datasets().get("turnos", postgres, fill_turnos, kTurnos);
  if (d == nullptr) {
    state.SkipWithError("ORVALIS_TEST_PG_DSN is not set");
    return;
  }
  AppointmentRecords::FiltroTurnos filtro;
  filtro.fecha_desde = "2026-03-10";
  filtro.fecha_hasta = "2026-03-10";
  std::size_t rows = 0;
  for (auto _ : state) {
    auto dia = d->appointments->get_turnos(d->target, filtro);
    rows = dia.size();
    benchmark::DoNotOptimize(dia);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GetTurnosDia)->ArgName("pg")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalis
