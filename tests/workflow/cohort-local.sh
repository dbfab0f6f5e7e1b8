#!/usr/bin/env bash
# The cohort workflow on this machine: snakemake runs the small cohort of make-cohort.sh with the regtool of
# the build on PATH, and the per-pair files, the failure records, cohort.tsv and report.html are checked.
# The cohort is left in WORK for the browser and Slurm tests.
#
#   cohort-local.sh SOURCE_DIR BUILD_DIR WORK
set -euo pipefail
source_dir=$1
build_dir=$2
work=$3
rm -rf "$work"
"$source_dir/tests/workflow/make-cohort.sh" "$build_dir/regtool_case" "$work"
cd "$work"
PATH=$build_dir:$PATH snakemake -s "$source_dir/workflow/Snakefile" --config pairs=pairs.tsv out=cohort \
  --cores 4 --quiet >snakemake.log 2>&1 || { cat snakemake.log; exit 1; }
python3 "$source_dir/tests/workflow/check-cohort.py" cohort
# A second run finds everything up to date.
PATH=$build_dir:$PATH snakemake -s "$source_dir/workflow/Snakefile" --config pairs=pairs.tsv out=cohort \
  --cores 4 --dry-run >second.log 2>&1
grep -q 'Nothing to be done' second.log || { cat second.log; echo "a second run would run jobs again"; exit 1; }
echo "cohort-local: passed"
