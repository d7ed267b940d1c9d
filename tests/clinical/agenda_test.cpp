// The desk's agenda on a fixed clock: the next free slot from now on and the
// day's columns with their free slots, on both backends.
#include "clinical/agenda.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clinical/records_fixture.h"
#include "shell/http_client.h"

namespace orvalis {
namespace {

constexpr char kHoy[] = "2030-01-10";

class AgendaTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sealer_ = std::make_unique<SecretSealer>(config().DATA_DIR);
    registro_ = std::make_unique<TenantRegistry>(config(), *sealer_);
    cuentas_ = std::make_unique<AuthService>(config(), *sealer_, log_);
    // Never reached: no desk user here signed in through the server.
    central_ = std::make_unique<CentralClient>(http_, "http://127.0.0.1:9", log_);
    agenda_ = std::make_unique<Agenda>(
        appointments(), patients(), *cuentas_, *registro_, *central_, log_,
        Agenda::Reloj{[] { return std::string(kHoy); }, [this] { return ahora_; }});
  }

  UsuarioAgenda usuario(const std::string& username, const std::string& role) const {
    return {username, role, std::nullopt, "1", std::nullopt, target()};
  }
  void turno(const std::string& medico, const std::string& fecha, const std::string& hora,
             const std::string& estado = "pendiente") {
    ASSERT_TRUE(appointments().crear_turno(target(), {{"paciente_nombre", "Paz"},
                                                      {"fecha", fecha},
                                                      {"hora", hora},
                                                      {"medico", medico},
                                                      {"estado", estado}}));
  }
  std::string proximo(const UsuarioAgenda& u, const std::string& medico = "",
                      const std::vector<std::string>& medicos = {}) const {
    const auto libre = agenda_->proximo_libre(u, medico, medicos);
    return libre ? libre->fecha + " " + libre->hora + " " + libre->medico : "ninguno";
  }

  std::string ahora_ = "19:50";
  std::ostringstream salida_;
  Logger log_{salida_};
  HttpClient http_;
  std::unique_ptr<SecretSealer> sealer_;
  std::unique_ptr<TenantRegistry> registro_;
  std::unique_ptr<AuthService> cuentas_;
  std::unique_ptr<CentralClient> central_;
  std::unique_ptr<Agenda> agenda_;
};

TEST_P(AgendaTest, NextFreeSlotStartsNowAndPassesOverHeldSlots) {
  const UsuarioAgenda ana = usuario("ana", "medico");
  EXPECT_EQ(proximo(ana), "2030-01-10 20:00 ana");
  turno("ana", kHoy, "20:00");
  turno("ana", "2030-01-11", "08:00", "cancelado");
  turno("otro", "2030-01-11", "08:00");
  EXPECT_EQ(proximo(ana), "2030-01-11 08:00 ana");
  turno("ana", "2030-01-11", "08:00", "atendido");
  EXPECT_EQ(proximo(ana, "otro"), "2030-01-11 08:15 ana");  // a doctor's own agenda only
  ahora_ = "20:01";
  turno("ana", "2030-01-11", "08:15");
  EXPECT_EQ(proximo(ana), "2030-01-11 08:30 ana");
}

TEST_P(AgendaTest, NextFreeSlotOfTheClinicTakesTheFirstFreeDoctorInListOrder) {
  const UsuarioAgenda admin = usuario("root", "admin");
  for (const char* m : {"a", "b"}) turno(m, kHoy, "20:00");
  turno("a", "2030-01-11", "08:00");
  EXPECT_EQ(proximo(admin, "", {"a", "b"}), "2030-01-11 08:00 b");
  EXPECT_EQ(proximo(admin, "", {"b", "a"}), "2030-01-11 08:00 b");
  EXPECT_EQ(proximo(admin, "a", {"a", "b"}), "2030-01-11 08:15 a");
  // No doctor to choose: a slot nobody holds.
  EXPECT_EQ(proximo(admin), "2030-01-11 08:15 ");
}

TEST_P(AgendaTest, DayShowsTheScopeOrEveryDoctorWithTheSlotsStillFree) {
  ahora_ = "19:20";
  turno("a", kHoy, "19:30");
  turno("a", kHoy, "19:45", "cancelado");
  turno("c", kHoy, "09:00");
  turno("", kHoy, "10:00");
  turno("a", "2030-01-09", "10:00");

  const auto propio = agenda_->dia(usuario("a", "medico"), kHoy, {"b"});
  ASSERT_EQ(propio.size(), 1u);
  EXPECT_EQ(propio[0].medico, "a");
  EXPECT_EQ(propio[0].turnos.size(), 2u);
  EXPECT_EQ(propio[0].libres, (std::vector<std::string>{"19:45", "20:00"}));

  const auto clinica = agenda_->dia(usuario("root", "admin"), kHoy, {"b", "a"});
  std::vector<std::string> medicos;
  for (const ColumnaDia& c : clinica) medicos.push_back(c.medico);
  EXPECT_EQ(medicos, (std::vector<std::string>{"b", "a", "c", ""}));
  EXPECT_EQ(clinica[0].libres, (std::vector<std::string>{"19:30", "19:45", "20:00"}));
  EXPECT_TRUE(clinica[3].libres.empty());  // appointments without a doctor

  const auto pasado = agenda_->dia(usuario("a", "medico"), "2030-01-09", {});
  ASSERT_EQ(pasado.size(), 1u);
  EXPECT_EQ(pasado[0].turnos.size(), 1u);
  EXPECT_TRUE(pasado[0].libres.empty());
}

ORVALIS_BOTH_BACKENDS(AgendaTest);

}  // namespace
}  // namespace orvalis
