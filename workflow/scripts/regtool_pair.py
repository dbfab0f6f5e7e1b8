#!/usr/bin/env python3
"""Registers one pair of a cohort with regtool, into its own directory.

On success the directory holds registered.nii.gz, transform.tfm, qa.png and regtool's own run record
report.json. When regtool fails (a missing file, a 2-D image, ...), the directory holds only report.json, a
record of the failure with regtool's exit status and message, so that the cohort's table lists the pair as
failed. Either way regtool.log keeps the command and everything regtool printed, and this script ends with
status 0: one pair's failure is not the workflow's.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys

from cohort import write_whole

OUTPUT_NAMES = ("registered.nii.gz", "transform.tfm", "qa.png", "report.json")


# Lines of regtool's standard output that are not part of a failure's message: its progress lines, and the
# parts of ITK's exception print that locate the error in ITK's sources or in memory.
ROUTINE_LINES = re.compile(
    r"^(generating data for image factory|entering the transform file|[01]|itk::\S+ \(0x[0-9a-f]+\)|"
    r"Location: .*|File: .*|Line: .*)$"
)


def failure_message(stdout, stderr):
    """regtool's message: its standard error, or else what its standard output says after the listing of the
    settings (the driver's message, then ITK's error)."""
    if stderr.strip():
        lines = stderr.splitlines()
    else:
        lines = stdout.splitlines()
        if lines and lines[0].startswith("Starting registration"):
            # The listing of the settings ends with an empty line.
            lines = lines[lines.index("") + 1:] if "" in lines else []
    kept = [line.strip() for line in lines if line.strip() and not ROUTINE_LINES.match(line.strip())]
    return "\n".join(kept[:8])


def remove(paths):
    for path in paths:
        if os.path.lexists(path):
            os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--id", required=True)
    parser.add_argument("--fixed", required=True)
    parser.add_argument("--moving", required=True)
    parser.add_argument("--out", required=True, help="the pair's directory")
    parser.add_argument("--options", default="", help="regtool options for every pair")
    parser.add_argument("--pair-options", default="", help="regtool options for this pair")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    outputs = {name: os.path.join(args.out, name) for name in OUTPUT_NAMES}
    # Outputs of an earlier run of this pair would otherwise mix with this run's.
    remove(outputs.values())
    command = [
        args.regtool, "-f", args.fixed, "-m", args.moving,
        "-o", outputs["registered.nii.gz"], "-t", outputs["transform.tfm"],
        f"--qa={outputs['qa.png']}", f"--report={outputs['report.json']}",
    ] + shlex.split(args.options) + shlex.split(args.pair_options)

    completed = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
    write_whole(
        os.path.join(args.out, "regtool.log"),
        f"$ {shlex.join(command)}\n--- standard output\n{completed.stdout}--- standard error\n{completed.stderr}"
        f"--- exit status {completed.returncode}\n",
    )
    if completed.returncode == 0 and os.path.isfile(outputs["report.json"]):
        return 0

    # A failed run leaves no outputs of its own beside the record of the failure.
    remove(outputs.values())
    record = {
        "program": "regtool",
        "id": args.id,
        "status": "failed",
        "exit_status": completed.returncode if completed.returncode >= 0 else None,
        "signal": -completed.returncode if completed.returncode < 0 else None,
        "message": failure_message(completed.stdout, completed.stderr)
        or ("regtool ended with status 0 but wrote no run record" if completed.returncode == 0 else ""),
        "command_line": command,
        "inputs": {"fixed": {"path": args.fixed}, "moving": {"path": args.moving}},
    }
    write_whole(outputs["report.json"], json.dumps(record, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
