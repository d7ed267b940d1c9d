/*
 * Lists the clinics a user can switch to and supplies them to page rendering.
 * clinic_switcher_page_values creates one SwitcherCache and returns a callback that, for each
 * signed-in request, works out the database target, asks the cache for entries and turns them into
 * page values. The cache falls back to clinicas_del_selector when its copy is missing or stale.
 * Request threads share the cache map, which is touched only under its mutex.
 */
#include "accounts/clinic_switcher.h"

#include "accounts/request_target.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "web/http_util.h"
#include "web/templates.h"

namespace orvalis {

namespace {

constexpr std::string_view kSwitchEndpoint = "auth.switch_clinica";

// Every signed-in page shows the switcher, so its list is kept between
// changes to the clinics and memberships (AuthService::generacion_clinicas)
// instead of being read from the store on every page. The age limit covers
// changes made by another process sharing a PostgreSQL store.
constexpr std::chrono::seconds kMaxAge{30};
// Reaching this count empties the whole map before the next insert, which bounds memory without
// tracking which entry is oldest.
constexpr std::size_t kMaxCachedUsers = 1024;

class SwitcherCache {
 public:
  explicit SwitcherCache(const AuthService& auth_service) : auth_service_(auth_service) {}

  std::vector<ClinicSwitchEntry> entries(const User& user, const DbTarget& target) {
    // The admin flag and session database are in the key because either one changes which clinics
    // are listed for the same username.
    Key key{user.username, user.is_admin, target.session_db_url.value_or("")};
    const auto now = std::chrono::steady_clock::now();
    // Taken before the store is read: if a clinic changes during the read, the entry is saved
    // under the older number and the next call reads again.
    const std::uint64_t generation = auth_service_.generacion_clinicas();
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cached_.find(key);
      // Both conditions must hold: an entry 29 s old with the same generation is reused, one 30 s
      // old is read again.
      if (it != cached_.end() && it->second.generation == generation &&
          now - it->second.read_at < kMaxAge) {
        return with_active(it->second.entries, user.clinica_id);
      }
    }
    // Read outside the lock: a slow store must not hold up other pages.
    std::vector<ClinicSwitchEntry> fresh = clinicas_del_selector(auth_service_, user, target);
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_.size() >= kMaxCachedUsers) cached_.clear();
    cached_[std::move(key)] = Cached{generation, now, fresh};
    return fresh;
  }

 private:
  using Key = std::tuple<std::string, bool, std::string>;
  struct Cached {
    std::uint64_t generation;
    std::chrono::steady_clock::time_point read_at;
    std::vector<ClinicSwitchEntry> entries;
  };

  // The active clinic is the session's: the same user may be active in
  // another clinic on another computer.
  static std::vector<ClinicSwitchEntry> with_active(std::vector<ClinicSwitchEntry> entries,
                                                    const std::string& clinica_id) {
    // Works on a copy taken by value, so one session's active clinic is never written back into
    // the shared entry.
    for (auto& e : entries) e.activa = e.id == clinica_id;
    return entries;
  }

  const AuthService& auth_service_;
  std::mutex mu_;
  std::map<Key, Cached> cached_;
};

}  // namespace

std::vector<ClinicSwitchEntry> clinicas_del_selector(const AuthService& auth_service,
                                                     const User& user, const DbTarget& target) {
  std::vector<ClinicSwitchEntry> out;
  if (user.is_admin) {
    for (auto& c : auth_service.listar_clinicas(target)) {
      // Compared before the push_back below moves c.id away.
      const bool activa = c.id == user.clinica_id;
      out.push_back({std::move(c.id), std::move(c.nombre), activa});
    }
  } else {
    for (auto& m : auth_service.obtener_clinicas_usuario(user.username, target)) {
      const bool activa = m.id == user.clinica_id;
      out.push_back({std::move(m.id), std::move(m.nombre), activa});
    }
  }
  return out;
}

PageValuesProvider clinic_switcher_page_values(const AuthService& auth_service,
                                               const Router& router) {
  // Held by shared_ptr so that copies of the returned callback use the same cache and mutex; the
  // mutex makes SwitcherCache itself non-copyable.
  auto cache = std::make_shared<SwitcherCache>(auth_service);
  return [cache, &router](RequestContext& ctx, PageValue& page) {
    const User* user = ctx.current_user();
    if (user == nullptr) return;
    const DbTarget target = db_target_for(ctx.session(), user);
    const auto entries = cache->entries(*user, target);
    if (entries.empty()) return;

    // Asked on each page rather than once at creation, so a route registered after the provider
    // was built is still picked up.
    const bool has_route = router.has_endpoint(kSwitchEndpoint);
    PageValue clinicas = PageValue::list();
    clinicas.reserve(entries.size());
    PageValue selector = PageValue::object();
    for (const auto& e : entries) {
      PageValue item = PageValue::object();
      item.reserve(4);
      item.set("id", e.id);
      item.set("nombre", e.nombre);
      item.set("url", has_route ? ctx.url_for(kSwitchEndpoint, {{"clinica_id", e.id}})
                                : ctx.client().prefix + "/switch_clinica/" + url_encode(e.id));
      item.set("activa", PageValue::flag(e.activa));
      if (e.activa) selector.set("actual", e.nombre);
      clinicas.push_back(std::move(item));
    }
    selector.set("clinicas", std::move(clinicas));
    page.set("selector_clinica", std::move(selector));
  };
}

}  // namespace orvalis
