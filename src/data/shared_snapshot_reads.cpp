#include "data/shared_snapshot_reads.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace orvalis {

namespace {

enum class Parte { kPendiente, kEnCurso, kLeida };

// pg_export_snapshot() answers hexadecimal groups joined by '-'; the
// identifier goes into SET TRANSACTION SNAPSHOT as a literal (the statement
// takes no parameters), so nothing else is let through.
bool es_identificador_de_snapshot(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

}  // namespace

// The parts of one read, shared by the leader and its helpers. `read`
// points at run()'s argument while run() is in progress: a helper calls it
// only on a part it took, and run() returns only once no part is being
// read.
struct SharedSnapshotReads::Shared {
  std::mutex mu;
  std::condition_variable cambio;
  bool repartidas = false;  // run() has set the parts
  bool terminada = false;   // the leader failed or is done: nobody takes another part
  std::vector<Parte> partes;
  std::string snapshot;
  const std::function<void(CompatConnection&, std::size_t)>* read = nullptr;

  // Under `mu`: a pending part from `desde` on, now being read by the
  // caller; nullopt when there is none.
  std::optional<std::size_t> tomar_pendiente(std::size_t desde) {
    if (terminada) return std::nullopt;
    for (std::size_t i = desde; i < partes.size(); ++i) {
      if (partes[i] == Parte::kPendiente) {
        partes[i] = Parte::kEnCurso;
        return i;
      }
    }
    return std::nullopt;
  }

  // For a helper: waits for the parts, then takes a pending one (part 0 is
  // the leader's); nullopt when none is left.
  std::optional<std::size_t> tomar() {
    std::unique_lock<std::mutex> lock(mu);
    cambio.wait(lock, [&] { return repartidas || terminada; });
    return tomar_pendiente(1);
  }

  // For the leader: a pending part to read; else waits while helpers read
  // theirs (one given back is then pending again); nullopt once no part is
  // pending or being read.
  std::optional<std::size_t> siguiente_o_esperar() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (auto i = tomar_pendiente(0)) return i;
      if (std::find(partes.begin(), partes.end(), Parte::kEnCurso) == partes.end()) {
        return std::nullopt;
      }
      cambio.wait(lock);
    }
  }

  // Part `i` read, or given back to be read again.
  void terminar(std::size_t i, bool leida) {
    {
      std::lock_guard<std::mutex> lock(mu);
      partes[i] = leida ? Parte::kLeida : Parte::kPendiente;
    }
    cambio.notify_all();
  }

  void cerrar() {
    {
      std::lock_guard<std::mutex> lock(mu);
      terminada = true;
    }
    cambio.notify_all();
  }
};

SharedSnapshotReads::SharedSnapshotReads(const ClinicalDb& db, DbTarget target)
    : db_(db), target_(std::move(target)), shared_(std::make_shared<Shared>()) {}

SharedSnapshotReads::~SharedSnapshotReads() {
  shared_->cerrar();
  for (std::thread& t : helpers_) {
    if (t.joinable()) t.join();
  }
}

void SharedSnapshotReads::start_repeatable_read(CompatConnection& conn) {
  conn.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
}

void SharedSnapshotReads::start(CompatConnection& conn, std::size_t helpers) {
  CompatCursor cur = conn.execute("SELECT pg_export_snapshot()");
  const auto fila = cur.fetchone();
  shared_->snapshot = fila ? (*fila)[0].text_or("") : "";
  if (!es_identificador_de_snapshot(shared_->snapshot)) return;
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      helpers_.emplace_back([shared = shared_, &db = db_, target = target_] {
        // A helper that fails (no connection, no snapshot, a failed part)
        // leaves its parts to the others and to the leader.
        try {
          db.get_connection(target, [&](CompatConnection& propia) {
            start_repeatable_read(propia);
            propia.execute("SET TRANSACTION SNAPSHOT '" + shared->snapshot + "'");
            while (auto i = shared->tomar()) {
              try {
                (*shared->read)(propia, *i);
              } catch (...) {
                shared->terminar(*i, false);
                throw;
              }
              shared->terminar(*i, true);
            }
          });
        } catch (...) {
        }
      });
    } catch (const std::system_error&) {
      return;  // no thread to be had: fewer helpers
    }
  }
}

void SharedSnapshotReads::run(CompatConnection& conn, std::size_t parts,
                              const std::function<void(CompatConnection&, std::size_t)>& read) {
  Shared& shared = *shared_;
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.partes.assign(parts, Parte::kPendiente);
    shared.read = &read;
    shared.repartidas = true;
  }
  shared.cambio.notify_all();

  std::exception_ptr error;
  while (auto i = shared.siguiente_o_esperar()) {
    try {
      read(conn, *i);
      shared.terminar(*i, true);
    } catch (...) {
      error = std::current_exception();
      {
        std::lock_guard<std::mutex> lock(shared.mu);
        shared.terminada = true;
      }
      shared.terminar(*i, false);
    }
  }
  shared.cerrar();
  if (error) std::rethrow_exception(error);
}

}  // namespace orvalis
