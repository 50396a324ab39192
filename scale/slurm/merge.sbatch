#!/bin/sh
# The merge of a sharded cls_pred run. Arguments: the cls_pred executable, the result directory.
#SBATCH --job-name=cls_pred-merge
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=cls_pred-merge-%j.out
set -eu
exec "$1" merge "$2"
