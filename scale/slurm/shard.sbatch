#!/bin/sh
# One array task of a sharded cls_pred run. Arguments: N, the cls_pred executable, its options.
# The shard count is an argument and not SLURM_ARRAY_TASK_COUNT, so that a re-submitted index
# (--array=3, an array of one task) is still shard 3 of N. The task always resumes: started
# afresh it begins the shard, requeued after a node failure or re-submitted it goes on with the
# files the shard folder does not hold yet, and a shard that finished is left as it is.
#SBATCH --job-name=cls_pred-shard
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=cls_pred-shard-%A_%a.out
#SBATCH --requeue
#SBATCH --open-mode=append
set -eu
: "${SLURM_ARRAY_TASK_ID:?submit this script as an array job (sbatch --array=0-N-1)}"
shards=$1
tool=$2
shift 2
exec "$tool" --shard "$SLURM_ARRAY_TASK_ID/$shards" --resume "$@"
