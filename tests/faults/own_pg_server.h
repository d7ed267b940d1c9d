// A PostgreSQL server of one test's own (the shared test server must never
// be restarted under other tests): initdb in a temporary folder, started on
// a free loopback port with a database and role of its own; stop() and
// start() take it down and bring it back with its data.
//
// Uses the server programs in /usr/lib/postgresql/15/bin (scripts/setup
// installs them); as root they run as the `postgres` user. Throws
// std::runtime_error, with the server's log, when it cannot be made or
// started. Not thread-safe; the destructor stops the server and removes
// its folder.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace orvalis::testing {

class OwnPgServer {
 public:
  OwnPgServer();
  ~OwnPgServer();
  OwnPgServer(const OwnPgServer&) = delete;
  OwnPgServer& operator=(const OwnPgServer&) = delete;

  // A fast shutdown: open sessions are ended, committed data stays.
  void stop();
  // Starts again on the same port and waits until it accepts connections.
  void start();

  int port() const { return port_; }
  // postgresql:// URI of the test database for the test role.
  std::string uri() const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace orvalis::testing
