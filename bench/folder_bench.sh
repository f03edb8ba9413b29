#!/usr/bin/env bash
# The scan of a host folder against the least any scanner of the same checks must do: the
# yardstick `limit -m checks` walks the same tree and reads exactly the ranges the checks
# read, one pread each.
#
#   bench/folder_bench.sh [VELMO]                # a tree of 100,000 files, about 2.9 GB
#   VELMO_BENCH_FILES=20000 bench/folder_bench.sh build/velmo
#   VELMO_BENCH_TREE=/tmp/tree bench/folder_bench.sh   # an existing tree, kept afterwards
#
# Prints the hot-cache medians (a warm-up run first) of velmo and of the yardstick and their
# ratio, the same with cold caches (as root: the page cache is dropped before each run), and
# the system calls and reads per candidate of each (strace -c -f). The yardstick and the tree
# maker come from VELMO_PERF_DIR (default /work/shared/perf); without them the tree is made
# by a small generator of its own and only velmo's figures are printed.
set -euo pipefail
velmo=$(realpath "${1:-build/velmo}")
files=${VELMO_BENCH_FILES:-100000}
runs=${VELMO_BENCH_RUNS:-5}
cold_runs=${VELMO_BENCH_COLD_RUNS:-3}
perf=${VELMO_PERF_DIR:-/work/shared/perf}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-folder-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
export XDG_STATE_HOME=$work/state

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

limit=""
if [[ -f $perf/limit.c ]] && cc -O2 -o "$work/limit" "$perf/limit.c"; then
  limit=$work/limit
else
  echo "folder_bench: no yardstick ($perf/limit.c): velmo's figures only"
fi

tree=${VELMO_BENCH_TREE:-}
if [[ -z $tree ]]; then
  tree=$work/tree
  if [[ -f $perf/make_tree.py ]]; then
    python3 "$perf/make_tree.py" "$tree" "$files" >"$work/tree.log"
    cat "$work/tree.log"
  else
    # A plainer tree: 100 files a directory, three levels, 70% candidates.
    python3 - "$tree" "$files" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1991)
exts = ["COM", "EXE", "SYS", "OVL", "DLL", "BIN", "COM"] + ["TXT", "DAT", "DOC"]
for i in range(count):
    d = os.path.join(root, "D%d" % (i // 1000), "S%d" % (i // 100 % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "F%05d.%s" % (i, exts[i % 10])), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(rng.randint(100, 8000))))
EOF
  fi
fi
[[ -d $tree ]] || { echo "folder_bench: no tree at $tree" >&2; exit 1; }

velmo_scan() {
  "$velmo" --batch --dry-run --console plain --quiet "$tree" >/dev/null 2>&1 || true
}
limit_scan() {
  "$limit" -m checks "$tree" >/dev/null 2>&1 || true
}

# The page cache dropped, for a run with cold caches (bench_before_each).
drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

candidates=$(find "$tree" -type f | grep -c -E '\.(COM|EXE|SYS|OVL|DLL|BIN)' || true)
echo "tree: $tree, $candidates candidates"

# The warm-up run must be a whole scan: a velmo that refuses the tree measures nothing.
if ! "$velmo" --batch --dry-run --console plain --quiet "$tree" >"$work/first.log" 2>&1; then
  echo "folder_bench: velmo did not scan $tree:" >&2
  tail -5 "$work/first.log" >&2
  exit 1
fi
[[ -n $limit ]] && limit_scan
velmo_hot=$(median_seconds "$runs" velmo_scan)
printf 'hot:  velmo %.3f s' "$velmo_hot"
if [[ -n $limit ]]; then
  limit_hot=$(median_seconds "$runs" limit_scan)
  printf ', limit %.3f s, velmo/limit %.2f' "$limit_hot" "$(calc "$velmo_hot / $limit_hot")"
fi
echo " (medians of $runs)"

if [[ $(id -u) -eq 0 && -w /proc/sys/vm/drop_caches && $cold_runs -gt 0 ]]; then
  velmo_cold=$(bench_before_each=drop_caches median_seconds "$cold_runs" velmo_scan)
  printf 'cold: velmo %.3f s' "$velmo_cold"
  if [[ -n $limit ]]; then
    limit_cold=$(bench_before_each=drop_caches median_seconds "$cold_runs" limit_scan)
    printf ', limit %.3f s, velmo/limit %.2f' "$limit_cold" "$(calc "$velmo_cold / $limit_cold")"
  fi
  echo " (medians of $cold_runs)"
else
  echo "cold: skipped (VELMO_BENCH_COLD_RUNS=0, or not root with /proc/sys/vm/drop_caches)"
fi

# System calls per candidate, and the reads among them, from strace's summary.
per_candidate() {
  local name=$1
  shift
  if ! strace -c -f -o "$work/$name.strace" "$@" >/dev/null 2>&1; then
    : # the scan's own exit code says nothing of its calls
  fi
  awk -v n="$candidates" -v name="$name" '
    $NF == "total" { total = $4 }
    $NF == "pread64" || $NF == "read" { reads += $4 }
    $NF ~ /^(newfstatat|fstat|statx|faccessat|faccessat2|openat|openat2|fcntl|close|getdents64)$/ {
      detail = detail sprintf(" %s %.2f", $NF, $4 / n) }
    END { printf "%s: %.2f system calls per candidate, %.2f reads (%s )\n",
          name, total / n, reads / n, detail }' "$work/$name.strace"
}
if command -v strace >/dev/null; then
  per_candidate velmo "$velmo" --batch --dry-run --console plain --quiet "$tree"
  [[ -n $limit ]] && per_candidate limit "$limit" -m checks "$tree"
else
  echo "system calls: skipped (no strace)"
fi
