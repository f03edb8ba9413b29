# shellcheck shell=bash
# What the benchmark scripts share; sourced by them, not run.

# The value of an arithmetic expression (floating point).
calc() { awk "BEGIN { print $1 }"; }

# The median of the numbers on standard input, one a line (the lower middle of an even count).
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR > 0) print v[int((NR + 1) / 2)] }'; }

# The wall seconds of one run of a command, its output dropped and its exit code ignored. The
# command named by $bench_before_each, when set, runs first, outside the time.
seconds() {
  if [[ -n ${bench_before_each:-} ]]; then
    "$bench_before_each"
  fi
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  calc "$end - $start"
}

# The median wall seconds of COUNT runs of a command: median_seconds COUNT COMMAND [ARG...].
median_seconds() {
  local count=$1
  shift
  local _
  for _ in $(seq 1 "$count"); do
    seconds "$@"
  done | median
}
