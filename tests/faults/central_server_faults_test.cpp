// The central account server gone (nothing listens) or answering only after
// the client has given up: sign-in refuses with its message and caches
// nothing, the desk's doctor list falls back to the tenant registry, and the
// rest of the server keeps answering meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "accounts/central_client.h"
#include "accounts/central_login.h"
#include "clinical/agenda.h"
#include "shell/local_clock.h"
#include "support/fake_central.h"
#include "support/signed_in.h"
#include "support/ssh_test_server.h"
#include "support/test_server.h"

namespace orvalis::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLogin = "/api/auth/login";
constexpr const char* kUsuarios = "/api/clinicas/1/usuarios";

// Just past the client's own time-out: the answer comes, but too late.
template <typename Client>
std::chrono::milliseconds late() {
  return Client::kTimeout + 400ms;
}

enum class Fault { kGone, kLate };

struct Case {
  const char* name;
  Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {{"gone", Fault::kGone}, {"late", Fault::kLate}};

std::string central_url(const Case& c, const FakeCentral& central) {
  if (c.fault == Fault::kGone) return "http://127.0.0.1:" + std::to_string(closed_port());
  return central.base_url();
}

// Runs `slow` on its own thread; while it waits for the central server,
// `meanwhile` runs on this one. Returns whether `slow` was still waiting
// when `meanwhile` had finished (only meaningful for a late server).
template <typename Slow, typename Meanwhile>
bool while_waiting(const FakeCentral& central, std::size_t requests_before, Slow slow,
                   Meanwhile meanwhile) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    slow();
    done = true;
  });
  while (central.count() == requests_before && !done) std::this_thread::sleep_for(5ms);
  meanwhile();
  const bool still_waiting = !done;
  t.join();
  return still_waiting;
}

class CentralSignInFault : public ::testing::TestWithParam<Case> {};

TEST_P(CentralSignInFault, RefusesWithItsMessageCachesNothingAndOtherPagesAnswer) {
  const Case c = GetParam();
  FakeCentral central;
  central.reply_late(
      "POST", kLogin, late<CentralLogin>(), 200,
      {{"success", true},
       {"user_data", {{"clinica_id", 7}, {"email", "ana@c.test"}, {"role", "medico"}}},
       {"db_credentials", {{"user", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d"}}},
       {"api_token", "tok"}});
  TestServer server({}, {{"CENTRAL_SERVER_URL", central_url(c, central)}});
  HttpClient ana = server.client();
  HttpClient other = server.client();

  HttpResponse login;
  HttpResponse page;
  const bool overlapped = while_waiting(
      central, 0,
      [&] {
        login = ana.post_form("/iniciosesion", {{"username", "ana@c.test"}, {"password", "x"}});
      },
      [&] { page = other.get("/iniciosesion"); });

  EXPECT_EQ(login.status, 200) << c.name;
  EXPECT_NE(login.body.find(std::string(kSinConexionLogin)), std::string::npos) << c.name;
  EXPECT_EQ(page.status, 200) << c.name;
  if (c.fault == Fault::kLate) {
    EXPECT_TRUE(overlapped) << "the sign-in page waited behind it";
  }
  // Not signed in, and nothing of the late answer was kept.
  EXPECT_EQ(ana.get("/dashboard").status, 302) << c.name;
  EXPECT_TRUE(server.app().tenant_registry().listar_clinicas_dsn().empty()) << c.name;
  EXPECT_EQ(server.app().settings().get("primary_clinica_id"), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, CentralSignInFault, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CentralDoctorListFault : public ::testing::TestWithParam<Case> {};

// The doctor list the desk page hands to its script.
json medicos(HttpClient& client) {
  const HttpResponse page = client.get("/turnero");
  EXPECT_EQ(page.status, 200);
  const std::string marca = "id=\"datos-turnero\">";
  const auto inicio = page.body.find(marca);
  if (inicio == std::string::npos) return nullptr;
  const auto fin = page.body.find("</script>", inicio);
  return json::parse(
      page.body.substr(inicio + marca.size(), fin - inicio - marca.size()))["medicos"];
}

TEST_P(CentralDoctorListFault, TheRegistryAnswersAndTheDeskKeepsBooking) {
  const Case c = GetParam();
  FakeCentral central;
  central.reply_late(
      "GET", kUsuarios, late<CentralClient>(), 200,
      {{"success", true},
       {"usuarios", {{{"email", "tarde@c.test"}, {"role", "medico"}, {"display_name", "Tarde"}}}}});
  TestServer server({}, {{"CENTRAL_SERVER_URL", central_url(c, central)}});
  server.app().tenant_registry().guardar_staff("1", "bruno@c.test", "Dr. Bruno", std::nullopt,
                                               "medico");
  HttpClient desk = server.client();
  sign_in_as(desk, server.app(), "sec@c.test", "admin", "1", {{"central_token", "tok"}});
  HttpClient doctor = server.client();
  sign_in_as(doctor, server.app(), "bruno@c.test", "medico");

  json lista;
  HttpResponse dashboard;
  const bool overlapped = while_waiting(
      central, 0, [&] { lista = medicos(desk); }, [&] { dashboard = doctor.get("/dashboard"); });

  EXPECT_EQ(lista, (json{{"bruno@c.test", "Dr. Bruno"}})) << c.name;
  EXPECT_EQ(dashboard.status, 200) << c.name;
  if (c.fault == Fault::kLate) {
    EXPECT_TRUE(overlapped) << "the doctor's page waited behind it";
  }
  EXPECT_FALSE(server.app().tenant_registry().obtener_staff("1", "tarde@c.test").has_value());

  // The booking checks the doctor against the same list; a late server
  // would make it wait as long again, a refusing one falls back the same way.
  central.reply_json("GET", kUsuarios, 503, {{"success", false}});
  central.release();
  const HttpResponse booked =
      desk.post_form("/turnero/nuevo", {{"paciente_nombre", "Eva"},
                                        {"fecha", sumar_dias(local_date(), 1)},
                                        {"hora", "10:00"},
                                        {"medico", "bruno@c.test"}});
  EXPECT_EQ(booked.status, 302) << c.name;
  const auto avisos =
      server.app().sessions().decode(desk.cookie("session").value_or("")).peek_flashes();
  ASSERT_FALSE(avisos.empty()) << c.name;
  EXPECT_EQ(avisos.back().category, "success") << avisos.back().message;
}

INSTANTIATE_TEST_SUITE_P(Faults, CentralDoctorListFault, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalis::testing
