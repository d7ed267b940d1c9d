// Building the waiting-room feed from a day's appointments, without a
// database: who is called, who comes next, the doctors' names and rooms,
// and what the public screens must not receive.
#include "clinical/waiting_room_feed.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvalis {
namespace {

using Json = nlohmann::ordered_json;

// An appointment row with the columns of `turnos`, in the store's order.
DbRecord turno(std::int64_t id, const std::string& hora, const std::string& estado,
               const std::string& medico = "dra.luna", const std::string& nombre = "") {
  // The contact fields and observaciones hold text in every row built here, so a test that finds
  // null in them knows the feed blanked them. An empty nombre is filled from the id, so turno(7,
  // ...) belongs to "Paciente 7".
  return DbRecord{{"id", id},
                  {"paciente_nombre", nombre.empty() ? "Paciente " + std::to_string(id) : nombre},
                  {"paciente_dni", "30111222"},
                  {"paciente_telefono", "011 4444-5555"},
                  {"paciente_email", "p@example.com"},
                  {"fecha", "2026-12-21"},
                  {"hora", hora},
                  {"motivo", "Control"},
                  {"estado", estado},
                  {"tipo_consulta", "verde"},
                  {"medico", medico},
                  {"observaciones", "Alergia a la penicilina"},
                  {"created_by", "recepcion"},
                  {"created_at", "2026-12-20 10:00:00"},
                  {"updated_at", nullptr}};
}

// A doctor directory that counts its lookups.
struct Directorio {
  std::map<std::string, MedicoInfo> medicos;
  // Counts calls, not usernames: one call asking for two doctors adds 1 here and two entries to
  // pedidos.
  int llamadas = 0;
  std::vector<std::string> pedidos;  // every username asked for

  // The returned callable keeps a pointer to this object, so the Directorio must outlive the feed
  // call that uses it.
  MedicoLookup lookup() {
    return [this](const std::vector<std::string>& usernames) {
      ++llamadas;
      std::vector<MedicoInfo> out;
      for (const std::string& u : usernames) {
        pedidos.push_back(u);
        auto it = medicos.find(u);
        // An unregistered doctor still gets an entry, with the username as display name and no
        // room. The answer therefore has one entry per username, in the order asked.
        out.push_back(it != medicos.end() ? it->second : MedicoInfo{u, std::nullopt});
      }
      return out;
    };
  }
};

// Keeps the list's order, so comparing the result checks the sorting as well as the selection.
std::vector<std::int64_t> ids(const Json& lista) {
  std::vector<std::int64_t> out;
  for (const auto& t : lista) out.push_back(t["id"].get<std::int64_t>());
  return out;
}

TEST(WaitingRoomFeedTest, SelectsTheCalledAndTheNextFive) {
  // An empty llamando means the feed must say that nobody is being called.
  struct Caso {
    const char* nombre;
    std::vector<DbRecord> turnos;
    std::optional<std::int64_t> llamando;
    std::vector<std::int64_t> proximos;
  };
  const std::vector<Caso> casos = {
      {"nothing today", {}, std::nullopt, {}},
      // The store's hour order decides, not which was confirmed last.
      {"latest confirmed hour is called",
       {turno(2, "09:00", "confirmado"), turno(1, "10:00", "confirmado")},
       1,
       {}},
      {"same hour: the last in the store's order",
       {turno(5, "10:00", "confirmado"), turno(6, "10:00", "confirmado")},
       6,
       {}},
      {"seven pending: the five earliest",
       {turno(1, "08:00", "pendiente"), turno(2, "08:30", "pendiente"),
        turno(3, "09:00", "pendiente"), turno(4, "09:30", "pendiente"),
        turno(5, "10:00", "pendiente"), turno(6, "10:30", "pendiente"),
        turno(7, "11:00", "pendiente")},
       std::nullopt,
       {1, 2, 3, 4, 5}},
      {"attended, cancelled and unknown states are left out",
       {turno(1, "08:00", "atendido"), turno(2, "09:00", "cancelado"),
        turno(3, "10:00", "en espera"), turno(4, "11:00", "CONFIRMADO")},
       std::nullopt,
       {}},
      {"pending sorted by hour as text, equal hours in order",
       {turno(1, "10:00:00", "pendiente"), turno(2, "09:00:00", "pendiente"),
        turno(3, "09:00:00", "pendiente"), turno(4, "08:00", "confirmado")},
       4,
       {2, 3, 1}},
  };
  for (const Caso& c : casos) {
    // The expectations below are non-fatal and the loop goes on after a failure, so the trace is
    // what tells which case failed.
    SCOPED_TRACE(c.nombre);
    Directorio dir;
    const Json feed = procesar_turnos_estado(c.turnos, dir.lookup(), {});
    if (c.llamando) {
      EXPECT_EQ(feed["llamando"]["id"], *c.llamando);
    } else {
      // The key must exist even when nobody is called: feed is const, and operator[] on a const
      // JSON object requires the key to be present.
      EXPECT_TRUE(feed["llamando"].is_null());
    }
    EXPECT_EQ(ids(feed["proximos"]), c.proximos);
    // With default options there is no device name, and the key is left out rather than set to
    // null.
    EXPECT_FALSE(feed.contains("rpi_nombre"));
  }
}

TEST(WaitingRoomFeedTest, AddsDoctorInformationLookingEachDoctorUpOnce) {
  Directorio dir;
  // Only dra.luna is registered, so dr.sol goes through the fallback in lookup().
  dir.medicos["dra.luna"] = {"Dra. Luna", "3"};
  // Appointment 1 is the called one and 2 to 5 become proximos[0] to proximos[3]. Index 1 is
  // therefore appointment 3 (dr.sol) and index 3 is appointment 5, which has no doctor.
  std::vector<DbRecord> turnos = {
      turno(1, "08:00", "confirmado", "dra.luna"), turno(2, "08:30", "pendiente", "dra.luna"),
      turno(3, "09:00", "pendiente", "dr.sol"),    turno(4, "09:30", "pendiente", "dr.sol"),
      turno(5, "10:00", "pendiente", ""),          turno(6, "11:00", "atendido", "dr.nube")};
  const Json feed = procesar_turnos_estado(turnos, dir.lookup(), {});

  EXPECT_EQ(feed["llamando"]["medico_display"], "Dra. Luna");
  EXPECT_EQ(feed["llamando"]["consultorio"], "3");
  EXPECT_EQ(feed["proximos"][1]["medico_display"], "dr.sol");
  EXPECT_TRUE(feed["proximos"][1]["consultorio"].is_null());
  EXPECT_TRUE(feed["proximos"][3]["medico_display"].is_null());  // no doctor
  EXPECT_TRUE(feed["proximos"][3]["consultorio"].is_null());
  // One lookup for the doctors shown, each once; none for an appointment
  // without a doctor or for one that is not shown.
  EXPECT_EQ(dir.llamadas, 1);
  // The order counts too: the called appointment's doctor comes first, then those of the next ones
  // as they appear.
  EXPECT_EQ(dir.pedidos, (std::vector<std::string>{"dra.luna", "dr.sol"}));

  Directorio vacio;
  // The only appointment shown has no doctor, so the lookup must be skipped altogether, not called
  // with an empty list.
  procesar_turnos_estado({turno(1, "08:00", "pendiente", "")}, vacio.lookup(), {});
  EXPECT_EQ(vacio.llamadas, 0);
}

TEST(WaitingRoomFeedTest, KeepsEveryFieldInOrderAndAppendsTheDoctor) {
  Directorio dir;
  const Json feed = procesar_turnos_estado({turno(1, "08:00", "confirmado")}, dir.lookup(), {});
  std::vector<std::string> keys;
  // The order can be checked because Json is ordered_json, which iterates in insertion order; the
  // default nlohmann::json would give the keys sorted by name.
  for (const auto& [k, v] : feed["llamando"].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "paciente_nombre", "paciente_dni", "paciente_telefono", "paciente_email",
                "fecha", "hora", "motivo", "estado", "tipo_consulta", "medico", "observaciones",
                "created_by", "created_at", "updated_at", "medico_display", "consultorio"}));
  // Default options pass the private fields through unchanged, so blanking them depends on
  // sin_datos_contacto.
  EXPECT_EQ(feed["llamando"]["observaciones"], "Alergia a la penicilina");
  EXPECT_EQ(feed["llamando"]["paciente_dni"], "30111222");
}

TEST(WaitingRoomFeedTest, PublicScreensGetNullContactFieldsAndTheDeviceName) {
  Directorio dir;
  OpcionesFeed opciones;
  opciones.sin_datos_contacto = true;
  opciones.rpi_nombre = "Sala 1";
  const Json feed = procesar_turnos_estado(
      {turno(1, "08:00", "confirmado"), turno(2, "09:00", "pendiente")}, dir.lookup(), opciones);
  // The called appointment and the pending ones must both be blanked, so one of each is checked.
  for (const Json& t : {feed["llamando"], feed["proximos"][0]}) {
    for (const char* campo :
         {"paciente_dni", "paciente_telefono", "paciente_email", "observaciones"}) {
      // Blanked fields keep their key with a null value. The assertion is fatal because t is const
      // and reading an absent key from it is not allowed.
      ASSERT_TRUE(t.contains(campo)) << campo;
      EXPECT_TRUE(t[campo].is_null()) << campo;
    }
    EXPECT_EQ(t["motivo"], "Control");
  }
  EXPECT_EQ(feed["rpi_nombre"], "Sala 1");

  // An empty device name counts as none, so the key is omitted as with default options.
  opciones.rpi_nombre = "";
  EXPECT_FALSE(procesar_turnos_estado({}, dir.lookup(), opciones).contains("rpi_nombre"));
}

TEST(WaitingRoomFeedTest, PrivacyOptionShortensNamesOnTheServer) {
  Directorio dir;
  OpcionesFeed opciones;
  // The names have accents on purpose: "Á" takes two bytes in UTF-8, so cutting the surname to its
  // first byte would break the text.
  opciones.nombres_abreviados = true;
  const Json feed =
      procesar_turnos_estado({turno(1, "08:00", "confirmado", "dra.luna", "María Pérez"),
                              turno(2, "09:00", "pendiente", "dra.luna", "José Luis Álvarez")},
                             dir.lookup(), opciones);
  EXPECT_EQ(feed["llamando"]["paciente_nombre"], "María P.");
  EXPECT_EQ(feed["proximos"][0]["paciente_nombre"], "José Á.");
}

TEST(NombreAbreviadoTest, FirstNameAndSurnameInitial) {
  // Without a comma the first and last words are used, so "María José Pérez" gives "María P.".
  // With one, the surname comes first: "Pérez García, María José" takes "María" from after the
  // comma and "P" from the first surname. A single name gets no initial, and blank input gives
  // empty text.
  const std::pair<const char*, const char*> casos[] = {
      {"María Pérez", "María P."},
      {"  María   José  Pérez ", "María P."},
      {"Pérez García, María José", "María P."},
      {"Ñandú Öztürk", "Ñandú Ö."},
      {"Ana", "Ana"},
      {"Pérez,", "Pérez"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [nombre, esperado] : casos) {
    EXPECT_EQ(nombre_abreviado(nombre), esperado) << nombre;
  }
}

TEST(NombreDispositivoTest, VisibleNameThenNameThenDefault) {
  // Sets just the two names that matter, keeping an absent value (nullopt) distinct from an empty
  // one; both must be passed over.
  auto entrada = [](std::optional<std::string> nombre, std::optional<std::string> visible) {
    RpiRegistryEntry e;
    e.nombre = std::move(nombre);
    e.nombre_visible = std::move(visible);
    return e;
  };
  EXPECT_EQ(nombre_dispositivo(entrada("rpi-1", "Sala de espera")), "Sala de espera");
  EXPECT_EQ(nombre_dispositivo(entrada("rpi-1", "")), "rpi-1");
  EXPECT_EQ(nombre_dispositivo(entrada("", std::nullopt)), "Turnero TV");
  EXPECT_EQ(nombre_dispositivo(entrada(std::nullopt, std::nullopt)), "Turnero TV");
}

}  // namespace
}  // namespace orvalis
