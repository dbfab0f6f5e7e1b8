#!/usr/bin/env bash
# Registers one pair of a cohort with regtool, into its own directory.
#
#   source register_pair.sh DIR ID PYTHON -- REGTOOL ARGUMENT...   (or: bash register_pair.sh ...)
#
# Runs the regtool command given after "--" (the Snakefile builds it: the pair's images, the outputs in DIR,
# the cohort's and the pair's options). On success DIR holds registered.nii.gz, transform.tfm, qa.png and
# regtool's own run record report.json. When regtool fails (a missing file, a 2-D image, ...), DIR holds only
# report.json, a record of the failure with regtool's exit status and message (record_failure.py, run with
# PYTHON), so that the cohort's table lists the pair as failed. Either way DIR/regtool.log keeps the command and
# everything regtool printed, and this script ends with status 0: one pair's failure is not the workflow's.
#
# A pair's job is one shell beside regtool (no interpreter, no other program) unless the pair failed: the
# register rule's shell sources this script rather than starting a second one, and the shell that catches
# regtool's standard error becomes regtool (exec) rather than starting it. The workflow's cost per pair stays a
# few milliseconds next to regtool's second or more. Sourced, the script turns off the errexit that Snakemake
# sets for its shell commands: a failed regtool run is handled below, not the end of the script.
set +e -uo pipefail

dir=$1 id=$2 python=$3
shift 3
[ "${1-}" = -- ] && shift
outputs=("$dir/registered.nii.gz" "$dir/transform.tfm" "$dir/qa.png" "$dir/report.json")
log=$dir/regtool.log

# regtool's standard output goes straight to the log, its standard error (a few lines at most) into a variable:
# no temporary file, and no process but regtool. Outputs of an earlier run need no removal first: snakemake
# removes the run record before the job, regtool replaces the other outputs, and a failure removes them all.
{
  printf '$'
  printf ' %q' "$@"
  printf '\n--- standard output\n'
} >"$log"
errors=$(exec "$@" 2>&1 >>"$log" </dev/null)
status=$?

if [ "$status" -ne 0 ] || [ ! -f "$dir/report.json" ]; then
  # A failed run leaves no outputs of its own beside the record of the failure. The log holds, so far, the
  # command and regtool's standard output.
  rm -f "${outputs[@]}"
  printf '%s' "$errors" | "$python" "$(dirname "${BASH_SOURCE[0]}")/record_failure.py" --id "$id" --out "$dir" \
    --status "$status" --log "$log" -- "$@"
fi
{
  printf -- '--- standard error\n'
  [ -z "$errors" ] || printf '%s\n' "$errors"
  printf -- '--- exit status %d\n' "$status"
} >>"$log"
# Without a record (record_failure.py could not write it) the job fails, and snakemake says so.
[ -f "$dir/report.json" ]
