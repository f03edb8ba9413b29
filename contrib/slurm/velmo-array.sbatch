#!/bin/sh
#SBATCH --job-name=velmo
#SBATCH --cpus-per-task=1
#
# velmo-array.sbatch: one task of a Slurm job array that scans one chunk of a list of paths.
#
#   sbatch --array=0-$((K - 1)) velmo-array.sbatch CHUNKS REPORTS [-- VELMO-OPTION...]
#
# Task N reads CHUNKS/chunk-NNNN (N with four digits, as `split -d -a 4` names them), scans
# each path in it as an item of its own:
#
#   velmo --batch --each --verdict --jobs C --files-from CHUNKS/chunk-NNNN \
#         --report REPORTS/task-N.jsonl [VELMO-OPTION...]
#
# and ends with exit code 0 when velmo's verdict is 0 to 3 (the report is then complete,
# whatever was found), else with velmo's own code (64, 255, a signal), so a dependent job
# with --dependency=afterok runs only when every task wrote its whole report. The chunks are
# made beforehand, in list order, for example:
#
#   mkdir CHUNKS && split -n l/K -d -a 4 --numeric-suffixes=0 LIST CHUNKS/chunk-
#
# A chunk that holds no path (split can make one when K is close to the number of lines)
# gives an empty REPORTS/task-N.jsonl, which velmo-merge-reports passes over.
#
# Instead of arguments, the environment can give VELMO_CHUNKS and VELMO_REPORTS. Also read:
#   VELMO              the velmo program (default: velmo from PATH)
#   VELMO_JOBS         items scanned at once within the task (default: the task's CPUs,
#                      SLURM_CPUS_PER_TASK, else 1)
#   VELMO_CHUNK_DIGITS digits of the chunk number (default 4, as split -a 4; 0: chunk-N)
# Every VELMO-OPTION after `--` is passed to velmo as one argument, unchanged (--dry-run,
# --read-only, ...). Nothing from the environment or the chunk is ever run through a shell:
# the paths reach velmo only through the chunk file.
set -eu

usage() {
  echo "usage: sbatch --array=0-(K-1) velmo-array.sbatch CHUNKS REPORTS [-- VELMO-OPTION...]" >&2
  exit 64
}

chunks=${VELMO_CHUNKS-}
reports=${VELMO_REPORTS-}
if [ "$#" -gt 0 ] && [ "$1" != "--" ]; then
  chunks=$1
  shift
fi
if [ "$#" -gt 0 ] && [ "$1" != "--" ]; then
  reports=$1
  shift
fi
if [ "$#" -gt 0 ]; then
  [ "$1" = "--" ] || usage
  shift
fi
[ -n "$chunks" ] && [ -n "$reports" ] || usage

# The task number names files: only digits are taken.
task=${SLURM_ARRAY_TASK_ID-}
case $task in
  '' | *[!0-9]*)
    echo "velmo-array: SLURM_ARRAY_TASK_ID is not a task number: '$task' (submit with --array)" >&2
    exit 64
    ;;
esac
digits=${VELMO_CHUNK_DIGITS:-4}
case $digits in
  '' | *[!0-9]*) echo "velmo-array: VELMO_CHUNK_DIGITS is not a number: '$digits'" >&2; exit 64 ;;
esac
jobs=${VELMO_JOBS:-${SLURM_CPUS_PER_TASK:-1}}
case $jobs in
  '' | *[!0-9]*) echo "velmo-array: VELMO_JOBS is not a number: '$jobs'" >&2; exit 64 ;;
esac
velmo=${VELMO:-velmo}

# Leading zeros would make printf read the number as octal.
number=$(printf '%s' "$task" | sed 's/^0*\(.\)/\1/')
chunk=$chunks/chunk-$(printf '%0*d' "$digits" "$number")
report=$reports/task-$number.jsonl

if [ ! -f "$chunk" ] || [ ! -r "$chunk" ]; then
  echo "velmo-array: task $number: no readable chunk $chunk" >&2
  exit 66
fi
mkdir -p -- "$reports"
# A report left by an earlier submission must not pass for this task's.
rm -f -- "$report"

if ! grep -q . "$chunk"; then
  echo "velmo-array: task $number: $chunk holds no path; empty report $report"
  : >"$report"
  exit 0
fi

echo "velmo-array: task $number: $chunk -> $report on $(uname -n)"
status=0
"$velmo" --batch --each --verdict --jobs "$jobs" --files-from "$chunk" --report "$report" "$@" ||
  status=$?
case $status in
  0 | 1 | 2 | 3)
    echo "velmo-array: task $number: verdict $status"
    exit 0
    ;;
  *)
    echo "velmo-array: task $number: velmo ended with exit code $status" >&2
    exit "$status"
    ;;
esac
