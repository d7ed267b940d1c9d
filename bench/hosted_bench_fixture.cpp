// Fills a hosted installation for scripts/bench_hosted, then exits: the
// doctor's patients (each with a few consultations) and today's agenda in
// the PostgreSQL database `--dsn`, and one waiting-room display of clinic 1
// on that database in the data folder's tenant registry, so that the
// orvalis-server processes started afterwards on the same folder answer
// the dashboard and the feed.
//
//   hosted_bench_fixture --data DIR --dsn DSN --medico USERNAME
//                        [--pacientes N] [--turnos N]
//
// Prints "TOKEN <device token>".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "app/app.h"
#include "shell/config.h"
#include "shell/local_clock.h"

namespace {

constexpr const char* kToken = "tokenHostedBench";

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options = {{"--pacientes", "200"}, {"--turnos", "50"}};
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const char* required : {"--data", "--dsn", "--medico"}) {
    if (!options.count(required)) {
      std::cerr << "uso: hosted_bench_fixture --data DIR --dsn DSN --medico USUARIO "
                   "[--pacientes N] [--turnos N]\n";
      return 2;
    }
  }
  const std::string dsn = options["--dsn"];
  const std::string medico = options["--medico"];
  const int pacientes = std::atoi(options["--pacientes"].c_str());
  const int turnos = std::atoi(options["--turnos"].c_str());

  const orvalis::EnvLookup base = orvalis::process_env();
  orvalis::Config config = orvalis::load_config(
      orvalis::detect_running_mode(), [&](const std::string& name) -> std::optional<std::string> {
        if (name == "ORVALIS_DATA_DIR") return options["--data"];
        if (name == "DATABASE_BACKEND") return std::string("postgresql");
        if (name == "POSTGRES_DSN") return dsn;
        return base(name);
      });
  orvalis::BackgroundTasks tasks;
  auto app = orvalis::create_app(std::move(config), tasks);
  const orvalis::DbTarget target = orvalis::DbTarget::none().with_clinica("1").with_dsn(dsn);

  app->clinical_db().get_connection(target, [&](orvalis::CompatConnection& conn) {
    std::vector<orvalis::DbParams> rows;
    for (int p = 0; p < pacientes; ++p) {
      for (int c = 0; c < 3; ++c) {
        char fecha[32];
        std::snprintf(fecha, sizeof fecha, "2025-%02d-%02d %02d:%02d:00", 1 + c, 1 + p % 28,
                      p / 60 % 24, p % 60);
        rows.push_back({"Paciente " + std::to_string(p) + " Ábalos", medico,
                        std::to_string(30000000 + p), "11-4000-" + std::to_string(p),
                        "Control de rutina", "Hipertensión arterial", std::string(fecha)});
      }
    }
    conn.cursor().executemany(
        "INSERT INTO historia_clinica (nombre, usuario, nro_id, contacto, motivo, diagnostico, "
        "fecha_registro, es_solo_paciente) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
        rows);
    orvalis::ClinicalDb::fill_search_columns(conn);
  });

  orvalis::TenantRegistry& registry = app->tenant_registry();
  registry.guardar_rpi(kToken, "1", "rpi-sala", "Sala de espera", std::nullopt, dsn);
  registry.guardar_staff("1", medico, "Dra. Demo", "1", "medico");
  const std::string hoy = orvalis::local_date();
  for (int i = 0; i < turnos; ++i) {
    const int minutos = 8 * 60 + 10 * i;
    char hora[6];
    std::snprintf(hora, sizeof hora, "%02d:%02d", (minutos / 60) % 24, minutos % 60);
    const orvalis::DbRecord datos{{"paciente_nombre", "Paciente " + std::to_string(i) + " Ábalos"},
                                  {"paciente_dni", std::to_string(30000000 + i)},
                                  {"fecha", hoy},
                                  {"hora", std::string(hora)},
                                  {"motivo", "Control"},
                                  {"estado", i == 0 ? "confirmado" : "pendiente"},
                                  {"medico", medico},
                                  {"created_by", "recepcion"}};
    if (!app->appointments().crear_turno(target, datos)) return 1;
  }
  std::cout << "TOKEN " << kToken << std::endl;
  return 0;
}
