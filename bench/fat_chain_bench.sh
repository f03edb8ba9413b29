#!/usr/bin/env bash
# The cost of a long looping chain behind many cross-linked entries: a sparse FAT32 image made
# by mkfs.fat of about 16 million clusters of 512 bytes, whose FAT links every cluster past the
# root's to the next and the last back to the first of them, and whose root holds programs that
# all start at that first cluster: every other one as long as a file can be (4 GiB less a
# byte), the rest 1000 bytes long.
#
#   bench/fat_chain_bench.sh [VELMO]                       # 2,000 entries
#   VELMO_BENCH_ENTRIES=65000 bench/fat_chain_bench.sh build/velmo
#
# Prints the time and the peak memory of one dry run over the image (from /usr/bin/time -v).
set -euo pipefail
velmo=$(realpath "${1:-build/velmo}")
entries=${VELMO_BENCH_ENTRIES:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-chain-bench.XXXXXX")
trap '[ -n "${VELMO_BENCH_KEEP:-}" ] || rm -rf -- "$work"' EXIT
export XDG_STATE_HOME=$work/state
image=$work/loop.img

truncate -s 8200M "$image"
mkfs.fat -F 32 -s 1 -S 512 "$image" >/dev/null
python3 - "$image" "$entries" <<'EOF'
import array
import struct
import sys

path, entries = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as image:
    boot = image.read(512)
    reserved = struct.unpack_from("<H", boot, 0x0E)[0]
    fat_count = boot[0x10]
    total = struct.unpack_from("<I", boot, 0x20)[0]
    fat_sectors = struct.unpack_from("<I", boot, 0x24)[0]
    first_data = reserved + fat_count * fat_sectors
    clusters = total - first_data
    root_clusters = (entries * 32 + 511) // 512
    loop_start = 2 + root_clusters
    fat = array.array("I", bytes(4 * (clusters + 2)))
    fat[0], fat[1] = 0x0FFFFFF8, 0x0FFFFFFF
    for cluster in range(2, 2 + root_clusters):
        fat[cluster] = cluster + 1
    fat[1 + root_clusters] = 0x0FFFFFFF
    fat[loop_start:clusters + 1] = array.array("I", range(loop_start + 1, clusters + 2))
    fat[clusters + 1] = loop_start
    data = fat.tobytes()
    for copy in range(fat_count):
        image.seek((reserved + copy * fat_sectors) * 512)
        image.write(data)
    root = bytearray(root_clusters * 512)
    for index in range(entries):
        entry = memoryview(root)[index * 32:index * 32 + 32]
        entry[0:11] = b"X%05d  COM" % index
        entry[0x0B] = 0x20
        struct.pack_into("<HHH", entry, 0x14, loop_start >> 16, 0x6000, 0x5A21)
        struct.pack_into("<HI", entry, 0x1A, loop_start & 0xFFFF,
                         0xFFFFFFFF if index % 2 == 0 else 1000)
    image.seek(first_data * 512)
    image.write(root)
    print(f"{clusters} clusters, the loop of {clusters + 2 - loop_start}, {entries} entries")
EOF

/usr/bin/time -v "$velmo" --batch --console plain --dry-run "$image" >"$work/out" 2>"$work/err" ||
  true
grep -E "Elapsed \(wall clock\)|Maximum resident set size" "$work/err"
grep -E "^Encontrado" "$work/out" || tail -n 5 "$work/out"
