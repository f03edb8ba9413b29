#!/usr/bin/env bash
# The rate of --each over many small floppy images, one job against one per processor, and
# the fixed cost of an item (attach, boot check, one pass over a nearly empty floppy).
#
#   bench/collection_bench.sh [VELMO]          # 10,000 images of 10 files each
#   VELMO_BENCH_IMAGES=1000 bench/collection_bench.sh build/velmo
#
# Prints images per second for --jobs 1 and --jobs 0, their ratio against the processor
# count, and the per-item cost in milliseconds. Medians of three runs each, hot cache.
#
# It also prints what the machine itself gives this work: the list split into one part per
# processor, each part scanned by a velmo of its own (--jobs 1) at the same time, with nothing
# shared between them. No coordination can beat that figure; --jobs 0 is measured against it.
set -euo pipefail
velmo=$(realpath "${1:-build/velmo}")
count=${VELMO_BENCH_IMAGES:-10000}
runs=${VELMO_BENCH_RUNS:-3}
cores=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-collection-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
export XDG_STATE_HOME=$work/state

# One floppy of 10 small clean programs, and an empty one; copies stay sparse.
mkdir -p "$work/files" "$work/imgs"
for i in $(seq 0 9); do
  printf '\xb4\x4c\xcd\x21PROGRAMA %04d' "$i" >"$work/files/PROG$i.COM"
done
mkfs.fat -C -n BENCH "$work/ten.img" 1440 >/dev/null
mcopy -i "$work/ten.img" "$work"/files/*.COM ::/
mkfs.fat -C -n EMPTY "$work/empty.img" 1440 >/dev/null
for i in $(seq 1 "$count"); do
  cp --sparse=always "$work/ten.img" "$work/imgs/$i.img"
done
find "$work/imgs" -name '*.img' | sort >"$work/list"
seq 1 200 | while read -r i; do
  cp --sparse=always "$work/empty.img" "$work/imgs/e$i.img"
  echo "$work/imgs/e$i.img"
done >"$work/empty-list"

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

scan() {
  "$velmo" --batch --console plain --dry-run --each --jobs "$1" --files-from "$2"
}

split -n "l/$cores" -d -a 4 "$work/list" "$work/part."
independent() {
  local part
  for part in "$work"/part.*; do
    scan 1 "$part" >/dev/null 2>&1 &
  done
  wait
}

one=$(median_seconds "$runs" scan 1 "$work/list")
all=$(median_seconds "$runs" scan 0 "$work/list")
apart=$(median_seconds "$runs" independent)
empty=$(median_seconds "$runs" scan 1 "$work/empty-list")
rate_one=$(calc "$count / $one")
rate_all=$(calc "$count / $all")
printf 'images: %d of 10 files each, %d processors\n' "$count" "$cores"
printf -- '--jobs 1: %.1f s, %.0f images/s\n' "$one" "$rate_one"
printf -- '--jobs 0: %.1f s, %.0f images/s\n' "$all" "$rate_all"
printf 'speed-up: %.2f (goal: at least %.2f = 0.8 x %d processors)\n' \
  "$(calc "$rate_all / $rate_one")" "$(calc "0.8 * $cores")" "$cores"
printf 'the machine: %d velmo processes at once, one part each: %.2f s, speed-up %.2f;\n' \
  "$cores" "$apart" "$(calc "$one / $apart")"
printf '  --jobs 0 reaches %.0f%% of it\n' "$(calc "100 * $apart / $all")"
printf 'per item (an empty floppy, --jobs 1): %.2f ms\n' "$(calc "$empty * 1000 / 200")"
