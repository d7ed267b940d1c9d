// A development central account server: the HTTP contract the program signs
// in against, over cpp-httplib and the CentralStore's SQLite file.
//
//   POST /api/auth/login                             email, password, hardware_id
//   GET  /api/clinicas/{id}/usuarios                 Bearer api_token (same clinic)
//   POST /api/clinicas/{id}/usuarios                 Bearer api_token (admin)
//   POST /api/usuarios/{email}/cambiar_password      Bearer api_token (admin)
//   POST /api/usuarios/{email}/toggle_activo         Bearer api_token (admin)
//   POST /api/usuarios/{email}/eliminar              Bearer api_token (admin)
//   POST /api/clinicas/{id}/backup_token/revocar     Bearer api_token (admin)
//   POST /api/backups/{id}/upload                    Bearer backup_token, multipart
//   GET  /api/version/latest
//
// Every answer is a JSON object with `success`, and `message` on failure.
// For development and demos only; the program never needs it.
//
// Lifetime: bind(), then listen() on one thread (it blocks) and stop() from
// any other; or start(), which serves on the server's own thread until
// stop() or destruction. The server must outlive listen().
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "central_dev/central_store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvalis::central_dev {

// Database credentials handed out at sign-in.
struct DbCredentials {
  std::string user;
  std::string password;
  std::string host;
  std::string port;  // may be empty
  std::string database;
};

// Reads a libpq connection string (URI or key=value form). nullopt, with
// `error` set, when libpq cannot read it or it lacks user, host or dbname.
std::optional<DbCredentials> parse_pg_dsn(const std::string& dsn, std::string* error);

struct ServerOptions {
  std::filesystem::path data_dir;  // holds central_dev.db and backups/
  std::optional<DbCredentials> db_credentials;
  std::string latest_version = "0.0.0";
  std::string download_url;  // empty: not sent
  int bcrypt_cost = 12;
  std::size_t max_upload_bytes = 512u * 1024u * 1024u;
};

class CentralDevServer {
 public:
  // Creates the data folder and the store. Throws std::runtime_error when
  // either cannot be created.
  explicit CentralDevServer(ServerOptions options);
  ~CentralDevServer();
  CentralDevServer(const CentralDevServer&) = delete;
  CentralDevServer& operator=(const CentralDevServer&) = delete;

  CentralStore& store() { return store_; }
  const ServerOptions& options() const { return options_; }

  // Binds to `host`; port 0 picks a free port. The bound port, or -1.
  int bind(const std::string& host, int port);
  // Serves until stop(). False when it could not serve.
  bool listen();
  // Binds and serves on a thread of its own; returns once requests are
  // answered (the bound port), or -1 when it cannot bind.
  int start(const std::string& host, int port);
  // Ends serving (listen() returns; start()'s thread is joined).
  void stop();

 private:
  void routes();
  void sign_in(const httplib::Request& req, httplib::Response& res);
  void list_users(const httplib::Request& req, httplib::Response& res);
  void create_user(const httplib::Request& req, httplib::Response& res);
  void user_operation(const httplib::Request& req, httplib::Response& res);
  void revoke_token(const httplib::Request& req, httplib::Response& res);
  void upload(const httplib::Request& req, httplib::Response& res);
  void latest_version(const httplib::Request& req, httplib::Response& res);

  ServerOptions options_;
  CentralStore store_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;  // start()'s
};

}  // namespace orvalis::central_dev
