// orvalis-tv-fixture: sets up what the waiting-room browser test needs in a
// data folder that a running orvalis-server also uses, through the same
// registry and appointment operations the program runs (the server sees
// the changes on its next request).
//
//   orvalis-tv-fixture DIR dispositivo TOKEN CLINICA NOMBRE
//   orvalis-tv-fixture DIR medico CLINICA USUARIO NOMBRE CONSULTORIO
//   orvalis-tv-fixture DIR turno CLINICA PACIENTE HORA ESTADO MEDICO   (today; prints the id)
//   orvalis-tv-fixture DIR estado CLINICA ID ESTADO
//
// Exits 0 on success, 1 on a failed operation, 2 on bad arguments.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "clinical/appointment_records.h"
#include "data/clinical_db.h"
#include "data/tenant_registry.h"
#include "shell/config.h"
#include "shell/crypto_utils.h"
#include "shell/local_clock.h"

namespace {

int usage() {
  std::cerr << "uso: orvalis-tv-fixture DIR (dispositivo|medico|turno|estado) ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  const std::string& data_dir = args[0];
  const std::string& orden = args[1];
  const orvalis::EnvLookup base = orvalis::process_env();
  const orvalis::Config config = orvalis::load_config(
      orvalis::detect_running_mode(), [&](const std::string& name) -> std::optional<std::string> {
        if (name == "ORVALIS_DATA_DIR") return data_dir;
        return base(name);
      });
  orvalis::SecretSealer sealer(config.FERNET_KEY, config.DATA_DIR);
  orvalis::TenantRegistry registry(config, sealer);
  orvalis::ClinicalDb db(config);
  orvalis::AppointmentRecords turnos(db);
  auto clinica = [](const std::string& id) { return orvalis::DbTarget::none().with_clinica(id); };

  try {
    if (orden == "dispositivo" && args.size() == 5) {
      registry.guardar_rpi(args[2], args[3], args[4], args[4]);
    } else if (orden == "medico" && args.size() == 6) {
      registry.guardar_staff(args[2], args[3], args[4], args[5], "medico");
    } else if (orden == "turno" && args.size() == 7) {
      const orvalis::DbRecord datos{{"paciente_nombre", args[3]},
                                    {"fecha", orvalis::local_date()},
                                    {"hora", args[4]},
                                    {"estado", args[5]},
                                    {"medico", args[6]},
                                    {"created_by", "prueba"}};
      const std::optional<std::int64_t> id = turnos.crear_turno(clinica(args[2]), datos);
      if (!id) return 1;
      std::cout << *id << "\n";
    } else if (orden == "estado" && args.size() == 5) {
      if (!turnos.cambiar_estado_turno(clinica(args[2]), std::stoll(args[3]), args[4])) return 1;
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::cerr << "orvalis-tv-fixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
