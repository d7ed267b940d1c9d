// One long PostgreSQL read split into parts that run at once, each part on a
// connection of its own and every connection under the snapshot of one
// transaction, so that the parts together see exactly what one statement in
// that transaction would see (the way a parallel dump reads its tables).
//
// A single connection spends most of a 100 000-row read waiting on the
// server's output and on libpq's parsing, one row after another; four
// connections do that work four at a time.
//
// Nothing ever waits for a connection that is not there: the connection the
// caller already holds (the leading one) takes parts too, and every part no
// helper has started when the leader runs out of work is read on the
// leader's connection; a part that fails on a helper's connection is read
// again there. So with a pool of server connections used up (a connection
// pooler's queue) the read still ends, on one connection, as before.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "data/clinical_db.h"

namespace orvalis {

class SharedSnapshotReads {
 public:
  // Helpers connect to `target` through `db`, which must outlive this.
  SharedSnapshotReads(const ClinicalDb& db, DbTarget target);
  SharedSnapshotReads(const SharedSnapshotReads&) = delete;
  SharedSnapshotReads& operator=(const SharedSnapshotReads&) = delete;
  // Lets helpers still waiting for parts go, and waits for the helper
  // threads. Let it run after the leading connection has ended its
  // transaction: a helper still waiting for a connection of its own then
  // fails to import the snapshot and leaves, instead of holding the
  // leader's connection while it waits.
  ~SharedSnapshotReads();

  // Makes `conn`'s transaction REPEATABLE READ, so that every statement in
  // it sees one snapshot, the one the helpers import. Must run on a
  // PostgreSQL connection before the transaction's first query.
  static void start_repeatable_read(CompatConnection& conn);

  // Exports the snapshot of `conn`'s transaction (started with
  // start_repeatable_read) and starts `helpers` threads that each open a
  // connection, import it and wait for run()'s parts: they connect while
  // the caller works out the parts. Call at most once, before run().
  void start(CompatConnection& conn, std::size_t helpers);

  // Runs read(connection, i) once for every part i in [0, parts): part 0
  // on `conn`, the others on whichever connection is free first, `conn` or
  // a helper's (none without start()). Returns when every part has been
  // read; a part's read must leave nothing behind when it throws, since it
  // may run again. An error of a part read on `conn` reaches the caller
  // (the parts being read elsewhere still end first). `read` runs on
  // several threads at once, each part on one. Helpers left without a part
  // close their connections.
  void run(CompatConnection& conn, std::size_t parts,
           const std::function<void(CompatConnection&, std::size_t)>& read);

 private:
  struct Shared;
  const ClinicalDb& db_;
  DbTarget target_;
  std::shared_ptr<Shared> shared_;  // one read's parts, shared with its helpers
  std::vector<std::thread> helpers_;
};

}  // namespace orvalis
