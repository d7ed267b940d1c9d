/*
 * Wraps a libssh session whose every network wait is cut to the time left before one deadline, and
 * keeps the file of host keys it is checked against. The constructor connects, checks the key,
 * logs in and only then records a first key. Commands go through open_channel, after which run
 * reads both streams to their end while send merely lingers. The session must outlive its
 * channels, which holds because each channel is local to run or send. KnownHostsFile guards check,
 * record and forget with one mutex, as they work on the same file.
 */
#include "devices/ssh_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <libssh/libssh.h>

#include "shell/text_util.h"

namespace orvalis {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
// How long one read waits before the loop looks at the other stream and
// the deadline again.
constexpr milliseconds kReadSlice{100};

// Without O_TRUNC an existing record keeps its content. Passing the mode at creation means a new
// file is not readable by others even briefly, while the chmod tightens one that already existed.
// Errors are not reported from here.
void ensure_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kOwnerOnly);
  if (fd >= 0) ::close(fd);
  // libssh rewrites nothing but appends; the mode stays the file's own.
  (void)::chmod(path.c_str(), kOwnerOnly);
}

}  // namespace

// ---- KnownHostsFile ---------------------------------------------------------

KnownHostsFile::KnownHostsFile(std::filesystem::path path) : path_(std::move(path)) {}

// The lock covers libssh's own reading of the file, so a forget in another thread cannot replace
// it midway. The result only tells the caller to call record later; nothing is stored here.
bool KnownHostsFile::check(ssh_session_struct* session, std::string_view address) {
  std::lock_guard lock(mutex_);
  ensure_private_file(path_);
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return false;
    // A first connection answers "unknown" (or "not found" while the file
    // is still missing): the key is recorded once the login succeeds.
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return true;
    // "Other" means that the host is on record with a different type of key. It is refused like a
    // changed key, since accepting it would let a host avoid the comparison by offering another
    // type.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      throw SshError("la clave SSH de " + std::string(address) +
                     " cambió desde la primera conexión (posible suplantación del dispositivo); si "
                     "el dispositivo se reinstaló, quite su línea de " +
                     path_.string());
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      throw SshError("no se pudo comprobar la clave SSH de " + std::string(address) + ": " +
                     ssh_get_error(session));
  }
}

// Called only after a successful login. If it throws, the constructor drops the session, so a
// connection whose key could not be stored is not used.
void KnownHostsFile::record(ssh_session_struct* session) {
  std::lock_guard lock(mutex_);
  if (ssh_session_update_known_hosts(session) != SSH_OK) {
    throw SshError(std::string("no se pudo registrar la clave SSH del dispositivo: ") +
                   ssh_get_error(session));
  }
  (void)::chmod(path_.c_str(), kOwnerOnly);
}

// Copies every line that does not name the host into a new file, then swaps that file in. The port
// is part of the name: host tv1 on port 2222 is looked up as "[tv1]:2222", so an entry for plain
// tv1 stays.
void KnownHostsFile::forget(std::string_view address, int port) {
  std::lock_guard lock(mutex_);
  const std::optional<std::string> content = read_whole_file(path_);
  if (!content) return;  // nothing recorded yet
  // How OpenSSH (and libssh) name a host: the bare address on port 22,
  // "[address]:port" on any other.
  const std::string name =
      port == 22 ? std::string(address) : "[" + std::string(address) + "]:" + std::to_string(port);
  std::string kept;
  bool changed = false;
  std::size_t start = 0;
  while (start < content->size()) {
    std::size_t end = content->find('\n', start);
    // A last line without a newline runs to the end of the content; start then lands beyond the
    // size and the loop ends.
    if (end == std::string::npos) end = content->size();
    const std::string_view line(content->data() + start, end - start);
    const std::string_view hosts = line.substr(0, line.find(' '));
    bool match = false;
    std::size_t from = 0;
    // Walks the comma-separated names. For "a,b" (size 3), from takes 0, 2 and then 4, which ends
    // the loop. Whole names are compared, so tv1 does not match tv10.
    while (from <= hosts.size()) {
      std::size_t comma = hosts.find(',', from);
      if (comma == std::string_view::npos) comma = hosts.size();
      if (hosts.substr(from, comma - from) == name) match = true;
      from = comma + 1;
    }
    if (match) {
      changed = true;
    } else {
      kept.append(line);
      kept += '\n';
    }
    start = end + 1;
  }
  if (!changed) return;
  // The new file sits in the same directory, so the rename replaces the record in one step and a
  // reader sees either the old or the new content.
  const std::filesystem::path fresh = path_.string() + ".nuevo";
  std::error_code ec;
  // The comma expression runs the rename only if the write succeeded, then tests ec. On either
  // failure the old record stays in place and the partial copy is removed.
  if (!write_private_file(fresh, kept) || (std::filesystem::rename(fresh, path_, ec), ec)) {
    std::filesystem::remove(fresh, ec);
    throw SshError("no se pudo actualizar " + path_.string());
  }
}

// ---- SshConnection ----------------------------------------------------------

struct SshConnection::Channel {
  ssh_channel handle = nullptr;
  ~Channel() {
    if (handle == nullptr) return;
    ssh_channel_close(handle);
    ssh_channel_free(handle);
  }
  Channel() = default;
  // The source is left null, so only one of the two destructors closes and frees the handle.
  Channel(Channel&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
};

SshConnection::SshConnection(const SshTarget& target, std::chrono::seconds connect_timeout,
                             Clock::time_point deadline, KnownHostsFile& known_hosts)
    : session_(ssh_new()), host_(target.host), deadline_(deadline), step_timeout_(connect_timeout) {
  if (session_ == nullptr) throw SshError("no se pudo crear la sesión SSH");
  // A constructor that throws never gets its destructor run, so the session must be released in
  // the catch block.
  try {
    const int port = target.port;
    const bool no = false;
    const std::string known = known_hosts.path().string();
    ssh_options_set(session_, SSH_OPTIONS_HOST, target.host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, target.user.c_str());
    // Only our own record of keys, and none of the machine's SSH settings.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");

    bound_next_wait(step_timeout_, "la conexión");
    if (ssh_connect(session_) != SSH_OK) fail("");
    // This comes before the login on purpose: a host with a changed key is turned away before it
    // is sent the password.
    const bool first_key = known_hosts.check(session_, target.host);

    bound_next_wait(step_timeout_, "la autenticación");
    // The null user name makes libssh use the one set in the options above.
    const int auth = ssh_userauth_password(session_, nullptr, target.password.c_str());
    if (auth != SSH_AUTH_SUCCESS) {
      // SSH_AUTH_ERROR is a failure of the exchange itself, for which libssh has the text; other
      // results mean the server did not accept the login.
      if (auth == SSH_AUTH_ERROR) fail("");
      throw SshError("autenticación rechazada para el usuario '" + target.user + "'");
    }
    if (first_key) known_hosts.record(session_);
  } catch (...) {
    ssh_disconnect(session_);
    ssh_free(session_);
    throw;
  }
}

SshConnection::~SshConnection() {
  ssh_disconnect(session_);
  ssh_free(session_);
}

// Must be called again before each blocking step, because the time left shrinks. With a cap of
// 5000 ms and 2350 ms left, the wait is 2350 ms, set as 2 seconds and 350000 microseconds.
void SshConnection::bound_next_wait(milliseconds cap, std::string_view what) {
  const auto left = duration_cast<milliseconds>(deadline_ - Clock::now());
  if (left <= milliseconds::zero()) {
    throw SshError("tiempo de espera agotado en " + std::string(what) + " con " + host_);
  }
  const auto wait = std::min(cap, left);
  const long seconds = static_cast<long>(wait.count() / 1000);
  const long usec = static_cast<long>((wait.count() % 1000) * 1000);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// Reads the session's last error, so call it straight after the libssh call that failed.
void SshConnection::fail(std::string_view what) {
  std::string text = ssh_get_error(session_);
  if (text.empty()) text = "error de SSH";
  if (!what.empty()) text = std::string(what) + ": " + text;
  throw SshError(text);
}

SshConnection::Channel SshConnection::open_channel(std::string_view command) {
  Channel channel;
  channel.handle = ssh_channel_new(session_);
  if (channel.handle == nullptr) fail("no se pudo abrir un canal");
  bound_next_wait(step_timeout_, "la apertura del canal");
  if (ssh_channel_open_session(channel.handle) != SSH_OK) fail("no se pudo abrir un canal");
  bound_next_wait(step_timeout_, "el envío de la orden");
  // A string_view need not end in a null byte, which libssh expects here, so the command is
  // copied.
  const std::string text(command);
  if (ssh_channel_request_exec(channel.handle, text.c_str()) != SSH_OK) {
    fail("no se pudo ejecutar la orden");
  }
  return channel;
}

SshConnection::Output SshConnection::run(std::string_view command, std::string_view input) {
  Channel channel = open_channel(command);
  if (!input.empty() &&
      ssh_channel_write(channel.handle, input.data(), static_cast<uint32_t>(input.size())) < 0) {
    fail("no se pudo escribir en la orden");
  }
  // Without this, a command that reads its standard input to the end would wait until the
  // deadline.
  ssh_channel_send_eof(channel.handle);

  // Both streams are read in turns: a command that fills one while the
  // other is not read would otherwise stall on the channel's window.
  Output output;
  char buffer[4096];
  while (true) {
    const auto left = duration_cast<milliseconds>(deadline_ - Clock::now());
    if (left <= milliseconds::zero()) {
      throw SshError("tiempo de espera agotado esperando la respuesta de '" + std::string(command) +
                     "' en " + host_);
    }
    const int slice = static_cast<int>(std::min(left, kReadSlice).count());
    const int n = ssh_channel_read_timeout(channel.handle, buffer, sizeof buffer, 0, slice);
    if (n == SSH_ERROR) fail("error leyendo la respuesta");
    if (n > 0) output.out.append(buffer, static_cast<std::size_t>(n));
    // This read does not wait: the pause happens in the read above, at most 100 ms, so error
    // output is picked up on every turn.
    const int e = ssh_channel_read_nonblocking(channel.handle, buffer, sizeof buffer, 1);
    if (e == SSH_ERROR) fail("error leyendo la respuesta");
    if (e > 0) output.err.append(buffer, static_cast<std::size_t>(e));
    // End-of-file alone is not enough, since data may still be buffered; the loop stops only after
    // a turn in which both streams gave nothing.
    if (n <= 0 && e <= 0 && ssh_channel_is_eof(channel.handle)) break;
  }
  return output;
}

void SshConnection::send(std::string_view command, std::string_view input, milliseconds linger) {
  Channel channel = open_channel(command);
  if (!input.empty() &&
      ssh_channel_write(channel.handle, input.data(), static_cast<uint32_t>(input.size())) < 0) {
    fail("no se pudo escribir en la orden");
  }
  // The channel closes when this function returns, so the sleep is what keeps it open. It is not
  // cut to the deadline and adds to the operation's time.
  std::this_thread::sleep_for(linger);
}

}  // namespace orvalis
