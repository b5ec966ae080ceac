# Shared by the benchmark scripts for reading back what wrk and pgbench measured: sourced after
# `set -euo pipefail`; defines nothing that runs on its own.

# wrk latency text ("512.00us", "1.20ms", "2.00s", a bare number) to microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000
    else print n }'
}

# Stops the run with wrk's output when an answer was not 2xx or a socket failed; with
# "scripted", also unless the script (loading checks.lua) refused no answer.
wrk_check() {  # name out err|- [scripted]
  if grep -q -e "Non-2xx" -e "Socket errors" "$2" \
    || { [[ ${4:-} == scripted ]] && ! grep -q '^script-failures: 0$' "$2"; }; then
    echo "scenario $1 failed:" >&2
    cat "$2" >&2
    [[ $3 == - ]] || cat "$3" >&2
    exit 1
  fi
}

# "req/s p50 p99" (microseconds) of one wrk --latency output.
wrk_figures() {  # out
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$1")" \
    "$(to_us "$(awk '$1 == "50%" {print $2}' "$1")")" \
    "$(to_us "$(awk '$1 == "99%" {print $2}' "$1")")"
}

# How many requests a wrk run completed.
wrk_requests() { awk '/requests in/ {print $1}' "$1"; }  # out

# CPU clock ticks spread over a number of requests, in microseconds per request.
us_per_request() {  # ticks requests [format]
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" -v f="${3:-%.0f}" \
    'BEGIN { printf f, t / hz * 1e6 / n }'
}

# Stops the run when pgbench failed or had a failed transaction.
pgbench_check() {  # name out err
  grep -q "number of failed transactions: 0 " "$2" \
    || { echo "pgbench $1 had failures:" >&2; cat "$2" "$3" >&2; exit 1; }
}

# The transactions per second of one pgbench output.
pgbench_tps() { awk '/^tps = / {print $3; exit}' "$1"; }  # out

# "p50 p99" (microseconds) over the per-transaction logs of pgbench --log-prefix=PREFIX
# (lines: client tx latency_us ...), which are removed.
pgbench_percentiles() {  # prefix
  cat "$1".* 2>/dev/null | awk '$3 ~ /^[0-9]+$/ {print $3}' | sort -n | awk '
    { v[NR] = $1 } END { i50 = int(NR * 0.50); i99 = int(NR * 0.99); if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1
      print v[i50], v[i99] }'
  rm -f "$1".*
}

# One result line: name, ours (req/s, p50 us, p99 us), pgbench's (tx/s, p50 us, p99 us).
row() {
  awk -v n="$1" -v a="$2" -v b="$3" -v c="$4" -v d="$5" -v e="$6" -v f="$7" 'BEGIN {
    printf "| %s | %\047.0f | %.2f ms | %.2f ms | %\047.0f | %.2f ms | %.2f ms | **%.2f** |\n",
      n, a, b / 1000, c / 1000, d, e / 1000, f / 1000, a / d }'
}

# The value of "key=value" in a benchmark program's output.
value_of() { awk -F= -v k="$1" '$1 == k { print $2 }' <<<"$2"; }  # key output

# taskset prefixes from CPUS (the measured program and its baseline) and LOAD_CPUS (the load
# generator): empty arrays, so unpinned, when unset.
pin=() load_pin=()
if [[ -n ${CPUS:-} ]]; then pin=(taskset -c "$CPUS"); fi
if [[ -n ${LOAD_CPUS:-} ]]; then load_pin=(taskset -c "$LOAD_CPUS"); fi
