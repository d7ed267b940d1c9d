/*
 * Keeps clinics, users, API tokens and backup records in one SQLite file. A method that needs the
 * database opens a Session, runs Statements on it and either commits or lets the destructor roll
 * back, so calls share no connection. A Session locks the database: a method must close its own
 * before calling another that opens one, and slow bcrypt work is done outside it. Passwords are
 * kept as bcrypt hashes and API tokens as SHA-256 digests, while backup tokens are kept as they
 * are, since later sign-ins hand them out again.
 */
#include "central_dev/central_store.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace orvalis::central_dev {
namespace {

constexpr std::int64_t kApiTokenLifetimeSeconds = 12 * 3600;

std::runtime_error db_error(sqlite3* db, const char* what) {
  return std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "sin conexión"));
}

// Owns one prepared statement. Parameters count from 1 and columns from 0, as in SQLite. It uses
// the connection of its Session, so it must be declared after the Session and is thereby finalised
// before the connection closes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw db_error(db, "prepare");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. account_for_api_token() needs this:
    // its digest is a temporary that is gone before step() runs.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind_opt(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, std::string_view(*v));
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  Statement& bind_int(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw db_error(db_, "step");
  }
  std::optional<std::string> text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    // The text must be fetched before its length, because sqlite3_column_text() may convert the
    // value and the byte count then refers to the result.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::string text_or_empty(int col) const { return text(col).value_or(""); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection with one transaction: rolled back unless commit() ran.
class Session {
 public:
  explicit Session(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // The message belongs to the connection, so it is taken before closing. SQLite can hand back
      // a handle even when opening fails, and that has to be closed as well.
      std::runtime_error e = db_error(db_, "open");
      sqlite3_close_v2(db_);
      throw e;
    }
    sqlite3_busy_timeout(db_, 5000);
    // Takes the write lock at the start, even for methods that only read. What a method checks
    // therefore still holds when it writes, but Sessions run one at a time: another waits up to
    // the 5000 ms set above and then throws.
    exec("BEGIN IMMEDIATE");
  }
  ~Session() {
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw db_error(db_, sql);
  }
  Statement prepare(const char* sql) { return Statement(db_, sql); }
  void commit() {
    exec("COMMIT");
    // Set only once COMMIT has succeeded, so after a failed one the destructor still rolls back.
    committed_ = true;
  }
  std::int64_t last_id() const { return sqlite3_last_insert_rowid(db_); }

 private:
  sqlite3* db_ = nullptr;
  bool committed_ = false;
};

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string base64(std::string_view bytes, bool url_safe_no_pad) {
  // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock()
  // appends. For 16 bytes that is 4 * 6 + 1 = 25, and n comes back as 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  // Both modes use "-" and "_"; the flag only decides whether the padding goes. A 32-byte token
  // shrinks from 44 to 43 characters, while a 16-byte salt keeps its "==".
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (url_safe_no_pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS clinicas (
  id TEXT PRIMARY KEY,
  nombre TEXT NOT NULL,
  backup_token TEXT,
  kdf_salt TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS usuarios (
  email TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL,
  clinica_id TEXT NOT NULL REFERENCES clinicas(id),
  notas TEXT NOT NULL DEFAULT '',
  consultorio TEXT,
  medico_asignado TEXT,
  activo INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS api_tokens (
  token_sha256 TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS backups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  clinica_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  crypto_version INTEGER,
  origen TEXT,
  received_at INTEGER NOT NULL
);
)sql";

// Reads by position, so the SELECTs in find_account(), account_for_api_token() and list_accounts()
// must keep the same seven columns in the same order.
Account read_account(const Statement& s) {
  Account a;
  a.email = s.text_or_empty(0);
  a.role = s.text_or_empty(1);
  a.clinica_id = s.text_or_empty(2);
  a.notas = s.text_or_empty(3);
  a.consultorio = s.text(4);
  a.medico_asignado = s.text(5);
  a.activo = s.integer(6) != 0;
  return a;
}

}  // namespace

std::string random_token(std::size_t bytes) { return base64(random_bytes(bytes), true); }

std::string new_kdf_salt() { return base64(random_bytes(16), false); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// CRYPTO_memcmp() takes the same time wherever the first difference is, so timing does not tell
// how much of a guess was right. Only a different length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

CentralStore::CentralStore(std::filesystem::path db_path, int bcrypt_cost)
    : db_path_(std::move(db_path)), bcrypt_cost_(bcrypt_cost) {
  Session s(db_path_);
  s.exec(kSchema);
  s.commit();
}

std::string CentralStore::hash(std::string_view password) const {
  // crypt_r() takes a C string and would stop at the first NUL, so "abc", NUL, "def" would get the
  // same hash as "abc". check_password() refuses such input too.
  if (password.find('\0') != std::string_view::npos) {
    throw std::runtime_error("password holds a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null buffer the library draws the random salt itself. Salt and cost become part of the
  // hash string, which check_password() passes back as the setting, so hashes made with an earlier
  // cost keep working.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(bcrypt_cost_), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    throw std::runtime_error("bcrypt salt failed");
  }
  auto data = std::make_unique<crypt_data>();
  const std::string plain(password);
  const char* out = crypt_r(plain.c_str(), setting, data.get());
  if (out == nullptr || out[0] == '*') throw std::runtime_error("bcrypt failed");
  return out;
}

bool CentralStore::check_password(std::string_view email, std::string_view password) const {
  if (password.find('\0') != std::string_view::npos) return false;
  std::optional<std::string> stored;
  {
    // The block closes the Session before the slow hash runs, so that other requests are not kept
    // waiting for the lock.
    Session s(db_path_);
    auto q = s.prepare("SELECT password_hash FROM usuarios WHERE email = ?");
    q.bind(1, email);
    if (q.step()) stored = q.text(0);
  }
  if (!stored) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string plain(password);
  const char* out = crypt_r(plain.c_str(), stored->c_str(), data.get());
  return out != nullptr && out[0] != '*' && constant_time_equal(out, *stored);
}

// Fills a database without clinics with one clinic and three accounts; otherwise it only resets
// the passwords that were passed in. It returns the accounts whose password it set, in plain text.
// For generated passwords this is the only chance to show them, as the database keeps just the
// hash.
std::vector<DemoAccount> CentralStore::seed_demo(const DemoPasswords& passwords) {
  struct Seed {
    std::string_view email;
    std::string_view role;
    std::string_view notas;
    std::optional<std::string> consultorio;
    std::optional<std::string> medico_asignado;
    const std::optional<std::string>& password;
  };
  const Seed seeds[] = {
      {kDemoAdmin, "admin", "Administración Demo", std::nullopt, std::nullopt, passwords.admin},
      {kDemoMedico, "medico", "Dra. Laura Demo", "Consultorio 1", std::nullopt, passwords.medico},
      {kDemoSecretaria, "secretaria", "Recepción Demo", std::nullopt, std::string(kDemoMedico),
       passwords.secretaria},
  };

  bool seeded = false;
  {
    // This Session must end before set_password() opens its own, which would otherwise wait for
    // the lock held here and throw.
    Session s(db_path_);
    auto q = s.prepare("SELECT COUNT(*) FROM clinicas");
    q.step();
    seeded = q.integer(0) > 0;
  }

  std::vector<DemoAccount> out;
  if (seeded) {
    for (const Seed& seed : seeds) {
      if (seed.password && set_password(seed.email, *seed.password) == StoreStatus::kOk) {
        out.push_back({std::string(seed.email), *seed.password, std::string(seed.role)});
      }
    }
    return out;
  }

  // Hash outside the transaction: bcrypt is slow on purpose.
  std::vector<std::string> hashes;
  for (const Seed& seed : seeds) {
    const std::string password = seed.password.value_or(random_token(12));
    out.push_back({std::string(seed.email), password, std::string(seed.role)});
    hashes.push_back(hash(password));
  }
  // One transaction covers the clinic and its users. If an insert fails, no clinic remains, and
  // the next call seeds again instead of taking the database for complete.
  Session s(db_path_);
  s.prepare("INSERT INTO clinicas (id, nombre, backup_token, kdf_salt) VALUES (?, ?, ?, ?)")
      .bind(1, kDemoClinicId)
      .bind(2, kDemoClinicName)
      .bind(3, random_token(32))
      .bind(4, new_kdf_salt())
      .step();
  for (std::size_t i = 0; i < std::size(seeds); ++i) {
    s.prepare(
         "INSERT INTO usuarios (email, password_hash, role, clinica_id, notas, consultorio, "
         "medico_asignado, activo) VALUES (?, ?, ?, ?, ?, ?, ?, 1)")
        .bind(1, seeds[i].email)
        .bind(2, hashes[i])
        .bind(3, seeds[i].role)
        .bind(4, kDemoClinicId)
        .bind(5, seeds[i].notas)
        .bind_opt(6, seeds[i].consultorio)
        .bind_opt(7, seeds[i].medico_asignado)
        .step();
  }
  s.commit();
  return out;
}

std::optional<Account> CentralStore::find_account(std::string_view email) const {
  Session s(db_path_);
  auto q = s.prepare(
      "SELECT email, role, clinica_id, notas, consultorio, medico_asignado, activo "
      "FROM usuarios WHERE email = ?");
  q.bind(1, email);
  if (!q.step()) return std::nullopt;
  return read_account(q);
}

std::optional<Clinic> CentralStore::find_clinic(std::string_view id) const {
  Session s(db_path_);
  auto q = s.prepare("SELECT id, nombre, backup_token, kdf_salt FROM clinicas WHERE id = ?");
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return Clinic{q.text_or_empty(0), q.text_or_empty(1), q.text(2), q.text_or_empty(3)};
}

// Makes a token when the column is NULL or empty, as after revoke_backup_token(). Look-up and
// update share a transaction, so two sign-ins at the same moment get the same token.
std::string CentralStore::ensure_backup_token(std::string_view clinica_id) {
  Session s(db_path_);
  auto q = s.prepare("SELECT backup_token FROM clinicas WHERE id = ?");
  q.bind(1, clinica_id);
  if (!q.step()) throw std::runtime_error("no such clinic");
  if (auto current = q.text(0); current && !current->empty()) return *current;
  std::string token = random_token(32);
  s.prepare("UPDATE clinicas SET backup_token = ? WHERE id = ?")
      .bind(1, token)
      .bind(2, clinica_id)
      .step();
  s.commit();
  return token;
}

bool CentralStore::backup_token_matches(std::string_view clinica_id, std::string_view token) const {
  const auto clinic = find_clinic(clinica_id);
  return clinic && clinic->backup_token && !token.empty() &&
         constant_time_equal(*clinic->backup_token, token);
}

bool CentralStore::revoke_backup_token(std::string_view clinica_id) {
  Session s(db_path_);
  auto q = s.prepare("UPDATE clinicas SET backup_token = NULL WHERE id = ?");
  q.bind(1, clinica_id).step();
  const bool changed = q.changes() > 0;
  s.commit();
  return changed;
}

// The database keeps only the digest, so the token cannot be read back later. Expired rows are
// removed on the way, with no separate job needed.
std::string CentralStore::issue_api_token(std::string_view email) {
  std::string token = random_token(32);
  Session s(db_path_);
  s.prepare("DELETE FROM api_tokens WHERE expires_at < ?").bind_int(1, now_unix()).step();
  // The lifetime is 12 * 3600 = 43200 seconds: a token issued at second 1000 expires at 44200,
  // still works in that second and is refused from 44201 on.
  s.prepare("INSERT INTO api_tokens (token_sha256, email, expires_at) VALUES (?, ?, ?)")
      .bind(1, sha256_hex(token))
      .bind(2, email)
      .bind_int(3, now_unix() + kApiTokenLifetimeSeconds)
      .step();
  s.commit();
  return token;
}

// The join reads the user's current row each time, so a change to the account takes effect at
// once. The query does not filter on activo; the caller has to check it.
std::optional<Account> CentralStore::account_for_api_token(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  Session s(db_path_);
  auto q = s.prepare(
      "SELECT u.email, u.role, u.clinica_id, u.notas, u.consultorio, u.medico_asignado, "
      "u.activo FROM api_tokens t JOIN usuarios u ON u.email = t.email "
      "WHERE t.token_sha256 = ? AND t.expires_at >= ?");
  q.bind(1, sha256_hex(token)).bind_int(2, now_unix());
  if (!q.step()) return std::nullopt;
  return read_account(q);
}

std::vector<Account> CentralStore::list_accounts(std::string_view clinica_id) const {
  Session s(db_path_);
  auto q = s.prepare(
      "SELECT email, role, clinica_id, notas, consultorio, medico_asignado, activo "
      "FROM usuarios WHERE clinica_id = ? ORDER BY email");
  q.bind(1, clinica_id);
  std::vector<Account> out;
  while (q.step()) out.push_back(read_account(q));
  return out;
}

StoreStatus CentralStore::create_account(const Account& a, std::string_view password) {
  const std::string h = hash(password);
  Session s(db_path_);
  auto exists = s.prepare("SELECT 1 FROM usuarios WHERE email = ?");
  // The lock is held since the Session began, so no other request can add this email between the
  // check and the insert.
  if (exists.bind(1, a.email).step()) return StoreStatus::kExists;
  s.prepare(
       "INSERT INTO usuarios (email, password_hash, role, clinica_id, notas, consultorio, "
       "medico_asignado, activo) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, a.email)
      .bind(2, h)
      .bind(3, a.role)
      .bind(4, a.clinica_id)
      .bind(5, a.notas)
      .bind_opt(6, a.consultorio)
      .bind_opt(7, a.medico_asignado)
      .bind_int(8, a.activo ? 1 : 0)
      .step();
  s.commit();
  return StoreStatus::kOk;
}

StoreStatus CentralStore::set_password(std::string_view email, std::string_view password) {
  const std::string h = hash(password);
  Session s(db_path_);
  auto q = s.prepare("UPDATE usuarios SET password_hash = ? WHERE email = ?");
  q.bind(1, h).bind(2, email).step();
  if (q.changes() == 0) return StoreStatus::kNotFound;
  s.commit();
  return StoreStatus::kOk;
}

StoreStatus CentralStore::set_activo(std::string_view email, bool activo) {
  Session s(db_path_);
  auto q = s.prepare("UPDATE usuarios SET activo = ? WHERE email = ?");
  q.bind_int(1, activo ? 1 : 0).bind(2, email).step();
  if (q.changes() == 0) return StoreStatus::kNotFound;
  // Disabling ends existing sign-ins too: once enabled again, the user must sign in anew.
  // changes() had to be read before this DELETE, which sets a new count.
  if (!activo) s.prepare("DELETE FROM api_tokens WHERE email = ?").bind(1, email).step();
  s.commit();
  return StoreStatus::kOk;
}

StoreStatus CentralStore::delete_account(std::string_view email) {
  Session s(db_path_);
  auto q = s.prepare("DELETE FROM usuarios WHERE email = ?");
  q.bind(1, email).step();
  if (q.changes() == 0) return StoreStatus::kNotFound;
  // Tokens refer to users by email, so a leftover one would work for a later account with the same
  // address.
  s.prepare("DELETE FROM api_tokens WHERE email = ?").bind(1, email).step();
  s.commit();
  return StoreStatus::kOk;
}

std::int64_t CentralStore::record_backup(std::string_view clinica_id, std::string_view filename,
                                         const std::filesystem::path& stored_path,
                                         std::string_view sha256, std::int64_t size,
                                         int crypto_version, std::string_view origen) {
  Session s(db_path_);
  s.prepare(
       "INSERT INTO backups (clinica_id, filename, stored_path, sha256, size, crypto_version, "
       "origen, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, clinica_id)
      .bind(2, filename)
      .bind(3, stored_path.string())
      .bind(4, sha256)
      .bind_int(5, size)
      .bind_int(6, crypto_version)
      .bind(7, origen)
      .bind_int(8, now_unix())
      .step();
  // Read on the same connection with no other insert in between, so this is the id of the row just
  // added.
  const std::int64_t id = s.last_id();
  s.commit();
  return id;
}

std::int64_t CentralStore::count_backups(std::string_view clinica_id) const {
  Session s(db_path_);
  auto q = s.prepare("SELECT COUNT(*) FROM backups WHERE clinica_id = ?");
  // COUNT(*) yields one row even when nothing matches, so integer(0) has a row to read and gives 0
  // for an unknown clinic.
  q.bind(1, clinica_id).step();
  return q.integer(0);
}

}  // namespace orvalis::central_dev
