# Shared by the hosted tests (source it): how they fail, and how they skip
# (exit 77, which CTest counts as skipped) when what they need is missing,
# unless ORVALIS_REQUIRE_SERVERS is set (CI), where a missing piece fails.

fail() { echo "FAIL: $*" >&2; exit 1; }

skip() {
  [[ -z "${ORVALIS_REQUIRE_SERVERS:-}" ]] || fail "ORVALIS_REQUIRE_SERVERS is set but $1"
  echo "SKIP: $1"
  exit 77
}

# The test PostgreSQL of scripts/test, then each named program.
require_servers() {
  [[ -n "${ORVALIS_TEST_PG_ADMIN_DSN:-}" && -n "${ORVALIS_TEST_PG_PORT:-}" ]] ||
    skip "no test PostgreSQL (ORVALIS_TEST_PG_ADMIN_DSN unset)"
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null || skip "$program is not installed"
  done
}
