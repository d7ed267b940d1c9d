// The soak's load program: one running orvalis-server (SQLite backend)
// under the whole day's traffic at once, for a fixed time, then the checks
// that nothing was lost or doubled.
//
//   soak_load --port P --pid PID --data DIR --secret KEY [--minutes 10]
//             [--displays 500] [--desk 20] [--doctors 10] [--period-ms 2000]
//             [--csv FILE] [--dsn POSTGRESQL_URI] [--list-every 5]
//
// With --dsn every user's session carries that connection string as its
// db_url (as sign-in leaves it for a clinic with its own PostgreSQL), and
// the checks read that database instead of the data folder's SQLite file.
//
// - displays: registered as devices of clinic 1 by an administrator first,
//   then each polls its feed every period at its own phase, open loop
//   (latency counts from when the poll was due), with If-None-Match;
// - desk users (secretaria, two per doctor): book, look the day up, move,
//   call in and cancel, about one booking a second each;
// - doctors: record a consultation, open the patient, edit it, upload a
//   study every third time, list their patients every --list-every rounds
//   (0: never), about one round a second.
// Users carry the session cookie sign-in would leave (sealed with the
// server's SECRET_KEY), so no central server is needed.
//
// Every second one CSV line: second, requests, 5xx, p99 latency (ms), the
// server's resident memory (KiB), open descriptors and threads (/proc).
// At the end, from the data folder and the server: every acknowledged
// consultation, edit, study and booking (with its last acknowledged hour
// and state) is there, no doctor has two live appointments in one slot,
// no answer was a 5xx, and memory, descriptors and threads did not grow
// past their values after the first minute (memory within 10%). Prints a
// summary; exits 1 when a check fails.
#include <curl/curl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/session.h"
#include "web/session_keys.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Options {
  int port = 0;
  int pid = 0;
  fs::path data;
  std::string secret;
  double minutes = 10;
  int displays = 500;
  int desk = 20;
  int doctors = 10;
  int period_ms = 2000;
  std::string csv = "soak.csv";
  std::string dsn;
  int list_every = 5;  // a doctor lists their patients every this many rounds (0: never)
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--port")
      o.port = std::stoi(v);
    else if (a == "--pid")
      o.pid = std::stoi(v);
    else if (a == "--data")
      o.data = v;
    else if (a == "--secret")
      o.secret = v;
    else if (a == "--minutes")
      o.minutes = std::stod(v);
    else if (a == "--displays")
      o.displays = std::stoi(v);
    else if (a == "--desk")
      o.desk = std::stoi(v);
    else if (a == "--doctors")
      o.doctors = std::stoi(v);
    else if (a == "--period-ms")
      o.period_ms = std::stoi(v);
    else if (a == "--csv")
      o.csv = v;
    else if (a == "--dsn")
      o.dsn = v;
    else if (a == "--list-every")
      o.list_every = std::stoi(v);
    else
      return std::nullopt;
  }
  if (o.port <= 0 || o.pid <= 0 || o.data.empty() || o.secret.empty()) return std::nullopt;
  return o;
}

// Per-second counters of every answer, from the start of the load.
class Stats {
 public:
  explicit Stats(Clock::time_point start) : start_(start) {}
  void record(Clock::time_point due, int status) {
    const auto now = Clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - due).count();
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    std::lock_guard lock(mutex_);
    if (sec < 0) return;
    if (seconds_.size() <= static_cast<std::size_t>(sec)) seconds_.resize(sec + 1);
    Second& s = seconds_[sec];
    s.latencies_us.push_back(static_cast<std::uint32_t>(std::min<long long>(us, 4'000'000'000)));
    if (status >= 500) ++s.errors_5xx;
    if (status == 0) ++s.failed;
    if (status >= 500 || status == 0) {
      ++total_errors_;
      if (first_errors_.size() < 10) first_errors_.push_back(status);
    }
  }
  struct Summary {
    std::size_t requests = 0;
    int errors_5xx = 0;
    int failed = 0;
    double p99_ms = 0;
  };
  // Second `sec`, once it is over.
  Summary second(std::size_t sec) {
    std::lock_guard lock(mutex_);
    Summary out;
    if (sec >= seconds_.size()) return out;
    Second& s = seconds_[sec];
    out.requests = s.latencies_us.size();
    out.errors_5xx = s.errors_5xx;
    out.failed = s.failed;
    if (!s.latencies_us.empty()) {
      std::vector<std::uint32_t> v = s.latencies_us;
      const std::size_t k = std::min(v.size() - 1, (v.size() * 99) / 100);
      std::nth_element(v.begin(), v.begin() + k, v.end());
      out.p99_ms = v[k] / 1000.0;
    }
    return out;
  }
  // Every latency of the run, for the overall percentiles.
  std::vector<std::uint32_t> all() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> v;
    for (const Second& s : seconds_)
      v.insert(v.end(), s.latencies_us.begin(), s.latencies_us.end());
    return v;
  }

 private:
  struct Second {
    std::vector<std::uint32_t> latencies_us;
    int errors_5xx = 0;
    int failed = 0;
  };
  Clock::time_point start_;
  std::mutex mutex_;
  std::vector<Second> seconds_;
  long total_errors_ = 0;
  std::vector<int> first_errors_;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string etag;
};

// One keep-alive connection of one user, with that user's session cookie
// (kept up to date from Set-Cookie). Not thread-safe.
class Client {
 public:
  Client(int port, std::string cookie, Stats* stats)
      : base_("http://127.0.0.1:" + std::to_string(port)),
        cookie_(std::move(cookie)),
        stats_(stats),
        curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
  }
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string c) { cookie_ = std::move(c); }

  Answer get(const std::string& path, const std::string& etag = {},
             Clock::time_point due = Clock::now()) {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return perform(path, etag.empty() ? "" : "If-None-Match: " + etag, due);
  }
  Answer post_form(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += escape(k) + "=" + escape(v);
    }
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return perform(path, "", Clock::now());
  }
  Answer post_file(const std::string& path, const std::string& field, const std::string& filename,
                   const std::string& content, const std::string& type) {
    curl_mime* mime = curl_mime_init(curl_);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, field.c_str());
    curl_mime_filename(part, filename.c_str());
    curl_mime_type(part, type.c_str());
    curl_mime_data(part, content.data(), content.size());
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime);
    Answer a = perform(path, "", Clock::now());
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(mime);
    return a;
  }
  std::string escape(const std::string& s) {
    char* e = curl_easy_escape(curl_, s.c_str(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
  }

 private:
  static std::size_t on_body(char* p, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  static std::size_t on_header(char* p, std::size_t size, std::size_t n, void* self) {
    std::string line(p, size * n);
    auto* c = static_cast<Client*>(self);
    const std::string lower = [&] {
      std::string l = line.substr(0, line.find(':'));
      for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return l;
    }();
    const auto value_of = [&] {
      std::string v = line.substr(line.find(':') + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      return v;
    };
    if (lower == "set-cookie") {
      const std::string v = value_of();
      const std::string prefix = std::string(orvalis::kSessionCookieName) + "=";
      if (v.rfind(prefix, 0) == 0)
        c->cookie_ = v.substr(prefix.size(), v.find(';') - prefix.size());
    } else if (lower == "etag") {
      c->etag_ = value_of();
    }
    return size * n;
  }
  Answer perform(const std::string& path, const std::string& header, Clock::time_point due) {
    Answer a;
    etag_.clear();
    const std::string url = base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    const std::string cookie =
        "Cookie: " + std::string(orvalis::kSessionCookieName) + "=" + cookie_;
    curl_slist* headers = curl_slist_append(nullptr, cookie.c_str());
    headers = curl_slist_append(headers, "Expect:");
    if (!header.empty()) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    if (curl_easy_perform(curl_) == CURLE_OK) {
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_slist_free_all(headers);
    a.status = static_cast<int>(status);
    a.etag = etag_;
    if (stats_) stats_->record(due, a.status);
    return a;
  }

  std::string base_;
  std::string cookie_;
  std::string etag_;
  Stats* stats_;
  CURL* curl_;
};

// Sign-in's session for a user of clinic 1.
std::string session_cookie(const orvalis::SessionCodec& codec, const Options& o,
                           const std::string& user, const std::string& role,
                           const std::string& medico_asignado = {}) {
  orvalis::Session s;
  s.set(orvalis::session_keys::kUserId, user);
  s.set(orvalis::session_keys::kFresh, true);
  s.set("role", role);
  s.set("display_name", user);
  s.set("is_admin", role == "admin");
  s.set("active_clinica_id", "1");
  s.set("active_clinica_nombre", "Clínica de carga");
  if (!medico_asignado.empty()) s.set("medico_asignado", medico_asignado);
  if (!o.dsn.empty()) s.set("db_url", o.dsn);
  return codec.encode(s);
}

// The newest flash message the last answer left in `client`'s session,
// which is then cleared of messages (as showing a page would).
orvalis::FlashMessage take_flash(const orvalis::SessionCodec& codec, Client& client) {
  orvalis::Session s = codec.decode(client.cookie());
  const auto flashes = s.take_flashes();
  client.set_cookie(codec.encode(s));
  return flashes.empty() ? orvalis::FlashMessage{} : flashes.back();
}

std::string date_after(int days) {
  const std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[11];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string doctor_name(int i) { return "medico" + std::to_string(i) + "@carga.test"; }

// What the users were told was saved; checked against the database at the end.
struct Ledger {
  std::mutex mutex;
  std::map<std::string, std::string> consultas;  // patient name -> last acknowledged motivo
  std::vector<std::pair<std::int64_t, std::string>> estudios;  // consultation id, file name
  struct Turno {
    std::string fecha, hora, estado;
  };
  std::map<std::string, Turno> turnos;  // patient name -> last acknowledged state
  std::atomic<long> writes{0};
  std::atomic<long> refused_writes{0};  // refusals the rules allow (a taken slot)
};

void doctor_loop(const Options& o, const orvalis::SessionCodec& codec, Stats& stats, Ledger& ledger,
                 int d, Clock::time_point end) {
  Client c(o.port, session_cookie(codec, o, doctor_name(d), "medico"), &stats);
  const std::string study(20 * 1024, 'E');
  const std::regex consulta_link(R"(/consulta/(\d+))");
  std::mt19937 rng(1000 + d);
  for (int i = 0; Clock::now() < end; ++i) {
    const std::string nombre = "Paciente " + std::to_string(d) + "-" + std::to_string(i);
    const std::string motivo = "control " + std::to_string(i);
    if (c.post_form("/consulta/nueva", {{"nombre", nombre}, {"motivo", motivo}}).status == 302) {
      std::lock_guard lock(ledger.mutex);
      ledger.consultas[nombre] = motivo;
      ++ledger.writes;
    }
    take_flash(codec, c);
    const Answer page = c.get("/paciente/" + c.escape(nombre));
    std::smatch m;
    if (std::regex_search(page.body, m, consulta_link)) {
      const std::string id = m[1];
      const std::string editado = "editado " + std::to_string(i);
      if (c.post_form("/consulta/" + id + "/editar", {{"nombre", nombre}, {"motivo", editado}})
              .status == 302) {
        std::lock_guard lock(ledger.mutex);
        ledger.consultas[nombre] = editado;
        ++ledger.writes;
      }
      take_flash(codec, c);
      if (i % 3 == 0) {
        const Answer up =
            c.post_file("/consulta/" + id + "/estudios/subir", "archivo",
                        "estudio " + std::to_string(i) + ".pdf", study, "application/pdf");
        const json body = json::parse(up.body, nullptr, false);
        if (up.status == 200 && body.is_object() && body.value("success", false)) {
          std::lock_guard lock(ledger.mutex);
          ledger.estudios.emplace_back(std::stoll(id), body.value("filename", ""));
          ++ledger.writes;
        }
      }
    }
    if (o.list_every > 0 && i % o.list_every == 0) c.get("/pacientes");
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + rng() % 600));
  }
}

void desk_loop(const Options& o, const orvalis::SessionCodec& codec, Stats& stats, Ledger& ledger,
               int s, Clock::time_point end) {
  const std::string medico = doctor_name(s % o.doctors);
  Client c(o.port,
           session_cookie(codec, o, "recepcion" + std::to_string(s) + "@carga.test", "secretaria",
                          medico),
           &stats);
  std::mt19937 rng(2000 + s);
  auto hora_al_azar = [&] {
    const int slot = static_cast<int>(rng() % 48);  // 08:00 to 19:45, every 15 minutes
    char buf[6];
    std::snprintf(buf, sizeof buf, "%02d:%02d", 8 + slot / 4, (slot % 4) * 15);
    return std::string(buf);
  };
  for (int i = 0; Clock::now() < end; ++i) {
    const std::string nombre = "Turno " + std::to_string(s) + "-" + std::to_string(i);
    const std::string fecha = date_after(1 + static_cast<int>(rng() % 20));
    std::string hora = hora_al_azar();
    const Answer booked = c.post_form(
        "/turnero/nuevo", {{"paciente_nombre", nombre}, {"fecha", fecha}, {"hora", hora}});
    const orvalis::FlashMessage f = take_flash(codec, c);
    if (booked.status != 302 || f.category != "success") {
      if (f.category == "warning") ++ledger.refused_writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      continue;
    }
    {
      std::lock_guard lock(ledger.mutex);
      ledger.turnos[nombre] = {fecha, hora, "pendiente"};
      ++ledger.writes;
    }
    const json dia = json::parse(c.get("/api/turnero/dia?fecha=" + fecha).body, nullptr, false);
    std::int64_t id = 0;
    if (dia.is_object() && dia.contains("columnas")) {
      for (const json& col : dia["columnas"]) {
        for (const json& t : col.value("turnos", json::array())) {
          if (t.value("paciente_nombre", "") == nombre) id = t.value("id", 0);
        }
      }
    }
    if (id == 0) continue;
    const std::string base = "/turnero/" + std::to_string(id);
    if (rng() % 3 == 0) {  // moved
      const std::string otra = hora_al_azar();
      c.post_form(base + "/editar",
                  {{"paciente_nombre", nombre}, {"fecha", fecha}, {"hora", otra}});
      const orvalis::FlashMessage moved = take_flash(codec, c);
      if (moved.category == "success") {
        std::lock_guard lock(ledger.mutex);
        ledger.turnos[nombre].hora = otra;
        ++ledger.writes;
      } else if (moved.category == "warning") {
        ++ledger.refused_writes;
      }
    }
    auto estado = [&](const std::string& nuevo) {
      const json r =
          json::parse(c.post_form(base + "/estado", {{"estado", nuevo}}).body, nullptr, false);
      if (r.is_object() && r.value("success", false)) {
        std::lock_guard lock(ledger.mutex);
        ledger.turnos[nombre].estado = nuevo;
        ++ledger.writes;
      }
    };
    if (rng() % 2 == 0) estado("confirmado");
    if (rng() % 4 == 0) estado("cancelado");
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + rng() % 600));
  }
}

void display_loop(const Options& o, Stats& stats, const std::string& token, int index,
                  Clock::time_point start, Clock::time_point end) {
  Client c(o.port, "", &stats);
  const auto period = std::chrono::milliseconds(o.period_ms);
  auto due = start + period * index / o.displays;
  std::string etag;
  const std::string path = "/api/estado/" + token;
  while (due < end) {
    std::this_thread::sleep_until(due);
    const Answer a = c.get(path, etag, due);
    if (a.status == 200 && !a.etag.empty()) etag = a.etag;
    due += period;
  }
}

// The server's resident memory is VmRSS; of it, RssAnon is the heap and
// stacks, RssFile mapped files (the program and its libraries, the SQLite
// files' shared-memory indexes; the databases themselves are read, not
// mapped).
struct ProcSample {
  long rss_kb = 0;
  long anon_kb = 0;
  long file_kb = 0;
  long fds = 0;     // open descriptors other than of database files
  long db_fds = 0;  // of database files (*.db)
  long threads = 0;
};

ProcSample sample(int pid) {
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) s.anon_kb = std::atol(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) s.file_kb = std::atol(line.c_str() + 8);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // SQLite keeps the descriptor of a closed connection open while another
    // connection of the process holds a lock on the same file (closing it
    // would drop that lock) and hands it to the next connection it opens:
    // their number is the highest number of connections at once so far,
    // bounded by the request threads, not a leak. Counted apart.
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.extension() == ".db") {
      ++s.db_fds;
    } else {
      ++s.fds;
    }
  }
  return s;
}

// The clinic's SQLite file: its tenant file, else the main database.
fs::path clinic_file(const fs::path& data) {
  const fs::path tenant = data / "data" / "tenant_1.db";
  return fs::exists(tenant) ? tenant : data / "historia_clinica.db";
}

// The clinic's database for the checks: the SQLite file, or PostgreSQL
// when `dsn` is given.
class Db {
 public:
  Db(const fs::path& path, const std::string& dsn) {
    if (!dsn.empty()) {
      pg_ = PQconnectdb(dsn.c_str());
      if (PQstatus(pg_) != CONNECTION_OK)
        std::fprintf(stderr, "PostgreSQL: %s", PQerrorMessage(pg_));
      return;
    }
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Db() {
    if (pg_) PQfinish(pg_);
    sqlite3_close(db_);
  }
  // The first row's text columns, or nullopt when there is no row. `sql`
  // has ? placeholders.
  std::optional<std::vector<std::string>> row(const std::string& sql,
                                              const std::vector<std::string>& params = {}) {
    if (pg_) return pg_row(sql, params);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "SQL: %s\n", sqlite3_errmsg(db_));
      return std::nullopt;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::optional<std::vector<std::string>> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      out.emplace();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        out->push_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  std::optional<std::vector<std::string>> pg_row(const std::string& sql,
                                                 const std::vector<std::string>& params) {
    std::string numbered;
    int n = 0;
    for (char ch : sql) numbered += ch == '?' ? "$" + std::to_string(++n) : std::string(1, ch);
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(pg_, numbered.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    std::optional<std::vector<std::string>> out;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "SQL: %s", PQerrorMessage(pg_));
    } else if (PQntuples(r) > 0) {
      out.emplace();
      for (int i = 0; i < PQnfields(r); ++i) out->push_back(PQgetvalue(r, 0, i));
    }
    PQclear(r);
    return out;
  }

  sqlite3* db_ = nullptr;
  PGconn* pg_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // soak_load --cookie SECRET USER ROLE [MEDICO_ASIGNADO [DSN]]: prints the
  // session cookie of that user of clinic 1 (for loading one route with wrk).
  if (argc >= 5 && std::string(argv[1]) == "--cookie") {
    const orvalis::SessionCodec codec(argv[2], std::chrono::hours(8));
    Options o;
    if (argc > 6) o.dsn = argv[6];
    std::printf("%s\n",
                session_cookie(codec, o, argv[3], argv[4], argc > 5 ? argv[5] : "").c_str());
    return 0;
  }
  const auto parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "uso: soak_load --port P --pid PID --data DIR --secret KEY [--minutes 10]\n"
                 "       [--displays 500] [--desk 20] [--doctors 10] [--period-ms 2000] "
                 "[--csv FILE]\n       [--dsn URI] [--list-every 5]\n");
    return 2;
  }
  const Options o = *parsed;
  curl_global_init(CURL_GLOBAL_ALL);
  const orvalis::SessionCodec codec(o.secret, std::chrono::hours(8));

  // The displays, registered by an administrator of clinic 1.
  std::vector<std::string> tokens;
  {
    Client admin(o.port, session_cookie(codec, o, "admin@carga.test", "admin"), nullptr);
    for (int i = 0; i < o.displays; ++i) {
      admin.post_form("/admin/rpis/crear", {{"nombre", "Pantalla " + std::to_string(i)},
                                            {"clinica_id", "1"},
                                            {"medico_asignado", doctor_name(i % o.doctors)}});
      orvalis::Session s = codec.decode(admin.cookie());
      const auto url = s.get_string("rpi_url_tv");
      if (!url) {
        std::fprintf(stderr, "no se pudo registrar la pantalla %d\n", i);
        return 1;
      }
      tokens.push_back(url->substr(url->rfind('/') + 1));
      s.erase("rpi_url_tv");
      (void)s.take_flashes();
      admin.set_cookie(codec.encode(s));
    }
  }

  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<long long>(o.minutes * 60000));
  Stats stats(start);
  Ledger ledger;
  std::vector<std::thread> users;
  for (int i = 0; i < o.displays; ++i) {
    users.emplace_back(display_loop, std::cref(o), std::ref(stats), tokens[i], i, start, end);
  }
  for (int s = 0; s < o.desk; ++s) {
    users.emplace_back(desk_loop, std::cref(o), std::cref(codec), std::ref(stats), std::ref(ledger),
                       s, end);
  }
  for (int d = 0; d < o.doctors; ++d) {
    users.emplace_back(doctor_loop, std::cref(o), std::cref(codec), std::ref(stats),
                       std::ref(ledger), d, end);
  }

  // One CSV line a second, for the second that has just ended.
  std::ofstream csv(o.csv);
  csv << "second,requests,errors_5xx,failed,p99_ms,rss_kb,rss_anon_kb,rss_file_kb,fds,db_fds,"
         "threads\n";
  const std::size_t baseline_at =
      std::min<std::size_t>(60, static_cast<std::size_t>(o.minutes * 30));
  ProcSample baseline, peak;
  std::vector<ProcSample> samples;
  int total_5xx = 0, total_failed = 0;
  std::size_t total_requests = 0;
  for (std::size_t sec = 1; Clock::now() < end; ++sec) {
    std::this_thread::sleep_until(start + std::chrono::seconds(sec));
    const Stats::Summary s = stats.second(sec - 1);
    const ProcSample now = sample(o.pid);
    samples.push_back(now);
    const ProcSample& last = now;
    if (sec == baseline_at) baseline = last;
    if (sec >= baseline_at) {
      peak.rss_kb = std::max(peak.rss_kb, last.rss_kb);
      peak.anon_kb = std::max(peak.anon_kb, last.anon_kb);
      peak.fds = std::max(peak.fds, last.fds);
      peak.db_fds = std::max(peak.db_fds, last.db_fds);
      peak.threads = std::max(peak.threads, last.threads);
    }
    total_requests += s.requests;
    total_5xx += s.errors_5xx;
    total_failed += s.failed;
    char line[160];
    std::snprintf(line, sizeof line, "%zu,%zu,%d,%d,%.2f,%ld,%ld,%ld,%ld,%ld,%ld\n", sec,
                  s.requests, s.errors_5xx, s.failed, s.p99_ms, last.rss_kb, last.anon_kb,
                  last.file_kb, last.fds, last.db_fds, last.threads);
    csv << line << std::flush;
  }
  for (std::thread& t : users) t.join();
  const Stats::Summary tail = stats.second(static_cast<std::size_t>(o.minutes * 60));
  total_requests += tail.requests;
  total_5xx += tail.errors_5xx;
  total_failed += tail.failed;
  const ProcSample after = sample(o.pid);

  // What was acknowledged, against the database.
  Db db(clinic_file(o.data), o.dsn);
  int lost_consultas = 0, lost_turnos = 0, lost_estudios = 0;
  for (const auto& [nombre, motivo] : ledger.consultas) {
    const auto r = db.row("SELECT count(*) FROM historia_clinica WHERE nombre = ? AND motivo = ?",
                          {nombre, motivo});
    if (!r || r->at(0) == "0") ++lost_consultas;
  }
  for (const auto& [nombre, t] : ledger.turnos) {
    const auto r =
        db.row("SELECT fecha, hora, estado FROM turnos WHERE paciente_nombre = ?", {nombre});
    if (!r || r->at(0).substr(0, 10) != t.fecha || r->at(1).substr(0, 5) != t.hora ||
        r->at(2) != t.estado) {
      ++lost_turnos;
    }
  }
  {
    std::map<std::string, std::unique_ptr<Client>> doctors;
    for (const auto& [id, filename] : ledger.estudios) {
      const auto owner =
          db.row("SELECT usuario FROM historia_clinica WHERE id = ?", {std::to_string(id)});
      if (!owner) {
        ++lost_estudios;
        continue;
      }
      auto& c = doctors[owner->at(0)];
      if (!c)
        c = std::make_unique<Client>(o.port, session_cookie(codec, o, owner->at(0), "medico"),
                                     nullptr);
      if (c->get("/consulta/" + std::to_string(id) + "/estudios/" + c->escape(filename)).status !=
          200) {
        ++lost_estudios;
      }
    }
  }
  const auto doubles = db.row(
      "SELECT count(*) FROM (SELECT medico, fecha, hora FROM turnos WHERE estado != 'cancelado' "
      "GROUP BY medico, fecha, hora HAVING count(*) > 1) AS dobles");
  const int double_bookings = doubles ? std::stoi(doubles->at(0)) : -1;

  std::vector<std::uint32_t> all = stats.all();
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty()
               ? 0.0
               : all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * p))] / 1000.0;
  };
  // Compared under the same load: a sample from just before the end (the
  // last seconds see the users leave) against the first minute. The limit
  // applies to the heap.
  const ProcSample last = samples.size() >= 3 ? samples[samples.size() - 3] : ProcSample{};
  const auto growth = [](long from, long to) { return from > 0 ? 100.0 * (to - from) / from : 0; };
  const double rss_growth = growth(baseline.rss_kb, last.rss_kb);
  const double anon_growth = growth(baseline.anon_kb, last.anon_kb);
  const bool rss_ok = baseline.anon_kb > 0 && last.anon_kb <= baseline.anon_kb * 1.10;
  const bool fds_ok = last.fds <= baseline.fds;
  const bool threads_ok = last.threads <= baseline.threads;
  const bool writes_ok = lost_consultas == 0 && lost_turnos == 0 && lost_estudios == 0;
  const bool ok = total_5xx == 0 && total_failed == 0 && double_bookings == 0 && writes_ok &&
                  rss_ok && fds_ok && threads_ok;

  std::printf("== soak (%s): %.1f min, %d displays every %d ms, %d desk users, %d doctors ==\n",
              o.dsn.empty() ? "SQLite" : "PostgreSQL", o.minutes, o.displays, o.period_ms, o.desk,
              o.doctors);
  std::printf("requests        %zu (%.0f/s)  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
              total_requests, total_requests / (o.minutes * 60), pct(0.50), pct(0.99), pct(1.0));
  std::printf("5xx             %d   failed connections/time-outs %d\n", total_5xx, total_failed);
  std::printf(
      "writes acked    %ld (consultations %zu, studies %zu, bookings %zu); refused "
      "by the rules %ld\n",
      ledger.writes.load(), ledger.consultas.size(), ledger.estudios.size(), ledger.turnos.size(),
      ledger.refused_writes.load());
  std::printf("writes missing  consultations %d, bookings %d, studies %d\n", lost_consultas,
              lost_turnos, lost_estudios);
  std::printf("double bookings %d\n", double_bookings);
  std::printf(
      "heap (RssAnon)  %ld KiB after %zu s, %ld KiB at the end (%+.1f%%, limit +10%%), "
      "peak %ld\n",
      baseline.anon_kb, baseline_at, last.anon_kb, anon_growth, peak.anon_kb);
  std::printf(
      "RSS (VmRSS)     %ld KiB after %zu s, %ld KiB at the end (%+.1f%%; mapped files %ld "
      "-> %ld KiB), peak %ld, %ld once idle\n",
      baseline.rss_kb, baseline_at, last.rss_kb, rss_growth, baseline.file_kb, last.file_kb,
      peak.rss_kb, after.rss_kb);
  std::printf(
      "fds             %ld -> %ld (peak %ld, %ld once idle); of database files %ld -> "
      "%ld (peak %ld)\n",
      baseline.fds, last.fds, peak.fds, after.fds, baseline.db_fds, last.db_fds, peak.db_fds);
  std::printf("threads         %ld -> %ld (peak %ld)\n", baseline.threads, last.threads,
              peak.threads);
  std::printf("RESULT %s\n", ok ? "PASS" : "FAIL");
  curl_global_cleanup();
  return ok ? 0 : 1;
}
