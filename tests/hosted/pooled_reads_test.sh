#!/usr/bin/env bash
# Reads split over several PostgreSQL connections under one snapshot, through
# pgbouncer in transaction mode as the hosted set-up runs it:
#   - with the shipped pool the helpers' connections import the leader's
#     snapshot through the pooler and read parts;
#   - with a pool of one server connection (every other connection waits in
#     the pooler's queue) the administrator's long list still ends, read on
#     the leader's connection alone, well before the pooler's own wait limit.
#
#   pooled_reads_test.sh <source dir> <build dir>
#
# Needs the test PostgreSQL of scripts/test and pgbouncer; without them it
# skips (exit 77), unless ORVALIS_REQUIRE_SERVERS is set.
set -euo pipefail
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
source "$SRC/tests/hosted/requirements.sh"
require_servers pgbouncer

source "$SRC/scripts/lib/pgbouncer.sh"
WORK=$(mktemp -d /tmp/orvalis-pooled.XXXXXX)
chmod 755 "$WORK"
trap 'pgbouncer_stop; rm -rf "$WORK"' EXIT

# Runs a test binary's filter with the test databases reached through the
# pooler (each test's own database is created directly, then used through
# it), within `limit` seconds.
through_pooler() {
  local limit=$1 binary=$2 filter=$3
  ORVALIS_TEST_PG_DSN=$(pgbouncer_dsn orvalis orvalis orvalis_test) \
    timeout "$limit" "$BUILD/tests/$binary" --gtest_filter="$filter" ||
    fail "$binary $filter through a pool of $POOL (exit $?)"
}

POOL=20
pgbouncer_start "$WORK" 127.0.0.1 "$ORVALIS_TEST_PG_PORT" orvalis orvalis "$POOL"
through_pooler 60 data/data_tests '*SharedSnapshotReadsTest.*'
through_pooler 60 clinical/clinical_tests '*ListadoLargoTest.*'
pgbouncer_stop

POOL=1
pgbouncer_start "$WORK" 127.0.0.1 "$ORVALIS_TEST_PG_PORT" orvalis orvalis "$POOL"
through_pooler 30 clinical/clinical_tests '*ListadoLargoTest.*'
through_pooler 30 data/data_tests '*SharedSnapshotReadsTest.AnErrorOnTheLeaderReachesTheCaller*'
echo "pooled reads: ok"
