#!/usr/bin/env bash
# The cost of the terminal console: a dry run of the file phase over a folder of many files
# with velmo's standard input and output on a pseudo-terminal (script(1) gives one), once with
# the terminal console (the default on a terminal) and once with --console plain. The
# terminal's screen changes once or twice a file; its bytes go out at most every 1/30 s.
#
#   bench/terminal_bench.sh [VELMO]                          # 100,000 files
#   VELMO_BENCH_FILES=20000 bench/terminal_bench.sh build/velmo
#
# The tree is made by /work/shared/perf/make_tree.py (VELMO_BENCH_TREE_MAKER), the yardstick
# tree of the file phase; without it, by a small maker of its own (files of 1 to 8 KiB, most of
# them programs). Prints the median wall times of VELMO_BENCH_RUNS runs (5) of each console,
# their ratio (goal: at most 1.1), and, with strace, the write calls of one run of each. About
# two minutes and 3 GB of temporary space for 100,000 files.
set -euo pipefail
velmo=$(realpath "${1:-build/velmo}")
files=${VELMO_BENCH_FILES:-100000}
runs=${VELMO_BENCH_RUNS:-5}
maker=${VELMO_BENCH_TREE_MAKER:-/work/shared/perf/make_tree.py}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-terminal-bench.XXXXXX")
trap '[ -n "${VELMO_BENCH_KEEP:-}" ] || rm -rf -- "$work"' EXIT
export XDG_STATE_HOME=$work/state
tree=$work/tree

if [ -f "$maker" ]; then
  python3 "$maker" "$tree" "$files" >/dev/null
  made_by=$maker
else
  made_by="the benchmark's own maker (no $maker)"
  python3 - "$tree" "$files" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
pool = bytes(rng.getrandbits(8) for _ in range(1 << 16))
extensions = ["COM", "EXE", "SYS", "TXT", "DAT"]
for i in range(count):
    folder = os.path.join(root, "D%03d" % (i // 200 % 1000), "E%02d" % (i // 200000))
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(1024, 8192)
    start = rng.randint(0, len(pool) - size)
    with open(os.path.join(folder, "F%06d.%s" % (i, rng.choice(extensions))), "wb") as out:
        out.write(pool[start:start + size])
EOF
fi

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# One scan with the console given, on a pseudo-terminal; the terminal's bytes are dropped.
scan() {
  script -qfec "$(printf '%q ' "$velmo" --batch --dry-run "$@" --folder "E=$tree" E:)" \
    /dev/null >/dev/null 2>&1 </dev/null || true
}

# A warm-up run of each, then the two consoles in turn, so that both meet the same machine.
scan --console terminal
scan --console plain
terminal_times=()
plain_times=()
for _ in $(seq 1 "$runs"); do
  terminal_times+=("$(seconds scan --console terminal)")
  plain_times+=("$(seconds scan --console plain)")
done
terminal=$(printf '%s\n' "${terminal_times[@]}" | median)
plain=$(printf '%s\n' "${plain_times[@]}" | median)
printf 'tree: %d files, made by %s\n' "$files" "$made_by"
printf 'terminal console on a pty: %.2f s; plain console: %.2f s (medians of %d)\n' \
  "$terminal" "$plain" "$runs"
printf 'ratio: %.2f (goal: at most 1.10)\n' "$(calc "$terminal / $plain")"

# The write calls (write and writev) of one run of each, counted by strace when it is there;
# only those calls stop the traced run where the kernel lets strace filter them.
if command -v strace >/dev/null; then
  filter=()
  if strace --seccomp-bpf -f -qq -e trace=write -o /dev/null true 2>/dev/null; then
    filter=(--seccomp-bpf)
  fi
  for console in terminal plain; do
    script -qfec "$(printf '%q ' strace -f "${filter[@]}" -c -e trace=write,writev \
      -o "$work/strace.$console" "$velmo" --batch --dry-run --console "$console" \
      --folder "E=$tree" E:)" /dev/null >/dev/null 2>&1 </dev/null || true
    calls=$(awk '$NF == "write" || $NF == "writev" { sum += $4 } END { print sum + 0 }' \
      "$work/strace.$console")
    printf 'write calls, %s console: %s\n' "$console" "$calls"
  done
else
  echo 'write calls: not counted (no strace)'
fi
