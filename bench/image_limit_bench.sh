#!/usr/bin/env bash
# The file phase inside FAT images against the physical limit: what the least reader of the
# same checks needs (imglimit.c of the perf yardstick: the boot sector, the whole FAT in one
# read, the directories, and per candidate one read per contiguous run of the ranges the checks
# read), hot cache, medians of several runs.
#
#   bench/image_limit_bench.sh [VELMO]
#   VELMO_BENCH_FILES=20000 VELMO_BENCH_FLAT=20000 bench/image_limit_bench.sh build/velmo
#
# Three images, made by mkfs.fat and filled by mcopy in a temporary folder:
#   tree    FAT32 of 2 GiB, clusters of 4 KiB, VELMO_BENCH_FILES (49,999) files of 16 bytes to
#           1 MiB in nested directories (the yardstick's make_tree.py when at hand, else a
#           tree of the same kinds of programs made here);
#   flat    FAT32 of 600 MiB with one directory of VELMO_BENCH_FLAT (60,000) files of 600 to
#           3000 bytes (mcopy checks every name against the whole directory: about 75 s);
#   floppy  a 1.44 MB FAT12 floppy of 200 files of 600 to 6000 bytes, scanned as
#           VELMO_BENCH_FLOPPIES (100) copies by one --each process.
# Prints velmo's and the limit's median wall times and their ratio for tree and flat, and the
# CPU milliseconds per floppy image of the one process (from perf stat, else /usr/bin/time),
# and of the floppy in a process of its own (the median of VELMO_BENCH_SINGLE_RUNS, 31, runs,
# each beside a run of the limit and one of a program that does nothing).
# Without the yardstick (VELMO_PERF_DIR, default /work/shared/perf) the limit is left out;
# velmo's own figures are still measured.
set -euo pipefail
velmo=$(realpath "${1:-build/velmo}")
files=${VELMO_BENCH_FILES:-49999}
flat=${VELMO_BENCH_FLAT:-60000}
floppies=${VELMO_BENCH_FLOPPIES:-100}
runs=${VELMO_BENCH_RUNS:-5}
perf_dir=${VELMO_PERF_DIR:-/work/shared/perf}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-limit-bench.XXXXXX")
trap '[ -n "${VELMO_BENCH_KEEP:-}" ] || rm -rf -- "$work"' EXIT
export XDG_STATE_HOME=$work/state
export MTOOLS_SKIP_CHECK=1

limit=""
if [ -f "$perf_dir/imglimit.c" ] && cc -O2 -o "$work/imglimit" "$perf_dir/imglimit.c" 2>/dev/null; then
  limit=$work/imglimit
else
  echo "no yardstick at $perf_dir: velmo's times only"
fi

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The median wall time of a command over $runs runs after a warm-up run, in seconds.
warm_median_seconds() {
  "$@" >/dev/null 2>&1 || true
  median_seconds "$runs" "$@"
}

scan() { "$velmo" --batch --dry-run --console plain "$@"; }

# Files of random bytes, the programs among them with the headers the checks look at:
# python3 make_files DIR COUNT SEED MIN MAX [PREFIX] writes COUNT files into DIR.
cat >"$work/make_files.py" <<'EOF'
import random, struct, sys
out, count, seed, low, high = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
pool = random.Random(seed ^ 0x5A5A).randbytes(1 << 22)
exts = ["COM", "EXE", "SYS", "TXT", "DAT", "BIN", "OVL", "DOC", "COM", "EXE"]
for i in range(count):
    ext = exts[i % len(exts)]
    size = rng.randint(low, high)
    start = rng.randint(0, len(pool) - size)
    data = bytearray(pool[start:start + size])
    if ext == "EXE" and size >= 1024:
        data[0:2] = b"MZ"
        struct.pack_into("<HH", data, 8, 2, 0)
        struct.pack_into("<HH", data, 0x14, 0, rng.randint(0, (size - 544) // 16))
    elif ext == "COM" and i % 3 and size > 520:
        data[0] = 0xE9
        struct.pack_into("<H", data, 1, rng.randint(0, size - 515))
    with open("%s/F%06d.%s" % (out, i, ext), "wb") as f:
        f.write(data)
EOF

# tree: nested directories.
mkdir -p "$work/tree"
if [ -f "$perf_dir/make_tree.py" ]; then
  python3 "$perf_dir/make_tree.py" "$work/tree" "$files" >"$work/tree.txt"
else
  left=$files d=0
  while [ "$left" -gt 0 ]; do
    dir=$work/tree/D$((d % 20))/S$((d / 20 % 10))/T$((d / 200))
    mkdir -p "$dir"
    n=$((left < 105 ? left : 105))
    python3 "$work/make_files.py" "$dir" "$n" "$d" 16 65536
    left=$((left - n)) d=$((d + 1))
  done
  echo "files=$files in $d directories of files" >"$work/tree.txt"
fi
truncate -s 2G "$work/tree.img"
mkfs.fat -F 32 -s 8 -n TREE "$work/tree.img" >/dev/null
(cd "$work/tree" && mcopy -s -Q -i "$work/tree.img" ./* ::/)
rm -rf "$work/tree"
echo "tree: FAT32 2 GiB, $(head -n 1 "$work/tree.txt")"

# flat: one directory of many files.
mkdir -p "$work/flat"
python3 "$work/make_files.py" "$work/flat" "$flat" 60000 600 3000
truncate -s 600M "$work/flat.img"
mkfs.fat -F 32 -s 8 -n FLAT "$work/flat.img" >/dev/null
mmd -i "$work/flat.img" ::/MANY
(cd "$work/flat" && mcopy -Q -i "$work/flat.img" ./* ::/MANY/)
rm -rf "$work/flat"
echo "flat: FAT32 600 MiB, one directory of $flat files"

# floppy: 200 files, copied.
mkdir -p "$work/floppy" "$work/floppies"
python3 "$work/make_files.py" "$work/floppy" 200 1440 600 6000
mkfs.fat -C -n FLOPPY "$work/floppy.img" 1440 >/dev/null
mcopy -Q -i "$work/floppy.img" "$work"/floppy/* ::/
for i in $(seq 1 "$floppies"); do
  cp "$work/floppy.img" "$work/floppies/$i.img"
done
find "$work/floppies" -name '*.img' | sort >"$work/floppy-list"
echo "floppy: FAT12 1.44 MB, 200 files, $floppies copies"
echo

for image in tree flat; do
  velmo_s=$(warm_median_seconds scan "$work/$image.img")
  if [ -n "$limit" ]; then
    "$limit" -o "$work/$image.img" C | sed "s/^/$image limit: /"
    limit_s=$(warm_median_seconds "$limit" -o "$work/$image.img" C)
    printf '%-6s velmo %.4f s  limit %.4f s  velmo/limit %.2f\n' "$image" "$velmo_s" "$limit_s" \
      "$(calc "$velmo_s / $limit_s")"
  else
    printf '%-6s velmo %.4f s\n' "$image" "$velmo_s"
  fi
done

# The CPU time of one process over every floppy copy, in milliseconds.
cpu_ms() {
  if perf stat -x, -e task-clock true >/dev/null 2>&1; then
    perf stat -x, -e task-clock -o "$work/cpu" -- "$@" >/dev/null 2>&1 || true
    awk -F, '/task-clock/ { print $1 }' "$work/cpu"
  else
    /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >/dev/null 2>&1 || true
    awk '{ print ($1 + $2) * 1000 }' "$work/cpu"
  fi
}
floppy_ms=()
floppy_scan=("$velmo" --batch --dry-run --console plain --each --jobs 1 --files-from "$work/floppy-list")
cpu_ms "${floppy_scan[@]}" >/dev/null
for _ in $(seq 1 "$runs"); do
  floppy_ms+=("$(cpu_ms "${floppy_scan[@]}")")
done
total=$(printf '%s\n' "${floppy_ms[@]}" | median)
printf 'floppy %d images in one process: %.1f ms CPU, %.3f ms per image\n' "$floppies" "$total" \
  "$(calc "$total / $floppies")"
# One image in a velmo process of its own, as a script that runs velmo once per image does:
# the median of VELMO_BENCH_SINGLE_RUNS runs, each beside a run of the limit and of a program
# that does nothing, so that all three meet the machine as it is (a short process's CPU time
# moves with what else the machine does; the empty program's is what any process costs).
single_runs=${VELMO_BENCH_SINGLE_RUNS:-31}
empty=""
printf 'int main(void) { return 0; }\n' >"$work/empty.c"
if cc -O2 -o "$work/empty" "$work/empty.c" 2>/dev/null; then
  empty=$work/empty
fi
single_ms=()
limit_ms=()
empty_ms=()
for _ in $(seq 1 "$single_runs"); do
  single_ms+=("$(cpu_ms "$velmo" --batch --dry-run --console plain "$work/floppy.img")")
  if [ -n "$limit" ]; then
    limit_ms+=("$(cpu_ms "$limit" -o "$work/floppy.img" A)")
  fi
  if [ -n "$empty" ]; then
    empty_ms+=("$(cpu_ms "$empty")")
  fi
done
single=$(printf '%s\n' "${single_ms[@]}" | median)
printf 'floppy one image in a process of its own: %.3f ms CPU (goal: at most 1.5; median of %d)\n' \
  "$single" "$single_runs"
if [ -n "$limit" ]; then
  printf 'floppy limit, one image in a process of its own: %.3f ms CPU\n' \
    "$(printf '%s\n' "${limit_ms[@]}" | median)"
fi
if [ -n "$empty" ]; then
  printf 'a program that does nothing, in a process of its own: %.3f ms CPU\n' \
    "$(printf '%s\n' "${empty_ms[@]}" | median)"
fi
