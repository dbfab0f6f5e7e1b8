#!/usr/bin/env bash
# The cohort workflow on a Slurm cluster: a single-node cluster of this machine (slurm-cluster.sh) runs the
# cohort of the local test through the workflow's Slurm profile, one sbatch job per pair, and the cohort's
# table must match the local run's (times and memory aside), with the same checks as the local run.
#
#   cohort-slurm.sh SOURCE_DIR BUILD_DIR LOCAL_WORK WORK
#
# Starting Slurm's daemons needs root: otherwise, or when Debian's slurm-wlm and munge cannot be installed, the
# test is skipped (status 77) with a message saying why.
set -euo pipefail
source_dir=$1
build_dir=$2
local_work=$3
work=$4

skip() {
  echo "SKIPPED: the Slurm cohort test $1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "starts slurmctld, slurmd and munged, which needs root"
if ! command -v sbatch >/dev/null || ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
  echo "Installing slurm-wlm and munge"
  { DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends slurm-wlm munge ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends slurm-wlm munge; }; } >/dev/null ||
    skip "needs Debian's slurm-wlm and munge, which could not be installed"
fi

rm -rf "$work"
mkdir -p "$work"
cp "$local_work"/pairs.tsv "$local_work"/*.mha "$work/"
# A short path: munged's socket path has to fit in a Unix socket address.
cluster=$(mktemp -d /tmp/regtool-slurm.XXXXXX)
# shellcheck source=slurm-cluster.sh
source "$source_dir/tests/workflow/slurm-cluster.sh"
finish() {
  slurm_stop
  rm -rf "$cluster"
}
trap finish EXIT
if ! slurm_start "$cluster"; then
  tail -n 20 "$cluster"/*.log "$cluster"/munge/*.log 2>/dev/null || true
  echo "the single-node Slurm cluster did not start"
  exit 1
fi
sinfo

cd "$work"
PATH=$build_dir:$PATH snakemake -s "$source_dir/workflow/Snakefile" --profile "$source_dir/workflow/profiles/slurm" \
  --config pairs=pairs.tsv out=cohort >snakemake.log 2>&1 || { cat snakemake.log; exit 1; }
# One sbatch job per pair, each of which ran on the cluster.
jobs=$(ls .snakemake/slurm/*.log | wc -l)
[ "$jobs" -eq 6 ] || { echo "expected 6 sbatch jobs, found $jobs"; exit 1; }
grep -c 'Submitted job' snakemake.log
python3 "$source_dir/tests/workflow/check-cohort.py" cohort
# The same table as the local run's, but for the time and memory columns.
columns=$(head -1 cohort/cohort.tsv | tr '\t' '\n' | grep -n -v -E '^(seconds|peak_memory_mib)$' | cut -d: -f1 | paste -sd,)
if ! diff <(cut -f "$columns" "$local_work/cohort/cohort.tsv") <(cut -f "$columns" cohort/cohort.tsv); then
  echo "the Slurm run's cohort.tsv differs from the local run's"
  exit 1
fi
# And the same report: the list at the top, the legend and every cell of the table but time and memory.
python3 - "$local_work/cohort/report.html" cohort/report.html <<'CHECK'
import re
import sys


def content(path):
    page = open(path, encoding="utf-8").read()
    headers = re.findall(r'<th [^>]*data-column="([^"]*)"', page)
    varying = {headers.index("seconds"), headers.index("peak_memory_mib")}
    rows = []
    for row in re.findall(r"<tr class=[^>]*>(.*?)</tr>", page, re.S):
        cells = re.findall(r"<td[^>]*>.*?</td>", row, re.S)
        rows.append([cell for index, cell in enumerate(cells) if index not in varying])
    return page[: page.index("<table")], rows


local, slurm = content(sys.argv[1]), content(sys.argv[2])
assert local[0] == slurm[0], "the reports differ above the table"
assert len(local[1]) == 6 and local[1] == slurm[1], "the reports' tables differ"
CHECK
echo "cohort-slurm: passed"
