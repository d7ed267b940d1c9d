// `update_checker`: whether a newer version of the program has been
// published, and where to download it. The program never replaces itself;
// the administration pages only show the answer.
//
// The latest version is named by the central account server's public
// operation GET /api/version/latest (no token): status 200 and a JSON object
// with `version` and, optionally, `download_url`.
//
// Thread safety: an UpdateChecker holds only its settings and a reference to
// the HttpClient, which must outlive it; verificar_actualizacion may run on
// any number of request threads at once. It keeps no state and caches
// nothing: each call asks the server again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/http_client.h"

namespace orvalis {

// The public code-hosting service whose latest-release page is the fallback
// download address.
inline constexpr std::string_view kCodeHostingBase = "https://github.com";

// Version key: the text trimmed and split at every "."; each piece is the
// whole number written by its decimal digits in order (other characters are
// dropped, a piece without digits is 0). "v1.10.0" -> {1, 10, 0};
// "2.0.0-beta1" -> {2, 0, 1}. A number too large for 64 bits saturates.
std::vector<std::uint64_t> _parse_version(std::string_view version);

// True when `published`'s key is greater than `installed`'s: element by
// element from the left, the first difference decides; when one key is a
// prefix of the other, the shorter is the smaller ("1.2" < "1.2.0").
bool version_mas_nueva(std::string_view published, std::string_view installed);

// A check that could be made.
struct ResultadoActualizacion {
  bool hay_actualizacion = false;
  std::string version_actual;  // APP_VERSION
  std::string version_nueva;   // the published version, trimmed
  std::string url;             // where to download it

  // {hay_actualizacion, version_actual, version_nueva, url}
  nlohmann::json to_json() const;
};

class UpdateChecker {
 public:
  static constexpr std::chrono::milliseconds kTimeout{4000};

  // `central_url` is CENTRAL_SERVER_URL (no trailing "/"), `app_version`
  // APP_VERSION, `update_repo` UPDATE_CHECK_REPO ("owner/name").
  UpdateChecker(const HttpClient& http, std::string central_url, std::string app_version,
                std::string update_repo);

  // Asks the central server for the latest version, waiting at most
  // kTimeout in all. nullopt when no check could be made: no reply, a
  // status other than 200, a body that is not a JSON object, or no
  // non-empty text `version`. `url` is the reply's text `download_url`
  // when it is an http(s) address, else
  // kCodeHostingBase/<update_repo>/releases/latest.
  // Never throws for outside causes.
  std::optional<ResultadoActualizacion> verificar_actualizacion() const;

 private:
  const HttpClient& http_;
  std::string central_url_;
  std::string app_version_;
  std::string update_repo_;
};

}  // namespace orvalis
