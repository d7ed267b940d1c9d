-- wrk script: prints one machine-readable line at the end of a run,
--   RESULT requests_per_s=<n> p50_ms=<n> p99_ms=<n> errors=<n> non2xx=<n>
-- (scripts/bench_web reads it). Redirects count as non-2xx answers here.
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.timeout
  io.write(string.format(
    "RESULT requests_per_s=%.0f p50_ms=%.3f p99_ms=%.3f errors=%d non2xx=%d\n",
    summary.requests / seconds, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    errors, summary.errors.status))
end
