// Appointments on both backends, including the atomic booking under
// concurrency.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "clinical/appointment_records.h"
#include "clinical/records_fixture.h"

namespace orvalis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordsTest;

class TurnosTest : public RecordsTest {
 protected:
  std::int64_t turno(const std::string& fecha, const std::string& hora, const std::string& medico,
                     const std::string& estado = "pendiente", const std::string& nombre = "P") {
    auto id = appointments().crear_turno(target(), {{"paciente_nombre", nombre},
                                                    {"fecha", fecha},
                                                    {"hora", hora},
                                                    {"medico", medico},
                                                    {"estado", estado}});
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  // The hour as the store gives it back for "HH:MM".
  std::string hora(const std::string& hhmm) const { return is_pg() ? hhmm + ":00" : hhmm; }

  static std::vector<std::int64_t> ids(const std::vector<DbRecord>& rows) {
    std::vector<std::int64_t> out;
    for (const DbRecord& r : rows) out.push_back(r["id"].as_int());
    return out;
  }
};

TEST_P(TurnosTest, BookingFillsDefaultsAndReadsBackInTheStoresShape) {
  const auto id = appointments().crear_turno(
      target(), {{"paciente_nombre", ""}, {"fecha", "2026-05-04"}, {"hora", "09:00"}});
  ASSERT_TRUE(id.has_value());
  auto t = *appointments().get_turno_by_id(target(), *id);
  EXPECT_EQ(t["fecha"], DbValue("2026-05-04"));
  EXPECT_EQ(t["hora"], DbValue(hora("09:00")));  // "09:00" vs "09:00:00"
  EXPECT_EQ(t["estado"], DbValue("pendiente"));
  EXPECT_EQ(t["tipo_consulta"], DbValue("verde"));
  EXPECT_EQ(t["medico"], DbValue(""));
  EXPECT_EQ(t["created_by"], DbValue(""));
  EXPECT_EQ(t["paciente_dni"], DbValue(""));
  EXPECT_EQ(t["created_at"].as_text().size(), 19u);
  EXPECT_FALSE(appointments().get_turno_by_id(target(), 999999).has_value());

  for (const char* falta : {"paciente_nombre", "fecha", "hora"}) {
    DbRecord datos{{"paciente_nombre", "P"}, {"fecha", "2026-05-04"}, {"hora", "09:00"}};
    datos.erase(falta);
    try {
      appointments().crear_turno(target(), datos);
      ADD_FAILURE() << "accepted without " << falta;
    } catch (const CampoRequeridoError& e) {
      EXPECT_EQ(e.campo(), falta);
    }
  }
  EXPECT_EQ(count("turnos"), 1);
}

TEST_P(TurnosTest, ListingFiltersOnlyByWhatIsGivenAndOrdersByDayAndHour) {
  const auto c = turno("2026-05-05", "08:00", "a");
  const auto b = turno("2026-05-04", "11:00", "b", "cancelado");
  const auto a = turno("2026-05-04", "09:30", "a");
  const auto d = turno("2026-05-06", "07:00", "b");

  EXPECT_THAT(ids(appointments().get_turnos(target())), ElementsAre(a, b, c, d));
  AppointmentRecords::FiltroTurnos vacio;
  vacio.medico = "";
  vacio.estado = "";
  vacio.fecha_desde = "";
  EXPECT_THAT(ids(appointments().get_turnos(target(), vacio)), ElementsAre(a, b, c, d));

  AppointmentRecords::FiltroTurnos f;
  f.fecha_desde = "2026-05-04";
  f.fecha_hasta = "2026-05-05";
  f.medico = "a";
  EXPECT_THAT(ids(appointments().get_turnos(target(), f)), ElementsAre(a, c));
  AppointmentRecords::FiltroTurnos g;
  g.estado = "cancelado";
  EXPECT_THAT(ids(appointments().get_turnos(target(), g)), ElementsAre(b));
  EXPECT_THAT(ids(appointments().get_turnos_dia(target(), "2026-05-04")), ElementsAre(a, b));
  EXPECT_THAT(appointments().get_turnos_dia(target(), "2026-05-07"), IsEmpty());
}

TEST_P(TurnosTest, OnlyACancelledAppointmentFreesItsSlot) {
  struct Case {
    const char* estado;
    bool libre;
  } cases[] = {
      {"pendiente", false}, {"confirmado", false}, {"atendido", false}, {"cancelado", true}};
  int day = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.estado);
    const std::string fecha = "2026-05-" + std::to_string(day++);
    turno(fecha, "10:00", "a", c.estado);
    EXPECT_EQ(appointments().verificar_disponibilidad(target(), fecha, "10:00", "a"), c.libre);
    EXPECT_EQ(appointments().verificar_disponibilidad(target(), fecha, "10:00"), c.libre);
    // Another doctor's agenda is not affected.
    EXPECT_TRUE(appointments().verificar_disponibilidad(target(), fecha, "10:00", "b"));
    EXPECT_TRUE(appointments().verificar_disponibilidad(target(), fecha, "10:15", "a"));
  }
}

TEST_P(TurnosTest, AnAppointmentDoesNotCollideWithItself) {
  const auto id = turno("2026-05-04", "10:00", "a");
  EXPECT_FALSE(appointments().verificar_disponibilidad(target(), "2026-05-04", "10:00", "a", 0));
  EXPECT_TRUE(appointments().verificar_disponibilidad(target(), "2026-05-04", "10:00", "a", id));
  EXPECT_TRUE(appointments().verificar_disponibilidad(target(), "2026-05-04", "10:00", "", id));
}

TEST_P(TurnosTest, HourTextMatchesExactlyOnSqliteAndAsATimeOnPostgresql) {
  turno("2026-05-04", "09:00", "a");
  EXPECT_FALSE(appointments().verificar_disponibilidad(target(), "2026-05-04", "09:00", "a"));
  EXPECT_EQ(appointments().verificar_disponibilidad(target(), "2026-05-04", "9:00", "a"), !is_pg());
  EXPECT_EQ(appointments().verificar_disponibilidad(target(), "2026-05-04", "09:00:00", "a"),
            !is_pg());
  // The same appointment reads back as "09:00" or "09:00:00", and the desk's
  // busy slot is its first five characters either way.
  auto dia = appointments().get_turnos_dia(target(), "2026-05-04");
  ASSERT_EQ(dia.size(), 1u);
  EXPECT_EQ(dia[0]["hora"].as_text().substr(0, 5), "09:00");
}

TEST_P(TurnosTest, UpdatesAnswerWhetherTheAppointmentExisted) {
  const auto id = appointments().crear_turno(target(), {{"paciente_nombre", "P"},
                                                        {"fecha", "2026-05-04"},
                                                        {"hora", "10:00"},
                                                        {"created_by", "recepcion"},
                                                        {"observaciones", "x"}});
  ASSERT_TRUE(id);
  EXPECT_TRUE(appointments().actualizar_turno(target(), *id,
                                              {{"paciente_nombre", "Q"},
                                               {"fecha", "2026-05-05"},
                                               {"hora", "11:00"},
                                               {"medico", "a"},
                                               {"estado", "confirmado"}}));
  auto t = *appointments().get_turno_by_id(target(), *id);
  EXPECT_EQ(t["paciente_nombre"], DbValue("Q"));
  EXPECT_EQ(t["hora"], DbValue(hora("11:00")));
  EXPECT_EQ(t["estado"], DbValue("confirmado"));
  EXPECT_EQ(t["observaciones"], DbValue(""));
  EXPECT_EQ(t["created_by"], DbValue("recepcion"));
  EXPECT_FALSE(t["updated_at"].is_null());
  EXPECT_THROW(
      appointments().actualizar_turno(target(), *id, {{"fecha", "2026-05-05"}, {"hora", "11:00"}}),
      CampoRequeridoError);

  EXPECT_TRUE(
      appointments().cambiar_estado_turno(target(), *id, "finalizado"));  // not validated here
  EXPECT_EQ((*appointments().get_turno_by_id(target(), *id))["estado"], DbValue("finalizado"));

  const DbRecord datos{{"paciente_nombre", "Q"}, {"fecha", "2026-05-05"}, {"hora", "11:00"}};
  EXPECT_FALSE(appointments().actualizar_turno(target(), 999999, datos));
  EXPECT_FALSE(appointments().cambiar_estado_turno(target(), 999999, "atendido"));
  EXPECT_FALSE(appointments().eliminar_turno(target(), 999999));
  EXPECT_TRUE(appointments().eliminar_turno(target(), *id));
  EXPECT_EQ(count("turnos"), 0);
}

TEST_P(TurnosTest, InvalidDayIsRefusedByPostgresqlAndKeptBySqlite) {
  const DbRecord datos{{"paciente_nombre", "P"}, {"fecha", "2026-02-30"}, {"hora", "10:00"}};
  if (is_pg()) {
    EXPECT_THROW(appointments().crear_turno(target(), datos), DbError);
    EXPECT_THROW((void)appointments().crear_turno_si_libre(target(), datos), DbError);
    EXPECT_EQ(count("turnos"), 0);
  } else {
    EXPECT_TRUE(appointments().crear_turno(target(), datos).has_value());
  }
}

TEST_P(TurnosTest, BookIfFreeWritesOnlyIntoAFreeSlot) {
  const DbRecord datos{
      {"paciente_nombre", "P"}, {"fecha", "2026-05-04"}, {"hora", "10:00"}, {"medico", "a"}};
  auto primero = appointments().crear_turno_si_libre(target(), datos);
  EXPECT_TRUE(primero.libre);
  ASSERT_TRUE(primero.id);
  auto segundo = appointments().crear_turno_si_libre(target(), datos);
  EXPECT_FALSE(segundo.libre);
  EXPECT_FALSE(segundo.id);
  EXPECT_EQ(count("turnos"), 1);

  DbRecord otro_medico = datos;
  otro_medico.set("medico", "b");
  EXPECT_TRUE(appointments().crear_turno_si_libre(target(), otro_medico).libre);
  // No doctor given: every doctor's appointments count.
  DbRecord sin_medico = datos;
  sin_medico.erase("medico");
  EXPECT_FALSE(appointments().crear_turno_si_libre(target(), sin_medico).libre);

  ASSERT_TRUE(appointments().cambiar_estado_turno(target(), *primero.id, "cancelado"));
  EXPECT_TRUE(appointments().crear_turno_si_libre(target(), datos).libre);
  EXPECT_EQ(count("turnos"), 3);
}

TEST_P(TurnosTest, MoveIfFreeKeepsItsOwnSlotAndRefusesATakenOne) {
  const auto a10 = turno("2026-05-04", "10:00", "a");
  turno("2026-05-04", "11:00", "a");
  auto mover = [&](std::int64_t id, const char* hora_nueva) {
    return appointments().mover_turno_si_libre(target(), id,
                                               {{"paciente_nombre", "P"},
                                                {"fecha", "2026-05-04"},
                                                {"hora", hora_nueva},
                                                {"medico", "a"},
                                                {"estado", "confirmado"}});
  };
  EXPECT_EQ(mover(a10, "10:00"), AppointmentRecords::MovimientoTurno::kMovido);
  EXPECT_EQ((*appointments().get_turno_by_id(target(), a10))["estado"], DbValue("confirmado"));
  EXPECT_EQ(mover(a10, "11:00"), AppointmentRecords::MovimientoTurno::kOcupado);
  EXPECT_EQ((*appointments().get_turno_by_id(target(), a10))["hora"], DbValue(hora("10:00")));
  EXPECT_EQ(mover(a10, "12:00"), AppointmentRecords::MovimientoTurno::kMovido);
  EXPECT_EQ((*appointments().get_turno_by_id(target(), a10))["hora"], DbValue(hora("12:00")));
  EXPECT_EQ(mover(999999, "13:00"), AppointmentRecords::MovimientoTurno::kNoEncontrado);
  EXPECT_EQ(count("turnos"), 2);
}

// Sixteen desks book the same slot at the same moment: exactly one wins.
// A few rounds, each on a slot of its own, widen the window a race needs.
TEST_P(TurnosTest, ConcurrentBookingsOfOneSlotLeaveExactlyOneAppointment) {
  constexpr int kThreads = 16;
  appointments().get_turnos(target());  // the tables exist before the race starts
  for (const char* hora_turno : {"10:00", "10:15", "10:30"}) {
    SCOPED_TRACE(hora_turno);
    std::latch salida(kThreads);
    std::atomic<int> reservas{0};
    std::atomic<int> rechazos{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const DbRecord datos{{"paciente_nombre", "P" + std::to_string(i)},
                             {"fecha", "2026-05-04"},
                             {"hora", hora_turno},
                             {"medico", "a"}};
        salida.arrive_and_wait();
        try {
          (appointments().crear_turno_si_libre(target(), datos).libre ? reservas : rechazos)++;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(reservas.load(), 1);
    EXPECT_EQ(rechazos.load(), kThreads - 1);
    EXPECT_FALSE(appointments().verificar_disponibilidad(target(), "2026-05-04", hora_turno, "a"));
  }
  EXPECT_EQ(count("turnos"), 3);
}

// Moves race bookings for the same slot: still one appointment in it.
TEST_P(TurnosTest, ConcurrentMovesAndBookingsIntoOneSlotLeaveOneAppointment) {
  constexpr int kThreads = 8;
  std::vector<std::int64_t> origen;
  for (int i = 0; i < kThreads; ++i) {
    origen.push_back(turno("2026-05-04", "0" + std::to_string(i) + ":00", "a"));
  }
  std::latch salida(2 * kThreads);
  std::vector<std::thread> threads;
  const DbRecord destino{
      {"paciente_nombre", "P"}, {"fecha", "2026-05-04"}, {"hora", "12:00"}, {"medico", "a"}};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      salida.arrive_and_wait();
      try {
        (void)appointments().mover_turno_si_libre(target(), origen[i], destino);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
    threads.emplace_back([&] {
      salida.arrive_and_wait();
      try {
        (void)appointments().crear_turno_si_libre(target(), destino);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  AppointmentRecords::FiltroTurnos f;
  f.fecha_desde = "2026-05-04";
  f.fecha_hasta = "2026-05-04";
  std::size_t en_destino = 0;
  for (const DbRecord& t : appointments().get_turnos(target(), f)) {
    if (t["hora"].as_text().substr(0, 5) == "12:00") ++en_destino;
  }
  EXPECT_EQ(en_destino, 1u);
}

ORVALIS_BOTH_BACKENDS(TurnosTest);

}  // namespace
}  // namespace orvalis
