#include "web/connection_manager.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/processor_count.h"

namespace orvalis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint32_t kCpuSampleEvery = 8;

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

const char* reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string canned_answer(int status, const std::string& page) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) +
         "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
         "Referrer-Policy: same-origin\r\nX-Frame-Options: SAMEORIGIN\r\n\r\n" +
         page;
}

// The numeric host and port of a socket address, as the HTTP library
// spells them (so trusted-proxy checks see the same text).
void numeric_address(const sockaddr_storage& addr, socklen_t len, std::string& host, int& port) {
  char h[NI_MAXHOST] = {};
  char p[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, h, sizeof h, p, sizeof p,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    host = h;
    port = std::atoi(p);
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

struct ConnectionManager::Connection {
  int fd = -1;
  std::string peer;
  int peer_port = 0;
  std::string local;
  int local_port = 0;
  bool capped = true;

  // Received bytes not yet read by the HTTP library, from `read_pos` on.
  std::string buffer;
  std::size_t read_pos = 0;
  bool eof = false;

  bool parked = false;  // in the event loop (guarded by the manager's mutex)
  Clock::time_point idle_since;
  std::optional<Clock::time_point> request_started;  // first byte of the current request
  std::size_t declared_body = 0;                     // Content-Length of the current request
  std::size_t served = 0;

  std::string_view pending() const { return std::string_view(buffer).substr(read_pos); }
  void compact() {
    buffer.erase(0, read_pos);
    read_pos = 0;
  }
};

// The HTTP library's view of a connection for one request: first the bytes
// the loop already received, then the socket, every read bounded by the
// request's deadline.
class ConnectionManager::Stream : public httplib::Stream {
 public:
  Stream(Connection& conn, Clock::time_point deadline, std::chrono::milliseconds write_timeout)
      : conn_(conn), deadline_(deadline), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return !conn_.pending().empty() || wait(POLLIN, remaining());
  }
  // The writes wait for room themselves (up to the write timeout) and
  // fail on a connection that is gone, so the library's check before each
  // piece need not ask the socket: one system call less per piece.
  bool is_writable() const override { return !write_failed_; }

  ssize_t read(char* ptr, size_t size) override {
    // The library reads a request's head one byte at a time: those reads
    // come from the buffer, with nothing else to do.
    if (size == 1 && conn_.read_pos < conn_.buffer.size()) {
      *ptr = conn_.buffer[conn_.read_pos++];
      return 1;
    }
    if (conn_.pending().empty()) {
      conn_.buffer.clear();
      conn_.read_pos = 0;
      if (!wait(POLLIN, remaining())) return -1;
      if (size >= kReadChunk) {  // large body reads go straight to the caller
        const ssize_t n = ::recv(conn_.fd, ptr, size, 0);
        return n > 0 ? n : -1;
      }
      char chunk[kReadChunk];
      const ssize_t n = ::recv(conn_.fd, chunk, sizeof chunk, 0);
      if (n <= 0) return -1;
      conn_.buffer.assign(chunk, static_cast<std::size_t>(n));
    }
    const std::string_view pending = conn_.pending();
    const std::size_t n = std::min(size, pending.size());
    std::memcpy(ptr, pending.data(), n);
    conn_.read_pos += n;
    return static_cast<ssize_t>(n);
  }

  // A response's head (a short piece ending in a blank line, the library's
  // first write) is held and goes out with the first piece of the body, in
  // one call and one packet; flush() sends a head that no body followed.
  // Returns the bytes of `ptr` taken (0: call again), -1 on failure.
  ssize_t write(const char* ptr, size_t size) override {
    if (write_failed_) return -1;
    if (held_.empty() && size <= kHeldHeadMax && is_head(std::string_view(ptr, size))) {
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    const ssize_t n = send_now(ptr, size);
    if (n < 0 || held_.empty()) return n;
    // The head went first: what was sent of it is not the caller's.
    const std::size_t of_head = std::min(static_cast<std::size_t>(n), held_.size());
    held_.erase(0, of_head);
    return n - static_cast<ssize_t>(of_head);
  }

  // Sends what write() still holds. False when the connection failed.
  bool flush() {
    while (!held_.empty()) {
      const ssize_t n = send_now(nullptr, 0);
      if (n < 0) return false;
      held_.erase(0, static_cast<std::size_t>(n));
    }
    return !write_failed_;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.peer;
    port = conn_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.local;
    port = conn_.local_port;
  }
  socket_t socket() const override { return conn_.fd; }

 private:
  std::chrono::milliseconds remaining() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }
  bool wait(short events, std::chrono::milliseconds timeout) const {
    pollfd p{conn_.fd, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & (events | POLLHUP)) != 0 && !(p.revents & POLLNVAL);
    }
  }

  static constexpr std::size_t kHeldHeadMax = 8 * 1024;

  // An informational answer ("100 Continue") is never held: the client
  // waits for it before sending the body.
  static bool is_head(std::string_view piece) {
    return piece.ends_with("\r\n\r\n") && !piece.starts_with("HTTP/1.1 1");
  }

  // One send of the held head (if any) and then `size` bytes of `ptr`,
  // waiting up to the write timeout while the socket has no room. Returns
  // the bytes sent of both together, -1 on failure (and every later write
  // fails too).
  ssize_t send_now(const char* ptr, size_t size) {
    for (;;) {
      iovec pieces[2];
      int count = 0;
      if (!held_.empty()) pieces[count++] = {held_.data(), held_.size()};
      if (size > 0) pieces[count++] = {const_cast<char*>(ptr), size};
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(conn_.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT, write_timeout_)) {
        write_failed_ = true;
        return -1;
      }
    }
  }

  Connection& conn_;
  Clock::time_point deadline_;
  std::chrono::milliseconds write_timeout_;
  std::string held_;  // a response head not sent yet
  bool write_failed_ = false;
};

ConnectionManager::ConnectionManager(ConnectionLimits limits, const TrustedProxies& uncapped,
                                     Serve serve, const ErrorPage& error_page)
    : limits_(limits), uncapped_(uncapped), serve_(std::move(serve)) {
  for (const int status : {400, 408, 431, 503}) {
    canned_[status] = canned_answer(status, error_page(status));
  }
}

ConnectionManager::~ConnectionManager() { shutdown(); }

void ConnectionManager::start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  // A connection is queued or served at most once, so the queue never
  // holds more than the connections there are and dispatching never waits.
  std::size_t concurrent =
      limits_.concurrent_requests != 0 ? limits_.concurrent_requests : available_cores();
  if (concurrent >= limits_.threads) concurrent = 0;  // the pool's "no limit"
  workers_ = std::make_unique<BoundedThreadPool>(limits_.threads, limits_.max_connections + 1,
                                                 concurrent, limits_.busy_grace);
  loop_ = std::thread([this] { run_loop(); });
}

std::size_t ConnectionManager::open_connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void ConnectionManager::adopt(int fd) {
  auto conn = std::make_unique<Connection>();
  conn->fd = fd;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    numeric_address(addr, len, conn->peer, conn->peer_port);
  }
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    numeric_address(addr, len, conn->local, conn->local_port);
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  conn->capped = !uncapped_.contains(conn->peer);
  conn->idle_since = Clock::now();

  Connection* raw = conn.get();
  {
    std::lock_guard lock(mutex_);
    if (!started_ || stopping_) {
      ::close(fd);
      return;
    }
    const bool too_many = connections_.size() >= limits_.max_connections ||
                          (raw->capped && per_client_[raw->peer] >= limits_.max_per_client);
    if (too_many) {
      const std::string& answer = canned_.at(503);
      [[maybe_unused]] const ssize_t n =
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
    if (raw->capped) ++per_client_[raw->peer];
    connections_.emplace(raw, std::move(conn));
    raw->parked = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = raw;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
}

void ConnectionManager::run_loop() {
  std::vector<epoll_event> events(256);
  auto last_sweep = Clock::now();
  while (!stopping_) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 250);
    for (int i = 0; i < n; ++i) {
      auto* conn = static_cast<Connection*>(events[i].data.ptr);
      if (!conn) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &drained, sizeof drained);
        continue;
      }
      on_readable(conn);
    }
    const auto now = Clock::now();
    if (now - last_sweep >= std::chrono::milliseconds(250)) {
      sweep(now);
      last_sweep = now;
    }
  }
}

void ConnectionManager::on_readable(Connection* conn) {
  {
    std::lock_guard lock(mutex_);
    if (!connections_.contains(conn) || !conn->parked) return;
  }
  conn->compact();
  char chunk[kReadChunk];
  const std::size_t cap = limits_.max_header_bytes + limits_.buffered_body_max;
  while (conn->buffer.size() <= cap) {
    const ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      conn->buffer.append(chunk, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof chunk) break;
      continue;
    }
    if (n == 0) {
      conn->eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      conn->eof = true;
    }
    break;
  }
  if (!conn->buffer.empty() && !conn->request_started) conn->request_started = Clock::now();

  switch (assess(*conn)) {
    case Readiness::kReady:
      dispatch(conn);
      return;
    case Readiness::kBadRequest:
      answer_and_close(conn, 400);
      return;
    case Readiness::kHeadTooLarge:
      answer_and_close(conn, 431);
      return;
    case Readiness::kWait:
      if (conn->eof) close(conn);
      return;
  }
}

ConnectionManager::Readiness ConnectionManager::assess(Connection& conn) const {
  const std::string_view data = conn.pending();
  // The head ends at the first empty line (CRLF or, leniently, LF alone).
  std::size_t head_end = std::string_view::npos;
  for (std::size_t nl = data.find('\n'); nl != std::string_view::npos;
       nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') {
      head_end = nl + 2;
      break;
    }
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') {
      head_end = nl + 3;
      break;
    }
  }
  if (head_end == std::string_view::npos) {
    return data.size() > limits_.max_header_bytes ? Readiness::kHeadTooLarge : Readiness::kWait;
  }
  if (head_end > limits_.max_header_bytes) return Readiness::kHeadTooLarge;

  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool expects_continue = false;
  std::string_view head = data.substr(0, head_end);
  head.remove_prefix(std::min(head.size(), head.find('\n') + 1));  // the request line
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    const std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
        return Readiness::kBadRequest;
      }
      if (length && *length != n) return Readiness::kBadRequest;
      length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (iequals(name, "Expect")) {
      expects_continue = true;
    }
  }
  if (chunked && length) return Readiness::kBadRequest;
  conn.declared_body = length.value_or(0);
  if (chunked || expects_continue || conn.declared_body > limits_.buffered_body_max) {
    return Readiness::kReady;  // the request thread reads the body
  }
  return data.size() >= head_end + conn.declared_body ? Readiness::kReady : Readiness::kWait;
}

void ConnectionManager::dispatch(Connection* conn) {
  {
    std::lock_guard lock(mutex_);
    conn->parked = false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  }
  workers_->enqueue([this, conn] { serve_connection(conn); });
}

void ConnectionManager::serve_connection(Connection* conn) {
  for (;;) {
    const auto started = conn->request_started.value_or(Clock::now());
    auto deadline = started + limits_.request_deadline;
    if (conn->declared_body > limits_.buffered_body_max && limits_.min_body_rate > 0) {
      deadline += std::chrono::milliseconds(conn->declared_body * 1000 / limits_.min_body_rate);
    }
    const bool last = conn->served + 1 >= limits_.keep_alive_max_requests || stopping_;
    Stream stream(*conn, deadline, limits_.write_timeout);
    // The pool's running limit needs the requests' typical processor time;
    // one request in kCpuSampleEvery tells it: reading a thread's CPU
    // clock is a system call (no fast path), two of them per request were
    // 3-4% of a short page's time.
    const bool measure =
        workers_->limits_running() &&
        requests_served_.fetch_add(1, std::memory_order_relaxed) % kCpuSampleEvery == 0;
    const std::chrono::nanoseconds cpu_before =
        measure ? thread_cpu_time() : std::chrono::nanoseconds(0);
    const bool answered = serve_(stream, last);
    const bool keep = stream.flush() && answered;
    if (measure) workers_->note_job_cpu(thread_cpu_time() - cpu_before);
    ++conn->served;
    if (!keep || last || stopping_) {
      close(conn);
      return;
    }
    // Bytes beyond the request (a pipelined next one) stay in the buffer.
    conn->compact();
    conn->request_started.reset();
    conn->declared_body = 0;
    if (conn->buffer.empty() && !await_next_request(*conn)) {
      close(conn);
      return;
    }
    if (!conn->buffer.empty()) {
      conn->request_started = Clock::now();
      const Readiness next = assess(*conn);
      if (next == Readiness::kReady) continue;
      if (next != Readiness::kWait) {
        answer_and_close(conn, next == Readiness::kBadRequest ? 400 : 431);
        return;
      }
    }
    park(conn);
    return;
  }
}

bool ConnectionManager::await_next_request(Connection& conn) const {
  // A thread held here is a thread the queue cannot have: only when none
  // is wanted, and only briefly.
  if (limits_.linger.count() <= 0 || stopping_ || workers_->has_waiting_jobs()) return true;
  pollfd p{conn.fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limits_.linger.count())) <= 0) return true;
  char chunk[kReadChunk];
  const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    conn.buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void ConnectionManager::park(Connection* conn) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    ::close(conn->fd);
    if (conn->capped && --per_client_[conn->peer] == 0) per_client_.erase(conn->peer);
    connections_.erase(conn);
    return;
  }
  conn->idle_since = Clock::now();
  conn->parked = true;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = conn;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn->fd, &ev);
}

void ConnectionManager::sweep(Clock::time_point now) {
  std::vector<Connection*> late;
  std::vector<Connection*> idle;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [raw, conn] : connections_) {
      if (!raw->parked) continue;
      if (raw->request_started) {
        if (now - *raw->request_started > limits_.request_deadline) late.push_back(raw);
      } else if (now - raw->idle_since > limits_.idle_timeout) {
        idle.push_back(raw);
      }
    }
  }
  for (Connection* conn : late) answer_and_close(conn, 408);
  for (Connection* conn : idle) close(conn);
}

void ConnectionManager::answer_and_close(Connection* conn, int status) {
  const std::string& answer = canned_.at(status);
  [[maybe_unused]] const ssize_t n =
      ::send(conn->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(conn);
}

void ConnectionManager::close(Connection* conn) {
  std::lock_guard lock(mutex_);
  if (conn->parked) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  ::close(conn->fd);
  if (conn->capped && --per_client_[conn->peer] == 0) per_client_.erase(conn->peer);
  connections_.erase(conn);
}

void ConnectionManager::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_.exchange(true) || !started_) return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
  if (loop_.joinable()) loop_.join();
  // The event loop is gone: close what waits in it, then let the requests
  // being served finish; their connections close as they end.
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->first->parked) {
        ::close(it->first->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  workers_->shutdown();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

}  // namespace orvalis
