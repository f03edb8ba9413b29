#!/bin/bash
# The Slurm recipe of contrib/slurm on a one-node cluster of this machine.
#
#   tests/slurm/run_slurm_test.sh [VELMO]        (or VELMO=... in the environment)
#
# Brings up munged, slurmctld and slurmd from Debian's packages with every file (config, keys,
# sockets, state, logs) in one temporary directory that SLURM_CONF points into, listening on
# 127.0.0.1:6817 and 127.0.0.1:6818 only. Then it scans 40 floppy images (clean, infected and
# unreadable ones) three ways and compares the reports:
#   1. one `velmo --batch --each --files-from LIST --report single.jsonl` run;
#   2. the job array over 4 chunks of LIST with `sbatch --wait`, then velmo-merge-reports;
#   3. the job array and a merge job after it with --dependency=afterok, as the README says.
# The merged reports must equal the single one, apart from the run record and the end time.
# A job array with a task whose chunk is missing must fail and take its merge job with it, and
# the merge must refuse reports that are cut off or inconsistent. On every way out the
# daemons are stopped, the directory is removed, and no slurmctld, slurmd, slurmstepd or
# munged may be left running. Needs root, slurmctld, slurmd, munge, jq, mtools, dosfstools.
# The infected image is the sample drive files-floppy.img that the build makes
# (build/samples; VELMO_SAMPLES names another folder).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
recipe=$root/contrib/slurm/velmo-array.sbatch
merge=$root/contrib/slurm/velmo-merge-reports
ctld_port=6817
slurmd_port=6818
daemons=(slurmctld slurmscriptd slurmd slurmstepd munged)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "slurm test: $*"; }

velmo=${1:-${VELMO:-}}
[ -n "$velmo" ] || fail "usage: $0 VELMO (the velmo program to scan with)"
velmo=$(cd "$(dirname "$velmo")" && pwd)/$(basename "$velmo")
[ -x "$velmo" ] || fail "$velmo is not an executable"
samples=${VELMO_SAMPLES:-$(dirname "$velmo")/samples}
infected_sample=$samples/files-floppy.img
[ -f "$infected_sample" ] || fail "no infected sample $infected_sample (make build makes it)"

for tool in munged munge unmunge slurmctld slurmd sbatch scontrol sinfo squeue scancel jq mkfs.fat mcopy \
  split ss pgrep timeout sha256sum; do
  command -v "$tool" >/dev/null || fail "$tool is missing (make test-slurm installs it)"
done
[ "$(id -u)" -eq 0 ] || fail "the cluster runs as root (SlurmUser=root)"

# The fixed ports and the process check at the end need a machine without another cluster.
# A munged of the system's own (Debian's package may start one) is left alone: the test's
# munged has a socket and key of its own. Any other daemon of a cluster is refused.
preexisting_munged=" $( (pgrep -x munged || true) | tr "\n" " ") "
for name in "${daemons[@]}"; do
  [ "$name" = munged ] && continue
  if pgrep -x "$name" >/dev/null; then
    fail "a $name is running already ($(pgrep -x "$name" | tr '\n' ' ')): stop it first"
  fi
done
if ss -H -ltnu | awk '{print $5}' | grep -Eq ":($ctld_port|$slurmd_port)\$"; then
  fail "port $ctld_port or $slurmd_port is in use"
fi

top=$(mktemp -d "${TMPDIR:-/tmp}/velmo-slurm.XXXXXX")
case $top in *[[:space:]]*) rmdir "$top"; fail "the temporary directory $top has a blank in it" ;; esac
# munged wants every directory above its socket searchable by all.
chmod 0711 "$top"
export SLURM_CONF=$top/etc/slurm.conf
# The merge's and every other temporary file stay inside too.
mkdir "$top/tmp"
export TMPDIR=$top/tmp
mkdir "$top/state-home"
export XDG_STATE_HOME=$top/state-home
munged_pid=
waiting_pid=
ctld_pid=
slurmd_pid=
test_ok=false

# Stops one daemon: TERM, up to 20 s for it to end, then KILL.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The processes of this cluster besides the daemons and slurmctld's own helper (slurmscriptd):
# those that carry VELMO_SLURM_TEST_DIR=$top in their environment (the jobs and what they
# start) and those that hold a file below $top open (slurmstepd, which makes its own
# environment, holds the slurmd log).
cluster_pids() {
  local pid ppid
  {
    grep -l -z -x -F -e "VELMO_SLURM_TEST_DIR=$top" /proc/[0-9]*/environ 2>/dev/null
    find /proc/[0-9]*/fd -maxdepth 1 -lname "$top/*" 2>/dev/null
  } | sed -n 's|^/proc/\([0-9][0-9]*\)/.*|\1|p' | sort -u -n |
    while read -r pid; do
      case " $$ $BASHPID $munged_pid $ctld_pid $slurmd_pid " in *" $pid "*) continue ;; esac
      ppid=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null) || continue
      [ -n "$ppid" ] || continue
      [ -n "$ctld_pid" ] && [ "$ppid" = "$ctld_pid" ] && continue
      echo "$pid"
    done
}

# Runs a command that may take long in the background and waits for it, so that a signal
# reaches the traps at once; cleanup stops the command if it is still running.
run_waiting() {
  local status=0
  "$@" &
  waiting_pid=$!
  wait "$waiting_pid" || status=$?
  waiting_pid=
  return "$status"
}

no_jobs_left() {
  [ -z "$(squeue -h -o %i 2>/dev/null)" ] && [ -z "$(cluster_pids)" ]
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

show_logs() {
  local f
  for f in "$top"/log/* "$top"/munge/munged.log "$top"/work/logs/*; do
    [ -f "$f" ] || continue
    echo "----- $f (last lines)" >&2
    tail -n 40 "$f" >&2
  done
}

cleanup() {
  local status=$? pid name left=""
  trap - EXIT INT TERM
  set +e
  if ! $test_ok; then
    show_logs
  fi
  local t0=$SECONDS
  stop_pid "$waiting_pid"
  # Jobs still there are cancelled while the daemons can still end them cleanly.
  if [ -n "$ctld_pid" ] && kill -0 "$ctld_pid" 2>/dev/null &&
    [ -n "$(squeue -h -o %i 2>/dev/null)" ]; then
    timeout 10 scancel --quiet --user=root >/dev/null 2>&1
    if ! wait_for 300 no_jobs_left; then
      echo "slurm test: after scancel, jobs $(squeue -h -o %i | tr '\n' ' ')and processes:" >&2
      for pid in $(cluster_pids); do
        echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
      done
    fi
  fi
  stop_pid "$slurmd_pid"
  stop_pid "$ctld_pid"
  for pid in $(cluster_pids); do
    echo "slurm test: stray process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)): killed" >&2
    kill -KILL "$pid" 2>/dev/null
  done
  stop_pid "$munged_pid"
  for name in "${daemons[@]}"; do
    for pid in $(pgrep -x "$name"); do
      case $preexisting_munged in *" $pid "*) continue ;; esac
      left="$left $name:$pid"
    done
  done
  rm -rf -- "$top"
  if [ -n "$left" ]; then
    echo "FAIL: still running after the test:$left" >&2
    status=1
  elif [ -e "$top" ]; then
    echo "FAIL: $top was not removed" >&2
    status=1
  else
    note "torn down in $((SECONDS - t0)) s; no slurmctld, slurmd, slurmstepd or munged left"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- The images and the list ----
work=$top/work
images="$work/floppy images"
mkdir -p "$images/it's here" "$work/logs"
printf '\xb4\x4c\xcd\x21' >"$work/EXIT.COM" # mov ah,4Ch; int 21h: a program that ends
list=$work/list.txt
: >"$list"
infected=0 unreadable=0
for ((i = 0; i < 40; i++)); do
  if ((i % 10 == 7)); then
    image="$images/it's here/disk $i.img"
  else
    image=$images/disk-$i.img
  fi
  if ((i % 4 == 1)); then
    cp "$infected_sample" "$image"
    infected=$((infected + 1))
  elif ((i % 13 == 5)); then
    # Bytes that hold no FAT file system: a problem, never a clean result.
    head -c 1474560 /dev/zero | tr '\0' '\345' >"$image"
    unreadable=$((unreadable + 1))
  else
    mkfs.fat -C "$image" 1440 >/dev/null
    if ((i % 2 == 0)); then
      mcopy -i "$image" "$work/EXIT.COM" ::EXIT.COM
    fi
  fi
  printf '%s\n' "$image" >>"$list"
done
(cd "$images" && find . -type f -exec sha256sum {} + | sort) >"$work/images-before.sha256"
note "40 images: $infected infected, $unreadable without a file system, the rest clean"

# ---- One run over the whole list ----
single_status=0
run_waiting timeout 600 "$velmo" --batch --each --verdict --dry-run --jobs 2 --files-from "$list" \
  --report "$work/single.jsonl" >"$work/logs/single.out" 2>&1 || single_status=$?
case $single_status in
  0 | 1 | 2 | 3) ;;
  *) fail "velmo --each over the list ended with $single_status" ;;
esac
[ -s "$work/single.jsonl" ] || fail "velmo --each wrote no report"
jq -e -s --argjson infected "$infected" \
  'length > 2 and (.[-1] | .record == "summary" and .items == 40 and .findings >= $infected
     and .problems > 0 and .verdict == 3)' "$work/single.jsonl" >/dev/null ||
  fail "the single report does not count 40 items, the infected ones and the unreadable ones"
[ "$(jq -r 'select(.record == "summary") | .verdict' "$work/single.jsonl")" -eq "$single_status" ] ||
  fail "velmo --verdict exited $single_status, not its summary verdict"

# ---- The cluster ----
t_up=$SECONDS
mkdir -p "$top/etc" "$top/state/ctld" "$top/state/slurmd" "$top/run" "$top/log"
install -d -m 0755 "$top/munge"
head -c 1024 /dev/urandom >"$top/munge/munge.key"
chmod 0400 "$top/munge/munge.key"
socket=$top/munge/munge.socket.2
VELMO_SLURM_TEST_DIR=$top munged --foreground --socket="$socket" \
  --key-file="$top/munge/munge.key" --pid-file="$top/munge/munged.pid" \
  --log-file="$top/munge/munged.log" --seed-file="$top/munge/munged.seed" \
  >"$top/log/munged.out" 2>&1 &
munged_pid=$!
wait_for 200 test -S "$socket" || fail "munged made no socket"
munge -n -S "$socket" | unmunge -S "$socket" >/dev/null || fail "munged does not answer"

cpus=$(nproc)
: >"$top/etc/plugstack.conf"
cat >"$SLURM_CONF" <<EOF
ClusterName=velmotest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$top/state/ctld
SlurmdSpoolDir=$top/state/slurmd
SlurmctldPidFile=$top/run/slurmctld.pid
SlurmdPidFile=$top/run/slurmd.pid
SlurmctldLogFile=$top/log/slurmctld.log
SlurmdLogFile=$top/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
PlugStackConfig=$top/etc/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
ReturnToService=2
MailProg=/bin/true
TmpFS=$top/state
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=velmo Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF

VELMO_SLURM_TEST_DIR=$top slurmctld -D -f "$SLURM_CONF" >"$top/log/slurmctld.out" 2>&1 &
ctld_pid=$!
VELMO_SLURM_TEST_DIR=$top slurmd -D -N localhost -f "$SLURM_CONF" >"$top/log/slurmd.out" 2>&1 &
slurmd_pid=$!
node_idle() { [ "$(sinfo -h -n localhost -o %T 2>/dev/null)" = idle ]; }
wait_for 600 node_idle || fail "the node did not come up idle: $(sinfo -h -N -o '%N %T %E' 2>&1)"
note "cluster up in $((SECONDS - t_up)) s ($cpus CPUs)"

# Only the two fixed ports, only on 127.0.0.1, are listened on.
listening=$(ss -H -ltnup | grep -E "pid=($munged_pid|$ctld_pid|$slurmd_pid)," | awk '{print $5}' | sort)
[ "$listening" = "$(printf '127.0.0.1:%s\n' "$ctld_port" "$slurmd_port")" ] ||
  fail "the daemons listen on: $(echo "$listening" | tr '\n' ' ') (only 127.0.0.1:$ctld_port and :$slurmd_port allowed)"

chunks="$work/chunk files"
mkdir -p "$chunks"
split -n l/4 -d -a 4 --numeric-suffixes=0 "$list" "$chunks/chunk-"
[ "$(find "$chunks" -name 'chunk-*' | wc -l)" -eq 4 ] || fail "split made no 4 chunks"
export VELMO=$velmo
# Runs a command whose jobs carry the cluster's mark (sbatch passes its environment on).
in_cluster() { VELMO_SLURM_TEST_DIR=$top "$@"; }

# The report without its run record and times, one record a line.
comparable() {
  jq -c 'select(.record != "run") | if .record == "summary" then del(.end) else . end' "$1"
}
comparable "$work/single.jsonl" >"$work/single.cmp"

# Every report checked against the report's JSON Schema by a real validator.
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
validate() {
  /usr/bin/python3 "$source_dir/tests/support/validate_report.py" \
    "$source_dir/docs/report.schema.json" "$1" >&2 || fail "$1 does not validate against the schema"
}
validate "$work/single.jsonl"

check_merged() {
  local merged=$1 reports=$2
  validate "$merged"
  for task_report in "$reports"/task-*.jsonl; do
    [ -s "$task_report" ] && validate "$task_report"
  done
  comparable "$merged" >"$merged.cmp"
  if ! cmp -s "$work/single.cmp" "$merged.cmp"; then
    diff "$work/single.cmp" "$merged.cmp" | head -n 20 >&2
    fail "$merged differs from the single run's report"
  fi
  [ "$(head -n 1 "$merged" | jq -c .)" = "$(head -n 1 "$reports/task-0.jsonl" | jq -c .)" ] ||
    fail "$merged does not start with task 0's run record"
  [ "$(head -n 1 "$merged" | jq -r .version)" = "$(head -n 1 "$work/single.jsonl" | jq -r .version)" ] ||
    fail "$merged names another velmo version"
  jq -e -s 'map(select(.record == "run")) | length == 1' "$merged" >/dev/null ||
    fail "$merged holds more than one run record"
}

# 1. The array with --wait, merged afterwards.
t_run=$SECONDS
reports=$work/reports-wait
run_waiting in_cluster timeout 600 sbatch --wait --quiet --array=0-3 --chdir="$work" \
  --output="$work/logs/wait-%A_%a.out" "$recipe" "$chunks" "$reports" -- --dry-run ||
  fail "the job array ended with $?"
for ((n = 0; n < 4; n++)); do
  jq -e -s 'map(select(.record == "item")) | length > 0' "$reports/task-$n.jsonl" >/dev/null ||
    fail "task $n scanned no item"
done
merge_status=0
"$merge" --verdict --output "$work/merged-wait.jsonl" --dir "$reports" --tasks 4 || merge_status=$?
[ "$merge_status" -eq "$single_status" ] ||
  fail "velmo-merge-reports --verdict exited $merge_status, the single run $single_status"
check_merged "$work/merged-wait.jsonl" "$reports"
note "array with --wait: merged report equals the single run's ($((SECONDS - t_run)) s)"

# 2. The recipe of the README: the array, and the merge as a job that runs after it.
reports=$work/reports-dependency
array_id=$(in_cluster sbatch --parsable --array=0-3 --chdir="$work" --output="$work/logs/dep-%A_%a.out" \
  "$recipe" "$chunks" "$reports" -- --dry-run)
array_id=${array_id%%;*}
run_waiting in_cluster timeout 600 sbatch --wait --quiet --dependency="afterok:$array_id" --kill-on-invalid-dep=yes \
  --chdir="$work" --output="$work/logs/merge-%j.out" \
  "$merge" --output "$work/merged-dependency.jsonl" --dir "$reports" --tasks 4 ||
  fail "the merge job after array $array_id ended with $?"
check_merged "$work/merged-dependency.jsonl" "$reports"
note "array and afterok merge job: merged report equals the single run's"

# 3. A task that fails (no chunk-0004) fails the array, and its merge job never runs.
job_field() { scontrol -o show job "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1; }
reports=$work/reports-failing
array_id=$(in_cluster sbatch --parsable --array=0-4 --chdir="$work" --output="$work/logs/fail-%A_%a.out" \
  "$recipe" "$chunks" "$reports" -- --dry-run)
array_id=${array_id%%;*}
# sbatch --wait ends with 0 for a job cancelled before it ran, so the states tell.
run_waiting in_cluster timeout 600 sbatch --wait --parsable --dependency="afterok:$array_id" \
  --kill-on-invalid-dep=yes --chdir="$work" --output="$work/logs/merge-%j.out" \
  "$merge" --output "$work/merged-failing.jsonl" --dir "$reports" --tasks 5 >"$work/merge-id" || true
merge_id=$(cat "$work/merge-id")
merge_id=${merge_id%%;*}
[ -n "$merge_id" ] || fail "the merge job after array $array_id was not submitted"
state=$(job_field "$merge_id" JobState)
[ "$state" = CANCELLED ] || fail "the merge job after a failed array is $state, not CANCELLED"
[ ! -e "$work/logs/merge-$merge_id.out" ] || fail "the merge job after a failed array ran"
[ ! -e "$work/merged-failing.jsonl" ] || fail "a merged report was made from a failed array"
[ "$(job_field "${array_id}_4" JobState) $(job_field "${array_id}_4" ExitCode)" = "FAILED 66:0" ] ||
  fail "task 4 without a chunk is not FAILED with exit code 66: $(scontrol -o show job "${array_id}_4")"
[ "$(job_field "${array_id}_3" JobState)" = COMPLETED ] || fail "task 3 of array $array_id did not complete"
grep -q "no readable chunk" "$work/logs/fail-${array_id}_4.out" ||
  fail "task 4 did not say that its chunk is missing"
note "a failed task stops the merge job"

(cd "$images" && find . -type f -exec sha256sum {} + | sort) >"$work/images-after.sha256"
cmp -s "$work/images-before.sha256" "$work/images-after.sha256" ||
  fail "an image changed under --dry-run"

# ---- Reports the merge must refuse ----
good=$work/reports-wait
bad=$work/bad
while IFS='|' read -r what edit expected; do
  rm -rf "$bad" && mkdir "$bad"
  for f in "$good"/task-*.jsonl; do jq -c . "$f" >"$bad/${f##*/}"; done
  case $edit in
    no-summary) sed -i '$d' "$bad/task-1.jsonl" ;;
    no-run) sed -i '1d' "$bad/task-2.jsonl" ;;
    two-runs) head -n 1 "$bad/task-0.jsonl" >>"$bad/task-1.jsonl.new" &&
      cat "$bad/task-1.jsonl" >>"$bad/task-1.jsonl.new" && mv "$bad/task-1.jsonl.new" "$bad/task-1.jsonl" ;;
    lost-item) awk '!done && /"record":"item"/ {done = 1; next} {print}' "$bad/task-3.jsonl" >"$bad/t" &&
      mv "$bad/t" "$bad/task-3.jsonl" ;;
    wrong-verdict) jq -c 'if .record == "summary" then .verdict = 0 else . end' "$bad/task-1.jsonl" >"$bad/t" &&
      mv "$bad/t" "$bad/task-1.jsonl" ;;
    not-json) echo '{"record":"item",' >>"$bad/task-0.jsonl" ;;
    gap) rm "$bad/task-2.jsonl" ;;
    too-few) rm "$bad/task-3.jsonl" ;;
  esac
  status=0
  "$merge" --output "$bad/merged.jsonl" --dir "$bad" --tasks 4 2>"$bad.err" || status=$?
  [ "$status" -eq "$expected" ] ||
    fail "merge of reports with $what exited $status, not $expected: $(cat "$bad.err")"
  [ ! -e "$bad/merged.jsonl" ] || fail "merge of reports with $what wrote a report"
done <<'EOF'
a task cut off before its summary|no-summary|65
a task without its run record|no-run|65
a second run record|two-runs|65
an item record missing from the summary's count|lost-item|65
a summary verdict that is not the OR of its items|wrong-verdict|65
a line that is no JSON|not-json|65
task 2 missing between others|gap|66
task 3 missing at the end|too-few|66
EOF
note "the merge refuses cut-off, inconsistent and missing reports"

test_ok=true
echo "slurm test: 1 passed, 0 failed"
