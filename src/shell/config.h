// The installation's settings, computed once at start-up and read-only after.
//
// load_config() first fills missing environment variables from the program
// folder's `.env`, then computes every setting in the order of the members
// below, creating the data directory on the way. A Config is a plain value:
// copy it freely, share it between threads.
//
// Side effects of loading: the data directory (and missing parents) is
// created; `.secret_key` is created in it when no SECRET_KEY is configured
// (with its warning line on standard output).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvalis {

// How this binary runs: from its build folder (development tree, whose program
// folder is the top of the source tree) or installed with `cmake --install`
// (installed package, whose resource folder is share/orvalis under the prefix).
struct RunningMode {
  bool installed = false;
  std::filesystem::path program_dir;   // BASE_DIR
  std::filesystem::path resource_dir;  // installed: share/orvalis; else empty
};

// Detects the running mode from the executable's own location
// (/proc/self/exe): when `<exe dir>/../share/orvalis` is a folder, the
// installed package with that resource folder; otherwise the development tree
// whose program folder is the source tree's top.
RunningMode detect_running_mode();
// The same decision for an executable at `exe` (an absolute path).
RunningMode running_mode_for_executable(const std::filesystem::path& exe);

// The development tree rooted at `program_dir` (tests, tools).
RunningMode development_mode(std::filesystem::path program_dir);

// A view of environment variables: the value, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup process_env();

// Start-up stops with this error (its message names the bad value).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  std::string SECRET_KEY;
  std::string APP_VERSION;
  std::string UPDATE_CHECK_REPO;
  std::filesystem::path BASE_DIR;
  std::filesystem::path DATA_DIR;
  std::filesystem::path DATABASE_PATH;
  std::filesystem::path USERS_DATABASE_PATH;
  std::string POSTGRES_DSN;
  std::string DATABASE_BACKEND;  // "sqlite" or "postgresql" (lower case)
  std::filesystem::path BACKUP_DIR;
  std::int64_t BACKUP_INTERVAL = 1800;  // seconds
  int MAX_BACKUPS = 20;
  std::string PG_DUMP_PATH;
  std::string PSQL_PATH;
  std::int64_t BACKUP_TOOL_TIMEOUT = 3600;  // seconds a pg_dump or psql run may take
  // BACKUP_PG_HOST, BACKUP_PG_PORT: where pg_dump and psql connect instead
  // of the host and port of the DSN they back up or restore (empty: the
  // DSN's own). A hosted installation whose DSNs lead through pgbouncer
  // points them at PostgreSQL itself: both tools set session state that a
  // pooler in transaction mode would leave on a shared connection.
  std::string BACKUP_PG_HOST;
  std::string BACKUP_PG_PORT;
  std::int64_t PERMANENT_SESSION_LIFETIME = 8 * 3600;  // seconds
  bool SESSION_COOKIE_SECURE = false;
  bool SESSION_COOKIE_HTTPONLY = true;
  std::string SESSION_COOKIE_SAMESITE = "Lax";
  std::string REMEMBER_COOKIE_NAME = "remember_token";
  std::string CENTRAL_SERVER_URL;
  std::string WIREGUARD_SERVER_PUBKEY;
  std::string WIREGUARD_ENDPOINT;
  std::string RPI_TV_BASE_HOST;
  std::string RPI_SSH_DEFAULT_USER;
  std::string RPI_SSH_DEFAULT_PASSWORD;
  int RPI_SSH_PORT = 22;  // the devices' SSH port; tests point it at their own sshd
  std::filesystem::path UPLOAD_FOLDER;
  std::int64_t MAX_CONTENT_LENGTH = 16 * 1024 * 1024;  // bytes
  std::string APP_BASE_URL;
  std::string TIMEZONE = "America/Argentina/Buenos_Aires";
  // Addresses of the proxies whose X-Forwarded-* headers are believed
  // (comma-separated); every other peer is its own client.
  std::string TRUSTED_PROXIES = "127.0.0.1,::1";
  // TV_NOMBRES_ABREVIADOS ("true"/"false"): the waiting-room screens show
  // patients as first name and surname initial. Unset or empty: the local
  // settings file decides (hosted servers set it here instead).
  std::optional<bool> TV_NOMBRES_ABREVIADOS;
  // LISTA_FILAS_EN_PAGINA: how many patients the doctor's dashboard and
  // active patient list draw in the page (the page script fetches the rest
  // as the doctor scrolls); 0 draws every one. Benchmarks set it to compare
  // whole-list renderings.
  std::int64_t LISTA_FILAS_EN_PAGINA = 50;

  // Installed package or development tree (kept for the resource folders).
  RunningMode mode;

  // Not a setting of its own: the FERNET_KEY value as found (environment or
  // `.env`, possibly empty), for SecretSealer, which checks it.
  std::string FERNET_KEY;

  bool is_postgresql() const { return DATABASE_BACKEND == "postgresql"; }
  std::filesystem::path templates_dir() const;  // BASE_DIR/src/templates or resource/templates
  std::filesystem::path static_dir() const;     // BASE_DIR/src/static or resource/static
};

// Applies the program folder's `.env` to the process environment (variables
// already set win), then computes the configuration from the process
// environment. Applying `.env` again on a later call changes nothing, since
// every name it holds is then set, so calling this more than once is safe.
// Call it at start-up, before other threads read the environment.
// Throws ConfigError for a BACKUP_INTERVAL that is not a whole number (or
// not at least 1) and when the data directory cannot be created.
Config load_config(const RunningMode& mode = detect_running_mode());

// Same computation over an explicit environment, without touching the
// process environment: `.env` entries fill only the names that `env` lacks.
// Thread-safe when `env` is.
Config load_config(const RunningMode& mode, const EnvLookup& env);

}  // namespace orvalis
