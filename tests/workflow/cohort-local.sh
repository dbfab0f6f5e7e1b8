#!/usr/bin/env bash
# The cohort workflow on this machine: snakemake runs the small cohort of make-cohort.sh with the regtool of
# the build named by --config regtool=PATH, and the per-pair files, the failure records, cohort.tsv and report.html are checked.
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
# workflow [CONFIG...] [OPTION...]: snakemake on the cohort into cohort/, with more --config values first.
workflow() {
  snakemake -s "$source_dir/workflow/Snakefile" --config pairs=pairs.tsv out=cohort "$@"
}
# A regtool that is not there stops the workflow before any job, with a message that says so.
if workflow regtool=/no/such/regtool --cores 4 --quiet >missing-regtool.log 2>&1; then
  echo "the workflow ran without a regtool"
  exit 1
fi
grep -q "regtool not found: '/no/such/regtool'" missing-regtool.log || { cat missing-regtool.log; exit 1; }
[ ! -e cohort ] || { echo "the workflow without a regtool wrote cohort/"; exit 1; }
# The regtool named by --config (the Slurm test finds it on PATH).
workflow "regtool=$build_dir/regtool" --cores 4 --quiet >snakemake.log 2>&1 || { cat snakemake.log; exit 1; }
python3 "$source_dir/tests/workflow/check-cohort.py" cohort
# A second run, with Python's own distutils in place of setuptools' shim (the README's way to a quicker
# start), finds everything up to date.
PATH=$build_dir:$PATH SETUPTOOLS_USE_DISTUTILS=stdlib workflow --cores 4 --dry-run >second.log 2>&1
grep -q 'Nothing to be done' second.log || { cat second.log; echo "a second run would run jobs again"; exit 1; }
echo "cohort-local: passed"
