#!/usr/bin/env bash
# Converts an archive of ParaVision studies into one BIDS dataset on a Slurm cluster: one array
# task per study, then one job that rebuilds the dataset's tables, runs the BIDS validator when
# it is installed and lists the tasks that failed.
#
#   convert-archive.sh [OPTIONS] ARCHIVE DATASET
#
# Options (defaults in brackets):
#   --max-running M   at most M tasks at once (sbatch --array=1-K%M) [50]
#   --time T          time limit of each task [01:00:00]
#   --mem SIZE        memory of each task; a conversion needs under 64 MiB [256M]
#   --cpus N          cores of each task; .nii.gz compression uses more when given [1]
#   --index-mem SIZE  memory of the final job (the validator reads every sidecar) [2G]
#   --partition P     the partition [the cluster's default]
#   --work DIR        where each submission makes its own job folder (task list, status
#                     files and logs), on a file system every node sees [DATASET.jobs beside
#                     DATASET]
#   --submission DIR  resubmit into this earlier submission's job folder, over its task list,
#                     which is not written again, so numbers keep their study
#   --tasks LIST      with --submission: run only these of its tasks (3,17 or 4-9)
#   --convert PATH    palomir-convert [the one on PATH]
#   --validator PATH  bids-validator [the one on PATH, else the project's tools/bids-validator]
#   --sbatch-option O  passed to both sbatch calls (e.g. --account=lab); may be repeated
#
# Prints the job folder and the two job ids. Every task writes status/N (its exit status and
# study) in its submission's job folder; the final job reads them, so nothing depends on Slurm's
# accounting database. A listing of ARCHIVE that leaves a study out submits nothing (exit 1).
set -euo pipefail

usage() {
  sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0" >&2
  exit 2
}

# The two job steps; sbatch runs this script again with one of these first.
if [[ ${1-} == --run-task ]]; then
  # --run-task CONVERT DATASET WORK
  convert=$2 dataset=$3 work=$4
  n=${SLURM_ARRAY_TASK_ID:?not inside an array job}
  study=$(sed -n "${n}p" "$work/tasks.txt")
  rm -f "$work/status/$n"  # a task that dies on its way leaves no status: the final job says so
  echo "task $n: $study"
  code=0
  "$convert" --bids "$dataset" --task-list "$work/tasks.txt" --task "$n" || code=$?
  printf '%s\t%s\n' "$code" "$study" >"$work/status/.$n.part"
  mv -f "$work/status/.$n.part" "$work/status/$n"
  exit "$code"
fi
if [[ ${1-} == --run-index ]]; then
  # --run-index CONVERT DATASET WORK VALIDATOR ARCHIVE RESUBMIT...: the command that
  # resubmits, without --tasks and its operands
  convert=$2 dataset=$3 work=$4 validator=$5 archive=$6
  shift 6
  code=0
  "$convert" --bids-index "$dataset" || code=1
  if [[ -n $validator ]]; then
    echo "bids-validator $("$validator" --version)"
    "$validator" "$dataset" || code=1
  else
    echo "No bids-validator installed: the dataset was not validated."
  fi
  total=$(wc -l <"$work/tasks.txt")
  failed=()
  for ((n = 1; n <= total; ++n)); do
    if [[ -f $work/status/$n ]]; then
      IFS=$'\t' read -r status study <"$work/status/$n"
      [[ $status == 0 ]] && continue
      echo "FAILED task $n (exit $status): $study; its log: $work/logs/task-$n.log"
    else
      echo "FAILED task $n (no status: it did not finish, see its log): $(sed -n "${n}p" "$work/tasks.txt")"
    fi
    failed+=("$n")
  done
  if ((${#failed[@]} == 0)); then
    echo "All $total tasks converted their study."
  else
    list=$(IFS=,; echo "${failed[*]}")
    echo "${#failed[@]} of $total tasks failed. Mend them, then resubmit exactly those:"
    command=$(printf '%q ' "$@" --tasks "$list" "$archive" "$dataset")
    echo "  ${command% }"
    code=1
  fi
  exit "$code"
fi

max_running=50 time_limit=01:00:00 mem=256M cpus=1 index_mem=2G partition="" work="" tasks=""
submission="" convert="" validator="" extra=()
while (($#)); do
  case $1 in
    --max-running) max_running=$2; shift 2 ;;
    --time) time_limit=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --index-mem) index_mem=$2; shift 2 ;;
    --partition) partition=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --tasks) tasks=$2; shift 2 ;;
    --submission) submission=$2; shift 2 ;;
    --convert) convert=$2; shift 2 ;;
    --validator) validator=$2; shift 2 ;;
    --sbatch-option) extra+=("$2"); shift 2 ;;
    -h|--help) usage ;;
    -*) echo "convert-archive.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
(($# == 2)) || usage
[[ -z $tasks || -n $submission ]] || { echo "convert-archive.sh: --tasks goes with --submission, the job folder of the tasks" >&2; exit 2; }
[[ -z $work || -z $submission ]] || { echo "convert-archive.sh: --work and --submission do not go together" >&2; exit 2; }
archive=$(realpath -e -- "$1")
mkdir -p -- "$2"
dataset=$(realpath -e -- "$2")

convert=${convert:-$(command -v palomir-convert || true)}
[[ -n $convert ]] || { echo "convert-archive.sh: no palomir-convert on PATH: give --convert" >&2; exit 2; }
convert=$(realpath -e -- "$convert")
if [[ -z $validator ]]; then
  validator=$(command -v bids-validator || true)
  project_validator=$(dirname "$(realpath "$0")")/../../tools/bids-validator/node_modules/.bin/bids-validator
  [[ -n $validator || ! -x $project_validator ]] || validator=$project_validator
fi
[[ -z $validator ]] || validator=$(realpath -e -- "$validator")

if [[ -z $submission ]]; then
  # A job folder of its own, named by the time (UTC) it was made: a second submission into the
  # same dataset, while the first one's tasks are queued, cannot touch their task list.
  root=$(realpath -m -- "${work:-$dataset.jobs}")
  mkdir -p -- "$root"
  stamp=$(date -u +%Y%m%dT%H%M%SZ)
  work=$root/$stamp
  for ((k = 2; ; ++k)); do
    mkdir -- "$work" 2>/dev/null && break  # atomic, also on a shared file system
    ((k <= 100)) || { echo "convert-archive.sh: cannot make a job folder in $root" >&2; exit 1; }
    work=$root/$stamp-$k
  done
  mkdir -p -- "$work/status" "$work/logs"
  if ! "$convert" --list --studies "$archive" >"$work/tasks.txt.part"; then
    echo "convert-archive.sh: the list of studies under $archive is incomplete (see above): nothing submitted" >&2
    rm -rf -- "$work"
    exit 1
  fi
  mv -f "$work/tasks.txt.part" "$work/tasks.txt"
  total=$(wc -l <"$work/tasks.txt")
  ((total > 0)) || { echo "convert-archive.sh: no study folders under $archive" >&2; rm -rf -- "$work"; exit 1; }
  tasks=1-$total
else
  work=$(realpath -e -- "$submission") || exit 2
  [[ -f $work/tasks.txt ]] || { echo "convert-archive.sh: no task list $work/tasks.txt to resubmit from" >&2; exit 2; }
  mkdir -p -- "$work/status" "$work/logs"
  total=$(wc -l <"$work/tasks.txt")
  tasks=${tasks:-1-$total}
fi

common=(--parsable --job-name=palomir-convert "${extra[@]}")
[[ -z $partition ]] || common+=(--partition="$partition")
self=$(realpath "$0")
array_id=$(sbatch "${common[@]}" --array="$tasks%$max_running" --ntasks=1 \
  --cpus-per-task="$cpus" --mem="$mem" --time="$time_limit" \
  --output="$work/logs/task-%a.log" \
  "$self" --run-task "$convert" "$dataset" "$work")
array_id=${array_id%%;*}
resubmit=(bash "$self" --submission "$work" --convert "$convert")
[[ -z $partition ]] || resubmit+=(--partition "$partition")
resubmit+=(--max-running "$max_running" --time "$time_limit" --mem "$mem" --cpus "$cpus")
resubmit+=(--index-mem "$index_mem")
[[ -z $validator ]] || resubmit+=(--validator "$validator")
for o in "${extra[@]}"; do resubmit+=(--sbatch-option "$o"); done
index_id=$(sbatch "${common[@]}" --dependency=afterany:"$array_id" --ntasks=1 --cpus-per-task=1 \
  --mem="$index_mem" --time=01:00:00 --output="$work/logs/index-%j.log" \
  "$self" --run-index "$convert" "$dataset" "$work" "$validator" "$archive" "${resubmit[@]}")
index_id=${index_id%%;*}

echo "job folder $work: task list, status files and logs"
echo "array job $array_id: tasks $tasks of $total, at most $max_running at once"
echo "index job $index_id: tables, validator and failed tasks in $work/logs/index-$index_id.log"
