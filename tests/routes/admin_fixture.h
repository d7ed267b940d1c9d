// Shared by the tests of the `admin` group: a real server pointed at a fake
// central account server, an administrator signed in with an API token, and
// the flash messages a request left.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_central.h"
#include "support/signed_in.h"
#include "support/test_server.h"
#include "web/http_util.h"

namespace orvalis::testing {

inline constexpr const char* kAdmin = "admin@clinica.test";
inline constexpr const char* kToken = "api-tok";

class AdminRoutesTest : public ::testing::Test {
 protected:
  AdminRoutesTest()
      : server_(TestServer::Setup{}, {{"CENTRAL_SERVER_URL", central_.base_url()}}),
        admin_(server_.client()) {
    sign_in_as(admin_, server_.app(), kAdmin, "admin", "1", {{"central_token", kToken}});
    // The clinic's users, unless a test says otherwise.
    central_.reply_json("GET", "/api/clinicas/1/usuarios", 200,
                        {{"success", true}, {"usuarios", nlohmann::json::array()}});
  }

  App& app() { return server_.app(); }

  // The flash messages waiting in the client's session, as (category, text).
  std::vector<std::pair<std::string, std::string>> flashes() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto cookie = admin_.cookie("session");
    if (!cookie) return out;
    for (const FlashMessage& f : app().sessions().decode(*cookie).peek_flashes()) {
      out.emplace_back(f.category, f.message);
    }
    return out;
  }
  // Exactly one flash message waits, with this category and text.
  void expect_flash(const std::string& category, const std::string& text) {
    const auto f = flashes();
    ASSERT_EQ(f.size(), 1u) << (f.empty() ? std::string("none") : f.back().second);
    EXPECT_EQ(f[0].first, category);
    EXPECT_EQ(f[0].second, text);
  }
  // Requests that reached the central server, but for the user listing.
  std::vector<FakeCentral::Received> operations() {
    std::vector<FakeCentral::Received> out;
    for (auto& r : central_.received()) {
      if (!(r.method == "GET" && r.path.ends_with("/usuarios"))) out.push_back(std::move(r));
    }
    return out;
  }

  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // Text as the templates escape it.
  static std::string escaped(const std::string& text) {
    std::string out = html_escape(text);
    for (auto p = out.find("&#39;"); p != std::string::npos; p = out.find("&#39;", p)) {
      out.replace(p, 5, "&apos;");
    }
    return out;
  }

  FakeCentral central_;
  TestServer server_;
  HttpClient admin_;
};

}  // namespace orvalis::testing
