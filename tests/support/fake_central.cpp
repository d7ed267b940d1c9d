/*
 * Runs a real HTTP server on its own thread that gives prepared answers and records each request
 * it handles. Tests register answers by method and path, send requests, then read the records. One
 * mutex guards the answers, the records and the release flag, since handlers run on server
 * threads. Held and delayed answers wait on a condition variable that release wakes.
 */
#include "support/fake_central.h"

#include <stdexcept>

namespace orvalis::testing {

nlohmann::json FakeCentral::Received::json() const {
  // With exceptions turned off, a body that is not JSON gives a discarded value.
  return nlohmann::json::parse(body, nullptr, false);
}

FakeCentral::FakeCentral(const std::string& host) {
  server_.set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Delete(".*", handler);
  port_ = server_.bind_to_any_port(host);
  // Throwing here comes before the thread starts, so no running thread is left behind.
  if (port_ <= 0) throw std::runtime_error("fake central: cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Requests queue on the bound socket already; this wait is for stop(),
  // which does nothing until the server runs.
  while (!server_.is_running()) std::this_thread::yield();
}

FakeCentral::~FakeCentral() {
  // Handlers still waiting must be freed first, or the server could not finish and the join would
  // hang.
  release();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeCentral::reply(const std::string& method, const std::string& path, int status,
                        std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  answers_[{method, path}] = Answer{status, std::move(body), std::move(content_type), false};
}

void FakeCentral::reply_json(const std::string& method, const std::string& path, int status,
                             const nlohmann::json& body) {
  reply(method, path, status, body.dump());
}

void FakeCentral::hold(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  answers_[{method, path}] = Answer{200, "{}", "application/json", true};
  // Resets an earlier release, which would otherwise let the new hold pass at once. The flag is
  // shared, so one release frees every waiting request.
  released_ = false;
}

void FakeCentral::reply_late(const std::string& method, const std::string& path,
                             std::chrono::milliseconds delay, int status,
                             const nlohmann::json& body) {
  std::lock_guard lock(mutex_);
  answers_[{method, path}] = Answer{status, body.dump(), "application/json", false, delay};
  released_ = false;
}

void FakeCentral::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<FakeCentral::Received> FakeCentral::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FakeCentral::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

void FakeCentral::handle(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mutex_);
  Received r{req.method,
             req.target.substr(0, req.target.find('?')),
             req.path,
             req.body,
             req.get_header_value("Authorization"),
             req.get_header_value("Content-Type"),
             req.get_header_value("Expect")};
  if (req.is_multipart_form_data()) {
    // Keep the parts readable for tests: name=value lines.
    for (const auto& [name, part] : req.files) {
      r.body += name + "|" + part.filename + "|" + part.content_type + "|" + part.content + "\n";
    }
  }
  // Recording comes before the lookup, so unknown paths and held requests are counted too.
  received_.push_back(std::move(r));
  const auto it = answers_.find({req.method, req.path});
  if (it == answers_.end()) {
    res.status = 404;
    res.set_content("<html><body><h1>Not Found</h1></body></html>", "text/html");
    return;
  }
  // A copy is needed because waiting gives up the mutex, and a test may then replace this entry.
  const Answer answer = it->second;
  if (answer.hold) {
    released_cv_.wait(lock, [this] { return released_; });
    return;  // the client has given up by now; the answer does not matter
  }
  if (answer.delay.count() > 0) {
    // Ends at the delay or at release, whichever comes first; the answer is sent either way.
    released_cv_.wait_for(lock, answer.delay, [this] { return released_; });
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type);
}

}  // namespace orvalis::testing
