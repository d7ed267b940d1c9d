// What the device feed keeps between polls, over real stores on both
// backends and a clock of the test's own: a change made in this process
// shows in the next answer, one made by another process (another set of
// stores on the same databases, as a second app server has) once the kept
// answer is past its age, and a revoked device is refused within the token
// bound.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clinical/waiting_room_feed.h"
#include "records_fixture.h"
#include "shell/fernet.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kHoy = "2026-12-21";
constexpr const char* kSala = "tokenSalaEspera1";
constexpr const char* kPasillo = "tokenPasillo0001";

// Another app server on the same data folder and databases: stores of its
// own, so none of its writes is counted by the feed under test.
struct OtroProceso {
  OtroProceso(const Config& config, SecretSealer& sealer)
      : db(config), appointments(db), patients(db), registry(config, sealer) {}
  ClinicalDb db;
  AppointmentRecords appointments;
  PatientRecords patients;
  TenantRegistry registry;
};

class WaitingRoomCacheTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sealer_ = std::make_unique<SecretSealer>(Fernet::generate_key(), data_dir());
    registry_ = std::make_unique<TenantRegistry>(config(), *sealer_);
    if (is_pg()) dsn_ = pg_dsn();
    registry_->guardar_rpi(kSala, "1", "rpi-01", "Sala de espera", std::nullopt, dsn_);
    registry_->guardar_rpi(kPasillo, "1", "rpi-02", "Pasillo", std::nullopt, dsn_);
    CacheFeed cache;
    cache.reloj = [this] { return ahora_; };
    feed_ = std::make_unique<WaitingRoomFeed>(*registry_, appointments(), false, cache);
    otro_ = std::make_unique<OtroProceso>(config(), *sealer_);
  }

  DbTarget clinica() const { return DbTarget::none().with_clinica("1").with_dsn(dsn_); }

  std::int64_t turno(const AppointmentRecords& store, const std::string& nombre,
                     const std::string& hora, const std::string& estado) {
    const DbRecord datos{{"paciente_nombre", nombre},
                         {"fecha", kHoy},
                         {"hora", hora},
                         {"estado", estado},
                         {"medico", "dra.luna"}};
    return store.crear_turno(clinica(), datos).value_or(0);
  }

  Json estado(const char* token = kSala) {
    const std::optional<std::string> body = feed_->estado_dispositivo(token, kHoy);
    return body ? Json::parse(*body) : Json();
  }
  std::string llamando(const char* token = kSala) {
    const Json e = estado(token);
    return e.is_null() || e["llamando"].is_null()
               ? "<nadie>"
               : e["llamando"]["paciente_nombre"].get<std::string>();
  }

  std::chrono::steady_clock::time_point ahora_{};
  std::optional<std::string> dsn_;
  std::unique_ptr<SecretSealer> sealer_;
  std::unique_ptr<TenantRegistry> registry_;
  std::unique_ptr<WaitingRoomFeed> feed_;
  std::unique_ptr<OtroProceso> otro_;
};

TEST_P(WaitingRoomCacheTest, ChangesOfThisProcessShowAtOnce) {
  const auto ana = turno(appointments(), "Ana Paz", "09:00", "confirmado");
  ASSERT_EQ(llamando(), "Ana Paz");

  // Every kind of write that can change what a screen shows, with the clock
  // standing still: none may be hidden by the kept answer.
  const auto beto = turno(appointments(), "Beto Ruiz", "10:00", "pendiente");
  EXPECT_EQ(estado()["proximos"].size(), 1u) << "new booking";
  ASSERT_TRUE(appointments().cambiar_estado_turno(clinica(), beto, "confirmado"));
  EXPECT_EQ(llamando(), "Beto Ruiz") << "state change";
  ASSERT_TRUE(appointments().eliminar_turno(clinica(), beto));
  EXPECT_EQ(llamando(), "Ana Paz") << "deletion";
  patients().actualizar_paciente(clinica(), "Ana Paz", "dra.luna", {{"nombre", "Ana Paz Vidal"}});
  EXPECT_EQ(llamando(), "Ana Paz Vidal") << "patient renamed";
  registry_->guardar_staff("1", "dra.luna", "Dra. Luna", "3", "medico");
  EXPECT_EQ(estado()["llamando"]["medico_display"], "Dra. Luna") << "staff name";
  ASSERT_TRUE(appointments().cambiar_estado_turno(clinica(), ana, "atendido"));
  EXPECT_EQ(llamando(), "<nadie>") << "attended";
}

TEST_P(WaitingRoomCacheTest, AnotherProcessesChangeShowsOnceTheKeptAnswerIsPastItsAge) {
  turno(appointments(), "Ana Paz", "09:00", "confirmado");
  ASSERT_EQ(llamando(), "Ana Paz");
  const auto beto = turno(otro_->appointments, "Beto Ruiz", "10:00", "pendiente");
  ASSERT_TRUE(otro_->appointments.cambiar_estado_turno(clinica(), beto, "confirmado"));

  ahora_ += 999ms;
  EXPECT_EQ(llamando(), "Ana Paz");  // still the kept answer: no database read
  ahora_ += 1ms;
  EXPECT_EQ(llamando(), "Beto Ruiz");
}

TEST_P(WaitingRoomCacheTest, RevokedDeviceIsRefusedWithinTheTokenBound) {
  turno(appointments(), "Ana Paz", "09:00", "confirmado");
  ASSERT_EQ(llamando(kPasillo), "Ana Paz");
  ASSERT_EQ(llamando(kSala), "Ana Paz");

  // Revoked here: refused in the next answer.
  ASSERT_TRUE(registry_->eliminar_rpi(kPasillo));
  EXPECT_FALSE(feed_->estado_dispositivo(kPasillo, kHoy).has_value());
  EXPECT_FALSE(feed_->dispositivo(kPasillo).has_value());
  ASSERT_EQ(llamando(kSala), "Ana Paz");  // read again after this process's write

  // Revoked by another app server: refused once 2 s have passed.
  ASSERT_TRUE(otro_->registry.eliminar_rpi(kSala));
  ahora_ += 1999ms;
  EXPECT_TRUE(feed_->estado_dispositivo(kSala, kHoy).has_value());
  ahora_ += 1ms;
  EXPECT_FALSE(feed_->estado_dispositivo(kSala, kHoy).has_value());
  EXPECT_FALSE(feed_->dispositivo(kSala).has_value());

  // A device registered by another app server is let in within the bound
  // too, though its token was refused (and kept as unknown) before.
  otro_->registry.guardar_rpi(kSala, "1", "rpi-01", "Sala de espera", std::nullopt, dsn_);
  ahora_ += 2s;
  EXPECT_EQ(llamando(kSala), "Ana Paz");
}

TEST_P(WaitingRoomCacheTest, DevicesOfOneClinicShareTheKeptAnswerUnderTheirOwnNames) {
  turno(appointments(), "Ana Paz", "09:00", "confirmado");
  turno(appointments(), "Beto Ruiz", "10:00", "pendiente");
  registry_->guardar_rpi("tokenSoloLuna001", "1", "rpi-03", "", "dra.luna", dsn_);
  registry_->guardar_rpi("tokenSoloSol0001", "1", "rpi-04", "", "dr.sol", dsn_);
  // The same feed without keeping anything: what the answers must equal.
  CacheFeed nada;
  nada.edad_maxima_respuesta = 0s;
  nada.edad_maxima_dispositivo = 0s;
  WaitingRoomFeed sin_cache(*registry_, appointments(), false, nada);
  for (const char* token : {kSala, kPasillo, "tokenSoloLuna001", "tokenSoloSol0001", kSala}) {
    SCOPED_TRACE(token);
    const std::optional<std::string> esperado = sin_cache.estado_dispositivo(token, kHoy);
    ASSERT_TRUE(esperado.has_value());
    EXPECT_EQ(feed_->estado_dispositivo(token, kHoy), esperado);
  }
  EXPECT_EQ(estado(kPasillo)["rpi_nombre"], "Pasillo");
  EXPECT_TRUE(estado("tokenSoloSol0001")["llamando"].is_null());
}

ORVALIS_BOTH_BACKENDS(WaitingRoomCacheTest);

}  // namespace
}  // namespace orvalis
