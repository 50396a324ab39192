#!/bin/sh
# Submits a folder to Slurm as a sharded cls_pred run: one array job of N shard tasks, then a
# merge job that starts once every task has ended well (afterok).
set -eu

usage() {
    cat <<USAGE
usage: $0 --shards N [--running K] [--only INDICES] [--tool PATH] [--logs DIR]
          MODEL_CONFIG IMG_DIR PRED_DIR [cls_pred options...]

  --shards N        number of shards, at most 1000 with Slurm's default MaxArraySize
  --running K       run at most K shard tasks at a time (--array=0-(N-1)%K)
  --only INDICES    re-submit only these shards ("3" or "3,7,12-14") of an earlier N-shard
                    run, with a new merge job after them
  --tool PATH       the cls_pred executable (default: cls_pred on PATH); every node must see
                    it, the model and the folders at the same paths
  --logs DIR        folder for the jobs' output files (default: the current folder)

Results: PRED_DIR/<last component of IMG_DIR>/shard-IIII-of-NNNN per task, then the merged
reports and images in PRED_DIR/<last component of IMG_DIR>. sbatch's own environment variables
(SBATCH_PARTITION, SBATCH_ACCOUNT, SBATCH_TIMELIMIT, ...) apply to both jobs.
USAGE
    exit 2
}

shards="" running="" only="" tool="cls_pred" logs="."
while [ $# -gt 0 ]; do
    case $1 in
        --shards) shards=${2:?}; shift 2 ;;
        --running) running=${2:?}; shift 2 ;;
        --only) only=${2:?}; shift 2 ;;
        --tool) tool=${2:?}; shift 2 ;;
        --logs) logs=${2:?}; shift 2 ;;
        -h|--help) usage ;;
        --) shift; break ;;
        -*) echo "$0: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -ge 3 ] || usage
case $shards in ''|*[!0-9]*|0) echo "$0: --shards needs a whole number of at least 1" >&2; exit 2 ;; esac
[ "$shards" -le 1000 ] || echo "$0: warning: $shards tasks exceed Slurm's default MaxArraySize (1001)" >&2

tool=$(command -v "$tool") || { echo "$0: cls_pred executable not found: $tool" >&2; exit 2; }
tool=$(realpath "$tool")
model_config=$(realpath -m "$1")
img_dir=$(realpath -m "$2")
pred_dir=$(realpath -m "$3")
shift 3
[ -f "$model_config" ] || { echo "$0: no model configuration at $model_config" >&2; exit 2; }
[ -d "$img_dir" ] || { echo "$0: no image folder at $img_dir" >&2; exit 2; }
result_dir="$pred_dir/$(basename "$img_dir")"
mkdir -p "$logs"
here=$(dirname "$(realpath "$0")")

array=${only:-0-$((shards - 1))}
[ -z "$running" ] || array="$array%$running"

# --requeue: a task on a node that fails goes back into the queue and resumes its shard on
# another node; its log is appended to, not replaced.
job=$(sbatch --parsable --array="$array" --requeue --open-mode=append --output="$logs/cls_pred-shard-%A_%a.out" \
    "$here/shard.sbatch" "$shards" "$tool" \
    --model_config "$model_config" --img_dir "$img_dir" --pred_dir "$pred_dir" "$@")
job=${job%%;*}
# A failed task can never satisfy afterok; the merge job is then cancelled instead of waiting.
merge=$(sbatch --parsable --dependency="afterok:$job" --kill-on-invalid-dep=yes \
    --output="$logs/cls_pred-merge-%j.out" "$here/merge.sbatch" "$tool" "$result_dir")
merge=${merge%%;*}

echo "shard job $job (--array=$array of $shards shards), merge job $merge after it"
echo "results in $result_dir"
