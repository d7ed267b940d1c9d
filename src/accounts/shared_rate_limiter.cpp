#include "accounts/shared_rate_limiter.h"

#include <utility>

#include "data/db_backend.h"

namespace orvalis {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS limite_solicitudes ("
    "clave TEXT PRIMARY KEY, vence BIGINT NOT NULL, cantidad BIGINT NOT NULL)";

// One statement, so two servers counting the same key at once never lose a
// hit: the row is locked by the upsert. A newer window starts the count
// afresh; an older one (a server whose clock is behind) counts into the
// row's window.
constexpr std::string_view kCount =
    "INSERT INTO limite_solicitudes (clave, vence, cantidad) VALUES (?, ?, 1) "
    "ON CONFLICT (clave) DO UPDATE SET "
    "cantidad = CASE WHEN excluded.vence > limite_solicitudes.vence THEN 1 "
    "ELSE limite_solicitudes.cantidad + 1 END, "
    "vence = GREATEST(excluded.vence, limite_solicitudes.vence) "
    "RETURNING cantidad";

constexpr std::string_view kDeleteExpired = "DELETE FROM limite_solicitudes WHERE vence <= ?";

// Every this many hits of a process, the expired rows go.
constexpr unsigned kCleanupEvery = 256;

}  // namespace

SharedRateLimiter::SharedRateLimiter(std::string dsn, Logger& logger, WallClock clock)
    : dsn_(std::move(dsn)), logger_(logger), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::int64_t SharedRateLimiter::count_in_database(std::string_view key, const RateLimit& limit) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  const std::int64_t period = limit.period.count() > 0 ? limit.period.count() : 1;
  const std::int64_t window_end = (now / period + 1) * period;
  if (!table_ready_.load()) {
    try {
      get_postgresql_connection(dsn_, [](CompatConnection& conn) { conn.execute(kCreateTable); });
    } catch (const DbIntegrityError&) {
      // Another server created it at the same moment (the catalogue's
      // unique index refuses the second): it exists now.
    }
    table_ready_.store(true);
  }
  const bool cleanup = hits_.fetch_add(1) % kCleanupEvery == kCleanupEvery - 1;
  return get_postgresql_connection(dsn_, [&](CompatConnection& conn) {
    const auto row = conn.execute(kCount, {key, window_end}).fetchone();
    if (cleanup) conn.execute(kDeleteExpired, {now});
    return row ? (*row)[0].int_or(0) : 0;
  });
}

bool SharedRateLimiter::hit(std::string_view key, const RateLimit& limit) {
  try {
    const std::int64_t count = count_in_database(key, limit);
    if (falling_back_.exchange(false)) {
      logger_.line("Límite de solicitudes: PostgreSQL responde otra vez; se cuenta allí.");
    }
    return count <= limit.count;
  } catch (const DbError& e) {
    if (!falling_back_.exchange(true)) {
      logger_.line(
          "Límite de solicitudes: no se pudo contar en PostgreSQL; se cuenta en este "
          "servidor: ",
          e.what());
    }
    return fallback_.hit(key, limit);
  }
}

}  // namespace orvalis
