// The development central server's own SQLite file: clinics, accounts,
// API tokens and received backups.
//
// Every operation opens its own connection (5 s lock wait) and runs in one
// transaction, so one CentralStore may be used from any number of threads.
// Database errors are thrown as std::runtime_error; the HTTP layer turns
// them into status 500.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::central_dev {

struct Account {
  std::string email;  // also the user name
  std::string role;   // admin, medico or secretaria
  std::string clinica_id;
  std::string notas;  // the display name
  std::optional<std::string> consultorio;
  std::optional<std::string> medico_asignado;
  bool activo = true;
};

struct Clinic {
  std::string id;
  std::string nombre;
  std::optional<std::string> backup_token;  // null after a revocation
  std::string kdf_salt;
};

// A seeded demo account with its password in clear, for printing once.
struct DemoAccount {
  std::string email;
  std::string password;
  std::string role;
};

// Passwords for the three demo accounts; a missing one is drawn at random.
struct DemoPasswords {
  std::optional<std::string> admin;
  std::optional<std::string> medico;
  std::optional<std::string> secretaria;
};

enum class StoreStatus { kOk, kNotFound, kExists };

inline constexpr std::string_view kDemoClinicId = "1";
inline constexpr std::string_view kDemoClinicName = "Clínica Demo";
inline constexpr std::string_view kDemoAdmin = "admin@demo.orvalis.test";
inline constexpr std::string_view kDemoMedico = "medico@demo.orvalis.test";
inline constexpr std::string_view kDemoSecretaria = "secretaria@demo.orvalis.test";

// Helpers over OpenSSL shared by the store and the server.
std::string random_token(std::size_t bytes);  // URL-safe Base64 without padding
std::string new_kdf_salt();                   // 16 random bytes, URL-safe Base64 with padding
std::string sha256_hex(std::string_view bytes);
bool constant_time_equal(std::string_view a, std::string_view b);

class CentralStore {
 public:
  // Creates the tables when missing. `bcrypt_cost` is used for new hashes.
  CentralStore(std::filesystem::path db_path, int bcrypt_cost);

  // On an empty store: creates the demo clinic (with an upload token and a
  // salt) and its administrator, doctor and receptionist, and returns them
  // with their passwords. On a seeded store: sets the passwords that
  // `passwords` names (so flags keep working across starts) and returns
  // those accounts only.
  std::vector<DemoAccount> seed_demo(const DemoPasswords& passwords);

  std::optional<Account> find_account(std::string_view email) const;
  // Whether `password` matches the account's hash; false for no account.
  bool check_password(std::string_view email, std::string_view password) const;
  std::optional<Clinic> find_clinic(std::string_view id) const;
  // The clinic's upload token, issuing a new one when none is current.
  std::string ensure_backup_token(std::string_view clinica_id);
  // Whether `token` is the clinic's current upload token.
  bool backup_token_matches(std::string_view clinica_id, std::string_view token) const;
  // Clears the clinic's upload token; false when there is no such clinic.
  bool revoke_backup_token(std::string_view clinica_id);

  // A new API token for `email` (only its digest is kept), valid 12 hours.
  std::string issue_api_token(std::string_view email);
  // The account an unexpired API token belongs to.
  std::optional<Account> account_for_api_token(std::string_view token) const;

  std::vector<Account> list_accounts(std::string_view clinica_id) const;
  StoreStatus create_account(const Account& account, std::string_view password);
  StoreStatus set_password(std::string_view email, std::string_view password);
  StoreStatus set_activo(std::string_view email, bool activo);
  StoreStatus delete_account(std::string_view email);

  // Records a received backup file; returns its number.
  std::int64_t record_backup(std::string_view clinica_id, std::string_view filename,
                             const std::filesystem::path& stored_path, std::string_view sha256,
                             std::int64_t size, int crypto_version, std::string_view origen);
  std::int64_t count_backups(std::string_view clinica_id) const;

 private:
  std::string hash(std::string_view password) const;

  std::filesystem::path db_path_;
  int bcrypt_cost_;
};

}  // namespace orvalis::central_dev
