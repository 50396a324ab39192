# Shared by the Slurm cluster tests (sourced, bash): the sandbox they run in, munge, waiting for
# a job, and the check that merged reports equal one machine's run.

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
# A skip for a missing test peer; a failure where every peer must be there (CLS_PRED_REQUIRE_PEERS=1).
peer_missing() {
    [ "${CLS_PRED_REQUIRE_PEERS:-}" = 1 ] && fail "a test peer is missing and CLS_PRED_REQUIRE_PEERS=1: $*"
    skip "$*"
}

# The Slurm programs every cluster test needs, and root for the daemons.
need_slurm() {
    local prog
    for prog in munged slurmctld slurmd sbatch squeue scontrol scancel sinfo "$@"; do
        command -v "$prog" >/dev/null 2>&1 ||
            peer_missing "$prog not found; install slurmctld slurmd slurm-client munge iproute2 (scripts/install-deps)"
    done
    [ "$(id -u)" -eq 0 ] || skip "the test cluster's daemons run as root; run as root"
}

# Runs the calling script again in a sandbox of its own (network, UTS, IPC, process and mount
# namespaces), once: its daemons listen on fixed ports no other test can hold, and every process
# in it ends with it, also when the test is killed. Returns (without the sandbox) when those
# namespaces, a bridge or a veth pair cannot be made here; CLS_PRED_SANDBOX is set inside.
enter_sandbox() {
    [ -n "${CLS_PRED_SANDBOX:-}" ] && return 0
    command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 || return 1
    unshare --net --uts --ipc --pid --fork --mount-proc --kill-child \
        sh -c 'ip link add clspredprobe type bridge && ip link add clspredv0 type veth peer name clspredv1' \
        >/dev/null 2>&1 || return 1
    exec env CLS_PRED_SANDBOX=1 unshare --net --uts --ipc --pid --fork --mount-proc --kill-child -- "$0" "$@"
}

# The sandbox's network: its loopback, and a bridge with address $1/24 (the nodes' side of a
# cluster test; the daemons also need an address besides the loopback to resolve host names).
sandbox_network() {
    ip link set lo up &&
        ip link add clspredbr type bridge &&
        ip addr add "$1/24" dev clspredbr &&
        ip link set clspredbr up || fail "cannot set up the sandbox's network"
}

# munged with a key and socket of this test's own, in folder $1; its pid is added to pids.
start_munge() {
    local dir=$1
    dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
    chmod 0400 "$dir/munge.key"
    munged --foreground --force --socket="$dir/munge.sock" --key-file="$dir/munge.key" \
        --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" \
        >>"$dir/munged.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do [ -S "$dir/munge.sock" ] && return 0; sleep 0.1; done
    fail "munged did not start"
}

# The state job $1 ends in (COMPLETED, FAILED, CANCELLED, ...), waiting at most $2 seconds (45).
job_end_state() {
    local state="" tenths=$((${2:-45} * 10))
    for _ in $(seq "$tenths"); do
        state=$(scontrol show job -o "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
        case $state in COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY) break ;; esac
        sleep 0.1
    done
    echo "$state"
}

# The merged reports in $2 equal those of one run in $1, times aside: detail.csv and results.csv
# (its time column left out) byte for byte, tm.csv's names in order, the summary's fixed lines,
# and every marked image; $3 is the number of predicted files.
check_merged_equals_single() {
    local single=$1 merged=$2 rows=$3 folder
    cmp "$single/detail.csv" "$merged/detail.csv" || fail "detail.csv differs from the single run's"
    strip_times() { sed -E 's/( [^ ]+){8}$//' "$1"; }
    diff <(strip_times "$single/tm.csv") <(strip_times "$merged/tm.csv") >/dev/null || fail "tm.csv rows differ"
    [ "$(wc -l <"$merged/tm.csv")" -eq $((rows + 1)) ] || fail "tm.csv has $(wc -l <"$merged/tm.csv") lines, not $((rows + 1))"
    if [ -f "$single/results.csv" ]; then
        diff <(sed -E 's/,[^,]*$//' "$single/results.csv") <(sed -E 's/,[^,]*$//' "$merged/results.csv") >/dev/null ||
            fail "results.csv differs from the single run's (times aside)"
    fi
    [ "$(sed -n '1p;2p;6p;7p' "$single/summary.txt")" = "$(sed -n '1p;2p;6p;7p' "$merged/summary.txt")" ] &&
        [ "$(wc -l <"$merged/summary.txt")" -eq 7 ] &&
        grep -Eq '^Time Avg: [0-9]+\.[0-9]{3}s$' "$merged/summary.txt" || fail "merged summary.txt: $(cat "$merged/summary.txt")"
    for folder in images_pred images_mark; do
        [ -d "$single/$folder" ] || continue
        diff -rq "$single/$folder" "$merged/$folder" >&2 || fail "$folder differs from the single run's"
    done
}
