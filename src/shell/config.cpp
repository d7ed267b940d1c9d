/*
 * Builds one Config value from the environment, the program folder's `.env` and a few small files.
 * The running mode is found first, since it decides in which folder `.env`, VERSION and the page
 * resources are looked up. load_config() then reads its settings through a Settings view, in which
 * the environment beats `.env`. The data directory is created early because the key file and the
 * database, backup and upload paths hang from it. Numbers are parsed strictly, and a bad one ends
 * loading with ConfigError instead of being replaced by a default.
 */
#include "shell/config.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>

#include "shell/dotenv.h"
#include "shell/fernet.h"
#include "shell/text_util.h"

#ifndef ORVALIS_SOURCE_DIR
#error "ORVALIS_SOURCE_DIR must be defined by the build"
#endif
#ifndef ORVALIS_INSTALL_DATADIR
#error "ORVALIS_INSTALL_DATADIR must be defined by the build"
#endif

namespace orvalis {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultUpdateCheckRepo = "orvalis/orvalis";
constexpr const char* kDefaultCentralServerUrl = "https://cuentas.orvalis.app";
constexpr const char* kDefaultWireguardEndpoint = "vpn.orvalis.app:51820";
constexpr const char* kDefaultRpiTvBaseHost = "vpn.orvalis.app/Orvalis";
constexpr const char* kDefaultAppBaseUrl = "http://localhost:5001";
constexpr const char* kAppFolderName = "Orvalis";

// The environment seen through `env`, with `.env` entries filling names that
// `env` lacks (first entry of a name wins, like applying them in order).
class Settings {
 public:
  Settings(const EnvLookup& env, const std::vector<DotenvEntry>& dotenv) : env_(env) {
    for (const auto& e : dotenv) dotenv_.emplace(e.name, e.value);  // emplace keeps the first
  }

  // A name that is set but empty in `env` still counts as found. BACKUP_INTERVAL set to nothing
  // there hides BACKUP_INTERVAL=900 in `.env`, and the result is an empty string.
  std::optional<std::string> get(const std::string& name) const {
    if (auto v = env_(name)) return v;
    if (auto it = dotenv_.find(name); it != dotenv_.end()) return it->second;
    return std::nullopt;
  }
  // The fallback stands in for an unset name only; a name set to nothing yields the empty string.
  // Use non_empty_or() where an empty value should mean the default.
  std::string get_or(const std::string& name, std::string_view fallback) const {
    auto v = get(name);
    return v ? *v : std::string(fallback);
  }
  // The value, or `fallback` when unset or empty.
  std::string non_empty_or(const std::string& name, std::string_view fallback) const {
    auto v = get(name);
    return (v && !v->empty()) ? *v : std::string(fallback);
  }

 private:
  // A reference, not a copy: the lookup passed in must outlive this object.
  const EnvLookup& env_;
  std::map<std::string, std::string> dotenv_;
};

// The lookup goes through Settings, so HOME may also come from `.env`. An empty HOME counts as
// unset.
fs::path home_dir(const Settings& s) {
  if (auto h = s.get("HOME"); h && !h->empty()) return *h;
  // As the platform's own lookup does when HOME is unset.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw ConfigError("no se pudo determinar la carpeta personal (HOME no está definido)");
}

// Picks by priority: an explicit ORVALIS_DATA_DIR, then the program folder in a development tree,
// then the platform's per-user folder. It only computes the path; load_config() creates it.
fs::path compute_data_dir(const RunningMode& mode, const Settings& s) {
  // A relative value is resolved against the current directory now, so that a later change of
  // directory does not move the data.
  if (auto d = s.get("ORVALIS_DATA_DIR"); d && !d->empty()) return fs::absolute(*d);
  if (!mode.installed) return mode.program_dir;
#if defined(__APPLE__)
  return home_dir(s) / "Library" / "Application Support" / kAppFolderName;
#elif defined(_WIN32)
  if (auto a = s.get("APPDATA"); a && !a->empty()) return fs::path(*a) / kAppFolderName;
  return home_dir(s) / "AppData" / "Roaming" / kAppFolderName;
#else
  // XDG_DATA_HOME=/srv/x gives /srv/x/Orvalis; without it, HOME=/home/u gives
  // /home/u/.local/share/Orvalis.
  if (auto x = s.get("XDG_DATA_HOME"); x && !x->empty()) return fs::path(*x) / kAppFolderName;
  return home_dir(s) / ".local" / "share" / kAppFolderName;
#endif
}

// The first candidate with non-blank text wins. A missing, unreadable or blank file is no error
// and just leads to the next one, then to the fixed fallback.
std::string read_version(const RunningMode& mode) {
  std::vector<fs::path> candidates;
  if (mode.installed) candidates.push_back(mode.resource_dir / "VERSION");
  candidates.push_back(mode.program_dir / "VERSION");
  for (const auto& c : candidates) {
    if (auto text = read_whole_file(c)) {
      std::string v = strip(*text);
      if (!v.empty()) return v;
    }
  }
  return "0.0.0-dev";
}

// Tries the configured SECRET_KEY, then the key file, then makes a random key. Both sources are
// stripped, so a newline at the end of the file does not become part of the key, and a blank value
// counts as absent.
std::string session_signing_key(const Settings& s, const fs::path& data_dir) {
  if (std::string k = strip(s.get_or("SECRET_KEY", "")); !k.empty()) return k;
  const fs::path key_path = data_dir / ".secret_key";
  // A file that is missing or cannot be read is treated alike: a new key is
  // made and written over it (a write failure only makes it last one run).
  if (auto text = read_whole_file(key_path)) {
    if (std::string k = strip(*text); !k.empty()) return k;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // 32 bytes become 64 hex digits, high half first: 0xA7 gives 'a', then '7'. The unsigned type
  // matters, since a negative char would index outside kHex.
  for (unsigned char b : random_bytes(32)) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  (void)write_private_file(key_path, key);
  std::cout << "ADVERTENCIA: SECRET_KEY no configurado en .env. Se generó una clave nueva y se "
               "guardó en "
            << key_path.string()
            << ". Configurá SECRET_KEY explícitamente en el .env de producción." << std::endl;
  return key;
}

// A whole decimal number, surrounding white space allowed, optional sign.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  const std::string t = strip(text);
  std::string_view v(t);
  // from_chars() takes a leading '-' but not a '+', so the '+' is dropped by hand: "+30" gives 30.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The number must use up the whole text: "30s" stops at the 's' and is refused, as is a value
  // too large for 64 bits.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

// The path is made absolute so that files found through it do not depend on the later working
// directory. resource_dir stays empty, as templates_dir() and static_dir() use BASE_DIR in this
// mode.
RunningMode development_mode(fs::path program_dir) {
  RunningMode mode;
  mode.installed = false;
  mode.program_dir = fs::absolute(std::move(program_dir)).lexically_normal();
  return mode;
}

// The resource folder's presence is the whole test, and a failed query counts as absent. It is
// looked up relative to the executable, so an installed tree still works after being moved as a
// whole.
RunningMode running_mode_for_executable(const fs::path& exe) {
  std::error_code ec;
  const fs::path resource = exe.parent_path() / ".." / ORVALIS_INSTALL_DATADIR;
  if (fs::is_directory(resource, ec)) {
    RunningMode mode;
    mode.installed = true;
    // Resolves the ".." and any symbolic links; if that fails, the path is tidied as text only.
    mode.resource_dir = fs::weakly_canonical(resource, ec);
    if (ec) mode.resource_dir = resource.lexically_normal();
    // An installed package therefore reads its `.env` and VERSION from the resource folder.
    mode.program_dir = mode.resource_dir;
    return mode;
  }
  return development_mode(ORVALIS_SOURCE_DIR);
}

RunningMode detect_running_mode() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable link the executable's place is unknown, so the source tree is assumed.
  if (ec) return development_mode(ORVALIS_SOURCE_DIR);
  return running_mode_for_executable(exe);
}

// Each call asks getenv() again, so the lookup sees variables set after it was made, and the value
// is copied out of the environment's own storage.
EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

fs::path Config::templates_dir() const {
  return mode.installed ? mode.resource_dir / "templates" : BASE_DIR / "src" / "templates";
}

fs::path Config::static_dir() const {
  return mode.installed ? mode.resource_dir / "static" : BASE_DIR / "src" / "static";
}

Config load_config(const RunningMode& mode) {
  // Must come before the computation. It also makes `.env` values visible to code that calls
  // getenv() directly, such as SecretSealer's one-argument constructor.
  apply_dotenv(read_dotenv_file(mode.program_dir / ".env"));
  return load_config(mode, process_env());
}

// Stops at the first bad value. The data directory and `.secret_key` may exist by then, because
// they are made before the numbers are checked.
Config load_config(const RunningMode& mode, const EnvLookup& env) {
  const Settings s(env, read_dotenv_file(mode.program_dir / ".env"));
  Config c;
  c.mode = mode;
  c.BASE_DIR = mode.program_dir;

  // The data directory comes before SECRET_KEY, whose file lives in it.
  c.DATA_DIR = compute_data_dir(mode, s);
  {
    std::error_code ec;
    fs::create_directories(c.DATA_DIR, ec);
    // The second test catches a path that gave no error and still is not a folder; the message
    // then carries no system text.
    if (ec || !fs::is_directory(c.DATA_DIR)) {
      throw ConfigError("no se pudo crear la carpeta de datos " + c.DATA_DIR.string() +
                        (ec ? ": " + ec.message() : std::string()));
    }
  }

  c.SECRET_KEY = session_signing_key(s, c.DATA_DIR);
  c.APP_VERSION = read_version(mode);
  c.UPDATE_CHECK_REPO = strip(s.get_or("UPDATE_CHECK_REPO", kDefaultUpdateCheckRepo));
  c.DATABASE_PATH = c.DATA_DIR / "historia_clinica.db";
  c.USERS_DATABASE_PATH = c.DATA_DIR / "users.db";
  c.POSTGRES_DSN = strip(s.get_or("POSTGRES_DSN", ""));
  {
    // An empty (or blank) DATABASE_BACKEND counts as absent.
    std::string backend = lower_ascii(strip(s.get_or("DATABASE_BACKEND", "")));
    // A stated backend wins over what the DSN suggests. Only without one does the DSN decide:
    // present means PostgreSQL, absent means SQLite.
    if (backend.empty()) backend = c.POSTGRES_DSN.empty() ? "sqlite" : "postgresql";
    c.DATABASE_BACKEND = backend;
  }
  c.BACKUP_DIR = c.DATA_DIR / "backups";
  {
    // The default covers an unset name only: an empty BACKUP_INTERVAL fails to parse and stops the
    // start-up.
    const std::string raw = s.get_or("BACKUP_INTERVAL", "1800");
    const auto n = parse_whole_number(raw);
    if (!n) {
      throw ConfigError("BACKUP_INTERVAL debe ser un número entero de segundos, no \"" + raw +
                        "\"");
    }
    // Zero or negative would make the backup thread sweep without pause.
    if (*n < 1) {
      throw ConfigError("BACKUP_INTERVAL debe ser al menos 1 segundo, no \"" + raw + "\"");
    }
    c.BACKUP_INTERVAL = *n;
  }
  c.MAX_BACKUPS = 20;
  c.PG_DUMP_PATH = strip(s.get_or("PG_DUMP_PATH", ""));
  if (c.PG_DUMP_PATH.empty()) c.PG_DUMP_PATH = "pg_dump";
  c.PSQL_PATH = strip(s.get_or("PSQL_PATH", ""));
  if (c.PSQL_PATH.empty()) c.PSQL_PATH = "psql";
  {
    // A hung pg_dump or psql must not hold the backup thread for ever.
    const std::string raw = s.get_or("BACKUP_TOOL_TIMEOUT", "3600");
    const auto n = parse_whole_number(raw);
    if (!n || *n < 1) {
      throw ConfigError(
          "BACKUP_TOOL_TIMEOUT debe ser un número entero de segundos (al menos 1), no \"" + raw +
          "\"");
    }
    c.BACKUP_TOOL_TIMEOUT = *n;
  }
  c.BACKUP_PG_HOST = strip(s.get_or("BACKUP_PG_HOST", ""));
  c.BACKUP_PG_PORT = strip(s.get_or("BACKUP_PG_PORT", ""));
  // Empty is a valid setting here, so only a stated port is range-checked. The value is kept as
  // text.
  if (!c.BACKUP_PG_PORT.empty()) {
    const auto n = parse_whole_number(c.BACKUP_PG_PORT);
    if (!n || *n < 1 || *n > 65535) {
      throw ConfigError("BACKUP_PG_PORT debe ser un puerto entre 1 y 65535, no \"" +
                        c.BACKUP_PG_PORT + "\"");
    }
  }
  c.PERMANENT_SESSION_LIFETIME = 8 * 3600;
  // Only the word "true", in any letter case, turns this on; "1" or "yes" leaves it off.
  c.SESSION_COOKIE_SECURE = lower_ascii(s.get_or("SESSION_COOKIE_SECURE", "false")) == "true";
  c.SESSION_COOKIE_HTTPONLY = true;
  c.SESSION_COOKIE_SAMESITE = "Lax";
  c.REMEMBER_COOKIE_NAME = strip(s.non_empty_or("REMEMBER_COOKIE_NAME", "remember_token"));
  // non_empty_or() handles an empty value; this handles one made of blanks, which becomes empty
  // only after strip().
  if (c.REMEMBER_COOKIE_NAME.empty()) c.REMEMBER_COOKIE_NAME = "remember_token";
  c.CENTRAL_SERVER_URL = rstrip_char(s.get_or("CENTRAL_SERVER_URL", kDefaultCentralServerUrl), '/');
  c.WIREGUARD_SERVER_PUBKEY = strip(s.get_or("WIREGUARD_SERVER_PUBKEY", ""));
  c.WIREGUARD_ENDPOINT = strip(s.get_or("WIREGUARD_ENDPOINT", kDefaultWireguardEndpoint));
  c.RPI_TV_BASE_HOST = strip(s.get_or("RPI_TV_BASE_HOST", kDefaultRpiTvBaseHost));
  c.RPI_SSH_DEFAULT_USER = strip(s.get_or("RPI_SSH_DEFAULT_USER", ""));
  c.RPI_SSH_DEFAULT_PASSWORD = strip(s.get_or("RPI_SSH_DEFAULT_PASSWORD", ""));
  {
    const std::string raw = strip(s.non_empty_or("RPI_SSH_PORT", "22"));
    const auto n = parse_whole_number(raw);
    if (!n || *n < 1 || *n > 65535) {
      throw ConfigError("RPI_SSH_PORT debe ser un puerto entre 1 y 65535, no \"" + raw + "\"");
    }
    // The range check above makes the narrowing to int lossless.
    c.RPI_SSH_PORT = static_cast<int>(*n);
  }
  c.UPLOAD_FOLDER = c.DATA_DIR / "uploads";
  c.MAX_CONTENT_LENGTH = 16 * 1024 * 1024;
  c.APP_BASE_URL = rstrip_char(s.get_or("APP_BASE_URL", kDefaultAppBaseUrl), '/');
  c.TIMEZONE = "America/Argentina/Buenos_Aires";
  // Assigned only for a non-blank value, so that "not configured" stays distinct from an explicit
  // false. Words other than "true" count as false.
  if (const std::string v = lower_ascii(strip(s.get_or("TV_NOMBRES_ABREVIADOS", ""))); !v.empty()) {
    c.TV_NOMBRES_ABREVIADOS = v == "true";
  }
  {
    const std::string raw = strip(s.non_empty_or("LISTA_FILAS_EN_PAGINA", "50"));
    const auto n = parse_whole_number(raw);
    // Zero is accepted here, unlike for the ports and intervals above, because it has a meaning of
    // its own.
    if (!n || *n < 0 || *n > 1000000) {
      throw ConfigError("LISTA_FILAS_EN_PAGINA debe ser un número entero entre 0 y 1000000, no \"" +
                        raw + "\"");
    }
    c.LISTA_FILAS_EN_PAGINA = *n;
  }
  c.FERNET_KEY = s.get_or("FERNET_KEY", "");
  c.TRUSTED_PROXIES = s.get_or("TRUSTED_PROXIES", "127.0.0.1,::1");
  return c;
}

}  // namespace orvalis
