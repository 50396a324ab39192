#!/bin/bash
# A sharded run on a real single-node Slurm cluster, brought up by hand on 127.0.0.1 (in a
# network namespace of its own where one can be made, so its fixed ports are its own): a 4-task
# array over CIFAR-10 images and a few bad files with the merge as a dependent job, submitted by
# scale/slurm/submit.sh; one task fails once and is re-submitted alone; the merged reports are
# checked against one sorted run over the same folder. Exit 77 (skipped) without Slurm.
# usage: run_slurm_test.sh CLS_PRED SHARED_DIR SOURCE_DIR
set -uo pipefail

tool=${1:?cls_pred executable}
shared=${2:?shared models and images folder}
source_dir=${3:?source folder}
. "$source_dir/tests/slurm/cluster_lib.sh"

need_slurm
[ -x "$tool" ] || { echo "FAIL: $tool is not built"; exit 1; }
[ -d "$shared/images/cifar10" ] && [ -d "$shared/models/cifar10_quick_bgr" ] ||
    skip "no shared CIFAR-10 images or cifar10_quick_bgr model under $shared"
enter_sandbox "$@"

started=$(date +%s.%N)
work=$(mktemp -d /tmp/cls_pred_slurm.XXXXXX)
chmod 0700 "$work"
pids=()

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -f "$work/slurm.conf" ]; then
        scancel --quiet --full --partition=test 2>/dev/null
        for _ in $(seq 50); do
            [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    # Daemons last-started first; each is waited for so no process outlives the test.
    for ((k = ${#pids[@]} - 1; k >= 0; k--)); do
        kill -TERM "${pids[k]}" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    # Step daemons detach from slurmd; any left holding files of this cluster are ours.
    for proc in /proc/[0-9]*; do
        if ls -l "$proc/fd" 2>/dev/null | grep -q "$work/" || [ "$(readlink "$proc/cwd" 2>/dev/null)" = "$work" ]; then
            [ "${proc#/proc/}" = "$$" ] || kill -KILL "${proc#/proc/}" 2>/dev/null
        fi
    done
    if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
        for log in "$work"/*.log "$work"/logs/*.out; do
            [ -f "$log" ] && { echo "---- $log"; tail -n 30 "$log"; }
        done
    fi
    rm -rf "$work"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

elapsed() { awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

start_munge "$work"

# In the sandbox the loopback is this test's alone and the usual ports are free; without one,
# ports the system hands out are taken, which another program may grab before the daemons do.
if [ -n "${CLS_PRED_SANDBOX:-}" ]; then
    sandbox_network 10.199.0.1
    ctld_port=6817 slurmd_port=6818
else
    echo "note: no network namespace here; the daemons take ports the system found free"
    free_port() {
        /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
    }
    ctld_port=$(free_port) slurmd_port=$(free_port)
    [ "$ctld_port" != "$slurmd_port" ] || slurmd_port=$(free_port)
fi
mkdir -p "$work/state" "$work/spool" "$work/logs"
cat >"$work/slurm.conf" <<CONF
ClusterName=clspredtest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.sock
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SlurmdParameters=config_overrides
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
MinJobAge=120
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
NodeName=clspred0 NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=test Nodes=clspred0 Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$work/slurm.conf"

slurmctld -D -i -f "$SLURM_CONF" >>"$work/slurmctld.log" 2>&1 &
pids+=($!)
slurmd -D -N clspred0 -f "$SLURM_CONF" >>"$work/slurmd.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
    state=$(sinfo -h -n clspred0 -o %T 2>/dev/null)
    [ "$state" = idle ] && break
    sleep 0.1
done
[ "$state" = idle ] || fail "the test node did not come up (state '$state')"
echo "cluster up after $(elapsed)s (slurmctld :$ctld_port, slurmd :$slurmd_port)"

# 200 CIFAR-10 images, bad files among them, and a name with a space.
images="$work/data/cifar"
mkdir -p "$images"
ls "$shared/images/cifar10" | grep '\.jpg$' | sort | awk 'NR % 5 == 1' | head -n 200 |
    while IFS= read -r f; do ln -s "$shared/images/cifar10/$f" "$images/$f"; done
[ "$(ls "$images" | wc -l)" -eq 200 ] || fail "expected 200 shared images"
echo "not a JPEG" >"$images/broken.jpg"
: >"$images/empty.jpg"
mkdir "$images/folder.jpg"
cp "$shared/images/cifar10/$(ls "$shared/images/cifar10" | grep '\.jpg$' | head -n 1)" "$images/with space.JPG"
echo "ignored" >"$images/notes.txt"
model="$shared/models/cifar10_quick_bgr"
cat >"$work/model.json" <<JSON
{"labels": "$model/labels.txt", "thresholds": {}, "default_threshold": 0.4,
 "args": {"--def": "$model/deploy.prototxt", "--net": "$model/cifar10_quick_bgr.caffemodel",
          "--mean": "$model/mean.npy", "--data_size": 32, "--force_cpu": 1,
          "--save_img": "True", "--save_mark": "True"}}
JSON

"$tool" --model_config "$work/model.json" --img_dir "$images" --pred_dir "$work/single" \
    >"$work/logs/single.out" 2>&1 || fail "the single run failed: $(tail -n 3 "$work/logs/single.out")"

# Shard 2 fails on its first attempt, as a lost node would make it: the merge job must be
# cancelled, and re-submitting that index alone must complete the run.
cat >"$work/flaky_cls_pred" <<FLAKY
#!/bin/sh
case " \$* " in *" --shard 2/4 "*) [ -e "$work/failed_once" ] || { : >"$work/failed_once"; exit 1; } ;; esac
exec "$tool" "\$@"
FLAKY
chmod +x "$work/flaky_cls_pred"

submit() {
    local out
    out=$("$source_dir/scale/slurm/submit.sh" --tool "$work/flaky_cls_pred" --logs "$work/logs" "$@" \
        "$work/model.json" "$images" "$work/sharded") || fail "submit.sh $*: $out"
    echo "$out" >&2
    echo "$out" | sed -n 's/.*merge job \([0-9]*\).*/\1/p'
}
merge_job=$(submit --shards 4 --running 4)
[ -n "$merge_job" ] || fail "no merge job id from submit.sh"
state=$(job_end_state "$merge_job")
[ "$state" = CANCELLED ] || fail "merge job $merge_job after a failed task ended '$state', not CANCELLED"
[ -e "$work/failed_once" ] || fail "shard 2 never ran"
[ ! -e "$work/sharded/cifar/summary.txt" ] || fail "a merge ran although a task failed"
echo "failed task: merge job cancelled after $(elapsed)s"

merge_job=$(submit --shards 4 --only 2)
[ -n "$merge_job" ] || fail "no merge job id from submit.sh --only 2"
state=$(job_end_state "$merge_job")
[ "$state" = COMPLETED ] || fail "merge job $merge_job ended '$state'"
echo "shard 2 re-submitted and merged after $(elapsed)s"

single="$work/single/cifar"
merged="$work/sharded/cifar"
for i in 0 1 2 3; do
    [ -s "$merged/shard-000$i-of-0004/summary.txt" ] || fail "shard $i wrote no summary"
done
grep -q "4 of 4 shards merged: 201 predicted files, 402 marked images" "$work/logs/cls_pred-merge-$merge_job.out" ||
    fail "merge output: $(cat "$work/logs/cls_pred-merge-$merge_job.out")"
check_merged_equals_single "$single" "$merged" 201
echo "PASS: merged reports equal the single sorted run's (times aside); total $(elapsed)s"
