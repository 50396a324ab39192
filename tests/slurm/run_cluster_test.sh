#!/bin/bash
# A sharded run on a real three-node Slurm cluster that loses a node. In a sandbox of its own
# (network, UTS, process and mount namespaces): slurmctld on a bridge, three slurmd nodes, each in
# a network namespace of its own with its own address on that bridge, munge with this test's key.
# 3,000 CIFAR-10 images in 6 shards through scale/slurm/submit.sh; one shard is held at a known
# file, and its node is killed outright (every process in its namespace, SIGKILL). The controller
# finds the node gone, Slurm requeues the shard on a live node, it resumes there, and the merged
# reports equal one machine's run of the folder (times aside), with the same eval figures.
# Exit 77 (skipped) without Slurm or where namespaces cannot be made.
# usage: run_cluster_test.sh CLS_PRED SHARED_DIR SOURCE_DIR
set -uo pipefail

tool=${1:?cls_pred executable}
shared=${2:?shared models and images folder}
source_dir=${3:?source folder}
. "$source_dir/tests/slurm/cluster_lib.sh"

need_slurm ip nsenter
[ -x "$tool" ] || fail "$tool is not built"
[ -d "$shared/images/cifar10" ] && [ -d "$shared/models/cifar10_quick_bgr" ] ||
    skip "no shared CIFAR-10 images or cifar10_quick_bgr model under $shared"
enter_sandbox "$@"
[ -n "${CLS_PRED_SANDBOX:-}" ] || skip "no network, UTS, process and mount namespaces can be made here (unshare)"

started=$(date +%s.%N)
elapsed() { awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
work=$(mktemp -d /tmp/cls_pred_cluster.XXXXXX)
chmod 0700 "$work"
pids=()
nodes=(node1 node2 node3)

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
        squeue -o '%i %T %N %r' 2>/dev/null
        scontrol show job -o 2>/dev/null | grep -o 'JobId=[^ ]* .*Restarts=[^ ]* BatchFlag=[^ ]* Reboot=[^ ]* ExitCode=[^ ]*\|SubmitTime=[^ ]* EligibleTime=[^ ]*\|StartTime=[^ ]*' | head -20
        date
        for log in "$work"/*.log "$work"/logs/*.out; do
            [ -f "$log" ] && { echo "---- $log"; tail -n 25 "$log"; }
        done
    fi
    # Every process of the sandbox ends with it (its process namespace); this only lets the
    # daemons go first so that nothing holds the folder being removed.
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for node in "${nodes[@]}"; do
        [ -e "/run/netns/$node" ] && ip netns pids "$node" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The network: the controller on the bridge at .1, node K at .1K in its own namespace. Names
# of namespaces and hosts are this sandbox's alone (a private /run/netns and /etc/hosts).
# The subnet is drawn at random: two of these clusters built at the same moment (this machine's
# suites run side by side) then share no address, even where the network stack would let
# sandboxes reach each other.
net=10.$((RANDOM % 200 + 20)).$((RANDOM % 250))
hostname ctl
sandbox_network "$net.1"
mkdir -p /run/netns && mount -t tmpfs -o mode=0755 clspred-netns /run/netns || fail "cannot make a private /run/netns"
{
    echo "127.0.0.1 localhost"
    echo "$net.1 ctl"
    for k in 1 2 3; do echo "$net.1$k node$k"; done
} >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || fail "cannot give the sandbox its own /etc/hosts"
for k in 1 2 3; do
    node=node$k
    ip netns add "$node" &&
        ip link add "veth$k" type veth peer name "eth$k" &&
        ip link set "eth$k" netns "$node" &&
        ip link set "veth$k" master clspredbr up &&
        ip -n "$node" link set lo up &&
        ip -n "$node" addr add "$net.1$k/24" dev "eth$k" &&
        ip -n "$node" link set "eth$k" up || fail "cannot make the network namespace of $node"
done

start_munge "$work"
mkdir -p "$work/state" "$work/logs"
for node in "${nodes[@]}"; do mkdir -p "$work/spool/$node"; done
# Short timeouts: the controller pings every SlurmdTimeout/3 seconds and gives up on a node
# after SlurmdTimeout; a lost node stays down (ReturnToService=0).
cat >"$work/slurm.conf" <<CONF
ClusterName=clspredcluster
SlurmctldHost=ctl($net.1)
SlurmctldPort=6817
SlurmdPort=6818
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
ReturnToService=0
JobRequeue=1
SlurmdTimeout=5
MessageTimeout=2
KillWait=2
InactiveLimit=0
MinJobAge=300
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd-%n.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd-%n.log
NodeName=node1 NodeHostname=node1 NodeAddr=$net.11 CPUs=2 State=UNKNOWN
NodeName=node2 NodeHostname=node2 NodeAddr=$net.12 CPUs=2 State=UNKNOWN
NodeName=node3 NodeHostname=node3 NodeAddr=$net.13 CPUs=2 State=UNKNOWN
PartitionName=test Nodes=node[1-3] Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$work/slurm.conf"

slurmctld -D -i -f "$SLURM_CONF" >>"$work/slurmctld.log" 2>&1 &
pids+=($!)
for node in "${nodes[@]}"; do
    # Each node has its own network and host name; the file system is the cluster's shared one.
    nsenter --net="/run/netns/$node" unshare --uts -- \
        sh -c 'hostname "$1" && exec slurmd -D -N "$1" -f "$2"' slurmd "$node" "$SLURM_CONF" \
        >>"$work/slurmd-$node.log" 2>&1 &
    pids+=($!)
done
for _ in $(seq 300); do
    idle=$(sinfo -h -N -t idle -o %N 2>/dev/null | sort -u | wc -l)
    [ "$idle" -eq 3 ] && break
    sleep 0.1
done
[ "$idle" -eq 3 ] || fail "the three nodes did not come up: $(sinfo -N 2>&1)"
echo "cluster up after $(elapsed)s: slurmctld on $net.1, slurmd on $net.11-13"

# 3,000 images: the 1,000 CIFAR-10 JPEGs linked three times over, with their labels.
images="$work/data/cifar3k"
mkdir -p "$images"
/usr/bin/python3 - "$shared/images/cifar10" "$images" "$work/labels.csv" <<'PY' || fail "cannot link the images"
import csv, os, sys
source, folder, labels = sys.argv[1:]
rows = list(csv.reader(open(os.path.join(source, "labels.csv"))))[1:]
with open(labels, "w", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["file", "label"])
    for copy in "abc":
        for name, label in rows:
            os.symlink(os.path.join(source, name), os.path.join(folder, f"{copy}_{name}"))
            w.writerow([f"{copy}_{name}", label])
PY
[ "$(ls "$images" | wc -l)" -eq 3000 ] || fail "expected 3000 linked images"
model="$shared/models/cifar10_quick_bgr"
cat >"$work/model.json" <<JSON
{"labels": "$model/labels.txt", "thresholds": {}, "default_threshold": 0.4,
 "args": {"--def": "$model/deploy.prototxt", "--net": "$model/cifar10_quick_bgr.caffemodel",
          "--mean": "$model/mean.npy", "--data_size": 32, "--force_cpu": 1, "--save_img": "True"}}
JSON
options=(--jobs 2)

"$tool" --model_config "$work/model.json" --img_dir "$images" --pred_dir "$work/single" "${options[@]}" \
    >"$work/logs/single.out" 2>&1 || fail "the single run failed: $(tail -n 3 "$work/logs/single.out")"
echo "one machine's run after $(elapsed)s"

# One image of shard `held` becomes a FIFO, so that shard stops there mid-run until its node dies.
shards=6
held_name=b_dog_0050.jpg
# The shard of the held name and how many of its files come before it (FNV-1a 64 of the name).
read -r held before_held < <(ls "$images" | /usr/bin/python3 -c '
import sys
def shard_of(name, count):
    h = 0xcbf29ce484222325
    for c in name.encode():
        h = ((h ^ c) * 0x100000001b3) % (1 << 64)
    return h % count
name, count = sys.argv[1], int(sys.argv[2])
held = shard_of(name, count)
names = [l.rstrip("\n") for l in sys.stdin]
print(held, sum(1 for n in names if n.encode() < name.encode() and shard_of(n, count) == held))' "$held_name" "$shards")
[ "$before_held" -gt 0 ] || fail "the held image is the first of its shard"
rm "$images/$held_name" && mkfifo "$images/$held_name"

out=$("$source_dir/scale/slurm/submit.sh" --shards "$shards" --tool "$tool" --logs "$work/logs" \
    "$work/model.json" "$images" "$work/sharded" "${options[@]}") || fail "submit.sh: $out"
echo "$out"
job=$(echo "$out" | sed -n 's/^shard job \([0-9]*\).*/\1/p')
merge_job=$(echo "$out" | sed -n 's/.*merge job \([0-9]*\).*/\1/p')
[ -n "$job" ] && [ -n "$merge_job" ] || fail "no job ids from submit.sh"
held_dir="$work/sharded/cifar3k/$(printf 'shard-%04d-of-%04d' "$held" "$shards")"

for _ in $(seq 600); do
    [ -f "$held_dir/detail.csv" ] && [ "$(wc -l <"$held_dir/detail.csv")" -ge $((before_held + 1)) ] && break
    sleep 0.1
done
[ "$(wc -l <"$held_dir/detail.csv" 2>/dev/null)" -ge $((before_held + 1)) ] ||
    fail "shard $held never reached its held file"
lost=$(squeue -h -j "${job}_$held" -o %N)
[ -n "$lost" ] || fail "no node runs shard $held"
killed=$(ip netns pids "$lost" | wc -l)
ip netns pids "$lost" | xargs -r kill -KILL
rm "$images/$held_name" && ln -s "$shared/images/cifar10/dog_0050.jpg" "$images/$held_name"
echo "shard $held held after $before_held of its files on $lost; $killed processes there killed after $(elapsed)s"

for _ in $(seq 300); do
    case $(sinfo -h -n "$lost" -o %T) in down*) break ;; esac
    sleep 0.1
done
case $(sinfo -h -n "$lost" -o %T) in down*) ;; *) fail "the controller did not find $lost gone" ;; esac
echo "controller: $lost down after $(elapsed)s"

# Slurm holds a requeued job back for two minutes (its BeginTime); an administrator may let it
# go at once, as this test does, so that it stays short.
for _ in $(seq 100); do
    [ "$(squeue -h -j "${job}_$held" -o %T)" = PENDING ] && break
    sleep 0.1
done
[ "$(squeue -h -j "${job}_$held" -o %T)" = PENDING ] || fail "shard $held was not requeued"
for id in $(squeue -h -j "$job" -t PENDING -o %i); do scontrol update JobId="$id" StartTime=now || fail "cannot release $id"; done
echo "requeued: $(squeue -h -j "$job" -t PENDING -o %i | tr '\n' ' ')"

state=$(job_end_state "$merge_job" 90)
[ "$state" = COMPLETED ] || fail "merge job $merge_job ended '$state'"
echo "merge job completed after $(elapsed)s"

record=$(scontrol show job -o "${job}_$held")
restarts=$(echo "$record" | sed -n 's/.* Restarts=\([0-9]*\).*/\1/p')
ran_on=$(echo "$record" | sed -n 's/.* NodeList=\([^ ]*\).*/\1/p')
[ "${restarts:-0}" -ge 1 ] || fail "shard $held was not requeued: $record"
[ "$ran_on" != "$lost" ] || fail "shard $held ran on the lost node $lost again"
shard_log="$work/logs/cls_pred-shard-${job}_$held.out"
grep -q "Resuming the run in $held_dir: $before_held files finished before" "$shard_log" ||
    fail "shard $held did not resume on $ran_on: $(cat "$shard_log")"
echo "shard $held requeued ($restarts restart) and resumed on $ran_on with $before_held files done"

single="$work/single/cifar3k"
merged="$work/sharded/cifar3k"
grep -q "6 of 6 shards merged: 3000 predicted files, 3000 marked images" "$work/logs/cls_pred-merge-$merge_job.out" ||
    fail "merge output: $(cat "$work/logs/cls_pred-merge-$merge_job.out")"
check_merged_equals_single "$single" "$merged" 3000
for dir in "$single" "$merged"; do
    "$tool" eval "$dir" --labels "$work/labels.csv" | grep -v '^written: ' >"$dir.eval" ||
        fail "cls_pred eval $dir failed"
done
cmp "$single.eval" "$merged.eval" || fail "eval figures differ: $(diff "$single.eval" "$merged.eval")"
cmp "$single/confusion.csv" "$merged/confusion.csv" || fail "confusion.csv differs"
echo "PASS: after losing $lost the merged reports and eval figures equal one machine's run; total $(elapsed)s"
