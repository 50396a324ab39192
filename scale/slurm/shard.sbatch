#!/bin/sh
# One array task of a sharded cls_pred run. Arguments: N, the cls_pred executable, its options.
# The shard count is an argument and not SLURM_ARRAY_TASK_COUNT, so that a re-submitted index
# (--array=3, an array of one task) is still shard 3 of N.
#SBATCH --job-name=cls_pred-shard
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=cls_pred-shard-%A_%a.out
set -eu
: "${SLURM_ARRAY_TASK_ID:?submit this script as an array job (sbatch --array=0-N-1)}"
shards=$1
tool=$2
shift 2
exec "$tool" --shard "$SLURM_ARRAY_TASK_ID/$shards" "$@"
