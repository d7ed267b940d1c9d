// The backup service on a temporary data directory, with the services it
// uses built the way the App builds them and its log kept in a string.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "backups/backup_service.h"
#include "backups/cloud_backup.h"
#include "backups/sweep_gate.h"
#include "data/tenant_registry.h"
#include "shell/config.h"
#include "shell/crypto_utils.h"
#include "shell/fernet.h"
#include "shell/http_client.h"
#include "shell/logger.h"
#include "shell/settings.h"
#include "support/temp_dir.h"

namespace orvalis::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs statements on a SQLite file (WAL, like the program's databases).
inline void sqlite_exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 10000);
  char* err = nullptr;
  const int rc =
      sqlite3_exec(h, ("PRAGMA journal_mode=WAL;" + sql).c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The first column of the first row of a query, as text ("" when none).
inline std::string sqlite_value(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return "<no se abre>";
  }
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  } else {
    out = std::string("<error: ") + sqlite3_errmsg(h) + ">";
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// A small clinical-looking database: one table with `rows` rows tagged `tag`.
inline void make_database(const fs::path& db, const std::string& tag, int rows = 3) {
  fs::create_directories(db.parent_path());
  std::string sql =
      "CREATE TABLE IF NOT EXISTS historia_clinica (id INTEGER PRIMARY KEY, nombre TEXT);";
  for (int i = 0; i < rows; ++i) {
    sql += "INSERT INTO historia_clinica (nombre) VALUES ('" + tag + "');";
  }
  sqlite_exec(db, sql);
}

inline Config backup_test_config(const fs::path& data_dir) {
  Config c;
  c.DATA_DIR = data_dir;
  c.DATABASE_PATH = data_dir / "historia_clinica.db";
  c.USERS_DATABASE_PATH = data_dir / "users.db";
  c.BACKUP_DIR = data_dir / "backups";
  c.UPLOAD_FOLDER = data_dir / "uploads" / "estudios";
  c.DATABASE_BACKEND = "sqlite";
  c.MAX_BACKUPS = 20;
  c.PG_DUMP_PATH = "pg_dump";
  c.PSQL_PATH = "psql";
  c.FERNET_KEY = Fernet::generate_key();
  c.CENTRAL_SERVER_URL = "http://127.0.0.1:9";
  return c;
}

// The whole backup stack over one data directory. Change config() before
// the first call to service() (the service is built then).
class BackupFixture : public ::testing::Test {
 protected:
  BackupFixture() : config_(backup_test_config(dir_.path())) {}

  Config& config() { return config_; }
  const fs::path& data_dir() const { return dir_.path(); }
  fs::path backup_dir() const { return config_.BACKUP_DIR; }
  SettingsStore& settings() {
    build();
    return *settings_;
  }
  TenantRegistry& registry() {
    build();
    return *registry_;
  }
  BackupService& service() {
    build();
    return *service_;
  }
  std::string log() const { return log_.str(); }
  // The gate the service enters instead of its own; before service().
  void use_gate(SweepGate& gate) { gate_in_use_ = &gate; }

  // Idle keep-alive connections would hold a test server's stop for its
  // read time-out: they close before the test's servers go.
  void TearDown() override {
    service_.reset();
    cloud_.reset();
    http_.reset();
  }

  // The backup files in the folder (by name).
  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config_.BACKUP_DIR, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void build() {
    if (service_) return;
    sealer_ = std::make_unique<SecretSealer>(config_.FERNET_KEY, config_.DATA_DIR);
    settings_ = std::make_unique<SettingsStore>(config_.DATA_DIR);
    registry_ = std::make_unique<TenantRegistry>(config_, *sealer_);
    http_ = std::make_unique<HttpClient>();
    cloud_ =
        std::make_unique<CloudBackup>(*settings_, *registry_, *http_, config_.CENTRAL_SERVER_URL);
    service_ = std::make_unique<BackupService>(config_, *settings_, *registry_, *cloud_,
                                               *gate_in_use_, logger_);
  }

  TempDir dir_;
  Config config_;
  std::ostringstream log_;
  Logger logger_{log_};
  ProcessSweepGate gate_;
  SweepGate* gate_in_use_ = &gate_;
  std::unique_ptr<SecretSealer> sealer_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<TenantRegistry> registry_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<CloudBackup> cloud_;
  std::unique_ptr<BackupService> service_;
};

}  // namespace orvalis::testing
