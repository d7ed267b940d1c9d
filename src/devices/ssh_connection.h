// One SSH connection to a display device, for one operation, over libssh:
// password authentication, the device's host key checked against the
// installation's record of known keys, commands each on their own channel,
// and every wait bounded by the operation's deadline.
//
// Failures (refused or timed-out connection, a changed host key, a refused
// password, a broken channel, a command that does not end before the
// deadline) are thrown as SshError, whose text describes the failure and
// never carries the password.
//
// Thread safety: an SshConnection belongs to the thread that made it.
// KnownHostsFile is shared by every connection of the process and safe to use
// from any number of threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace orvalis {

class SshError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The record of the host keys devices presented, one OpenSSH known_hosts
// file (owner read and write only). An address's first key is recorded once
// that connection authenticated; a later connection that presents another
// key is refused. forget() clears an address's key, for an address that
// passes to another device.
class KnownHostsFile {
 public:
  explicit KnownHostsFile(std::filesystem::path path);
  KnownHostsFile(const KnownHostsFile&) = delete;
  KnownHostsFile& operator=(const KnownHostsFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes the key recorded for `address` on `port`, so that the next
  // connection records the key it meets. Throws SshError when the file
  // cannot be rewritten.
  void forget(std::string_view address, int port);

 private:
  friend class SshConnection;
  // True when the session's key must be recorded after authentication;
  // throws SshError for a key other than the recorded one.
  bool check(ssh_session_struct* session, std::string_view address);
  void record(ssh_session_struct* session);

  std::filesystem::path path_;
  std::mutex mutex_;  // libssh reads and appends the file without locking
};

struct SshTarget {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
};

class SshConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects within `connect_timeout` (and before `deadline`), checks the
  // host key and authenticates with the password. Throws SshError.
  SshConnection(const SshTarget& target, std::chrono::seconds connect_timeout,
                Clock::time_point deadline, KnownHostsFile& known_hosts);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  struct Output {
    std::string out;
    std::string err;
  };
  // Runs `command` on a new channel, writes `input` to its standard input
  // and closes it, then reads its standard output and error to their end.
  // Throws SshError when the channel fails or the deadline passes first.
  Output run(std::string_view command, std::string_view input = {});

  // Starts `command` on a new channel and writes `input` to it without
  // waiting for the command's outcome; the channel stays open for
  // `linger` (so the request reaches the device) and is then closed.
  void send(std::string_view command, std::string_view input, std::chrono::milliseconds linger);

 private:
  struct Channel;
  Channel open_channel(std::string_view command);
  // Lets the next blocking libssh call wait at most until the deadline
  // (and at most `cap`); throws SshError when the deadline has passed.
  void bound_next_wait(std::chrono::milliseconds cap, std::string_view what);
  [[noreturn]] void fail(std::string_view what);

  ssh_session_struct* session_;
  std::string host_;
  Clock::time_point deadline_;
  std::chrono::milliseconds step_timeout_;
};

}  // namespace orvalis
