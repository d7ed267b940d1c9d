#include "admin/update_checker.h"

#include <algorithm>
#include <limits>

#include "shell/text_util.h"

namespace orvalis {
namespace {

// The reply's value under `key` when it is text, trimmed; else "".
std::string texto(const nlohmann::json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return {};
  return strip(it->get<std::string>());
}

bool es_direccion_web(std::string_view url) {
  const std::string lower = lower_ascii(url.substr(0, 8));
  return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
}

}  // namespace

std::vector<std::uint64_t> _parse_version(std::string_view version) {
  const std::string trimmed = strip(version);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> key;
  std::uint64_t piece = 0;
  auto close = [&] {
    key.push_back(piece);
    piece = 0;
  };
  for (const char c : trimmed) {
    if (c == '.') {
      close();
    } else if (c >= '0' && c <= '9') {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      piece = piece > (kMax - digit) / 10 ? kMax : piece * 10 + digit;
    }
  }
  close();
  return key;
}

bool version_mas_nueva(std::string_view published, std::string_view installed) {
  const auto a = _parse_version(published);
  const auto b = _parse_version(installed);
  // Lexicographic order is exactly the rule: first difference, else the
  // shorter key is the smaller.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

nlohmann::json ResultadoActualizacion::to_json() const {
  return {{"hay_actualizacion", hay_actualizacion},
          {"version_actual", version_actual},
          {"version_nueva", version_nueva},
          {"url", url}};
}

UpdateChecker::UpdateChecker(const HttpClient& http, std::string central_url,
                             std::string app_version, std::string update_repo)
    : http_(http),
      central_url_(std::move(central_url)),
      app_version_(std::move(app_version)),
      update_repo_(std::move(update_repo)) {}

std::optional<ResultadoActualizacion> UpdateChecker::verificar_actualizacion() const {
  HttpRequest req = HttpRequest::make("GET", central_url_ + "/api/version/latest", kTimeout);
  // The administrator's page asks in the background; still, a server that
  // trickles bytes must not hold the request thread past the time-out.
  req.total_timeout = kTimeout;
  const HttpResult result = http_.send(req);
  if (!result.has_reply() || result.reply().status != 200) return std::nullopt;
  const std::optional<nlohmann::json> reply = result.reply().json_object();
  if (!reply) return std::nullopt;
  std::string version = texto(*reply, "version");
  if (version.empty()) return std::nullopt;

  ResultadoActualizacion r;
  r.hay_actualizacion = version_mas_nueva(version, app_version_);
  r.version_actual = app_version_;
  r.version_nueva = std::move(version);
  r.url = texto(*reply, "download_url");
  // The address becomes a link on the administrator's page: only a web
  // address is taken, never a script ("javascript:...") or another scheme.
  if (!es_direccion_web(r.url)) r.url.clear();
  if (r.url.empty())
    r.url = std::string(kCodeHostingBase) + "/" + update_repo_ + "/releases/latest";
  return r;
}

}  // namespace orvalis
