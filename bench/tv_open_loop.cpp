// An open-loop load generator for the waiting-room feed: N displays, each on
// its own keep-alive connection, each polling one address every period at
// a fixed phase (phases spread evenly, so the whole offers N / period
// requests per second whatever the server does). Latency is measured from
// the moment a request was due, not from when it could be sent: a request
// that waits behind a stalled one on its connection, or for a connection,
// counts that wait, so a stall is never hidden (no coordinated omission).
//
// Like the screen's own script, a display sends back the ETag of its last
// answer in If-None-Match (--no-etag: never).
//
//   tv_open_loop --url http://127.0.0.1:P/path [--displays 500]
//                [--period-ms 2000] [--duration-s 60] [--timeout-ms 10000]
//                [--no-etag]
//
// Prints one line:
//   RESULT displays=N due=D done=C p50_ms= p90_ms= p99_ms= max_ms= errors=E non2xx=X
// `errors` counts failed connections, resets, time-outs and requests still
// unanswered at the end; `non2xx` answers other than 2xx and 304.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::int64_t;

Nanos now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/";
  int displays = 500;
  Nanos period = 2'000'000'000;
  Nanos duration = 60'000'000'000;
  Nanos timeout = 10'000'000'000;
  bool etag = true;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--url") {
      std::string_view url = value();
      if (!url.starts_with("http://")) return std::nullopt;
      url.remove_prefix(7);
      const auto slash = url.find('/');
      const std::string_view authority = url.substr(0, slash);
      o.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
      const auto colon = authority.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      o.host = std::string(authority.substr(0, colon));
      o.port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
    } else if (a == "--displays") {
      o.displays = std::atoi(std::string(value()).c_str());
    } else if (a == "--period-ms") {
      o.period = std::atoll(std::string(value()).c_str()) * 1'000'000;
    } else if (a == "--duration-s") {
      o.duration = std::atoll(std::string(value()).c_str()) * 1'000'000'000;
    } else if (a == "--timeout-ms") {
      o.timeout = std::atoll(std::string(value()).c_str()) * 1'000'000;
    } else if (a == "--no-etag") {
      o.etag = false;
    } else {
      return std::nullopt;
    }
  }
  if (o.port <= 0 || o.displays <= 0 || o.period <= 0 || o.duration <= 0) return std::nullopt;
  return o;
}

struct Display {
  int fd = -1;
  std::uint64_t connection = 0;  // counts this display's connections
  bool connecting = false;
  bool in_flight = false;     // a request was sent and its answer is not complete
  Nanos due = 0;              // when the request in flight was due
  std::deque<Nanos> waiting;  // later due times, sent one after another
  std::string out;            // bytes still to send
  std::string in;             // bytes of the answer so far
  std::string etag;
};

class Generator {
 public:
  explicit Generator(Options o) : o_(std::move(o)), displays_(o_.displays) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<std::uint16_t>(o_.port));
    inet_pton(AF_INET, o_.host.c_str(), &addr_.sin_addr);
    epoll_ = epoll_create1(0);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerTag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev);
  }

  void run() {
    start_ = now_ns();
    end_ = start_ + o_.duration;
    for (int i = 0; i < o_.displays; ++i) {
      schedule_.push({start_ + o_.period * i / o_.displays, i});
    }
    std::vector<epoll_event> events(1024);
    while (true) {
      fire_due();
      expire();
      const bool sending = !schedule_.empty();
      if (!sending && outstanding() == 0) break;
      if (!sending && now_ns() > end_ + o_.timeout) break;
      arm_timer(sending ? schedule_.top().first : now_ns() + 50'000'000);
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int k = 0; k < n; ++k) {
        if (events[k].data.u64 == kTimerTag) {
          std::uint64_t ticks;
          [[maybe_unused]] auto r = ::read(timer_, &ticks, sizeof ticks);
          continue;
        }
        // The event names a display and which of its connections: an event of
        // a connection closed earlier in this batch is dropped.
        const int i = static_cast<int>(events[k].data.u64 & kDisplayMask);
        const std::uint64_t connection = events[k].data.u64 >> kDisplayBits;
        auto same = [&] { return displays_[i].fd >= 0 && displays_[i].connection == connection; };
        // An answer may arrive together with the close: read it first.
        if ((events[k].events & EPOLLOUT) && same()) writable(i);
        if ((events[k].events & EPOLLIN) && same()) readable(i);
        if ((events[k].events & (EPOLLERR | EPOLLHUP)) && same()) fail(i);
      }
    }
    // Whatever is still owed at the end counts as failed.
    for (int i = 0; i < o_.displays; ++i) {
      errors_ += static_cast<long>(displays_[i].waiting.size()) + (displays_[i].in_flight ? 1 : 0);
    }
  }

  void report() {
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double p) {
      if (latencies_.empty()) return 0.0;
      const std::size_t k =
          std::min(latencies_.size() - 1, static_cast<std::size_t>(p * latencies_.size()));
      return latencies_[k] / 1e6;
    };
    std::printf(
        "RESULT displays=%d due=%ld done=%zu p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f "
        "errors=%ld non2xx=%ld\n",
        o_.displays, due_count_, latencies_.size(), pct(0.50), pct(0.90), pct(0.99),
        latencies_.empty() ? 0.0 : latencies_.back() / 1e6, errors_, non2xx_);
  }

 private:
  static constexpr std::uint64_t kTimerTag = ~0ULL;
  static constexpr int kDisplayBits = 24;
  static constexpr std::uint64_t kDisplayMask = (1ULL << kDisplayBits) - 1;

  long outstanding() const {
    long n = 0;
    for (const Display& d : displays_) n += static_cast<long>(d.waiting.size()) + d.in_flight;
    return n;
  }

  void arm_timer(Nanos at) {
    itimerspec spec{};
    spec.it_value.tv_sec = at / 1'000'000'000;
    spec.it_value.tv_nsec = at % 1'000'000'000;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    // steady_clock is CLOCK_MONOTONIC on Linux, so the absolute time matches.
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void fire_due() {
    const Nanos t = now_ns();
    while (!schedule_.empty() && schedule_.top().first <= t) {
      auto [due, i] = schedule_.top();
      schedule_.pop();
      ++due_count_;
      displays_[i].waiting.push_back(due);
      if (due + o_.period < end_) schedule_.push({due + o_.period, i});
      next(i);
    }
  }

  // Requests that waited too long fail, and their connection with them.
  void expire() {
    const Nanos t = now_ns();
    if (t - last_expiry_check_ < 100'000'000) return;
    last_expiry_check_ = t;
    for (int i = 0; i < o_.displays; ++i) {
      Display& d = displays_[i];
      if (d.in_flight && t - d.due > o_.timeout) {
        fail(i);
      }
      while (!d.in_flight && !d.waiting.empty() && t - d.waiting.front() > o_.timeout) {
        d.waiting.pop_front();
        ++errors_;
      }
    }
  }

  // Sends the display's oldest waiting request when its connection is free.
  void next(int i) {
    Display& d = displays_[i];
    if (d.in_flight || d.waiting.empty()) return;
    if (d.fd < 0 && !connect_display(i)) return;
    d.due = d.waiting.front();
    d.waiting.pop_front();
    d.in_flight = true;
    d.in.clear();
    d.out = "GET " + o_.path + " HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
            "\r\nAccept: application/json\r\n";
    if (o_.etag && !d.etag.empty()) d.out += "If-None-Match: " + d.etag + "\r\n";
    d.out += "\r\n";
    if (!d.connecting) writable(i);
  }

  bool connect_display(int i) {
    Display& d = displays_[i];
    ++d.connection;
    d.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (d.fd < 0) {
      ++errors_;
      d.waiting.pop_front();
      return false;
    }
    int one = 1;
    setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(d.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    d.connecting = rc != 0 && errno == EINPROGRESS;
    if (rc != 0 && !d.connecting) {
      ::close(d.fd);
      d.fd = -1;
      ++errors_;
      d.waiting.pop_front();
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = (d.connection << kDisplayBits) | static_cast<std::uint64_t>(i);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, d.fd, &ev);
    return true;
  }

  void writable(int i) {
    Display& d = displays_[i];
    if (d.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(i);
      d.connecting = false;
    }
    while (!d.out.empty()) {
      const ssize_t n = ::send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) return;
        return fail(i);
      }
      d.out.erase(0, static_cast<std::size_t>(n));
    }
  }

  void readable(int i) {
    Display& d = displays_[i];
    char buf[16384];
    while (true) {
      const ssize_t n = ::recv(d.fd, buf, sizeof buf, 0);
      if (n > 0) {
        d.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // The server closed: fine between answers, a failure during one.
        if (d.in_flight) return fail(i);
        close_display(i);
        return next(i);
      }
      if (errno == EAGAIN) break;
      return fail(i);
    }
    if (d.in_flight) parse_answer(i);
  }

  static std::string header(std::string_view head, std::string_view name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
      pos += 2;
      if (head.size() - pos > name.size() &&
          strncasecmp(head.data() + pos, name.data(), name.size()) == 0 &&
          head[pos + name.size()] == ':') {
        std::size_t v = pos + name.size() + 1;
        while (v < head.size() && head[v] == ' ') ++v;
        return std::string(head.substr(v, head.find("\r\n", v) - v));
      }
    }
    return {};
  }

  void parse_answer(int i) {
    Display& d = displays_[i];
    const std::size_t end = d.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string_view head(d.in.data(), end);
    const int status = head.size() > 12 ? std::atoi(std::string(head.substr(9, 3)).c_str()) : 0;
    const std::string length = header(head, "Content-Length");
    const std::size_t body = (status == 304 || length.empty()) ? 0 : std::stoul(length);
    if (d.in.size() < end + 4 + body) return;

    latencies_.push_back(now_ns() - d.due);
    if (status == 200) {
      const std::string tag = header(head, "ETag");
      if (!tag.empty()) d.etag = tag;
    } else if (status != 304) {
      ++non2xx_;
    }
    d.in_flight = false;
    d.in.erase(0, end + 4 + body);
    std::string connection = header(head, "Connection");
    for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (connection == "close") close_display(i);
    next(i);
  }

  void close_display(int i) {
    Display& d = displays_[i];
    if (d.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, d.fd, nullptr);
      ::close(d.fd);
    }
    d.fd = -1;
    d.connecting = false;
    d.out.clear();
    d.in.clear();
  }

  void fail(int i) {
    Display& d = displays_[i];
    if (d.in_flight) ++errors_;
    d.in_flight = false;
    close_display(i);
    next(i);
  }

  Options o_;
  std::vector<Display> displays_;
  sockaddr_in addr_{};
  int epoll_ = -1;
  int timer_ = -1;
  Nanos start_ = 0;
  Nanos end_ = 0;
  Nanos last_expiry_check_ = 0;
  using Due = std::pair<Nanos, int>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> schedule_;
  std::vector<Nanos> latencies_;
  long due_count_ = 0;
  long errors_ = 0;
  long non2xx_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "uso: tv_open_loop --url http://HOST:PUERTO/RUTA [--displays N] "
                 "[--period-ms MS] [--duration-s S] [--timeout-ms MS] [--no-etag]\n");
    return 2;
  }
  Generator generator(*options);
  generator.run();
  generator.report();
  return 0;
}
